"""Entries with several upstreams: how clients are shared out (round robin, weights, first,
backups, least connections, client address), failing over to the next upstream when one
refuses or stays silent, taking an upstream out after failed connects or checks and back
again, every upstream down, and a reload that keeps what was learnt. Each backend answers with
its own port, so that the shares can be counted."""

import errno
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server, Skip, Vantor, free_port, wait_until, main  # noqa: E402

LOCAL = "127.0.0.1"


def port_teller(port_box):
    """A handler that sends the server's port and a line feed, then waits for the end of the
    client's stream, so that a client may hold its connection."""

    def handle(conn):
        conn.sendall(f"{port_box[0]}\n".encode())
        while conn.recv(4096):
            pass

    return handle


def listening_socket(port=0, backlog=256):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((LOCAL, port))
    s.listen(backlog)
    return s


class Backend:
    """A server that answers with its port; stop() makes it refuse, start() brings it back on
    the same port."""

    def __init__(self):
        self.box = [0]
        self.server = None
        self.port = None
        self.start()

    def start(self):
        sock = listening_socket(self.port or 0)
        self.port = sock.getsockname()[1]
        self.box[0] = self.port
        self.server = Server(port_teller(self.box), sock=sock)

    def stop(self):
        if self.server:
            self.server.close()
            self.server = None

    @property
    def address(self):
        return f"{LOCAL}:{self.port}"


class Backends:
    def __init__(self, n):
        self.all = [Backend() for _ in range(n)]

    def __enter__(self):
        return self.all

    def __exit__(self, *exc):
        for b in self.all:
            b.stop()


def open_client(port, source=None, timeout=10.0):
    s = socket.socket()
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect((LOCAL, port))
    return s


def read_port(sock):
    """The port a backend told, or None when the connection ended first."""
    data = b""
    while not data.endswith(b"\n"):
        try:
            chunk = sock.recv(64)
        except (ConnectionResetError, socket.timeout):
            return None
        if not chunk:
            return None
        data += chunk
    return int(data)


def ask(port, source=None):
    """Connects once through vantor: the port of the backend that answered, or None."""
    with open_client(port, source) as s:
        got = read_port(s)
        s.shutdown(socket.SHUT_WR)
        return got


def config(listen, upstreams, extra=""):
    items = ", ".join(u if u.startswith("{") else f'"{u}"' for u in upstreams)
    return f'[[proxy]]\nlisten = "{LOCAL}:{listen}"\nconnect = [{items}]\n{extra}\n'


class run(Vantor):
    """vantor on `text`, listening on `listen` once entered."""

    def __init__(self, binary, emulator, text, listen):
        super().__init__(binary, emulator, config=text)
        self.listen = listen

    def __enter__(self):
        super().__enter__()
        self.wait_listening(self.listen)
        return self


def shares(answers, backends):
    return [answers.count(b.port) for b in backends]


def down_line(b, listen):
    return f"Upstream {b.address} of {LOCAL}:{listen} is down: "


def up_line(b, listen):
    return f"Upstream {b.address} of {LOCAL}:{listen} is up"


def test_round_robin_and_weights_share_clients_out_in_turn(binary, emulator):
    cases = [([1, 1, 1], 30, [10, 10, 10]), ([1, 2], 30, [10, 20])]
    for weights, clients, want in cases:
        with Backends(len(weights)) as backends:
            listen = free_port()
            ups = [f'{{ address = "{b.address}", weight = {w} }}' for b, w in zip(backends, weights)]
            with run(binary, emulator, config(listen, ups), listen) as v:
                # The listening probe of wait_listening() was a client too.
                v.wait_log("connections closed")
                answers = [ask(listen) for _ in range(clients)]
                assert None not in answers, answers
                got = shares(answers, backends)
                # Shares of a whole number of rounds, counted from wherever the probe left it.
                assert sorted(got) == sorted(want), (weights, got)
                if weights == [1, 2]:
                    light = backends[0].port
                    runs = [answers[k] == answers[k + 1] == light for k in range(len(answers) - 1)]
                    assert not any(runs), f"weights interleave: {answers}"


def test_first_fails_over_and_comes_back_after_fail_timeout(binary, emulator):
    with Backends(2) as (a, b):
        listen = free_port()
        extra = 'balance = "first"\nfail_timeout = "1s"\n'
        with run(binary, emulator, config(listen, [a.address, b.address], extra), listen) as v:
            assert [ask(listen) for _ in range(5)] == [a.port] * 5
            a.stop()
            assert [ask(listen) for _ in range(5)] == [b.port] * 5, "no client notices"
            v.wait_log(down_line(a, listen))
            assert "WARN" in [x for x in v.log() if down_line(a, listen) in x][0]
            assert v.count("Could not connect to upstream") == 0
            a.start()
            # Out for fail_timeout, then tried again and back.
            wait_until(lambda: ask(listen) == a.port, 10 * v.slack, "the first upstream back")
            v.wait_log(up_line(a, listen))
            assert [ask(listen) for _ in range(3)] == [a.port] * 3


def test_a_backup_serves_only_while_no_primary_is_up(binary, emulator):
    with Backends(3) as (a, b, c):
        listen = free_port()
        ups = [a.address, b.address, f'{{ address = "{c.address}", backup = true }}']
        with run(binary, emulator, config(listen, ups, 'fail_timeout = "1m"\n'), listen) as v:
            answers = [ask(listen) for _ in range(10)]
            assert c.port not in answers and None not in answers, answers
            a.stop()
            b.stop()
            assert [ask(listen) for _ in range(5)] == [c.port] * 5
            assert v.count("Could not connect to upstream") == 0


def silent_listener():
    """A listener whose queue is full, so that the system drops further connection requests:
    Linux keeps one more than the backlog of 0. Returns it and the connections that fill it."""
    if not sys.platform.startswith("linux"):
        raise Skip("a full listen queue drops requests silently on Linux only")
    sock = listening_socket(0, backlog=0)
    port = sock.getsockname()[1]
    fillers = []
    for _ in range(8):
        s = socket.socket()
        s.setblocking(False)
        err = s.connect_ex((LOCAL, port))
        fillers.append(s)
        if err not in (0, errno.EINPROGRESS):
            break
    # Wait until a request goes unanswered: the queue is full.
    probe = socket.socket()
    probe.settimeout(0.5)
    try:
        probe.connect((LOCAL, port))
        full = False
    except socket.timeout:
        full = True
    fillers.append(probe)
    if not full:
        raise Skip("the system answered every connection request")
    return sock, port, fillers


def test_a_silent_upstream_is_skipped_after_connect_timeout(binary, emulator):
    sock, silent, fillers = silent_listener()
    # The engine's connects, the run time's (a PROXY header is written through it), and an
    # upstream named by a host name, looked up as its turn comes.
    cases = [("", LOCAL + ":{}"), ('proxy_protocol = "v1"\n', LOCAL + ":{}"),
             ("", "localhost:{}")]
    try:
        for more, good in cases:
            with Backends(1) as (b,):
                listen = free_port()
                ups = [f"{LOCAL}:{silent}", good.format(b.port)]
                extra = f'balance = "first"\nconnect_timeout = "300ms"\n{more}'
                with run(binary, emulator, config(listen, ups, extra), listen) as v:
                    got = [ask(listen) for _ in range(3)]
                    assert got == [b.port] * 3, (more, good, got)
                    v.wait_log(f"Upstream {LOCAL}:{silent} of {LOCAL}:{listen} is down: "
                               "connect timed out")
                    assert v.count("Could not connect to upstream") == 0
    finally:
        for s in fillers:
            s.close()
        sock.close()


def test_least_connections_follows_the_held_connections(binary, emulator):
    with Backends(2) as (a, b):
        listen = free_port()
        extra = 'balance = "least_connections"\n'
        with run(binary, emulator, config(listen, [a.address, b.address], extra), listen) as v:
            v.wait_log("connections closed")
            held = []
            try:
                for _ in range(6):
                    s = open_client(listen)
                    held.append((s, read_port(s)))
                got = [p for _, p in held]
                assert got.count(a.port) == 3 and got.count(b.port) == 3, got
                closed = 0
                for s, p in held:
                    if p == a.port:
                        s.close()
                        closed += 1
                # Each closed client's line comes once its live count is given back.
                v.wait_log("connections closed", count=1 + closed)
                for _ in range(3):
                    s = open_client(listen)
                    held.append((s, read_port(s)))
                assert [p for _, p in held[-3:]] == [a.port] * 3, held
            finally:
                for s, _ in held:
                    s.close()


def test_client_address_keeps_each_client_on_its_upstream(binary, emulator):
    sources = [f"127.0.0.{k}" for k in range(2, 52)]
    with Backends(3) as backends:
        listen = free_port()
        ups = [b.address for b in backends]
        extra = 'balance = "client_address"\nfail_timeout = "1m"\n'
        with run(binary, emulator, config(listen, ups, extra), listen):
            first = {src: ask(listen, src) for src in sources}
            again = {src: ask(listen, src) for src in sources}
            assert first == again, "the same upstream across reconnects"
            assert set(first.values()) == {b.port for b in backends}, first
            gone = backends[2]
            gone.stop()
            after = {src: ask(listen, src) for src in sources}
            for src in sources:
                if first[src] != gone.port:
                    assert after[src] == first[src], f"{src} moved"
                else:
                    assert after[src] in (backends[0].port, backends[1].port), after[src]


def test_health_checks_take_an_upstream_out_and_back(binary, emulator):
    with Backends(2) as (a, b):
        listen = free_port()
        extra = ('health_check = { interval = "200ms", timeout = "500ms", rise = 2, fall = 2 }\n'
                 'max_fails = 0\n')
        with run(binary, emulator, config(listen, [a.address, b.address], extra), listen) as v:
            b.stop()
            v.wait_log(down_line(b, listen))
            line = [x for x in v.log() if down_line(b, listen) in x][0]
            assert "WARN" in line, line
            # Taken out by the checks: no client is even tried on it.
            assert [ask(listen) for _ in range(4)] == [a.port] * 4
            b.start()
            v.wait_log(up_line(b, listen))
            assert "INFO" in [x for x in v.log() if up_line(b, listen) in x][0]
            assert b.port in [ask(listen) for _ in range(4)]
            assert v.count("Could not connect to upstream") == 0


def test_every_upstream_down_tries_each_then_closes_the_client(binary, emulator):
    with Backends(2) as (a, b):
        listen = free_port()
        a.stop()
        b.stop()
        with run(binary, emulator, config(listen, [a.address, b.address]), listen) as v:
            v.wait_log("Could not connect to upstream")
            for n in range(2, 4):
                assert ask(listen) is None
                # Out, but still tried: clients are never refused unseen.
                v.wait_log("Could not connect to upstream", count=n)
            assert v.count(down_line(a, listen)) == 1 and v.count(down_line(b, listen)) == 1


def test_a_reload_keeps_what_was_learnt_of_kept_upstreams(binary, emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("SIGHUP is the reload request of the Linux program")
    with Backends(3) as (a, b, c):
        listen = free_port()
        extra = 'balance = "first"\nfail_timeout = "1m"\n'
        with run(binary, emulator, config(listen, [a.address, b.address], extra), listen) as v:
            a.stop()
            assert ask(listen) == b.port
            v.wait_log(down_line(a, listen))
            with open(v.config_path, "w", encoding="utf-8") as f:
                f.write(config(listen, [a.address, b.address, c.address], extra))
            v.proc.send_signal(signal.SIGHUP)
            v.wait_log("Reload done: 0 started, 0 stopped, 1 changed, 0 kept")
            assert [ask(listen) for _ in range(3)] == [b.port] * 3
            # Still out: not tried, so not found down a second time.
            assert v.count(down_line(a, listen)) == 1


def test_a_reload_sends_no_client_to_a_removed_upstream(binary, emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("SIGHUP is the reload request of the Linux program")
    with Backends(2) as (a, b):
        listen = free_port()
        extra = 'balance = "round_robin"\n'
        with run(binary, emulator, config(listen, [a.address, b.address], extra), listen) as v:
            v.wait_log("connections closed")
            held = [open_client(listen) for _ in range(2)]
            try:
                on_b = [s for s in held if read_port(s) == b.port]
                assert len(on_b) == 1
                with open(v.config_path, "w", encoding="utf-8") as f:
                    f.write(config(listen, [a.address], extra))
                v.proc.send_signal(signal.SIGHUP)
                v.wait_log("Reload done: 0 started, 0 stopped, 1 changed, 0 kept")
                assert [ask(listen) for _ in range(4)] == [a.port] * 4
                closed = v.count("connections closed")
                # The removed upstream's connection is still there, and ends when its client does.
                on_b[0].sendall(b"still here")
                on_b[0].shutdown(socket.SHUT_WR)
                assert on_b[0].recv(64) == b""
                v.wait_log("connections closed", count=closed + 1)
            finally:
                for s in held:
                    s.close()


if __name__ == "__main__":
    main([test_round_robin_and_weights_share_clients_out_in_turn,
          test_first_fails_over_and_comes_back_after_fail_timeout,
          test_a_backup_serves_only_while_no_primary_is_up,
          test_a_silent_upstream_is_skipped_after_connect_timeout,
          test_least_connections_follows_the_held_connections,
          test_client_address_keeps_each_client_on_its_upstream,
          test_health_checks_take_an_upstream_out_and_back,
          test_every_upstream_down_tries_each_then_closes_the_client,
          test_a_reload_keeps_what_was_learnt_of_kept_upstreams,
          test_a_reload_sends_no_client_to_a_removed_upstream])
