#!/usr/bin/env python3
"""Process-level checks of the command line: what only the real binary shows (streams and exit
codes, the program name it was started as, colour from the environment and the terminal, closed
streams, arguments that are not text, nothing else running before the parser ends it).

Usage: test_cli.py --binary PATH --emulator "CMD-OR-EMPTY"
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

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
VERSION = f"vantor {harness.project_version()}\n"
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
STRAY = "error: unexpected argument '{word}' found\n\nUsage: {prog} [OPTIONS]\n" + CLOSING
INVALID_TEXT = (
    "error: invalid UTF-8 was detected in one or more arguments\n"
    "\n"
    "Usage: {prog} [OPTIONS]\n" + CLOSING
)

class Runner(harness.Checks):
    """Runs the binary through harness.run_once and compares all it wrote."""

    def __init__(self, binary, emulator):
        super().__init__()
        self.binary, self.emulator = binary, emulator
        self.command = harness.command(binary, emulator)
        self.emulated = bool(harness.emulator_words(emulator))
        self.prog = os.path.basename(binary)

    def check(self, name, args, code, stdout="", stderr="", env=None, cwd=None):
        try:
            got = harness.run_once(self.binary, self.emulator, args, env, TIMEOUT, cwd)
        except subprocess.TimeoutExpired:
            got = ("timeout", "", "")
        want = (code, stdout, stderr)
        return self.expect(name, got == want, f"want {want!r}\n  got  {got!r}")


def check_streams_and_codes(r):
    """The texts, case by case, are unit-tested in main/args_test.cc; here one of each kind
    shows that the real process writes it to its stream with its exit code, under the program
    name it was started as."""
    r.check("-h prints the help", ["-h"], 0, stdout=HELP.format(prog=r.prog))
    r.check("-V prints the version", ["-V"], 0, stdout=VERSION)
    r.check("--config suggests --config-path", ["--config", "somefile"], 2,
            stderr=CONFIG_TYPO.format(prog=r.prog))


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
        try:
            proc = subprocess.run(r.command + args, env=harness.child_env(),
                                  stdin=subprocess.DEVNULL,
                                  capture_output=False, timeout=TIMEOUT,
                                  **{stream: write_end})
            code = proc.returncode
        except subprocess.TimeoutExpired:
            code = "timeout"
        finally:
            os.close(write_end)
        r.expect(name + f" exits with {want}", code == want, f"got {code!r}")


def check_invalid_text(r):
    if r.emulated or os.name != "posix":
        raise harness.Skip("arguments that are not UTF-8 exist only as POSIX byte strings")
    r.check("an invalid value is invalid text", ["-c", os.fsdecode(b"a\xffb")], 2,
            stderr=INVALID_TEXT.format(prog=r.prog))
    r.check("an invalid stray word is shown with U+FFFD", [os.fsdecode(b"a\xffb")], 2,
            stderr=STRAY.format(word="a\ufffdb", prog=r.prog))


def check_terminal(r):
    if r.emulated or os.name != "posix":
        raise harness.Skip("needs a POSIX pseudo-terminal")
    got = harness.run_on_terminal(r.binary, ["-V"], {"TERM": "xterm"})
    r.expect("the version on a terminal", got == (0, VERSION), repr(got))
    code, out = harness.run_on_terminal(r.binary, ["-h"], {"TERM": "xterm"})
    r.expect("help on a terminal is coloured", code == 0 and out.startswith(
        "kelmora Coding BMW Proxy\n\n\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1m" + r.prog + "\x1b[0m"),
        repr(out))
    got = harness.run_on_terminal(r.binary, ["-l", "Info"], {"TERM": "dumb"})
    r.expect("TERM=dumb turns colour off", got == (2, INFO_TYPO), repr(got))
    got = harness.run_on_terminal(r.binary, ["-l", "Info"], {"TERM": "dumb", "CI": "1"})
    r.expect("TERM=dumb with CI keeps colour", got == (2, INFO_TYPO_COLOURED), repr(got))


def main():
    opts = harness.options()
    r = Runner(os.path.abspath(opts.binary), opts.emulator)
    for checks in (check_streams_and_codes, check_colour, check_nothing_else_runs,
                   check_closed_streams, check_invalid_text, check_terminal):
        r.group(checks)
    return r.finish()


if __name__ == "__main__":
    sys.exit(main())
