#!/usr/bin/env bash
# Fails when code outside src/platform/ tests _WIN32 or includes an operating system's header:
# everything that differs between systems lives behind the headers of src/platform/. The one
# exception is bench/uring_relay_bench.cc: a Linux-only measuring program, not part of vantor,
# built only where liburing is, which exists to call the system's ring interface directly.
set -euo pipefail
cd "$(dirname "$0")/.."
os_headers='windows|winsock2|ws2tcpip|mswsock|shlobj|shellapi|io|direct|unistd|fcntl|pwd|netdb'
os_headers+='|poll|dlfcn|pthread|sys/[a-z_]+|arpa/[a-z_]+|netinet/[a-z_]+|net/[a-z_]+'
pattern="_WIN32|#[[:space:]]*include[[:space:]]*<(${os_headers})\.h>"
found=$(grep -rnE --include='*.cc' --include='*.h' "$pattern" src bench fuzz tools |
  grep -v -e '^src/platform/' -e '^bench/uring_relay_bench\.cc:' || true)
if [[ -n "$found" ]]; then
  echo "OS-specific code outside src/platform/:" >&2
  echo "$found" >&2
  exit 1
fi
echo "platform seam: no OS-specific code outside src/platform/"
