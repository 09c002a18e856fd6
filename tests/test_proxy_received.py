"""vantor behind a load balancer (accept_proxy_protocol): PROXY headers from a real HAProxy
(send-proxy and send-proxy-v2) reach the upstream as the right client through vantor's own
proxy_protocol, allow and deny judge the header's client, and a header from an unlisted
sender, no header, a slow, truncated, malformed or too long one are refused; bytes in the
header's segment are the client's first; a v2 LOCAL header is served as the balancer itself;
a reload changes the key for new connections only; bad values are configuration errors."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Server, Skip, Vantor, echo, free_port, main, recv_all,  # noqa: E402
                     run_once, wait_until)

from harness import LOCAL  # noqa: E402

SIG = b"\r\n\r\n\x00\r\nQUIT\n"
# The addresses of the HAProxy cases: HAProxy connects to vantor from BALANCER, and clients
# come from SERVED and DENIED.
BALANCER, SERVED, DENIED = "127.0.0.3", "127.0.0.5", "127.0.0.6"


def recv_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError(f"the stream ended after {data!r}")
        data += chunk
    return data


def take_header(conn):
    """Reads the PROXY header vantor sends its upstream: (source, destination) as (address,
    port) pairs, or None for one that names no addresses."""
    head = recv_exact(conn, 5)
    if head == b"PROXY":
        line = head
        while not line.endswith(b"\r\n"):
            line += recv_exact(conn, 1)
        words = line.decode().split()
        if words[1] == "UNKNOWN":
            return None
        return (words[2], int(words[4])), (words[3], int(words[5]))
    fixed = head + recv_exact(conn, 11)
    assert fixed[:12] == SIG, fixed
    body = recv_exact(conn, struct.unpack(">H", fixed[14:16])[0])
    family = {0x11: (socket.AF_INET, 4), 0x21: (socket.AF_INET6, 16)}.get(fixed[13])
    if family is None:
        return None
    af, n = family
    ports = struct.unpack(">HH", body[2 * n:2 * n + 4])
    return ((socket.inet_ntop(af, body[:n]), ports[0]),
            (socket.inet_ntop(af, body[n:2 * n]), ports[1]))


class Upstream(Server):
    """An upstream that takes vantor's PROXY header, records it, and echoes the rest."""

    def __init__(self):
        self.headers = []
        self.lock = threading.Lock()
        super().__init__(self.serve)

    def serve(self, conn):
        header = take_header(conn)
        with self.lock:
            self.headers.append(header)
        echo(conn)

    def seen(self):
        with self.lock:
            return list(self.headers)


def entry(port, upstream_port, extra):
    return (f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{LOCAL}:{upstream_port}"\n'
            f'{extra}\n\n')


def exchange(port, pieces, source=LOCAL, payload=b""):
    """Connects from `source`, sends `pieces` (a pause apart), then `payload`, half-closes and
    reads to the end: what came back, b"" for a connection that was closed or reset."""
    with socket.socket() as c:
        c.settimeout(20)
        c.bind((source, 0))
        c.connect((LOCAL, port))
        try:
            for i, piece in enumerate(pieces):
                if i:
                    threading.Event().wait(0.05)
                c.sendall(piece)
            c.sendall(payload)
            c.shutdown(socket.SHUT_WR)
            return recv_all(c), c.getsockname()
        except OSError:
            return b"", c.getsockname()


def v1(source, destination):
    return (f"PROXY TCP4 {source[0]} {destination[0]} {source[1]} {destination[1]}\r\n"
            .encode())


def v2(source, destination, tlvs=b""):
    addresses = (socket.inet_aton(source[0]) + socket.inet_aton(destination[0])
                 + struct.pack(">HH", source[1], destination[1]))
    body = addresses + tlvs
    return SIG + b"\x21\x11" + struct.pack(">H", len(body)) + body


CLIENT, FRONT = ("192.0.2.7", 5000), ("198.51.100.1", 443)
LOCAL_HEADER = SIG + b"\x20\x00\x00\x00"


def refusal_line(v, text):
    v.wait_log(text)
    line = [x for x in v.log() if text in x][0]
    assert "DEBUG" in line, line
    return line


def test_headers_from_the_test_itself(binary, emulator):
    # (pieces, payload, the client the upstream is told about: None for the connection's own,
    # or the refusal's line)
    cases = [
        ([v1(CLIENT, FRONT) + b"hello"], b"", CLIENT),
        ([v2(CLIENT, FRONT, b"\x04\x00\x03abc") + b"hel"], b"lo", CLIENT),
        ([b"PROXY TCP4 192.0", b".2.7 198.51.100.1 5000 443\r", b"\nhel"], b"lo", CLIENT),
        ([LOCAL_HEADER + b"hello"], b"", None),
        ([b"hello"], b"", "refused by {listen}: no PROXY header"),
        ([b"PROXY TCP4 192.0.2"], b"",
         "refused by {listen}: closed after 18 bytes of a PROXY header"),
        ([b"PROXY TCP4 192.0.2.7 198.51.100.1 5000\r\n"], b"hello",
         "refused by {listen}: malformed PROXY header: not a protocol, two addresses and two "
         "ports"),
        ([b"PROXY UNKNOWN " + b"x" * 150], b"",
         "refused by {listen}: PROXY header longer than 107 bytes"),
    ]
    with Upstream() as up:
        port = free_port()
        config = entry(port, up.port, f'accept_proxy_protocol = ["{LOCAL}/32"]\n'
                                      'proxy_protocol = "v1"')
        with Vantor(binary, emulator, config) as v:
            v.wait_log("Starting")
            wait_until(lambda: probe(port), 10 * v.slack, f"a listener on port {port}")
            listen = f"{LOCAL}:{port}"
            for pieces, payload, want in cases:
                served = want is None or isinstance(want, tuple)
                before = len(up.seen())
                got, me = exchange(port, pieces, payload=payload)
                if not served:
                    assert got == b"", (pieces, got)
                    refusal_line(v, f"Downstream {me[0]}:{me[1]} " + want.format(listen=listen))
                    assert len(up.seen()) == before, up.seen()
                    continue
                assert got == b"hello", (pieces, got)
                told = up.seen()[before]
                if want is None:
                    assert told == (me, (LOCAL, port)), told
                    v.wait_log(f"Downstream {me[0]}:{me[1]} connected to {listen}")
                else:
                    assert told == (want, FRONT), told
                    v.wait_log(f"Downstream {want[0]}:{want[1]} connected to {listen} through "
                               f"{me[0]}:{me[1]}")
                    v.wait_log(f"{want[0]}:{want[1]} -> {listen} -> {LOCAL}:{up.port} "
                               "connections closed")
            # The header is not counted: each served client sent five bytes after it.
            v.wait_log("Connection closed.", count=4)
            closed = [x for x in v.log() if "Connection closed." in x]
            assert len(closed) == 4 and all(
                "Client->Server: 5 bytes, Server->Client: 5 bytes" in x for x in closed), closed


def probe(port):
    """True once something accepts on `port`: the probe sends nothing, and vantor refuses it
    once it has waited for the header."""
    try:
        socket.create_connection((LOCAL, port), timeout=1).close()
        return True
    except OSError:
        return False


def test_only_listed_balancers(binary, emulator):
    with Upstream() as up:
        port = free_port()
        config = entry(port, up.port, 'accept_proxy_protocol = ["10.0.0.0/8", "::1"]')
        with Vantor(binary, emulator, config) as v:
            wait_until(lambda: probe(port), 10 * v.slack, f"a listener on port {port}")
            got, me = exchange(port, [v1(CLIENT, FRONT) + b"hello"])
            assert got == b"", got
            refusal_line(v, f"Downstream {me[0]}:{me[1]} refused by {LOCAL}:{port}: not a "
                            "balancer that accept_proxy_protocol lists")
            assert up.seen() == [], up.seen()


def test_a_slow_header_is_refused_after_three_seconds(binary, emulator):
    with Upstream() as up:
        port = free_port()
        config = entry(port, up.port, f'accept_proxy_protocol = ["{LOCAL}"]')
        with Vantor(binary, emulator, config) as v:
            wait_until(lambda: probe(port), 10 * v.slack, f"a listener on port {port}")
            with socket.socket() as c:
                c.settimeout(10 * v.slack)
                c.connect((LOCAL, port))
                c.sendall(b"PROXY TCP4 192.0.2.7 ")
                try:
                    rest = recv_all(c)  # vantor closes it at the deadline
                except socket.timeout:
                    raise AssertionError("the slow header was not refused:\n"
                                         + "\n".join(v.log()))
                assert rest == b"", rest
                me = c.getsockname()
            refusal_line(v, f"Downstream {me[0]}:{me[1]} refused by {LOCAL}:{port}: no whole "
                            "PROXY header within 3 s")
            assert up.seen() == [], up.seen()


def require_haproxy():
    """HAProxy, a Linux program, runs beside the program under test, under Wine too: both
    share the machine's loopback."""
    if not sys.platform.startswith("linux"):
        raise Skip("HAProxy is Debian's package, on Linux")
    program = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/usr/local/sbin")
    if not program:
        raise Skip("haproxy is not installed (scripts/setup.sh test installs it)")
    return program


class HAProxy:
    """HAProxy on loopback: each (listen port, vantor port, option) is a listener whose
    connections go to vantor from BALANCER with that option (send-proxy or send-proxy-v2)."""

    def __init__(self, program, routes):
        self.dir = tempfile.TemporaryDirectory(prefix="vantor-haproxy-")
        config = os.path.join(self.dir.name, "haproxy.cfg")
        body = ("global\n  nbthread 1\ndefaults\n  mode tcp\n  timeout connect 5s\n"
                "  timeout client 30s\n  timeout server 30s\n")
        for i, (listen, target, option) in enumerate(routes):
            body += (f"listen l{i}\n  bind {LOCAL}:{listen}\n"
                     f"  server s {LOCAL}:{target} {option} source {BALANCER}\n")
        with open(config, "w", encoding="utf-8") as f:
            f.write(body)
        self.proc = subprocess.Popen([program, "-db", "-f", config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.ports = [listen for listen, _, _ in routes]

    def __enter__(self):
        import procfs

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError("haproxy ended: " + self.proc.stdout.read().decode())
            return set(self.ports) <= set(procfs.listening_ports(self.proc.pid))

        wait_until(listening, 10, "haproxy's listeners")
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.dir.cleanup()


def test_haproxy_headers_reach_the_upstream_as_the_client(binary, emulator):
    program = require_haproxy()
    with Upstream() as up:
        # send-proxy reaches an entry that sends v2 upstream, send-proxy-v2 one that sends v1.
        ports = [free_port() for _ in range(4)]
        front_v1, front_v2, vantor_v2, vantor_v1 = ports
        rules = f'accept_proxy_protocol = ["{BALANCER}"]\ndeny = ["{DENIED}"]\n'
        config = (entry(vantor_v2, up.port, rules + 'proxy_protocol = "v2"')
                  + entry(vantor_v1, up.port, rules + 'proxy_protocol = "v1"'))
        with Vantor(binary, emulator, config) as v:
            v.wait_log("Starting", count=2)
            wait_until(lambda: probe(vantor_v1) and probe(vantor_v2), 10 * v.slack,
                       "vantor's listeners")
            routes = [(front_v1, vantor_v2, "send-proxy"), (front_v2, vantor_v1, "send-proxy-v2")]
            with HAProxy(program, routes):
                for front, target in ((front_v1, vantor_v2), (front_v2, vantor_v1)):
                    before = len(up.seen())
                    got, me = exchange(front, [b"hello"], source=SERVED)
                    assert got == b"hello", got
                    assert up.seen()[before] == (me, (LOCAL, front)), (up.seen(), me)
                    v.wait_log(f"Downstream {me[0]}:{me[1]} connected to {LOCAL}:{target} "
                               f"through {BALANCER}:")
                    got, denied = exchange(front, [b"hello"], source=DENIED)
                    assert got == b"", got
                    refusal_line(v, f"Downstream {denied[0]}:{denied[1]} refused by the allow "
                                    f"and deny lists of {LOCAL}:{target}")
                    assert len(up.seen()) == before + 1, up.seen()


def test_reload_changes_the_key_for_new_connections_only(binary, emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("SIGHUP is the reload request of the Linux program")
    from test_reload import reload_and_wait, rewrite, wait_reload_ready

    with Upstream() as up:
        port = free_port()
        with Vantor(binary, emulator, entry(port, up.port, 'proxy_protocol = "v1"')) as v:
            wait_until(lambda: probe(port), 10, f"a listener on port {port}")
            v.wait_log("connections closed")  # the probe's
            wait_reload_ready(v)
            before = len(up.seen())
            live = socket.create_connection((LOCAL, port), timeout=10)
            try:
                live.sendall(b"before")
                wait_until(lambda: len(up.seen()) == before + 1, 10,
                           "the live connection upstream")
                rewrite(v, entry(port, up.port, f'accept_proxy_protocol = ["{LOCAL}"]\n'
                                                'proxy_protocol = "v1"'))
                reload_and_wait(v, "Reload done: 0 started, 0 stopped, 1 changed", 1)
                # The live connection began without a header and goes on without one.
                live.sendall(b" and after")
                live.shutdown(socket.SHUT_WR)
                assert recv_all(live) == b"before and after"
            finally:
                live.close()
            got, _ = exchange(port, [b"hello"])
            assert got == b"", got
            got, _ = exchange(port, [v1(CLIENT, FRONT) + b"hello"])
            assert got == b"hello", got
            assert up.seen()[-1] == (CLIENT, FRONT), up.seen()


def test_bad_values_are_configuration_errors(binary, emulator):
    cases = [
        ('accept_proxy_protocol = ["lb.example"]',
         'invalid value: string "lb.example", expected an IP address or CIDR range', "26"),
        ('accept_proxy_protocol = ["10.0.0.0/8", "10.0.0.0/33"]',
         'invalid value: string "10.0.0.0/33", expected a prefix length of at most 32 for an '
         'IPv4 address', "40"),
        ('accept_proxy_protocol = "10.0.0.0/8"',
         'invalid type: string "10.0.0.0/8", expected a sequence', "25"),
        ('accept_proxy_protocol = true', 'invalid type: boolean `true`, expected a sequence',
         "25"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for i, (line, reason, column) in enumerate(cases):
            path = os.path.join(tmp, f"bad{i}.toml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(entry(1, 2, line))
            code, _, err = run_once(binary, emulator, ["-c", path])
            assert code == 1, (line, code, err)
            words = " ".join(err.split())
            assert f"TOML parse error at line 4, column {column}" in err, (line, err)
            assert reason in words, (line, err)
            assert f"4 | {line}" in err, (line, err)
            # The carets stand under the value, which starts at `column`.
            carets = next(x for x in err.splitlines() if x.strip().startswith("|") and "^" in x)
            assert carets.index("^") - carets.index("|") == 1 + int(column), (line, err)


if __name__ == "__main__":
    main([value for name, value in list(globals().items()) if name.startswith("test_")])
