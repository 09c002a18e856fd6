"""Who the client is, end to end: allow and deny lists, the PROXY protocol header, and the
configuration errors of both, through the built binary on loopback."""

import os
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Server, Vantor, free_port, main, recv_all, reply_after_end,  # noqa: E402
                     run_once, wait_until)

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


if __name__ == "__main__":
    main([value for name, value in list(globals().items()) if name.startswith("test_")])
