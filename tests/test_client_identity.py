"""Who the client is, end to end: allow and deny lists, the PROXY protocol header, and the
configuration errors of both, through the built binary on loopback."""

import os
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Server, Skip, Vantor, echo, free_port, main, recv_all,  # noqa: E402
                     reply_after_end, run_once, wait_until)

from harness import LOCAL  # noqa: E402


def entry(port, upstream, extra):
    return f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{upstream}"\n{extra}\n'


def connect_from(source, port):
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect((LOCAL, port))
    return s


def test_header_then_the_clients_bytes(binary, emulator):
    received = []
    with Server(reply_after_end(b"reply", received)) as up:
        port = free_port()
        upstream = f"{LOCAL}:{up.port}"
        with Vantor(binary, emulator, entry(port, upstream, 'proxy_protocol = "v1"')) as v:
            v.wait_listening(port)
            wait_until(lambda: len(received) == 1, 10, "the probe connection to end")
            with connect_from(LOCAL, port) as c:
                c.sendall(b"hello")
                c.shutdown(socket.SHUT_WR)
                assert recv_all(c) == b"reply"
                sport = c.getsockname()[1]
            wait_until(lambda: len(received) == 2, 10, "the upstream to read the connection")
            want = f"PROXY TCP4 {LOCAL} {LOCAL} {sport} {port}\r\n".encode() + b"hello"
            assert received[1] == want, received[1]
            v.wait_log("Connection closed. Client->Server: 5 bytes, Server->Client: 5 bytes")


def test_refused_client_never_reaches_the_upstream(binary, emulator):
    received = []
    with Server(reply_after_end(b"reply", received)) as up:
        port = free_port()
        upstream = f"{LOCAL}:{up.port}"
        rules = 'allow = ["127.0.0.0/8"]\ndeny = ["127.0.0.2"]'
        with Vantor(binary, emulator, entry(port, upstream, rules)) as v:
            v.wait_listening(port)
            wait_until(lambda: len(received) == 1, 10, "the probe connection to end")
            with connect_from("127.0.0.2", port) as c:
                try:
                    c.sendall(b"hello")
                    assert recv_all(c) == b""
                except ConnectionResetError:
                    pass
            v.wait_log(f"refused by the allow and deny lists of {LOCAL}:{port}")
            line = [x for x in v.log() if " refused by " in x][0]
            assert "DEBUG" in line and "Downstream 127.0.0.2:" in line, line
            assert len(received) == 1, received


def test_bad_values_are_configuration_errors(binary, emulator):
    cases = [
        ('proxy_protocol = "v3"', 'invalid value: string "v3", expected `v1` or `v2`'),
        ('allow = ["10.0.0.0/33"]',
         'invalid value: string "10.0.0.0/33", expected a prefix length of at most 32 for an '
         'IPv4 address'),
        ('deny = ["nowhere"]', 'invalid value: string "nowhere", expected an IP address or CIDR '
         'range'),
        ('allow = "10.0.0.1"', 'invalid type: string "10.0.0.1", expected a sequence'),
        ('allow = ["fe80::1%no-such-interface"]',
         'invalid value: string "fe80::1%no-such-interface", expected a zone that is an '
         'interface index or the name of a network interface of this machine'),
        ('deny = ["10.0.0.1%2"]', 'invalid value: string "10.0.0.1%2", expected a zone only on '
         'a link-local IPv6 range (within fe80::/10)'),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for i, (line, reason) in enumerate(cases):
            path = os.path.join(tmp, f"bad{i}.toml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(entry(1, "127.0.0.1:2", line))
            code, _, err = run_once(binary, emulator, ["-c", path])
            assert code == 1, (line, code, err)
            # The report wraps long lines to the terminal's width.
            words = " ".join(err.split())
            assert "TOML parse error at line 4, column " in err, (line, err)
            assert reason in words, (line, err)
            assert f"4 | {line}" in err, (line, err)


def try_client(address, port, scope=0):
    """Connects to `address`, sends a line and half-closes: what came back (b"" for a client
    refused after its connect), or None when the connect itself failed."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    target = (address, port, 0, scope) if family == socket.AF_INET6 else (address, port)
    with socket.socket(family) as c:
        c.settimeout(10)
        try:
            c.connect(target)
        except OSError:
            return None
        try:
            c.sendall(b"hello")
            c.shutdown(socket.SHUT_WR)
            return recv_all(c)
        except OSError:  # refused: reset, or closed before the shutdown
            return b""


def free_ports(count, host):
    """`count` distinct ports that nothing listens on right now at `host` (for "::", in both
    families where [::] takes IPv4 too): each is held until all are found."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            held.append(s)
            s.bind((host, 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def entries(listen_host, rules, upstream):
    """One entry on `listen_host` for each text of `rules`: their ports, and the file."""
    ports = free_ports(len(rules), listen_host.strip("[]"))
    text = "".join(f'[[proxy]]\nlisten = "{listen_host}:{port}"\nconnect = "{upstream}"\n{r}\n\n'
                   for port, r in zip(ports, rules))
    return ports, text


def wait_refusal(v, client, listen):
    """Waits for the DEBUG line that refuses `client` (its address as the log writes it) on
    `listen`."""
    def logged():
        return any(f"Downstream {client}:" in x
                   and x.endswith(f" refused by the allow and deny lists of {listen}")
                   for x in v.log())

    wait_until(logged, 10 * v.slack, f"{client} refused on {listen}:\n" + "\n".join(v.log()))


# (rules, served): a range of mapped addresses is the IPv4 range it maps, wider IPv6 ranges
# (::/0) hold no IPv4 client.
MAPPED_CASES = [
    ('deny = ["::ffff:127.0.0.1"]', False),
    ('deny = ["::ffff:0.0.0.0/96"]', False),
    ('deny = ["::ffff:10.0.0.0/104"]', True),
    ('allow = ["::ffff:127.0.0.0/104"]', True),
    ('allow = ["::ffff:127.0.0.0/104"]\ndeny = ["::/0"]', True),
    ('allow = ["::1"]', False),
]


def check_mapped_cases(v, host, ports, log_host):
    for port, (rules, served) in zip(ports, MAPPED_CASES):
        got = try_client(LOCAL, port)
        assert got == (b"hello" if served else b""), (rules, got)
        if not served:
            wait_refusal(v, log_host, f"{host}:{port}")


def test_mapped_ranges_judge_clients_of_an_ipv4_socket(binary, emulator):
    with Server(echo) as up:
        ports, config = entries(LOCAL, [c[0] for c in MAPPED_CASES], f"{LOCAL}:{up.port}")
        with Vantor(binary, emulator, config) as v:
            for port in ports:
                v.wait_listening(port)
            check_mapped_cases(v, LOCAL, ports, LOCAL)


def test_mapped_ranges_judge_ipv4_clients_of_a_dual_stack_socket(binary, emulator):
    with Server(echo) as up:
        ports, config = entries("[::]", [c[0] for c in MAPPED_CASES], f"{LOCAL}:{up.port}")
        with Vantor(binary, emulator, config) as v:
            for port in ports:
                wait_until(lambda: try_client("::1", port) is not None, 10 * v.slack,
                           f"a listener on [::]:{port}")
            if try_client(LOCAL, ports[2]) is None:
                raise Skip("[::]:P takes no IPv4 client here (IPv6 only is the system's default "
                           "on Windows), so none arrives v4-mapped")
            check_mapped_cases(v, "[::]", ports, f"[::ffff:{LOCAL}]")


def test_zones_name_the_link_of_a_link_local_client(binary, emulator):
    # In a namespace with a veth pair, fe80::a reaches [::]:P from two links: a connect to
    # fe80::a%vta stays on vta, one to fe80::b%vta crosses the pair and arrives on vtb. fe80::b
    # comes from vtb.
    from test_sockets import LinkLocalPair, enter_namespace, in_namespace

    if emulator:
        raise Skip("Wine's sockets are made by its server, which runs outside the test's "
                   "network namespace")
    with LinkLocalPair("zones") as ns:
        def upstream_socket():
            s = socket.socket()
            s.bind((LOCAL, 0))
            s.listen(16)
            return s, socket.if_nametoindex(ns.a), socket.if_nametoindex(ns.b)

        up_sock, ia, ib = in_namespace(ns.name, upstream_socket)
        # (destination, its scope, the client as the log writes it)
        clients = [("fe80::a", ia, f"[fe80::a%{ia}]"), ("fe80::b", ia, f"[fe80::a%{ib}]"),
                   ("fe80::b", ib, f"[fe80::b%{ib}]")]
        # (rules, served: each client in turn)
        cases = [
            (f'allow = ["fe80::a%{ns.a}"]', (True, False, False)),
            (f'allow = ["fe80::a%{ns.b}"]', (False, True, False)),
            (f'allow = ["fe80::/64%{ns.b}"]', (False, True, True)),
            (f'deny = ["fe80::/10%{ia}"]', (False, True, True)),
            (f'allow = ["fe80::%{ib}/64"]\ndeny = ["fe80::b/128%{ns.b}"]', (False, True, False)),
            ('allow = ["fe80::a"]', (True, True, False)),  # no zone: every link
        ]
        up = Server(echo, up_sock)
        try:
            ports, config = entries("[::]", [c[0] for c in cases],
                                    f"{LOCAL}:{up_sock.getsockname()[1]}")
            with Vantor(binary, emulator, config,
                        preexec=lambda: enter_namespace(ns.name)) as v:
                def client(address, port, scope):
                    return in_namespace(ns.name, lambda: try_client(address, port, scope))

                for port in ports:
                    wait_until(lambda: client("::1", port, 0) is not None, 10,
                               f"a listener on [::]:{port}")
                for port, (rules, served) in zip(ports, cases):
                    for (address, scope, logged), want in zip(clients, served):
                        got = client(address, port, scope)
                        assert got == (b"hello" if want else b""), (rules, address, scope, got)
                        if not want:
                            wait_refusal(v, logged, f"[::]:{port}")
                v.wait_ctrl_c_ready()
                assert v.stop() == 0
        finally:
            up.close()


if __name__ == "__main__":
    main([value for name, value in list(globals().items()) if name.startswith("test_")])
