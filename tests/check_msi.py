"""Checks the Windows installer under Wine as an administrator meets it, in a Wine prefix of
its own (the build's prefix is left as it was): an older installer of the same product first,
made from the zip's files, then the release's installer over it, which must upgrade it and
keep the configuration that was changed in between, put the program on the system PATH and
register the service with its command line and account; uninstalled, it must leave no
service, no program files and no PATH entry, and leave the configuration. Installed again, its
service is started, forwards an echo and is stopped; the last uninstall must also leave the
logs.

Called by check_packages.py with the release's .msi, its zip and Wine's runner.
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import zipfile

from harness import (LOCAL, Server, child_env, connect, echo, emulator_words,  # noqa: E402
                     free_port, proxy_config, recv_all, wait_until)
from wine import (COMMAND_TIMEOUT, STATE_TIMEOUT, Service, WineSession,  # noqa: E402
                  prefix_processes, wine, windows_path, wineserver_ids)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\vantor"
EVENT_SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\vantor"
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
PROGRAM_DIR = r"C:\Program Files\vantor"
DATA_DIR = r"C:\ProgramData\vantor"
# The command line the service must have. Windows Installer puts the program's path in quotes
# (it holds a space); Wine's writes it bare, and Wine's process start then finds the program
# and hands it its options all the same, which the service's run below shows.
SERVICE_OPTIONS = rf'-c "{DATA_DIR}\vantor.toml" -d "{DATA_DIR}\logs"'
IMAGE_PATHS = (rf'"{PROGRAM_DIR}\vantor.exe" {SERVICE_OPTIONS}',
               rf'{PROGRAM_DIR}\vantor.exe {SERVICE_OPTIONS}')
OLDER_VERSION = "0.9.0"


class InstalledService(Service):
    """The service that the installer registered: started and stopped like a test's own
    service, but neither created nor deleted by the test."""

    def __init__(self, emulator, prefix):
        self.name = "vantor"
        self.emulator = emulator
        self.marker = prefix

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.query().get("STATE") not in (None, "1"):
            wine(self.emulator, "sc", "stop", self.name)
            self.wait_state("1", "STOPPED")

    def process_ids(self):
        return service_processes(self.marker)


def service_processes(prefix):
    """Linux ids of the installed service's processes in the Wine prefix `prefix` (the
    session's keeper runs vantor.exe too, without the ProgramData configuration)."""
    return [pid for pid, line in prefix_processes(prefix).items() if b"ProgramData" in line]


def registry_values(emulator, key):
    """The values of `key` as Wine's `reg query` shows them, {lower-case name: data}, and
    their types, {lower-case name: REG_...}; both empty when the key is missing."""
    code, out = wine(emulator, "reg", "query", key)
    if code != 0:
        return {}, {}
    found = re.findall(r"^\s+(\S+)\s+(REG_\w+)\s*(.*)$", out, re.MULTILINE)
    return ({name.lower(): data.strip() for name, _, data in found},
            {name.lower(): kind for name, kind, _ in found})


# An install under a loaded machine's Wine takes up to a minute; a longer one is hung.
MSIEXEC_TIMEOUT = 300.0


def msiexec(emulator, *words):
    try:
        proc = subprocess.run(emulator_words(emulator) + ["msiexec", *words, "/qn"],
                              env=child_env(), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=MSIEXEC_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"msiexec {' '.join(words)} still ran after {MSIEXEC_TIMEOUT:.0f} s; "
                             f"Wine's programs then: {wine_programs(emulator)}") from None
    out = (proc.stdout + proc.stderr).decode("utf-8", "replace")
    assert proc.returncode == 0, f"msiexec {' '.join(words)} failed ({proc.returncode}):\n{out}"


def wine_programs(emulator):
    """The command lines of the programs running in the prefix of `emulator`, for a report."""
    prefix = next(w.split("=", 1)[1] for w in emulator_words(emulator)
                  if w.startswith("VANTOR_WINEPREFIX="))
    return [line.replace(b"\0", b" ").decode("utf-8", "replace").strip()
            for line in prefix_processes(prefix).values()]


def path_entries(emulator):
    path = registry_values(emulator, ENVIRONMENT_KEY)[0].get("path", "")
    return [p.rstrip("\\").lower() for p in path.split(";") if p]


def run_by_name(emulator, folder):
    """(exit code, output) of `vantor.exe --version` started by name alone, from a folder
    without it: found through the system PATH, which a new program reads from the registry.

    `start` looks the name up the way Windows starts programs. Wine's cmd cannot be asked:
    its search ends, silently and with exit code 0, at an empty PATH element, and Wine's
    installer leaves one (";;") where it removed the older version's entry."""
    proc = subprocess.run(emulator_words(emulator) + ["start", "/wait", "/b", "vantor.exe",
                                                      "--version"],
                          env=child_env(), cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=COMMAND_TIMEOUT)
    return proc.returncode, (proc.stdout + proc.stderr).decode("utf-8", "replace").strip()


def older_installer(folder, out):
    """An installer of an older version, from the same files and the same source."""
    subprocess.run([os.path.join(REPO, "packaging", "windows", "make_msi.sh"), OLDER_VERSION,
                    folder, out], check=True, capture_output=True, timeout=120)


def check_msi(msi, archive, emulator_script, version):
    with tempfile.TemporaryDirectory(prefix="vantor-msi-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        emulator = f"env VANTOR_WINEPREFIX={prefix} {emulator_script}"
        with zipfile.ZipFile(archive) as z:
            z.extractall(tmp)
        folder = os.path.join(tmp, f"vantor-{version}-windows-x86_64")
        older = os.path.join(tmp, "older.msi")
        older_installer(folder, older)
        drive = os.path.join(prefix, "drive_c")
        # A new prefix is made on its first use, which takes longer than any later command.
        # The server of that first run goes on running Wine's services; a program started
        # while it ends could boot a second service manager beside the first, and a service
        # created through one would be unknown to the other. So the check waits for it to end.
        subprocess.run(emulator_words(emulator) + ["cmd", "/c", "ver"], env=child_env(),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=600, check=True)
        wait_until(lambda: not wineserver_ids(prefix), STATE_TIMEOUT,
                   "the Wine server that made the prefix to end")
        try:
            # The keeper is the zip's program: it runs from the temporary folder, apart from
            # what the installers put in place and take away.
            with WineSession(os.path.join(folder, "vantor.exe"), emulator):
                installed_and_removed(emulator, prefix, drive, msi, older, version)
        finally:
            # Whatever a failed check left running in the prefix ends with it.
            server = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
            subprocess.run([server, "-k"], env=child_env({"WINEPREFIX": prefix}),
                           capture_output=True, timeout=60)
    print("ok   .msi: upgrades an older one keeping its configuration, puts vantor.exe on "
          "the PATH, its service forwards, uninstalls", flush=True)


def installed_and_removed(emulator, prefix, drive, msi, older, version):
    config = os.path.join(drive, "ProgramData", "vantor", "vantor.toml")
    program_dir = os.path.join(drive, "Program Files", "vantor")

    msiexec(emulator, "/i", windows_path(older))
    with open(config, encoding="utf-8") as f, \
            open(os.path.join(REPO, "examples", "vantor.toml"), encoding="utf-8") as example:
        assert f.read() == example.read(), "the installed configuration is not the example"

    with Server(echo) as upstream:
        port = free_port()
        # The administrator's own configuration, written before the upgrade, must survive it,
        # and the uninstall after it.
        ours = proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{upstream.port}"))
        with open(config, "w", encoding="utf-8") as f:
            f.write(ours)
        msiexec(emulator, "/i", windows_path(msi))
        upgraded(emulator, prefix, program_dir, version)
        with open(config, encoding="utf-8") as f:
            assert f.read() == ours, "the upgrade replaced the changed configuration"
        msiexec(emulator, "/x", windows_path(msi))
        removed(emulator, prefix, program_dir, version)
        assert os.path.isfile(config), "the configuration went with the program"

        # Installed again over the configuration that the uninstall left, as an administrator
        # who reinstalls would; the service runs from this install.
        msiexec(emulator, "/i", windows_path(msi))
        with open(config, encoding="utf-8") as f:
            assert f.read() == ours, "the install replaced the configuration it found"
        registered(emulator)
        forward_through_service(emulator, msi, prefix, port)

    msiexec(emulator, "/x", windows_path(msi))
    removed(emulator, prefix, program_dir, version)
    assert os.path.isfile(config), "the configuration went with the program"
    logs = glob.glob(os.path.join(drive, "ProgramData", "vantor", "logs", "vantor.log.*"))
    assert len(logs) == 1, f"the log files went with the program: {logs}"
    with open(logs[0], encoding="utf-8") as f:
        text = f.read()
    assert text.rstrip("\r\n").endswith("Nothing left to do, exiting.."), text


def upgraded(emulator, prefix, program_dir, version):
    for name in ("vantor.exe", "README.md", "CHANGELOG.md", "LICENSE", "THIRD_PARTY_NOTICES.md",
                 "forms.toml"):
        assert os.path.isfile(os.path.join(program_dir, name)), f"{name} not installed"
    entries = path_entries(emulator)
    assert entries.count(PROGRAM_DIR.lower()) == 1, entries
    assert run_by_name(emulator, prefix) == (0, f"vantor {version}")
    registered(emulator)


def registered(emulator):
    values, _ = registry_values(emulator, SERVICE_KEY)
    assert values.get("imagepath") in IMAGE_PATHS, values
    assert values.get("objectname", "").lower() == r"nt authority\localservice", values
    assert int(values.get("start", "0"), 0) == 3, values  # started by hand only
    values, kinds = registry_values(emulator, EVENT_SOURCE_KEY)
    assert values.get("eventmessagefile", "").lower() == rf"{PROGRAM_DIR}\vantor.exe".lower() \
        and kinds.get("eventmessagefile") == "REG_EXPAND_SZ", (values, kinds)
    assert int(values.get("typessupported", "0"), 0) == 7, values


def removed(emulator, prefix, program_dir, version):
    assert registry_values(emulator, SERVICE_KEY) == ({}, {}), "the service is still registered"
    assert registry_values(emulator, EVENT_SOURCE_KEY) == ({}, {}), "the event source is left"
    assert not os.path.exists(program_dir), os.listdir(program_dir)
    assert PROGRAM_DIR.lower() not in path_entries(emulator), path_entries(emulator)
    assert run_by_name(emulator, prefix)[1] != f"vantor {version}", "vantor.exe is still found"


def forward_through_service(emulator, msi, prefix, port):
    with InstalledService(emulator, prefix) as service:
        start(service, emulator, msi)

        def accepts():
            try:
                connect(port, timeout=1).close()
                return True
            except OSError:
                return False

        wait_until(accepts, STATE_TIMEOUT, f"the service's listener on port {port}")
        payload = b"through the installed service\n" * 100
        with connect(port) as client:
            client.sendall(payload)
            client.shutdown(1)
            assert recv_all(client) == payload
        code, out = service.stop()
        assert code == 0, f"net stop failed ({code}):\n{out}"
        service.wait_state("1", "STOPPED")
        status = service.query()
        assert (status["WIN32_EXIT_CODE"], status["SERVICE_EXIT_CODE"]) == ("0", "0"), status
        wait_until(lambda: not service.process_ids(), STATE_TIMEOUT,
                   "the service's process to end")


def start(service, emulator, msi):
    """Starts the service and waits (bounded) until it runs. Under load Wine's service manager
    can forget a service as it starts it (`sc query` no longer knows the name; see
    test_service.py): the installation is then repaired by installing it again, and the start
    tried once more. A service that fails to start in any other way fails the check."""
    for attempt in range(2):
        code, out = service.start()
        status = {}

        def settled():
            nonlocal status
            status = service.query()
            return status.get("STATE") == "4" or not status

        wait_until(settled, STATE_TIMEOUT,
                   f"the service to run (sc start exited with {code}: {out.strip()!r}; "
                   f"last status {service.query()})")
        if status:
            return
        print(f"note: Wine's service manager lost the installed service as it started it "
              f"(sc start exited with {code}); installing again, try {attempt + 2}", flush=True)
        msiexec(emulator, "/x", windows_path(msi))
        msiexec(emulator, "/i", windows_path(msi))
    raise AssertionError("Wine's service manager lost the installed service twice")
