"""vantor.exe as a Windows service under Wine's service manager: installed with sc, started and
stopped with net, forwarding in between, reloading its configuration on paramchange; services that cannot start, stopping by themselves
with the program's exit code as the service's own code; and the event source that such a
service registers, naming vantor.exe as the file of its messages.

Each test installs a service of its own name and removes it again, whatever happens; a service
process that outlives its test is killed by its process id.
"""

import glob
import os
import re
import tempfile

from harness import (LOCAL, STARTING, Server, Skip, connect, echo, free_port, main,
                     proxy_config, recv_all, round_trip, run_once,
                     wait_until)
from wine import STATE_TIMEOUT, Service, WineSession, wine, windows_path

SERVICE_SPECIFIC_ERROR = 1066
# The event source of every vantor service, whatever the service's name.
EVENT_SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\vantor"
# EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE
TYPES_SUPPORTED = 0x7


def wait_running_or_lost(service, code, out):
    """Waits (bounded) until the service runs. In full CI runs Wine's service manager has
    forgotten a service as it started it (`sc query` no longer knows the name, never seen when
    the test runs alone): that is Wine's and not the program's, and the test is skipped, with
    the reason, rather than failed. The failure-path test still runs the service machinery."""
    status = {}

    def settled():
        nonlocal status
        status = service.query()
        return status.get("STATE") == "4" or not status

    wait_until(settled, STATE_TIMEOUT,
               f"the service to be RUNNING (sc start exited with {code}: {out.strip()!r})")
    if not status:
        raise Skip(f"Wine's service manager lost {service.name} as it started it "
                   f"(sc start exited with {code})")


def log_text(log_dir):
    """The text of the newest daily log file in `log_dir`."""
    files = sorted(glob.glob(os.path.join(log_dir, "vantor.log.*")))
    assert files, f"no log file in {log_dir}"
    with open(files[-1], encoding="utf-8") as f:
        return f.read()


def test_service_forwards_until_stopped(binary, emulator):
    with WineSession(binary, emulator), Server(echo) as upstream, \
            tempfile.TemporaryDirectory(prefix="vantor-service-") as tmp:
        port, metrics = free_port(), free_port()
        config = os.path.join(tmp, "vantor.toml")
        with open(config, "w", encoding="utf-8") as f:
            # The service serves the metrics endpoint as the console program does.
            f.write(f'[metrics]\nlisten = "{LOCAL}:{metrics}"\n\n')
            f.write(proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{upstream.port}")))
        logs = os.path.join(tmp, "logs")
        args = ["-c", windows_path(config), "-d", windows_path(logs)]
        with Service(binary, emulator, args) as service:
            code, out = service.start()
            # Under load Wine's sc can report a failed start (exit code 1, no word) for a
            # service that its manager goes on to run: the service's state decides.
            wait_running_or_lost(service, code, out)

            def accepts():
                try:
                    connect(port, timeout=1).close()
                    return True
                except OSError:
                    return False

            wait_until(accepts, STATE_TIMEOUT, f"a listener on port {port}")
            payload = b"through the service\n" * 100
            with connect(port) as client:
                client.sendall(payload)
                client.shutdown(1)
                assert recv_all(client) == payload
            with connect(metrics) as scraper:
                scraper.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                scrape = recv_all(scraper).decode()
            # The readiness probe above is one more connection, with no bytes.
            line = f'vantor_bytes_total{{listen="{LOCAL}:{port}",direction="upstream"}} '
            assert f"{line}{len(payload)}\n" in scrape, scrape

            code, out = service.stop()
            assert code == 0, f"net stop failed ({code}):\n{out}"
            service.wait_state("1", "STOPPED")
            status = service.query()
            assert (status["WIN32_EXIT_CODE"], status["SERVICE_EXIT_CODE"]) == ("0", "0"), status
            wait_until(lambda: not service.process_ids(), STATE_TIMEOUT,
                       "the service's process to end")
            text = log_text(logs)
            assert STARTING in text, text
            assert text.rstrip("\r\n").endswith("Nothing left to do, exiting.."), text


def send_paramchange(binary, emulator, name):
    """Sends the service `name` its paramchange control through the helper built beside
    vantor.exe; returns (exit code, output)."""
    helper = os.path.join(os.path.dirname(os.path.abspath(binary)), "vantor_service_control.exe")
    assert os.path.exists(helper), f"{helper} was not built"
    return wine(emulator, helper, name, "paramchange")


def test_service_reloads_on_paramchange(binary, emulator):
    with WineSession(binary, emulator), Server(echo) as up_old, Server(echo) as up_new, \
            tempfile.TemporaryDirectory(prefix="vantor-service-") as tmp:
        config = os.path.join(tmp, "vantor.toml")
        first = (f"{LOCAL}:{free_port()}", f"{LOCAL}:{up_old.port}")
        with open(config, "w", encoding="utf-8") as f:
            f.write(proxy_config(first))
        logs = os.path.join(tmp, "logs")
        args = ["-c", windows_path(config), "-d", windows_path(logs)]
        # A service that Wine's manager lost as it started it (see wait_running_or_lost) is
        # installed afresh, under a new name, rather than the test skipped.
        for attempt in range(3):
            with Service(binary, emulator, args) as service:
                code, out = service.start()
                try:
                    wait_running_or_lost(service, code, out)
                except Skip as lost:
                    if attempt == 2:
                        raise
                    print(f"note: {lost}; installing it again", flush=True)
                    continue
                reloads_on_paramchange(binary, emulator, service, config, logs, first,
                                       up_new.port)
                return


def reloads_on_paramchange(binary, emulator, service, config, logs, first, new_upstream):
    """The part of test_service_reloads_on_paramchange that runs while the service runs."""
    kept, added = int(first[0].rsplit(":", 1)[1]), free_port()

    def accepts(port):
        try:
            connect(port, timeout=1).close()
            return True
        except OSError:
            return False

    wait_until(lambda: accepts(kept), STATE_TIMEOUT, f"a listener on port {kept}")
    with connect(kept) as live:
        round_trip(live, b"before the reload")
        with open(config, "w", encoding="utf-8") as f:
            f.write(proxy_config(first, (f"{LOCAL}:{added}",
                                         f"{LOCAL}:{new_upstream}")))
        code, out = send_paramchange(binary, emulator, service.name)
        assert code == 0, f"the paramchange control failed ({code}):\n{out}"
        wait_until(lambda: "Reload done:" in log_text(logs), STATE_TIMEOUT,
                   "the reload's line in the log file")
        wait_until(lambda: accepts(added), STATE_TIMEOUT, f"a listener on port {added}")
        with connect(added) as fresh:
            round_trip(fresh, b"through the new entry")
        round_trip(live, b"after the reload")
        live.shutdown(1)
        assert recv_all(live) == b""
    text = log_text(logs)
    assert f"Reloading configuration from {windows_path(config)}" in text, text
    assert "Reload done: 1 started, 0 stopped, 0 changed, 1 kept" in text, text
    code, out = service.stop()
    assert code == 0, f"net stop failed ({code}):\n{out}"
    service.wait_state("1", "STOPPED")
    status = service.query()
    assert (status["WIN32_EXIT_CODE"], status["SERVICE_EXIT_CODE"]) == ("0", "0"), status


def console_report(binary, emulator, args):
    """The narrated failure report that the console program prints for `args`."""
    code, _, err = run_once(binary, emulator, args, env={"NO_GRAPHICS": "1"})
    assert code == 1 and "Error: " in err, (code, err)
    return err[err.index("Error: "):]


def test_service_that_cannot_start_stops_with_the_exit_code(binary, emulator):
    with WineSession(binary, emulator):
        stops_with_the_exit_code(binary, emulator)


def stops_with_the_exit_code(binary, emulator):
    # (case, configuration text or None for a missing file, options after -c, exit code,
    # whether the failure report lands in the log file)
    cases = [
        ("missing configuration", None, [], 1, True),
        ("no proxies", "# nothing to forward\n", [], 1, True),
        ("bad TOML", "[[proxy]\n", [], 1, True),
        ("usage error", "", ["--log-level", "loud"], 2, False),
    ]
    failures = []
    for name, config_text, more, want_code, report_in_log in cases:
        with tempfile.TemporaryDirectory(prefix="vantor-service-") as tmp:
            config = os.path.join(tmp, "vantor.toml")
            if config_text is not None:
                with open(config, "w", encoding="utf-8") as f:
                    f.write(config_text)
            logs = os.path.join(tmp, "logs")
            args = ["-c", windows_path(config)] + more + ["-d", windows_path(logs)]
            with Service(binary, emulator, args) as service:
                service.start()  # fails or not: the status tells
                service.wait_state("1", "STOPPED")
                status = service.query()
                got = (status.get("WIN32_EXIT_CODE"), status.get("SERVICE_EXIT_CODE"))
                want = (str(SERVICE_SPECIFIC_ERROR), str(want_code))
                if got != want:
                    failures.append(f"{name}: status {status}, want exit codes {want}")
                    continue
                wait_until(lambda: not service.process_ids(), STATE_TIMEOUT,
                           f"the process of '{name}' to end")
                if report_in_log:
                    report = console_report(binary, emulator, ["-c", windows_path(config)])
                    text = log_text(logs)
                    if not text.endswith(report):
                        failures.append(f"{name}: log file\n{text}\ndoes not end with\n{report}")
    assert not failures, "\n".join(failures)


def event_source(emulator):
    """The values of vantor's event source as Wine's `reg query` shows them, as
    {name: (type, data)}; empty when the key is missing."""
    code, out = wine(emulator, "reg", "query", EVENT_SOURCE_KEY)
    if code != 0:
        return {}
    return {name: (kind, data.strip()) for name, kind, data in
            re.findall(r"^\s+(\S+)\s+(REG_\w+)\s*(.*)$", out, re.MULTILINE)}


def test_service_names_itself_as_the_file_of_its_event_messages(binary, emulator):
    with WineSession(binary, emulator), \
            tempfile.TemporaryDirectory(prefix="vantor-service-") as tmp:
        # Removed first, so that what is found afterwards is the service's doing.
        wine(emulator, "reg", "delete", EVENT_SOURCE_KEY, "/f")
        assert event_source(emulator) == {}, "the event source could not be removed"
        # A missing configuration: the service stops before it runs and writes an event.
        args = ["-c", windows_path(os.path.join(tmp, "missing.toml"))]
        with Service(binary, emulator, args) as service:
            service.start()
            service.wait_state("1", "STOPPED")
        values = event_source(emulator)
        kind, path = values.get("EventMessageFile", (None, ""))
        assert kind == "REG_EXPAND_SZ", values
        assert path.lower() == windows_path(binary).lower(), values
        kind, types = values.get("TypesSupported", (None, "0"))
        assert (kind, int(types, 0)) == ("REG_DWORD", TYPES_SUPPORTED), values


if __name__ == "__main__":
    main([test_service_forwards_until_stopped,
          test_service_reloads_on_paramchange,
          test_service_that_cannot_start_stops_with_the_exit_code,
          test_service_names_itself_as_the_file_of_its_event_messages])
