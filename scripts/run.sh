#!/usr/bin/env bash
# Installs what is missing to build vantor (no test tools), builds the release binary and starts
# it on the example configuration. Extra arguments go to vantor (for example: scripts/run.sh -l
# debug).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
# The tests need GoogleTest, which running does not; scripts/test.sh turns them on again.
cmake --preset release -DVANTOR_BUILD_TESTS=OFF >/dev/null
cmake --build --preset release -j "$(nproc)" --target vantor
exec build/release/vantor -c examples/vantor.toml "$@"
