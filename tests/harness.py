"""Runs the vantor binary for process-level tests: config in a temp dir, stderr captured,
listening detected by polling connect, stopped by signal. Every wait has a deadline.

Python 3 standard library only. Under an emulator (for example wine) the binary is started
through it, and paths stay Linux paths (Wine maps them through its Z: drive).
"""

import re
import os
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import procfs


# Variables that change what the program prints: colours, glyphs, layout and the configuration
# path. A child sees them only when a test sets them, whatever the caller's environment holds
# (CI runs with CI=true, a developer's shell has TERM).
CONTROLLED_VARIABLES = ("CI", "TERM", "NO_COLOR", "FORCE_COLOR", "CLICOLOR", "CLICOLOR_FORCE",
                        "IGNORE_IS_TERMINAL", "NO_GRAPHICS", "WT_SESSION", "ConEmuTask",
                        "TERM_PROGRAM", "VANTOR_CONFIG", "COLUMNS")


def child_env(changes=None):
    """The environment of a child: the caller's without CONTROLLED_VARIABLES, then `changes`
    (a value of None removes the variable)."""
    env = {k: v for k, v in os.environ.items() if k not in CONTROLLED_VARIABLES}
    env.setdefault("WINEDEBUG", "-all")
    for name, value in (changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def emulator_words(emulator):
    """The emulator command as words; CMake hands a multi-word one over as a ";"-list."""
    emulator = emulator or ""
    words = [w for w in (emulator.split(";") if ";" in emulator else shlex.split(emulator)) if w]
    # A relative path to the emulator must survive a child's change of working directory.
    if words and os.sep in words[0] and os.path.exists(words[0]):
        words[0] = os.path.abspath(words[0])
    return words


def command(binary, emulator):
    """The words that start the binary, through the emulator when there is one."""
    return emulator_words(emulator) + [os.path.abspath(binary)]


# Wine's own complaint when a thread of an ending program is still talking to its server (more
# often the busier the machine): "wine client error:1fc: sendmsg: ...", written by Wine after
# the program's last byte, sometimes several of them interleaved. It is no output of vantor's.
_WINE_CLIENT_ERROR = re.compile(r"wine client error:[0-9a-f]+: ")
_WINE_SENDMSG = re.compile(r"^sendmsg: [^\n]*\n?", re.MULTILINE)


def drop_wine_noise(text):
    """`text` without the lines Wine's client writes of itself (see above)."""
    if "wine client error:" not in text:
        return text
    return _WINE_SENDMSG.sub("", _WINE_CLIENT_ERROR.sub("", text))


def run_once(binary, emulator, args, env=None, timeout=60.0, cwd=None):
    """Runs the binary to its end with standard input empty; returns (exit code, standard
    output, standard error), the streams decoded as UTF-8 with line feeds as written. `env`
    holds changes to child_env(); an emulator gets six times the `timeout`."""
    proc = subprocess.run(command(binary, emulator) + list(args), env=child_env(env), cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout * (6.0 if emulator_words(emulator) else 1.0))
    err = proc.stderr.decode("utf-8", "replace")
    if emulator_words(emulator):
        err = drop_wine_noise(err)
    return (proc.returncode, proc.stdout.decode("utf-8", "replace"), err)


def run_on_terminal(binary, args, env=None, cwd=None, columns=None, timeout=60.0):
    """POSIX only, no emulator: runs with standard output and error on one pseudo-terminal
    (`columns` wide when given); returns the exit code and what the terminal received, with
    its CR LF turned back into line feeds."""
    import fcntl
    import pty
    import select
    import termios

    master, slave = pty.openpty()
    if columns is not None:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    proc = subprocess.Popen(command(binary, "") + list(args), env=child_env(env), cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    output = b""
    deadline = time.monotonic() + timeout
    try:
        while select.select([master], [], [], max(0.0, deadline - time.monotonic()))[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the program has ended and closed the terminal
                break
            if not chunk:
                break
            output += chunk
        code = proc.wait(timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        os.close(master)
    return code, output.decode("utf-8", "replace").replace("\r\n", "\n")


class Checks:
    """The named checks of a script made of many small cases: a line for each, and counts."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0

    def group(self, checks, *args):
        """Runs checks(self, *args), a group of checks; a group that cannot run where it is
        raises Skip, and is reported and counted with its reason."""
        try:
            checks(self, *args)
        except Skip as why:
            self.skipped += 1
            print(f"skip {checks.__name__}: {why}", flush=True)

    def expect(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print(f"ok   {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {name}" + (f"\n  {detail}" if detail else ""), flush=True)
        return condition

    def finish(self):
        """Prints the final "N passed, M failed, K skipped" line; returns the exit code."""
        print(f"{self.passed} passed, {self.failed} failed, {self.skipped} skipped", flush=True)
        return 1 if self.failed else 0


def options(*extra):
    """The options every process-level script takes, --binary and --emulator, and `extra`
    (pairs of a name and its keyword arguments)."""
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--emulator", default="")
    for name, kwargs in extra:
        parser.add_argument(name, **kwargs)
    return parser.parse_args()


# The loopback address of the tests' listeners and upstreams.
LOCAL = "127.0.0.1"


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind((LOCAL, 0))
        return s.getsockname()[1]


def connect(port, timeout=10.0):
    s = socket.create_connection((LOCAL, port), timeout=timeout)
    s.settimeout(timeout)
    return s


def recv_all(sock):
    """Reads until end of stream; a reset ends the read too."""
    chunks = []
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def pattern(size, seed):
    """Bytes that a shifted, dropped or swapped chunk cannot reproduce."""
    block = bytes((i * 131 + seed * 7 + (i >> 8)) & 0xFF for i in range(65536))
    return (block * (size // len(block) + 1))[:size]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")


class Server:
    """A TCP server on 127.0.0.1 with a port of its own, or on the listening socket `sock`
    when one is given; `handler(conn)` runs per connection on a thread of its own."""

    def __init__(self, handler, sock=None):
        self.handler = handler
        if sock is None:
            sock = socket.socket()
            sock.bind((LOCAL, 0))
            sock.listen(256)
        self.sock = sock
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(30)
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        try:
            self.handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            break
        conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)


def reply_after_end(reply, received):
    """A handler that reads to end of stream, records it, then sends `reply` and closes."""

    def handle(conn):
        received.append(recv_all(conn))
        conn.sendall(reply)

    return handle


def reset_after_read(conn):
    conn.recv(16)
    # Linger on with a zero time: closing sends a reset instead of an end of stream.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def round_trip(sock, payload):
    """Sends `payload` and reads it back whole: the far side echoes."""
    sock.sendall(payload)
    received = b""
    while len(received) < len(payload):
        chunk = sock.recv(len(payload) - len(received))
        assert chunk, f"the stream ended after {received!r}"
        received += chunk
    assert received == payload


def rewrite(v, text):
    """Replaces the configuration file of `v`: written whole and then renamed, as editors do,
    so that a reload never reads half a file."""
    temporary = v.config_path + ".new"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, v.config_path)


def add_namespace(name):
    """Linux, as root: makes network namespace `name`, or raises Skip with the system's reason
    where the machine allows none. The caller removes it (`ip netns del`)."""
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True, timeout=30)
    if made.returncode != 0:
        raise Skip("this machine allows no network namespace: "
                   + made.stderr.decode("utf-8", "replace").strip())


def enter_namespace(name):
    """Linux: moves the calling thread (or a child before its exec) into network namespace
    `name`."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    finally:
        os.close(fd)


def in_namespace(name, fn):
    """Runs `fn` on a thread of its own inside namespace `name` and returns its result. Sockets
    made there stay in the namespace whichever thread uses them later."""
    out = {}

    def run():
        try:
            enter_namespace(name)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(60)
    if t.is_alive():
        raise AssertionError(f"no result from namespace {name} within 60 s")
    if "error" in out:
        raise out["error"]
    return out["value"]


# Lines that a sanitizer build writes to standard error when it finds a fault.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")


def sanitizer_of(binary):
    """"address" or "thread" when the binary was built with that sanitizer, else None. Their
    allocators keep freed memory back and map shadow memory, so resident memory says little
    about the program's own use under them."""
    with open(binary, "rb") as f:
        data = f.read()
    for name, mark in (("address", b"__asan_init"), ("thread", b"__tsan_init")):
        if mark in data:
            return name
    return None


class Vantor:
    """One run of the binary. Use as a context manager; the process is killed on exit if it is
    still running."""

    def __init__(self, binary, emulator="", config=None, args=("-l", "debug"), preexec=None,
                 env=None):
        self.binary = binary
        self.preexec = preexec  # runs in the child before the binary (POSIX only)
        self.env = env  # changes to child_env()
        self.emulator = emulator_words(emulator)
        self.dir = tempfile.TemporaryDirectory(prefix="vantor-test-")
        self.config_path = os.path.join(self.dir.name, "vantor.toml")
        if config is not None:
            with open(self.config_path, "w", encoding="utf-8") as f:
                f.write(config)
        self.args = list(args)
        self.lines = []
        self.lock = threading.Lock()
        self.proc = None
        # An emulator starts slowly; give it more time everywhere.
        self.slack = 6.0 if self.emulator else 1.0

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, exc_type, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.dir.cleanup()
        if exc_type is None and self.proc:
            self.reader.join(5)  # the last lines, a sanitizer's report among them
            reports = [x for x in self.log() if any(m in x for m in SANITIZER_MARKS)]
            assert not reports, "a sanitizer reported:\n" + "\n".join(self.log())

    def start(self):
        cmd = self.emulator + [self.binary, "-c", self.config_path] + self.args
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=child_env(self.env),
                                     preexec_fn=self.preexec)
        self.reader = threading.Thread(target=self._read_stderr, daemon=True)
        self.reader.start()
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace")
            if self.emulator:
                line = drop_wine_noise(line)
                if not line.strip():
                    continue
            with self.lock:
                self.lines.append(line.rstrip("\r\n"))

    def log(self):
        with self.lock:
            return list(self.lines)

    def count(self, text):
        return sum(text in line for line in self.log())

    def wait_log(self, text, timeout=10.0, count=1):
        """Waits until `count` stderr lines contain `text`."""
        wait_until(lambda: self.count(text) >= count, timeout * self.slack,
                   f"{count} line(s) with {text!r}; stderr so far:\n" + "\n".join(self.log()))

    def wait_listening(self, port, timeout=10.0):
        def accepts():
            if self.proc.poll() is not None:
                raise AssertionError(f"vantor ended with {self.proc.returncode}:\n"
                                     + "\n".join(self.log()))
            try:
                socket.create_connection((LOCAL, port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_until(accepts, timeout * self.slack, f"a listener on port {port}")

    def wait_ctrl_c_ready(self, timeout=10.0):
        """Waits until the program has registered for Ctrl-C, so that a signal now stops it
        in order rather than by the default action."""
        if self.emulator or not sys.platform.startswith("linux"):
            self.wait_log("starting...", timeout)
            time.sleep(1.5)  # no way to observe the registration through an emulator
            return

        def caught():
            try:
                return procfs.catches(self.proc.pid, signal.SIGINT, signal.SIGTERM)
            except OSError:
                return False

        wait_until(caught, timeout, "the Ctrl-C registration")

    def stop(self, sig=signal.SIGINT, timeout=10.0):
        """Sends `sig` and returns the exit code."""
        self.proc.send_signal(sig)
        return self.wait(timeout)

    def wait(self, timeout=10.0):
        """Waits for the end of the process and of its standard error; returns the exit code."""
        try:
            code = self.proc.wait(timeout * self.slack)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError("vantor did not end in time:\n" + "\n".join(self.log()))
        self.reader.join(10)
        return code

    def listening_ports(self):
        """Linux only: the TCP ports the process listens on, read from /proc."""
        return procfs.listening_ports(self.proc.pid)


def proxy_config(*entries):
    """TOML text with one [[proxy]] table per (listen, connect) pair."""
    return "".join(f'[[proxy]]\nlisten = "{listen}"\nconnect = "{upstream}"\n\n'
                   for listen, upstream in entries)


class Skip(Exception):
    """Raised by a test that does not apply where it runs; the message says why."""


def main(tests):
    """Runs `tests` (functions taking binary and emulator), prints a line per test and a
    final "N passed, M failed, K skipped" line, and exits non-zero when any failed."""
    import traceback

    opts = options(("-k", {"default": "", "help": "run only tests whose name contains this"}))
    passed = failed = skipped = 0
    for test in tests:
        if opts.k not in test.__name__:
            continue
        started = time.monotonic()
        try:
            test(opts.binary, opts.emulator)
        except Skip as why:
            skipped += 1
            print(f"skip {test.__name__}: {why}", flush=True)
            continue
        except Exception:  # a test failure of any kind is reported and the run goes on
            failed += 1
            print(f"FAIL {test.__name__}\n{traceback.format_exc()}", flush=True)
        else:
            passed += 1
            print(f"ok   {test.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
    print(f"{passed} passed, {failed} failed, {skipped} skipped", flush=True)
    sys.exit(1 if failed else 0)


def project_version():
    """The version in project() of the top-level CMakeLists.txt, the one place it is set."""
    import re
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")
    with open(path, encoding="utf-8") as f:
        found = re.search(r"project\(vantor VERSION (\S+)", f.read())
    if not found:
        raise RuntimeError("no project version in CMakeLists.txt")
    return found.group(1)


# The start-up line the program logs first.
STARTING = f"kelmoraproxy v{project_version()} starting..."
