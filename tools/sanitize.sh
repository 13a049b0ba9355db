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

# In two processes where there are two cores or more, each test file whole
# in one of them (its fixtures and order as in a plain run).
jobs=()
[ "$(nproc)" -lt 2 ] || jobs=(-n 2 --dist loadfile)

echo "sanitize: the test suite under ASan+UBSan"
LD_PRELOAD=$asan PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:suppressions=$here/tools/asan.supp \
  "$python" -m pytest -q -p no:cacheprovider "${jobs[@]}" "$@"

echo "sanitize: a workload under LeakSanitizer"
LD_PRELOAD=$asan PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$here/tools/lsan.supp:print_suppressions=0 \
  "$python" tools/lsan_workload.py
