"""Forwarding end to end: the built binary between Python clients and servers on loopback."""

import hashlib
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (STARTING, Server, Skip, Vantor, connect, echo, free_port, main,  # noqa: E402
                     pattern, proxy_config, recv_all, reply_after_end, reset_after_read,
                     wait_until)

import procfs  # noqa: E402
from harness import LOCAL  # noqa: E402


def start(v, port):
    """Waits until `port` accepts and the probe connection of that wait has been handled, and
    returns how many log lines there are by then, so that later checks see only new lines."""
    v.wait_listening(port)
    wait_until(lambda: any(f"-> {LOCAL}:{port} ->" in line or "Could not connect" in line
                           for line in v.log()), 10 * v.slack, "the probe connection to end")
    return len(v.log())


def closed_line(client, port, upstream):
    peer = "{}:{}".format(*client.getsockname())
    return f"{peer} -> {LOCAL}:{port} -> {upstream} connections closed"


def test_echo(binary, emulator):
    with Server(echo) as up:
        port = free_port()
        upstream = f"{LOCAL}:{up.port}"
        with Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", upstream))) as v:
            start(v, port)
            with connect(port) as c:
                c.sendall(b"hello through vantor")
                assert c.recv(100) == b"hello through vantor"
                c.shutdown(socket.SHUT_WR)
                assert recv_all(c) == b""
                v.wait_log(closed_line(c, port, upstream))
            v.wait_log(f"Proxy {LOCAL}:{port} connected to upstream {upstream}")


def test_half_close_delivers_whole_reply_and_counts(binary, emulator):
    request, reply, received = pattern(1000, 1), pattern(200000, 2), []
    with Server(reply_after_end(reply, received)) as up:
        port = free_port()
        upstream = f"{LOCAL}:{up.port}"
        with Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", upstream))) as v:
            start(v, port)
            with connect(port) as c:
                c.sendall(request)
                c.shutdown(socket.SHUT_WR)
                assert recv_all(c) == reply
                v.wait_log(closed_line(c, port, upstream))
            assert received[-1] == request
            v.wait_log("Connection closed. Client->Server: 1000 bytes, "
                       "Server->Client: 200000 bytes")


def test_many_mebibytes_intact(binary, emulator):
    data = pattern(24 << 20, 3)
    with Server(echo) as up:
        port = free_port()
        with Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{up.port}"))) as v:
            start(v, port)
            with connect(port, timeout=60) as c:
                def send():
                    c.sendall(data)
                    c.shutdown(socket.SHUT_WR)

                sender = threading.Thread(target=send)
                sender.start()
                got = recv_all(c)
                sender.join(60)
            assert len(got) == len(data), f"{len(got)} of {len(data)} bytes came back"
            assert hashlib.sha256(got).digest() == hashlib.sha256(data).digest()
            v.wait_log(f"Client->Server: {len(data)} bytes, Server->Client: {len(data)} bytes")


def test_connect_and_close_counts_zero(binary, emulator):
    with Server(reply_after_end(b"", [])) as up:
        port = free_port()
        upstream = f"{LOCAL}:{up.port}"
        with Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", upstream))) as v:
            mark = start(v, port)
            c = connect(port)
            line = closed_line(c, port, upstream)
            c.close()
            v.wait_log(line)
            new = v.log()[mark:]
            assert any("Connection closed. Client->Server: 0 bytes, Server->Client: 0 bytes"
                       in x for x in new), "\n".join(new)


def test_refused_upstream(binary, emulator):
    port, refusing = free_port(), free_port()
    with Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{refusing}"))) as v:
        mark = start(v, port)
        with connect(port) as c:
            assert recv_all(c) == b""
        v.wait_log("Could not connect to upstream: ", count=2)
        new = v.log()[mark:]
        errors = [x for x in new if "Could not connect to upstream: " in x]
        assert errors and "(os error " in errors[0], "\n".join(new)
        assert not any("connections closed" in x for x in v.log())


def test_upstream_reset_mid_stream(binary, emulator):
    with Server(reset_after_read) as up:
        port = free_port()
        upstream = f"{LOCAL}:{up.port}"
        with Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", upstream))) as v:
            mark = start(v, port)
            with connect(port) as c:
                c.sendall(b"hello")
                recv_all(c)
                line = closed_line(c, port, upstream)
            v.wait_log(line)
            new = v.log()[mark:]
            ended = [x for x in new if "Connection ended with error: " in x]
            assert len(ended) == 1 and "(os error " in ended[0], "\n".join(new)
            assert not any("Connection closed." in x for x in new), "\n".join(new)


def test_connect_text_without_colon(binary, emulator):
    port = free_port()
    with Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", "upstream-without-port"))) as v:
        start(v, port)
        with connect(port) as c:
            assert recv_all(c) == b""
        v.wait_log("Could not connect to upstream: invalid socket address", count=2)


def test_bad_listen_entries_are_skipped(binary, emulator):
    with Server(echo) as up:
        port = free_port()
        upstream = f"{LOCAL}:{up.port}"
        config = proxy_config(("listen-without-port", upstream), (f"{LOCAL}:99999", upstream),
                              ("no-such-host.invalid:80", upstream), (f"{LOCAL}:{port}", upstream))
        with Vantor(binary, emulator, config) as v:
            start(v, port)
            v.wait_log("Failed to resolve listen-without-port: invalid socket address")
            v.wait_log(f"Failed to resolve {LOCAL}:99999: invalid port value")
            v.wait_log("Failed to resolve no-such-host.invalid:80: ")
            with connect(port) as c:
                c.sendall(b"still working")
                c.shutdown(socket.SHUT_WR)
                assert recv_all(c) == b"still working"


def test_same_listen_twice(binary, emulator):
    with Server(echo) as up:
        port = free_port()
        upstream = f"{LOCAL}:{up.port}"
        config = proxy_config((f"{LOCAL}:{port}", upstream), (f"{LOCAL}:{port}", upstream))
        with Vantor(binary, emulator, config) as v:
            start(v, port)
            v.wait_log("Failed to start TcpListener: ")
            v.wait_log("Starting", count=2)
            with connect(port) as c:
                c.sendall(b"first one works")
                c.shutdown(socket.SHUT_WR)
                assert recv_all(c) == b"first one works"
            failures = [x for x in v.log() if "Failed to start TcpListener: " in x]
            assert len(failures) == 1 and "(os error " in failures[0], failures


def test_port_zero(binary, emulator):
    with Server(echo) as up:
        with Vantor(binary, emulator, proxy_config((f"{LOCAL}:0", f"{LOCAL}:{up.port}"))) as v:
            v.wait_log(f"Listen address {LOCAL}:0 resolved to {LOCAL}:0")
            v.wait_log("Starting")
            v.wait_ctrl_c_ready()
            if not emulator and sys.platform.startswith("linux"):
                wait_until(lambda: v.listening_ports(), 10, "a listening socket")
                (port,) = v.listening_ports()
                assert port != 0
                with connect(port) as c:
                    c.sendall(b"zero")
                    c.shutdown(socket.SHUT_WR)
                    assert recv_all(c) == b"zero"
                # The log shows the configured address, not the bound one.
                v.wait_log(f"connected to {LOCAL}:0")
            assert not any("Failed to start TcpListener" in x for x in v.log())
            assert v.stop() == 0


def test_hundred_concurrent_clients(binary, emulator):
    clients = 100
    with Server(echo) as up:
        port = free_port()
        with Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{up.port}")),
                    args=("-l", "info")) as v:
            v.wait_listening(port)
            results = [None] * clients
            start_together = threading.Barrier(clients, timeout=30)

            def client(i):
                data = pattern(64 * 1024 + i, 100 + i)
                with connect(port, timeout=60) as c:
                    start_together.wait()
                    c.sendall(data)
                    c.shutdown(socket.SHUT_WR)
                    results[i] = recv_all(c) == data

            threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            bad = [i for i, ok in enumerate(results) if not ok]
            assert not bad, f"clients {bad} did not get their own data back"


def ctrl_c_with_open_connections(binary, emulator, sig):
    with Server(echo) as up:
        port = free_port()
        upstream = f"{LOCAL}:{up.port}"
        with Vantor(binary, emulator, proxy_config((f"{LOCAL}:{port}", upstream))) as v:
            start(v, port)
            open_clients = [connect(port) for _ in range(3)]
            for c in open_clients:
                c.sendall(b"x")
                assert c.recv(1) == b"x"
            v.wait_ctrl_c_ready()
            assert v.stop(sig) == 0
            assert any("Nothing left to do, exiting.." in x for x in v.log()), v.log()
            for c in open_clients:
                assert not any(closed_line(c, port, upstream) in x for x in v.log())
                c.close()


def test_ctrl_c_with_open_connections(binary, emulator):
    ctrl_c_with_open_connections(binary, emulator, signal.SIGINT)


def test_sigterm_with_open_connections(binary, emulator):
    if emulator:
        raise Skip("SIGTERM is a POSIX stop request; Windows has no counterpart")
    ctrl_c_with_open_connections(binary, emulator, signal.SIGTERM)


def test_empty_proxy_list_runs_until_ctrl_c(binary, emulator):
    with Vantor(binary, emulator, "proxy = []\n") as v:
        v.wait_log(STARTING)
        v.wait_ctrl_c_ready()
        assert v.proc.poll() is None
        assert v.stop() == 0
        v.wait_log("Nothing left to do, exiting..")


def test_missing_proxy_key_fails(binary, emulator):
    with Vantor(binary, emulator, "# no proxy entries here\n") as v:
        assert v.wait() == 1
        v.wait_log("No proxies defined in config")
        log = v.log()
        starting = [i for i, x in enumerate(log) if STARTING in x]
        failure = [i for i, x in enumerate(log) if "No proxies defined in config" in x]
        assert starting and starting[0] < failure[0], log


def accept_failures_while_out_of_descriptors(binary, spare):
    """Runs vantor, then leaves it `spare` descriptors beyond those it holds when idle, queues
    more clients than it can take, and returns how many accept failures it logged in 1.5 s;
    then checks that it recovers."""
    import resource

    with Server(echo) as up:
        port = free_port()
        with Vantor(binary, "", proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{up.port}"))) as v:
            start(v, port)
            # Counted on the running process, so that whatever the build holds open at start
            # (a sanitizer's own files, say) does not change what is left.
            # Read once it holds still: a slow build (a sanitizer's) may still be opening its
            # workers' descriptors, and a limit set below them leaves no spare at all.
            idle = procfs.descriptors(v.proc.pid)
            for _ in range(50):
                time.sleep(0.2)
                now = procfs.descriptors(v.proc.pid)
                if now == idle:
                    break
                idle = now
            _, hard = resource.prlimit(v.proc.pid, resource.RLIMIT_NOFILE)
            resource.prlimit(v.proc.pid, resource.RLIMIT_NOFILE, (idle + spare, hard))
            # The kernel queues every client; vantor runs out of descriptors accepting them.
            held = [connect(port) for _ in range(20)]
            time.sleep(0.5)
            before = v.count("Could not accept connection: ")
            time.sleep(1.5)  # the window in which a tight retry loop would flood the log
            failures = v.count("Could not accept connection: ") - before
            for c in held:
                c.close()
            resource.prlimit(v.proc.pid, resource.RLIMIT_NOFILE, (hard, hard))

            # With descriptors free again, accepting resumes (a client may still meet an
            # upstream connect that runs out while the queued connections drain).
            def relayed():
                try:
                    with connect(port) as c:
                        c.sendall(b"back")
                        c.shutdown(socket.SHUT_WR)
                        return recv_all(c) == b"back"
                except OSError:
                    return False

            wait_until(relayed, 10, "a relayed connection after the shortage")
            return failures


def test_accept_waits_when_out_of_descriptors(binary, emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("needs a POSIX descriptor limit")
    # Each relay takes two descriptors. With two to spare, one connection is relayed and the
    # accepts after it fail for want of a descriptor; with one, the last free one goes to a
    # client whose upstream socket cannot be made, which then waits and pauses accepting, so
    # accepting may never fail at all. A descriptor the relay opens on its own (a pipe for a
    # bulk transfer, say) turns two into one, so three to spare is tried as well.
    counts = [accept_failures_while_out_of_descriptors(binary, spare) for spare in (1, 2, 3)]
    assert all(n <= 100 for n in counts), f"accept failures logged in 1.5 s: {counts}"
    assert counts[1] >= 1 or counts[2] >= 1, f"no accept failure was provoked: {counts}"


if __name__ == "__main__":
    main([value for name, value in list(globals().items()) if name.startswith("test_")])
