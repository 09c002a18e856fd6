#!/usr/bin/env python3
"""Side-by-side benchmark of vantor and other forwarders on loopback, TCP and UDP.

Starts the backends (an iperf3 server and an HTTP server), one forwarder of each kind towards
them, runs the same loads through each (interleaved over several rounds) and prints a table of
medians with min-max and the ratios to a direct connection and to the haproxy peer; the UDP
rows flood datagrams through each peer that forwards UDP to a sink (udp_loads.py). The peers
and what each takes part in: peers.py.

Every process is ended by its PID; every load is bounded in time.
Usage: bench/compare.py --vantor build/release/vantor [--rounds 3] [--seconds 3]
       [--forwarder-cpus 8-9 --load-cpus 10-14] [--syscalls-detail | --no-syscalls]
       [--wine-build build/windows --peers ...,vantor.exe,hold.exe]
       [--loads tcp,udp] [--udp-cpus 6-7:2-5] [--udp-flows 2]
       [--base OTHER_BUILD --peers ...,vantor-base]
"""
import argparse
import os
import resource
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from backends import sink_server, start_backends  # noqa: E402
from idle import hold_round, idle_round  # noqa: E402
from loads import one_round, request_loads  # noqa: E402
from peers import (METRICS_PORT, PEERS, Programs, listed, load_ports, needing,  # noqa: E402
                   start_peer, start_udp_peer, takes_tcp, takes_udp, udp_port)
from procfs import cpu_seconds  # noqa: E402
from procs import Procs  # noqa: E402
from results import Results  # noqa: E402
from scrape import Scraper  # noqa: E402
from syscalls import print_syscalls, syscall_phase  # noqa: E402
from udp_loads import build_flood, udp_round  # noqa: E402
from wine_rows import Wine, wine_idle_round  # noqa: E402

# Every run needs these: the backends, the load generators and the downloads' client.
TOOLS = ("nginx", "iperf3", "wrk", "curl")


def options():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vantor", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--peers", default="direct,haproxy,nginx,socat,vantor",
                    help="a comma-separated list of " + listed(list(PEERS)))
    ap.add_argument("--forwarder-cpus", metavar="LIST",
                    help="the processors of the forwarders (a taskset list such as 8-9); every "
                         "peer is sized to their count")
    ap.add_argument("--load-cpus", metavar="LIST",
                    help="the processors of the backends and the load generators, apart from "
                         "the forwarder's")
    ap.add_argument("--no-idle", action="store_true", help="skip the idle-connection memory row")
    ap.add_argument("--hold", type=int, default=0, metavar="N",
                    help="afterwards, hold N connections at once through a fresh vantor")
    ap.add_argument("--no-syscalls", action="store_true",
                    help="skip the system calls per new connection (the strace phase)")
    ap.add_argument("--syscalls-detail", action="store_true",
                    help="also print each peer's system calls per new connection by name")
    ap.add_argument("--wine-build", metavar="DIR",
                    help="the Windows build (vantor.exe, hold_bench.exe) for the peers "
                         + listed(needing("--wine-build")))
    ap.add_argument("--vantor-b", metavar="PATH",
                    help="a second build of vantor for the peer vantor-b (an A/B of a change)")
    ap.add_argument("--requests-only", action="store_true",
                    help="only the TCP request rows (keep-alive, new connections, 1 MiB downloads)")
    ap.add_argument("--uring", metavar="PATH",
                    help="the io_uring floor (build/release/uring_relay_bench) for the peers "
                         + listed(needing("--uring")))
    ap.add_argument("--loads", default="tcp,udp",
                    help="the loads to run: tcp, udp or both (tcp,udp)")
    ap.add_argument("--udp-cpus", metavar="FORWARDER:LOAD",
                    help="for the UDP rows, the processors of the forwarders and of the load, "
                         "as taskset's lists (6-7:2-5, say); by default both inherit the run's")
    ap.add_argument("--udp-flows", type=int, default=2, metavar="N",
                    help="for the UDP rows, the client sockets of each of the two senders; the "
                         "system hashes each to one of a forwarder's sockets that share a port")
    ap.add_argument("--base", metavar="PATH",
                    help="another build of vantor for the peers " + listed(needing("--base")))
    return ap.parse_args()


def check(args, peers):
    """Ends the run with a message if a peer is unknown, an option a peer needs is missing, a
    program is missing or --hold asks for more descriptors than the system allows."""
    unknown = [p for p in peers if p not in PEERS]
    if unknown:
        sys.exit(f"not a peer: {listed(unknown)} (the peers are {listed(list(PEERS))})")
    if bool(args.forwarder_cpus) != bool(args.load_cpus):
        sys.exit("--forwarder-cpus and --load-cpus go together")
    if args.forwarder_cpus and cpu_list(args.forwarder_cpus) & cpu_list(args.load_cpus):
        sys.exit("the forwarder's processors and the load's must not overlap")
    given = {"--uring": args.uring, "--wine-build": args.wine_build, "--base": args.base,
             "--vantor-b": args.vantor_b}
    for option, value in given.items():
        wanted = needing(option)
        if not value and any(p in wanted for p in peers):
            sys.exit(f"the peers {listed(wanted)} need {option}")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if args.hold and args.hold + 100 > hard:
        sys.exit(f"--hold {args.hold} needs more descriptors than the hard limit {hard}")
    tools = list(TOOLS) + [t for p in peers for t in PEERS[p].tools]
    if "udp" in args.loads.split(","):
        tools += ["cc", "taskset"]
    if not args.no_syscalls:
        tools.append("strace")
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"missing {tool}: run bench/compare.sh, which installs it")


def cpu_list(text):
    """The processors of a taskset list ("8-9,12") as a set of numbers."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def rounds(args, peers, programs, procs, tmp, results):
    """The loads and the memory rows, every peer in turn, round after round, so that a slow
    spell of the machine hits every peer alike. Returns {peer: PID} of the instances that ran
    the TCP loads (None for the direct connection)."""
    loads = args.loads.split(",")
    tcp = [p for p in peers if "tcp" in loads and not PEERS[p].wine and takes_tcp(p)]
    udp = [p for p in peers if "udp" in loads and takes_udp(p) and not args.requests_only]
    pids = {p: start_peer(p, procs, tmp, programs).pid if PEERS[p].start else None
            for p in tcp}
    forwarder_cpus, load_cpus = (args.udp_cpus.split(":") if args.udp_cpus else (None, None))
    flood = build_flood(tmp) if udp else None
    udp_pids = {}
    for p in udp:
        proc = start_udp_peer(p, procs, tmp, programs, forwarder_cpus)
        udp_pids[p] = proc.pid if proc else None
    scraper = Scraper(METRICS_PORT) if "vantor+metrics" in tcp else None
    try:
        each_round(args, peers, procs, tmp, programs, results, pids, (tcp, udp, udp_pids, flood,
                                                                      load_cpus))
    finally:
        if scraper:
            scraper.stop()
    return pids


def each_round(args, peers, procs, tmp, programs, results, pids, udp_parts):
    tcp, udp, udp_pids, flood, load_cpus = udp_parts
    for r in range(args.rounds):
        for p in peers:
            print(f"round {r + 1}/{args.rounds}: {p}", file=sys.stderr, flush=True)
            if PEERS[p].wine:
                wine_idle_round(p, procs, tmp, programs, results, r)
                continue
            if p in tcp and args.requests_only:
                cpu = (lambda: cpu_seconds(pids[p])) if pids[p] else None
                request_loads(load_ports(p)[1], args.seconds, cpu, results.of(p),
                              args.load_threads)
            elif p in tcp:
                one_round(p, load_ports(p), pids[p], args.seconds, os.path.join(tmp, "upload"),
                          results.of(p), args.load_threads)
                if PEERS[p].idle and not args.no_idle:
                    idle_round(p, procs, tmp, programs, results, r)
            if p in udp:
                udp_round(p, udp_port(p), udp_pids[p], args.seconds, flood, load_cpus,
                          results.of(p), args.udp_flows)


def report_vantor_errors(tmp):
    """The error lines vantor logged while it ran the loads, if any."""
    errors = os.path.join(tmp, "vantor0.err")
    if os.path.exists(errors) and os.path.getsize(errors):
        with open(errors, errors="replace") as f:
            lines = f.read().splitlines()
        print(f"vantor logged {len(lines)} error line(s), the last: {lines[-3:]}",
              file=sys.stderr)


def main():
    args = options()
    peers = args.peers.split(",")
    check(args, peers)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    wine = Wine(args.wine_build) if args.wine_build else None
    workers, args.load_threads, backend_workers = 2, 2, 1
    if args.forwarder_cpus:
        # Everything this script starts runs on the load's processors, but the forwarders.
        load = cpu_list(args.load_cpus)
        os.sched_setaffinity(0, load)
        workers = len(cpu_list(args.forwarder_cpus))
        args.load_threads = max(2, len(load) // 2)
        backend_workers = max(1, len(load) // 2)
    programs = Programs(os.path.abspath(args.vantor),
                        os.path.abspath(args.uring) if args.uring else None, wine,
                        os.path.abspath(args.base) if args.base else None,
                        args.forwarder_cpus, workers,
                        os.path.abspath(args.vantor_b) if args.vantor_b else None)

    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="vantor-bench-")
    procs = Procs()
    results = Results()
    syscalls = {}
    try:
        if "tcp" in args.loads.split(","):
            start_backends(procs, tmp, backend_workers)
        if any(PEERS[p].wine for p in peers):
            wine.prepare()
            wine.end()
        pids = rounds(args, peers, programs, procs, tmp, results)
        if not args.no_syscalls and not args.requests_only:
            syscalls = syscall_phase(peers, pids, procs, tmp, args.seconds, results)
        if args.hold:
            held = hold_round(args.hold, procs, tmp, programs, args.rounds)
    finally:
        procs.stop_all()
        if wine:
            wine.end()
        report_vantor_errors(tmp)
        shutil.rmtree(tmp, ignore_errors=True)
    results.print_table(peers)
    results.print_load_check(peers)
    if args.syscalls_detail:
        print_syscalls(syscalls)
    if args.hold:
        print(f"\nheld {args.hold} connections at once through one vantor: {held}")
    if args.forwarder_cpus:
        print(f"\nforwarders on processors {args.forwarder_cpus} ({workers} workers each), "
              f"backends and loads on {args.load_cpus} ({args.load_threads} wrk threads, "
              f"{backend_workers} backend nginx worker(s))")
    print(f"\n{args.rounds} rounds of {args.seconds} s per load, {time.monotonic() - started:.0f} s"
          f" in all; load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--sink"]:
        sink_server(int(sys.argv[2]))
    else:
        main()
