"""The rows of the Windows build under Wine: memory per idle connection of vantor.exe and of
hold_bench.exe, beside the growth of Wine's server.
"""
import os
import signal
import subprocess
import sys
import time

from memory import IDLE_CONNECTIONS, measure_idle_memory
from peers import BASE, PEERS
from ports import HTTP_PORT
from procs import wait_listening
from wine import prefix_processes, wineserver_ids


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


def wine_idle_round(name, procs, tmp, programs, results, round_index):
    """Memory per idle connection of a fresh vantor.exe or hold.exe under Wine, beside the
    growth of Wine's server, which keeps its own record of every socket."""
    port = BASE[name] + round_index  # fresh ports, clear of TIME_WAIT
    peer, wine = PEERS[name], programs.wine
    proc = peer.start(procs, tmp, programs, [(port, HTTP_PORT)], f"-wine{round_index}")
    try:
        wait_listening(port, deadline=120)
        time.sleep(0.3)
        h = measure_idle_memory(port, proc.pid, IDLE_CONNECTIONS, peer.proof, wine.server_pid())
        if h.first != IDLE_CONNECTIONS:
            print(f"  {name}: only {h.first} of {IDLE_CONNECTIONS} connections proven",
                  file=sys.stderr)
        results.add("memory per idle connection, KiB", name, h.kib)
        results.add("Wine server per idle connection, KiB", name, h.also_kib)
    except (OSError, RuntimeError) as e:
        print(f"  {name}: idle connections failed: {e}", file=sys.stderr)
    finally:
        procs.stop(proc)
        wine.end()
