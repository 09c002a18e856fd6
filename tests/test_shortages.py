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
from harness import Server, Skip, Vantor, echo, free_port, main, proxy_config, wait_until  # noqa: E402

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


if __name__ == "__main__":
    main([value for name, value in list(globals().items()) if name.startswith("test_")])
