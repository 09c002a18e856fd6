"""The forwarders compared: one entry each in PEERS, which says how the peer is started, which
rows it takes part in and what it needs. Adding a peer is adding its entry."""
import os
from dataclasses import dataclass
from typing import Callable, Optional

from harness import LOCAL
from memory import exchange, held
from ports import HTTP_MORE, HTTP_PORT, IPERF_PORT, RUN, SINK_PORT, UDP_SINK_PORT
from procs import Pinned, wait_listening, wait_udp, write


@dataclass(frozen=True)
class Programs:
    """The programs the peers run, as the command line gave them: `wine` is a wine_rows.Wine
    for the Windows build, or None."""
    vantor: str
    uring: Optional[str] = None
    wine: Optional[object] = None
    base: Optional[str] = None
    # The forwarder's processors (a taskset list), or None to leave it where the load runs, and
    # the worker count every peer is sized to: haproxy's threads, nginx's worker processes, the
    # floor's threads; vantor sizes itself to the processors of its affinity.
    cpus: Optional[str] = None
    workers: int = 2
    # A second build of vantor, run as the peer vantor-b beside the first (A/B of a change).
    vantor_b: Optional[str] = None

    def pinned(self, cmd):
        """`cmd` run on the forwarder's processors, when the run gave them."""
        return ["taskset", "-c", self.cpus, *cmd] if self.cpus else cmd


@dataclass(frozen=True)
class Peer:
    """One forwarder of the comparison.

    `start(procs, tmp, programs, pairs, tag)` starts it towards the backends, one listener per
    (listen port, upstream port) pair, and returns its process; `tag` keeps the files of its
    instances apart. None for the direct connection, which has no forwarder.
    `wine`: a Windows program under Wine, which takes part in the memory rows only, `proof`
    telling that one of its connections is established end to end; the others run the timed
    loads and the system calls. `idle`: a peer on Linux that also gets the memory row.
    `needs`: the option that names its program; `tools`: the programs it runs.
    `udp(procs, tmp, programs, pairs, tag)` starts its UDP listeners, as `start` its TCP ones,
    for the UDP rows (udp_loads.py); a peer without one takes no part in them, except the
    direct one."""
    name: str
    start: Optional[Callable] = None
    udp: Optional[Callable] = None
    wine: bool = False
    idle: bool = True
    needs: Optional[str] = None
    tools: tuple = ()
    proof: Callable = exchange


def haproxy(procs, tmp, programs, pairs, tag):
    conf = os.path.join(tmp, f"haproxy{tag}.cfg")
    body = f"global\n  nbthread {programs.workers}\n  maxconn 8000\ndefaults\n  mode tcp\n" \
           "  maxconn 8000\n  timeout connect 10s\n  timeout client 1h\n  timeout server 1h\n"
    for lp, up in pairs:
        body += f"listen p{lp}\n  bind {LOCAL}:{lp}\n  server s {LOCAL}:{up}\n"
    write(conf, body)
    return procs.start(programs.pinned(["haproxy", "-db", "-f", conf]))


def nginx_conf(procs, tmp, programs, tag, servers):
    """Starts nginx with the stream module, the peers' worker count and `servers` (its server
    lines)."""
    conf = os.path.join(tmp, f"nginx-{tag}.conf")
    write(conf, f"""
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes {programs.workers};
daemon off;
pid {tmp}/nginx-{tag}.pid;
error_log /dev/null crit;
events {{ worker_connections 16384; }}
stream {{
{servers}}}
""")
    return procs.start(programs.pinned(["nginx", "-c", conf, "-p", tmp]))


def nginx_stream(procs, tmp, programs, pairs, tag):
    servers = "".join(
        f"  server {{ listen {LOCAL}:{lp} backlog=4096; proxy_pass {LOCAL}:{up};"
        f" proxy_half_close on; }}\n" for lp, up in pairs)
    return nginx_conf(procs, tmp, programs, f"stream{tag}", servers)


def socat(procs, tmp, programs, pairs, tag):
    # One socat per listen port; the first one is the one measured for the iperf loads, so
    # all are wrapped in one shell session and measured as its tree.
    cmd = " & ".join(
        f"socat TCP-LISTEN:{lp},bind={LOCAL},fork,reuseaddr,nodelay,backlog=4096 "
        f"TCP:{LOCAL}:{up},nodelay" for lp, up in pairs) + " & wait"
    return procs.start(programs.pinned(["sh", "-c", cmd]))


def nginx_udp(procs, tmp, programs, pairs, tag):
    servers = "".join(f"  server {{ listen {LOCAL}:{lp} udp; proxy_pass {LOCAL}:{up}; }}\n"
                      for lp, up in pairs)
    return nginx_conf(procs, tmp, programs, f"udp{tag}", servers)


def socat_udp(procs, tmp, programs, pairs, tag):
    # A child per client, which ends 10 s after its last datagram.
    cmd = " & ".join(f"socat -T 10 UDP-LISTEN:{lp},bind={LOCAL},fork,reuseaddr UDP:{LOCAL}:{up}"
                     for lp, up in pairs) + " & wait"
    return procs.start(["sh", "-c", cmd])


def vantor_udp_with(program):
    def start(procs, tmp, programs, pairs, tag):
        conf = os.path.join(tmp, f"vantor-udp{program}{tag}.toml")
        write(conf, "".join(f'[[proxy]]\nlisten = "{LOCAL}:{lp}"\nconnect = "{LOCAL}:{up}"\n'
                            'protocol = "udp"\n' for lp, up in pairs))
        return procs.start([getattr(programs, program), "-c", conf, "-l", "error"])
    return start


def vantor_config(pairs, feature=None):
    """One entry per pair; `feature` (a key of FEATURES) changes the entries as it says."""
    text = "".join(f'[[proxy]]\nlisten = "{LOCAL}:{lp}"\nconnect = "{LOCAL}:{up}"\n'
                   for lp, up in pairs)
    return FEATURES[feature](text) if feature else text


def three_upstreams(text):
    """The HTTP entry's one upstream becomes three, the backend's three ports, in turn."""
    more = ", ".join(f'"{LOCAL}:{p}"' for p in HTTP_MORE)
    return text.replace(f'connect = "{LOCAL}:{HTTP_PORT}"\n',
                        f'connect = ["{LOCAL}:{HTTP_PORT}", {more}]\nbalance = "round_robin"\n')


def with_keys(keys):
    """Every entry with `keys` added."""
    return lambda text: text.replace("[[proxy]]\n", "[[proxy]]\n" + keys)


# What each vantor+ peer adds to the plain entries: the cost of a feature is its peer's CPU per
# unit against vantor's. `metrics` also has its endpoint scraped every second (compare.py).
METRICS_PORT = 29500 + RUN
FEATURES = {
    "3rr": three_upstreams,
    "allow": with_keys('allow = ["10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12", "127.0.0.0/8", '
                       '"::1"]\n'),
    "metrics": lambda text: f'[metrics]\nlisten = "{LOCAL}:{METRICS_PORT}"\n' + text,
    "idle": with_keys('idle_timeout = "2h"\n'),
}


def vantor_build(which, feature=None):
    name = f"{which}+{feature}" if feature else which

    def start(procs, tmp, programs, pairs, tag):
        conf = os.path.join(tmp, f"{name}{tag}.toml")
        write(conf, vantor_config(pairs, feature))
        binary = programs.vantor_b if which == "vantor-b" else programs.vantor
        # Its error lines (upstream connects that failed, say) are kept for a look afterwards.
        return procs.start(programs.pinned([binary, "-c", conf, "-l", "error"]),
                           stderr=open(os.path.join(tmp, f"{name}{tag}.err"), "w"))
    return start


def uring(*flags):
    def start(procs, tmp, programs, pairs, tag):
        return procs.start(programs.pinned(
            [programs.uring, "--threads", str(programs.workers), *flags]
            + [f"{lp}:{up}" for lp, up in pairs]))
    return start


def vantor_exe(procs, tmp, programs, pairs, tag):
    conf = os.path.join(tmp, f"vantor{tag}.toml")
    write(conf, vantor_config(pairs))
    wine = programs.wine
    return procs.start(wine.command("vantor.exe", "-c", conf, "-l", "error"), env=wine.env)


def hold_exe(*flags):
    def start(procs, tmp, programs, pairs, tag):
        ((port, upstream),) = pairs
        wine = programs.wine
        return procs.start(wine.command("hold_bench.exe", str(port), str(upstream), *flags),
                           env=wine.env)
    return start


# "uring" is bench/uring_relay_bench.cc: a bare forwarder on io_uring with none of vantor's
# work beside the copy, the floor an io_uring path of vantor's could reach; "uring-plain" the
# same with the ring's default completion work. The floor holds two 16 KiB buffers per
# connection: no memory row.
# "vantor-base" is another build of vantor (--base), in the UDP rows only: an A/B of a change
# to the UDP path, measured in the same rounds.
# The Windows build under Wine takes part in the idle-memory rows only: its throughput under
# Wine would say nothing about Windows. "hold.exe" is bench/hold_bench.cc, which holds two
# sockets per connection and does nothing else: the share of Wine and Asio in what vantor.exe
# spends on a connection. "hold.exe+wait" also keeps a wait for reading pending on each
# socket, as vantor.exe's relay does.
PEERS = {p.name: p for p in (
    Peer("direct", idle=False),
    Peer("haproxy", haproxy, tools=("haproxy",)),
    Peer("nginx", nginx_stream, nginx_udp, tools=("nginx",)),
    Peer("socat", socat, socat_udp, tools=("socat",)),
    Peer("vantor", vantor_build("vantor"), vantor_udp_with("vantor")),
    Peer("vantor-base", udp=vantor_udp_with("base"), idle=False, needs="--base"),
    Peer("vantor-b", vantor_build("vantor-b"), needs="--vantor-b"),
    Peer("vantor+3rr", vantor_build("vantor", "3rr"), idle=False),
    Peer("vantor+allow", vantor_build("vantor", "allow"), idle=False),
    Peer("vantor+metrics", vantor_build("vantor", "metrics"), idle=False),
    Peer("vantor+idle", vantor_build("vantor", "idle"), idle=False),
    Peer("uring", uring(), idle=False, needs="--uring"),
    Peer("uring-plain", uring("--plain"), idle=False, needs="--uring"),
    Peer("vantor.exe", vantor_exe, wine=True, needs="--wine-build"),
    Peer("hold.exe", hold_exe(), wine=True, needs="--wine-build", proof=held),
    Peer("hold.exe+wait", hold_exe("--wait"), wine=True, needs="--wine-build", proof=held),
)}
# The columns of ratios: each subject's median over each reference's, for those in the run.
SUBJECTS = ("vantor", "vantor-b", "vantor+3rr", "vantor+allow", "vantor+metrics", "vantor+idle")
REFERENCES = ("direct", "haproxy", "nginx", "vantor-base", "vantor")

# Ports move with every run (ports.py). The forwarders on Linux listen from their base up: three
# ports for the instance that runs the loads, then two for each fresh instance of the memory
# rows. The Windows build's instances listen from theirs, one port each round.
_FORWARDERS = [p.name for p in PEERS.values() if (p.start or p.udp) and not p.wine]
_WINE = [p.name for p in PEERS.values() if p.wine]
BASE = {**{name: 20000 + RUN * 40 + i * 100 for i, name in enumerate(_FORWARDERS)},
        **{name: 28000 + RUN * 48 + i * 16 for i, name in enumerate(_WINE)}}
BACKENDS = (IPERF_PORT, HTTP_PORT, SINK_PORT)
# The UDP listener of a peer, clear of the ports of its TCP instances.
UDP_OFFSET = 99


def needing(option):
    """The names of the peers that need `option`, in the table's order."""
    return [p.name for p in PEERS.values() if p.needs == option]


def listed(names):
    """`names` as a list in words: "a, b and c"."""
    return " and ".join(filter(None, (", ".join(names[:-1]), names[-1])))


def load_ports(name):
    """(iperf3, HTTP, upload) ports through the peer `name` for the timed loads."""
    if not PEERS[name].start:
        return BACKENDS
    return tuple(BASE[name] + i for i in range(3))


def takes_tcp(name):
    """Whether the peer `name` takes part in the TCP loads and rows."""
    p = PEERS[name]
    return p.start is not None or p.udp is None


def takes_udp(name):
    """Whether the peer `name` takes part in the UDP rows."""
    p = PEERS[name]
    return not p.wine and (p.udp is not None or p.start is None)


def udp_port(name):
    """The port of the UDP rows through the peer `name` (the sink's own for the direct one)."""
    return BASE[name] + UDP_OFFSET if PEERS[name].udp else UDP_SINK_PORT


def start_udp_peer(name, procs, tmp, programs, cpus=None):
    """Starts the UDP listener of the peer `name` towards the UDP sink, on the processors
    `cpus` (taskset's list) if given, and returns its process; None for the direct one."""
    udp = PEERS[name].udp
    if udp is None:
        return None
    if cpus:
        procs = Pinned(procs, cpus)
    proc = udp(procs, tmp, programs, [(udp_port(name), UDP_SINK_PORT)], 0)
    wait_udp(proc, udp_port(name))
    return proc


def start_peer(name, procs, tmp, programs, offset=0):
    """Starts the peer `name` towards the backends from its base port plus `offset` up, and
    waits until it listens. Only the instance that runs the loads (offset 0) carries the upload;
    the fresh instances of the memory rows need none."""
    base = BASE[name] + offset
    pairs = [(base, IPERF_PORT), (base + 1, HTTP_PORT)]
    if offset == 0:
        pairs.append((base + 2, SINK_PORT))
    proc = PEERS[name].start(procs, tmp, programs, pairs, offset)
    for lp, _ in pairs:
        wait_listening(lp)
    return proc
