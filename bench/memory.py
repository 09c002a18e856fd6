"""Memory per connection: connections held open, each proven established end to end."""
import socket
import time

from procfs import pss_kib

IDLE_CONNECTIONS = 2000


def held(socks):
    """The count of connections whose two sockets hold.exe reports held (one byte each)."""
    count = 0
    for s in socks:
        try:
            count += s.recv(1) == b"h"
        except OSError:
            pass
    return count


def exchange(socks):
    """A request for 1 KiB on every connection, then every reply read; the count answered."""
    for s in socks:
        s.sendall(b"GET /1k HTTP/1.1\r\nHost: x\r\n\r\n")
    answered = 0
    for s in socks:
        got = b""
        while b"\r\n\r\n" not in got or len(got) < 1024:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        answered += b"\r\n\r\n" in got and len(got) >= 1024
    return answered


def measure_idle_memory(port, pid, count=IDLE_CONNECTIONS, details=None, proof=exchange,
                        also=None):
    """The growth of the forwarder's memory per connection while `count` connections are held
    open, each proven established end to end by `proof`: a request and its reply, or for
    hold.exe its byte. With `details` (a dict), also the seconds the connects took and how many
    connections were proven at the start and, for requests, again at the end, and with `also`
    (the PID of another process: Wine's server) that process's growth per connection."""
    before, also_before = pss_kib(pid), pss_kib(also) if also else 0
    socks = []
    try:
        started = time.monotonic()
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            socks.append(s)
        connected = time.monotonic() - started
        first = proof(socks)
        time.sleep(0.5)
        after, also_after = pss_kib(pid), pss_kib(also) if also else 0
        if details is not None:
            details.update(connect_s=connected, first=first,
                           also_kib=(also_after - also_before) / count,
                           last=exchange(socks) if proof is exchange else None)
    finally:
        for s in socks:
            s.close()
    return (after - before) / count
