#!/usr/bin/env bash
# One command: installs the peers from Debian, builds vantor (release) and runs the side-by-side
# benchmark on loopback. Extra arguments go to compare.py (--rounds N, --seconds S, --peers ...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
need=(haproxy nginx libnginx-mod-stream socat iperf3 wrk)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The packages start system services on install; the benchmark runs its own instances.
for s in nginx haproxy; do
  service "$s" stop >/dev/null 2>&1 || true
done
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vantor
exec python3 bench/compare.py --vantor build/release/vantor "$@"
