"""Log output end to end: console lines on standard error, colours, and the day's log file."""

import datetime
import os
import re
import socket
import sys
import tempfile
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (STARTING, Server, Vantor, connect, echo, free_port, main,  # noqa: E402
                     proxy_config, recv_all, run_once, wait_until)

from harness import LOCAL, Skip  # noqa: E402

ESC = "\x1b"
TIMESTAMP = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z"
ESCAPE_SEQUENCE = re.compile(r"\x1b\[[0-9;]*m")
# One console line without colours: timestamp, level, span path, target, message.
CONSOLE_LINE = re.compile(
    rf"^({TIMESTAMP}) (ERROR| WARN| INFO|DEBUG|TRACE) "
    r'(?:TCP\{listen="([^"]*)" connect="([^"]*)"\}:(handler:)? )?'
    r"(vantor(?:::config|::proxy)?): (.*)$")
FILE_LINE = re.compile(
    rf"^({TIMESTAMP}) (ERROR| WARN| INFO|DEBUG|TRACE) "
    r'(?:TCP\{listen: "([^"]*)", connect: "([^"]*)"\}:(handler:)? )?'
    r"(vantor(?:::config|::proxy)?): message: (.*)$")


def utc_dates_around(action):
    """Runs `action` and returns its result with the UTC dates seen before and after it (a run
    may cross midnight)."""
    before = datetime.datetime.now(datetime.timezone.utc).date()
    result = action()
    after = datetime.datetime.now(datetime.timezone.utc).date()
    return result, {before.isoformat(), after.isoformat()}


def parse(pattern, lines, where):
    parsed = []
    for line in lines:
        match = pattern.match(line)
        assert match, f"{where} line has not the expected layout: {line!r}"
        parsed.append(match.groups())
    return parsed


def without_time(parsed):
    """The parts of parsed lines that the console and the file share: all but the timestamp."""
    return Counter(groups[1:] for groups in parsed)


def echo_once(v, port):
    with connect(port) as c:
        c.sendall(b"log me")
        assert c.recv(100) == b"log me"
        c.shutdown(socket.SHUT_WR)
        assert recv_all(c) == b""
    v.wait_log("connections closed", count=2)  # the listening probe and this client


def run_and_stop(v, port):
    """Waits for the listener, relays one echo, presses Ctrl-C and returns the exit code."""
    v.wait_listening(port)
    echo_once(v, port)
    v.wait_ctrl_c_ready()
    return v.stop()


def test_log_dir_file_holds_every_line(binary, emulator):
    with Server(echo) as up, tempfile.TemporaryDirectory(prefix="vantor-logs-") as tmp:
        log_dir = os.path.join(tmp, "nested", "missing", "logs")
        port = free_port()
        config = proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{up.port}"), ("no-colon", "x:1"))
        with Vantor(binary, emulator, config, args=("-l", "debug", "-d", log_dir)) as v:
            code, dates = utc_dates_around(lambda: run_and_stop(v, port))
            assert code == 0, f"exit code {code}:\n" + "\n".join(v.log())
            console = [ESCAPE_SEQUENCE.sub("", line) for line in v.log()]
        names = os.listdir(log_dir)
        assert len(names) == 1 and names[0] in {f"vantor.log.{d}" for d in dates}, names
        with open(os.path.join(log_dir, names[0]), "rb") as f:
            content = f.read().decode("utf-8")
    assert ESC not in content, "escape sequences in the log file"
    assert "\r" not in content, "carriage returns in the log file"
    assert content.endswith("\n")
    file_lines = content[:-1].split("\n")
    from_file = parse(FILE_LINE, file_lines, "file")
    from_console = parse(CONSOLE_LINE, console, "console")
    assert without_time(from_file) == without_time(from_console), \
        "console and file differ:\n" + "\n".join(console) + "\n---\n" + content
    assert file_lines[-1].endswith(" INFO vantor: message: Nothing left to do, exiting.."), \
        file_lines[-1]
    for wanted in (STARTING, "Starting", "Downstream",
                   "connections closed", "Failed to resolve no-colon: invalid socket address"):
        assert any(wanted in line for line in file_lines), f"no {wanted!r} in the file"
    assert all(line[:10] in dates for line in file_lines), "a timestamp of another day"


def test_second_run_appends_to_the_days_file(binary, emulator):
    with tempfile.TemporaryDirectory(prefix="vantor-logs-") as log_dir:
        for run in range(2):
            with Vantor(binary, emulator, "proxy = []\n", args=("-d", log_dir),
                        env={"NO_COLOR": ""}) as v:
                v.wait_ctrl_c_ready()
                assert v.stop() == 0, "\n".join(v.log())
        names = os.listdir(log_dir)
        assert len(names) == 1, names
        with open(os.path.join(log_dir, names[0]), encoding="utf-8") as f:
            messages = [m.groups()[-1] for m in map(FILE_LINE.match, f.read().splitlines())]
    assert messages == [STARTING, "Nothing left to do, exiting.."] * 2, \
        messages


def test_console_lines_without_colours(binary, emulator):
    with Server(echo) as up:
        port = free_port()
        listen, upstream = f"{LOCAL}:{port}", f"{LOCAL}:{up.port}"
        span = rf'TCP\{{listen="{re.escape(listen)}" connect="{re.escape(upstream)}"\}}:'
        with Vantor(binary, emulator, proxy_config((listen, upstream)),
                    env={"NO_COLOR": ""}) as v:
            code = run_and_stop(v, port)
            lines = v.log()
    assert code == 0, "\n".join(lines)
    assert not any(ESC in line for line in lines), "escape sequences although NO_COLOR is set"
    expected = [
        rf"{TIMESTAMP}  INFO vantor: {re.escape(STARTING)}",
        rf"{TIMESTAMP} DEBUG vantor: Listen address {re.escape(listen)} resolved to "
        + re.escape(listen),
        rf"{TIMESTAMP}  INFO {span} vantor::proxy: Starting",
        rf"{TIMESTAMP} DEBUG {span} vantor::proxy: Downstream {LOCAL}:\d+ connected to "
        + re.escape(listen),
        rf"{TIMESTAMP} DEBUG {span}handler: vantor::proxy: Proxy {re.escape(listen)} connected "
        rf"to upstream {re.escape(upstream)}",
        rf"{TIMESTAMP} DEBUG {span}handler: vantor::proxy: Connection closed\. "
        r"Client->Server: 6 bytes, Server->Client: 6 bytes",
        rf"{TIMESTAMP} DEBUG {span}handler: vantor::proxy: {LOCAL}:\d+ -> {re.escape(listen)} "
        rf"-> {re.escape(upstream)} connections closed",
        rf"{TIMESTAMP}  INFO vantor: Nothing left to do, exiting\.\.",
    ]
    for pattern in expected:
        assert any(re.fullmatch(pattern, line) for line in lines), \
            f"no line matches {pattern!r}:\n" + "\n".join(lines)
    assert lines[-1].endswith("  INFO vantor: Nothing left to do, exiting.."), lines[-1]
    parse(CONSOLE_LINE, lines, "console")


def coloured(timestamp, level, colour):
    return f"{ESC}[2m{timestamp}{ESC}[0m {ESC}[{colour}m{level}{ESC}[0m "


def dim(text):
    return f"{ESC}[2m{text}{ESC}[0m"


def test_colours_on_redirected_stderr(binary, emulator):
    """Without NO_COLOR every line is coloured, although standard error is a pipe."""
    with Server(echo) as up:
        port = free_port()
        listen, upstream = f"{LOCAL}:{port}", f"{LOCAL}:{up.port}"
        config = proxy_config((listen, upstream), ("no-colon", "x:1"))
        with Vantor(binary, emulator, config) as v:
            code = run_and_stop(v, port)
            lines = v.log()
    assert code == 0, "\n".join(lines)

    def find(text, count=1):
        found = [line for line in lines if line.endswith(text)]
        assert len(found) == count, f"{len(found)} lines end with {text!r}:\n" + "\n".join(lines)
        return found[0], ESCAPE_SEQUENCE.sub("", found[0])[:27]

    target = dim("vantor") + dim(":")
    line, ts = find(" Nothing left to do, exiting..")
    assert line == coloured(ts, " INFO", 32) + target + " Nothing left to do, exiting..", \
        repr(line)
    line, ts = find(" Failed to resolve no-colon: invalid socket address")
    assert line == coloured(ts, "ERROR", 31) + target + \
        " Failed to resolve no-colon: invalid socket address", repr(line)
    line, ts = find(f" Listen address {listen} resolved to {listen}")
    assert line == coloured(ts, "DEBUG", 34) + target + \
        f" Listen address {listen} resolved to {listen}", repr(line)
    span = (f"{ESC}[1mTCP{ESC}[0m{ESC}[1m{{{ESC}[0m{ESC}[3mlisten{ESC}[0m{dim('=')}\"{listen}\" "
            f"{ESC}[3mconnect{ESC}[0m{dim('=')}\"{upstream}\"{ESC}[1m}}{ESC}[0m{dim(':')}")
    proxy_target = dim("vantor::proxy") + dim(":")
    line, ts = find(" Starting")
    assert line == coloured(ts, " INFO", 32) + span + " " + proxy_target + " Starting", repr(line)
    # The listening probe and the echo client.
    line, ts = find(f" Proxy {listen} connected to upstream {upstream}", count=2)
    assert line.startswith(coloured(ts, "DEBUG", 34) + span + f"{ESC}[1mhandler{ESC}[0m"
                           + dim(":") + " " + proxy_target + " Proxy "), repr(line)


def test_uncreatable_log_dir_is_fatal(binary, emulator):
    with tempfile.TemporaryDirectory(prefix="vantor-logs-") as tmp:
        blocker = os.path.join(tmp, "a-file")
        with open(blocker, "w", encoding="utf-8") as f:
            f.write("not a directory\n")
        config = os.path.join(tmp, "vantor.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("proxy = []\n")
        log_dir = os.path.join(blocker, "logs")
        code, out, err = run_once(binary, emulator, ["-c", config, "-d", log_dir, "-l", "trace"])
        assert not os.path.exists(log_dir)
    assert code == 101, (code, out, err)
    assert out == "", repr(out)
    # One line: the fatal message, the failed step and the system's error.
    assert re.fullmatch(r"initializing rolling file appender failed: failed to create log "
                        r"directory: [^\n]+ \(os error \d+\)\n", err), repr(err)
    if not emulator and sys.platform.startswith("linux"):
        assert err.endswith(": Not a directory (os error 20)\n"), repr(err)


def test_verbatim_log_dir_on_windows(binary, emulator):
    """A Windows log directory in the \\\\?\\ form, where the system translates no '/', takes the
    day's file (Wine's Z: drive is the Linux root)."""
    if not binary.endswith(".exe"):
        raise Skip("Linux has no verbatim \\\\?\\ paths")
    with tempfile.TemporaryDirectory(prefix="vantor-logs-") as tmp:
        log_dir = "\\\\?\\Z:" + os.path.join(tmp, "logs").replace("/", "\\")
        with Vantor(binary, emulator, "proxy = []\n", args=("-d", log_dir),
                    env={"NO_COLOR": ""}) as v:
            v.wait_ctrl_c_ready()
            assert v.stop() == 0, "\n".join(v.log())
        names = os.listdir(os.path.join(tmp, "logs"))
        assert len(names) == 1 and names[0].startswith("vantor.log."), names
        with open(os.path.join(tmp, "logs", names[0]), encoding="utf-8") as f:
            messages = [m.groups()[-1] for m in map(FILE_LINE.match, f.read().splitlines())]
    assert messages == [STARTING, "Nothing left to do, exiting.."], messages


if __name__ == "__main__":
    main([test_log_dir_file_holds_every_line, test_second_run_appends_to_the_days_file,
          test_console_lines_without_colours, test_colours_on_redirected_stderr,
          test_uncreatable_log_dir_is_fatal, test_verbatim_log_dir_on_windows])
