"""Clients that wait in a listening socket's queue: behind a descriptor shortage set on the
running process, with an odd or an even number of descriptors to spare, and behind a reload that
removes their entry. From their side the handshake is done and they are connected: none may be
dropped or reset, and each is served once descriptors are free again."""

import os
import resource
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Server, Skip, Vantor, echo, free_port, main, proxy_config,  # noqa: E402
                     wait_until)
from test_reload import refused, require_sighup, rewrite, wait_reload_ready  # noqa: E402

LOCAL = "127.0.0.1"
CLIENTS = 40
PAYLOAD = 4000


def require_linux(emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("sets a descriptor limit on the running process and reads /proc, which only "
                   "Linux offers")


def fd_count(v):
    return len(os.listdir(f"/proc/{v.proc.pid}/fd"))


def settle(v, port):
    """Waits until vantor listens and its probe connection has ended; its idle descriptors."""
    v.wait_listening(port)
    wait_until(lambda: any("connections closed" in x or "Could not connect" in x
                           for x in v.log()), 10 * v.slack, "the probe connection to end")
    time.sleep(0.2)
    return fd_count(v)


def set_soft_limit(v, limit):
    _, hard = resource.prlimit(v.proc.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(v.proc.pid, resource.RLIMIT_NOFILE, (limit, hard))


class Client:
    """A client that connects, sends its payload and half-closes at once, then reads its echo
    when asked: "served" when exactly its bytes came back, else how it was dropped."""

    def __init__(self, port, seed):
        self.payload = bytes((seed * 7 + i) % 251 for i in range(PAYLOAD))
        self.sock = socket.create_connection((LOCAL, port), timeout=10)
        self.failed = None
        try:
            self.sock.sendall(self.payload)
            self.sock.shutdown(socket.SHUT_WR)
        except OSError as e:  # reset already
            self.failed = f"reset ({e.strerror})"

    def dropped_yet(self):
        """Without waiting: "reset" or "eof" when vantor has given the client up already."""
        if self.failed:
            return self.failed
        self.sock.setblocking(False)
        try:
            data = self.sock.recv(1, socket.MSG_PEEK)
        except BlockingIOError:
            return None
        except (ConnectionResetError, ConnectionAbortedError):
            return "reset"
        finally:
            self.sock.settimeout(10)
        return None if data else "eof"

    def outcome(self, timeout):
        if self.failed:
            self.sock.close()
            return self.failed
        self.sock.settimeout(timeout)
        got = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                got += data
        except (ConnectionResetError, ConnectionAbortedError):
            return "reset"
        except socket.timeout:
            return "waiting"
        finally:
            self.sock.close()
        return "served" if got == self.payload else f"{len(got)} bytes"


def tally(outcomes):
    return {k: outcomes.count(k) for k in sorted(set(outcomes))}


# ---------------------------------------------------------------------------------------------
# Descriptor shortage


def queued_clients_under_shortage(binary, emulator, spare):
    """Queues clients behind a limit of `spare` descriptors past vantor's idle count, lifts the
    limit after a while; what went wrong, or nothing."""
    with Server(echo) as up:
        port = free_port()
        v = Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{up.port}")))
        with v:
            idle = settle(v, port)
            _, own = resource.prlimit(v.proc.pid, resource.RLIMIT_NOFILE)
            set_soft_limit(v, idle + spare)
            clients = [Client(port, i) for i in range(CLIENTS)]
            # The shortage lasts a while: the clients that cannot be relayed yet must wait.
            time.sleep(2.0)
            early = [x for x in (c.dropped_yet() for c in clients) if x]
            set_soft_limit(v, own)
            outcomes = [c.outcome(30 * v.slack) for c in clients]
            print(f"     {spare} spare: {len(early)} of {CLIENTS} dropped during the shortage, "
                  f"outcomes {tally(outcomes)}")
            assert v.proc.poll() is None
            if early:
                return f"{spare} spare: {len(early)} of {CLIENTS} dropped ({tally(early)})"
            if outcomes != ["served"] * CLIENTS:
                return f"{spare} spare: {tally(outcomes)}"
            upstream_failures = [x for x in v.log() if "Could not connect to upstream" in x]
            if upstream_failures:
                return f"{spare} spare: {upstream_failures[0]}"
            return None


def test_queued_clients_wait_out_a_descriptor_shortage(binary, emulator):
    require_linux(emulator)
    # Odd and even: a relay takes two descriptors, so an odd spare count is met by a client
    # already accepted whose upstream socket cannot be made.
    problems = [queued_clients_under_shortage(binary, emulator, spare) for spare in (1, 3, 24)]
    problems = [p for p in problems if p]
    assert not problems, "\n".join(problems)


# ---------------------------------------------------------------------------------------------
# A reload that removes the entry of queued clients


def both_entries(keep, gone, up):
    return [(f"{LOCAL}:{keep}", f"{LOCAL}:{up}"), (f"{LOCAL}:{gone}", f"{LOCAL}:{up}")]


def test_a_reload_serves_the_clients_queued_behind_a_shortage(binary, emulator):
    require_linux(emulator)
    with Server(echo) as up:
        keep, gone = free_port(), free_port()
        entries = both_entries(keep, gone, up.port)
        v = Vantor(binary, emulator, proxy_config(*entries))
        with v:
            wait_reload_ready(v)
            v.wait_listening(keep)
            v.wait_listening(gone)
            wait_until(lambda: v.count("connections closed") >= 2, 10 * v.slack,
                       "the probe connections to end")
            time.sleep(0.2)
            idle = fd_count(v)
            _, own = resource.prlimit(v.proc.pid, resource.RLIMIT_NOFILE)
            # Nothing to spare: the clients wait in the queue of the entry the reload removes.
            set_soft_limit(v, idle)
            clients = [Client(gone, i) for i in range(50)]
            time.sleep(1.5)
            rewrite(v, proxy_config(entries[0]))
            for attempt in range(1, 6):
                # Room for the reload to read its file, and no more, until a while after it
                # began.
                set_soft_limit(v, idle + 1)
                failed = v.count("Reload failed")
                v.proc.send_signal(signal.SIGHUP)
                v.wait_log("Reloading configuration", count=attempt)
                time.sleep(1.0)
                set_soft_limit(v, own)
                wait_until(lambda: v.count("Reload done:") or v.count("Reload failed") > failed,
                           30 * v.slack, "the reload to end")
                if v.count("Reload done:"):
                    break
                # A queued client, accepted as a pause ended, took the one spare descriptor
                # before the reload could open its file: the reload failed and changed nothing,
                # as it should. Try again from a shortage, counted anew: the clients served
                # meanwhile hold descriptors of their own.
                time.sleep(0.2)
                idle = fd_count(v)
                set_soft_limit(v, idle)
            assert v.count("Reload done:"), "the reload never found a descriptor for its file"
            outcomes = [c.outcome(30 * v.slack) for c in clients]
            print(f"     queued behind the shortage: {tally(outcomes)}")
            assert outcomes == ["served"] * len(clients), tally(outcomes)
            assert refused(gone)


def hammer(port, outcomes, stopping, seed):
    """Connects to `port` again and again until `stopping` is set, recording each outcome of a
    client that got connected; refused connects are no client."""
    n = 0
    while not stopping.is_set():
        n += 1
        try:
            client = Client(port, seed * 1000 + n)
        except ConnectionRefusedError:
            time.sleep(0.001)
            continue
        except OSError as e:
            outcomes.append(f"connect: {e.strerror}")
            continue
        outcomes.append(client.outcome(30))


def test_reloads_racing_queued_clients_reset_none(binary, emulator):
    require_sighup(binary, emulator)
    with Server(echo) as up:
        keep, gone = free_port(), free_port()
        entries = both_entries(keep, gone, up.port)
        v = Vantor(binary, emulator, proxy_config(entries[0]), args=("-l", "info"))
        with v:
            wait_reload_ready(v)
            v.wait_listening(keep)
            outcomes = []
            for round in range(10):
                rewrite(v, proxy_config(*entries))
                v.proc.send_signal(signal.SIGHUP)
                v.wait_log("Reload done:", count=2 * round + 1)
                v.wait_listening(gone)
                stopping = threading.Event()
                threads = [threading.Thread(target=hammer, args=(gone, outcomes, stopping, i),
                                            daemon=True) for i in range(8)]
                for t in threads:
                    t.start()
                time.sleep(0.1)
                rewrite(v, proxy_config(entries[0]))
                v.proc.send_signal(signal.SIGHUP)
                v.wait_log("Reload done:", count=2 * round + 2)
                time.sleep(0.05)
                stopping.set()
                for t in threads:
                    t.join(60)
                    assert not t.is_alive(), "a client did not end"
            print(f"     clients over 10 reloads: {tally(outcomes)}")
            faults = [x for x in outcomes if x != "served"]
            assert not faults, f"{len(faults)} clients not served: {tally(faults)}"


if __name__ == "__main__":
    main([value for name, value in list(globals().items()) if name.startswith("test_")])
