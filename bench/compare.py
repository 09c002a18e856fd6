#!/usr/bin/env python3
"""Side-by-side benchmark of vantor and other TCP forwarders on loopback.

Starts the backends (an iperf3 server and an HTTP server), one forwarder of each kind towards
them, runs the same loads through each (interleaved over several rounds) and prints a table of
medians with min-max and the ratios to a direct connection and to the haproxy peer.

Every process is ended by its PID; every load is bounded in time.
Usage: bench/compare.py --vantor build/release/vantor [--rounds 3] [--seconds 3]
       [--syscalls-detail | --no-syscalls]
       [--wine-build build/windows --peers ...,vantor.exe,hold.exe]
"""
import argparse
import os
import resource
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import peers as peer_table  # noqa: E402
from backends import start_backends  # noqa: E402
from idle import hold_round, idle_round  # noqa: E402
from loads import one_round  # noqa: E402
from peers import PEER_BASE, start_peer  # noqa: E402
from ports import HTTP_PORT, IPERF_PORT, SINK_PORT  # noqa: E402
from procs import Procs  # noqa: E402
from results import print_table  # noqa: E402
from syscalls import print_syscalls, syscall_phase  # noqa: E402
from wine_rows import WINE_PEERS, Wine, wine_idle_round  # noqa: E402

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vantor", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--peers", default="direct,haproxy,nginx,socat,vantor")
    ap.add_argument("--no-idle", action="store_true", help="skip the idle-connection memory row")
    ap.add_argument("--hold", type=int, default=0, metavar="N",
                    help="afterwards, hold N connections at once through a fresh vantor")
    ap.add_argument("--no-syscalls", action="store_true",
                    help="skip the system calls per new connection (the strace phase)")
    ap.add_argument("--syscalls-detail", action="store_true",
                    help="also print each peer's system calls per new connection by name")
    ap.add_argument("--wine-build", metavar="DIR",
                    help="the Windows build (vantor.exe, hold_bench.exe) for the peers "
                         + " and ".join(WINE_PEERS))
    ap.add_argument("--uring", metavar="PATH",
                    help="the io_uring floor (build/release/uring_relay_bench) for the peer uring")
    args = ap.parse_args()
    peers = args.peers.split(",")
    if "uring" in peers or "uring-plain" in peers:
        if not args.uring:
            sys.exit("the peers uring and uring-plain need --uring")
        peer_table.URING = os.path.abspath(args.uring)
    wine = Wine(args.wine_build) if args.wine_build else None
    if any(p in WINE_PEERS for p in peers) and not wine:
        sys.exit(f"the peers {', '.join(WINE_PEERS)} need --wine-build")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    if args.hold and args.hold + 100 > hard:
        sys.exit(f"--hold {args.hold} needs more descriptors than the hard limit {hard}")
    tools = ["nginx", "iperf3", "wrk", "haproxy", "socat", "curl"]
    if not args.no_syscalls:
        tools.append("strace")
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"missing {tool}: run bench/compare.sh, which installs it")

    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="vantor-bench-")
    procs = Procs()
    results = {}
    syscalls = {}
    try:
        start_backends(procs, tmp)
        if any(p in WINE_PEERS for p in peers):
            wine.prepare()
            wine.end()
        pids = {"direct": None}
        for p in peers:
            if p != "direct" and p not in WINE_PEERS:
                pids[p] = start_peer(p, procs, tmp, os.path.abspath(args.vantor)).pid
        ports = {p: (b, b + 1, b + 2) for p, b in PEER_BASE.items()}
        ports["direct"] = (IPERF_PORT, HTTP_PORT, SINK_PORT)
        for r in range(args.rounds):
            for p in peers:
                print(f"round {r + 1}/{args.rounds}: {p}", file=sys.stderr, flush=True)
                if p in WINE_PEERS:
                    wine_idle_round(p, procs, tmp, wine, results, r)
                    continue
                one_round(p, *ports[p], pids[p], args.seconds, os.path.join(tmp, "upload"),
                          results)
                # The floor holds two 16 KiB buffers per connection: no memory row.
                if p not in ("direct", "uring", "uring-plain") and not args.no_idle:
                    idle_round(p, procs, tmp, os.path.abspath(args.vantor), results, r)
        if not args.no_syscalls:
            syscall_phase(peers, pids, ports, procs, tmp, args.seconds, results, syscalls)
        if args.hold:
            held = hold_round(args.hold, procs, tmp, os.path.abspath(args.vantor), args.rounds)
    finally:
        procs.stop_all()
        if wine:
            wine.end()
        errors = os.path.join(tmp, "vantor0.err")
        if os.path.exists(errors) and os.path.getsize(errors):
            with open(errors, errors="replace") as f:
                lines = f.read().splitlines()
            print(f"vantor logged {len(lines)} error line(s), the last: {lines[-3:]}",
                  file=sys.stderr)
        shutil.rmtree(tmp, ignore_errors=True)
    print_table(results, peers)
    if args.syscalls_detail:
        print_syscalls(syscalls)
    if args.hold:
        print(f"\nheld {args.hold} connections at once through one vantor: {held}")
    print(f"\n{args.rounds} rounds of {args.seconds} s per load, {time.monotonic() - started:.0f} s"
          f" in all; load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
