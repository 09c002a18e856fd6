"""The UDP rows: datagrams of 64 and 1 400 bytes flooded through each peer by bench/udp_flood.c
from a few client sockets at once (each a session of its own), in two sending processes (one
alone cannot keep a forwarder busy on loopback, where a send also pays for the delivery),
counted by its sink behind the peer; the datagrams per second the sink received and the
forwarder's CPU per datagram it carried."""
import os
import subprocess
import sys
from dataclasses import dataclass

from ports import UDP_SINK_PORT
from procfs import cpu_seconds

SIZES = (64, 1400)
SENDERS = 2
FLOWS = 2  # per sender, unless the run asks for more
# The sink ends once no datagram came for this long after the first.
QUIET_MS = 300


def build_flood(tmp):
    """Compiles bench/udp_flood.c into `tmp` and returns the program's path."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "udp_flood.c")
    program = os.path.join(tmp, "udp_flood")
    subprocess.run(["cc", "-O2", "-o", program, source], check=True, timeout=60)
    return program


@dataclass
class Flood:
    sent: int
    received: int
    seconds: float
    unordered: int
    cut: int


def pinned(cmd, cpus):
    return ["taskset", "-c", cpus, *cmd] if cpus else cmd


def flood_once(flood, port, size, seconds, cpus=None, flows=FLOWS):
    """One flood through `port` to the sink, the load on the processors `cpus` if given, from
    `flows` client sockets in each sender."""
    sink = subprocess.Popen(pinned([flood, "sink", str(UDP_SINK_PORT), str(QUIET_MS)], cpus),
                            stdout=subprocess.PIPE, text=True)
    try:
        if sink.stdout.readline().strip() != "ready":
            raise RuntimeError("the UDP sink did not start")
        senders = [subprocess.Popen(pinned([flood, "send", str(port), str(size), str(seconds),
                                            str(flows), str(i * flows)], cpus),
                                    stdout=subprocess.PIPE, text=True)
                   for i in range(SENDERS)]
        sent = sum(int(s.communicate(timeout=seconds + 30)[0]) for s in senders)
        out, _ = sink.communicate(timeout=60 + seconds)
    finally:
        if sink.poll() is None:
            sink.kill()
            sink.wait()
    received, first, last, unordered, cut = (int(x) for x in out.split())
    return Flood(sent, received, max(last - first, 1) / 1e9, unordered, cut)


def udp_round(name, port, pid, seconds, flood, cpus, add, flows=FLOWS):
    """Runs the UDP loads once through the peer `name` on `port` and gives each value to
    add(metric, value); `pid` is None for the direct path, which has no CPU rows."""
    for size in SIZES:
        c0 = cpu_seconds(pid) if pid else 0
        try:
            r = flood_once(flood, port, size, seconds, cpus, flows)
        except (RuntimeError, OSError, ValueError, subprocess.SubprocessError) as e:
            print(f"  {name}: UDP {size} B: {e}", file=sys.stderr)
            continue
        if r.unordered or r.cut or not r.received:
            print(f"  {name}: UDP {size} B: {r.received} datagrams, {r.unordered} out of order, "
                  f"{r.cut} of another size", file=sys.stderr)
        add(f"UDP {size} B, datagrams/s", r.received / r.seconds)
        add(f"UDP {size} B, delivered %", 100 * r.received / max(r.sent, 1))
        if pid and r.received:
            add(f"CPU us per datagram, UDP {size} B", (cpu_seconds(pid) - c0) / r.received * 1e6)
