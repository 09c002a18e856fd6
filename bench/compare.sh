#!/usr/bin/env bash
# One command: installs the peers from Debian, builds vantor (release) and runs the side-by-side
# benchmark on loopback. Extra arguments go to compare.py (--rounds N, --seconds S, --peers ...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
# The packages start system services on install; the benchmark runs its own instances.
for s in nginx haproxy; do
  service "$s" stop >/dev/null 2>&1 || true
done
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vantor
exec python3 bench/compare.py --vantor build/release/vantor "$@"
