#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PROGRAM.exe [ARGS...]
#
# The Wine prefix is VANTOR_WINEPREFIX (default: .wine in the working directory); the launcher
# that the build generates sets it inside the build dir. The prefix is created on first use,
# under a lock, so that tests starting at the same time wait for one initialisation instead of
# racing; VANTOR_WINE_INIT_TIMEOUT (seconds, default 300) bounds it. The last step execs Wine,
# so the program keeps this script's PID: a SIGINT sent to that PID reaches the program as
# Ctrl-C, and the program's exit code is this script's exit code.
set -euo pipefail

prefix=${VANTOR_WINEPREFIX:-$PWD/.wine}
init_timeout=${VANTOR_WINE_INIT_TIMEOUT:-300}

wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then
    wine=$(command -v "$candidate")
    break
  fi
done
if [ -z "$wine" ]; then
  echo "wine-run.sh: Wine is not installed (run scripts/setup.sh)" >&2
  exit 127
fi

export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No browser or .NET runtime: their installers would prompt and stall the first start.
export WINEDLLOVERRIDES="mscoree,mshtml=;${WINEDLLOVERRIDES:-}"
# Console programs only: no window may ever appear, whatever display the caller has.
unset DISPLAY WAYLAND_DISPLAY

ready=$prefix/.vantor-ready
if [ ! -e "$ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    # Subshell: the lock's descriptor closes with it, so the program itself never holds it.
    flock -w "$((init_timeout + 60))" 9 || { echo "wine-run.sh: timed out waiting for $prefix.lock" >&2; exit 1; }
    if [ ! -e "$ready" ]; then
      rm -rf "$prefix"
      if ! timeout -k 10 "$init_timeout" "$wine" wineboot -i </dev/null >/dev/null 2>&1; then
        echo "wine-run.sh: initialising the Wine prefix $prefix failed or took over ${init_timeout}s" >&2
        rm -rf "$prefix"
        exit 1
      fi
      touch "$ready"
    fi
  ) 9>"$prefix.lock" || exit 125
fi

exec "$wine" "$@"
