#!/usr/bin/env bash
# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer, then
# a short workload under LeakSanitizer. Any report fails (exit non-zero).
#   tools/sanitize.sh [pytest args...]
#
# The extension is built with gcc's sanitizers into build/asan (Debug); the
# interpreter is not, so gcc's ASan runtime is preloaded. Leak detection is
# off for the suite (the interpreter keeps much of what it allocates until
# exit) and on for the workload. Both run with PYTHONMALLOC=malloc, so that
# ASan sees each object as its own allocation (the suite's leak checks then
# measure reference counts, not object memory; the plain run measures both).
# tools/lsan.supp lists what the interpreter allocates for itself at start.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
command -v cmake >/dev/null && command -v ninja >/dev/null || python3 -m pip install -q cmake ninja
python=$(python3 -c 'import sys; print(sys.executable)')  # not a shell wrapper
VELM_BUILD_TYPE=${VELM_BUILD_TYPE:-Debug} tools/devbuild.sh build/asan -DVELM_SANITIZE=ON >/dev/null

asan=$(gcc -print-file-name=libasan.so)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH=$here/build/asan/site

sanitized() {
  LD_PRELOAD=$asan PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:suppressions=$here/tools/asan.supp \
    "$python" -m pytest -q -p no:cacheprovider "$@"
}

echo "sanitize: the test suite under ASan+UBSan"
# Where there are two cores or more and no test files are named, the test
# files are split in two halves of about equal size, run side by side by two
# plain pytest processes (no helper thread in them, which tests that time
# the collector would notice); each half's output follows when both are done.
named=0
for arg in "$@"; do [[ "$arg" == tests/* || "$arg" == *.py ]] && named=1; done
if [ "$(nproc)" -lt 2 ] || [ "$named" -eq 1 ]; then
  sanitized "$@"
else
  mapfile -t halves < <("$python" - <<'PY'
import glob, os
halves, sizes = ([], []), [0, 0]
for f in sorted(glob.glob("tests/test_*.py"), key=lambda f: (-os.path.getsize(f), f)):
    k = sizes.index(min(sizes))
    halves[k].append(f)
    sizes[k] += os.path.getsize(f)
for half in halves:
    print(" ".join(sorted(half)))
PY
  )
  logs=$(mktemp -d)
  # shellcheck disable=SC2086  # the halves are lists of file names
  sanitized "$@" ${halves[0]} >"$logs/0" 2>&1 & first=$!
  # shellcheck disable=SC2086
  sanitized "$@" ${halves[1]} >"$logs/1" 2>&1 & second=$!
  status=0
  wait "$first" || status=1
  wait "$second" || status=1
  cat "$logs/0" "$logs/1"
  rm -rf "$logs"
  [ "$status" -eq 0 ] || exit 1
fi

echo "sanitize: a workload under LeakSanitizer"
LD_PRELOAD=$asan PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$here/tools/lsan.supp:print_suppressions=0 \
  "$python" tools/lsan_workload.py
