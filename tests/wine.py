"""Windows programs under Wine for the tests and the package checks: Wine's own programs run
to their end, paths under its Z: drive, the Wine servers of a prefix, the keeper that holds a
prefix's server up while a test drives Wine's service manager, and a service installed there.
"""

import os
import re
import subprocess
import time

import procfs
from harness import Skip, Vantor, child_env, emulator_words, wait_until

# Wine's programs are slow to start, and a service start waits for Wine's service manager.
COMMAND_TIMEOUT = 120.0
STATE_TIMEOUT = 120.0


def require_wine(binary, emulator):
    if not binary.lower().endswith(".exe") or not emulator_words(emulator):
        raise Skip("runs only the Windows binary under Wine (--emulator)")


def windows_path(path):
    """The path under which Wine's programs see the Linux file `path` (its Z: drive)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(emulator, *words):
    """Runs one of Wine's own programs (sc, net) to its end; returns (exit code, output)."""
    proc = subprocess.run(emulator_words(emulator) + list(words), env=child_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=COMMAND_TIMEOUT)
    return proc.returncode, (proc.stdout + proc.stderr).decode("utf-8", "replace")


def prefix_processes(prefix):
    """{Linux id: command line, raw} of every process of the Wine prefix `prefix`: its server,
    Wine's services and the programs."""
    marker = f"WINEPREFIX={prefix}".encode()
    found = {}
    for pid in procfs.pids():
        try:
            if marker in procfs.environ(pid):
                found[pid] = procfs.cmdline(pid)
        except OSError:
            continue
    return found


def wineserver_ids(prefix):
    """Linux ids of the Wine servers of the Wine prefix `prefix`."""
    return [pid for pid, line in prefix_processes(prefix).items() if b"wineserver" in line]


class WineSession:
    """Wraps a test that drives Wine's service manager.

    For the test's whole length a keeper program (vantor.exe with no forwarders, which runs
    until it is stopped) holds the prefix's Wine server up. Without it the server ends a few
    seconds after each program, and a program that starts while it is ending can meet a new
    server that lost the services created since the last one saved its registry: a service
    then vanishes between `sc create` and `sc start`, or while it starts.

    Afterwards it waits (bounded) until the server has ended, so no Wine process of the test
    outlives it. The server is not killed: other tests may share it."""

    def __init__(self, binary, emulator):
        require_wine(binary, emulator)
        self.binary = binary
        self.emulator = emulator
        self.keeper = None
        code, out = wine(emulator, "cmd", "/c", "echo", "%WINEPREFIX%")
        self.prefix = out.strip() if code == 0 else None

    def __enter__(self):
        self.keeper = Vantor(self.binary, self.emulator, "proxy = []\n", args=("-l", "info"))
        self.keeper.__enter__()
        self.keeper.wait_log("starting...")
        return self

    def __exit__(self, *exc):
        if self.keeper:
            self.keeper.__exit__(None, None, None)
        if not self.prefix:
            return
        deadline = time.monotonic() + STATE_TIMEOUT
        while wineserver_ids(self.prefix) and time.monotonic() < deadline:
            time.sleep(0.2)
        if wineserver_ids(self.prefix):
            print(f"note: Wine's server of {self.prefix} still runs (another program uses it)",
                  flush=True)


class Service:
    """One installed service whose command line is vantor.exe with `args`. Use as a context
    manager: the service is stopped and deleted on exit, and its process killed if it stays."""

    serial = 0

    def __init__(self, binary, emulator, args):
        Service.serial += 1
        self.name = f"vantor-test-{os.getpid()}-{Service.serial}"
        self.emulator = emulator
        for word in args:
            assert " " not in word and '"' not in word, f"no quoting needed in {word!r}"
        self.command = " ".join([windows_path(binary)] + list(args))
        # The service's process is found by its command line: the binary's path is shared
        # with other tests, the options hold this test's temporary directory.
        self.marker = args[-1]

    def __enter__(self):
        # A Wine server that is ending as "sc create" runs (its linger after the previous
        # program ran out) can take the new entry with it: the next program then starts a new
        # server that does not know the service. So the service must be seen before it counts
        # as created.
        for _ in range(3):
            code, out = wine(self.emulator, "sc", "create", self.name, "binPath=", self.command)
            assert code == 0, f"sc create failed ({code}):\n{out}"
            try:
                wait_until(lambda: "STATE" in self.query(), 10.0, "the new service")
                return self
            except AssertionError:
                continue
        raise AssertionError(f"the service {self.name} was created but never seen")

    def __exit__(self, *exc):
        try:
            if self.query().get("STATE") not in (None, "1"):
                wine(self.emulator, "sc", "stop", self.name)
                self.wait_state("1", "STOPPED")
        finally:
            wine(self.emulator, "sc", "delete", self.name)
            for pid in procfs.pids_with(self.marker):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass

    def start(self):
        """Starts the service with `sc start` (Wine's `net start` can fail to open a service
        that `sc` sees); returns (exit code, output) of the last try. Whether it runs is told
        by its state.

        Under load Wine's `sc start` now and then fails without a word while the service never
        ran (stopped, with no exit code of its own): that start is tried again, up to three
        times. A service that ran and stopped by itself has an exit code and is not retried."""
        for attempt in range(3):
            code, out = wine(self.emulator, "sc", "start", self.name)
            if code == 0 or self.ran():
                return code, out
            print(f"note: sc start of {self.name} failed ({code}) before the service ran; "
                  f"try {attempt + 2}", flush=True)
            time.sleep(1.0)
        return code, out

    def stop(self):
        """Stops the service with `net stop`; returns (exit code, output) of the last try. A
        stop that fails while the service still runs is tried again, up to three times; one
        that the service took (it is stopping or stopped) counts as done, and the state and
        exit codes that follow tell whether it stopped well."""
        for attempt in range(3):
            code, out = wine(self.emulator, "net", "stop", self.name)
            if code == 0 or self.query().get("STATE") in ("1", "3"):
                return 0, out
            print(f"note: net stop of {self.name} failed ({code}); try {attempt + 2}", flush=True)
            time.sleep(1.0)
        return code, out

    def ran(self):
        """Whether the service has run since it was created: it is starting or running, or it
        stopped with an exit code."""
        status = self.query()
        if status.get("STATE") in ("2", "3", "4"):
            return True
        return status.get("WIN32_EXIT_CODE", "0") != "0"

    def query(self):
        """The service's status fields as "sc query" shows them (numbers as text), e.g.
        {"STATE": "4", "WIN32_EXIT_CODE": "0", "SERVICE_EXIT_CODE": "0"}; empty if unknown."""
        code, out = wine(self.emulator, "sc", "query", self.name)
        if code != 0:
            return {}
        return dict(re.findall(r"^\s*(\w+)\s*:\s*(\S+)", out, re.MULTILINE))

    def wait_state(self, state, what):
        wait_until(lambda: self.query().get("STATE") == state, STATE_TIMEOUT,
                   f"the service to be {what}; last status: {self.query()}")

    def process_ids(self):
        return procfs.pids_with(self.marker)
