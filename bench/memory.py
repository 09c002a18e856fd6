"""Memory per connection: connections held open, each proven established end to end."""
import socket
import time
from dataclasses import dataclass
from typing import Optional

from harness import LOCAL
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


@dataclass
class Held:
    """What holding connections open showed: the growth of the forwarder's memory per
    connection, and of another process's (Wine's server) if one was named; the seconds the
    connects took; how many connections were proven at the start and, for requests, again at
    the end (None if not asked for)."""
    kib: float
    also_kib: float
    connect_s: float
    first: int
    last: Optional[int]


def measure_idle_memory(port, pid, count=IDLE_CONNECTIONS, proof=exchange, also=None,
                        again=False):
    """Holds `count` connections open through the forwarder `pid` listening on `port`, each
    proven established end to end by `proof` (a request and its reply, or for hold.exe its
    byte), and measures what they cost it and the process `also`: a Held. With `again`, the
    requests are made once more once the memory is measured."""
    before, also_before = pss_kib(pid), pss_kib(also) if also else 0
    socks = []
    try:
        started = time.monotonic()
        for _ in range(count):
            s = socket.create_connection((LOCAL, port), timeout=5)
            socks.append(s)
        connected = time.monotonic() - started
        first = proof(socks)
        time.sleep(0.5)
        after, also_after = pss_kib(pid), pss_kib(also) if also else 0
        last = exchange(socks) if again else None
    finally:
        for s in socks:
            s.close()
    return Held((after - before) / count, (also_after - also_before) / count, connected, first,
                last)
