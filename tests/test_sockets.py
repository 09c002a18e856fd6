"""What the system's sockets do to a run of the built binary on Linux: a restart over the
TIME_WAIT entries of the last run, a login's low descriptor limit, and IPv6 link-local
addresses whose zone is an interface name in brackets (in a network namespace of the test's
own, on a veth pair).
"""

import os
import resource
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Server, Skip, Vantor, add_namespace, connect, echo,  # noqa: E402
                     enter_namespace, free_port, in_namespace, main, proxy_config, recv_all,
                     wait_until)

import procfs  # noqa: E402
from harness import LOCAL  # noqa: E402


def linux_only(emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("reads the system's socket tables and limits, which only Linux shows")


def time_wait_ports():
    """Local ports of the IPv4 and IPv6 TCP connections in TIME_WAIT."""
    return set(procfs.tcp_ports(procfs.TCP_TIME_WAIT))


def read_then_close(conn):
    """An upstream that closes first: the forwarder passes its end on to the client first."""
    conn.recv(16)


def test_restart_binds_over_time_wait(binary, emulator):
    linux_only(emulator)
    port = free_port()
    with Server(read_then_close) as up:
        config = proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{up.port}"))
        with Vantor(binary, emulator, config) as v:
            v.wait_listening(port)
            for _ in range(5):
                with connect(port) as c:
                    c.sendall(b"x")
                    assert recv_all(c) == b""
            v.wait_ctrl_c_ready()
            assert v.stop() == 0
        assert port in time_wait_ports(), "the first run left no TIME_WAIT entry to bind over"
        with Vantor(binary, emulator, config) as again:
            again.wait_log("Starting")
            again.wait_listening(port)
            with connect(port) as c:
                c.sendall(b"x")
                assert recv_all(c) == b""
            assert not any("Failed to start TcpListener" in x for x in again.log()), again.log()
            again.wait_ctrl_c_ready()
            assert again.stop() == 0


def test_low_soft_descriptor_limit_is_raised(binary, emulator):
    linux_only(emulator)
    soft_limit, clients = 256, 300
    own_soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Each relay holds two sockets and up to four pipe ends; this process holds two sockets per
    # client (its own and the echo server's).
    if hard != resource.RLIM_INFINITY and hard < 8 * clients:
        raise Skip(f"the hard descriptor limit ({hard}) is too low to show the raise")
    if own_soft != resource.RLIM_INFINITY and own_soft < 4 * clients:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8 * clients), hard))

    def login_default():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft_limit, hard))

    port = free_port()
    with Server(echo) as up:
        config = proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{up.port}"))
        with Vantor(binary, emulator, config, args=("-l", "debug"),
                    preexec=login_default) as v:
            v.wait_listening(port)
            limits = procfs.open_files_limit(v.proc.pid)
            want_hard = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
            assert limits == (want_hard, want_hard), limits
            held = []
            try:
                # More connections than 256 descriptors could hold, all open at once.
                for i in range(clients):
                    c = connect(port, timeout=20)
                    held.append(c)
                    c.sendall(bytes([i % 256]))
                    assert c.recv(1) == bytes([i % 256]), f"connection {i}"
            finally:
                for c in held:
                    c.close()
            assert not any("raise the descriptor limit" in x for x in v.log()), v.log()
            v.wait_ctrl_c_ready()
            assert v.stop() == 0


def test_resolver_failures_show_the_resolvers_text(binary, emulator):
    linux_only(emulator)
    name = "no-such-host.invalid"
    try:
        socket.getaddrinfo(name, 80, type=socket.SOCK_STREAM)
        raise Skip(f"{name} resolves here")
    except socket.gaierror as e:
        want = f"{e.strerror} (os error {e.errno})"
    port = free_port()
    config = proxy_config((f"{name}:7000", f"{LOCAL}:1"), (f"{LOCAL}:{port}", f"{name}:7000"))
    with Vantor(binary, emulator, config) as v:
        v.wait_log(f"Failed to resolve {name}:7000: {want}")
        v.wait_listening(port)
        v.wait_log(f"Could not connect to upstream: {want}")
        v.wait_ctrl_c_ready()
        assert v.stop() == 0


# ---------------------------------------------------------------------------------------------
# A network namespace of the test's own

class LinkLocalPair:
    """A namespace with a veth pair: fe80::a on `a`, fe80::b on `b`. Removed on exit, whatever
    happened inside. `tag` names the test that makes it, in the namespace's name."""

    def __init__(self, tag="test"):
        if os.geteuid() != 0 or shutil.which("ip") is None:
            raise Skip("needs root and ip (iproute2) for a network namespace")
        self.name = f"vantor-{tag}-{os.getpid()}"
        self.a, self.b = "vta", "vtb"

    def ip(self, *words):
        subprocess.run(["ip", "-n", self.name] + list(words), check=True, timeout=30,
                       capture_output=True)

    def __enter__(self):
        add_namespace(self.name)
        try:
            self.ip("link", "set", "lo", "up")
            self.ip("link", "add", self.a, "type", "veth", "peer", "name", self.b)
            for dev, address in ((self.a, "fe80::a/64"), (self.b, "fe80::b/64")):
                self.ip("addr", "add", address, "dev", dev, "nodad")
                self.ip("link", "set", dev, "up")
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()

    def remove(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)


def test_link_local_zone_names_in_brackets(binary, emulator):
    linux_only(emulator)
    with LinkLocalPair() as ns:
        def upstream_socket():
            s = socket.socket(socket.AF_INET6)
            s.bind(("fe80::a", 0, 0, socket.if_nametoindex(ns.a)))
            s.listen(16)
            return s, socket.if_nametoindex(ns.b)

        up_sock, b_index = in_namespace(ns.name, upstream_socket)
        up = Server(echo, up_sock)
        try:
            port = free_port()
            listen = f"[fe80::b%{ns.b}]:{port}"
            upstream = f"[fe80::a%{ns.a}]:{up_sock.getsockname()[1]}"
            with Vantor(binary, emulator, proxy_config((listen, upstream)),
                        preexec=lambda: enter_namespace(ns.name)) as v:
                v.wait_log(f"Listen address {listen} resolved to [fe80::b%{b_index}]:{port}")
                v.wait_log("Starting")

                def client():
                    c = socket.socket(socket.AF_INET6)
                    c.settimeout(10)
                    c.connect(("fe80::b", port, 0, b_index))
                    return c

                def connects():
                    try:
                        in_namespace(ns.name, client).close()
                        return True
                    except OSError:
                        return False

                wait_until(connects, 10, f"a listener on {listen}")
                with in_namespace(ns.name, client) as c:
                    c.sendall(b"over the link")
                    c.shutdown(socket.SHUT_WR)
                    assert recv_all(c) == b"over the link"
                v.wait_log(f"connected to upstream {upstream}")
                assert not any("Failed to resolve" in x or "Could not connect" in x
                               for x in v.log()), v.log()
                v.wait_ctrl_c_ready()
                assert v.stop() == 0
        finally:
            up.close()


if __name__ == "__main__":
    main([test_restart_binds_over_time_wait, test_low_soft_descriptor_limit_is_raised,
          test_resolver_failures_show_the_resolvers_text, test_link_local_zone_names_in_brackets])
