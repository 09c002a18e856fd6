"""Checks the packages in dist/ the way a user meets them: the .deb installed into a scratch
root with dpkg, the installed program forwarding an echo and stopping on Ctrl-C and SIGTERM,
its manual page and unit file, then its removal; the Windows zip unpacked and its vantor.exe
run the same way under Wine; the Windows installer installed, upgraded, run as a service and
removed under Wine (check_msi.py). Every wait is bounded.

Usage: python3 tests/check_packages.py --dist dist --emulator build/windows/wine-run
"""

import argparse
import glob
import gzip
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procfs  # noqa: E402
from check_msi import check_msi  # noqa: E402
from harness import (LOCAL, Server, Skip, Vantor, child_env, connect, echo,  # noqa: E402
                     emulator_words, free_port, project_version, proxy_config, recv_all, run_once)

VERSION = project_version()
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE_COMMAND = "/usr/bin/vantor -c /etc/vantor/vantor.toml -d /var/log/vantor"


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)
    assert proc.returncode == 0, f"{cmd} failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}"
    return proc.stdout


def echo_and_stop(binary, emulator="", sig=signal.SIGINT):
    """Forwards one echo exchange, half-close included, through `binary`, then stops it with
    `sig`; the exit code must be 0 and the exit line logged."""
    with Server(echo) as server:
        port = free_port()
        config = proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{server.port}"))
        with Vantor(binary, emulator, config) as v:
            v.wait_listening(port)
            with connect(port) as c:
                c.sendall(b"through the package")
                c.shutdown(1)
                assert recv_all(c) == b"through the package"
            v.wait_ctrl_c_ready()
            assert v.stop(sig) == 0, "\n".join(v.log())
            assert v.count("Nothing left to do, exiting..") == 1, "\n".join(v.log())


def dpkg(root, *args):
    # A scratch root has no shell to chroot into and none of the package's dependencies: the
    # maintainer scripts run outside it (they see DPKG_ROOT and leave systemd alone).
    return run(["dpkg", f"--root={root}", "--force-not-root", "--force-depends",
                "--force-script-chrootless", "--log=/dev/null", *args])


def scratch_root(parent):
    root = os.path.join(parent, "root")
    admin = os.path.join(root, "var", "lib", "dpkg")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    for f in ("status", "available"):
        open(os.path.join(admin, f), "w").close()
    return root


def check_deb(deb):
    listing = run(["dpkg-deb", "--contents", deb])
    for path in ("./usr/bin/vantor", "./usr/share/man/man1/vantor.1.gz",
                 "./lib/systemd/system/vantor.service", "./etc/vantor/vantor.toml",
                 "./usr/share/doc/vantor/copyright", "./usr/share/doc/vantor/changelog.gz",
                 "./usr/share/doc/vantor/README.md", "./usr/share/doc/vantor/CHANGELOG.md",
                 "./usr/share/doc/vantor/vantor.toml", "./usr/share/doc/vantor/forms.toml"):
        assert f" {path}\n" in listing, f"{path} is not in the .deb:\n{listing}"
    fields = run(["dpkg-deb", "--field", deb, "Package", "Version"])
    assert fields == f"Package: vantor\nVersion: {VERSION}\n", fields
    check_lintian(deb)

    with tempfile.TemporaryDirectory(prefix="vantor-deb-") as tmp:
        root = scratch_root(tmp)
        dpkg(root, "--install", deb)
        assert "Status: install ok installed" in dpkg(root, "--status", "vantor")
        binary = os.path.join(root, "usr", "bin", "vantor")
        code, out, _ = run_once(binary, "", ["--version"])
        assert (code, out) == (0, f"vantor {VERSION}\n"), (code, out)
        check_needed_libraries(binary, deb)
        echo_and_stop(binary)
        check_unit_and_config(root, binary)
        check_man_page(os.path.join(root, "usr", "share", "man", "man1", "vantor.1.gz"))

        dpkg(root, "--purge", "vantor")
        for path in ("usr/bin/vantor", "etc/vantor/vantor.toml", "lib/systemd/system"):
            assert not os.path.exists(os.path.join(root, path)), f"{path} left after purge"
    print("ok   .deb: installs, forwards, stops on SIGINT and SIGTERM, purges", flush=True)


def check_lintian(deb):
    """Debian's package checker finds no error and no warning (its notes pass)."""
    proc = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0",
                           deb], capture_output=True, text=True, timeout=600)
    found = [line for line in proc.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert proc.returncode == 0 and not found, f"lintian ({proc.returncode}):\n{proc.stdout}" \
        f"{proc.stderr}"
    print("ok   lintian: no error or warning", flush=True)


def check_needed_libraries(binary, deb):
    """Every shared library the program needs comes from a package that the .deb depends on."""
    providers = {"libc.so.6": "libc6", "libm.so.6": "libc6", "libstdc++.so.6": "libstdc++6",
                 "libgcc_s.so.1": "libgcc-s1", "ld-linux-x86-64.so.2": "libc6"}
    depends = run(["dpkg-deb", "--field", deb, "Depends"])
    for line in run(["objdump", "-p", binary]).splitlines():
        words = line.split()
        if words[:1] == ["NEEDED"]:
            assert words[1] in providers, f"no known package provides {words[1]}"
            assert providers[words[1]] in depends, f"{providers[words[1]]} not in {depends}"


def check_unit_and_config(root, binary):
    """The unit starts the program with the packaged configuration and log directory; run
    exactly that command inside the scratch root and stop it the way systemd does."""
    unit = open(os.path.join(root, "lib", "systemd", "system", "vantor.service")).read()
    assert f"ExecStart={SERVICE_COMMAND}\n" in unit, unit
    assert "KillSignal=SIGTERM\n" in unit and "WantedBy=multi-user.target\n" in unit, unit
    assert "ExecReload=/bin/kill -HUP $MAINPID\n" in unit, unit
    words = SERVICE_COMMAND.split()
    config = os.path.join(root, words[2].lstrip("/"))
    log_dir = os.path.join(root, words[4].lstrip("/"))
    proc = subprocess.Popen([binary, "-c", config, "-d", log_dir], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=child_env({"NO_COLOR": "1"}))
    try:
        first = proc.stderr.readline().decode()
        assert "starting..." in first, first
        wait_for_signal_handler(proc.pid)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    logs = glob.glob(os.path.join(log_dir, "vantor.log.*"))
    assert len(logs) == 1, logs
    lines = open(logs[0], encoding="utf-8").read().splitlines()
    assert lines[-1].endswith("Nothing left to do, exiting.."), lines


def wait_for_signal_handler(pid):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if procfs.catches(pid, signal.SIGTERM):
            return
        time.sleep(0.05)
    raise AssertionError("vantor did not take SIGTERM in time")


def check_man_page(path):
    page = gzip.open(path).read().decode("utf-8")
    assert page.startswith(f'.TH VANTOR 1 "" "vantor {VERSION}"'), page[:80]
    if shutil.which("groff"):
        proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page, text=True,
                              capture_output=True, timeout=60)
        assert proc.returncode == 0 and not proc.stderr, proc.stderr


def check_zip(archive, emulator):
    folder = f"vantor-{VERSION}-windows-x86_64"
    wanted = {f"{folder}/{name}" for name in ("vantor.exe", "vantor.toml", "forms.toml",
                                              "README.md", "CHANGELOG.md", "LICENSE",
                                              "THIRD_PARTY_NOTICES.md")}
    with zipfile.ZipFile(archive) as z:
        names = {n for n in z.namelist() if not n.endswith("/")}
        assert names == wanted, sorted(names ^ wanted)
        with tempfile.TemporaryDirectory(prefix="vantor-zip-") as tmp:
            z.extractall(tmp)
            here = os.path.join(tmp, folder)
            exe = os.path.join(here, "vantor.exe")
            echo_and_stop(exe, emulator)
            run_bundled_example(exe, emulator, here)
    print("ok   zip: unpacks, forwards, runs its example, stops on Ctrl-C", flush=True)


def run_bundled_example(exe, emulator, folder):
    """`vantor.exe -c vantor.toml` from the unpacked folder, as its README says."""
    proc = subprocess.Popen(emulator_words(emulator) + [exe, "-c", "vantor.toml"], cwd=folder,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=child_env({"NO_COLOR": "1"}))
    try:
        lines = []
        while not any("Starting" in x or "Failed to start" in x for x in lines):
            line = proc.stderr.readline().decode("utf-8", "replace")
            assert line, "vantor.exe ended early:\n" + "".join(lines)
            lines.append(line)
        time.sleep(1.5)  # the Ctrl-C registration follows the forwarders' start
        proc.send_signal(signal.SIGINT)
        assert proc.wait(60) == 0, "".join(lines)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", default="dist")
    parser.add_argument("--emulator", default="", help="runs vantor.exe (build/windows/wine-run)")
    opts = parser.parse_args()
    run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=opts.dist)
    debs = glob.glob(os.path.join(opts.dist, "vantor_*.deb"))
    zips = glob.glob(os.path.join(opts.dist, "vantor-*-windows-x86_64.zip"))
    msis = glob.glob(os.path.join(opts.dist, "vantor-*-windows-x86_64.msi"))
    assert len(debs) == 1 and len(zips) == 1 and len(msis) == 1, os.listdir(opts.dist)
    for path in debs + zips + msis:
        print(f"     {os.path.basename(path)}: {os.path.getsize(path)} bytes", flush=True)
    check_deb(debs[0])
    if not opts.emulator:
        raise Skip("no emulator given for vantor.exe")
    check_zip(zips[0], opts.emulator)
    # The installer's check makes a Wine prefix of its own, with the runner the build's
    # launcher uses.
    check_msi(msis[0], zips[0], os.path.join(REPO, "cmake", "wine-run.sh"), VERSION)


if __name__ == "__main__":
    try:
        main()
    except Skip as why:
        print(f"skip: {why}")
