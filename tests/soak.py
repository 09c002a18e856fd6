"""A bounded soak: for a given number of seconds, many clients at once open connections through
vantor, exchange data of random sizes in random half-close orders, check every byte, and close.
At the end every byte must have arrived intact, every relay must have ended, the forwarder's
descriptor count must be back at its idle value and its resident memory flat after warm-up.

    python3 tests/soak.py --binary build/release/vantor --seconds 300

Python 3 standard library only; loopback only; every wait bounded. The descriptor and memory
checks read /proc and are made on Linux only.
"""

import argparse
import asyncio
import hashlib
import os
import random
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Vantor, free_port, proxy_config, sanitizer_of, wait_until  # noqa: E402

import procfs  # noqa: E402
from harness import LOCAL  # noqa: E402

CHUNK = 65536
HEADER = struct.Struct("!QQQB")  # seed, client bytes, server bytes, order

# Who half-closes first. CONCURRENT: both send at once and close when done; CLIENT_FIRST: the
# server answers only after the client's end of stream; SERVER_FIRST: the other way round.
CONCURRENT, CLIENT_FIRST, SERVER_FIRST = range(3)


def random_size(rng):
    """Mostly small exchanges, some of several buffer loads, a few of mebibytes."""
    kind = rng.random()
    if kind < 0.5:
        return rng.randrange(0, 4096)
    if kind < 0.9:
        return rng.randrange(4096, 256 * 1024)
    return rng.randrange(256 * 1024, 4 << 20)


async def send_stream(writer, seed, size):
    rng = random.Random(seed)
    left = size
    while left:
        n = min(CHUNK, left)
        writer.write(rng.randbytes(n))
        await writer.drain()
        left -= n
    writer.write_eof()
    await writer.drain()


async def check_stream(reader, seed, size):
    """Reads to end of stream; returns whether exactly the seeded stream of `size` came."""
    rng = random.Random(seed)
    expected, got = hashlib.sha256(), hashlib.sha256()
    count = 0
    while True:
        data = await reader.read(CHUNK)
        if not data:
            break
        count += len(data)
        got.update(data)
    left = size
    while left:
        n = min(CHUNK, left)
        expected.update(rng.randbytes(n))
        left -= n
    return count == size and got.digest() == expected.digest()


class Totals:
    def __init__(self):
        self.connections = 0
        self.bytes = 0
        self.corrupt = 0  # a stream that arrived short, long or changed, on either side
        self.failed = 0  # a connection that failed or hung
        self.orders = [0, 0, 0]
        self.serving = 0  # upstream ends still checking what they received


async def exchange(reader, writer, out_seed, out_size, in_seed, in_size, order, sends_first):
    """One side of an exchange: send and check in the order that `order` asks for."""
    if order == CONCURRENT:
        results = await asyncio.gather(send_stream(writer, out_seed, out_size),
                                       check_stream(reader, in_seed, in_size))
        return results[1]
    if sends_first:
        await send_stream(writer, out_seed, out_size)
        return await check_stream(reader, in_seed, in_size)
    ok = await check_stream(reader, in_seed, in_size)
    await send_stream(writer, out_seed, out_size)
    return ok


async def serve(reader, writer, totals):
    totals.serving += 1
    try:
        seed, c2s, s2c, order = HEADER.unpack(await reader.readexactly(HEADER.size))
        ok = await exchange(reader, writer, seed + 1, s2c, seed, c2s, order,
                            sends_first=order == SERVER_FIRST)
        if not ok:
            totals.corrupt += 1
    except (OSError, asyncio.IncompleteReadError):
        totals.failed += 1
    finally:
        writer.close()
        totals.serving -= 1


async def one_connection(port, rng, totals):
    seed = rng.getrandbits(48)
    c2s, s2c, order = random_size(rng), random_size(rng), rng.randrange(3)
    reader, writer = await asyncio.open_connection(LOCAL, port)
    try:
        writer.write(HEADER.pack(seed, c2s, s2c, order))
        ok = await exchange(reader, writer, seed, c2s, seed + 1, s2c, order,
                            sends_first=order != SERVER_FIRST)
    finally:
        writer.close()
    totals.connections += 1
    totals.orders[order] += 1
    totals.bytes += c2s + s2c + HEADER.size
    if not ok:
        totals.corrupt += 1


async def client_loop(port, seed, deadline, totals):
    rng = random.Random(seed)
    while time.monotonic() < deadline:
        try:
            await asyncio.wait_for(one_connection(port, rng, totals), 120)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            totals.failed += 1


def read_proc(pid):
    """(open descriptors, resident KiB) of a process, or (None, None) off Linux."""
    try:
        return procfs.descriptors(pid), procfs.rss_kib(pid)
    except OSError:
        return None, None


async def soak(port, upstream_port_box, pid, opts, totals, samples):
    server = await asyncio.start_server(lambda r, w: serve(r, w, totals), LOCAL,
                                        upstream_port_box[0], backlog=1024)
    deadline = time.monotonic() + opts.seconds
    started = time.monotonic()
    clients = [asyncio.create_task(client_loop(port, opts.seed * 1000 + i, deadline, totals))
               for i in range(opts.clients)]

    async def sample():
        while time.monotonic() < deadline:
            await asyncio.sleep(1.0)
            fds, rss = read_proc(pid)
            samples.append((time.monotonic() - started, totals.connections, fds, rss))

    sampler = asyncio.create_task(sample())
    await asyncio.gather(*clients)
    sampler.cancel()
    # A client can finish before its upstream end has checked the last bytes it received.
    settled = time.monotonic() + 60
    while totals.serving and time.monotonic() < settled:
        await asyncio.sleep(0.05)
    totals.failed += totals.serving
    server.close()
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--seconds", type=float, default=20.0, help="how long to soak")
    parser.add_argument("--clients", type=int, default=48, help="connections at once")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rss-slack-kib", type=int, default=None,
                        help="the most resident memory may grow after warm-up (default 16 MiB, "
                             "64 MiB under a sanitizer)")
    opts = parser.parse_args()
    sanitizer = sanitizer_of(opts.binary)
    if opts.rss_slack_kib is None:
        opts.rss_slack_kib = (64 if sanitizer else 16) * 1024
    if sanitizer == "address":
        # The allocator keeps up to 256 MiB of freed memory back by default, which would read as
        # growth; a small quarantine still catches uses after free of recent blocks.
        os.environ["ASAN_OPTIONS"] = ":".join(
            x for x in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16") if x)

    port, upstream_port = free_port(), free_port()
    v = Vantor(opts.binary, opts.emulator,
               proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{upstream_port}")),
               args=("-l", "debug"))
    logs = os.path.join(v.dir.name, "logs")
    v.args += ["-d", logs]
    totals, samples, problems = Totals(), [], []
    with v:
        v.wait_listening(port)  # its probe fails to connect upstream: nothing listens yet
        v.wait_log("Could not connect to upstream: ")
        linux = not opts.emulator and sys.platform.startswith("linux")
        idle_fds, idle_rss = read_proc(v.proc.pid) if linux else (None, None)
        asyncio.run(soak(port, [upstream_port], v.proc.pid, opts, totals, samples))

        # Every relay ends, and with it every descriptor it held.
        closed = lambda: v.count("connections closed") >= totals.connections  # noqa: E731
        try:
            wait_until(closed, 60 * v.slack, "every relay to end")
        except AssertionError:
            problems.append(f"{totals.connections - v.count('connections closed')} relays "
                            "did not end")
        end_fds, end_rss = (None, None)
        if linux:
            try:
                wait_until(lambda: read_proc(v.proc.pid)[0] <= idle_fds, 30,
                           "the idle descriptor count")
            except AssertionError:
                pass
            end_fds, end_rss = read_proc(v.proc.pid)
            if end_fds != idle_fds:
                problems.append(f"descriptors: {idle_fds} idle, {end_fds} after the soak")
            warm = [s for s in samples if s[0] >= max(5.0, opts.seconds / 4)]
            if warm:
                base = warm[0][3]
                peak = max(s[3] for s in warm + [(0, 0, 0, end_rss)])
                if peak - base > opts.rss_slack_kib:
                    problems.append(f"resident memory grew after warm-up: {base} -> {peak} KiB")
        errors = [x for x in v.log() if "ERROR" in x and "Could not connect" not in x]
        sanitizer = [x for x in v.log() if "Sanitizer" in x or "runtime error:" in x]
        if v.proc.poll() is not None:
            problems.append(f"vantor ended early with {v.proc.returncode}")
        else:
            v.wait_ctrl_c_ready()
            code = v.stop(signal.SIGINT, timeout=30)
            if code != 0:
                problems.append(f"exit code {code} after Ctrl-C")
        problems += [f"log: {x}" for x in (errors + sanitizer)[:10]]
        if totals.corrupt:
            problems.append(f"{totals.corrupt} streams arrived short, long or changed")
        if totals.failed:
            problems.append(f"{totals.failed} connections failed or hung")
        if totals.connections == 0:
            problems.append("no connection completed")
        files = os.listdir(logs) if os.path.isdir(logs) else []
        if files:
            with open(os.path.join(logs, files[-1]), encoding="utf-8") as f:
                last = f.read().splitlines()[-1:]
            if not (last and last[0].endswith("Nothing left to do, exiting..")):
                problems.append(f"the file log ends with {last}")

    print(f"soak of {opts.seconds:.0f} s with {opts.clients} clients at once: "
          f"{totals.connections} connections, {totals.bytes} bytes checked "
          f"({totals.bytes / (1 << 20):.1f} MiB), orders concurrent/client-first/server-first "
          f"{'/'.join(map(str, totals.orders))}")
    if samples:
        rss = [s[3] for s in samples if s[3]]
        print(f"descriptors: {idle_fds} idle, peak {max(s[2] or 0 for s in samples)}, "
              f"{end_fds} after; resident KiB: {idle_rss} idle, "
              f"{rss[len(rss) // 4] if rss else None} after warm-up, "
              f"peak {max(rss) if rss else None}, {end_rss} after")
    for p in problems:
        print(f"PROBLEM: {p}")
    print("soak passed" if not problems else "soak FAILED", flush=True)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
