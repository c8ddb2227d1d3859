#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for SECONDS (default 30), starting from its committed seed corpus.
# New inputs go to build/fuzz/corpus/<target>; a failing input is saved in build/fuzz/artifacts.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
# Every target in fuzz/ (fuzz/<target>_fuzz.cpp) unless some are named.
((${#targets[@]})) || mapfile -t targets < <(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|_fuzz\.cpp$||')

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/artifacts
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  echo "== fuzz $target for ${seconds}s"
  log="build/fuzz/$target.log"
  status=0
  "build/fuzz/fuzz/fuzz_$target" "build/fuzz/corpus/$target" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
    -artifact_prefix="build/fuzz/artifacts/$target-" -print_final_stats=1 >"$log" 2>&1 || status=$?
  grep -a -E "^(Done|stat::number_of_executed_units)" "$log" || true
  if ((status != 0)); then
    tail -n 40 "$log"
    echo "fuzz $target failed (status $status); the input is in build/fuzz/artifacts/"
    exit 1
  fi
done
echo "fuzzing passed"
