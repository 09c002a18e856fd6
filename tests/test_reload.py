"""Reloading the configuration on SIGHUP: entries that stay keep their sockets and
connections, changed ones send only new clients elsewhere, removed ones stop listening while
their connections run on, new ones start; a file that does not load changes nothing; and
reloads, back to back too, leave no listening socket, descriptor or thread behind."""

import errno
import os
import random
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (STARTING, Server, Skip, Vantor, connect, echo, free_port,  # noqa: E402
                     main, proxy_config, recv_all, rewrite, round_trip, wait_until)

from procfs import catches, descriptors, threads  # noqa: E402
from harness import LOCAL  # noqa: E402

DONE = "Reload done:"
FAILED = "Reload failed, nothing changed:"


def require_sighup(binary, emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("SIGHUP is the reload request of the Linux program")


def tagged(tag):
    """A handler that sends `tag` first, then echoes to the end of the stream."""

    def handle(conn):
        conn.sendall(tag)
        echo(conn)

    return handle


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        assert chunk, f"the stream ended after {data!r}"
        data += chunk
    return data


def wait_reload_ready(v):
    """Waits until the program catches SIGHUP: before that, the signal would end it."""

    def caught():
        return catches(v.proc.pid, signal.SIGHUP)

    wait_until(caught, 10 * v.slack, "the reload registration")


def reload_and_wait(v, what, count):
    """Sends SIGHUP and waits for the `count`-th line that contains `what`."""
    v.proc.send_signal(signal.SIGHUP)
    v.wait_log(what, count=count)


def refused(port):
    try:
        socket.create_connection((LOCAL, port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


class Hammer:
    """Connects to `port` again and again on a thread of its own, one round trip each, and
    counts the connections that were refused or failed, until stopped."""

    def __init__(self, port):
        self.port = port
        self.served = 0
        self.failures = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                with connect(self.port, timeout=5) as c:
                    round_trip(c, b"ping")
                self.served += 1
            except (OSError, AssertionError) as e:
                self.failures.append(repr(e))

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        assert not self.thread.is_alive(), "the client loop did not end"


def test_reload_applies_the_new_file(binary, emulator):
    require_sighup(binary, emulator)
    with Server(echo) as up_a, Server(tagged(b"old B\n")) as up_b, \
            Server(tagged(b"new B\n")) as up_b2, Server(echo) as up_c, Server(echo) as up_d:
        a, b, c, d = (free_port() for _ in range(4))
        old = [(f"{LOCAL}:{a}", f"{LOCAL}:{up_a.port}"), (f"{LOCAL}:{b}", f"{LOCAL}:{up_b.port}"),
               (f"{LOCAL}:{c}", f"{LOCAL}:{up_c.port}")]
        new = [(f"{LOCAL}:{b}", f"{LOCAL}:{up_b2.port}"), (f"{LOCAL}:{c}", f"{LOCAL}:{up_c.port}"),
               (f"{LOCAL}:{d}", f"{LOCAL}:{up_d.port}")]
        with Vantor(binary, emulator, proxy_config(*old)) as v:
            for port in (a, b, c):
                v.wait_listening(port)
            wait_reload_ready(v)
            with connect(a) as live_a, connect(b) as live_b:
                round_trip(live_a, b"before the reload")
                assert read_exactly(live_b, 6) == b"old B\n"
                round_trip(live_b, b"before the reload")
                hammer = Hammer(c)
                wait_until(lambda: hammer.served >= 5, 10 * v.slack, "clients of C")
                rewrite(v, proxy_config(*new))
                reload_and_wait(v, DONE, 1)
                wait_until(lambda: hammer.served >= 10, 10 * v.slack, "more clients of C")
                hammer.stop()

                assert refused(a), "the removed entry still accepts"
                # The connection through the removed entry goes on, both ways, to its end.
                round_trip(live_a, b"after the reload" * 1000)
                live_a.sendall(b"last words")
                live_a.shutdown(socket.SHUT_WR)
                assert recv_all(live_a) == b"last words"
                # The changed entry's live connection stays with the old upstream...
                round_trip(live_b, b"after the reload")
                # ...and its new clients go to the new one.
                with connect(b) as fresh_b:
                    assert read_exactly(fresh_b, 6) == b"new B\n"
                    round_trip(fresh_b, b"to the new upstream")
                v.wait_listening(d)
                with connect(d) as fresh_d:
                    round_trip(fresh_d, b"to the new entry")
                assert not hammer.failures, f"clients of C failed: {hammer.failures[:5]}"
            log = "\n".join(v.log())
            assert f"Reloading configuration from {v.config_path}" in log, log
            assert f"{DONE} 1 started, 1 stopped, 1 changed, 1 kept" in log, log
            peer_a = f"-> {LOCAL}:{a} -> {LOCAL}:{up_a.port} connections closed"
            v.wait_log(peer_a)
            assert v.stop() == 0


# (case, the file's text or None for no file, a text its error must hold, whether it names the
# file as start-up's report does)
BROKEN = [
    ("bad TOML", "[[proxy]\n", "TOML parse error at line 1, column 8", True),
    ("no proxy key", "# nothing\n", "No proxies defined in config", False),
    ("a bad entry", '[[proxy]]\nlisten = "127.0.0.1:1"\n', "line 1, column 1", True),
    ("a bad value", '[[proxy]]\nlisten = 1\nconnect = "127.0.0.1:1"\n', "line 2, column 10",
     True),
    ("no file", None, "Can not open file", True),
]


def test_a_file_that_does_not_load_changes_nothing(binary, emulator):
    require_sighup(binary, emulator)
    with Server(echo) as up:
        port = free_port()
        entry = (f"{LOCAL}:{port}", f"{LOCAL}:{up.port}")
        with Vantor(binary, emulator, proxy_config(entry)) as v:
            v.wait_listening(port)
            wait_reload_ready(v)
            with connect(port) as live:
                round_trip(live, b"before")
                for count, (name, text, detail, names_file) in enumerate(BROKEN, 1):
                    if text is None:
                        os.remove(v.config_path)
                    else:
                        rewrite(v, text)
                    reload_and_wait(v, FAILED, count)
                    # The event holds the start-up report's text, which may run over lines.
                    log = v.log()
                    at = max(i for i, x in enumerate(log) if FAILED in x)
                    event = "\n".join(log[at:at + 8])
                    assert "ERROR" in log[at] and detail in event, f"{name}: {event}"
                    if names_file:
                        assert v.config_path in log[at], f"{name}: {event}"
                    round_trip(live, name.encode())
                    with connect(port) as fresh:
                        round_trip(fresh, name.encode())
            assert v.count(DONE) == 0
            assert v.stop() == 0


def test_a_hundred_reloads_leave_nothing_behind(binary, emulator):
    require_sighup(binary, emulator)
    with Server(echo) as up, Server(echo) as other:
        kept, moving = free_port(), free_port()
        base = (f"{LOCAL}:{kept}", f"{LOCAL}:{up.port}")
        variants = [proxy_config(base),
                    proxy_config(base, (f"{LOCAL}:{moving}", f"{LOCAL}:{up.port}")),
                    proxy_config(base, (f"{LOCAL}:{moving}", f"{LOCAL}:{other.port}")),
                    "proxy = []\n"]
        with Vantor(binary, emulator, variants[0], args=("-l", "info")) as v:
            v.wait_listening(kept)
            wait_reload_ready(v)
            pid = v.proc.pid
            # Each entry in turn starts, changes and stops, the kept one too (with an empty list).
            # One reload first, so that what is made once, when first needed, is counted too.
            reload_and_wait(v, DONE, 1)
            before = (descriptors(pid), threads(pid))
            for i in range(100):
                rewrite(v, variants[(i + 1) % len(variants)])
                reload_and_wait(v, DONE, i + 2)
            rewrite(v, variants[0])
            reload_and_wait(v, DONE, 102)
            with connect(kept) as client:
                round_trip(client, b"still here")
            wait_until(lambda: (descriptors(pid), threads(pid)) == before, 10 * v.slack,
                       f"descriptors and threads back at {before}, "
                       f"now {(descriptors(pid), threads(pid))}")
            assert v.count(FAILED) == 0
            assert v.stop() == 0


def wait_started_logging(v, timeout=10.0):
    """Waits, polling without a pause, for the program's first line: written once it has
    registered for SIGHUP, and before it reads its configuration."""
    deadline = time.monotonic() + timeout * v.slack
    while v.count(STARTING) == 0:
        assert v.proc.poll() is None, f"vantor ended with {v.proc.returncode}:\n" + \
            "\n".join(v.log())
        assert time.monotonic() < deadline, "timed out waiting for the start-up line"
        time.sleep(0.0002)


def test_sighup_during_start_up_is_served_once_the_forwarders_run(binary, emulator):
    require_sighup(binary, emulator)
    with Server(echo) as up:
        ports = [free_port() for _ in range(100)]
        # Names to look up make the start-up long enough for many requests to come during it.
        config = proxy_config(*((f"localhost:{port}", f"{LOCAL}:{up.port}") for port in ports))
        with Vantor(binary, emulator, config, args=("-l", "info")) as v:
            wait_started_logging(v)
            # A request every millisecond from the first line until the last entry listens:
            # the ones before the forwarders run are served as one reload once they do.
            deadline = time.monotonic() + 10 * v.slack
            while True:
                v.proc.send_signal(signal.SIGHUP)
                time.sleep(0.001)
                assert v.proc.poll() is None, f"SIGHUP ended vantor ({v.proc.returncode}):\n" + \
                    "\n".join(v.log())
                if accepts(ports[-1]):
                    break
                assert time.monotonic() < deadline, "the last entry never listened:\n" + \
                    "\n".join(v.log())
            v.wait_log(DONE)
            with connect(ports[0]) as client:
                round_trip(client, b"served")
            assert v.count(FAILED) == 0
            assert v.stop() == 0


def accepts(port):
    """Whether `port` accepts a connection."""
    try:
        socket.create_connection((LOCAL, port), timeout=1).close()
        return True
    except OSError:
        return False


def write_to_fifo(v, text):
    """Writes `text` into the FIFO at the configuration path once vantor has opened it to read,
    then closes it."""
    deadline = time.monotonic() + 10 * v.slack
    while True:
        try:
            fd = os.open(v.config_path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:  # ENXIO: nobody reads it yet
            if e.errno != errno.ENXIO:
                raise
        assert v.proc.poll() is None, f"vantor ended with {v.proc.returncode}:\n" + \
            "\n".join(v.log())
        assert time.monotonic() < deadline, "vantor never read its configuration"
        time.sleep(0.005)
    try:
        os.set_blocking(fd, True)
        os.write(fd, text.encode("utf-8"))
    finally:
        os.close(fd)


def test_sighup_before_the_file_is_read_reloads_the_file_as_it_is_then(binary, emulator):
    require_sighup(binary, emulator)
    with Server(echo) as up:
        first, added = free_port(), free_port()
        entry = (f"{LOCAL}:{first}", f"{LOCAL}:{up.port}")
        v = Vantor(binary, emulator)
        # A FIFO for a file: start-up waits in its read for as long as the test wants.
        os.mkfifo(v.config_path)
        with v:
            wait_started_logging(v)
            v.proc.send_signal(signal.SIGHUP)
            write_to_fifo(v, proxy_config(entry))
            v.wait_listening(first)
            # The reload that the request makes reads the file again, changed since.
            write_to_fifo(v, proxy_config(entry, (f"{LOCAL}:{added}", f"{LOCAL}:{up.port}")))
            v.wait_log(DONE)
            v.wait_listening(added)
            done = [line for line in v.log() if DONE in line]
            assert len(done) == 1 and done[0].endswith(
                f"{DONE} 1 started, 0 stopped, 0 changed, 1 kept"), done
            with connect(added) as client:
                round_trip(client, b"added by the reload")
            assert v.stop() == 0


BIND_FAILED = "Failed to start TcpListener"


def test_a_kept_entry_that_never_bound_is_started_again(binary, emulator):
    require_sighup(binary, emulator)
    with Server(tagged(b"A\n")) as up_a, Server(tagged(b"B\n")) as up_b:
        port = free_port()
        to_a = (f"{LOCAL}:{port}", f"{LOCAL}:{up_a.port}")
        to_b = (f"{LOCAL}:{port}", f"{LOCAL}:{up_b.port}")
        # The second entry's bind fails: the first holds the address.
        with Vantor(binary, emulator, proxy_config(to_a, to_b)) as v:
            v.wait_listening(port)
            v.wait_log(BIND_FAILED)
            wait_reload_ready(v)
            with connect(port) as client:
                assert read_exactly(client, 2) == b"A\n"
            rewrite(v, proxy_config(to_b))
            reload_and_wait(v, DONE, 1)
            done = [line for line in v.log() if DONE in line]
            assert done[0].endswith(f"{DONE} 1 started, 1 stopped, 0 changed, 0 kept"), done
            v.wait_listening(port)
            with connect(port) as client:
                assert read_exactly(client, 2) == b"B\n"
                round_trip(client, b"to B")
            assert v.stop() == 0


def test_a_reload_binds_an_entry_whose_address_was_freed(binary, emulator):
    require_sighup(binary, emulator)
    with Server(echo) as up, Server(tagged(b"up\n")) as tagged_up:
        kept, port = free_port(), free_port()
        config = proxy_config((f"{LOCAL}:{kept}", f"{LOCAL}:{up.port}"),
                              (f"{LOCAL}:{port}", f"{LOCAL}:{tagged_up.port}"))
        with socket.socket() as holder:
            holder.bind((LOCAL, port))
            holder.listen(1)
            with Vantor(binary, emulator, config) as v:
                v.wait_listening(kept)
                v.wait_log(BIND_FAILED)
                wait_reload_ready(v)
                # The same file while the address is still taken: tried again, and failing again.
                reload_and_wait(v, DONE, 1)
                v.wait_log(BIND_FAILED, count=2)
                holder.close()
                reload_and_wait(v, DONE, 2)
                v.wait_listening(port)
                with connect(port) as client:
                    assert read_exactly(client, 3) == b"up\n"
                with connect(kept) as client:
                    round_trip(client, b"kept")
                # Once bound, the entry is kept like any other.
                reload_and_wait(v, DONE, 3)
                done = [line[line.index(DONE):] for line in v.log() if DONE in line]
                assert done == [f"{DONE} 1 started, 0 stopped, 0 changed, 1 kept",
                                f"{DONE} 1 started, 0 stopped, 0 changed, 1 kept",
                                f"{DONE} 0 started, 0 stopped, 0 changed, 2 kept"], done
                assert v.count(BIND_FAILED) == 2
                assert v.stop() == 0


def refuses_now(port):
    """Whether a connect to `port` is refused; one that a closing socket resets is not yet."""
    try:
        return refused(port)
    except ConnectionResetError:
        return False


def reloads_settled(v):
    """Whether every reload that has begun is done (one asked for may not have begun yet)."""
    return v.count(DONE) + v.count(FAILED) == v.count("Reloading configuration from")


def test_an_entry_removed_right_after_it_was_added_stops_listening(binary, emulator):
    require_sighup(binary, emulator)
    choose = random.Random(1)
    with Server(echo) as up:
        kept = free_port()
        base = (f"{LOCAL}:{kept}", f"{LOCAL}:{up.port}")
        with Vantor(binary, emulator, proxy_config(base), args=("-l", "info")) as v:
            v.wait_listening(kept)
            wait_reload_ready(v)
            pid = v.proc.pid
            reload_and_wait(v, DONE, 1)
            before = descriptors(pid)
            for round_ in range(60):
                added = [free_port() for _ in range(1 + round_ % 3)]
                entries = [(f"{LOCAL}:{port}", f"{LOCAL}:{up.port}") for port in added]
                # The second request comes while the first reload may still start the entries.
                rewrite(v, proxy_config(base, *entries))
                v.proc.send_signal(signal.SIGHUP)
                time.sleep(choose.uniform(0, 0.004))
                rewrite(v, proxy_config(base))
                v.proc.send_signal(signal.SIGHUP)
                wait_until(lambda: reloads_settled(v) and all(refuses_now(port) for port in added),
                           10 * v.slack, f"round {round_}: ports {added} refusing")
            with connect(kept) as client:
                round_trip(client, b"still here")
            wait_until(lambda: descriptors(pid) == before, 10 * v.slack,
                       f"descriptors back at {before}, now {descriptors(pid)}")
            assert v.count(FAILED) == 0
            assert v.stop() == 0


if __name__ == "__main__":
    main([test_reload_applies_the_new_file, test_a_file_that_does_not_load_changes_nothing,
          test_a_hundred_reloads_leave_nothing_behind,
          test_an_entry_removed_right_after_it_was_added_stops_listening,
          test_a_kept_entry_that_never_bound_is_started_again,
          test_a_reload_binds_an_entry_whose_address_was_freed,
          test_sighup_during_start_up_is_served_once_the_forwarders_run,
          test_sighup_before_the_file_is_read_reloads_the_file_as_it_is_then])
