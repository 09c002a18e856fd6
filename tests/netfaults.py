"""The network fault suite: vantor between a client, a forwarder and a server namespace
(tests/netns.py), hundreds of connections of random sizes and half-close orders and UDP flows
through it (tests/netload.py), while a seeded schedule switches faults on and off on the
servers' links.

    python3 tests/netfaults.py --binary build/release/vantor --seconds 1800 [--seed N]

What is checked, at the end of a pass:
- a connection no ending fault touched (untouched, or one that saw only loss, delay and jitter, a
  short partition or a stalled server) completes byte-exact both ways, and vantor logged a
  closing line with its counts;
- no connection, whatever happened to it, delivered a byte that was not the sender's;
- a connection that a fault ended (injected resets, a killed server, a host gone or a partition
  longer than the system's retransmission limit) ended on both sides within the bound below,
  and vantor logged its end; every connection vantor accepted has its end in the log;
- on the entry with time-outs (connect_timeout, idle_timeout, tcp_keepalive), one that a long
  partition cut off ended within what its time-outs allow, counted from the fault;
- on the upstream group, a client that came once connect_timeout and a health-check interval
  had passed since one of its hosts went (killed or gone) completes, and no client found no
  upstream while the other was up;
- no UDP datagram came back wrong, and every one lost was sent while loss, a partition or a
  host gone was on its entry's host;
- the probe entry, whose link no fault touches, answered every round trip within a bound
  measured under load before the faults start;
- vantor's descriptors and threads return to their idle counts, its memory to its warm value,
  and it takes no CPU while idle; it never ends. A reload storm (SIGHUP every 100 ms) runs over
  part of the faults.

An entry without time-outs or keep-alive leaves a connection whose upstream went silent to the
system: it ends when the system gives up retransmitting what vantor sends
(net.ipv4.tcp_retries2, some 15 minutes by default), or when one of its peers ends it. The
suite lowers tcp_retries2 to 6 (about 25 s) and tcp_syn_retries to 4 (about 31 s) inside its
own namespaces only, and its peers give up on a read or write that waits longer than their
patience (30 s, 60 s in a long pass), with a reset, and probe an idle connection after 10 s
(keep-alive), so that every such end comes within RETRANSMIT_LIMIT + 2 x patience + 10 s of the
fault's end: the system's limit when vantor has something to send, its peers' when it has not.
A peer that gave up with a plain close after the end of its stream would send nothing more, and
vantor, with nothing to send either, would hold the connection as TCP allows it to; only a
time-out of the entry (half_close_timeout, idle_timeout, tcp_keepalive) ends such a one.

The schedule and the load are drawn from the seed; a failing pass prints its seed and the
command that replays it (the same faults and connections in the same order; the kernel's timing
differs from run to run). --keep-log PATH keeps vantor's log at debug level.
"""

import argparse
import collections
import json
import os
import random
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
from netload import HEADER  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LOAD = os.path.join(HERE, "netload.py")
SERVER_PORT = 9000
RETRIES2, SYN_RETRIES = 6, 4
RETRANSMIT_LIMIT = 0.2 * (2 ** (RETRIES2 + 1) - 1) + 10  # the kernel's sum of back-offs, and slack
PROBE_HOST = 5

# Host roles: which faults each host's link or server sees.
LOSSY, DELAYED, KILLED, GONE, STALLED = range(5)
PROBE_PORT = 8005


class Entry:
    """One forwarding entry of the pass: its name in the clients' records, its port, the hosts
    behind it, and the lines of its table past listen. `move` is, for an upstream group, how
    long after a fault on one of its hosts new clients are all served by the others; None for
    an entry with one upstream, whose clients a fault touches for as long as it lasts. `most`
    and `idle` cap its clients' sizes and pauses; `keys`, for an entry with time-outs, is how
    long after a fault cut its connections off they have all ended, as the time-outs allow."""

    def __init__(self, name, port, hosts, v6=False, extra="", move=None, most=None, idle=None,
                 keys=None, udp=False):
        self.name, self.port, self.hosts, self.v6 = name, port, hosts, v6
        self.extra, self.move, self.most, self.idle = extra, move, most, idle
        self.keys, self.udp = keys, udp

    def target(self, lab):
        caps = f"{self.most or ''}/{self.idle or ''}" if self.most or self.idle else ""
        return f"{self.name}={self.listen(lab)}" + (f"@{caps}" if caps else "")

    def listen(self, lab):
        return f"[{lab.VANTOR6}]:{self.port}" if self.v6 else f"{lab.VANTOR4}:{self.port}"

    def connect(self, lab):
        addrs = [f"[{lab.hosts[k].addr6}]:{SERVER_PORT}" if self.v6 else
                 f"{lab.hosts[k].addr4}:{SERVER_PORT}" for k in self.hosts]
        if self.move is None:
            return f'"{addrs[0]}"'
        return "[" + ", ".join(f'"{a}"' for a in addrs) + "]"

    def table(self, lab):
        return (f'[[proxy]]\nlisten = "{self.listen(lab)}"\nconnect = {self.connect(lab)}\n'
                f"{self.extra}\n")


# The delayed link forwards its packets in user space (tests/netns.py), far slower than the
# others and slower still when the machine is busy: it carries a third of an entry's share of
# connections, of up to 128 KiB each way, so that it is loaded, not swamped.
TCP_ENTRIES = [Entry("h0", 8000, (LOSSY,)), Entry("h0v6", 8100, (LOSSY,), v6=True),
               Entry("h1", 8001, (DELAYED,), most=128 << 10), Entry("h2", 8002, (KILLED,)),
               Entry("h3", 8003, (GONE,)), Entry("h4", 8004, (STALLED,))]

# An upstream group over the killed and the vanishing host: a client is moved off a host that
# is gone within connect_timeout and one health-check interval (and a second of slack).
GROUP_KEYS = ('connect_timeout = "1s"\n'
              'health_check = { interval = "1s", timeout = "1s", rise = 1, fall = 1 }\n')
GROUP_ENTRIES = [Entry("g23", 8006, (KILLED, GONE), extra=GROUP_KEYS, move=3.0)]

# An entry with time-outs on the lossy host, whose long partitions outlast them: a connection cut
# off by one is closed once it has carried nothing for idle_timeout (and one look of the
# time-outs later: an eighth of it), a connect to the host within connect_timeout; ten seconds
# of slack for the buffers to fill and the machine's load. Short partitions, loss and the
# retransmissions after them stay well within these: a connect has four tries of its SYN
# (at 0, 1, 3 and 7 s) before connect_timeout, and its clients pause for 3 s at most.
TIMEOUT_KEYS = 'connect_timeout = "8s"\nidle_timeout = "15s"\ntcp_keepalive = "5s"\n'
TIMEOUT_ENTRIES = [Entry("t0", 8007, (LOSSY,), extra=TIMEOUT_KEYS, idle=3000,
                         keys=max(8.0, 15 * 9 / 8) + 10)]

# UDP flows on the lossy host, over IPv4 and IPv6, and on the probe's host, which no fault
# touches; sessions end 5 s after their flow, so that the descriptor count comes back.
UDP_KEYS = 'protocol = "udp"\nudp_timeout = "5s"\n'
UDP_ENTRIES = [Entry("u0", 8010, (LOSSY,), extra=UDP_KEYS, udp=True),
               Entry("u0v6", 8110, (LOSSY,), v6=True, extra=UDP_KEYS, udp=True),
               Entry("u5", 8011, (PROBE_HOST,), extra=UDP_KEYS, udp=True)]
UDP_LOSSES = ("loss", "partition", "long partition", "host gone")


FAULTS = "loss,delay,partition,long partition,reset,kill,host gone,stall"


class Fault:
    """One fault applied: what, on which host, when it was switched on and off, and whether a
    connection it touches may end (or must survive)."""

    def __init__(self, kind, host, ends, detail):
        self.kind, self.host, self.ends, self.detail = kind, host, ends, detail
        self.on = time.monotonic()
        self.off = None

    def touches(self, rec, grace, move=None):
        off = self.off if self.off is not None else float("inf")
        if move is not None:
            off = min(off, self.on + move)
        return rec["t0"] <= off + grace and rec["t1"] >= self.on - grace


def schedule(rng, long_pass):
    """The next fault: (kind, host, seconds on, arguments)."""
    roll = rng.random()
    if roll < 0.18:
        return "loss", LOSSY, rng.uniform(4, 20 if long_pass else 8), rng.randint(1, 5)
    if roll < 0.32:
        return "delay", DELAYED, rng.uniform(4, 20 if long_pass else 8), (
            rng.choice((10, 25, 50, 100, 150)), rng.choice((0, 5, 20)))
    if roll < 0.44:
        return "partition", LOSSY, rng.uniform(0.5, 3.0), None
    if roll < 0.52:
        return "long partition", LOSSY, rng.uniform(30, 45), None
    if roll < 0.64:
        return "reset", LOSSY, rng.uniform(0.2, 1.0), None
    if roll < 0.76:
        return "kill", KILLED, rng.uniform(1, 6), None
    if roll < 0.88:
        return "host gone", GONE, rng.uniform(3, 30 if long_pass else 12), None
    return "stall", STALLED, rng.uniform(2, 20 if long_pass else 6), None


class Vantor:
    """vantor in the forwarder's namespace, its log read as it comes."""

    CLOSED = re.compile(r"Connection closed\. Client->Server: (\d+) bytes, Server->Client: (\d+)")
    ENDED = re.compile(r"Connection ended with error: (.*)$")
    TIMED_OUT = re.compile(r"Timed out: (.*)$")
    COULD_NOT = re.compile(r'listen="([^"]+)".*Could not connect to upstream: (.*)$')
    # A client's other ends without a closing line.
    NOT_RELAYED = re.compile(r"Could not (relay connection|send the PROXY header to upstream): (.*)$")
    SESSION = re.compile(r"Session \S+ -> \S+ (started|-> .* ended \((.*?)\): )")
    # A group's connect text lists its upstreams with ", " between them.
    PEER = re.compile(r" (\S+) -> (\S+) -> (.+) connections closed$")
    ACCEPTED = re.compile(r"Downstream (\S+) connected to")

    def __init__(self, lab, binary, config, keep=None):
        self.lab = lab
        self.keep = open(keep, "w", encoding="utf-8") if keep else None
        path = os.path.join(lab.dir, "vantor.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(config)
        env = dict(os.environ, NO_COLOR="1")
        env.pop("VANTOR_CONFIG", None)
        self.proc = lab.spawn("v", [binary, "-c", path, "-l", "debug"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL)
        self.lock = threading.Lock()
        self.closed = collections.Counter()  # (c2s, s2c) of the closing lines
        self.errors = collections.Counter()  # error texts of the ended connections
        self.connect_errors = collections.Counter()
        self.refused_on = collections.Counter()  # listen texts of the failed connects
        self.not_relayed = collections.Counter()
        self.timed_out = collections.Counter()
        self.sessions = 0
        self.sessions_ended = collections.Counter()  # why
        self.ended_peers = collections.Counter()
        self.accepted = 0
        self.reloads = 0
        self.other = []  # warnings, errors and sanitizer lines of note
        self.tail = collections.deque(maxlen=200)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip()
            if self.keep:
                self.keep.write(line + "\n")
            with self.lock:
                self.tail.append(line)
                if m := self.CLOSED.search(line):
                    self.closed[(int(m.group(1)), int(m.group(2)))] += 1
                elif m := self.ENDED.search(line):
                    self.errors[m.group(1)] += 1
                elif m := self.PEER.search(line):
                    self.ended_peers[m.group(1)] += 1
                elif m := self.COULD_NOT.search(line):
                    self.connect_errors[m.group(2)] += 1
                    self.refused_on[m.group(1)] += 1
                elif m := self.NOT_RELAYED.search(line):
                    self.not_relayed[m.group(0)] += 1
                elif m := self.TIMED_OUT.search(line):
                    self.timed_out[m.group(1)] += 1
                elif m := self.SESSION.search(line):
                    if m.group(1) == "started":
                        self.sessions += 1
                    else:
                        self.sessions_ended[m.group(2)] += 1
                elif self.ACCEPTED.search(line):
                    self.accepted += 1
                elif "Reloading configuration" in line:
                    self.reloads += 1
                elif any(w in line for w in (" WARN ", " ERROR ", "Sanitizer", "runtime error")):
                    if len(self.other) < 1000:
                        self.other.append(line)

    def alive(self):
        return self.proc.poll() is None

    def ends(self):
        """The accepted connections whose end vantor logged: a closing line, a failed connect,
        or a client it could not relay. Call with the lock held."""
        return (sum(self.ended_peers.values()) + sum(self.connect_errors.values())
                + sum(self.not_relayed.values()))

    def open_now(self):
        """Connections and UDP sessions open, as the log tells."""
        with self.lock:
            return (self.accepted - self.ends(),
                    self.sessions - sum(self.sessions_ended.values()))

    def stats(self):
        """Descriptors, threads, resident KiB and CPU seconds so far; the fewest descriptors of
        a few looks, past the probe's short connections."""
        pid = self.proc.pid
        fds = 1 << 30
        for _ in range(5):
            fds = min(fds, len(os.listdir(f"/proc/{pid}/fd")))
            time.sleep(0.1)
        threads = len(os.listdir(f"/proc/{pid}/task"))
        rss = 0
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return dict(fds=fds, threads=threads, rss_kib=rss, cpu=cpu)

    def idle_cpu(self, seconds=3.0):
        before = self.stats()["cpu"]
        time.sleep(seconds)
        return self.stats()["cpu"] - before


class Peer:
    """A netload.py process in a namespace, its JSON lines gathered by a thread."""

    def __init__(self, lab, role, args, log):
        self.proc = lab.spawn(role, [sys.executable, LOAD] + args, stdout=subprocess.PIPE,
                              stderr=open(os.path.join(lab.dir, log), "wb"))
        self.records = []
        self.ready = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        if not self.ready.wait(30):
            raise RuntimeError(f"{args[0]} did not start: " + lab.tail(log))

    def _read(self):
        for raw in self.proc.stdout:
            rec = json.loads(raw)
            if rec["kind"] == "ready":
                self.ready.set()
            elif rec["kind"] == "done":
                self.done.set()
            else:
                self.records.append(rec)
        self.done.set()

    def say(self, text):
        try:
            self.proc.stdin.write(text.encode() + b"\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass


class Pass:
    """One pass: the lab, vantor, the peers, the schedule and what they recorded."""

    def __init__(self, opts):
        self.opts = opts
        self.rng = random.Random(opts.seed)
        self.long = opts.seconds >= 600
        self.patience = 60.0 if self.long else 30.0
        self.max_idle_ms = 30000 if self.long else 6000
        self.faults = []
        self.failures = []
        self.figures = {}
        self.servers = {}
        self.lab = None
        self.entries = {e.name: e for e in opts.entries}

    # --- set-up ------------------------------------------------------------------------------

    def config(self):
        probe = Entry("probe", PROBE_PORT, (PROBE_HOST,))
        return "".join(e.table(self.lab) for e in self.entries.values()) + probe.table(self.lab)

    def targets(self, udp=False):
        # An entry with a cap on its sizes is drawn a third as often as the others.
        return [e.target(self.lab) for e in self.entries.values() if e.udp == udp
                for _ in range(1 if e.most else 3)]

    def start_server(self, k):
        h = self.lab.hosts[k]
        args = ["server", f"--listen={h.addr4}:{SERVER_PORT}", f"--listen=[{h.addr6}]:{SERVER_PORT}",
                f"--patience={self.patience}", "--keepalive=10", "--udp"]
        if k == PROBE_HOST:
            args.append("--echo")
        old = self.servers.get(k, [])
        self.servers[k] = old + [Peer(self.lab, "s", args, f"server{k}.{len(old)}.log")]

    def start_clients(self, phase, concurrency):
        clients = []
        for i in range(self.opts.clients):
            args = ["client", *[f"--target={t}" for t in self.targets()],
                    f"--seed={self.opts.seed}", f"--index={i + phase * self.opts.clients}",
                    f"--of={self.opts.clients * 2}", f"--concurrency={concurrency}",
                    f"--patience={self.patience}", "--keepalive=10",
                    f"--max-idle={self.max_idle_ms}"]
            clients.append(Peer(self.lab, "c", args, f"client{phase}.{i}.log"))
        flows = self.targets(udp=True)
        if flows:
            # One flow for every ten connections: each is one datagram at a time.
            args = ["udp", *[f"--target={t}" for t in flows], f"--seed={self.opts.seed}",
                    f"--index={phase}", "--of=2",
                    f"--concurrency={max(1, concurrency * self.opts.clients // 10)}"]
            clients.append(Peer(self.lab, "c", args, f"udp{phase}.log"))
        return clients

    def stop_clients(self, clients):
        for c in clients:
            c.say("stop")
        bound = self.patience * 3 + self.max_idle_ms / 1000 + RETRANSMIT_LIMIT + 60
        deadline = time.monotonic() + bound
        for c in clients:
            if not c.done.wait(max(1.0, deadline - time.monotonic())):
                self.fail(f"the clients' last connections did not end within {bound:.0f} s")
                c.proc.kill()
        return [r for c in clients for r in c.records]

    def fail(self, text):
        print("FAIL " + text, flush=True)
        self.failures.append(text)

    # --- the pass ----------------------------------------------------------------------------

    def run(self):
        print(f"seed {self.opts.seed}, {self.opts.seconds:.0f} s of faults", flush=True)
        with netns.Lab(delayed_hosts=(DELAYED,), hosts=6) as lab:
            self.lab = lab
            for role in ("c", "v", "s"):
                lab.sysctl(role, "net.ipv4.tcp_retries2", RETRIES2)
                lab.sysctl(role, "net.ipv4.tcp_syn_retries", SYN_RETRIES)
            for k in range(6):
                self.start_server(k)
            self.vantor = Vantor(lab, self.opts.binary, self.config(), self.opts.keep_log)
            self.wait_listening()
            self.probe = Peer(lab, "c", ["probe", f"--target={lab.VANTOR4}:{PROBE_PORT}"],
                              "probe.log")
            time.sleep(0.5)
            self.measure("start")
            warm = self.start_clients(0, self.opts.concurrency)
            time.sleep(self.opts.warmup)
            records = self.stop_clients(warm)
            self.probe_bound()
            self.settle()
            self.measure("warm")
            clients = self.start_clients(1, self.opts.concurrency)
            self.apply_faults()
            records += self.stop_clients(clients)
            self.settle()
            self.measure("end")
            self.probe.say("stop")
            self.probe.done.wait(40)
            self.settle(probe=False)
            self.check(records)
            self.stop_vantor()
        return self.report()

    def wait_listening(self):
        deadline = time.monotonic() + 30
        want = {("udp" if e.udp else "tcp", e.port) for e in self.entries.values()}
        want.add(("tcp", PROBE_PORT))
        while time.monotonic() < deadline:
            if not self.vantor.alive():
                raise RuntimeError("vantor ended: " + "\n".join(self.vantor.tail))
            out = subprocess.run(["ss", "-Htuln"], capture_output=True, text=True,
                                 preexec_fn=netns.entering(self.lab.ns["v"])).stdout
            ports = {(proto, int(port)) for proto, port in
                     re.findall(r"^(tcp|udp)\s.*?:(\d+)\s", out, re.M)}
            if want <= ports:
                return
            time.sleep(0.1)
        raise RuntimeError("vantor did not listen: " + "\n".join(self.vantor.tail))

    def settle(self, probe=True):
        """Waits (bounded) until vantor holds no connection but the probe's: every other
        accepted one logged its end."""
        deadline = time.monotonic() + RETRANSMIT_LIMIT + 30
        while time.monotonic() < deadline:
            connections, sessions = self.vantor.open_now()
            if connections <= (1 if probe else 0) and sessions <= 0:
                break
            time.sleep(0.2)
        time.sleep(1.0)

    def measure(self, when):
        stats = self.vantor.stats()
        stats["sockets"] = subprocess.run(
            ["ss", "-Htanp", "state", "all"], capture_output=True, text=True, timeout=20,
            preexec_fn=netns.entering(self.lab.ns["v"])).stdout
        stats["sockets"] = "\n".join(x for x in stats["sockets"].splitlines()
                                     if f"pid={self.vantor.proc.pid}," in x and "LISTEN" not in x)
        stats["sockets"] += "\n" + self.hidden_descriptors()
        stats["idle_cpu_3s"] = self.vantor.idle_cpu()
        stats["udp_drops"] = self.udp_drops()
        stats["at"] = time.monotonic()
        self.figures[when] = stats
        print(f"vantor at {when}: " + str({k: v for k, v in stats.items() if k != "sockets"}),
              flush=True)

    # The system's own counts of datagrams it dropped: a full receive or send buffer (a
    # send that found no room is how vantor drops a datagram it cannot send at once), and
    # fragments that never made a whole datagram.
    DROPS = {"snmp": {"Udp": ("RcvbufErrors", "SndbufErrors"), "Ip": ("ReasmFails",)},
             "snmp6": ("Udp6RcvbufErrors", "Udp6SndbufErrors", "Ip6ReasmFails")}

    def udp_drops(self):
        total = 0
        for role in ("c", "v", "s"):
            enter = netns.entering(self.lab.ns[role])
            snmp = subprocess.run(["cat", "/proc/net/snmp"], capture_output=True, text=True,
                                  timeout=20, preexec_fn=enter).stdout.splitlines()
            for head, values in zip(snmp[::2], snmp[1::2]):
                names, counts = head.split(), values.split()
                for name in self.DROPS["snmp"].get(names[0].rstrip(":"), ()):
                    total += int(counts[names.index(name)])
            snmp6 = subprocess.run(["cat", "/proc/net/snmp6"], capture_output=True, text=True,
                                   timeout=20, preexec_fn=enter).stdout
            for name, count in re.findall(r"^(\S+)\s+(\d+)$", snmp6, re.M):
                if name in self.DROPS["snmp6"]:
                    total += int(count)
        return total

    def hidden_descriptors(self):
        """vantor's descriptors that no socket table lists: sockets the system has closed (a
        reset, a time-out) that vantor still holds, and anything that is not a socket."""
        pid = self.vantor.proc.pid
        listed = subprocess.run(["ss", "-Htuaxpe"], capture_output=True, text=True, timeout=20,
                                preexec_fn=netns.entering(self.lab.ns["v"])).stdout
        inodes = set(re.findall(r"ino:(\d+)", listed))
        hidden = []
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            m = re.match(r"socket:\[(\d+)\]", target)
            if m and m.group(1) in inodes:
                continue
            hidden.append(f"fd {fd}: {target}")
        return f"{len(hidden)} descriptors no socket table lists: " + ", ".join(sorted(hidden))

    def probe_bound(self):
        rtts = sorted(r["rtt"] for r in self.probe.records if "rtt" in r)
        if not rtts:
            raise RuntimeError("the probe measured nothing during the warm-up")
        p99 = rtts[min(len(rtts) - 1, int(len(rtts) * 0.99))]
        self.rtt_bound = max(10 * p99, 0.5)
        self.rtt_warm = dict(rounds=len(rtts), median=rtts[len(rtts) // 2], p99=p99,
                             max=rtts[-1], bound=self.rtt_bound)
        self.probe_from = len(self.probe.records)
        print(f"probe under load, no faults: {self.rtt_warm}", flush=True)

    def apply_faults(self):
        end = time.monotonic() + self.opts.seconds
        storm_from = time.monotonic() + self.opts.seconds * 0.4
        storm_to = time.monotonic() + self.opts.seconds * 0.7
        storm = threading.Event()
        stormer = threading.Thread(target=self.reload_storm, args=(storm,), daemon=True)
        storm_started = False
        while time.monotonic() < end:
            now = time.monotonic()
            if not storm_started and now >= storm_from:
                stormer.start()
                storm_started = True
                self.faults.append(Fault("reload storm", None, False, "SIGHUP every 100 ms"))
            if storm_started and not storm.is_set() and now >= storm_to:
                storm.set()
                stormer.join(5)
                self.faults[[f.kind for f in self.faults].index("reload storm")].off = now
            kind, host, seconds, arg = schedule(self.rng, self.long)
            while self.opts.only and kind not in self.opts.only:
                kind, host, seconds, arg = schedule(self.rng, self.long)
            self.apply(kind, host, min(seconds, max(0.2, end - now)), arg)
            if not self.vantor.alive():
                self.fail("vantor ended during the faults:\n" + "\n".join(self.vantor.tail))
                break
            time.sleep(self.rng.uniform(0.5, 3.0))
        storm.set()

    def reload_storm(self, stop):
        while not stop.wait(0.1):
            if self.vantor.alive():
                self.vantor.proc.send_signal(signal.SIGHUP)

    def apply(self, kind, k, seconds, arg):
        lab, h = self.lab, self.lab.hosts[k]
        ends = kind in ("long partition", "reset", "kill", "host gone")
        fault = Fault(kind, k, ends, arg)
        print(f"{time.strftime('%H:%M:%S')} {kind} on host {k} for {seconds:.1f} s"
              + (f" ({arg})" if arg is not None else ""), flush=True)
        self.faults.append(fault)
        if kind == "loss":
            rules = lab.host_fault(h, f"numgen random mod 100 < {arg} drop")
            rules += lab.client_fault(self.entries["h0"].port, f"numgen random mod 100 < {arg} drop")
            time.sleep(seconds)
            for r in rules:
                lab.remove(r)
        elif kind == "delay":
            lab.set_delay(h, *arg)
            time.sleep(seconds)
            lab.set_delay(h, 0)
        elif kind in ("partition", "long partition"):
            rules = lab.host_fault(h, "drop")
            time.sleep(seconds)
            for r in rules:
                lab.remove(r)
        elif kind == "reset":
            rules = lab.host_fault(h, "meta l4proto tcp reject with tcp reset")
            time.sleep(seconds)
            for r in rules:
                lab.remove(r)
        elif kind == "kill":
            victim = self.servers[k][-1]
            victim.proc.send_signal(signal.SIGKILL)
            victim.proc.wait(10)
            time.sleep(seconds)
            self.start_server(k)
        elif kind == "host gone":
            lab.link(h, False)
            time.sleep(seconds)
            lab.link(h, True)
        elif kind == "stall":
            self.servers[k][-1].say(f"stall {seconds}")
            time.sleep(seconds)
        fault.off = time.monotonic()

    def stop_vantor(self):
        if not self.vantor.alive():
            self.fail(f"vantor ended by itself with {self.vantor.proc.returncode}")
            return
        self.vantor.proc.send_signal(signal.SIGINT)
        try:
            code = self.vantor.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.fail("vantor did not stop on SIGINT within 30 s")
            return
        self.vantor.reader.join(10)
        if self.vantor.keep:
            self.vantor.keep.flush()
        if code != 0:
            self.fail(f"vantor ended with {code} on SIGINT")
        for line in self.vantor.other:
            if "Sanitizer" in line or "runtime error" in line:
                self.fail("a sanitizer reported: " + line)
                break

    # --- checks ------------------------------------------------------------------------------

    def check(self, records):
        servers = {}
        for peers in self.servers.values():
            for p in peers:
                for r in p.records:
                    if r.get("id") is not None:
                        servers[r["id"]] = r
        errors = [r for r in records if r["kind"] == "error"]
        for r in errors[:5]:
            self.fail(f"a client failed: {r.get('text')}")
        self.check_udp([r for r in records if r["kind"] == "udp"])
        records = [r for r in records if r["kind"] == "cli"]
        grace = 2.0
        bound = RETRANSMIT_LIMIT + self.patience * 2 + 10
        expected_closed = collections.Counter()
        clean = clean_touched = ended = checked = lost = 0
        ended_how = collections.Counter()
        with self.vantor.lock:
            peers = collections.Counter(self.vantor.ended_peers)
        unmatched = 0
        for r in records:
            entry = self.entries[r["entry"]]
            srv = servers.get(r["id"])
            touched = [f for f in self.faults
                       if f.host in entry.hosts and f.ends and f.touches(r, grace, entry.move)]
            ok = self.complete(r, srv)
            for side, rec in (("client", r), ("server", srv)):
                if rec is not None and rec.get("bad") is not None:
                    self.fail(f"connection {r['id']} ({r['entry']}): the {side} received a wrong "
                              f"byte at offset {rec['bad']}: {r} / {srv}")
            if ok:
                clean += 1
                clean_touched += bool(touched)
                checked += r["c2s"] + r["s2c"]
                # One that an ending fault touched may have ended, as vantor saw it, with the
                # fault's error after its last byte.
                if not touched:
                    expected_closed[(r["c2s"] + HEADER.size, r["s2c"])] += 1
                continue
            if not touched:
                lost += max(0, r["c2s"] - (srv or {}).get("got", 0)) + max(0, r["s2c"] - r.get("got", 0))
                self.fail(f"connection {r['id']} ({r['entry']}) met no ending fault but did not "
                          f"complete: client {r}, server {srv}")
                continue
            ended += 1
            if ended <= self.opts.show:
                print(f"ended by {touched[0].kind} at {touched[0].on:.1f}-{touched[0].off:.1f}: "
                      f"client {r}, server {srv}", flush=True)
            ended_how[(touched[0].kind, r.get("end") or r.get("cerr"),
                       (srv or {}).get("end", "no server end"))] += 1
            last_off = max(f.off for f in touched)
            if entry.keys is not None:
                self.check_keys(r, entry, touched)
            if r["t1"] > last_off + bound:
                self.fail(f"connection {r['id']} ({r['entry']}) ended {r['t1'] - last_off:.0f} s "
                          f"after its fault ({touched[0].kind}), beyond {bound:.0f} s")
            if srv is not None and srv["t"] > last_off + bound:
                self.fail(f"the server end of connection {r['id']} ended {srv['t'] - last_off:.0f}"
                          f" s after its fault, beyond {bound:.0f} s")
            if r.get("lport") is not None and r.get("cerr") is None:
                # A failed connect's line names no peer: it is matched by count below.
                addr = (f"[{self.lab.CLIENT6}]" if entry.v6
                        else self.lab.CLIENT4) + f":{r['lport']}"
                if peers[addr] > 0:
                    peers[addr] -= 1
                else:
                    unmatched += 1
        with self.vantor.lock:
            closed = collections.Counter(self.vantor.closed)
            failed_connects = sum(self.vantor.connect_errors.values())
            accepted = self.vantor.accepted
            ends = self.vantor.ends()
            refused_on = collections.Counter(self.vantor.refused_on)
        for e in self.entries.values():
            if e.move is not None and refused_on[e.listen(self.lab)]:
                self.fail(f"{refused_on[e.listen(self.lab)]} clients of the group {e.name} found "
                          "no upstream, though faults take one of its hosts at a time")
        if unmatched > failed_connects:
            self.fail(f"vantor logged no end for {unmatched - failed_connects} connections that "
                      "faults ended")
        missing = expected_closed - closed
        if missing:
            self.fail(f"{sum(missing.values())} complete connections have no closing line with "
                      f"their counts, e.g. {list(missing)[:5]}")
        if accepted != ends:
            self.fail(f"vantor accepted {accepted} connections and logged the end of {ends}")
        self.check_probe()
        self.check_resources()
        self.figures.update(
            connections=len(records), complete=clean, complete_though_touched=clean_touched,
            bytes_checked=checked,
            ended_by_faults=ended, bytes_lost_unended=lost,
            ended_how={" / ".join(map(str, k)): v for k, v in ended_how.most_common()},
            faults=dict(collections.Counter(f.kind for f in self.faults)),
            vantor_errors=dict(self.vantor.errors.most_common()),
            vantor_connect_errors=dict(self.vantor.connect_errors.most_common()),
            vantor_not_relayed=dict(self.vantor.not_relayed.most_common()),
            vantor_timed_out=dict(self.vantor.timed_out.most_common()),
            udp_sessions=self.vantor.sessions,
            udp_sessions_ended=dict(self.vantor.sessions_ended.most_common()),
            reloads=self.vantor.reloads, accepted=accepted)

    def check_keys(self, r, entry, touched):
        """A connection of an entry with time-outs, cut off by a fault that outlasted them, ended
        on the client's side within what they allow, counted from the fault or the connection's
        start, whichever came later. The server's side hears of it only once the link heals."""
        for f in touched:
            start = max(r["t0"], f.on)
            if f.off - start > entry.keys and r["t1"] > start + entry.keys:
                self.fail(f"connection {r['id']} ({r['entry']}) ended {r['t1'] - start:.0f} s "
                          f"into a {f.kind} of {f.off - f.on:.0f} s; its time-outs allow "
                          f"{entry.keys:.0f} s: {r}")
                return

    def check_udp(self, flows):
        """No datagram came back wrong; every one lost was sent while a fault that drops
        datagrams was on its entry's host (or within a grace period and the echo's second), or
        the system counted as many drops of its own (full buffers, fragments lost) in that
        phase of the pass: UDP may lose datagrams there, and a busy machine does."""
        grace = 2.0
        windows = collections.defaultdict(list)
        for f in self.faults:
            if f.kind in UDP_LOSSES:
                off = f.off if f.off is not None else float("inf")
                windows[f.host].append((f.on - grace - 1.0, off + grace))
        unexplained = []
        lost = 0
        for r in flows:
            entry = self.entries[r["entry"]]
            if r["bad"]:
                self.fail(f"UDP flow {r['id']} ({r['entry']}): {r['bad']} datagrams came back "
                          f"wrong: {r}")
            for t in r["lost"]:
                lost += 1
                if not any(a <= t <= b for k in entry.hosts for a, b in windows[k]):
                    unexplained.append((r["id"], r["entry"], t, r["lport"]))
        phases = [("start", "warm"), ("warm", "end")]
        by_system = 0
        for begin, end in phases:
            a, b = self.figures[begin], self.figures[end]
            here = [u for u in unexplained if a["at"] <= u[2] < b["at"]]
            drops = b["udp_drops"] - a["udp_drops"]
            if len(here) > drops:
                self.fail(f"{len(here)} datagrams lost with no fault on their host between "
                          f"{begin} and {end}, where the system counted {drops} drops of its "
                          f"own, e.g. (flow, entry, sent at, client port) {here[:5]}")
            by_system += min(len(here), drops)
        self.figures["udp"] = dict(
            flows=len(flows), datagrams_sent=sum(r["sent"] for r in flows),
            echoed_exact=sum(r["echoed"] for r in flows),
            bytes_checked=sum(r["bytes"] for r in flows), lost_in_faults=lost - len(unexplained),
            lost_to_system_drops=by_system, system_drops={
                f"{b}": self.figures[b]["udp_drops"] - self.figures[a]["udp_drops"]
                for a, b in phases}, late=sum(r["late"] for r in flows))

    @staticmethod
    def complete(r, srv):
        if r.get("cerr") is not None or srv is None:
            return False
        return (r.get("end") == "eof" and r.get("serr") is None and r.get("got") == r["s2c"]
                and r.get("bad") is None and r.get("sent") == r["c2s"] + HEADER.size
                and srv.get("end") == "eof" and srv.get("serr") is None
                and srv.get("got") == r["c2s"] and srv.get("bad") is None
                and srv.get("sent") == r["s2c"])

    def check_probe(self):
        rounds = self.probe.records[self.probe_from:]
        errs = [r for r in rounds if "err" in r]
        if errs:
            self.fail(f"the probe failed: {errs[0]}")
        rtts = sorted(r["rtt"] for r in rounds if "rtt" in r)
        slow = [r for r in rounds if r.get("rtt", 0) > self.rtt_bound]
        if slow:
            self.fail(f"{len(slow)} probe round trips beyond {self.rtt_bound:.3f} s, "
                      f"the slowest {max(r['rtt'] for r in slow):.3f} s")
        self.figures["probe"] = dict(warm=self.rtt_warm, rounds=len(rtts),
                                     median=rtts[len(rtts) // 2] if rtts else None,
                                     max=rtts[-1] if rtts else None)

    def check_resources(self):
        start, warm, end = self.figures["start"], self.figures["warm"], self.figures["end"]
        for when, stats in (("after the warm-up", warm), ("at the end", end)):
            if stats["fds"] != start["fds"]:
                self.fail(f"vantor holds {stats['fds']} descriptors {when}, {start['fds']} at start;"
                          f" its sockets then:\n{stats.get('sockets', '')}")
            if stats["threads"] != start["threads"]:
                self.fail(f"vantor runs {stats['threads']} threads {when}, {start['threads']} at start")
            if stats["idle_cpu_3s"] > 0.1:
                self.fail(f"vantor took {stats['idle_cpu_3s']:.2f} s of CPU in 3 idle s {when}")
        if not self.opts.sanitized and end["rss_kib"] > warm["rss_kib"] + 32 * 1024:
            self.fail(f"vantor's resident memory grew from {warm['rss_kib']} KiB after the warm-up "
                      f"to {end['rss_kib']} KiB at the end")

    def report(self):
        for when in ("start", "warm", "end"):
            self.figures.get(when, {}).pop("sockets", None)
        print("figures: " + json.dumps(self.figures, indent=1), flush=True)
        if self.failures:
            print(f"{len(self.failures)} failures; seed {self.opts.seed}; replay with:\n  "
                  + replay_command(self.opts), flush=True)
        return self.failures


def replay_command(opts):
    words = ["python3", os.path.relpath(os.path.abspath(__file__)), "--binary",
             opts.binary, "--seconds", f"{opts.seconds:g}", "--seed", str(opts.seed),
             "--warmup", f"{opts.warmup:g}", "--clients", str(opts.clients), "--concurrency",
             str(opts.concurrency)]
    if opts.only:
        words += ["--only", ",".join(sorted(opts.only))]
    return " ".join(shlex.quote(w) for w in words)


def accepts(binary, table):
    """None when `binary` runs with an entry of `table` (its listen address is filled in), or
    why not: the first lines of what it said when it refused the configuration."""
    with tempfile.TemporaryDirectory(prefix="vnf-check-") as folder:
        path = os.path.join(folder, "vantor.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(table.replace("{listen}", f"127.0.0.1:{free_port()}"))
        env = dict(os.environ, NO_COLOR="1")
        env.pop("VANTOR_CONFIG", None)
        proc = subprocess.Popen([binary, "-c", path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        try:
            _, err = proc.communicate(timeout=3)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate(timeout=10)
            return None
        lines = [x.strip() for x in err.decode("utf-8", "replace").splitlines()
                 if x.strip() and " INFO " not in x]
        text = " ".join(lines[:8])
        return f"its configuration does not take them ({text[:300]})"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Capabilities that plug in as scenarios once the binary has them: what they need, a probe
# config, and the entries the pass adds when it runs.
SCENARIOS = {
    "groups": ("upstream groups (connect as a list, connect_timeout, health_check)",
               '[[proxy]]\nlisten = "{listen}"\nconnect = ["127.0.0.1:1", "127.0.0.1:2"]\n'
               + GROUP_KEYS, GROUP_ENTRIES),
    "timeouts": ("connect_timeout, idle_timeout and tcp_keepalive",
                 '[[proxy]]\nlisten = "{listen}"\nconnect = "127.0.0.1:1"\n' + TIMEOUT_KEYS,
                 TIMEOUT_ENTRIES),
    "udp": ("UDP entries (protocol, udp_timeout)",
            '[[proxy]]\nlisten = "{listen}"\nconnect = "127.0.0.1:1"\n' + UDP_KEYS, UDP_ENTRIES),
}


def scenario_reason(binary, name):
    """None when the scenario can run against `binary`, or why it cannot."""
    needs, table, _ = SCENARIOS[name]
    why = accepts(binary, table)
    return f"{needs}: {why}" if why else None


def options(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=float, default=1800, help="how long faults run")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--warmup", type=float, default=None, help="seconds of load before faults")
    parser.add_argument("--clients", type=int, default=2, help="client processes")
    parser.add_argument("--concurrency", type=int, default=100, help="connections per client")
    parser.add_argument("--show", type=int, default=10,
                        help="how many connections ended by faults to print")
    parser.add_argument("--keep-log", default=None, metavar="PATH",
                        help="write vantor's log (at debug level) to PATH")
    parser.add_argument("--only", type=lambda t: set(t.split(",")), default=None,
                        help="faults to apply, comma-separated (all by default): " + FAULTS)
    opts = parser.parse_args(argv)
    if opts.seed is None:
        opts.seed = random.SystemRandom().randrange(1, 1 << 31)
    if opts.warmup is None:
        opts.warmup = 60 if opts.seconds >= 600 else 12
    with open(opts.binary, "rb") as f:
        opts.sanitized = b"__asan_init" in f.read()
    opts.entries = list(TCP_ENTRIES)
    opts.skipped = {}
    for name, (_, _, entries) in SCENARIOS.items():
        why = scenario_reason(opts.binary, name)
        if why:
            opts.skipped[name] = why
        else:
            opts.entries += entries
    return opts


def main():
    opts = options()
    why = netns.unavailable()
    if why:
        print(f"cannot run: {why}")
        sys.exit(77)
    for name, why in opts.skipped.items():
        print(f"skip {name}: {why}", flush=True)
    sys.exit(1 if Pass(opts).run() else 0)


if __name__ == "__main__":
    main()
