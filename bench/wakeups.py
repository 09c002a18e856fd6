#!/usr/bin/env python3
"""What one worker count of vantor does per unit of work, counted rather than timed: the
threads' sleeps (voluntary context switches: a worker wakes once for each) per new connection
and per keep-alive request, and the system calls per request by name (perf's raw_syscalls
tracepoint, which costs the forwarder little beside strace). Counts, not timings: the
processors may be shared.

Usage: bench/wakeups.py --vantor build/release/vantor [--vantor-b OTHER] --cpus 8 --cpus 8-9
       [--load-cpus 10-14] [--seconds 3] [--rounds 1]
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from backends import start_backends  # noqa: E402
from harness import LOCAL  # noqa: E402
from loads import run_wrk  # noqa: E402
from ports import HTTP_PORT, RUN  # noqa: E402
from procs import Procs, wait_listening, write  # noqa: E402

# x86-64 system call numbers of the calls shown by name; the rest are counted in all.
CALLS = {"recvfrom": 45, "sendto": 44, "epoll_wait": 232, "epoll_ctl": 233, "accept4": 288,
         "close": 3, "connect": 42, "setsockopt": 54, "socket": 41, "getsockopt": 55}


def sleeps(pid):
    """The voluntary context switches of all threads of `pid` so far."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                total += int(re.search(r"voluntary_ctxt_switches:\s+(\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            continue
    return total


def counting(pid, path):
    """perf stat counting the system calls of `pid`'s threads, by name and in all."""
    cmd = ["perf", "stat", "-x", ",", "-o", path, "-p", str(pid), "-e", "raw_syscalls:sys_enter"]
    for number in CALLS.values():
        cmd += ["-e", "raw_syscalls:sys_enter", "--filter", f"id == {number}"]
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def counted(path):
    """{name: count} from perf's output, "all" for the unfiltered count."""
    values = []
    with open(path) as f:
        for line in f:
            t = line.strip().split(",")
            if len(t) > 2 and t[2].startswith("raw_syscalls"):
                values.append(int(t[0]) if t[0].isdigit() else 0)
    return dict(zip(["all", *CALLS], values))


def one(binary, cpus, load, seconds, tmp, procs, port):
    """One vantor on `cpus`: its counts per connection (one client making one connection after
    another, so that the workers sleep between connections and each connection shows the
    wake-ups it causes; and 64 such clients) and per keep-alive request (64 connections)."""
    conf = os.path.join(tmp, f"v{port}.toml")
    write(conf, f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{LOCAL}:{HTTP_PORT}"\n')
    proc = procs.start(["taskset", "-c", cpus, binary, "-c", conf, "-l", "error"])
    wait_listening(port)
    rows = {}
    try:
        for label, close, clients in (("new connection, one client", True, 1),
                                      ("new connection, 64 clients", True, 64),
                                      ("keep-alive, 64 connections", False, 64)):
            threads = min(load, clients)
            run_wrk(port, "/1k", 1, clients, close, threads)  # warm
            out = os.path.join(tmp, "perf.txt")
            perf = counting(proc.pid, out)
            s0 = sleeps(proc.pid)
            r = run_wrk(port, "/1k", seconds, clients, close, threads)
            s1 = sleeps(proc.pid)
            procs_interrupt(perf)
            calls = counted(out)
            n = r["requests"]
            rows[label] = {"sleeps": (s1 - s0) / n, **{k: v / n for k, v in calls.items()}}
    finally:
        procs.stop(proc)
    return rows


def procs_interrupt(p):
    """perf writes its counts when interrupted."""
    os.kill(p.pid, 2)
    p.wait(timeout=30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vantor", required=True)
    ap.add_argument("--vantor-b", help="a second build, counted beside the first")
    ap.add_argument("--cpus", action="append", required=True,
                    help="a taskset list for vantor: its worker count is their count")
    ap.add_argument("--load-cpus", help="the processors of the backend and of wrk")
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    if not shutil.which("perf"):
        sys.exit("missing perf")
    load_threads = 2
    if args.load_cpus:
        from compare import cpu_list
        os.sched_setaffinity(0, cpu_list(args.load_cpus))
        load_threads = max(2, len(cpu_list(args.load_cpus)) // 2)
    builds = {"vantor": args.vantor, **({"vantor-b": args.vantor_b} if args.vantor_b else {})}
    tmp = tempfile.mkdtemp(prefix="vantor-wakeups-")
    procs = Procs()
    table = []
    port = 21000 + RUN * 40
    try:
        start_backends(procs, tmp, max(1, load_threads))
        for r in range(args.rounds):
            for cpus in args.cpus:
                for name, binary in builds.items():
                    port += 1
                    print(f"round {r + 1}: {name} on {cpus}", file=sys.stderr, flush=True)
                    rows = one(os.path.abspath(binary), cpus, load_threads, args.seconds, tmp,
                               procs, port)
                    for label, counts in rows.items():
                        table.append((cpus, name, label, counts))
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    names = ["sleeps", "all", *CALLS]
    print("| processors | build | per | " + " | ".join(names) + " |")
    print("|" + "---|" * (len(names) + 3))
    for cpus, name, label, counts in table:
        print(f"| {cpus} | {name} | {label} | "
              + " | ".join(f"{counts.get(k, 0):.2f}" for k in names) + " |")


if __name__ == "__main__":
    main()
