"""The peers of the network fault suite, each a program of its own that runs inside one of the
suite's namespaces and reports on standard output, one JSON object a line:

    netload.py server --listen ADDR:PORT ... [--echo]   a server host's program
    netload.py client --target NAME=ADDR:PORT[@[MOST][/IDLE_MS]] ...  many connections at once
    netload.py probe --target ADDR:PORT                 round trips on an entry no fault touches
    netload.py udp --target NAME=ADDR:PORT ...          UDP flows, each datagram echoed back

A client connection sends a header (its id, a seed, the sizes of both directions, who
half-closes first and an idle pause), then the seeded bytes of its direction; each receiver
compares every byte it reads with what the sender must have sent, so a byte lost, changed,
repeated or moved shows at its offset. A UDP flow is one socket (one session of vantor's) that
sends numbered datagrams of seeded sizes and bytes, one at a time, and compares each echo with
what it sent; a datagram not echoed within a second is lost, and its send time is reported, so
that the driver can tell a loss a fault explains from one it does not. A server given --udp
echoes every datagram on its addresses. The server takes "stall SECONDS" on standard input
(it stops reading for that long). The client takes "stop" (it opens no more connections, lets the
open ones end and prints {"kind": "done"}). Standard library only.
"""

import argparse
import asyncio
import json
import random
import socket
import struct
import sys
import threading
import time

CHUNK = 65536
POOL_SIZE = 4_194_319  # not a power of two: no shift of a power of two lines the stream up again
HEADER = struct.Struct("!4sQQQQBI")  # magic, id, seed, client bytes, server bytes, order, idle ms
MAGIC = b"VNF1"
CONCURRENT, CLIENT_FIRST, SERVER_FIRST = range(3)
_pool = random.Random(20270102).randbytes(POOL_SIZE)
POOL = _pool + _pool[:CHUNK]


def bases(seed):
    """Where in the pool each direction's stream starts."""
    return (seed * 2654435761) % POOL_SIZE, (seed * 40503 + 12345) % POOL_SIZE


def piece(base, offset, n):
    start = (base + offset) % POOL_SIZE
    return POOL[start:start + min(n, CHUNK)]


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def tune(writer, keepalive):
    """A drain waits until every byte written is the system's: a byte counted as sent must
    reach the peer even if this program ends right after (its last connections, as a pass
    stops), and one left in the stream's own buffer would be dropped then, the end of the
    stream sent without it. The test's own ends find a vanished peer by keep-alive: never
    sooner than the longest partition a pass applies, so that they do not give up on a
    connection that would survive."""
    writer.transport.set_write_buffer_limits(high=0)
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if keepalive:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, keepalive)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, 2)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, 5)


def drop(writer):
    """Ends a failed connection with a reset, so that vantor learns of it: a plain close after
    the end of the stream sends nothing more, and a vantor with nothing to send either way
    would then hold, as TCP allows, a connection that nobody has (until a time-out of its
    entry ends it)."""
    sock = writer.get_extra_info("socket")
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    writer.transport.abort()


def ended_by(exc):
    if isinstance(exc, asyncio.TimeoutError):
        return "timeout"
    if isinstance(exc, (ConnectionResetError, ConnectionAbortedError)):
        return "reset"
    return f"error: {exc}"


async def send_stream(writer, base, size, idle, patience):
    """Sends the stream, pausing `idle` seconds half-way, then half-closes; returns
    (bytes sent, None or how it failed)."""
    sent = 0
    try:
        for stop in ((size // 2, size) if idle else (size,)):
            while sent < stop:
                data = piece(base, sent, stop - sent)
                writer.write(data)
                await asyncio.wait_for(writer.drain(), patience)
                sent += len(data)
            if idle and stop < size:
                await asyncio.sleep(idle)
        writer.write_eof()
        await asyncio.wait_for(writer.drain(), patience)
    except (OSError, asyncio.TimeoutError) as exc:
        return sent, ended_by(exc)
    return sent, None


async def check_stream(reader, base, size, patience, gate=None):
    """Reads to the end, comparing; returns (bytes read, offset of the first wrong byte or
    None, "eof" / "reset" / "timeout" / "error: ...")."""
    got, bad = 0, None
    while True:
        if gate is not None:
            await gate.wait()
        try:
            data = await asyncio.wait_for(reader.read(CHUNK), patience)
        except (OSError, asyncio.TimeoutError) as exc:
            return got, bad, ended_by(exc)
        if not data:
            return got, bad, "eof"
        if bad is None:
            bad = first_wrong(base, got, data, size)
        got += len(data)


def first_wrong(base, got, data, size):
    """The stream offset of the first byte of `data` (read at offset `got`) that is not the
    sender's, one past the end included; None when all are right."""
    view, at = memoryview(data), 0
    while at < len(data):
        if got + at >= size:
            return got + at
        want = piece(base, got + at, min(len(data) - at, size - got - at))
        part = view[at:at + len(want)]
        if part != want:
            return got + at + next(i for i in range(len(want)) if part[i] != want[i])
        at += len(want)
    return None


async def both(order, send, receive):
    """Runs the two directions in `order`; returns (send's result, receive's result)."""
    if order == CONCURRENT:
        return await asyncio.gather(send(), receive())
    if order == CLIENT_FIRST:  # from the server's side: receive first
        r = await receive()
        return await send(), r
    s = await send()
    return s, await receive()


# --- server ---------------------------------------------------------------------------------


class ServerHost:
    def __init__(self, opts):
        self.opts = opts
        self.gate = asyncio.Event()
        self.gate.set()

    async def stall(self, seconds):
        self.gate.clear()
        await asyncio.sleep(seconds)
        self.gate.set()

    async def serve(self, reader, writer):
        try:
            tune(writer, self.opts.keepalive)
        except OSError:
            return writer.transport.abort()  # reset before it could be tuned
        patience = self.opts.patience
        failed = True
        try:
            if self.opts.echo:
                return await self.echo(reader, writer)
            try:
                raw = await asyncio.wait_for(reader.readexactly(HEADER.size), patience)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as exc:
                return emit(kind="srv", id=None, end="short header" if isinstance(
                    exc, asyncio.IncompleteReadError) else ended_by(exc))
            magic, cid, seed, c2s, s2c, order, idle_ms = HEADER.unpack(raw)
            if magic != MAGIC:
                return emit(kind="srv", id=None, end=f"bad header {raw!r}")
            base_c, base_s = bases(seed)
            idle = idle_ms / 1000 if order == SERVER_FIRST else 0
            (sent, serr), (got, bad, end) = await both(
                {CLIENT_FIRST: CLIENT_FIRST, SERVER_FIRST: SERVER_FIRST}.get(order, CONCURRENT),
                lambda: send_stream(writer, base_s, s2c, idle, patience),
                lambda: check_stream(reader, base_c, c2s, patience, self.gate))
            failed = serr is not None or end != "eof"
            emit(kind="srv", id=cid, got=got, bad=bad, end=end, sent=sent, serr=serr,
                 t=time.monotonic())
        except OSError:
            pass
        finally:
            # A failed connection is dropped at once, as its peer would see from a real one.
            if failed and not self.opts.echo:
                drop(writer)
            else:
                writer.close()

    async def echo(self, reader, writer):
        while True:
            data = await reader.read(CHUNK)
            if not data:
                writer.write_eof()
                return
            writer.write(data)
            await writer.drain()


class Echo(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.transport.sendto(data, addr)

    def error_received(self, exc):
        pass  # a client that went away: its port unreachable says nothing of the others


async def run_server(opts):
    host = ServerHost(opts)
    servers = []
    loop = asyncio.get_running_loop()
    for text in opts.listen:
        addr, port = text.rsplit(":", 1)
        servers.append(await asyncio.start_server(host.serve, addr.strip("[]"), int(port),
                                                  reuse_address=True, backlog=1024))
        if opts.udp:
            transport, _ = await loop.create_datagram_endpoint(
                Echo, local_addr=(addr.strip("[]"), int(port)))
            servers.append(transport)
    emit(kind="ready")
    async for line in commands():
        words = line.split()
        if words[:1] == ["stall"]:
            asyncio.ensure_future(host.stall(float(words[1])))
        elif words[:1] == ["quit"]:
            break
    for s in servers:
        s.close()


async def commands():
    """Lines of standard input, read on a thread of their own."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    def read():
        for line in sys.stdin:
            loop.call_soon_threadsafe(queue.put_nowait, line)
        loop.call_soon_threadsafe(queue.put_nowait, None)

    threading.Thread(target=read, daemon=True).start()
    while (line := await queue.get()) is not None:
        yield line


# --- client ---------------------------------------------------------------------------------


def draw(rng, max_idle_ms, most=16 << 20):
    """Sizes of one connection: mostly small, some of many buffer loads, a few of mebibytes, up
    to 16 MiB (or `most`); one in twelve pauses half-way for up to `max_idle_ms`."""
    def size():
        return min(most, any_size())

    def any_size():
        kind = rng.random()
        if kind < 0.45:
            return rng.randint(1, 4096)
        if kind < 0.85:
            return rng.randint(4096, 256 << 10)
        if kind < 0.98:
            return rng.randint(256 << 10, 2 << 20)
        return rng.randint(2 << 20, 16 << 20)

    idle = rng.randint(1000, max_idle_ms) if rng.random() < 0.08 else 0
    return size(), size(), rng.randrange(3), idle


async def client_connection(opts, cid, name, addr, port, spec):
    c2s, s2c, order, idle_ms = spec
    seed = cid * 7919 + opts.seed
    base_c, base_s = bases(seed)
    rec = dict(kind="cli", id=cid, entry=name, c2s=c2s, s2c=s2c, order=order, idle=idle_ms,
               t0=time.monotonic())
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(addr, port), 60)
    except (OSError, asyncio.TimeoutError) as exc:
        return emit(**rec, lport=None, cerr=ended_by(exc), t1=time.monotonic())
    try:
        tune(writer, opts.keepalive)
        rec["lport"] = writer.get_extra_info("socket").getsockname()[1]
    except OSError as exc:
        # Reset as it was made (vantor found no upstream): the stream has closed its socket.
        writer.transport.abort()
        return emit(**rec, lport=None, cerr=ended_by(exc), t1=time.monotonic())
    patience = opts.patience
    idle = idle_ms / 1000 if order != SERVER_FIRST else 0
    header = HEADER.pack(MAGIC, cid, seed, c2s, s2c, order, idle_ms)
    failed = False
    try:
        writer.write(header)

        async def send():
            return await send_stream(writer, base_c, c2s, idle, patience)

        async def receive():
            return await check_stream(reader, base_s, s2c, patience)

        # The client's order is the server's mirror image.
        mirror = {CLIENT_FIRST: SERVER_FIRST, SERVER_FIRST: CLIENT_FIRST}.get(order, CONCURRENT)
        (sent, serr), (got, bad, end) = await both(mirror, send, receive)
        failed = serr is not None or end != "eof"
        rec.update(sent=sent + HEADER.size, serr=serr, got=got, bad=bad, end=end)
    finally:
        if failed:
            drop(writer)
        else:
            writer.close()
    emit(**rec, t1=time.monotonic())


async def run_client(opts):
    targets = []
    for text in opts.target:
        name, rest = text.split("=", 1)
        rest, _, caps = rest.partition("@")
        most, _, idle = caps.partition("/")
        addr, port = rest.rsplit(":", 1)
        targets.append((name, addr.strip("[]"), int(port), int(most) if most else 16 << 20,
                        int(idle) if idle else opts.max_idle))
    stopping = asyncio.Event()
    counter = iter(range(opts.index, 1 << 62, opts.of))

    async def worker():
        while not stopping.is_set():
            cid = next(counter)
            # Drawn from the connection's id alone, so that a replay makes the same ones.
            rng = random.Random(opts.seed * 1_000_003 + cid)
            name, addr, port, most, idle = rng.choice(targets)
            try:
                await client_connection(opts, cid, name, addr, port, draw(rng, idle, most))
            except Exception as exc:  # the driver reports it; the load goes on
                emit(kind="error", id=cid, text=f"{type(exc).__name__}: {exc}")

    workers = [asyncio.ensure_future(worker()) for _ in range(opts.concurrency)]
    emit(kind="ready")
    async for line in commands():
        if line.strip() == "stop":
            break
    stopping.set()
    await asyncio.gather(*workers)
    emit(kind="done")


# --- UDP flows ------------------------------------------------------------------------------

UDP_HEADER = struct.Struct("!4sQI")  # magic, flow id, sequence number
UDP_MAGIC = b"VNU1"


def datagram(flow_seed, seq, size):
    head = UDP_HEADER.pack(UDP_MAGIC, flow_seed, seq)
    base = (flow_seed * 2654435761 + seq * 7919) % POOL_SIZE
    return head + POOL[base:base + size - len(head)]


def draw_flow(rng):
    """A flow's datagram count, pause between datagrams (s) and sizes: mostly within one
    packet, some of several fragments, a few near the largest IPv4 datagram."""
    def size():
        kind = rng.random()
        if kind < 0.7:
            return rng.randint(UDP_HEADER.size, 1400)
        if kind < 0.97:
            return rng.randint(1400, 9000)
        return rng.randint(9000, 65507)
    n = rng.randint(10, 120)
    return [size() for _ in range(n)], rng.choice((0.0, 0.01, 0.05))


async def udp_flow(opts, fid, name, addr, port, sizes, pause):
    loop = asyncio.get_running_loop()
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    rec = dict(kind="udp", id=fid, entry=name, t0=time.monotonic(), sent=0, echoed=0, bytes=0,
               bad=0, late=0, lost=[])
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        sock.setblocking(False)
        sock.connect((addr, port))
        rec["lport"] = sock.getsockname()[1]
        flow_seed = fid * 7919 + opts.seed
        for seq, size in enumerate(sizes):
            data = datagram(flow_seed, seq, size)
            started = time.monotonic()
            try:
                sock.send(data)
            except OSError:
                # A port unreachable from an earlier datagram is reported on this socket's next
                # call; the datagram did not go, and counts as lost.
                rec["lost"].append(started)
                continue
            rec["sent"] += 1
            deadline = started + 1.0
            while True:
                try:
                    got = await asyncio.wait_for(loop.sock_recv(sock, 65536),
                                                 max(0.0, deadline - time.monotonic()))
                except asyncio.TimeoutError:
                    rec["lost"].append(started)
                    break
                except OSError:
                    continue  # a port unreachable; the echo may still come, or the time-out
                head = got[:UDP_HEADER.size]
                try:
                    magic, gfid, gseq = UDP_HEADER.unpack(head)
                except struct.error:
                    rec["bad"] += 1
                    continue
                if magic != UDP_MAGIC or gfid != flow_seed or gseq > seq or \
                        got != datagram(flow_seed, gseq, len(got)) or \
                        (gseq == seq and len(got) != size):
                    rec["bad"] += 1
                    continue
                if gseq < seq:
                    rec["late"] += 1  # the echo of one counted lost: it came after its second
                    continue
                rec["echoed"] += 1
                rec["bytes"] += size
                break
            if pause:
                await asyncio.sleep(pause)
    emit(**rec, t1=time.monotonic())


async def run_udp(opts):
    targets = []
    for text in opts.target:
        name, rest = text.split("=", 1)
        addr, port = rest.rsplit(":", 1)
        targets.append((name, addr.strip("[]"), int(port)))
    stopping = asyncio.Event()
    counter = iter(range(opts.index, 1 << 62, opts.of))

    async def worker():
        while not stopping.is_set():
            fid = next(counter)
            rng = random.Random(opts.seed * 1_000_033 + fid)
            name, addr, port = rng.choice(targets)
            try:
                await udp_flow(opts, fid, name, addr, port, *draw_flow(rng))
            except Exception as exc:  # the driver reports it; the load goes on
                emit(kind="error", id=fid, text=f"{type(exc).__name__}: {exc}")

    workers = [asyncio.ensure_future(worker()) for _ in range(opts.concurrency)]
    emit(kind="ready")
    async for line in commands():
        if line.strip() == "stop":
            break
    stopping.set()
    await asyncio.gather(*workers)
    emit(kind="done")


# --- probe ----------------------------------------------------------------------------------


async def run_probe(opts):
    addr, port = opts.target.rsplit(":", 1)
    addr, port = addr.strip("[]"), int(port)
    stopping = asyncio.Event()

    async def rounds():
        reader, writer = await asyncio.open_connection(addr, port)
        tune(writer, 0)
        last_new = 0.0
        while not stopping.is_set():
            started = time.monotonic()
            try:
                writer.write(b"p" * 32)
                await asyncio.wait_for(reader.readexactly(32), 30)
                emit(kind="rtt", t=started, rtt=time.monotonic() - started)
                if started - last_new >= 1.0:
                    last_new = started
                    begun = time.monotonic()
                    r2, w2 = await asyncio.wait_for(asyncio.open_connection(addr, port), 30)
                    w2.write(b"n" * 32)
                    await asyncio.wait_for(r2.readexactly(32), 30)
                    w2.close()
                    emit(kind="rtt", t=begun, rtt=time.monotonic() - begun, new=True)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as exc:
                emit(kind="rtt", t=started, err=str(exc) or type(exc).__name__)
                return
            await asyncio.sleep(opts.interval)
        writer.close()

    task = asyncio.ensure_future(rounds())
    emit(kind="ready")
    async for line in commands():
        if line.strip() == "stop":
            break
    stopping.set()
    await task
    emit(kind="done")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=("server", "client", "probe", "udp"))
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--echo", action="store_true")
    parser.add_argument("--udp", action="store_true", help="echo datagrams too")
    parser.add_argument("--target", action="append", default=[])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--index", type=int, default=0)
    parser.add_argument("--of", type=int, default=1)
    parser.add_argument("--concurrency", type=int, default=50)
    parser.add_argument("--max-idle", type=int, default=6000, help="longest pause, ms")
    parser.add_argument("--keepalive", type=int, default=0)
    parser.add_argument("--patience", type=float, default=120.0)
    parser.add_argument("--interval", type=float, default=0.1)
    opts = parser.parse_args()
    if opts.role == "probe":
        opts.target = opts.target[0]
    asyncio.run({"server": run_server, "client": run_client, "probe": run_probe,
                 "udp": run_udp}[opts.role](opts))


if __name__ == "__main__":
    main()
