#!/usr/bin/env bash
# One command: installs the peers from Debian, builds vantor (release) and runs the side-by-side
# benchmark on loopback. Extra arguments go to compare.py (--rounds N, --seconds S, --peers ...,
# --syscalls-detail, --no-syscalls).
# Peers named vantor.exe or hold.exe (memory per idle connection under Wine) add the Windows
# cross build; the peer uring adds the io_uring floor (bench/uring_relay_bench.cc).
set -euo pipefail
cd "$(dirname "$0")/.."
wine_build=()
if [[ " $* " == *.exe* ]]; then
  scripts/setup.sh bench test
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$(nproc)" --target vantor hold_bench
  wine_build=(--wine-build build/windows)
else
  scripts/setup.sh bench
fi
# The packages start system services on install; the benchmark runs its own instances.
for s in nginx haproxy; do
  service "$s" stop >/dev/null 2>&1 || true
done
cmake --preset release >/dev/null
targets=(vantor)
uring=()
if [[ " $* " == *uring* ]]; then
  # The io_uring floor: a bare forwarder on the system's ring, for comparison (bench/README.md).
  targets+=(uring_relay_bench)
  uring=(--uring build/release/uring_relay_bench)
fi
cmake --build --preset release -j "$(nproc)" --target "${targets[@]}"
exec python3 bench/compare.py --vantor build/release/vantor "${wine_build[@]}" "${uring[@]}" "$@"
