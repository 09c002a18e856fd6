"""The rows of the Windows build under Wine: memory per idle connection of vantor.exe and of
hold_bench.exe, beside the growth of Wine's server.
"""
import os
import signal
import subprocess
import sys
import time

from memory import IDLE_CONNECTIONS, exchange, held, measure_idle_memory
from ports import HTTP_PORT, RUN
from procs import wait_listening, write
from wine import prefix_processes, wineserver_ids

# The Windows build under Wine takes part in the idle-memory rows only: its throughput under
# Wine would say nothing about Windows. "hold.exe" is bench/hold_bench.cc, which holds two
# sockets per connection and does nothing else: the share of Wine and Asio in what vantor.exe
# spends on a connection. "hold.exe+wait" also keeps a wait for reading pending on each
# socket, as vantor.exe's relay does.
WINE_PEERS = ("vantor.exe", "hold.exe", "hold.exe+wait")
WINE_BASE = {name: 28000 + RUN * 48 + i * 16 for i, name in enumerate(WINE_PEERS)}


class Wine:
    """The Windows build in `build` under Wine, in a prefix of the benchmark's own: the one of
    the build's tests may be in use, and its server's memory would then not be vantor's. The
    server ends with the last program of the prefix, so that each measurement starts a fresh
    one: a server that lived on would reuse the memory that the last one's sockets freed."""

    def __init__(self, build):
        here = os.path.dirname(os.path.abspath(__file__))
        self.build = os.path.abspath(build)
        self.launcher = os.path.join(here, "..", "cmake", "wine-run.sh")
        self.prefix = os.path.join(self.build, "bench-wine-prefix")
        self.env = dict(os.environ, VANTOR_WINEPREFIX=self.prefix,
                        VANTOR_WINESERVER_PERSIST="0")

    def command(self, program, *args):
        return [self.launcher, os.path.join(self.build, program), *args]

    def prepare(self):
        """Makes the prefix (once, which takes a minute) and starts its server."""
        subprocess.run(self.command("vantor.exe", "--version"), env=self.env, timeout=900,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def processes(self):
        """{PID: command line} of every process of the prefix: the server, Wine's own services
        and the programs."""
        return prefix_processes(self.prefix)

    def server_pid(self):
        """The PID of the prefix's Wine server, or None."""
        return next(iter(wineserver_ids(self.prefix)), None)

    def end(self, deadline=30.0):
        """Waits until the prefix's processes have ended with their last program. Wine's
        services outlive a server that went before them now and then, and are then ended by
        their PIDs."""
        end = time.monotonic() + deadline
        while self.processes() and time.monotonic() < end:
            time.sleep(0.2)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            left = self.processes()
            for pid in left:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            end = time.monotonic() + 5
            while left and self.processes() and time.monotonic() < end:
                time.sleep(0.2)


def wine_idle_round(name, procs, tmp, wine, results, round_index):
    """Memory per idle connection of a fresh vantor.exe or hold.exe under Wine, beside the
    growth of Wine's server, which keeps its own record of every socket."""
    port = WINE_BASE[name] + round_index  # fresh ports, clear of TIME_WAIT
    if name == "vantor.exe":
        conf = os.path.join(tmp, f"vantor-wine{round_index}.toml")
        write(conf, f'[[proxy]]\nlisten = "127.0.0.1:{port}"\nconnect = "127.0.0.1:{HTTP_PORT}"\n')
        proc = procs.start(wine.command("vantor.exe", "-c", conf, "-l", "error"), env=wine.env)
        proof = exchange
    else:
        wait = ["--wait"] if name.endswith("+wait") else []
        proc = procs.start(wine.command("hold_bench.exe", str(port), str(HTTP_PORT), *wait),
                           env=wine.env)
        proof = held
    try:
        wait_listening(port, deadline=120)
        time.sleep(0.3)
        d = {}
        kib = measure_idle_memory(port, proc.pid, IDLE_CONNECTIONS, d, proof, wine.server_pid())
        if d["first"] != IDLE_CONNECTIONS:
            print(f"  {name}: only {d['first']} of {IDLE_CONNECTIONS} connections proven",
                  file=sys.stderr)
        results.setdefault("memory per idle connection, KiB", {}).setdefault(name, []).append(kib)
        results.setdefault("Wine server per idle connection, KiB", {}).setdefault(
            name, []).append(d["also_kib"])
    except (OSError, RuntimeError) as e:
        print(f"  {name}: idle connections failed: {e}", file=sys.stderr)
    finally:
        procs.stop(proc)
        wine.end()
