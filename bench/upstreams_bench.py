#!/usr/bin/env python3
"""CPU per new connection of an entry with one upstream against entries with three (each
balance), on loopback: nginx serves a short reply on three ports, wrk makes a new connection
per request (`Connection: close`) through vantor, and vantor's own user + system time over the
requests wrk completed is the figure. The entries are measured in turn, round after round, so
that a slow spell of the machine hits each alike; the median and the range over the rounds are
printed.

    python3 bench/upstreams_bench.py --binary build/release/vantor [--rounds 5 --seconds 4]
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_nginx(tmp, ports):
    servers = "".join(f"  server {{ listen 127.0.0.1:{p} reuseport; access_log off; "
                      f"location / {{ return 200 \"{p}\\n\"; }} }}\n" for p in ports)
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w", encoding="ascii") as f:
        f.write(f"daemon off;\nworker_processes 2;\npid {tmp}/nginx.pid;\nerror_log {tmp}/error.log;\n"
                f"events {{ worker_connections 4096; }}\nhttp {{\n{servers}}}\n")
    proc = subprocess.Popen(["nginx", "-p", tmp, "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for p in ports:
        wait_listening(p)
    return proc


def entry(listen, upstreams, balance):
    if balance is None:
        return f'[[proxy]]\nlisten = "127.0.0.1:{listen}"\nconnect = "127.0.0.1:{upstreams[0]}"\n'
    items = ", ".join(f'"127.0.0.1:{p}"' for p in upstreams)
    return (f'[[proxy]]\nlisten = "127.0.0.1:{listen}"\nconnect = [{items}]\n'
            f'balance = "{balance}"\n')


def run_wrk(port, seconds):
    out = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", "-H", "Connection: close",
                          f"http://127.0.0.1:{port}/"], capture_output=True, text=True,
                         timeout=seconds + 30).stdout
    found = re.search(r"(\d+) requests in", out)
    if not found:
        raise RuntimeError("wrk gave no count:\n" + out)
    return int(found.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=4)
    opts = parser.parse_args()
    for tool in ("nginx", "wrk"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed (Debian packages nginx and wrk)")
    kinds = [("one upstream", None), ("three, round_robin", "round_robin"),
             ("three, first", "first"), ("three, least_connections", "least_connections"),
             ("three, client_address", "client_address")]
    tmp = tempfile.mkdtemp(prefix="vantor-upstreams-bench-")
    backends = [free_port() for _ in range(3)]
    listens = [free_port() for _ in kinds]
    nginx = start_nginx(tmp, backends)
    config = os.path.join(tmp, "vantor.toml")
    with open(config, "w", encoding="ascii") as f:
        f.write("\n".join(entry(l, backends, b) for l, (_, b) in zip(listens, kinds)))
    vantor = subprocess.Popen([os.path.abspath(opts.binary), "-c", config, "-l", "error"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {name: [] for name, _ in kinds}
    try:
        for p in listens:
            wait_listening(p)
        for _ in range(opts.rounds):
            for (name, _), port in zip(kinds, listens):
                before = cpu_seconds(vantor.pid)
                requests = run_wrk(port, opts.seconds)
                used = cpu_seconds(vantor.pid) - before
                results[name].append(used / requests * 1e6)
    finally:
        vantor.terminate()
        vantor.wait(30)
        nginx.terminate()
        nginx.wait(30)
        shutil.rmtree(tmp, ignore_errors=True)
    base = statistics.median(results["one upstream"])
    print(f"{'entry':28} {'CPU µs per connection, median (min-max)':42} vs one")
    for name, values in results.items():
        med = statistics.median(values)
        print(f"{name:28} {med:6.2f} ({min(values):.2f}-{max(values):.2f}){'':22} "
              f"{med / base * 100 - 100:+5.1f} %")


if __name__ == "__main__":
    main()
