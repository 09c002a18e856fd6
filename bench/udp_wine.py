"""UDP through the Windows build under Wine: the threads of vantor.exe with UDP entries only,
memory per idle session, and datagrams per second each way with the CPU of vantor.exe and of
Wine's server per datagram (Wine carries every socket call through its server, so its figures
are Wine's, not Windows').

    python3 bench/udp_wine.py --build build/windows [--seconds 3] [--sessions 1000]
                              [--strace]

A flood of 64-byte datagrams from one client socket to a counting upstream measures the way in
(the listening socket's receives); the upstream flooding the session's socket back measures
the way out (the session's receives and the listening socket's sends). Rates are what arrived.
With --strace, the system calls of vantor.exe and of Wine's server per datagram in, counted by
`strace -f -c` over one flood.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness import LOCAL, wait_until  # noqa: E402
from procfs import cpu_seconds, process_tree, pss_kib  # noqa: E402
from udp import open_sessions  # noqa: E402


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((LOCAL, 0))
        return s.getsockname()[1]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def wineservers(prefix):
    """PIDs of the Wine servers of `prefix`."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and read(f"/proc/{name}/comm").strip().startswith(b"wineserver"):
            if prefix.encode() in read(f"/proc/{name}/environ"):
                found.append(int(name))
    return found


def program_pids(root):
    """PIDs under `root` that run vantor.exe itself (not the launcher or Wine's services)."""
    return [p for p in process_tree(root) if b"vantor.exe" in read(f"/proc/{p}/cmdline")
            and b"wine-run" not in read(f"/proc/{p}/cmdline")]


def threads(pids):
    return sum(len(os.listdir(f"/proc/{p}/task")) for p in pids)


def thread_names(pids):
    names = []
    for p in pids:
        for t in sorted(os.listdir(f"/proc/{p}/task"), key=int):
            names.append(read(f"/proc/{p}/task/{t}/comm").strip().decode(errors="replace"))
    return ", ".join(names)


def vm_kib(pids, field):
    total = 0
    for p in pids:
        m = re.search(rb"^" + field.encode() + rb":\s+(\d+)", read(f"/proc/{p}/status"), re.M)
        total += int(m.group(1)) if m else 0
    return total


class Upstream:
    """Counts datagrams; `flood_back` sends 64-byte datagrams to the last sender until stopped."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind((LOCAL, 0))
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.last = None
        self.echo = True
        self.sock.settimeout(0.2)
        self.done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.done.is_set():
            try:
                data, sender = self.sock.recvfrom(65536)
            except OSError:
                continue
            self.count += 1
            self.last = sender
            if self.echo:
                self.sock.sendto(data, sender)


def flood(sock, to, seconds):
    data = b"x" * 64
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for _ in range(256):
            try:
                sock.sendto(data, to)
            except BlockingIOError:
                pass


def measure(opts, build, prefix):
    upstream = Upstream()
    port = free_udp_port()
    with tempfile.TemporaryDirectory(prefix="vantor-udp-wine-") as tmp:
        config = os.path.join(tmp, "vantor.toml")
        with open(config, "w") as f:
            f.write(f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{LOCAL}:{upstream.port}"\n'
                    f'protocol = "udp"\nudp_max_sessions = {opts.sessions + 10}\n')
        env = dict(os.environ, VANTOR_WINEPREFIX=prefix, WINEDEBUG="-all")
        proc = subprocess.Popen([os.path.join(build, "wine-run"), os.path.join(build, "vantor.exe"),
                                 "-c", config, "-l", "warn"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.settimeout(0.5)

            def answers():
                probe.sendto(b"probe", (LOCAL, port))
                try:
                    return probe.recv(16) == b"probe"
                except OSError:
                    return False

            wait_until(answers, 120, "vantor.exe's UDP socket")
            pids = program_pids(proc.pid)
            servers = wineservers(prefix)
            row = {"threads, 1 session": threads(pids)}
            # Idle sessions, each proven by one echo.
            pss, vm = pss_kib(pids[0]), vm_kib(pids, "VmSize")
            server_pss = sum(pss_kib(s) for s in servers)
            socks, answered = open_sessions(port, opts.sessions, 5)
            time.sleep(1)
            n = opts.sessions
            row["threads, all sessions"] = threads(pids)
            row["thread names"] = thread_names(pids)
            row["KiB per idle session (PSS)"] = (pss_kib(pids[0]) - pss) / n
            row["KiB per idle session (address space)"] = (vm_kib(pids, "VmSize") - vm) / n
            row["KiB per idle session (Wine's server, PSS)"] = (
                sum(pss_kib(s) for s in servers) - server_pss) / n
            row["sessions answered"] = answered
            for s in socks:
                s.close()
            # The way in.
            upstream.echo = False
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender.setblocking(False)
            cpu, server_cpu, got = cpu_seconds(pids[0]), sum(map(cpu_seconds, servers)), upstream.count
            tracer = None
            if opts.strace:
                out = os.path.join(tmp, "strace.txt")
                args = ["strace", "-f", "-c", "-o", out]
                for p in pids + servers:
                    args += ["-p", str(p)]
                tracer = subprocess.Popen(args, stderr=subprocess.DEVNULL)
                time.sleep(1)
            start = time.monotonic()
            flood(sender, (LOCAL, port), opts.seconds)
            time.sleep(0.5)
            elapsed = time.monotonic() - start - 0.5
            arrived = upstream.count - got
            if tracer:
                tracer.send_signal(2)
                tracer.wait(30)
                row["system calls per datagram in (vantor.exe + Wine's server)"] = (
                    count_calls(out) / max(arrived, 1))
            row["datagrams/s in"] = arrived / elapsed
            row["vantor.exe CPU µs per datagram in"] = (
                (cpu_seconds(pids[0]) - cpu) / max(arrived, 1) * 1e6)
            row["Wine server CPU µs per datagram in"] = (
                (sum(map(cpu_seconds, servers)) - server_cpu) / max(arrived, 1) * 1e6)
            # The way out: the upstream floods the session of `back`.
            back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            back.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
            back.sendto(b"hello", (LOCAL, port))
            wait_until(lambda: upstream.count > got + arrived, 10, "the way-out session")
            time.sleep(0.3)
            session = upstream.last
            counted = [0]
            stop = threading.Event()
            back.settimeout(0.2)

            def count():
                while not stop.is_set():
                    try:
                        back.recv(2048)
                        counted[0] += 1
                    except OSError:
                        continue

            counter = threading.Thread(target=count, daemon=True)
            counter.start()
            cpu, server_cpu = cpu_seconds(pids[0]), sum(map(cpu_seconds, servers))
            start = time.monotonic()
            out_sock = upstream.sock
            end = time.monotonic() + opts.seconds
            while time.monotonic() < end:
                for _ in range(256):
                    out_sock.sendto(b"y" * 64, session)
            time.sleep(0.5)
            stop.set()
            counter.join(2)
            elapsed = time.monotonic() - start - 0.5
            row["datagrams/s out"] = counted[0] / elapsed
            row["vantor.exe CPU µs per datagram out"] = (
                (cpu_seconds(pids[0]) - cpu) / max(counted[0], 1) * 1e6)
            row["Wine server CPU µs per datagram out"] = (
                (sum(map(cpu_seconds, servers)) - server_cpu) / max(counted[0], 1) * 1e6)
            return row
        finally:
            upstream.done.set()
            proc.send_signal(2)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()


def count_calls(path):
    total = 0
    for line in open(path):
        t = line.split()
        if len(t) in (5, 6) and re.fullmatch(r"[\d.]+", t[0]) and t[-1] != "total":
            total += int(t[3])
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--prefix", help="the Wine prefix (default: the build's own)")
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--sessions", type=int, default=1000)
    parser.add_argument("--strace", action="store_true")
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)
    prefix = opts.prefix or os.path.join(build, "wine-prefix")
    for key, value in measure(opts, build, prefix).items():
        print(f"{key}: {value:,.2f}" if isinstance(value, float) else f"{key}: {value}")


if __name__ == "__main__":
    main()
