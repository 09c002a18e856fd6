"""The fault matrix: the built binary between scripted peers on loopback, through half-closes,
resets, silent and refusing upstreams, stalled readers, connection churn, descriptor shortage,
a vanishing log directory and stop requests under load.

Every case checks what a user would check: the bytes that arrive are the bytes that were sent,
in order (stream digests); the log says what happened; and, on Linux, the forwarder's open
descriptors return to their idle count and its resident memory does not grow with traffic.
"""

import hashlib
import os
import random
import shutil
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (STARTING, Server, Skip, Vantor, echo, free_port, main,  # noqa: E402
                     proxy_config, sanitizer_of, wait_until)

import procfs  # noqa: E402
from harness import LOCAL  # noqa: E402

CHUNK = 65536


# ---------------------------------------------------------------------------------------------
# The scripted peer


class Stream:
    """A reproducible byte stream with a running digest, for one direction of a connection."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.digest = hashlib.sha256()
        self.count = 0
        self.kept = None  # every byte taken, once keep() is called

    def take(self, n):
        data = self.rng.randbytes(n)
        self.digest.update(data)
        self.count += n
        if self.kept is not None:
            self.kept += data
        return data

    def keep(self):
        self.kept = bytearray()


class Peer:
    """One end of a test connection, driven step by step: send N bytes of a seeded stream,
    half-close, reset, pause, read to the end or not read at all. What it sent and what it
    received are kept as byte counts and digests, so that two peers can be compared."""

    def __init__(self, sock, seed):
        self.sock = sock
        self.sock.settimeout(60)
        self.out = Stream(seed)
        self.received = 0
        self.in_digest = hashlib.sha256()
        self.ended_by = None  # "eof" or "reset" once reading has ended
        self.send_error = None  # what ended a send that failed
        self.reader = None

    @classmethod
    def connect(cls, port, seed=0):
        return cls(socket.create_connection((LOCAL, port), timeout=10), seed)

    def send(self, n):
        """Sends the next n bytes of this peer's stream; returns how many went out before the
        connection failed (all of them, normally)."""
        sent = 0
        while sent < n:
            size = min(CHUNK, n - sent)
            try:
                self.sock.sendall(self.out.take(size))
            except OSError as e:
                self.send_error = e
                return sent
            sent += size
        return sent

    def send_urgent(self):
        """Sends the next byte of this peer's stream as urgent data (as a telnet client sends
        its interrupt)."""
        assert self.sock.send(self.out.take(1), socket.MSG_OOB) == 1

    def half_close(self):
        self.sock.shutdown(socket.SHUT_WR)

    def reset(self):
        # Linger on with a zero time: closing sends a reset instead of an end of stream.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    @staticmethod
    def pause(seconds):
        time.sleep(seconds)

    def read_to_end(self):
        """Reads until end of stream or reset; returns how it ended."""
        while True:
            try:
                data = self.sock.recv(CHUNK)
            except (ConnectionResetError, ConnectionAbortedError):
                self.ended_by = "reset"
                return self.ended_by
            except OSError:  # closed under the reader by the test itself
                self.ended_by = "closed"
                return self.ended_by
            if not data:
                self.ended_by = "eof"
                return self.ended_by
            self.received += len(data)
            self.in_digest.update(data)

    def start_reading(self):
        self.reader = threading.Thread(target=self.read_to_end, daemon=True)
        self.reader.start()

    def finish_reading(self, timeout=60):
        self.reader.join(timeout)
        assert not self.reader.is_alive(), "the peer's reading did not end in time"

    def saw_reset(self):
        """Whether the connection failed with a reset under this peer. The system reports the
        reset once, to the first call that comes: a send under way takes it from the read,
        which then finds only the end of the stream."""
        return self.ended_by == "reset" or isinstance(self.send_error, ConnectionResetError)

    def got_all_of(self, other):
        """Whether this peer received exactly what `other` sent, in order."""
        return (self.received == other.out.count
                and self.in_digest.digest() == other.out.digest.digest())

    def close(self):
        self.sock.close()


class Upstream:
    """A listening socket on loopback that hands out accepted connections as peers. A silent
    upstream never accepts: the system completes the handshake and nobody ever answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((LOCAL, 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]

    def accept(self, seed=1, timeout=10):
        self.sock.settimeout(timeout)
        conn, _ = self.sock.accept()
        return Peer(conn, seed)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------------------------
# What the user checks from outside: open descriptors and resident memory (Linux only)


def on_linux(emulator):
    return not emulator and sys.platform.startswith("linux")


def check_rss_growth(binary, grown, what):
    if sanitizer_of(binary):
        print(f"     resident memory not checked: the {sanitizer_of(binary)} sanitizer's allocator "
              f"holds freed memory back ({what}: {grown} KiB)")
        return
    assert grown < 8 * 1024, f"resident memory grew by {grown} KiB: {what}"


def fd_count(v):
    return procfs.descriptors(v.proc.pid)


def rss_kib(v):
    return procfs.rss_kib(v.proc.pid)


def wait_fds(v, idle, emulator, timeout=15):
    """Waits until the forwarder holds no more descriptors than it did when idle."""
    if on_linux(emulator):
        wait_until(lambda: fd_count(v) <= idle, timeout,
                   f"the descriptor count to return to {idle} (now {fd_count(v)})")


def forwarder(binary, emulator, upstream_port, args=("-l", "debug"), preexec=None):
    """vantor with one entry from a fresh port to `upstream_port`, and that port."""
    port = free_port()
    v = Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{upstream_port}")),
               args=args, preexec=preexec)
    return v, port


def settle(v, port, emulator, upstream=None):
    """Waits until vantor listens and has finished with the probe connection of that wait
    (taking the probe's upstream end from `upstream`, when given, so that it cannot be mistaken
    for a client's); returns the log length by then and the idle descriptor count (None off
    Linux)."""
    v.wait_listening(port)
    if upstream is not None:
        upstream.accept(timeout=10 * v.slack).close()
    wait_until(lambda: any("connections closed" in x or "Could not connect" in x
                           for x in v.log()), 10 * v.slack, "the probe connection to end")
    idle = fd_count(v) if on_linux(emulator) else None
    return len(v.log()), idle


def through(v, port, upstream, seeds=(10, 20)):
    """A client connected through vantor and the upstream's end of it."""
    relays = v.count(" connected to upstream ")
    client = Peer.connect(port, seeds[0])
    server = upstream.accept(seeds[1], timeout=10 * v.slack)
    # Until vantor has seen its connect complete, a reset from the upstream would count as a
    # failed connect rather than a failure mid-transfer.
    v.wait_log(" connected to upstream ", count=relays + 1)
    return client, server


def counts_line(c2s, s2c):
    return f"Connection closed. Client->Server: {c2s} bytes, Server->Client: {s2c} bytes"


# ---------------------------------------------------------------------------------------------
# Half-close with data still flowing the other way


def half_close_one_side(binary, emulator, client_closes_first):
    with Upstream() as up:
        v, port = forwarder(binary, emulator, up.port)
        with v:
            _, idle = settle(v, port, emulator, up)
            client, server = through(v, port, up)
            first, second = (client, server) if client_closes_first else (server, client)
            first.start_reading()
            second.start_reading()
            # Both directions carry data while the first side half-closes ...
            flowing = threading.Thread(target=second.send, args=(2 << 20,), daemon=True)
            flowing.start()
            first.send(300_000)
            first.half_close()
            wait_until(lambda: second.ended_by == "eof", 30 * v.slack, "the half-close to arrive")
            flowing.join(60)
            assert not flowing.is_alive(), "the open direction stalled after the half-close"
            # ... and the open direction goes on carrying mebibytes, and ends only now.
            second.send(6 << 20)
            second.half_close()
            first.finish_reading()
            assert second.got_all_of(first), "the half-closed direction lost or changed bytes"
            assert first.got_all_of(second), "the open direction lost or changed bytes"
            assert first.ended_by == "eof"
            c2s, s2c = client.out.count, server.out.count
            v.wait_log(counts_line(c2s, s2c))
            client.close()
            server.close()
            wait_fds(v, idle, emulator)


def test_client_half_close_while_server_sends(binary, emulator):
    half_close_one_side(binary, emulator, client_closes_first=True)


def test_server_half_close_while_client_sends(binary, emulator):
    half_close_one_side(binary, emulator, client_closes_first=False)


# ---------------------------------------------------------------------------------------------
# Urgent data


def test_urgent_bytes_arrive_in_their_place(binary, emulator):
    """Urgent bytes after a bulk start, from both sides: each peer receives every byte the other
    sent, the urgent ones in their place, while the sender still keeps its side open; the counts
    include them."""
    with Upstream() as up:
        v, port = forwarder(binary, emulator, up.port)
        with v:
            _, idle = settle(v, port, emulator, up)
            client, server = through(v, port, up)
            client.start_reading()
            server.start_reading()
            client.send(65536)
            client.send_urgent()
            for _ in range(5):
                time.sleep(0.01)
                client.send(1000)
            wait_until(lambda: server.received == client.out.count, 10 * v.slack,
                       f"the server to have all {client.out.count} bytes "
                       f"(it has {server.received})")
            server.send(100)
            server.send_urgent()
            server.send(100)
            wait_until(lambda: client.received == server.out.count, 10 * v.slack,
                       f"the client to have all {server.out.count} bytes "
                       f"(it has {client.received})")
            client.half_close()
            server.half_close()
            client.finish_reading()
            server.finish_reading()
            assert server.got_all_of(client) and client.got_all_of(server)
            assert client.ended_by == "eof" and server.ended_by == "eof"
            v.wait_log(counts_line(client.out.count, server.out.count))
            client.close()
            server.close()
            wait_fds(v, idle, emulator)


# ---------------------------------------------------------------------------------------------
# Resets mid-transfer


def reset_mid_transfer(binary, emulator, client_resets):
    with Upstream() as up:
        v, port = forwarder(binary, emulator, up.port)
        with v:
            mark, idle = settle(v, port, emulator, up)
            client, server = through(v, port, up)
            resetter, other = (client, server) if client_resets else (server, client)
            other.start_reading()
            # Both directions busy: the resetting side sends and the other side keeps sending.
            sender = threading.Thread(target=other.send, args=(64 << 20,), daemon=True)
            sender.start()
            resetter.send(1 << 20)
            resetter.reset()
            other.finish_reading()
            sender.join(60)
            assert not sender.is_alive(), "the other side's send never ended"
            # What arrived before the reset is a prefix of what was sent: checked by count.
            assert other.received <= resetter.out.count
            # An aborted stream reaches the other side as an abort, never as a whole stream.
            assert other.saw_reset(), \
                f"the other side read {other.ended_by}, its send ended with {other.send_error!r}"
            v.wait_log("connections closed", count=2)
            new = v.log()[mark:]
            ended = [x for x in new if "Connection ended with error: " in x]
            assert len(ended) == 1 and "(os error " in ended[0], "\n".join(new)
            assert not any("Connection closed." in x for x in new), "\n".join(new)
            other.close()
            wait_fds(v, idle, emulator)


def test_client_reset_mid_transfer(binary, emulator):
    reset_mid_transfer(binary, emulator, client_resets=True)


def test_server_reset_mid_transfer(binary, emulator):
    reset_mid_transfer(binary, emulator, client_resets=False)


def read_proxy_header(peer, version):
    """Takes a PROXY protocol header of `version` off the start of the peer's stream."""
    if version == "v1":
        line = b""
        while not line.endswith(b"\r\n"):
            line += peer.sock.recv(1)
        assert line.startswith(b"PROXY TCP4 "), line
    else:
        fixed = b""
        while len(fixed) < 16:
            fixed += peer.sock.recv(16 - len(fixed))
        rest = struct.unpack("!H", fixed[14:16])[0]
        while rest:
            rest -= len(peer.sock.recv(rest))


def send_in_bulk(sender, reader, v):
    """Half a MiB in 64 KiB writes: the relay reads whole chunks, and on Linux moves them
    through a kernel pipe. Half of it is through before the rest is sent."""
    sender.send(256 << 10)
    wait_until(lambda: reader.received >= 128 << 10, 30 * v.slack,
               f"the first bytes to arrive (the reader has {reader.received})")
    sender.send(256 << 10)


def send_in_pieces(sender, reader, v):
    """Small writes, each through before the next: every read of the relay is short, so on
    Linux the bytes go through its buffer and never a pipe."""
    for _ in range(40):
        sender.send(1000)
        wait_until(lambda: reader.received == sender.out.count, 30 * v.slack,
                   f"piece {sender.out.count // 1000} to arrive (the reader has {reader.received})")


def one_way_reset(binary, emulator, client_resets, header, send):
    """One side sends, the other only reads; the sender resets part-way. The reader must read a
    prefix of what was sent and then a reset, not the end of the stream."""
    extra = f'proxy_protocol = "{header}"\n' if header else ""
    with Upstream() as up:
        port = free_port()
        config = f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{LOCAL}:{up.port}"\n{extra}'
        with Vantor(binary, emulator, config) as v:
            mark, idle = settle(v, port, emulator, up)
            client, server = through(v, port, up)
            if header:
                read_proxy_header(server, header)
            sender, reader = (client, server) if client_resets else (server, client)
            sender.out.keep()
            reader.start_reading()
            send(sender, reader, v)
            sender.reset()
            reader.finish_reading()
            sent = sender.out.count
            assert reader.ended_by == "reset", \
                f"the reader read {reader.ended_by} after {reader.received} of {sent} bytes"
            assert reader.received <= sent
            assert reader.in_digest.digest() == hashlib.sha256(
                sender.out.kept[:reader.received]).digest(), "what arrived is not a prefix"
            v.wait_log("connections closed", count=2)
            new = v.log()[mark:]
            ended = [x for x in new if "Connection ended with error: " in x]
            assert len(ended) == 1 and ("(os error 104)" in ended[0]
                                        or "(os error 10054)" in ended[0]), "\n".join(new)
            assert not any("Connection closed." in x for x in new), "\n".join(new)
            reader.close()
            wait_fds(v, idle, emulator)


def one_way_resets(binary, emulator, client_resets, send):
    """one_way_reset() without a PROXY header (on Linux the engine's own accept and connect)
    and after each kind of header (a connect through the run time, then the engine's copy).
    Windows has the portable copy for all of them."""
    failures = []
    for header in (None, "v1", "v2"):
        try:
            one_way_reset(binary, emulator, client_resets, header, send)
        except AssertionError as e:
            failures.append(f"{header or 'no header'}: {e}")
    assert not failures, "\n".join(failures)


def skip_bulk_under_wine(emulator):
    # Seen from inside a Wine process, a reset that comes while bytes still wait unread in its
    # socket is an end of stream after them, with no error left pending. Windows reports it as
    # WSAECONNRESET, as it does when nothing waits, which the cases in pieces check there too.
    if emulator:
        raise Skip("under Wine a reset behind unread bytes reads as the end of the stream")


def test_upload_reset_in_bulk_reaches_the_server_as_a_reset(binary, emulator):
    skip_bulk_under_wine(emulator)
    one_way_resets(binary, emulator, True, send_in_bulk)


def test_upload_reset_in_pieces_reaches_the_server_as_a_reset(binary, emulator):
    one_way_resets(binary, emulator, True, send_in_pieces)


def test_download_reset_in_bulk_reaches_the_client_as_a_reset(binary, emulator):
    skip_bulk_under_wine(emulator)
    one_way_resets(binary, emulator, False, send_in_bulk)


def test_download_reset_in_pieces_reaches_the_client_as_a_reset(binary, emulator):
    one_way_resets(binary, emulator, False, send_in_pieces)


# ---------------------------------------------------------------------------------------------
# A reset after an end of stream, while the other side is silent

TCP_CLOSE = 7  # the state tcp_info reports for a connection that a reset has ended


def tcp_state(peer):
    return peer.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


def reset_after_half_close(binary, emulator, client_resets, header):
    """One side sends, half-closes and, once the other has read to the end, resets; the other
    side never sends nor closes. vantor reads the closed side no more, yet must learn of its
    reset and pass it on: the silent side is reset, the copy ends with the error and vantor
    holds nothing of it."""
    extra = f'proxy_protocol = "{header}"\n' if header else ""
    with Upstream() as up:
        port = free_port()
        config = f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{LOCAL}:{up.port}"\n{extra}'
        with Vantor(binary, emulator, config) as v:
            mark, idle = settle(v, port, emulator, up)
            # The probe's own end may have been logged as an error.
            errors = v.count("Connection ended with error: ")
            client, server = through(v, port, up)
            if header:
                read_proxy_header(server, header)
            closer, silent = (client, server) if client_resets else (server, client)
            closer.send(5)
            closer.half_close()
            assert silent.read_to_end() == "eof" and silent.got_all_of(closer)
            closer.reset()
            wait_until(lambda: tcp_state(silent) == TCP_CLOSE, 10 * v.slack,
                       "the silent side to be reset")
            v.wait_log("Connection ended with error: ", count=errors + 1)
            new = v.log()[mark:]
            ended = [x for x in new if "Connection ended with error: " in x]
            assert ("(os error 104)" in ended[-1] or "(os error 10054)" in ended[-1]), \
                "\n".join(new)
            silent.close()
            wait_fds(v, idle, emulator)


def resets_after_half_close(binary, emulator, client_resets):
    """reset_after_half_close() on the engine's own accept and connect (no PROXY header) and on
    a connect through the run time (each kind of header)."""
    if not on_linux(emulator):
        # Windows' select() reports only urgent data and failed connects to a wait for errors,
        # so its copy learns of such a reset only once the other side sends.
        raise Skip("Windows reports no reset after an end of stream to a waiting socket")
    failures = []
    for header in (None, "v1", "v2"):
        try:
            reset_after_half_close(binary, emulator, client_resets, header)
        except AssertionError as e:
            failures.append(f"{header or 'no header'}: {e}")
    assert not failures, "\n".join(failures)


def test_client_reset_after_its_half_close_reaches_a_silent_server(binary, emulator):
    resets_after_half_close(binary, emulator, True)


def test_server_reset_after_its_half_close_reaches_a_silent_client(binary, emulator):
    resets_after_half_close(binary, emulator, False)


# ---------------------------------------------------------------------------------------------
# Upstreams that refuse, and that accept but never answer


def test_refusing_upstream_many_clients(binary, emulator):
    refusing = free_port()
    v, port = forwarder(binary, emulator, refusing)
    with v:
        mark, idle = settle(v, port, emulator)
        clients = 50
        for i in range(clients):
            c = Peer.connect(port, i)
            c.send(100)
            assert c.read_to_end() in ("eof", "reset") and c.received == 0
            c.close()
        v.wait_log("Could not connect to upstream: ", count=clients + 1)
        new = v.log()[mark:]
        errors = [x for x in new if "Could not connect to upstream: " in x]
        assert all("(os error " in x for x in errors), errors[:3]
        assert not any("connections closed" in x for x in new), "\n".join(new[-5:])
        wait_fds(v, idle, emulator)
        assert v.proc.poll() is None


def test_silent_upstream(binary, emulator):
    """An upstream whose system accepts the connection but whose program never reads or answers:
    the client waits (vantor has no time-out of its own), other clients are served meanwhile,
    and once the upstream goes away both ends are closed and nothing is left behind."""
    silent = Upstream()
    with Upstream() as working:
        port, other_port = free_port(), free_port()
        config = proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{silent.port}"),
                              (f"{LOCAL}:{other_port}", f"{LOCAL}:{working.port}"))
        with Vantor(binary, emulator, config) as v:
            _, idle = settle(v, other_port, emulator, working)
            v.wait_listening(port)  # its probe waits on the silent upstream like the clients
            waiting = [Peer.connect(port, i) for i in range(5)]
            for c in waiting:
                c.send(1000)
                c.sock.settimeout(0.5)
                try:
                    data = c.sock.recv(1)
                except socket.timeout:
                    data = None
                assert data is None, f"a silent upstream answered {data!r}"
                c.sock.settimeout(60)
            # The other entry works meanwhile.
            client, server = through(v, other_port, working)
            client.send(5000)
            client.half_close()
            server.read_to_end()
            assert server.got_all_of(client)
            server.close()
            client.read_to_end()
            client.close()
            # The silent upstream vanishes: its queued connections are reset, and vantor ends the
            # relays and resets the clients in turn.
            silent.close()
            for c in waiting:
                c.start_reading()
            for c in waiting:
                c.finish_reading()
                assert c.received == 0 and c.ended_by == "reset", c.ended_by
                c.close()
            v.wait_log("Connection ended with error: ", count=len(waiting) + 1)
            wait_fds(v, idle, emulator)


# ---------------------------------------------------------------------------------------------
# A client that stops reading while the server sends


def test_stalled_reader_memory_bounded(binary, emulator):
    """200 MiB offered to a client that reads nothing for a while: the server is held back by
    the full buffers, vantor's memory stays where it was, and once the client reads again every
    byte arrives in order."""
    total = 200 << 20
    with Upstream() as up:
        v, port = forwarder(binary, emulator, up.port)
        with v:
            settle(v, port, emulator, up)
            # Warm up: one full connection, so the allocator has its working set.
            client, server = through(v, port, up, seeds=(1, 2))
            client.start_reading()
            server.send(4 << 20)
            server.half_close()
            client.half_close()
            client.finish_reading()
            assert client.got_all_of(server)
            client.close()
            server.close()
            idle_fds = fd_count(v) if on_linux(emulator) else None

            client, server = through(v, port, up, seeds=(3, 4))
            sender = threading.Thread(target=server.send, args=(total,), daemon=True)
            sender.start()
            time.sleep(1.0)
            before = rss_kib(v) if on_linux(emulator) else None
            Peer.pause(3.0)  # the client reads nothing; the server keeps offering
            assert sender.is_alive(), "all 200 MiB went through a client that reads nothing"
            stalled = rss_kib(v) if on_linux(emulator) else None
            client.start_reading()
            sender.join(300)
            assert not sender.is_alive(), "the server could not send all its data"
            server.half_close()
            client.half_close()
            client.finish_reading(300)
            after = rss_kib(v) if on_linux(emulator) else None
            assert client.got_all_of(server), f"{client.received} of {total} bytes arrived intact"
            v.proc.poll()
            client.close()
            server.close()
            if on_linux(emulator):
                print(f"     resident memory: {before} KiB with the reader stalled for 1 s, "
                      f"{stalled} KiB after 4 s, {after} KiB after 200 MiB")
                check_rss_growth(binary, max(stalled, after) - before,
                                 f"{before} -> {stalled} (stalled) -> {after} KiB (after 200 MiB)")
                wait_fds(v, idle_fds, emulator)


# ---------------------------------------------------------------------------------------------
# Clients that connect and leave at once


def test_connect_and_leave_many_times(binary, emulator):
    rounds = 300 if emulator else 1500
    with Upstream() as up:
        # The upstream accepts and closes everything, on a thread of its own.
        def drain():
            while True:
                try:
                    conn, _ = up.sock.accept()
                except OSError:
                    return
                conn.close()

        up.sock.settimeout(None)
        threading.Thread(target=drain, daemon=True).start()
        v, port = forwarder(binary, emulator, up.port)
        with v:
            mark, idle = settle(v, port, emulator)
            before = rss_kib(v) if on_linux(emulator) else None
            for i in range(rounds):
                c = socket.create_connection((LOCAL, port), timeout=10)
                if i % 2:  # every other one leaves with a reset
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()

            def new_lines(text):
                return sum(text in x for x in v.log()[mark:])

            # Each one was accepted and handed on. Under Wine a client that resets before the
            # accept fails it instead ("Unexpected network error"), and accepting goes on.
            wait_until(lambda: new_lines("Downstream ") + new_lines("Could not accept connection")
                       >= rounds, 60 * v.slack, "every client to be accepted")
            if not emulator:
                assert new_lines("Could not accept connection") == 0, v.log()[-3:]
            # Each relay ended one way or another.
            wait_until(lambda: new_lines("connections closed") + new_lines("Could not connect")
                       >= new_lines("Downstream "), 60 * v.slack, "every relay to end")
            wait_fds(v, idle, emulator)
            if on_linux(emulator):
                after = rss_kib(v)
                check_rss_growth(binary, after - before,
                                 f"{before} -> {after} KiB after {rounds} connections")
            assert v.proc.poll() is None


# ---------------------------------------------------------------------------------------------
# Running out of file descriptors


def echo_roundtrip(port, size, seed, timeout=30):
    """A client that sends `size` bytes through vantor to an echo server, half-closes and reads
    the echo; returns whether exactly its own bytes came back, in order."""
    try:
        client = Peer(socket.create_connection((LOCAL, port), timeout=timeout), seed)
    except OSError:
        return False
    try:
        client.start_reading()
        client.send(size)
        client.half_close()
        client.finish_reading(timeout)
        return client.received == size and client.in_digest.digest() == client.out.digest.digest()
    except OSError:
        return False
    finally:
        client.close()


def test_out_of_descriptors_backs_off_and_recovers(binary, emulator):
    if not on_linux(emulator):
        raise Skip("needs a POSIX descriptor limit and /proc")
    import resource

    with Server(echo) as up:
        v, port = forwarder(binary, emulator, up.port)
        with v:
            mark, idle = settle(v, port, emulator)
            # What vantor holds at start grows with its workers, one per processor: the limit
            # is set once it runs, a few connections past what it holds when idle.
            limit = idle + 24
            resource.prlimit(v.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
            # More clients than descriptors: each relay takes two, the rest wait in the backlog.
            held = [socket.create_connection((LOCAL, port), timeout=10) for _ in range(60)]
            v.wait_log("Could not accept connection: ", timeout=20)
            time.sleep(2.0)
            new = v.log()[mark:]
            failures = [x for x in new if "Could not accept connection: " in x]
            assert failures[0].endswith(
                f"{LOCAL}:{port} -> {LOCAL}:{up.port}: Could not accept connection: "
                "Too many open files (os error 24)"), failures[0]
            # Backing off: a line per pause of the listening socket, each twice the last, however
            # many workers watch it (about 10 in 2 s), not a flood.
            print(f"     {len(failures)} accept failures logged in about 2 s")
            assert len(failures) < 50, f"{len(failures)} accept failures logged in about 2 s"
            assert v.proc.poll() is None
            for c in held:
                c.close()
            # Descriptors free again: new clients are relayed with their bytes intact.
            wait_until(lambda: echo_roundtrip(port, 1000, 7), 20, "a client after the shortage")
            for i in range(10):
                assert echo_roundtrip(port, 50_000 + i, 100 + i), f"client {i} got other bytes"
            wait_fds(v, idle, emulator, timeout=30)
            assert v.proc.poll() is None


# ---------------------------------------------------------------------------------------------
# The log directory removed or made unwritable while running


def test_log_dir_removed_while_running(binary, emulator):
    if emulator:
        # Under Wine the process sometimes ends with "Unhandled page fault" in the heap after
        # its exit line once the log directory is gone (exit code 0 all the same): a fault of
        # the exit under Wine that this case cannot tell apart from one of its own.
        raise Skip("exit under Wine is unreliable once the log directory is gone")
    with Server(echo) as up:
        v, port = forwarder(binary, emulator, up.port)
        logs = os.path.join(v.dir.name, "logs")
        v.args += ["-d", logs]
        with v:
            settle(v, port, emulator)
            assert os.listdir(logs)
            shutil.rmtree(logs)
            assert echo_roundtrip(port, 100_000, 1)
            # In its place: a directory nobody may write to, then a plain file.
            os.mkdir(logs, 0o500)
            assert echo_roundtrip(port, 100_000, 2)
            os.rmdir(logs)
            with open(logs, "w", encoding="ascii") as f:
                f.write("not a directory\n")
            mark = len(v.log())
            for i in range(5):
                assert echo_roundtrip(port, 10_000, 3 + i)
            # Console output goes on.
            v.wait_log("connections closed", count=8)
            assert len(v.log()) > mark
            v.wait_ctrl_c_ready()
            assert v.stop() == 0
            assert v.log()[-1].endswith("Nothing left to do, exiting.."), v.log()[-3:]


# ---------------------------------------------------------------------------------------------
# Ctrl-C and SIGTERM during heavy traffic


def stop_under_load(binary, emulator, sig):
    with Server(echo) as up:
        v, port = forwarder(binary, emulator, up.port, args=("-l", "info"))
        logs = os.path.join(v.dir.name, "logs")
        v.args += ["-d", logs]
        with v:
            v.wait_listening(port)
            stop = threading.Event()
            moved = [0] * 8

            def pump(i):
                # Sends and reads back as fast as the loop goes, until vantor goes away.
                try:
                    with socket.create_connection((LOCAL, port), timeout=10) as c:
                        block = random.Random(i).randbytes(CHUNK)
                        while not stop.is_set():
                            c.sendall(block)
                            got = 0
                            while got < len(block):
                                data = c.recv(CHUNK)
                                if not data:
                                    return
                                got += len(data)
                            moved[i] += got
                except OSError:
                    pass

            threads = [threading.Thread(target=pump, args=(i,), daemon=True) for i in range(8)]
            for t in threads:
                t.start()
            wait_until(lambda: min(moved) > (1 << 20), 30 * v.slack, "traffic on every client")
            v.wait_ctrl_c_ready()
            code = v.stop(sig, timeout=20)
            stop.set()
            for t in threads:
                t.join(30)
            assert code == 0, f"exit code {code}"
            (name,) = os.listdir(logs)
            with open(os.path.join(logs, name), encoding="utf-8") as f:
                lines = f.read().splitlines()
            assert lines and lines[-1].endswith("Nothing left to do, exiting.."), lines[-3:]
            assert STARTING in lines[0], lines[:1]


def test_ctrl_c_during_heavy_traffic(binary, emulator):
    stop_under_load(binary, emulator, signal.SIGINT)


def test_sigterm_during_heavy_traffic(binary, emulator):
    if emulator:
        raise Skip("SIGTERM is a POSIX stop request; Windows has no counterpart")
    stop_under_load(binary, emulator, signal.SIGTERM)


if __name__ == "__main__":
    main([value for name, value in list(globals().items()) if name.startswith("test_")])
