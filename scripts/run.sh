#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts vantor on the example
# configuration. Extra arguments go to vantor (for example: scripts/run.sh -l debug).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vantor
exec build/release/vantor -c examples/vantor.toml "$@"
