#!/usr/bin/env python3
"""Process-level checks that input from outside never crashes the program: configuration files
of any content and size, and environment values that are not valid text. Each case must end
with exit code 1 and a failure report that says what is wrong.

Usage: test_bad_input.py --binary PATH --emulator "CMD-OR-EMPTY"
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TIMEOUT = 300  # seconds per run; a sanitizer build reading 50 MB under an emulator is slow


class Runner(harness.Checks):
    def __init__(self, binary, emulator):
        super().__init__()
        self.binary, self.emulator = binary, emulator
        self.emulated = bool(harness.emulator_words(emulator))

    def check(self, name, args, wanted, env=None):
        """Expects exit code 1 and every text of `wanted` in standard error."""
        try:
            code, _, err = harness.run_once(self.binary, self.emulator, args, env, TIMEOUT)
        except subprocess.TimeoutExpired:
            code, err = "timeout", ""
        missing = [w for w in wanted if w not in err]
        self.expect(name, code == 1 and not missing,
                    f"exit code {code!r}, missing {missing!r}\n  stderr {err[-2000:]!r}")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def check_file_contents(r, tmp):
    garbage = bytes(range(256)) * 64
    r.check("bytes that are not UTF-8 are an I/O error",
            ["-c", write(os.path.join(tmp, "binary.toml"), garbage)],
            ["Can not open file", "stream did not contain valid UTF-8"])
    controls = bytes(range(1, 32)) * 8
    r.check("control characters are a TOML error",
            ["-c", write(os.path.join(tmp, "controls.toml"), controls)],
            ["Parsing config file", "TOML parse error at line 1, column 1"])
    # Not named nul.toml: Windows opens any NUL.* name as its null device.
    r.check("a NUL byte is a TOML error",
            ["-c", write(os.path.join(tmp, "zero_byte.toml"), b"a = 1\n\0\n")],
            ["TOML parse error at line 2, column 1"])
    r.check("deep nesting ends at the recursion limit",
            ["-c", write(os.path.join(tmp, "deep.toml"), b"a = " + b"[" * 200000)],
            ["recursion limit exceeded"])
    r.check("deep inline tables end at the recursion limit",
            ["-c", write(os.path.join(tmp, "deep_inline.toml"), b"a = " + b"{b = " * 100000)],
            ["recursion limit exceeded"])
    r.check("deep table headers end at the recursion limit",
            ["-c", write(os.path.join(tmp, "deep_header.toml"), b"[a" + b".a" * 100000 + b"]\n")],
            ["recursion limit exceeded"])


def check_file_size(r, tmp):
    line = b"#" + b"x" * 998 + b"\n"
    big = os.path.join(tmp, "big.toml")
    with open(big, "wb") as f:
        for _ in range(50_000):
            f.write(line)
        f.write(b"[[proxy]]\nlisten = 'a:1'\n")
    r.check("an error at the end of a 50 MB file names its line", ["-c", big],
            ["TOML parse error at line 50001, column 1", "missing field `connect`"])
    r.check("a directory is an I/O error", ["-c", tmp], ["Can not open file"])


def check_environment(r, tmp):
    if r.emulated or os.name != "posix":
        raise harness.Skip("environment values that are not UTF-8 exist only as POSIX byte "
                           "strings")
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, ".config"), exist_ok=True)
    write(os.path.join(home, ".config", "vantor.toml"), b"# no proxy key\n")
    bad = os.fsdecode(b"\xff\xfe")
    r.check("VANTOR_CONFIG that is not text counts as unset", ["-l", "debug"],
            ["VANTOR_CONFIG is not set", "Using default config path: " + home + "/.config/vantor.toml",
             "No proxies defined in config"],
            {"HOME": home, "VANTOR_CONFIG": bad})
    r.check("a HOME that is not text gives no config path", [],
            ["Failed to get config path"], {"HOME": os.fsdecode(b"/tmp/\xff")})
    colour = {name: bad for name in ("NO_COLOR", "NO_GRAPHICS", "FORCE_COLOR", "CLICOLOR_FORCE",
                                     "IGNORE_IS_TERMINAL", "TERM", "CI")}
    colour["HOME"] = home
    r.check("colour and layout variables that are not text count as unset", [],
            ["No proxies defined in config"], colour)


def main():
    opts = harness.options()
    r = Runner(os.path.abspath(opts.binary), opts.emulator)
    tmp = tempfile.mkdtemp(prefix="vantor-bad-input-")
    try:
        for checks in (check_file_contents, check_file_size, check_environment):
            r.group(checks, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return r.finish()


if __name__ == "__main__":
    sys.exit(main())
