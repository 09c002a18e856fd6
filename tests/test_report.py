"""The failure report end to end: what a failed start prints on standard error, and its exit code.

Configuration paths are given relative to a temporary working directory, so that the messages
(and so their wrapping) do not depend on where temporary files live.
"""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import STARTING, Skip, main, run_once  # noqa: E402
from harness import run_on_terminal as harness_run_on_terminal  # noqa: E402

ESC = "\x1b"
MISSING = "absent.toml"
SCHEMA = "schema.toml"
NO_PROXY = "no-proxy.toml"
FILES = {
    SCHEMA: '# forwarding entries\n\n[[proxy]]\nlisten = "127.0.0.1:8080"\n',
    NO_PROXY: "# nothing to forward yet\n",
}
HELP = ("You can set specific config file to use with `--config-path <CONFIG_PATH>`, or by setting "
        "the `VANTOR_CONFIG` environment variable")
# The help text wrapped for an 80-column report: 76 columns less the eight of its prefix.
HELP_AT_80 = ("You can set specific config file to use with `--config-path",
              "<CONFIG_PATH>`, or by setting the `VANTOR_CONFIG` environment",
              "variable")
TOML_FRAME = ("TOML parse error at line 3, column 1", "  |", "3 | [[proxy]]", "  | ^^^^^^^^^",
              "missing field `connect`", "")
LINUX_NOT_FOUND = "No such file or directory (os error 2)"


def native_linux(emulator):
    return not emulator and sys.platform.startswith("linux")


def styled(on, code, text):
    return f"{ESC}[{code}m{text}{ESC}[0m" if on else text


def graphical(message, causes, help_lines=(), unicode=True, colours=False):
    """The graphical report after "Error: ". `causes` holds each cause's lines."""
    red = lambda text: styled(colours, 31, text)  # noqa: E731
    marker, bar = ("×", "│") if unicode else ("x", "|")
    out = f"Error:   {red(marker)} {message}\n"
    for i, lines in enumerate(causes):
        last = i == len(causes) - 1
        if unicode:
            first, rest = ("╰─▶ ", "    ") if last else ("├─▶ ", bar + "   ")
        else:
            first, rest = ("`-> ", "    ") if last else ("|-> ", bar + "   ")
        out += red("  " + first) + lines[0] + "\n"
        out += "".join(red("  " + rest) + line + "\n" for line in lines[1:])
    if help_lines:
        out += styled(colours, 36, "  help: ") + help_lines[0] + "\n"
        out += "".join("        " + line + "\n" for line in help_lines[1:])
    return out + "\n"


def narrated(message, causes, help_text=None):
    out = f"Error: {message}\n    Diagnostic severity: error\n"
    out += "".join(f"    Caused by: {cause}\n" for cause in causes)
    if help_text is not None:
        out += f"diagnostic help: {help_text}\n"
    return out + "\n"


class Workspace:
    """A temporary working directory holding the test's configuration files."""

    def __init__(self, binary, emulator):
        self.binary, self.emulator = binary, emulator
        self.dir = tempfile.TemporaryDirectory(prefix="vantor-report-")
        for name, text in FILES.items():
            with open(os.path.join(self.dir.name, name), "w", encoding="utf-8") as f:
                f.write(text)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.dir.cleanup()

    def run(self, args, env=None):
        return run_once(self.binary, self.emulator, args, env, cwd=self.dir.name)


def not_found_text(ws):
    """The system's text for a missing file, as this platform words it."""
    code, _, err = ws.run(["-l", "error", "-c", MISSING], {"NO_GRAPHICS": "1"})
    match = re.search(r"^    Caused by: (.+ \(os error 2\))$", err, re.M)
    assert code == 1 and match, (code, err)
    return match.group(1)


def check(got, want_code, want_err):
    code, out, err = got
    assert (code, out, err) == (want_code, "", want_err), \
        f"\nwant {(want_code, '', want_err)!r}\ngot  {(code, out, err)!r}"


def test_missing_file_report(binary, emulator):
    with Workspace(binary, emulator) as ws:
        cause = not_found_text(ws)
        if native_linux(emulator):
            assert cause == LINUX_NOT_FOUND, cause
        want = graphical(f'Can not open file "{MISSING}"', [[cause]], HELP_AT_80)
        check(ws.run(["-l", "error", "-c", MISSING]), 1, want)
        # The path may come from the environment as well; the report is the same.
        check(ws.run(["-l", "error"], {"VANTOR_CONFIG": MISSING}), 1, want)
        # At the default level the start-up line comes first, the report after it.
        code, out, err = ws.run(["-c", MISSING], {"NO_COLOR": ""})
        assert code == 1 and out == "", (code, out, err)
        first, rest = err.split("\n", 1)
        assert re.fullmatch(rf"\S+Z  INFO vantor: {re.escape(STARTING)}", first), \
            repr(first)
        assert rest == want, f"\nwant {want!r}\ngot  {rest!r}"


def test_schema_error_report(binary, emulator):
    with Workspace(binary, emulator) as ws:
        check(ws.run(["-l", "error", "-c", SCHEMA]), 1,
              graphical(f'Parsing config file "{SCHEMA}" failed', [TOML_FRAME]))


def test_no_proxies_report(binary, emulator):
    with Workspace(binary, emulator) as ws:
        check(ws.run(["-l", "error", "-c", NO_PROXY]), 1,
              graphical("No proxies defined in config", []))


def test_narrated_layout(binary, emulator):
    with Workspace(binary, emulator) as ws:
        cause = not_found_text(ws)
        for value in ("1", "", "yes"):
            check(ws.run(["-l", "error", "-c", MISSING], {"NO_GRAPHICS": value}), 1,
                  narrated(f'Can not open file "{MISSING}"', [cause], HELP))
        check(ws.run(["-l", "error", "-c", SCHEMA], {"NO_GRAPHICS": "1"}), 1,
              narrated(f'Parsing config file "{SCHEMA}" failed', ["\n".join(TOML_FRAME)]))
        check(ws.run(["-l", "error", "-c", NO_PROXY], {"NO_GRAPHICS": "0"}), 1,
              graphical("No proxies defined in config", []))


def test_redirected_colours(binary, emulator):
    """On a pipe: Unicode glyphs, colours only when forced; CI and TERM change nothing."""
    with Workspace(binary, emulator) as ws:
        cause = not_found_text(ws)
        args = ["-l", "error", "-c", MISSING]
        message = f'Can not open file "{MISSING}"'
        plain = graphical(message, [[cause]], HELP_AT_80)
        coloured = graphical(message, [[cause]], HELP_AT_80, colours=True)
        for env, want in (({"CI": "true", "TERM": "dumb"}, plain),
                          ({"TERM": "xterm-256color"}, plain),
                          ({"FORCE_COLOR": "1"}, coloured),
                          ({"FORCE_COLOR": "1", "NO_COLOR": "1"}, coloured),
                          ({"CLICOLOR_FORCE": "1"}, coloured),
                          ({"FORCE_COLOR": "0", "CLICOLOR_FORCE": "1"}, plain),
                          ({"IGNORE_IS_TERMINAL": "1"}, coloured),
                          ({"IGNORE_IS_TERMINAL": "1", "NO_COLOR": ""}, plain)):
            try:
                check(ws.run(args, env), 1, want)
            except AssertionError as e:
                raise AssertionError(f"with {env}: {e}") from None


def run_on_terminal(ws, args, env, columns=80):
    """Runs in the work folder with standard output and error on one terminal `columns` wide."""
    return harness_run_on_terminal(ws.binary, args, env, cwd=ws.dir.name, columns=columns)


def test_terminal_glyphs_and_colours(binary, emulator):
    if not native_linux(emulator):
        raise Skip("pseudo-terminals are a Linux test here")
    with Workspace(binary, emulator) as ws:
        args = ["-l", "error", "-c", MISSING]
        message = f'Can not open file "{MISSING}"'

        def report(unicode, colours):
            return graphical(message, [[LINUX_NOT_FOUND]], HELP_AT_80, unicode, colours)

        for env, want in (({}, report(False, True)),
                          ({"TERM": "xterm"}, report(False, True)),
                          ({"TERM": "xterm-256color"}, report(True, True)),
                          ({"TERM": "alacritty"}, report(True, True)),
                          ({"TERM": "dumb"}, report(False, False)),
                          ({"TERM": "dumb", "CI": "true"}, report(True, False)),
                          ({"CI": "true"}, report(True, True)),
                          ({"WT_SESSION": "1"}, report(True, True)),
                          ({"TERM_PROGRAM": "vscode"}, report(True, True)),
                          ({"ConEmuTask": "{cmd:Cmder}"}, report(True, True)),
                          ({"NO_COLOR": "1"}, report(False, False)),
                          ({"NO_COLOR": ""}, report(False, False)),
                          ({"NO_COLOR": "1", "FORCE_COLOR": "1"}, report(False, True))):
            got = run_on_terminal(ws, args, env)
            assert got == (1, want), f"with {env}:\nwant {(1, want)!r}\ngot  {got!r}"


def test_terminal_width_sets_the_wrap(binary, emulator):
    if not native_linux(emulator):
        raise Skip("pseudo-terminals are a Linux test here")
    with Workspace(binary, emulator) as ws:
        args = ["-l", "error", "-c", MISSING]
        want = graphical(f'Can not open file "{MISSING}"', [[LINUX_NOT_FOUND]], [HELP],
                         unicode=False)
        got = run_on_terminal(ws, args, {"NO_COLOR": "1"}, columns=200)
        assert got == (1, want), f"\nwant {(1, want)!r}\ngot  {got!r}"


if __name__ == "__main__":
    main([test_missing_file_report, test_schema_error_report, test_no_proxies_report,
          test_narrated_layout, test_redirected_colours, test_terminal_glyphs_and_colours,
          test_terminal_width_sets_the_wrap])
