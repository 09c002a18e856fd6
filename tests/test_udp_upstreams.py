"""UDP entries with several upstreams: each new session chooses one by the entry's rule and
keeps it for all its datagrams; an upstream that answers with port unreachable ends its session
and is skipped by the next ones; client_address keeps each client address on one upstream."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import LOCAL, Vantor, main  # noqa: E402
from test_udp import ROOM, UdpServer, ask, client, free_udp_port, serving  # noqa: E402


def named(name):
    """An upstream that answers each datagram with its name before it."""
    return lambda data, sender: name + b":" + data


def group_config(port, upstream_ports, extra=""):
    connect = ", ".join(f'"{LOCAL}:{p}"' for p in upstream_ports)
    return (f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = [{connect}]\nprotocol = "udp"\n'
            f"{extra}\n")


def answerer(reply):
    return reply.split(b":", 1)[0]


def test_round_robin_spreads_sessions_over_three_upstreams(binary, emulator):
    with UdpServer(named(b"a")) as a, UdpServer(named(b"b")) as b, \
            UdpServer(named(b"c")) as c:
        port = free_udp_port()
        with Vantor(binary, emulator, group_config(port, [a.port, b.port, c.port])) as v:
            serving(v, port)  # the probe's session went to "a"
            clients = [client() for _ in range(6)]
            got = [answerer(ask(s, (LOCAL, port), b"hello", v.slack)[0]) for s in clients]
            assert got == [b"b", b"c", b"a", b"b", b"c", b"a"], got
            # Each session keeps its upstream.
            again = [answerer(ask(s, (LOCAL, port), b"again", v.slack)[0]) for s in clients]
            assert again == got, (got, again)
            for s in clients:
                s.close()
            assert v.stop() == 0


def test_a_down_upstream_ends_its_session_and_is_skipped(binary, emulator):
    down = free_udp_port()
    with UdpServer(named(b"a")) as a, UdpServer(named(b"c")) as c:
        port = free_udp_port()
        with Vantor(binary, emulator, group_config(port, [a.port, down, c.port])) as v:
            serving(v, port)  # the probe's session went to "a"
            refused = client()
            refused.sendto(b"to nobody", (LOCAL, port))
            # Linux's text; Windows reports the refusal in words of its own.
            why = "" if emulator else "Connection refused (os error 111))"
            v.wait_log(f"Session {LOCAL}:{refused.getsockname()[1]} -> {LOCAL}:{port} -> "
                       f"{LOCAL}:{down} ended ({why}")
            v.wait_log(f"Upstream {LOCAL}:{down} of {LOCAL}:{port} is down: ")
            # The client's next datagram starts a session elsewhere, and so do new clients'.
            assert answerer(ask(refused, (LOCAL, port), b"anew", v.slack)[0]) in (b"a", b"c")
            others = [client() for _ in range(6)]
            got = [answerer(ask(s, (LOCAL, port), b"hello", v.slack)[0]) for s in others]
            assert sorted(set(got)) == [b"a", b"c"], got
            assert v.count(f"started, upstream {LOCAL}:{down}") == 1, "\n".join(v.log())
            for s in others + [refused]:
                s.close()
            assert v.stop() == 0


def test_client_address_keeps_a_client_on_one_upstream(binary, emulator):
    with UdpServer(named(b"a")) as a, UdpServer(named(b"b")) as b, \
            UdpServer(named(b"c")) as c:
        port = free_udp_port()
        config = group_config(port, [a.port, b.port, c.port], 'balance = "client_address"')
        with Vantor(binary, emulator, config) as v:
            serving(v, port)
            used = set()
            for last in range(2, 10):
                address = f"127.0.0.{last}"
                sockets = [client(address) for _ in range(3)]
                got = {answerer(ask(s, (LOCAL, port), b"hi", v.slack)[0]) for s in sockets}
                assert len(got) == 1, f"{address} went to {sorted(got)}"
                used |= got
                for s in sockets:
                    s.close()
            assert len(used) > 1, "every client address went to one upstream"
            assert v.stop() == 0


if __name__ == "__main__":
    main([test_round_robin_spreads_sessions_over_three_upstreams,
          test_a_down_upstream_ends_its_session_and_is_skipped,
          test_client_address_keeps_a_client_on_one_upstream])
