"""UDP entries: datagrams of every size pass intact, every client address and port gets a
session of its own with its own upstream socket, replies come from the address the client sent
to, sessions end when idle, at the limit (the one idle the longest) or when their upstream
refuses, the listening socket serves on whatever ICMP reports come back, allow and deny apply,
a reload keeps the sessions of a kept entry, and real clients and servers (dig and dnsmasq,
iperf3) talk through it."""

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
from harness import LOCAL, Skip, Vantor, free_port, main, wait_until  # noqa: E402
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
                assert v.stop() == 0


def test_a_taken_address_is_logged_in_the_entrys_span(binary, emulator):
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind((LOCAL, 0))
    port = taken.getsockname()[1]
    try:
        with Vantor(binary, emulator, udp_config(f"{LOCAL}:{port}", f"{LOCAL}:9"),
                    env={"NO_COLOR": "1"}) as v:
            span = f'UDP{{listen="{LOCAL}:{port}" connect="{LOCAL}:9"}}: vantor::proxy: '
            v.wait_log(span + "Failed to start UdpSocket: ")
            assert v.count(span + "Starting"), "\n".join(v.log())
            assert v.stop() == 0
    finally:
        taken.close()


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
            assert v.stop() == 0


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
                assert v.stop() == 0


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
            assert v.stop() == 0


def test_the_limit_ends_the_session_idle_the_longest(binary, emulator):
    with UdpServer(tagged) as upstream:
        port = free_udp_port()
        config = udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{upstream.port}", "udp_max_sessions = 3")
        with Vantor(binary, emulator, config) as v:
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
            assert v.stop() == 0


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
        assert v.stop() == 0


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
            assert v.stop() == 0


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
            old, on_kept = client(), client()
            was = session_port(ask(old, (LOCAL, port), b"x", v.slack)[0])
            kept_was = session_port(ask(on_kept, (LOCAL, other), b"y", v.slack)[0])
            with open(v.config_path, "w", encoding="utf-8") as f:
                f.write(udp_config(f"{LOCAL}:{port}", f"{LOCAL}:{second.port}") + kept)
            v.proc.send_signal(signal.SIGHUP)
            v.wait_log("Reload done: 0 started, 0 stopped, 1 changed, 1 kept")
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
            assert session_port(ask(old, (LOCAL, port), b"x", v.slack)[0]) == was
            old.close()
            on_kept.close()
            assert v.stop() == 0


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
            assert v.stop() == 0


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
            assert v.stop() == 0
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
            assert v.stop() == 0
    finally:
        server.kill()
        server.wait(10)


if __name__ == "__main__":
    main([test_datagrams_of_every_size_pass_intact, test_a_taken_address_is_logged_in_the_entrys_span,
          test_the_metrics_endpoint_counts_each_datagram,
          test_every_client_has_its_own_session,
          test_replies_come_from_the_address_the_client_sent_to,
          test_an_idle_session_ends_and_a_busy_one_stays,
          test_the_limit_ends_the_session_idle_the_longest,
          test_icmp_reports_end_only_their_session, test_allow_and_deny_apply_to_clients,
          test_a_reload_keeps_sessions_and_a_removed_entry_frees_its_address,
          test_dig_asks_dnsmasq_through_vantor, test_iperf3_sends_udp_through_vantor])
