"""An entry's limits through the built binary: idle and half-close time-outs, keep-alive on
both sockets (and a peer that vanished, found by it), max_connections with clients waiting in
the listen queue, and reloads that change them for new connections only."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (LOCAL, Server, Skip, Vantor, echo, free_port, main, recv_all,  # noqa: E402
                     wait_until)
from test_metrics import scrape, value  # noqa: E402
from test_reload import read_exactly, round_trip  # noqa: E402


def entry(port, upstream_port, extra, upstream_host=LOCAL):
    return (f'[[proxy]]\nlisten = "{LOCAL}:{port}"\n'
            f'connect = "{upstream_host}:{upstream_port}"\n{extra}\n')


class Ends:
    """An upstream handler that echoes and records how each connection's stream ended."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ends = []

    def __call__(self, conn):
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
            end = "end"
        except ConnectionResetError:
            end = "reset"
        with self.lock:
            self.ends.append(end)

    def count(self):
        with self.lock:
            return len(self.ends)


def expect_end_of_stream(sock, timeout):
    """Reads until the relay closes `sock`: its end of stream, not a reset."""
    sock.settimeout(timeout)
    assert sock.recv(16) == b"", "bytes after the time-out"


def test_idle_connection_closed_both_sides_busy_one_kept(binary, emulator):
    ends = Ends()
    with Server(ends) as up:
        port = free_port()
        with Vantor(binary, emulator, entry(port, up.port, 'idle_timeout = "300ms"')) as v:
            v.wait_listening(port)
            wait_until(lambda: ends.count() == 1, 10 * v.slack, "the probe connection to end")
            with socket.create_connection((LOCAL, port), timeout=10) as busy, \
                    socket.create_connection((LOCAL, port), timeout=10) as idle:
                round_trip(idle, b"hello")
                # A byte every 100 ms keeps it alive well past the time-out.
                for _ in range(20):
                    round_trip(busy, b"x")
                    time.sleep(0.1)
                expect_end_of_stream(idle, 10 * v.slack)
                v.wait_log("Timed out: idle for 300ms")
                wait_until(lambda: ends.count() == 2, 10 * v.slack, "the upstream's end")
                round_trip(busy, b"still here")
            log = v.log()
            at = next(i for i, line in enumerate(log) if "Timed out: idle for 300ms" in line)
            assert "Connection closed. Client->Server: 5 bytes, Server->Client: 5 bytes" in \
                log[at + 1], log[at:at + 2]
            assert ends.ends[1] == "end", ends.ends
            assert v.count("Timed out") == 1, "\n".join(log)


def test_half_closed_connection_closed_one_still_carrying_bytes_kept(binary, emulator):
    held = threading.Event()

    def upstream(conn):
        # Reads the request to its end; then either says nothing or keeps trickling bytes.
        request = recv_all(conn)
        if request == b"quiet":
            held.wait(30)
            return
        for _ in range(15):
            conn.sendall(b"y")
            time.sleep(0.1)

    with Server(upstream) as up:
        port = free_port()
        with Vantor(binary, emulator, entry(port, up.port, 'half_close_timeout = "300ms"')) as v:
            v.wait_listening(port)
            try:
                with socket.create_connection((LOCAL, port), timeout=10) as quiet, \
                        socket.create_connection((LOCAL, port), timeout=10) as trickle:
                    for sock, request in ((quiet, b"quiet"), (trickle, b"trickle")):
                        sock.sendall(request)
                        sock.shutdown(socket.SHUT_WR)
                    trickle.settimeout(10 * v.slack)
                    assert recv_all(trickle) == b"y" * 15
                    expect_end_of_stream(quiet, 10 * v.slack)
                v.wait_log("Timed out: half-closed for 300ms")
                v.wait_log("Client->Server: 7 bytes, Server->Client: 15 bytes")
                assert v.count("Timed out") == 1, "\n".join(v.log())
                log = v.log()
                at = next(i for i, line in enumerate(log) if "Timed out: half-closed" in line)
                assert "Connection closed. Client->Server: 5 bytes, Server->Client: 0 bytes" in \
                    log[at + 1], log[at:at + 2]
            finally:
                held.set()


def linux_only(emulator, why):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip(why)


def keepalive_timers(port):
    """The `ss -o` lines of established sockets with `port` at either end."""
    out = subprocess.run(["ss", "-tnoH", "state", "established"], capture_output=True,
                         timeout=30, check=True).stdout.decode()
    return [line for line in out.splitlines() if f":{port} " in line + " "]


def test_keepalive_on_both_sockets_shown_by_ss(binary, emulator):
    linux_only(emulator, "ss shows the timers of Linux's sockets; the unit tests read the "
                         "options back under Wine")
    if shutil.which("ss") is None:
        raise Skip("needs ss (iproute2)")
    with Server(echo) as up:
        port = free_port()
        with Vantor(binary, emulator, entry(port, up.port, 'tcp_keepalive = "60s"')) as v:
            v.wait_listening(port)
            with socket.create_connection((LOCAL, port), timeout=10) as c:
                round_trip(c, b"hello")
                me = c.getsockname()[1]

                def vantor_sides():
                    lines = keepalive_timers(port) + keepalive_timers(up.port)
                    # vantor's downstream has the listen port locally; its upstream has the
                    # upstream's port as its peer. The client and the server have no timer.
                    down = [x for x in lines if f"{LOCAL}:{port} " in x and f":{me} " in x + " "]
                    upstream = [x for x in lines if f"{LOCAL}:{up.port} " in x + " "
                                and f"{LOCAL}:{up.port} " == x.split()[3] + " "]
                    return down, upstream

                wait_until(lambda: all(vantor_sides()), 10, "both relayed sockets in ss")
                down, upstream = vantor_sides()
                assert any("timer:(keepalive," in x for x in down), down
                assert any("timer:(keepalive," in x for x in upstream), upstream


def test_keepalive_finds_a_peer_that_vanished(binary, emulator):
    # vantor and the upstream in a namespace of the test's own, joined by a veth pair: vantor
    # reaches fe80::a through vtb, and taking vta down cuts the upstream off without a word.
    from test_sockets import LinkLocalPair, enter_namespace, in_namespace

    linux_only(emulator, "Wine's sockets are made by its server, outside the test's namespace")
    with LinkLocalPair("keepalive") as ns:
        def upstream_socket():
            s = socket.socket(socket.AF_INET6)
            s.bind(("fe80::a", 0, 0, socket.if_nametoindex(ns.a)))
            s.listen(16)
            return s

        up_sock = in_namespace(ns.name, upstream_socket)
        up = Server(echo, up_sock)
        try:
            port = free_port()
            config = (f'[[proxy]]\nlisten = "{LOCAL}:{port}"\n'
                      f'connect = "[fe80::a%{ns.b}]:{up_sock.getsockname()[1]}"\n'
                      f'tcp_keepalive = "1s"\n')
            with Vantor(binary, emulator, config, preexec=lambda: enter_namespace(ns.name)) as v:
                def client():
                    c = socket.create_connection((LOCAL, port), timeout=10)
                    round_trip(c, b"hello")
                    return c

                wait_until(lambda: v.count("Starting") == 1, 10, "the forwarder")
                c = in_namespace(ns.name, client)
                with c:
                    ns.ip("link", "set", ns.a, "down")
                    # First probe after 1 s, then every 10 s, three unanswered: about 31 s.
                    c.settimeout(90)
                    try:
                        got = c.recv(16)
                    except ConnectionResetError:
                        got = None
                    assert got is None, f"the client read {got!r} instead of a reset"
                v.wait_log("Connection ended with error: Connection timed out", timeout=30)
        finally:
            up.close()


def test_max_connections_clients_wait_and_are_served(binary, emulator):
    ends = Ends()
    with Server(ends) as up:
        port, metrics_port = free_port(), free_port()
        text = (f'[metrics]\nlisten = "{LOCAL}:{metrics_port}"\n\n'
                + entry(port, up.port, "max_connections = 3"))
        with Vantor(binary, emulator, text) as v:
            v.wait_listening(port)
            v.wait_listening(metrics_port)
            wait_until(lambda: ends.count() == 1, 10 * v.slack, "the probe connection to end")
            first = [socket.create_connection((LOCAL, port), timeout=10) for _ in range(3)]
            for i, c in enumerate(first):
                round_trip(c, b"first %d" % i)
            # Their handshakes are the system's: both connect, and their bytes wait with them.
            late = [socket.create_connection((LOCAL, port), timeout=30 * v.slack)
                    for _ in range(2)]
            for i, c in enumerate(late):
                c.sendall(b"late %d" % i)
            v.wait_log("holds max_connections (3): new clients wait in the listen queue")
            assert v.count("Downstream") == 4, "\n".join(v.log())  # the probe and three
            for i, c in enumerate(late):
                first[i].close()
                want = b"late %d" % i
                assert read_exactly(c, len(want)) == want
            for c in first[2:] + late:
                c.close()
            wait_until(lambda: ends.count() == 6, 10 * v.slack, "every upstream connection's end")
            # The two late ones waited; so did the third first one if the probe still held on.
            waits = value(scrape(metrics_port), "vantor_connection_limit_waits_total",
                          listen=f"{LOCAL}:{port}")
            assert waits in (2, 3), waits
            # Accepting again finds nobody waiting: the limit is clear.
            with socket.create_connection((LOCAL, port), timeout=10) as c:
                round_trip(c, b"after")
            v.wait_log("is below max_connections (3) again")
            # A line when the limit is reached and one when it clears, not one per client. The
            # probe may still hold its place as the first three come, which reaches the limit
            # once more.
            holds, clears = v.count("holds max_connections"), v.count("is below max_connections")
            assert holds == clears and holds <= 2, "\n".join(v.log())
            wait_until(lambda: ends.count() == 7, 10 * v.slack, "the last connection's end")
            assert ends.ends.count("end") == 7, ends.ends
            assert v.count("Could not accept") == 0


def test_reload_applies_new_limits_to_new_connections(binary, emulator):
    from test_reload import reload_and_wait, rewrite, wait_reload_ready

    linux_only(emulator, "SIGHUP is the reload request of the Linux program")
    with Server(echo) as up:
        port = free_port()
        with Vantor(binary, emulator, entry(port, up.port, "")) as v:
            v.wait_listening(port)
            wait_reload_ready(v)
            with socket.create_connection((LOCAL, port), timeout=10) as old:
                round_trip(old, b"before")
                rewrite(v, entry(port, up.port, 'idle_timeout = "300ms"'))
                reload_and_wait(v, "Reload done: 0 started, 0 stopped, 1 changed, 0 kept", 1)
                with socket.create_connection((LOCAL, port), timeout=10) as new:
                    round_trip(new, b"after")
                    expect_end_of_stream(new, 10)
                v.wait_log("Timed out: idle for 300ms")
                # The connection from before the reload keeps what it started with.
                round_trip(old, b"still here")
            assert v.count("Timed out") == 1


if __name__ == "__main__":
    main([value for name, value in list(globals().items()) if name.startswith("test_")])
