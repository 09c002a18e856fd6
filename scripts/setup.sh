#!/usr/bin/env bash
# Installs what vantor needs to build and test, from Debian's packages. Safe to run again.
set -euo pipefail
packages=(cmake g++ make python3 libasio-dev libfmt-dev libgtest-dev
          g++-mingw-w64-x86-64-posix wine64 procps clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
