"""Stops and name lookups that do not answer (Linux): a stop during a reload that reads a FIFO
nobody writes or looks up a listen name that never answers, and a stop while ten or a hundred
client lookups hang, each end vantor at once with its exit line; a name that never answers
holds up neither another entry's clients nor a reload, and the lookup threads go back to their
idle count once the name answers. The names are served by a DNS stub of the test's own, in a
network namespace that the test makes and vantor runs in, with a resolv.conf of the test's own
mounted over the system's for vantor alone. The bounds are behaviour, not speed: each is a
fraction of how long the stub keeps a lookup waiting.
"""

import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Server, Skip, Vantor, echo, enter_namespace, in_namespace,  # noqa: E402
                     main, proxy_config, rewrite, round_trip, wait_until)

LOCAL = "127.0.0.1"
QUICK = "quick.vantor.test"
DEAD = "dead.vantor.test"
EXIT_LINE = "Nothing left to do, exiting.."
DONE = "Reload done:"
# A stop must end vantor within this, whatever its lookups do, and a reload or a client beside
# a name that never answers must be served within it too. An unanswered lookup holds its thread
# for minutes (see RESOLV_CONF).
PROMPTLY = 3.0
# The resolver's longest wait for the stub: an unanswered lookup hangs for minutes.
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
LIBC = ctypes.CDLL(None, use_errno=True)


def check(result):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


# ---------------------------------------------------------------------------------------------
# The DNS stub

def question_of(query):
    """(name, type, end of the question) of a DNS query."""
    labels, at = [], 12
    while query[at]:
        size = query[at]
        labels.append(query[at + 1:at + 1 + size].decode("ascii", "replace").lower())
        at += 1 + size
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    return ".".join(labels), qtype, at + 5


def answer(query, addresses, rcode=0):
    """The reply to `query`: its question, then an A record per IPv4 address of `addresses`."""
    _, _, end = question_of(query)
    header = query[:2] + struct.pack("!HHHHH", 0x8180 | rcode, 1, len(addresses), 0, 0)
    records = b"".join(b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 5, 4) + socket.inet_aton(a)
                       for a in addresses)
    return header + query[12:end] + records


class DnsStub:
    """Answers QUICK at once (A: 127.0.0.1, no AAAA) and every other name with "no such name",
    except DEAD, whose queries it holds unanswered until release(); from then on it answers DEAD
    with "no such name" too, the held queries first."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.held = []
        self.dead_queries = 0
        self.released = False
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                query, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                name, qtype, _ = question_of(query)
            except (IndexError, struct.error):
                continue
            if name == QUICK:
                self.sock.sendto(answer(query, [LOCAL] if qtype == 1 else []), peer)
            elif name == DEAD:
                with self.lock:
                    self.dead_queries += 1
                    if not self.released:
                        self.held.append((query, peer))
                        continue
                self.sock.sendto(answer(query, [], rcode=3), peer)
            else:
                self.sock.sendto(answer(query, [], rcode=3), peer)

    def queries_for_dead(self):
        with self.lock:
            return self.dead_queries

    def release(self):
        with self.lock:
            self.released = True
            held, self.held = self.held, []
        for query, peer in held:
            self.sock.sendto(answer(query, [], rcode=3), peer)

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


class Namespace:
    """A network namespace with its loopback up, the DNS stub on 127.0.0.1:53 in it, and a
    resolv.conf that names the stub. Removed on exit, whatever happened inside."""

    def __init__(self):
        if os.geteuid() != 0 or shutil.which("ip") is None:
            raise Skip("needs root and ip (iproute2) for a network namespace")
        self.name = f"vantor-stops-{os.getpid()}"
        self.dir = tempfile.TemporaryDirectory(prefix="vantor-stops-")
        self.resolv_conf = os.path.join(self.dir.name, "resolv.conf")
        with open(self.resolv_conf, "w", encoding="ascii") as f:
            f.write(RESOLV_CONF)
        self.stub = None

    def __enter__(self):
        made = subprocess.run(["ip", "netns", "add", self.name], capture_output=True, timeout=30)
        if made.returncode != 0:
            self.dir.cleanup()
            raise Skip("this machine allows no network namespace: "
                       + made.stderr.decode("utf-8", "replace").strip())
        try:
            subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True,
                           capture_output=True, timeout=30)

            def stub_socket():
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((LOCAL, 53))
                return s

            self.stub = DnsStub(in_namespace(self.name, stub_socket))
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()

    def remove(self):
        if self.stub:
            self.stub.close()
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)
        self.dir.cleanup()

    def preexec(self):
        """For the child that runs vantor, before its exec: a mount namespace of its own where
        the test's resolv.conf covers the system's, then the network namespace."""
        check(LIBC.unshare(CLONE_NEWNS))
        check(LIBC.mount(None, b"/", None, MS_REC | MS_PRIVATE, None))
        check(LIBC.mount(self.resolv_conf.encode(), b"/etc/resolv.conf", None, MS_BIND, None))
        enter_namespace(self.name)

    def server(self, handler):
        def listening():
            s = socket.socket()
            s.bind((LOCAL, 0))
            s.listen(256)
            return s

        return Server(handler, in_namespace(self.name, listening))

    def connect(self, port, timeout=10.0):
        def made():
            c = socket.create_connection((LOCAL, port), timeout=timeout)
            c.settimeout(timeout)
            return c

        return in_namespace(self.name, made)

    def connect_many(self, port, count):
        def made():
            out = []
            for _ in range(count):
                out.append(socket.create_connection((LOCAL, port), timeout=10))
            return out

        return in_namespace(self.name, made)

    def accepts(self, port):
        try:
            self.connect(port, timeout=1).close()
            return True
        except OSError:
            return False


def free_port_in(ns):
    def pick():
        with socket.socket() as s:
            s.bind((LOCAL, 0))
            return s.getsockname()[1]

    return in_namespace(ns.name, pick)


# ---------------------------------------------------------------------------------------------
# Helpers

NO_RELOAD = "the Windows console takes no reload request, and a FIFO is a POSIX file"
NO_NAMESPACE = "a network namespace and a resolv.conf of the test's own are for the Linux build"


def linux_only(emulator, why=NO_NAMESPACE):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip(why)


def threads(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def settled_threads(pid):
    """The thread count once it has stayed the same for longer than a pool thread stays idle."""
    deadline = time.monotonic() + 30
    count, since = threads(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = threads(pid)
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= 3.0:
            return count
    raise AssertionError(f"the thread count never settled (last {count})")


def promptly(v, what, fn):
    """Runs `fn` and fails unless it returned within PROMPTLY."""
    started = time.monotonic()
    fn()
    took = time.monotonic() - started
    assert took <= PROMPTLY * v.slack, f"{what} took {took:.1f} s"


def wait_reload_ready(v):
    mask = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))

    def caught():
        with open(f"/proc/{v.proc.pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & mask == mask
        return False

    wait_until(caught, 10 * v.slack, "the reload and Ctrl-C registrations")


def stop_promptly(v, sig=signal.SIGTERM):
    """Sends `sig`: vantor must end within PROMPTLY with exit code 0 and its exit line."""
    v.proc.send_signal(sig)
    try:
        code = v.proc.wait(PROMPTLY * v.slack)
    except subprocess.TimeoutExpired:
        v.proc.kill()
        v.proc.wait(10)
        raise AssertionError(f"vantor did not end within {PROMPTLY:.0f} s of the stop:\n"
                             + "\n".join(v.log()[-20:]))
    v.reader.join(10)
    assert code == 0, f"exit code {code}:\n" + "\n".join(v.log()[-20:])
    assert v.count(EXIT_LINE) == 1, "no exit line:\n" + "\n".join(v.log()[-20:])


# ---------------------------------------------------------------------------------------------
# Cases

def test_a_stop_during_a_reload_that_reads_a_fifo_nobody_writes(binary, emulator):
    linux_only(emulator, NO_RELOAD)
    port = None
    with socket.socket() as s:
        s.bind((LOCAL, 0))
        port = s.getsockname()[1]
    with Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:1"))) as v:
        v.wait_listening(port)
        wait_reload_ready(v)
        os.unlink(v.config_path)
        os.mkfifo(v.config_path)
        v.proc.send_signal(signal.SIGHUP)
        v.wait_log("Reloading configuration from")
        time.sleep(0.2)  # into the open of the FIFO, which waits for a writer forever
        stop_promptly(v)
        assert v.count(DONE) == 0


def test_a_stop_during_a_reload_whose_listen_name_never_answers(binary, emulator):
    linux_only(emulator)
    with Namespace() as ns:
        port, added = free_port_in(ns), free_port_in(ns)
        first = (f"{LOCAL}:{port}", f"{LOCAL}:1")
        with Vantor(binary, emulator, proxy_config(first), preexec=ns.preexec) as v:
            wait_until(lambda: ns.accepts(port), 10 * v.slack, "the first entry")
            wait_reload_ready(v)
            rewrite(v, proxy_config(first, (f"{DEAD}:{added}", f"{LOCAL}:1")))
            v.proc.send_signal(signal.SIGHUP)
            wait_until(lambda: ns.stub.queries_for_dead() > 0, 10 * v.slack,
                       "the reload's lookup of the listen name")
            stop_promptly(v)


def test_a_stop_while_client_lookups_hang(binary, emulator):
    linux_only(emulator)
    for count in (10, 100):
        with Namespace() as ns:
            port = free_port_in(ns)
            config = proxy_config((f"{LOCAL}:{port}", f"{DEAD}:80"))
            with Vantor(binary, emulator, config, preexec=ns.preexec) as v:
                wait_until(lambda: ns.accepts(port), 10 * v.slack, "the entry")
                wait_reload_ready(v)
                accepted = f"connected to {LOCAL}:{port}"
                before = v.count(accepted)
                clients = ns.connect_many(port, count)
                try:
                    v.wait_log(accepted, count=before + count)
                    wait_until(lambda: ns.stub.queries_for_dead() >= min(count, 16),
                               10 * v.slack, f"the lookups of {count} clients")
                    stop_promptly(v)
                finally:
                    for c in clients:
                        c.close()


def test_a_dead_name_costs_only_its_own_entry(binary, emulator):
    linux_only(emulator)
    with Namespace() as ns, ns.server(echo) as up:
        dead, quick, added = free_port_in(ns), free_port_in(ns), free_port_in(ns)
        config = proxy_config((f"{LOCAL}:{dead}", f"{DEAD}:80"),
                              (f"{LOCAL}:{quick}", f"{QUICK}:{up.port}"))
        with Vantor(binary, emulator, config, args=("-l", "info"), preexec=ns.preexec) as v:
            for port in (dead, quick):
                wait_until(lambda: ns.accepts(port), 10 * v.slack, f"port {port}")
            wait_reload_ready(v)
            pid = v.proc.pid
            idle = settled_threads(pid)
            clients = ns.connect_many(dead, 150)
            grown = idle
            try:
                wait_until(lambda: ns.stub.queries_for_dead() >= 16, 10 * v.slack,
                           "the dead name's lookups")

                def served(port, payload):
                    with ns.connect(port, timeout=10 * v.slack) as c:
                        round_trip(c, payload)

                promptly(v, "a client of another entry",
                         lambda: served(quick, b"served beside a dead name"))

                def reloaded():
                    rewrite(v, config + proxy_config((f"{QUICK}:{added}",
                                                      f"{QUICK}:{up.port}")))
                    v.proc.send_signal(signal.SIGHUP)
                    v.wait_log(f"{DONE} 1 started, 0 stopped, 0 changed, 2 kept")

                promptly(v, "a reload that adds an entry with a quick name", reloaded)
                promptly(v, "a client of the added entry",
                         lambda: served(added, b"added beside a dead name"))
                grown = threads(pid)
                ns.stub.release()
                v.wait_log("Could not connect to upstream", timeout=60, count=150)
            finally:
                for c in clients:
                    c.close()
            wait_until(lambda: threads(pid) <= idle, 30 * v.slack,
                       f"the thread count back at its idle {idle} (grown to {grown})")
            stop_promptly(v)


if __name__ == "__main__":
    main([test_a_stop_during_a_reload_that_reads_a_fifo_nobody_writes,
          test_a_stop_during_a_reload_whose_listen_name_never_answers,
          test_a_stop_while_client_lookups_hang,
          test_a_dead_name_costs_only_its_own_entry])
