#!/usr/bin/env python3
"""Process-level checks of the command line: help, version and usage errors of the real binary.

Usage: test_cli.py --binary PATH --emulator "CMD-OR-EMPTY"
"""
import argparse
import os
import select
import shlex
import subprocess
import sys
import tempfile
import time

TIMEOUT = 120  # seconds per run; an emulator may start slowly

HELP = (
    "kelmora Coding BMW Proxy\n"
    "\n"
    "Usage: {prog} [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config-path <CONFIG_PATH>  Path to read the config from. If not set, will fall back"
    " to value of $VANTOR_CONFIG, and \"~/.config/vantor.toml\", in that order\n"
    "  -l, --log-level <LOG_LEVEL>      [default: info] [possible values: error, warn, info,"
    " debug, trace]\n"
    "  -d, --log-dir <LOG_DIR>          Directory to write the log files to. Logging to file will"
    " be disabled if this is not set\n"
    "  -h, --help                       Print help\n"
    "  -V, --version                    Print version\n"
)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import project_version  # noqa: E402

VERSION = f"vantor {project_version()}\n"
CLOSING = "\nFor more information, try '--help'.\n"

CONFIG_TYPO = (
    "error: unexpected argument '--config' found\n"
    "\n"
    "  tip: a similar argument exists: '--config-path'\n"
    "\n"
    "Usage: {prog} --config-path <CONFIG_PATH>\n" + CLOSING
)
INFO_TYPO = (
    "error: invalid value 'Info' for '--log-level <LOG_LEVEL>'\n"
    "  [possible values: error, warn, info, debug, trace]\n"
    "\n"
    "  tip: a similar value exists: 'info'\n" + CLOSING
)
INFO_TYPO_COLOURED = (
    "\x1b[1m\x1b[31merror:\x1b[0m invalid value '\x1b[33mInfo\x1b[0m' for"
    " '\x1b[1m--log-level <LOG_LEVEL>\x1b[0m'\n"
    "  [possible values: \x1b[32merror\x1b[0m, \x1b[32mwarn\x1b[0m, \x1b[32minfo\x1b[0m,"
    " \x1b[32mdebug\x1b[0m, \x1b[32mtrace\x1b[0m]\n"
    "\n"
    "  \x1b[32mtip:\x1b[0m a similar value exists: '\x1b[32minfo\x1b[0m'\n"
    "\n"
    "For more information, try '\x1b[1m--help\x1b[0m'.\n"
)
REPEATED = (
    "error: the argument '--log-level <LOG_LEVEL>' cannot be used multiple times\n"
    "\n"
    "Usage: {prog} [OPTIONS]\n" + CLOSING
)
HELP_VALUE = (
    "error: unexpected value 'x' for '--help' found; no more were expected\n"
    "\n"
    "Usage: {prog} --help\n" + CLOSING
)
MISSING_LEVEL = (
    "error: a value is required for '--log-level <LOG_LEVEL>' but none was supplied\n"
    "  [possible values: error, warn, info, debug, trace]\n" + CLOSING
)
STRAY = "error: unexpected argument '{word}' found\n\nUsage: {prog} [OPTIONS]\n" + CLOSING
INVALID_TEXT = (
    "error: invalid UTF-8 was detected in one or more arguments\n"
    "\n"
    "Usage: {prog} [OPTIONS]\n" + CLOSING
)

COLOUR_VARIABLES = ("NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR", "TERM", "CI")


class Runner:
    def __init__(self, binary, emulator):
        # CMake hands a multi-word emulator over as a ";"-separated list.
        words = emulator.split(";") if ";" in emulator else shlex.split(emulator)
        self.command = [w for w in words if w] + [binary]
        self.emulated = bool(emulator)
        self.prog = os.path.basename(binary)
        self.passed = 0
        self.failed = 0

    def run(self, args, env_changes=None, cwd=None):
        env = {k: v for k, v in os.environ.items() if k not in COLOUR_VARIABLES}
        env["WINEDEBUG"] = "-all"
        env.update(env_changes or {})
        proc = subprocess.run(self.command + args, env=env, cwd=cwd, capture_output=True,
                              timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), \
            proc.stderr.decode("utf-8", "replace")

    def check(self, name, args, code, stdout="", stderr="", env=None, cwd=None):
        try:
            got = self.run(args, env, cwd)
        except subprocess.TimeoutExpired:
            got = ("timeout", "", "")
        want = (code, stdout, stderr)
        if got == want:
            self.passed += 1
            print(f"ok   {name}")
            return True
        self.failed += 1
        print(f"FAIL {name}\n  want {want!r}\n  got  {got!r}")
        return False

    def expect(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print(f"ok   {name}")
        else:
            self.failed += 1
            print(f"FAIL {name} {detail}")


def check_help_and_version(r):
    help_text = HELP.format(prog=r.prog)
    r.check("-h prints the help", ["-h"], 0, stdout=help_text)
    r.check("--help prints the help", ["--help"], 0, stdout=help_text)
    r.check("-c x -h prints the help", ["-c", "x", "-h"], 0, stdout=help_text)
    r.check("-V prints the version", ["-V"], 0, stdout=VERSION)
    r.check("--version prints the version", ["--version"], 0, stdout=VERSION)
    r.check("-Vh prints the version", ["-Vh"], 0, stdout=VERSION)


def check_usage_errors(r):
    prog = r.prog
    r.check("--config suggests --config-path", ["--config", "somefile"], 2,
            stderr=CONFIG_TYPO.format(prog=prog))
    r.check("-l Info suggests info", ["-l", "Info"], 2, stderr=INFO_TYPO)
    r.check("--log-level= is a missing value", ["--log-level="], 2, stderr=MISSING_LEVEL)
    r.check("-l twice is repeated", ["-l", "info", "-l", "debug"], 2,
            stderr=REPEATED.format(prog=prog))
    r.check("--help=x is an unexpected value", ["--help=x"], 2, stderr=HELP_VALUE.format(prog=prog))
    r.check("-l bogus -h shows no help", ["-l", "bogus", "-h"], 2,
            stderr="error: invalid value 'bogus' for '--log-level <LOG_LEVEL>'\n"
                   "  [possible values: error, warn, info, debug, trace]\n" + CLOSING)
    r.check("a stray word", ["extra"], 2, stderr=STRAY.format(word="extra", prog=prog))


def check_colour(r):
    r.check("CLICOLOR_FORCE colours an error on a pipe", ["-l", "Info"], 2,
            stderr=INFO_TYPO_COLOURED, env={"CLICOLOR_FORCE": "1"})
    r.check("empty NO_COLOR does not switch colour off", ["-l", "Info"], 2,
            stderr=INFO_TYPO_COLOURED, env={"CLICOLOR_FORCE": "1", "NO_COLOR": ""})
    r.check("NO_COLOR wins over CLICOLOR_FORCE", ["-l", "Info"], 2, stderr=INFO_TYPO,
            env={"CLICOLOR_FORCE": "1", "NO_COLOR": "1"})
    r.check("help on a pipe carries no escapes", ["-h"], 0, stdout=HELP.format(prog=r.prog),
            env={"TERM": "xterm-256color", "CLICOLOR": "1"})


def check_nothing_else_runs(r):
    with tempfile.TemporaryDirectory() as tmp:
        missing_config = os.path.join(tmp, "absent.toml")
        log_dir = os.path.join(tmp, "logs")
        env = {"VANTOR_CONFIG": missing_config}
        r.check("a usage error ends before logging or configuration",
                ["-d", log_dir, "-l", "debug", "extra"], 2,
                stderr=STRAY.format(word="extra", prog=r.prog), env=env)
        r.expect("the log directory was not created", not os.path.exists(log_dir))
        r.check("help ends before logging or configuration", ["-d", log_dir, "-h"], 0,
                stdout=HELP.format(prog=r.prog), env=env)
        r.expect("help created no log directory", not os.path.exists(log_dir))


def check_closed_streams(r):
    """A write failure changes nothing: help still exits with 0 and an error with 2."""
    for name, args, stream, want in (("help to a closed pipe", ["-h"], "stdout", 0),
                                     ("an error to a closed pipe", ["extra"], "stderr", 2)):
        read_end, write_end = os.pipe()
        os.close(read_end)
        env = {k: v for k, v in os.environ.items() if k not in COLOUR_VARIABLES}
        env["WINEDEBUG"] = "-all"
        try:
            proc = subprocess.run(r.command + args, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=False, timeout=TIMEOUT,
                                  **{stream: write_end})
            code = proc.returncode
        except subprocess.TimeoutExpired:
            code = "timeout"
        finally:
            os.close(write_end)
        r.expect(name + f" exits with {want}", code == want, f"got {code!r}")


def check_invalid_text(r):
    # Arguments that are not UTF-8 exist only as POSIX byte strings.
    if r.emulated or os.name != "posix":
        return
    r.check("an invalid value is invalid text", ["-c", os.fsdecode(b"a\xffb")], 2,
            stderr=INVALID_TEXT.format(prog=r.prog))
    r.check("an invalid stray word is shown with U+FFFD", [os.fsdecode(b"a\xffb")], 2,
            stderr=STRAY.format(word="a\ufffdb", prog=r.prog))


def run_on_terminal(r, args, env_changes):
    """Runs with standard output and error on a pseudo-terminal; returns (code, output)."""
    import pty  # POSIX only
    master, slave = pty.openpty()
    env = {k: v for k, v in os.environ.items() if k not in COLOUR_VARIABLES}
    env.update(env_changes)
    proc = subprocess.Popen(r.command + args, env=env, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=slave)
    os.close(slave)
    output = b""
    deadline = time.monotonic() + TIMEOUT
    try:
        while select.select([master], [], [], max(0, deadline - time.monotonic()))[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closes when the program ends
                break
            if not chunk:
                break
            output += chunk
        code = proc.wait(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=TIMEOUT)
        os.close(master)
    # The terminal turns each line feed into CR LF.
    return code, output.decode("utf-8", "replace").replace("\r\n", "\n")


def check_terminal(r):
    if r.emulated or os.name != "posix":
        return
    got = run_on_terminal(r, ["-V"], {"TERM": "xterm"})
    r.expect("the version on a terminal", got == (0, VERSION), repr(got))
    code, out = run_on_terminal(r, ["-h"], {"TERM": "xterm"})
    r.expect("help on a terminal is coloured", code == 0 and out.startswith(
        "kelmora Coding BMW Proxy\n\n\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1m" + r.prog + "\x1b[0m"),
        repr(out))
    got = run_on_terminal(r, ["-l", "Info"], {"TERM": "dumb"})
    r.expect("TERM=dumb turns colour off", got == (2, INFO_TYPO), repr(got))
    got = run_on_terminal(r, ["-l", "Info"], {"TERM": "dumb", "CI": "1"})
    r.expect("TERM=dumb with CI keeps colour", got == (2, INFO_TYPO_COLOURED), repr(got))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--emulator", default="")
    opts = parser.parse_args()
    r = Runner(os.path.abspath(opts.binary), opts.emulator)
    check_help_and_version(r)
    check_usage_errors(r)
    check_colour(r)
    check_nothing_else_runs(r)
    check_closed_streams(r)
    check_invalid_text(r)
    check_terminal(r)
    print(f"{r.passed} passed, {r.failed} failed")
    return 1 if r.failed else 0


if __name__ == "__main__":
    sys.exit(main())
