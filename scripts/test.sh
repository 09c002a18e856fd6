#!/usr/bin/env bash
# Installs what is missing, builds every target (native release, sanitizers, Windows) and runs
# every test; with both the release and the Windows build, it also makes the packages and
# checks them as a user would; last it builds every fuzz target and runs each for a few seconds
# on its seeds, so that a fuzzer that no longer builds or fails at once stops the run.
# Usage: scripts/test.sh [preset...]   (default: release asan tsan windows fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/check_platform_seam.sh
scripts/setup.sh test
presets=("$@")
((${#presets[@]})) || presets=(release asan tsan windows fuzz)
fuzz=0
built=()
for p in "${presets[@]}"; do
  if [ "$p" = fuzz ]; then fuzz=1; else built+=("$p"); fi
done
presets=("${built[@]}")
jobs=$(nproc)
for p in "${presets[@]}"; do
  echo "=== $p: configure and build"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
done
status=0
for p in "${presets[@]}"; do
  echo "=== $p: test"
  ctest --preset "$p" || status=1
done
if [[ " ${presets[*]} " == *" release "* && " ${presets[*]} " == *" windows "* ]]; then
  echo "=== packages"
  if scripts/package.sh --no-build; then
    python3 tests/check_packages.py --dist dist --emulator build/windows/wine-run || status=1
  else
    status=1
  fi
fi
if ((fuzz)); then
  echo "=== fuzz"
  # A work folder of this run's own: the run reads nothing it did not make.
  rm -rf build/fuzz-work
  VANTOR_FUZZ_WORK=build/fuzz-work fuzz/run.sh 10 || status=1
fi
exit $status
