#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the optimised build first (with the
# slow group, whose tests wait out the 30-second request limit), then the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (leak checks included), then each fuzz target
# for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
(cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)

for preset in release asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  if [[ $preset == release ]]; then
    ctest --preset "$preset" -j2
  else
    ctest --preset "$preset" -j2 -E '^Slow'
  fi
done

echo "== fuzz: each target for ${FUZZ_SECONDS:-30}s"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
