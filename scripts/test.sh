#!/usr/bin/env bash
# Installs what is missing, builds every target (native release, sanitizers, Windows) and runs
# every test; with both the release and the Windows build, it also makes the packages and
# checks them as a user would. Usage: scripts/test.sh [preset...]
# (default: release asan tsan windows)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/check_platform_seam.sh
scripts/setup.sh test
presets=("$@")
((${#presets[@]})) || presets=(release asan tsan windows)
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
exit $status
