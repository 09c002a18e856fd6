"""UDP through vantor, Linux: memory per idle session, and datagrams per second with CPU per
datagram for 64- and 1 400-byte datagrams, iperf3 straight to its server and through vantor.

    python3 bench/udp.py --binary build/release/vantor [--seconds 3] [--sessions 2000]

iperf3's own UDP test needs its TCP control connection beside the datagrams, so vantor runs a
TCP and a UDP entry on one port. Rates are what iperf3's server received (sent less lost).
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness import LOCAL, wait_until  # noqa: E402
from procfs import cpu_seconds, listening_ports, pss_kib  # noqa: E402


def free_port():
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
            u.bind((LOCAL, 0))
            try:
                t.bind((LOCAL, u.getsockname()[1]))
            except OSError:
                continue
            return u.getsockname()[1]


def start(args, port=None, pid_of_listener=True):
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if port is not None:
        wait_until(lambda: port in listening_ports(proc.pid), 10, f"{args[0]} on {port}")
    return proc


def iperf(port, size, seconds):
    """(datagrams received per second, datagrams received) of one iperf3 UDP run at full rate."""
    run = subprocess.run(["iperf3", "-c", LOCAL, "-p", str(port), "-u", "-b", "0", "-l",
                          str(size), "-t", str(seconds), "-J"],
                         capture_output=True, text=True, timeout=seconds + 30)
    end = json.loads(run.stdout)["end"]
    if "sum" not in end:
        raise RuntimeError(run.stdout)
    got = end["sum"]["packets"] - end["sum"]["lost_packets"]
    return got / end["sum"]["seconds"], got, end["sum"]["lost_percent"]


def open_sessions(port, count, timeout):
    """`count` client sockets towards `port`, each proven by one echo: (sockets, answered)."""
    socks = []
    answered = 0
    # In rounds of a hundred, which the echo server's receive buffer holds.
    for start in range(0, count, 100):
        batch = []
        for _ in range(min(100, count - start)):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(timeout)
            s.sendto(b"x", (LOCAL, port))
            batch.append(s)
        for s in batch:
            try:
                answered += s.recv(16) == b"x"
            except OSError:
                pass
        socks += batch
    return socks, answered


def idle_sessions(port, pid, count):
    """KiB of vantor's memory per session, `count` sessions each proven by one echo."""
    before = pss_kib(pid)
    socks, answered = open_sessions(port, count, 2)
    time.sleep(0.5)
    grown = pss_kib(pid) - before
    for s in socks:
        s.close()
    return grown / count, answered


def echo_server(port):
    code = ("import socket,sys\ns=socket.socket(2,2)\ns.bind(('127.0.0.1',%d))\n"
            "while 1:\n d,a=s.recvfrom(65536)\n s.sendto(d,a)\n" % port)
    return subprocess.Popen([sys.executable, "-c", code])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--sessions", type=int, default=2000)
    opts = parser.parse_args()
    server_port, port, echo_port, echo_in = free_port(), free_port(), free_port(), free_port()
    with tempfile.TemporaryDirectory(prefix="vantor-udp-bench-") as tmp:
        config = os.path.join(tmp, "vantor.toml")
        with open(config, "w") as f:
            f.write(f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{LOCAL}:{server_port}"\n'
                    f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{LOCAL}:{server_port}"\n'
                    f'protocol = "udp"\n'
                    f'[[proxy]]\nlisten = "{LOCAL}:{echo_in}"\nconnect = "{LOCAL}:{echo_port}"\n'
                    f'protocol = "udp"\nudp_max_sessions = {opts.sessions + 10}\n')
        server = start(["iperf3", "-s", "-B", LOCAL, "-p", str(server_port)], server_port)
        echo = echo_server(echo_port)
        vantor = start([opts.binary, "-c", config, "-l", "warn"], port)
        try:
            print("| size | path | datagrams/s | lost % | vantor CPU µs per datagram |")
            print("|---|---|---|---|---|")
            for size in (64, 1400):
                rate, _, lost = iperf(server_port, size, opts.seconds)
                print(f"| {size} B | direct | {rate:,.0f} | {lost:.2f} | – |")
                cpu = cpu_seconds(vantor.pid)
                rate, got, lost = iperf(port, size, opts.seconds)
                per = (cpu_seconds(vantor.pid) - cpu) / max(got, 1) * 1e6
                print(f"| {size} B | vantor | {rate:,.0f} | {lost:.2f} | {per:.2f} |")
            kib, answered = idle_sessions(echo_in, vantor.pid, opts.sessions)
            print(f"\nmemory per idle session: {kib:.2f} KiB ({answered} of {opts.sessions} "
                  "sessions answered)")
        finally:
            for p in (vantor, server, echo):
                p.kill()
                p.wait(10)


if __name__ == "__main__":
    main()
