#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PROGRAM.exe [ARGS...]
#
# The Wine prefix is VANTOR_WINEPREFIX (default: .wine in the working directory); the launcher
# that the build generates sets it inside the build dir. The prefix is created on first use,
# under a lock, so that tests starting at the same time wait for one initialisation instead of
# racing; VANTOR_WINE_INIT_TIMEOUT (seconds, default 300) bounds it. The last step execs Wine,
# so the program keeps this script's PID: a SIGINT sent to that PID reaches the program as
# Ctrl-C, and the program's exit code is this script's exit code.
#
# Wine's server and its service programs start with the first program of a prefix and inherit
# that program's standard streams: whoever reads the program's output to its end would wait for
# them (they stay on after the program), and their own messages, a crash report of one of them
# for instance, would land in it. So this script starts the server itself, and boots the
# services through a program of its own whose streams go nowhere; the server then stays up for
# VANTOR_WINESERVER_PERSIST seconds (default 10) after its last program has ended.
set -euo pipefail

prefix=${VANTOR_WINEPREFIX:-$PWD/.wine}
# Tests that meet one of Wine's departures from Windows read this to step around it.
export VANTOR_UNDER_WINE=1
init_timeout=${VANTOR_WINE_INIT_TIMEOUT:-300}
persist=${VANTOR_WINESERVER_PERSIST:-10}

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
# The server that belongs to that loader; the loader starts the one named here, too.
for candidate in "$(dirname "$wine")/wineserver64" "$(dirname "$wine")/wineserver" wineserver; do
  if command -v "$candidate" >/dev/null 2>&1; then
    export WINESERVER=$(command -v "$candidate")
    break
  fi
done

export WINEPREFIX=$prefix
# Wine turns Windows file names into Linux ones in the locale's character set; without a UTF-8
# locale (a bare CI environment has none set) names outside ASCII could not be stored.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *[Uu][Tt][Ff]-8* | *[Uu][Tt][Ff]8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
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
      if ! timeout -k 10 "$init_timeout" "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-; then
        echo "wine-run.sh: initialising the Wine prefix $prefix failed or took over ${init_timeout}s" >&2
        rm -rf "$prefix"
        exit 1
      fi
      touch "$ready"
    fi
  ) 9>"$prefix.lock" || exit 125
fi

if [ -n "${WINESERVER:-}" ]; then
  (
    flock -w "$((init_timeout + 60))" 9 || exit 0  # then the program starts the server itself
    # Exit status 0: a new server was started (2: one is running already), so boot it now.
    # 9>&-: a server or service that kept the lock's descriptor would hold the lock for its life.
    if "$WINESERVER" -p"$persist" </dev/null >/dev/null 2>&1 9>&-; then
      timeout -k 10 "$init_timeout" "$wine" wineboot </dev/null >/dev/null 2>&1 9>&- || true
    fi
  ) 9>"$prefix.lock"
fi

exec "$wine" "$@"
