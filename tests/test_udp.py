"""UDP entries: datagrams of every size pass intact, every client address and port gets a
session of its own with its own upstream socket, replies come from the address the client sent
to, sessions end when idle, at the limit (the one idle the longest) or when their upstream
refuses, the listening socket serves on whatever ICMP reports come back, allow and deny apply,
a reload keeps the sessions of a kept entry, real clients and servers (dig and dnsmasq, iperf3)
talk through it, and a full send buffer drops and counts datagrams while what goes stays intact
and in order. On Linux, an address's clients spread over its sockets (one per worker) and each
keeps its session there, and an address that anyone holds, another vantor or a socket that
offers to share it included, fails to start as ever."""

import contextlib
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (LOCAL, Skip, Vantor, add_namespace, enter_namespace,  # noqa: E402
                     free_port, in_namespace, main, wait_until)
from test_metrics import scrape, value, wait_for  # noqa: E402

# The largest datagram over IPv4, and room to receive it.
LARGEST = 65507
ROOM = 65536
STARTED = "started, upstream"


def free_udp_port(address=LOCAL):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def free_tcp_and_udp_port():
    """A port on 127.0.0.1 free for TCP and UDP alike right now."""
    while True:
        port = free_udp_port()
        with socket.socket() as s:
            try:
                s.bind((LOCAL, port))
                return port
            except OSError:
                continue


class UdpServer:
    """An upstream on 127.0.0.1: answers each datagram with reply(data, sender) if that is not
    None, on a thread of its own, until closed."""

    def __init__(self, reply, port=0, address=LOCAL):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((address, port))
        self.port = self.sock.getsockname()[1]
        self.reply = reply
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closed.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if not ready:
                continue
            try:
                data, sender = self.sock.recvfrom(ROOM)
            except OSError:
                continue
            answer = self.reply(data, sender)
            if answer is not None:
                self.sock.sendto(answer, sender)

    def close(self):
        self.closed.set()
        self.thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def echo(data, sender):
    return data


def tagged(data, sender):
    """The upstream socket's port, then the datagram: which session carried it."""
    return b"%d:" % sender[1] + data


def udp_config(listen, upstream, extra=""):
    return (f'[[proxy]]\nlisten = "{listen}"\nconnect = "{upstream}"\nprotocol = "udp"\n'
            f"{extra}\n")


def client(address=LOCAL):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.settimeout(10)
    return s


def ask(sock, to, data, slack=1.0):
    """Sends `data` and returns the next reply and its sender."""
    sock.settimeout(10 * slack)
    sock.sendto(data, to)
    return sock.recvfrom(ROOM)


def session_port(reply):
    """The upstream socket's port that a tagged reply names."""
    return int(reply.split(b":", 1)[0])


def serving(v, port, address=LOCAL, source=None):
    """Waits until the UDP socket on `address`:`port` answers, from a probe socket of its own on
    `source` (which then has the first session)."""
    probe = client(source or address)
    probe.settimeout(0.5)

    def answers():
        if v.proc.poll() is not None:
            raise AssertionError(f"vantor ended with {v.proc.returncode}:\n" + "\n".join(v.log()))
        try:
            probe.sendto(b"probe", (address, port))
            probe.recvfrom(ROOM)
            return True
        except OSError:
            return False

    wait_until(answers, 10 * v.slack, f"a UDP socket on port {port}")
    # Kept open while vantor runs: a client socket that got its port later would take over the
    # probe's session.
    v.probes = getattr(v, "probes", []) + [probe]


def stopped(v):
    """Stops `v` by Ctrl-C once it takes one (it registers after its entries start serving, so a
    Ctrl-C right after the first datagrams may still meet the default action): its exit code."""
    v.wait_ctrl_c_ready()
    return v.stop()


def on_processors(count):
    """For Vantor's preexec: the child runs on `count` of the caller's processors, so that it
    starts that many workers (on Linux, each with a socket of every UDP address)."""
    if not hasattr(os, "sched_setaffinity"):
        return None
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < count:
        raise Skip(f"{count} processors wanted, {len(mine)} at hand")
    return lambda: os.sched_setaffinity(0, mine[:count])


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_datagrams_of_every_size_pass_intact(binary, emulator):
    for local, largest in ((LOCAL, LARGEST), ("::1", LARGEST + 20)):
        if local == "::1" and not has_ipv6_loopback():
            raise Skip("no IPv6 loopback here for the largest IPv6 datagram")
        host = f"[{local}]" if ":" in local else local
        with UdpServer(echo, address=local) as upstream:
            port = free_udp_port(local)
            with Vantor(binary, emulator,
                        udp_config(f"{host}:{port}", f"{host}:{upstream.port}")) as v:
                serving(v, port, local)
                c = client(local)
                for size in (0, 1, 1472, 9000, largest):
                    data = bytes((i * 7 + size) % 251 for i in range(size))
                    got, sender = ask(c, (local, port), data, v.slack)
                    assert got == data, f"{size} bytes came back as {len(got)} bytes"
                    assert sender[:2] == (local, port), sender
                c.close()
                assert stopped(v) == 0


# Runs of one size, broken by shorter, empty and larger datagrams: the shapes that batches
# group and split. Small enough for every socket buffer on the way to hold it whole.
BURST_SIZES = ([1000] * 20 + [500] + [1000] * 10 + [0] + [1400] * 20 + [9000] * 2 + [1]
               + [64] * 7)


def test_a_burst_passes_whole_and_in_order_both_ways(binary, emulator):
    """A burst from one client, and the upstream's burst of replies, through a dual-stack
    socket: each datagram intact and in order, the replies from the address the client sent
    to."""
    burst = [bytes([i]) * 4 + bytes((i + k) % 251 for k in range(size - 4)) if size >= 4
             else bytes([i]) * size for i, size in enumerate(BURST_SIZES)]
    up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    up.bind((LOCAL, 0))
    up.settimeout(10)
    got_up = []

    def upstream():
        # Everything first, then every reply at once: the replies wait for vantor together.
        try:
            while len(got_up) < len(burst):
                data, sender = up.recvfrom(ROOM)
                got_up.append((data, sender))
            for data, sender in got_up:
                up.sendto(data, sender)
        except OSError:
            pass

    if not has_ipv6_loopback():
        raise Skip("no IPv6 socket here for a dual-stack listener")
    port = free_udp_port("::")
    text = udp_config(f"[::]:{port}", f"{LOCAL}:{up.getsockname()[1]}")
    with Vantor(binary, emulator, text) as v:
        v.wait_log("Starting")
        thread = threading.Thread(target=upstream, daemon=True)
        thread.start()
        c = client()
        for data in burst:
            c.sendto(data, (LOCAL, port))
        replies = []
        c.settimeout(10 * v.slack)
        while len(replies) < len(burst):
            try:
                replies.append(c.recvfrom(ROOM))
            except socket.timeout:
                break
        thread.join(10)
        assert [d for d, _ in got_up] == burst, f"{len(got_up)} of {len(burst)} reached upstream"
        assert [d for d, _ in replies] == burst, f"{len(replies)} of {len(burst)} came back"
        assert all(sender[:2] == (LOCAL, port) for _, sender in replies), replies[0][1]
        c.close()
        assert stopped(v) == 0
    up.close()


def hold_address(holder, stack, binary, emulator, upstream):
    """Takes a UDP address on loopback as `holder` says, for as long as `stack` lasts: its port,
    and the Vantor that holds it if one does."""
    if holder == "another vantor":
        port = free_udp_port()
        first = stack.enter_context(
            Vantor(binary, emulator, udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{upstream.port}")))
        serving(first, port)
        return port, first
    taken = stack.enter_context(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    if holder == "a socket that shares its address":
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    taken.bind((LOCAL, 0))
    return taken.getsockname()[1], None


def test_a_taken_address_is_logged_in_the_entrys_span(binary, emulator):
    linux = not emulator and sys.platform.startswith("linux")
    holders = ["a socket"]
    if linux:
        holders += ["a socket that shares its address", "another vantor"]
    for holder in holders:
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(UdpServer(echo))
            port, first = hold_address(holder, stack, binary, emulator, upstream)
            with Vantor(binary, emulator, udp_config(f"{LOCAL}:{port}", f"{LOCAL}:9"),
                        env={"NO_COLOR": "1"}) as v:
                span = f'UDP{{listen="{LOCAL}:{port}" connect="{LOCAL}:9"}}: vantor::proxy: '
                failed = span + "Failed to start UdpSocket: "
                v.wait_log(failed)
                assert v.count(span + "Starting"), "\n".join(v.log())
                if linux:
                    assert v.count(failed + "Address already in use (os error 98)"), \
                        f"{holder}:\n" + "\n".join(v.log())
                assert stopped(v) == 0
            if first:
                # The first one keeps the address and every client of it.
                asker = stack.enter_context(client())
                assert ask(asker, (LOCAL, port), b"still", first.slack)[0] == b"still"


def test_clients_spread_over_the_workers_sockets_and_keep_their_sessions(binary, emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("only Linux shares a UDP address among the workers' sockets")
    from procfs import socket_inodes, udp_receive_queues

    with UdpServer(tagged) as upstream:
        port = free_udp_port()
        config = udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{upstream.port}")
        with Vantor(binary, emulator, config, preexec=on_processors(2)) as v:
            serving(v, port)
            assert len(udp_receive_queues(port, socket_inodes(v.proc.pid))) == 2
            clients = [client() for _ in range(32)]
            ports = [session_port(ask(c, (LOCAL, port), b"a", v.slack)[0]) for c in clients]
            assert len(set(ports)) == len(clients), ports
            # Stopped, vantor leaves each datagram in the socket the system chose for its
            # client: every socket gets some.
            v.proc.send_signal(signal.SIGSTOP)
            try:
                for c in clients:
                    c.sendto(b"b", (LOCAL, port))
                wait_until(lambda: all(udp_receive_queues(port, socket_inodes(v.proc.pid))), 10,
                           "datagrams waiting in both sockets")
            finally:
                v.proc.send_signal(signal.SIGCONT)
            for c, was in zip(clients, ports):
                reply, sender = c.recvfrom(ROOM)
                assert (reply, sender) == (b"%d:b" % was, (LOCAL, port)), (reply, sender, was)
                c.close()
            assert not v.count("ended ("), "\n".join(v.log())
            assert stopped(v) == 0


def test_every_client_has_its_own_session(binary, emulator):
    count = 200
    with UdpServer(tagged) as upstream:
        port = free_udp_port()
        with Vantor(binary, emulator, udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{upstream.port}")) as v:
            serving(v, port)
            clients = [client() for _ in range(count)]
            for i, c in enumerate(clients):
                c.sendto(b"client %d" % i, (LOCAL, port))
            ports = set()
            for i, c in enumerate(clients):
                c.settimeout(10 * v.slack)
                reply, _ = c.recvfrom(ROOM)
                assert reply.endswith(b":client %d" % i), (i, reply)
                ports.add(session_port(reply))
            # And each session keeps its upstream socket for its next datagram.
            for i, c in enumerate(clients[:20]):
                reply, _ = ask(c, (LOCAL, port), b"again %d" % i, v.slack)
                assert reply.endswith(b":again %d" % i), (i, reply)
            assert len(ports) == count, f"{len(ports)} upstream sockets for {count} clients"
            for c in clients:
                c.close()
            v.wait_log(STARTED, count=count + 1)
            assert v.count(STARTED) == count + 1, "\n".join(v.log())
            assert stopped(v) == 0


def test_replies_come_from_the_address_the_client_sent_to(binary, emulator):
    # "[::]" takes IPv4 clients too where sockets are dual-stack (Linux by default; Windows
    # keeps IPv6 sockets to IPv6).
    for wildcard in ("0.0.0.0", "[::]"):
        if wildcard == "[::]" and (emulator or not has_ipv6_loopback()):
            continue
        with UdpServer(echo) as upstream:
            port = free_udp_port("0.0.0.0")
            config = udp_config(f"{wildcard}:{port}", f"{LOCAL}:{upstream.port}")
            with Vantor(binary, emulator, config) as v:
                serving(v, port)
                for address in (LOCAL, "127.0.0.2"):
                    if address != LOCAL and emulator:
                        raise Skip("Wine's WSASendMsg drops the IP_PKTINFO that chooses the "
                                   "source address (its WSARecvMsg reports the destination)")
                    c = client()
                    got, sender = ask(c, (address, port), b"to " + address.encode(), v.slack)
                    assert got == b"to " + address.encode(), got
                    assert sender == (address, port), \
                        f"sent to {address} on {wildcard}, answered from {sender}"
                    c.close()
                assert stopped(v) == 0


def test_an_idle_session_ends_and_a_busy_one_stays(binary, emulator):
    timeout = 2.0 * (3 if emulator else 1)
    with UdpServer(tagged) as upstream:
        port = free_udp_port()
        config = udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{upstream.port}",
                            f'udp_timeout = "{int(timeout * 1000)}ms"')
        with Vantor(binary, emulator, config) as v:
            serving(v, port)
            idle, busy = client(), client()
            ask(idle, (LOCAL, port), b"once", v.slack)
            first, _ = ask(busy, (LOCAL, port), b"busy", v.slack)
            idle_line = f"Session {LOCAL}:{idle.getsockname()[1]} -> {LOCAL}:{port} -> "
            # The busy client sends far more often than the time-out until the idle one ended.
            deadline = time.monotonic() + 10 * timeout
            while not v.count(idle_line) and time.monotonic() < deadline:
                reply, _ = ask(busy, (LOCAL, port), b"busy", v.slack)
                assert session_port(reply) == session_port(first), "the busy session ended"
                time.sleep(timeout / 10)
            assert v.count(idle_line + f"{LOCAL}:{upstream.port} ended (idle): 1 datagrams"), \
                "\n".join(v.log())
            busy_line = f"Session {LOCAL}:{busy.getsockname()[1]} -> "
            assert not v.count(busy_line + f"{LOCAL}:{port} -> "), "\n".join(v.log())
            # The idle client starts again with a session of its own.
            again, _ = ask(idle, (LOCAL, port), b"back", v.slack)
            assert again.endswith(b":back")
            idle.close()
            busy.close()
            assert stopped(v) == 0


def test_the_limit_ends_the_session_idle_the_longest(binary, emulator):
    with UdpServer(tagged) as upstream:
        port = free_udp_port()
        config = udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{upstream.port}", "udp_max_sessions = 3")
        # One worker, one socket: the whole limit is that socket's (Windows has one anyway).
        with Vantor(binary, emulator, config,
                    preexec=None if emulator else on_processors(1)) as v:
            serving(v, port)  # the probe's session is the oldest now
            a, b, c, d = client(), client(), client(), client()
            ports = {}
            for name, s in (("a", a), ("b", b), ("c", c)):
                reply, _ = ask(s, (LOCAL, port), name.encode(), v.slack)
                ports[name] = session_port(reply)
            reply, _ = ask(a, (LOCAL, port), b"a again", v.slack)  # b is now idle the longest
            assert session_port(reply) == ports["a"]
            reply, _ = ask(d, (LOCAL, port), b"d", v.slack)
            ended = f"Session {LOCAL}:{b.getsockname()[1]} -> {LOCAL}:{port} -> " \
                    f"{LOCAL}:{upstream.port} ended (session limit)"
            v.wait_log(ended)
            assert v.count("ended (session limit)") == 2, "\n".join(v.log())  # the probe, then b
            for name, s in (("a", a), ("c", c)):
                reply, _ = ask(s, (LOCAL, port), name.encode(), v.slack)
                assert session_port(reply) == ports[name], f"{name} lost its session"
            reply, _ = ask(b, (LOCAL, port), b"b again", v.slack)
            assert session_port(reply) != ports["b"], "b kept a session the limit ended"
            for s in (a, b, c, d):
                s.close()
            assert stopped(v) == 0


def test_icmp_reports_end_only_their_session(binary, emulator):
    """An upstream that is down ends the session that sent to it (Linux reports the refusal on
    the connected upstream socket), and a client that went away before its reply (whose ICMP
    report fails the next receive of a Windows socket that has SIO_UDP_CONNRESET on) leaves the
    listening socket serving everyone else."""
    upstream_port = free_udp_port()
    port = free_udp_port()
    slow = threading.Event()

    def reply(data, sender):
        if data == b"late":
            slow.wait(10)
        return data

    with Vantor(binary, emulator, udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{upstream_port}")) as v:
        with UdpServer(reply, upstream_port):
            serving(v, port)
            gone = client()
            # Sent again until its session starts: under Wine the listening socket's receive
            # may still fail once for the probe's client, which has gone, and that datagram is
            # then lost, as a lost datagram is.
            deadline = time.monotonic() + 10 * v.slack
            while v.count(STARTED) < 2 and time.monotonic() < deadline:
                gone.sendto(b"late", (LOCAL, port))
                end = time.monotonic() + 1.0
                while v.count(STARTED) < 2 and time.monotonic() < end:
                    time.sleep(0.05)
            assert v.count(STARTED) >= 2, "no second session:\n" + "\n".join(v.log())
            gone.close()
            slow.set()
            for _ in range(3):  # every reply now reaches the listening socket's receive path
                c = client()
                assert ask(c, (LOCAL, port), b"still here", v.slack)[0] == b"still here"
                c.close()
            refused = client()
            assert ask(refused, (LOCAL, port), b"before", v.slack)[0] == b"before"
        # The upstream is down now: the session's next datagram draws a port-unreachable report.
        refused.sendto(b"to nobody", (LOCAL, port))
        line = f"Session {LOCAL}:{refused.getsockname()[1]} -> {LOCAL}:{port} -> " \
               f"{LOCAL}:{upstream_port} ended ("
        # Windows reports it too, on a session's socket, in words of its own.
        v.wait_log(line)
        if not emulator:
            assert v.count(line + "Connection refused (os error 111))"), "\n".join(v.log())
        with UdpServer(echo, upstream_port):
            for _ in range(3):
                c = client()
                assert ask(c, (LOCAL, port), b"others", v.slack)[0] == b"others"
                c.close()
            got = ask(refused, (LOCAL, port), b"anew", v.slack)[0]
            if got == b"to nobody":
                # Where nothing reports the refusal, nothing says when that datagram left, and
                # it may have come after the upstream was back.
                got = refused.recvfrom(ROOM)[0]
            assert got == b"anew", got
        refused.close()
        assert stopped(v) == 0


def test_allow_and_deny_apply_to_clients(binary, emulator):
    with UdpServer(echo) as upstream:
        port = free_udp_port("0.0.0.0")
        config = udp_config(f"0.0.0.0:{port}", f"{LOCAL}:{upstream.port}",
                            f'allow = ["127.0.0.0/8"]\ndeny = ["{LOCAL}/32"]')
        with Vantor(binary, emulator, config) as v:
            serving(v, port, source="127.0.0.2")
            admitted = client("127.0.0.2")
            assert ask(admitted, (LOCAL, port), b"let in", v.slack)[0] == b"let in"
            denied = client()
            denied.sendto(b"keep out", (LOCAL, port))
            v.wait_log(f"Downstream {LOCAL}:{denied.getsockname()[1]} refused by the allow and "
                       f"deny lists of 0.0.0.0:{port}")
            denied.settimeout(0.5)
            try:
                got = denied.recvfrom(ROOM)
            except socket.timeout:
                got = None
            assert got is None, f"a denied client got {got}"
            assert v.count(STARTED) == 2, "\n".join(v.log())
            for s in (admitted, denied):
                s.close()
            assert stopped(v) == 0


def test_a_reload_keeps_sessions_and_a_removed_entry_frees_its_address(binary, emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("SIGHUP is the reload request of the Linux program")
    from procfs import catches

    with UdpServer(tagged) as first, UdpServer(lambda d, s: b"second:" + d) as second:
        port, other = free_udp_port(), free_udp_port()
        kept = udp_config(f"{LOCAL}:{other}", f"{LOCAL}:{first.port}")
        before = udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{first.port}") + kept
        with Vantor(binary, emulator, before) as v:
            serving(v, port)
            serving(v, other)
            wait_until(lambda: catches(v.proc.pid, signal.SIGHUP), 10, "the SIGHUP handler")
            # Many clients, so that the sessions of every worker's socket are among them.
            olds, on_kept = [client() for _ in range(16)], client()
            were = [session_port(ask(old, (LOCAL, port), b"x", v.slack)[0]) for old in olds]
            kept_was = session_port(ask(on_kept, (LOCAL, other), b"y", v.slack)[0])
            with open(v.config_path, "w", encoding="utf-8") as f:
                f.write(udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{second.port}") + kept)
            v.proc.send_signal(signal.SIGHUP)
            v.wait_log("Reload done: 0 started, 0 stopped, 1 changed, 1 kept")
            for old, was in zip(olds, were):
                reply = ask(old, (LOCAL, port), b"x", v.slack)[0]
                assert session_port(reply) == was, f"the session moved: {reply}"
            assert session_port(ask(on_kept, (LOCAL, other), b"y", v.slack)[0]) == kept_was
            new = client()
            assert ask(new, (LOCAL, port), b"z", v.slack)[0] == b"second:z"
            new.close()
            assert not v.count("ended ("), "\n".join(v.log())
            # A removed entry ends its sessions and frees its address.
            with open(v.config_path, "w", encoding="utf-8") as f:
                f.write(udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{second.port}"))
            v.proc.send_signal(signal.SIGHUP)
            v.wait_log("Reload done: 0 started, 1 stopped, 0 changed, 1 kept")
            v.wait_log(f"Session {LOCAL}:{on_kept.getsockname()[1]} -> {LOCAL}:{other} -> "
                       f"{LOCAL}:{first.port} ended (stopped)")
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as freed:
                freed.bind((LOCAL, other))
            for old, was in zip(olds, were):
                assert session_port(ask(old, (LOCAL, port), b"x", v.slack)[0]) == was
                old.close()
            on_kept.close()
            assert stopped(v) == 0


def test_the_metrics_endpoint_counts_each_datagram(binary, emulator):
    drops = ("send_buffer_full", "send_failed", "receive_failed", "not_admitted", "no_upstream")
    with UdpServer(echo) as upstream:
        port, m = free_udp_port(), free_port()
        la = f"{LOCAL}:{port}"
        text = (f'[metrics]\nlisten = "{LOCAL}:{m}"\n\n'
                + udp_config(la, f"{LOCAL}:{upstream.port}"))
        with Vantor(binary, emulator, text) as v:
            v.wait_listening(m)
            before = scrape(m)
            for name in ("vantor_udp_sessions_active", "vantor_udp_sessions_total"):
                assert value(before, name, listen=la) == 0, before
            for name in ("vantor_udp_datagrams_total", "vantor_udp_bytes_total"):
                for direction in ("upstream", "downstream"):
                    assert value(before, name, listen=la, direction=direction) == 0, before
            for reason in drops:
                assert value(before, "vantor_udp_dropped_datagrams_total", listen=la,
                             reason=reason) == 0, before
            # No connection series for a UDP entry.
            assert value(before, "vantor_connections_total", listen=la) is None, before
            # The probe has one session; a slow start may have made it send more than once.
            serving(v, port)
            base = wait_for(m, "vantor_udp_sessions_active", 1, listen=la)

            # Every probe answered and its reply counted, so that none counts after the base.
            def probes_answered():
                base.update(scrape(m))
                return (value(base, "vantor_udp_datagrams_total", listen=la, direction="upstream")
                        == value(base, "vantor_udp_datagrams_total", listen=la,
                                 direction="downstream"))

            wait_until(probes_answered, 10 * v.slack, "the probe's replies counted")

            def count(samples, name, **labels):
                return value(samples, name, listen=la, **labels) - value(base, name, listen=la,
                                                                         **labels)

            sizes = [0, 1, 1472, 9000, LARGEST]
            clients = [client(), client()]
            for i, size in enumerate(sizes):
                got, _ = ask(clients[i % 2], (LOCAL, port), b"d" * size, v.slack)
                assert len(got) == size
            # A reply can reach its client just before its count is stored.
            downstream = value(base, "vantor_udp_datagrams_total", listen=la,
                               direction="downstream") + len(sizes)
            wait_for(m, "vantor_udp_datagrams_total", downstream, listen=la,
                     direction="downstream")
            # Its bytes are stored after its datagram.
            got = wait_for(m, "vantor_udp_bytes_total",
                           value(base, "vantor_udp_bytes_total", listen=la,
                                 direction="downstream") + sum(sizes),
                           listen=la, direction="downstream")
            for direction in ("upstream", "downstream"):
                assert count(got, "vantor_udp_datagrams_total", direction=direction) == len(sizes)
                assert count(got, "vantor_udp_bytes_total", direction=direction) == sum(sizes)
            assert count(got, "vantor_udp_sessions_total") == 2, got
            assert value(got, "vantor_udp_sessions_active", listen=la) == 3, got
            for reason in drops:
                assert value(got, "vantor_udp_dropped_datagrams_total", listen=la,
                             reason=reason) == 0, got
            for c in clients:
                c.close()
            if not emulator and sys.platform.startswith("linux"):
                # A new `connect` keeps the entry, and so its counts (SIGHUP: Linux only).
                with UdpServer(echo) as other:
                    with open(v.config_path, "w", encoding="utf-8") as f:
                        f.write(text.replace(f'{LOCAL}:{upstream.port}"', f'{LOCAL}:{other.port}"'))
                    v.proc.send_signal(signal.SIGHUP)
                    v.wait_log("Reload done: 0 started, 0 stopped, 1 changed")
                    after = scrape(m)
                    for key, n in got.items():
                        if key[0].startswith("vantor_udp_"):
                            assert after.get(key) == n, (key, n, after.get(key))
            assert stopped(v) == 0


class OwnLoopback:
    """A network namespace of the test's own with its loopback's MTU at `mtu`; with `queue`, a
    loopback that sends at 100 Mbit/s through a queue (tbf) that holds every datagram sent until
    its turn, charged to its sender's send buffer meanwhile, so that a forwarder that receives
    a burst fills its upstream socket's buffer. Removed on exit, whatever happened inside."""

    def __init__(self, tag, mtu=1500, queue=False):
        tools = ("ip", "tc") if queue else ("ip",)
        if os.geteuid() != 0 or not all(shutil.which(t) for t in tools):
            raise Skip(f"needs root and {' and '.join(tools)} (iproute2) for a network namespace")
        self.name = f"vantor-{tag}-{os.getpid()}"
        self.mtu, self.queue = mtu, queue

    def run(self, *words):
        return subprocess.run(list(words), check=True, timeout=30, capture_output=True,
                              text=True).stdout

    def __enter__(self):
        add_namespace(self.name)
        try:
            self.run("ip", "-n", self.name, "link", "set", "lo", "mtu", str(self.mtu), "up")
            if self.queue:
                # A burst of 64 KiB lets every frame of the MTU through.
                queued = subprocess.run(["tc", "-n", self.name, "qdisc", "add", "dev", "lo",
                                         "root", "tbf", "rate", "100mbit", "burst", "64kb",
                                         "limit", "64mb"],
                                        capture_output=True, text=True, timeout=30)
                if queued.returncode != 0:
                    raise Skip(f"this machine has no tbf queue: {queued.stderr.strip()}")
        except BaseException:
            self.remove()
            raise
        return self

    def backlog(self):
        """The datagrams that the queue still holds."""
        out = self.run("tc", "-n", self.name, "-s", "qdisc", "show", "dev", "lo")
        return int(out.split("backlog ")[1].split()[1].rstrip("p"))

    def __exit__(self, *exc):
        self.remove()

    def remove(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)


# Linux's options that set a socket's buffer beyond the system's limit (root only); Python's
# socket module names neither.
SO_SNDBUFFORCE, SO_RCVBUFFORCE = 32, 33


# A burst of numbered datagrams, each its number over and over.
BURST, BURST_SIZE = 3000, 1000


def numbered(n):
    return n.to_bytes(4, "big") * (BURST_SIZE // 4)


def send_burst(ns, c, port, up, m, la):
    """Sends the burst from `c` to vantor on `port` and takes what reaches `up` until the
    queue is empty and vantor's counts hold still: (the counts, the datagrams received)."""
    received, counts = [], {}

    def scraped():
        try:
            return in_namespace(ns.name, lambda: scrape(m))
        except OSError:
            return None

    wait_until(lambda: scraped() is not None, 10, "the metrics endpoint")
    for n in range(BURST):
        c.sendto(numbered(n), (LOCAL, port))

    def settled():
        if ns.backlog() != 0:
            return False
        while True:
            try:
                received.append(up.recv(ROOM))
            except BlockingIOError:
                break
        got = scraped()
        if got is None:
            return False
        now = {r: value(got, "vantor_udp_dropped_datagrams_total", listen=la, reason=r)
               for r in ("send_buffer_full", "send_failed", "no_upstream")}
        now["up"] = value(got, "vantor_udp_datagrams_total", listen=la, direction="upstream")
        same = now == counts and now["up"] == len(received)
        counts.update(now)
        return same

    wait_until(settled, 60, "the burst to settle")
    return counts, received


def test_a_full_send_buffer_drops_and_counts(binary, emulator):
    """A burst larger than vantor's upstream send buffer (the client's own buffer is large):
    what does not fit is dropped and counted as send_buffer_full, and what went reaches the
    upstream whole, each datagram as sent, in order."""
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("network namespaces and tc are Linux's")
    with OwnLoopback("udpdrop", queue=True) as ns:
        def sockets():
            up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            up.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
            up.bind((LOCAL, 0))
            up.setblocking(False)
            c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            c.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, 64 << 20)
            c.bind((LOCAL, 0))
            return up, c, free_udp_port(), free_port()

        up, c, port, m = in_namespace(ns.name, sockets)
        la = f"{LOCAL}:{port}"
        text = (f'[metrics]\nlisten = "{LOCAL}:{m}"\n\n'
                + udp_config(la, f"{LOCAL}:{up.getsockname()[1]}"))
        # Vantor and this test on one processor: the queue then always hands its datagrams to
        # that processor's backlog, where two processors' backlogs could deliver them out of
        # the order they were sent in.
        cpus = os.sched_getaffinity(0)
        one = {min(cpus)}

        def start():
            enter_namespace(ns.name)
            os.sched_setaffinity(0, one)

        os.sched_setaffinity(0, one)
        try:
            with Vantor(binary, emulator, text, preexec=start) as v:
                v.wait_log("Starting")
                counts, received = send_burst(ns, c, port, up, m, la)
                assert stopped(v) == 0
        finally:
            os.sched_setaffinity(0, cpus)
            up.close()
            c.close()
    assert counts["send_buffer_full"] > 0, counts
    assert counts["send_failed"] == 0 and counts["no_upstream"] == 0, counts
    assert counts["up"] + counts["send_buffer_full"] <= BURST, counts
    numbers = [int.from_bytes(d[:4], "big") for d in received]
    for n, d in zip(numbers, received):
        assert d == numbered(n), f"datagram {n} changed on its way"
    later = [(a, b) for a, b in zip(numbers, numbers[1:]) if b <= a]
    assert not later, f"out of order or twice: {later[:5]}"
    assert numbers[0] == 0, numbers[:5]


def test_datagrams_above_the_path_mtu_pass_one_by_one(binary, emulator):
    """A run of datagrams of one size larger than the path's MTU, which the system will not
    cut from one message (it needs each to fit a frame): they go one by one instead, IP
    fragments them, and each arrives whole and in order."""
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("network namespaces are Linux's")
    count, size = 40, 1400
    with OwnLoopback("udpmtu", mtu=1280) as ns:
        def sockets():
            up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            up.bind((LOCAL, 0))
            up.settimeout(10)
            c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            c.bind((LOCAL, 0))
            return up, c, free_udp_port()

        up, c, port = in_namespace(ns.name, sockets)
        text = udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{up.getsockname()[1]}")
        try:
            with Vantor(binary, emulator, text, preexec=lambda: enter_namespace(ns.name)) as v:
                v.wait_log("Starting")
                burst = [bytes([n]) * size for n in range(count)]
                for data in burst:
                    c.sendto(data, (LOCAL, port))
                got = []
                while len(got) < count:
                    try:
                        got.append(up.recv(ROOM))
                    except socket.timeout:
                        break
                assert got == burst, f"{len(got)} of {count} came, {[d[0] for d in got][:20]}"
                assert stopped(v) == 0
        finally:
            up.close()
            c.close()


def test_dig_asks_dnsmasq_through_vantor(binary, emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("dig and dnsmasq are Linux programs")
    for tool in ("dig", "dnsmasq"):
        if not shutil.which(tool):
            raise Skip(f"{tool} is not installed (scripts/setup.sh test installs it)")
    # dnsmasq listens on TCP too.
    dns_port, port = free_tcp_and_udp_port(), free_udp_port()
    server = subprocess.Popen(
        [shutil.which("dnsmasq"), "--keep-in-foreground", "--conf-file=/dev/null", "--no-hosts",
         "--no-resolv", f"--port={dns_port}", f"--listen-address={LOCAL}", "--bind-interfaces",
         "--pid-file=", "--user=", "--address=/vantor.test/192.0.2.7", "--log-facility=-"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        with Vantor(binary, emulator, udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{dns_port}")) as v:
            v.wait_log("Starting")

            def dig(name):
                if server.poll() is not None:
                    raise AssertionError(f"dnsmasq ended: {server.stderr.read()}")
                return subprocess.run(
                    ["dig", f"@{LOCAL}", "-p", str(port), "+short", "+tries=1", "+time=2", name],
                    capture_output=True, text=True, timeout=30).stdout.strip()

            wait_until(lambda: dig("vantor.test") == "192.0.2.7", 20,
                       "dig's answer; vantor's log:\n" + "\n".join(v.log()))
            assert dig("www.vantor.test") == "192.0.2.7"
            assert stopped(v) == 0
    finally:
        server.terminate()
        server.wait(10)


def test_iperf3_sends_udp_through_vantor(binary, emulator):
    """iperf3's UDP test takes a TCP control connection and a UDP stream on one port: a TCP
    and a UDP entry share the listen address. Loss and rate are reported, not judged."""
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("iperf3 is run here as a Linux program")
    if not shutil.which("iperf3"):
        raise Skip("iperf3 is not installed (scripts/setup.sh test installs it)")
    import json

    server_port, port = free_tcp_and_udp_port(), free_tcp_and_udp_port()
    config = (f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{LOCAL}:{server_port}"\n\n'
              + udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{server_port}"))
    # Not a one-off server: the wait for vantor's listener is a connection of its own.
    server = subprocess.Popen(["iperf3", "-s", "-B", LOCAL, "-p", str(server_port)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        from procfs import listening_ports
        def server_listens():
            assert server.poll() is None, f"iperf3's server ended with {server.returncode}"
            return server_port in listening_ports(server.pid)

        wait_until(server_listens, 10, "iperf3's server")
        with Vantor(binary, emulator, config, args=("-l", "info")) as v:
            v.wait_listening(port)
            for _ in range(5):
                run = subprocess.run(["iperf3", "-c", LOCAL, "-p", str(port), "-u", "-b", "50M",
                                      "-t", "2", "-l", "1400", "-J"],
                                     capture_output=True, text=True, timeout=60)
                # iperf3's server serves one test at a time, and may still be ending its session
                # of the listener probe: it then turns the client away, and a moment later
                # takes it.
                turned_away = any(t in run.stdout + run.stderr for t in (
                    "busy", "unable to receive control message"))
                if not turned_away:
                    break
                time.sleep(0.5)
            assert run.returncode == 0, run.stdout + run.stderr
            end = json.loads(run.stdout)["end"]
            assert "sum" in end, run.stdout
            summary = end["sum"]
            assert summary["packets"] > 0, summary
            print(f"     iperf3 -u through vantor: {summary['bits_per_second'] / 1e6:.1f} Mbit/s, "
                  f"{summary['lost_packets']} of {summary['packets']} datagrams lost "
                  f"({summary['lost_percent']:.2f} %)", flush=True)
            assert stopped(v) == 0
    finally:
        server.kill()
        server.wait(10)


if __name__ == "__main__":
    main([test_datagrams_of_every_size_pass_intact,
          test_a_burst_passes_whole_and_in_order_both_ways,
          test_a_taken_address_is_logged_in_the_entrys_span,
          test_the_metrics_endpoint_counts_each_datagram,
          test_every_client_has_its_own_session,
          test_clients_spread_over_the_workers_sockets_and_keep_their_sessions,
          test_replies_come_from_the_address_the_client_sent_to,
          test_an_idle_session_ends_and_a_busy_one_stays,
          test_the_limit_ends_the_session_idle_the_longest,
          test_icmp_reports_end_only_their_session, test_allow_and_deny_apply_to_clients,
          test_a_reload_keeps_sessions_and_a_removed_entry_frees_its_address,
          test_a_full_send_buffer_drops_and_counts,
          test_datagrams_above_the_path_mtu_pass_one_by_one, test_dig_asks_dnsmasq_through_vantor,
          test_iperf3_sends_udp_through_vantor])
