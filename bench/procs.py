"""The benchmark's processes, each started in a session of its own and ended by its PID."""
import os
import signal
import socket
import subprocess
import time

from harness import LOCAL


def wait_listening(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection((LOCAL, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def wait_udp(proc, port, deadline=10.0):
    """Waits until a socket takes datagrams on `port` (one is bound there), or `proc` ended."""
    end = time.monotonic() + deadline
    while time.monotonic() < end and proc.poll() is None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind((LOCAL, port))
            except OSError:
                return
        time.sleep(0.05)
    raise RuntimeError(f"nothing takes datagrams on port {port}")


class Pinned:
    """Starts processes as `procs` does, on the processors `cpus` (taskset's list)."""

    def __init__(self, procs, cpus):
        self.procs, self.cpus = procs, cpus

    def start(self, cmd, **kw):
        return self.procs.start(["taskset", "-c", self.cpus, *cmd], **kw)


class Procs:
    def __init__(self):
        self.procs = []

    def start(self, cmd, stderr=subprocess.DEVNULL, **kw):
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=stderr,
                             start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self, p):
        """Ends one process (and its workers) by its PID."""
        self.procs.remove(p)
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=5)
        except OSError:
            pass

    def interrupt(self, p, timeout=30):
        """Ends one process by SIGINT to its PID, for a program that then writes what it
        gathered (strace), and by stop() if it has not ended after `timeout` seconds."""
        try:
            os.kill(p.pid, signal.SIGINT)
            p.wait(timeout=timeout)
            self.procs.remove(p)
        except subprocess.TimeoutExpired:
            self.stop(p)
        except OSError:
            pass

    def stop_all(self):
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except OSError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=5)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
