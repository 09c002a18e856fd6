"""The system calls a forwarder makes per new connection, counted by strace."""
import asyncio
import os
import re
import subprocess
import sys
import time

from harness import LOCAL
from peers import load_ports
from procfs import all_traced, process_tree


def strace_calls(path):
    """{system call: count} from the summary table of `strace -c`."""
    calls = {}
    with open(path) as f:
        for line in f:
            # % time, seconds, usecs/call, calls, [errors,] name; the total line has no
            # usecs/call and is left out.
            t = line.split()
            if len(t) in (5, 6) and re.fullmatch(r"[\d.]+", t[0]) and t[-1] != "total":
                calls[t[-1]] = calls.get(t[-1], 0) + int(t[3])
    return calls


def new_connections(port, seconds, concurrency=64):
    """`concurrency` clients, each making one connection after another (a request for 1 KiB
    with `Connection: close`, the reply read to its end of stream) for `seconds`; then those
    under way are finished, so that every connection the forwarder saw is counted, which wrk,
    stopping in the middle of 64, does not do. The counts of connections answered and failed."""
    request = b"GET /1k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    counts = {"answered": 0, "failed": 0}

    async def one():
        reader, writer = await asyncio.open_connection(LOCAL, port)
        try:
            writer.write(request)
            reply = await reader.read()
        finally:
            writer.close()
        return reply.startswith(b"HTTP/1.1 200") and len(reply) > 1024

    async def client(end):
        while time.monotonic() < end:
            try:
                ok = await asyncio.wait_for(one(), 10)
            except (OSError, asyncio.TimeoutError):
                ok = False
            counts["answered" if ok else "failed"] += 1

    async def clients():
        end = time.monotonic() + seconds
        await asyncio.gather(*(client(end) for _ in range(concurrency)))

    asyncio.run(clients())
    return counts["answered"], counts["failed"]


def syscall_round(name, procs, tmp, pid, http_port, seconds):
    """The system calls the forwarder makes per new connection: `strace -c -f` attached to its
    whole process tree (all threads; forks of socat's as they come) while clients make a new
    connection per request, then the calls divided by the connections made. strace slows
    the forwarder many times over, so this runs after the timed loads and counts only calls.
    Returns ({system call: count per connection}, the connections made)."""
    targets = process_tree(pid)
    summary = os.path.join(tmp, f"strace-{name}.txt")
    errors = os.path.join(tmp, f"strace-{name}.err")
    cmd = ["strace", "-c", "-f", "-o", summary]
    for p in targets:
        cmd += ["-p", str(p)]
    with open(errors, "w") as err:
        tracer = procs.start(cmd, stderr=err)
    try:
        end = time.monotonic() + 10
        while not all_traced(targets):
            if tracer.poll() is not None or time.monotonic() > end:
                with open(errors, errors="replace") as f:
                    raise RuntimeError(f"strace did not attach: {f.read().strip()[-300:]}")
            time.sleep(0.05)
        answered, failed = new_connections(http_port, seconds)
        time.sleep(0.5)  # the forwarder's last closes belong to the connections counted
    finally:
        procs.interrupt(tracer)  # strace writes its summary when interrupted
    if failed:
        print(f"  {name}: {failed} of {answered + failed} connections failed under strace",
              file=sys.stderr)
    made = answered + failed
    calls = strace_calls(summary)
    if not calls or not made:
        raise RuntimeError("no system calls or no connections counted")
    return {c: n / made for c, n in calls.items()}, made


def syscall_phase(peers, pids, procs, tmp, seconds, results):
    """syscall_round for every forwarder among `peers` whose process is in `pids`; a peer that
    fails is reported. Returns {peer: what syscall_round returned} for print_syscalls."""
    details = {}
    for p in peers:
        if not pids.get(p):
            continue
        print(f"system calls: {p}", file=sys.stderr, flush=True)
        try:
            details[p] = syscall_round(p, procs, tmp, pids[p], load_ports(p)[1], seconds)
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            print(f"  {p}: system calls not counted: {e}", file=sys.stderr)
            continue
        results.add("system calls per new connection", p, sum(details[p][0].values()))
    return details


def print_syscalls(details):
    """The busiest system calls per new connection, peer by peer."""
    print("\nsystem calls per new connection, the most frequent first:")
    for name, (per_conn, made) in details.items():
        top = sorted(per_conn.items(), key=lambda kv: -kv[1])
        shown = ", ".join(f"{n:.2f} {c}" for c, n in top[:12])
        rest = sum(n for _, n in top[12:])
        print(f"  {name} ({made} connections): {sum(per_conn.values()):.1f} in all: {shown}"
              + (f", {rest:.2f} others" if rest else ""))
