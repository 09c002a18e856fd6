"""A small network of namespaces for the network fault suite (Linux, root): a client namespace,
the forwarder's namespace and a server namespace holding one or more server hosts, each behind
a link of its own. Faults are switched on and off while traffic runs: nftables rules that drop,
lose or reset packets, a host's link taken down, and delay with jitter through a VDE hub and a
wirefilter (this kernel has no netem).

    client ns  c0 ──veth── vc  forwarder ns  vs<k> ──veth── s<k> ┐ server ns
    10.77.1.1              10.77.1.2         10.77.1<k>.2        br<k> (host k, 10.77.1<k>.1)

A delayed host's address sits on a tap (tb<k>) instead: its bridge carries s<k> and a second
tap (ta<k>) that a `vde_switch --hub` owns, and a wirefilter between the switch and tb<k>
delays both directions (not through dpipe, which damages packets). Addresses exist only inside
the namespaces; interfaces are made inside them, so the host's own are never touched.

Names carry the pid of the run (vnf<pid>-c and so on) and everything made is removed by close(),
at exit and on SIGINT, SIGTERM or SIGHUP; a run that could not (SIGKILL) is cleaned up by the next
one, which removes the namespaces, processes and folders of runs whose pid is gone.
"""

import atexit
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PREFIX = "vnf"
WIRE_QUEUE = 4 << 20  # bytes a delayed link holds in each direction, its delay included
CLONE_NEWNET = 0x40000000
NAME = re.compile(rf"^{PREFIX}(\d+)-[a-z]+$")
_libc = ctypes.CDLL(None, use_errno=True) if sys.platform.startswith("linux") else None


def _run(argv, timeout=20, check=True, preexec=None):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          preexec_fn=preexec)
    out = proc.stdout.decode("utf-8", "replace")
    if check and proc.returncode:
        raise RuntimeError(f"{' '.join(argv)} failed ({proc.returncode}): "
                           f"{proc.stderr.decode('utf-8', 'replace').strip()}")
    return out


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def entering(ns):
    """A preexec function that moves the child into namespace `ns` before its program runs."""
    path = f"/run/netns/{ns}"

    def enter():
        fd = os.open(path, os.O_RDONLY)
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            os._exit(126)
        os.close(fd)

    return enter


def _kill_namespace(ns):
    """Kills what still runs in `ns` (every one of those processes was started into it by a run of
    this suite), then removes it."""
    for word in _run(["ip", "netns", "pids", ns], check=False).split():
        try:
            os.kill(int(word), signal.SIGKILL)
        except (ValueError, ProcessLookupError):
            pass
    _run(["ip", "netns", "del", ns], check=False)


def remove_stale():
    """Removes the namespaces and folders of earlier runs whose process is gone."""
    for line in _run(["ip", "netns", "list"], check=False).splitlines():
        name = line.split()[0] if line.split() else ""
        found = NAME.match(name)
        if found and not _alive(int(found.group(1))):
            _kill_namespace(name)
    for folder in os.listdir(tempfile.gettempdir()):
        found = re.match(rf"^{PREFIX}-(\d+)$", folder)
        if found and not _alive(int(found.group(1))):
            shutil.rmtree(os.path.join(tempfile.gettempdir(), folder), ignore_errors=True)


def unavailable(delay=True):
    """Why the suite cannot run here, or None."""
    if not sys.platform.startswith("linux"):
        return "network namespaces are Linux's"
    if os.geteuid() != 0:
        return "making network namespaces needs root"
    tools = ["ip", "nft"] + (["vde_switch", "wirefilter"] if delay else [])
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        return f"{', '.join(missing)} not installed (scripts/setup.sh test installs them)"
    probe = f"{PREFIX}{os.getpid()}-probe"
    try:
        _run(["ip", "netns", "add", probe])
    except (RuntimeError, subprocess.TimeoutExpired) as why:
        return f"cannot make a network namespace: {why}"
    try:
        _run(["nft", "list", "tables"], preexec=entering(probe))
    except (RuntimeError, subprocess.TimeoutExpired) as why:
        return f"nftables does not work in a namespace: {why}"
    finally:
        _run(["ip", "netns", "del", probe], check=False)
    return None


class Host:
    """Server host k: its addresses, the interface that holds them in the server namespace, and
    the forwarder's interface towards it."""

    def __init__(self, k, delayed):
        self.k = k
        self.delayed = delayed
        self.addr4 = f"10.77.{10 + k}.1"
        self.addr6 = f"fd77:{10 + k}::1"
        self.near4 = f"10.77.{10 + k}.2"
        self.near6 = f"fd77:{10 + k}::2"
        self.iface = f"tb{k}" if delayed else f"br{k}"
        self.bridge = f"br{k}"
        self.towards = f"vs{k}"  # in the forwarder's namespace
        self.mgmt = None  # the wirefilter's management socket, for a delayed host


class Lab:
    """The namespaces, links and fault switches of one run. Use as a context manager."""

    CLIENT4, VANTOR4 = "10.77.1.1", "10.77.1.2"
    CLIENT6, VANTOR6 = "fd77:1::1", "fd77:1::2"

    def __init__(self, delayed_hosts=(1,), hosts=6):
        remove_stale()
        pid = os.getpid()
        self.ns = {role: f"{PREFIX}{pid}-{role}" for role in ("c", "v", "s")}
        self.dir = os.path.join(tempfile.gettempdir(), f"{PREFIX}-{pid}")
        self.hosts = [Host(k, k in delayed_hosts) for k in range(hosts)]
        self.procs = []
        self.lock = threading.Lock()
        self.closed = False
        self._handlers = {}

    # --- set-up and teardown -------------------------------------------------------------

    def __enter__(self):
        self._guard()
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _guard(self):
        atexit.register(self.close)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            self._handlers[sig] = signal.signal(sig, self._on_signal)

    def _on_signal(self, sig, frame):
        self.close()
        previous = self._handlers.get(sig)
        if callable(previous):
            previous(sig, frame)
        else:
            signal.signal(sig, signal.SIG_DFL)
            os.kill(os.getpid(), sig)

    def close(self):
        with self.lock:
            if self.closed:
                return
            self.closed = True
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        for ns in self.ns.values():
            _kill_namespace(ns)
        shutil.rmtree(self.dir, ignore_errors=True)
        for sig, previous in self._handlers.items():
            try:
                signal.signal(sig, previous)
            except (TypeError, ValueError):
                pass
        atexit.unregister(self.close)

    def ip(self, role, *args):
        return _run(["ip", "-n", self.ns[role]] + list(args))

    def _build(self):
        os.makedirs(self.dir, exist_ok=True)
        for ns in self.ns.values():
            _run(["ip", "netns", "add", ns])
            _run(["ip", "-n", ns, "link", "set", "lo", "up"])
            # An address of a link that goes down and up again stays (IPv6 drops it otherwise).
            self.sysctl(ns, "net.ipv6.conf.all.keep_addr_on_down", 1)
            self.sysctl(ns, "net.ipv6.conf.default.accept_dad", 0)
            self.nft(ns, "add table inet vnf\n"
                         "add chain inet vnf input { type filter hook input priority 0; }\n")
        self._veth("c", "c0", [f"{self.CLIENT4}/24", f"{self.CLIENT6}/64"],
                   "v", "vc", [f"{self.VANTOR4}/24", f"{self.VANTOR6}/64"])
        for h in self.hosts:
            self._host(h)

    def _veth(self, a, a_name, a_addrs, b, b_name, b_addrs):
        _run(["ip", "link", "add", a_name, "netns", self.ns[a], "type", "veth", "peer", "name",
              b_name, "netns", self.ns[b]])
        for role, name, addrs in ((a, a_name, a_addrs), (b, b_name, b_addrs)):
            for addr in addrs:
                self.ip(role, "addr", "add", addr, "dev", name, *(["nodad"] if ":" in addr else []))
            self.ip(role, "link", "set", name, "up")

    def _host(self, h):
        self._veth("v", h.towards, [f"{h.near4}/24", f"{h.near6}/64"], "s", f"s{h.k}", [])
        self.ip("s", "link", "add", h.bridge, "type", "bridge")
        self.ip("s", "link", "set", f"s{h.k}", "master", h.bridge)
        if h.delayed:
            for tap in (f"ta{h.k}", f"tb{h.k}"):
                self.ip("s", "tuntap", "add", "dev", tap, "mode", "tap")
                self.ip("s", "link", "set", tap, "up")
            self.ip("s", "link", "set", f"ta{h.k}", "master", h.bridge)
        self.ip("s", "addr", "add", f"{h.addr4}/24", "dev", h.iface)
        self.ip("s", "addr", "add", f"{h.addr6}/64", "dev", h.iface, "nodad")
        self.ip("s", "link", "set", h.bridge, "up")
        if h.delayed:
            self._wire(h)

    def _wire(self, h):
        """The VDE hub on ta<k> and the wirefilter from it to tb<k>, with no delay yet."""
        switch = os.path.join(self.dir, f"switch{h.k}")
        h.mgmt = os.path.join(self.dir, f"wire{h.k}.mgmt")
        # The link's two programs forward every packet of it in user space: ahead of the
        # load's own processes (and of anything else the machine runs), lest the link's
        # delay be the scheduler's rather than the one asked for.
        self.spawn("s", ["nice", "-n", "-10", "vde_switch", "--hub", "--tap", f"ta{h.k}",
                         "--sock", switch],
                   log=f"switch{h.k}.log")
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(switch, "ctl")):
            if time.monotonic() > deadline:
                raise RuntimeError("vde_switch made no control socket: " + self.tail(f"switch{h.k}.log"))
            time.sleep(0.02)
        # Its console stays open on a pipe nobody writes to, as with `sleep infinity |`.
        # A bounded queue: past it packets are dropped, as by a router, instead of queueing
        # for seconds, which would stretch the round trip far beyond the delay asked for.
        self.spawn("s", ["nice", "-n", "-10", "wirefilter", "-v", f"{switch}:tap://tb{h.k}", "-M", h.mgmt,
                         "-c", str(WIRE_QUEUE)],
                   log=f"wire{h.k}.log")
        deadline = time.monotonic() + 10
        while not os.path.exists(h.mgmt):
            if time.monotonic() > deadline:
                raise RuntimeError("wirefilter made no management socket: " + self.tail(f"wire{h.k}.log"))
            time.sleep(0.02)

    def tail(self, log):
        try:
            with open(os.path.join(self.dir, log), encoding="utf-8", errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    # --- processes ---------------------------------------------------------------------------

    def spawn(self, role, argv, log=None, **kwargs):
        """Starts `argv` in the namespace of `role` (or a namespace name); it is killed by close()."""
        ns = self.ns.get(role, role)
        if log is not None:
            out = open(os.path.join(self.dir, log), "wb")
            kwargs.update(stdout=out, stderr=subprocess.STDOUT)
        kwargs.setdefault("stdin", subprocess.PIPE)
        try:
            proc = subprocess.Popen(argv, preexec_fn=entering(ns), **kwargs)
        finally:
            if log is not None:
                out.close()
        self.procs.append(proc)
        return proc

    def sysctl(self, role, key, value):
        ns = self.ns.get(role, role)
        _run(["sysctl", "-q", "-w", f"{key}={value}"], preexec=entering(ns))

    # --- faults ------------------------------------------------------------------------------

    def nft(self, role, script):
        ns = self.ns.get(role, role)
        proc = subprocess.run(["nft", "--echo", "--handle", "-f", "-"], input=script.encode(),
                              capture_output=True, timeout=20, preexec_fn=entering(ns))
        if proc.returncode:
            raise RuntimeError(f"nft in {ns} failed: {proc.stderr.decode().strip()}\n{script}")
        return proc.stdout.decode()

    def drop_in(self, role, match, action):
        """Adds `match action` to the input chain of `role`; returns what removes it."""
        out = self.nft(role, f"add rule inet vnf input {match} {action}\n")
        handle = re.search(r"# handle (\d+)", out)
        if not handle:
            raise RuntimeError(f"nft gave no handle for {match} {action}: {out}")
        return (role, int(handle.group(1)))

    def remove(self, rule):
        role, handle = rule
        self.nft(role, f"delete rule inet vnf input handle {handle}\n")

    def host_fault(self, h, action):
        """Applies `action` to every packet between the forwarder and host `h`, both ways, as the
        network between them would (input chains only: neither end's own sends fail)."""
        return [self.drop_in("s", f'iifname "{h.iface}"', action),
                self.drop_in("v", f'iifname "{h.towards}"', action)]

    def client_fault(self, port, action):
        """Applies `action` to every packet between the clients and the forwarder's `port`."""
        return [self.drop_in("c", f"tcp sport {port}", action),
                self.drop_in("v", f'iifname "vc" tcp dport {port}', action)]

    def link(self, h, up):
        """Host `h` gone (its bridge down: the forwarder's link keeps its carrier, as behind a
        switch) or back."""
        self.ip("s", "link", "set", h.bridge, "up" if up else "down")

    def set_delay(self, h, ms, jitter=0):
        """Delays both directions of host `h`'s link by ms, +- jitter (uniform, in order)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(h.mgmt)
            reply = self._mgmt(s, b"")
            reply = self._mgmt(s, f"delay {ms}+{jitter}\n".encode() if jitter else
                               f"delay {ms}\n".encode())
            if b"1000 Success" not in reply:
                raise RuntimeError(f"wirefilter refused the delay: {reply!r}")

    @staticmethod
    def _mgmt(s, command):
        if command:
            s.sendall(command)
        reply = b""
        while not reply.endswith(b"$ "):
            data = s.recv(4096)
            if not data:
                break
            reply += data
        return reply
