#!/usr/bin/env bash
# Coverage-guided differential fuzzing of the coder with atheris, then a
# replay of everything it kept under the ASan+UBSan build.
#   tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default: 60, all targets)
#
# The fuzzing build is made with clang (AddressSanitizer and libFuzzer's
# coverage, runtime from atheris's asan_with_fuzzer.so); gcc's ASan runtime
# does not mix with atheris's coverage hooks, so the ASan+UBSan build only
# replays the corpus. Inputs the fuzzer keeps go to build/fuzz-corpus/TARGET,
# failing inputs to build/fuzz-findings/. Needs clang, atheris, and the
# ASan+UBSan build of tools/sanitize.sh (built here when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
command -v cmake >/dev/null && command -v ninja >/dev/null || python3 -m pip install -q cmake ninja
seconds=${1:-60}; shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reading scanner encoding segments inflate deflate)

python3 -c "import atheris" 2>/dev/null || python3 -m pip install -q atheris
command -v clang++ >/dev/null || { echo "tools/fuzz.sh: clang++ is needed (apt-get install clang)" >&2; exit 1; }
runtime=$(python3 -c "import atheris; print(atheris.path())")/asan_with_fuzzer.so

CXX=clang++ VELM_BUILD_TYPE=RelWithDebInfo tools/devbuild.sh build/fuzz -DVELM_FUZZ=ON >/dev/null
VELM_BUILD_TYPE=Debug tools/devbuild.sh build/asan -DVELM_SANITIZE=ON >/dev/null  # incremental: never a stale replay

mkdir -p build/fuzz-findings
fuzz_target() {
  local target=$1 corpus=build/fuzz-corpus/$1 log=build/fuzz-findings/$1.log
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$target"/* "$corpus"/ || true  # the seeds, where not there yet
  if ! LD_PRELOAD=$runtime ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 PYTHONPATH=build/fuzz/site \
    python3 fuzz/targets.py "$target" "$corpus" fuzz/corpus/"$target" \
      -max_total_time="$seconds" -timeout=60 -rss_limit_mb=3072 -print_final_stats=1 \
      -artifact_prefix=build/fuzz-findings/"$target"- 2>"$log"; then
    { echo "fuzz: $target failed"; tail -60 "$log"; } >&2
    return 1
  fi
  echo "fuzz: $target for ${seconds}s:" $(grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$log")
}

# As many targets at once as there are cores, up to four.
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
running=0 failed=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" -eq 0 ] || exit 1

# The corpus again under gcc's ASan+UBSan, with the C allocator so that ASan
# sees every object's bounds.
asan=$(gcc -print-file-name=libasan.so)
for target in "${targets[@]}"; do
  LD_PRELOAD=$asan ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    PYTHONMALLOC=malloc PYTHONPATH=build/asan/site \
    python3 fuzz/targets.py "$target" --replay build/fuzz-corpus/"$target"
done
