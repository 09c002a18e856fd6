#!/usr/bin/env bash
# Installs, from Debian's packages, what the named jobs need; safe to run again.
# Usage: scripts/setup.sh [JOB...]   (default: test)
#   run      build and run vantor: compiler, CMake, Asio, {fmt}
#   test     run, plus GoogleTest, Python, HAProxy, the mingw-w64 cross compiler, Wine, wixl,
#            lintian and Prometheus (a real scraper of the metrics endpoint): every test, and the
#            checks of the packages; nftables and vde2 for the network fault suite
#            (tests/test_netfaults.py)
#   package  run, plus the cross compiler, Python and wixl: the .deb, the Windows zip and the
#            .msi (scripts/package.sh)
#   fuzz     run, plus clang and its libFuzzer runtime (fuzz/run.sh)
#   bench    run, plus GoogleTest and the forwarders and load generators of bench/compare.sh
set -euo pipefail
run=(cmake g++ make libasio-dev libfmt-dev)
jobs=("$@")
((${#jobs[@]})) || jobs=(test)
packages=("${run[@]}")
for job in "${jobs[@]}"; do
  case "$job" in
    run) ;;
    test) packages+=(libgtest-dev python3 procps iproute2 groff-base dnsmasq bind9-dnsutils iperf3
                     nftables vde2 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wixl msitools
                     lintian prometheus haproxy) ;;
    package) packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 python3 wixl
                        msitools) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    bench) packages+=(libgtest-dev python3 procps haproxy nginx libnginx-mod-stream socat iperf3
                      wrk curl strace liburing-dev) ;;
    *) echo "setup.sh: unknown job '$job' (run, test, package, fuzz, bench)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
