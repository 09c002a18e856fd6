#!/usr/bin/env python3
"""What the time-outs cost: vantor's own CPU time (user + system, from /proc) per GiB of iperf3
bulk transfer and per 100 000 small round trips, with `idle_timeout` and `half_close_timeout`
set on the entry and without them, in interleaved rounds so that a slow spell of the machine
hits both alike. Linux, the release build, iperf3 installed.

Usage: bench/limits_ab.py --vantor build/release/vantor [--rounds 5] [--seconds 4]
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


LOCAL = "127.0.0.1"
TICKS = os.sysconf("SC_CLK_TCK")
LIMITS = 'idle_timeout = "2h"\nhalf_close_timeout = "1m"\n'


def free_port():
    with socket.socket() as s:
        s.bind((LOCAL, 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def wait_port(port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection((LOCAL, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


class Forwarder:
    """vantor with an entry to the iperf3 server and one to the echo server."""

    def __init__(self, binary, iperf_port, echo_port, limits):
        self.dir = tempfile.TemporaryDirectory(prefix="vantor-bench-")
        self.bulk, self.small = free_port(), free_port()
        extra = LIMITS if limits else ""
        path = os.path.join(self.dir.name, "vantor.toml")
        with open(path, "w") as f:
            f.write(f'[[proxy]]\nlisten = "{LOCAL}:{self.bulk}"\nconnect = "{LOCAL}:{iperf_port}"\n'
                    f'{extra}\n[[proxy]]\nlisten = "{LOCAL}:{self.small}"\n'
                    f'connect = "{LOCAL}:{echo_port}"\n{extra}')
        self.proc = subprocess.Popen([binary, "-c", path, "-l", "error"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        wait_port(self.bulk)
        wait_port(self.small)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.dir.cleanup()


def bulk_round(fwd, seconds):
    """CPU seconds per GiB of a four-stream iperf3 run through `fwd`."""
    before = cpu_seconds(fwd.proc.pid)
    out = subprocess.run(["iperf3", "-c", LOCAL, "-p", str(fwd.bulk), "-P", "4", "-t",
                          str(seconds), "-J"], capture_output=True, timeout=seconds + 30,
                         check=True).stdout
    used = cpu_seconds(fwd.proc.pid) - before
    import json
    sent = json.loads(out)["end"]["sum_received"]["bytes"]
    return used / (sent / 2**30)


def small_round(fwd, seconds, clients=16):
    """CPU seconds per 100 000 round trips of 64 bytes on `clients` connections."""
    counts = [0] * clients
    stop = time.monotonic() + seconds

    def client(i):
        with socket.create_connection((LOCAL, fwd.small)) as c:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            payload = b"x" * 64
            while time.monotonic() < stop:
                c.sendall(payload)
                got = 0
                while got < len(payload):
                    got += len(c.recv(len(payload) - got))
                counts[i] += 1

    before = cpu_seconds(fwd.proc.pid)
    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    used = cpu_seconds(fwd.proc.pid) - before
    return used / (sum(counts) / 100_000)


def echo_server():
    s = socket.socket()
    s.bind((LOCAL, 0))
    s.listen(256)

    def serve(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    def accept():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vantor", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=4)
    args = ap.parse_args()
    iperf_port = free_port()
    iperf = subprocess.Popen(["iperf3", "-s", "-p", str(iperf_port)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    wait_port(iperf_port)  # the server notes the probe as a test that failed, and goes on
    echo_port = echo_server()
    results = {(kind, limits): [] for kind in ("bulk", "small") for limits in (False, True)}
    try:
        for n in range(args.rounds):
            # Each order in turn, so that whatever the first of a round pays is paid by both.
            for limits in ((False, True) if n % 2 == 0 else (True, False)):
                fwd = Forwarder(args.vantor, iperf_port, echo_port, limits)
                try:
                    results[("bulk", limits)].append(bulk_round(fwd, args.seconds))
                    results[("small", limits)].append(small_round(fwd, args.seconds))
                finally:
                    fwd.close()
    finally:
        iperf.terminate()
    for kind, unit in (("bulk", "CPU s per GiB"), ("small", "CPU s per 100k round trips")):
        without, with_ = results[(kind, False)], results[(kind, True)]
        print(f"{kind:5} {unit:28} without: {statistics.median(without):.4f} "
              f"({min(without):.4f}-{max(without):.4f})  with time-outs: "
              f"{statistics.median(with_):.4f} ({min(with_):.4f}-{max(with_):.4f})  "
              f"ratio {statistics.median(with_) / statistics.median(without):.3f}")


if __name__ == "__main__":
    main()
