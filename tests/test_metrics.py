"""The metrics endpoint end to end: exact counts of known traffic, bytes of open connections
that grow between scrapes, refused clients (behind a balancer too, by reason), each upstream of
a group with its own series (one refusing, taken out and back), reloads that keep and drop
series, the HTTP side (404, 405, 400, oversized and slow heads, HEAD, keep-alive), a scraper
that never reads, a real Prometheus that scrapes it, promtool's check of the text, and
systemd's notifications."""

import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Server, Skip, Vantor, connect, echo, free_port, main,  # noqa: E402
                     recv_all, wait_until)

LOCAL = "127.0.0.1"


def config(metrics_port, entries, metrics_extra=""):
    text = f'[metrics]\nlisten = "{LOCAL}:{metrics_port}"\n{metrics_extra}\n'
    for listen, upstream, extra in entries:
        text += f'[[proxy]]\nlisten = "{listen}"\nconnect = "{upstream}"\n{extra}\n'
    return text


def http(port, request, timeout=10.0):
    """Sends `request` whole and returns everything the endpoint sends until it closes."""
    with connect(port, timeout) as s:
        s.sendall(request)
        return recv_all(s)


def scrape(port):
    reply = http(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    return parse(body.decode("utf-8"))


def parse(text):
    """{(name, frozenset of label pairs): value} of a scrape."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        name, labels = series, ""
        if "{" in series:
            name, labels = series[:-1].split("{", 1)
        pairs = frozenset(tuple(p.split("=", 1)) for p in labels.split(",")) if labels else frozenset()
        samples[(name, frozenset((k, v.strip('"')) for k, v in pairs))] = float(value)
    return samples


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())))


def wait_for(port, name, want, timeout=10.0, **labels):
    """Scrapes until `name{labels}` reads `want`; returns the last scrape."""
    last = {}

    def reads():
        nonlocal last
        last = scrape(port)
        return value(last, name, **labels) == want

    try:
        wait_until(reads, timeout, f"{name}{labels} == {want}")
    except AssertionError:
        raise AssertionError(f"{name}{labels} is {value(last, name, **labels)}, not {want}")
    return last


def round_trip(s, payload):
    s.sendall(payload)
    got = b""
    while len(got) < len(payload):
        chunk = s.recv(65536)
        assert chunk, "the connection ended early"
        got += chunk
    assert got == payload


def two_entries(up_a, up_b):
    a, b = free_port(), free_port()
    return a, b, [(f"{LOCAL}:{a}", f"{LOCAL}:{up_a}", ""), (f"{LOCAL}:{b}", f"{LOCAL}:{up_b}", "")]


def test_exact_counts_through_two_entries(binary, emulator):
    with Server(echo) as up_a, Server(echo) as up_b:
        m = free_port()
        a, b, entries = two_entries(up_a.port, up_b.port)
        with Vantor(binary, emulator, config(m, entries)) as v:
            v.wait_listening(m)
            before = scrape(m)
            for port in (a, b):
                la = f"{LOCAL}:{port}"
                assert value(before, "vantor_connections_total", listen=la) == 0, before
                assert value(before, "vantor_bytes_total", listen=la, direction="upstream") == 0
            sizes = {a: [1000, 70000, 5], b: [300000]}
            for port, lengths in sizes.items():
                for n in lengths:
                    with connect(port) as s:
                        round_trip(s, b"x" * n)
            for port, lengths in sizes.items():
                la = f"{LOCAL}:{port}"
                up = f"{LOCAL}:{(up_a if port == a else up_b).port}"
                got = wait_for(m, "vantor_connections_active", 0, listen=la)
                # The readiness probe of wait_listening is one connection more on neither entry.
                assert value(got, "vantor_connections_total", listen=la) == len(lengths), got
                for direction in ("upstream", "downstream"):
                    assert value(got, "vantor_bytes_total", listen=la,
                                 direction=direction) == sum(lengths)
                assert value(got, "vantor_upstream_connections_total", listen=la,
                             upstream=up) == len(lengths)
                assert value(got, "vantor_connection_duration_seconds_count",
                             listen=la) == len(lengths)
                assert value(got, "vantor_upstream_up", listen=la, upstream=up) == 1


def test_bytes_of_an_open_connection_grow_between_scrapes(binary, emulator):
    with Server(echo) as up:
        m, port = free_port(), free_port()
        la = f"{LOCAL}:{port}"
        with Vantor(binary, emulator, config(m, [(la, f"{LOCAL}:{up.port}", "")])) as v:
            v.wait_listening(m)
            with connect(port) as s:
                total = 0
                for n in (10000, 250000, 1):
                    round_trip(s, b"y" * n)
                    total += n
                    got = wait_for(m, "vantor_bytes_total", total, listen=la,
                                   direction="downstream")
                    assert value(got, "vantor_bytes_total", listen=la,
                                 direction="upstream") == total
                    assert value(got, "vantor_connections_active", listen=la) == 1
                    assert value(got, "vantor_upstream_connections_active", listen=la,
                                 upstream=f"{LOCAL}:{up.port}") == 1


def test_refused_clients_are_counted(binary, emulator):
    with Server(echo) as up:
        m, port = free_port(), free_port()
        la = f"{LOCAL}:{port}"
        entries = [(la, f"{LOCAL}:{up.port}", 'deny = ["127.0.0.2"]')]
        with Vantor(binary, emulator, config(m, entries)) as v:
            v.wait_listening(m)
            for _ in range(3):
                s = socket.socket()
                s.settimeout(10)
                s.bind(("127.0.0.2", 0))
                s.connect((LOCAL, port))
                try:
                    recv_all(s)
                finally:
                    s.close()
            got = wait_for(m, "vantor_connections_refused_total", 3, listen=la, reason="policy")
            assert value(got, "vantor_connections_total", listen=la) == 0, got


HEADER_REASONS = ["unlisted_sender", "proxy_header_missing", "proxy_header_malformed",
                  "proxy_header_too_long", "proxy_header_truncated", "proxy_header_late"]


def refuse_from(source, port, slack, first=b""):
    """Connects from `source` (again while nothing listens yet), sends `first`, half-closes and
    reads to the end, which a refusal makes empty."""
    def attempt():
        s = socket.socket()
        s.settimeout(10)
        s.bind((source, 0))
        try:
            s.connect((LOCAL, port))
        except ConnectionRefusedError:
            s.close()
            return None
        return s

    holder = []
    wait_until(lambda: holder.append(attempt()) or holder[-1] is not None, 10.0 * slack,
               f"a listener on port {port}")
    with holder[-1] as s:
        try:
            s.sendall(first)
            s.shutdown(socket.SHUT_WR)
            assert recv_all(s) == b""
        except (ConnectionResetError, BrokenPipeError):
            pass
        except OSError as e:
            # A reset that arrives before our own half-close leaves the socket unconnected.
            if e.errno != errno.ENOTCONN:
                raise


def test_refusals_behind_a_balancer_are_counted_by_reason(binary, emulator):
    def refused(samples, listen):
        return {dict(k[1])["reason"]: x for k, x in samples.items()
                if k[0] == "vantor_connections_refused_total" and ("listen", listen) in k[1]}

    with Server(echo) as up:
        m, port, plain = free_port(), free_port(), free_port()
        la, lp = f"{LOCAL}:{port}", f"{LOCAL}:{plain}"
        entries = [(la, f"{LOCAL}:{up.port}", f'accept_proxy_protocol = ["{LOCAL}/32"]'),
                   (lp, f"{LOCAL}:{up.port}", "")]
        with Vantor(binary, emulator, config(m, entries)) as v:
            v.wait_listening(m)
            got = scrape(m)
            # Every reason is shown before its first refusal; an entry that takes no headers
            # has the policy's alone.
            zero = dict.fromkeys(["policy"] + HEADER_REASONS, 0)
            assert refused(got, la) == zero, refused(got, la)
            assert refused(got, lp) == {"policy": 0}, refused(got, lp)
            refuse_from("127.0.0.2", port, v.slack)
            refuse_from(LOCAL, port, v.slack, b"hello")
            wait_for(m, "vantor_connections_refused_total", 1, listen=la,
                     reason="proxy_header_missing")
            got = wait_for(m, "vantor_connections_refused_total", 1, listen=la,
                           reason="unlisted_sender")
            want = dict(zero, unlisted_sender=1, proxy_header_missing=1)
            assert refused(got, la) == want, refused(got, la)
            assert value(got, "vantor_connections_total", listen=la) == 0, got

def test_each_upstream_of_a_group_has_its_series(binary, emulator):
    from test_upstreams import Backends, ask
    with Backends(3) as (a, b, c):
        b.stop()
        m, port = free_port(), free_port()
        la = f"{LOCAL}:{port}"
        ups = ", ".join(f'"{x.address}"' for x in (a, b, c))
        # b's first failed connect takes it out for the test's length; only a passing check
        # brings it back, and failed checks alone never take it out.
        text = (f'[metrics]\nlisten = "{LOCAL}:{m}"\n\n[[proxy]]\nlisten = "{la}"\n'
                f'connect = [{ups}]\nmax_fails = 1\nfail_timeout = "1h"\n'
                'health_check = { interval = "200ms", timeout = "2s", rise = 1, fall = 1000 }\n')
        with Vantor(binary, emulator, text) as v:
            v.wait_listening(m)

            def counts(clients, so_far=()):
                """Asks `clients` times; every answer so far, and the scrape that counts them."""
                answers = [ask(port) for _ in range(clients)]
                assert None not in answers, f"a client noticed the refusing upstream: {answers}"
                got = wait_for(m, "vantor_connections_active", 0, listen=la)
                answers = list(so_far) + answers
                for x in (a, b, c):
                    labels = {"listen": la, "upstream": x.address}
                    n = answers.count(x.port)
                    assert value(got, "vantor_upstream_connections_total", **labels) == n, got
                    assert value(got, "vantor_upstream_connect_seconds_count", **labels) == n
                    assert value(got, "vantor_upstream_connections_active", **labels) == 0, got
                return answers, got

            # Round robin tries b once, in its turn: that client goes on to the next upstream.
            answers, got = counts(9)
            assert b.port not in answers and a.port in answers and c.port in answers, answers
            for x, failures, up in ((a, 0, 1), (b, 1, 0), (c, 0, 1)):
                labels = {"listen": la, "upstream": x.address}
                assert value(got, "vantor_upstream_connect_failures_total", **labels) == failures
                assert value(got, "vantor_upstream_up", **labels) == up, got
            v.wait_log(f"Upstream {b.address} of {la} is down: ")
            b.start()
            wait_for(m, "vantor_upstream_up", 1, listen=la, upstream=b.address)
            v.wait_log(f"Upstream {b.address} of {la} is up")
            # Back in the round: the counts go on from where they were.
            answers, got = counts(9, answers)
            assert b.port in answers, answers
            assert value(got, "vantor_upstream_connect_failures_total", listen=la,
                         upstream=b.address) == 1, got


def reload_and_wait(v, count):
    v.proc.send_signal(signal.SIGHUP)
    v.wait_log("Reload done:", count=count)


def require_sighup(emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("SIGHUP is the reload request of the Linux program; the Windows service's "
                   "is its paramchange control")


def test_reload_keeps_and_drops_series(binary, emulator):
    require_sighup(emulator)
    with Server(echo) as up:
        m, a, b, c = free_port(), free_port(), free_port(), free_port()
        upstream = f"{LOCAL}:{up.port}"
        la, lb, lc = (f"{LOCAL}:{p}" for p in (a, b, c))
        with Vantor(binary, emulator, config(m, [(la, upstream, ""), (lb, upstream, "")])) as v:
            v.wait_listening(m)
            from test_reload import wait_reload_ready, rewrite
            wait_reload_ready(v)
            with connect(a) as s:
                round_trip(s, b"a" * 1234)
            held = connect(b)
            round_trip(held, b"b" * 99)
            wait_for(m, "vantor_connections_active", 0, listen=la)
            rewrite(v, config(m, [(la, upstream, ""), (lc, upstream, "")]))
            reload_and_wait(v, 1)
            got = scrape(m)
            assert value(got, "vantor_bytes_total", listen=la, direction="upstream") == 1234, got
            assert value(got, "vantor_connections_active", listen=lb) == 1, got
            assert value(got, "vantor_bytes_total", listen=lb, direction="upstream") == 99, got
            assert value(got, "vantor_connections_total", listen=lc) == 0, got
            assert value(got, "vantor_reloads_total", result="success") == 1, got
            assert value(got, "vantor_config_last_reload_successful") == 1, got
            held.close()
            got = wait_for(m, "vantor_connections_active", None, listen=lb)
            assert not any(dict(k[1]).get("listen") == lb for k in got), got
            assert value(got, "vantor_connections_total", listen=la) == 1, got
            rewrite(v, "not toml [")
            v.proc.send_signal(signal.SIGHUP)
            v.wait_log("Reload failed, nothing changed:")
            got = scrape(m)
            assert value(got, "vantor_reloads_total", result="failure") == 1, got
            assert value(got, "vantor_config_last_reload_successful") == 0, got
            # A reload that moves [metrics] moves the endpoint; one without it stops it.
            moved = free_port()
            rewrite(v, config(moved, [(la, upstream, "")]))
            reload_and_wait(v, 2)
            got = scrape(moved)
            assert value(got, "vantor_reloads_total", result="success") == 2, got
            assert not ok_scrape(m)
            rewrite(v, f'[[proxy]]\nlisten = "{la}"\nconnect = "{upstream}"\n')
            reload_and_wait(v, 3)
            assert not ok_scrape(moved)


def test_a_reload_keeps_kept_upstreams_and_drops_removed_ones_once_idle(binary, emulator):
    require_sighup(emulator)
    from test_reload import wait_reload_ready, rewrite
    from test_upstreams import Backends, ask, open_client, read_port
    with Backends(2) as backends:
        m, port = free_port(), free_port()
        la = f"{LOCAL}:{port}"

        def text(ups):
            items = ", ".join(f'"{x.address}"' for x in ups)
            return (f'[metrics]\nlisten = "{LOCAL}:{m}"\n\n'
                    f'[[proxy]]\nlisten = "{la}"\nconnect = [{items}]\n')

        with Vantor(binary, emulator, text(backends)) as v:
            v.wait_listening(m)
            wait_reload_ready(v)
            answers = [ask(port) for _ in range(4)]
            held = open_client(port)
            on = read_port(held)
            removed = next(x for x in backends if x.port == on)
            kept = next(x for x in backends if x.port != on)
            rewrite(v, text([kept]))
            reload_and_wait(v, 1)
            got = scrape(m)
            for x, active in ((kept, 0), (removed, 1)):
                labels = {"listen": la, "upstream": x.address}
                total = answers.count(x.port) + active
                assert value(got, "vantor_upstream_connections_total", **labels) == total, got
                assert value(got, "vantor_upstream_connections_active", **labels) == active, got
            held.shutdown(socket.SHUT_WR)
            held.close()
            got = wait_for(m, "vantor_upstream_connections_active", None, listen=la,
                           upstream=removed.address)
            assert value(got, "vantor_upstream_connections_total", listen=la,
                         upstream=kept.address) == answers.count(kept.port), got


def test_http_answers(binary, emulator):
    with Server(echo) as up:
        m, port = free_port(), free_port()
        with Vantor(binary, emulator, config(m, [(f"{LOCAL}:{port}", f"{LOCAL}:{up.port}", "")])) as v:
            v.wait_listening(m)
            cases = [
                (b"GET /other HTTP/1.1\r\nConnection: close\r\n\r\n", b"HTTP/1.1 404 Not Found\r\n"),
                (b"POST /metrics HTTP/1.1\r\nConnection: close\r\n\r\n",
                 b"HTTP/1.1 405 Method Not Allowed\r\n"),
                (b"GET /metrics HTTP/9.9\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
                (b"nonsense\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
                (b"GET /metrics?x=1 HTTP/1.0\r\n\r\n", b"HTTP/1.0 200 OK\r\n"),
            ]
            for request, status in cases:
                reply = http(m, request)
                assert reply.startswith(status), (request, reply[:200])
            # HEAD: the head of a GET, no body.
            reply = http(m, b"HEAD /metrics HTTP/1.0\r\n\r\n")
            head, _, body = reply.partition(b"\r\n\r\n")
            assert b"Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n" in head, head
            assert body == b"", body[:100]
            # Keep-alive: two requests, two answers on one connection.
            with connect(m) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\nConnection: close\r\n\r\n")
                both = recv_all(s)
            assert both.startswith(b"HTTP/1.1 200 OK") and b"HTTP/1.1 404 Not Found" in both
            # A head past 8 KiB and one that does not come within 5 s both close the connection.
            assert http(m, b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 9000) == b""
            with connect(m, timeout=30) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\n")
                assert recv_all(s) == b""
            scrape(m)


def test_a_scraper_that_never_reads_does_not_slow_the_relay(binary, emulator):
    with Server(echo) as up:
        m, port = free_port(), free_port()
        with Vantor(binary, emulator, config(m, [(f"{LOCAL}:{port}", f"{LOCAL}:{up.port}", "")])) as v:
            v.wait_listening(m)
            stuck = []
            for _ in range(8):
                s = connect(m)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                try:
                    s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n" * 200)
                except OSError:
                    pass
                stuck.append(s)
            with connect(port, timeout=60) as s:
                round_trip(s, b"z" * (8 << 20))
            for s in stuck:
                s.close()
            # The endpoint serves again once the stuck ones are gone.
            wait_until(lambda: ok_scrape(m), 30 * v.slack, "a scrape after the stuck ones")


def ok_scrape(port):
    try:
        scrape(port)
        return True
    except (OSError, AssertionError):
        return False


def test_a_metrics_address_that_cannot_be_bound(binary, emulator):
    with Server(echo) as up, socket.socket() as taken:
        taken.bind((LOCAL, 0))
        taken.listen(1)
        m = taken.getsockname()[1]
        port = free_port()
        with Vantor(binary, emulator, config(m, [(f"{LOCAL}:{port}", f"{LOCAL}:{up.port}", "")])) as v:
            v.wait_listening(port)
            v.wait_log(f"Failed to start metrics listener on {LOCAL}:{m}:")
            with connect(port) as s:
                round_trip(s, b"still relays")


def test_promtool_accepts_the_text(binary, emulator):
    promtool = shutil.which("promtool")
    if not promtool:
        raise Skip("promtool is not installed (scripts/setup.sh test installs prometheus)")
    with Server(echo) as up:
        m, port = free_port(), free_port()
        entries = [(f"{LOCAL}:{port}", f"{LOCAL}:{up.port}", ""),
                   (f"{LOCAL}:{port}", f'{LOCAL}:{up.port}', "")]  # a repeated listen text
        with Vantor(binary, emulator, config(m, entries)) as v:
            v.wait_listening(m)
            with connect(port) as s:
                round_trip(s, b"q" * 4096)
            wait_for(m, "vantor_connections_active", 0, listen=f"{LOCAL}:{port}")
            body = http(m, b"GET /metrics HTTP/1.0\r\n\r\n").partition(b"\r\n\r\n")[2]
            assert b'entry="2"' in body, body[:300]
            checked = subprocess.run([promtool, "check", "metrics"], input=body,
                                     capture_output=True, timeout=60)
            assert checked.returncode == 0, checked.stdout + checked.stderr
            assert checked.stdout.strip() == b"" and checked.stderr.strip() == b"", (
                checked.stdout + checked.stderr)


def query(prom_port, expr):
    url = f"http://{LOCAL}:{prom_port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=5) as r:
        data = json.load(r)
    result = data["data"]["result"]
    return float(result[0]["value"][1]) if result else None


def test_prometheus_scrapes_the_counts(binary, emulator):
    prometheus = shutil.which("prometheus")
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("the Prometheus test drives the Linux program")
    if not prometheus:
        raise Skip("prometheus is not installed (scripts/setup.sh test installs it)")
    with Server(echo) as up, tempfile.TemporaryDirectory(prefix="vantor-prom-") as tmp:
        m, port, prom_port = free_port(), free_port(), free_port()
        la = f"{LOCAL}:{port}"
        with Vantor(binary, emulator, config(m, [(la, f"{LOCAL}:{up.port}", "")])) as v:
            v.wait_listening(m)
            with open(os.path.join(tmp, "prometheus.yml"), "w", encoding="utf-8") as f:
                f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        "scrape_configs:\n  - job_name: vantor\n    static_configs:\n"
                        f"      - targets: ['{LOCAL}:{m}']\n")
            prom = subprocess.Popen(
                [prometheus, f"--config.file={tmp}/prometheus.yml",
                 f"--storage.tsdb.path={tmp}/data", f"--web.listen-address={LOCAL}:{prom_port}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                def answers(expr, want):
                    try:
                        return query(prom_port, expr) == want
                    except OSError:
                        return False

                wait_until(lambda: answers('up{job="vantor"}', 1), 60, "Prometheus to scrape vantor")
                with connect(port) as s:
                    round_trip(s, b"p" * 54321)
                    expr = f'vantor_bytes_total{{listen="{la}",direction="downstream"}}'
                    wait_until(lambda: answers(expr, 54321), 30, "the open connection's bytes")
                expr = f'vantor_connections_total{{listen="{la}"}}'
                wait_until(lambda: answers(expr, 1), 30, "the connection count")
                wait_until(lambda: answers(f'vantor_connections_active{{listen="{la}"}}', 0), 30,
                           "the connection's end")
            finally:
                prom.terminate()
                try:
                    prom.wait(20)
                except subprocess.TimeoutExpired:
                    prom.kill()
                    prom.wait(10)


def test_systemd_notifications(binary, emulator):
    if emulator or not sys.platform.startswith("linux"):
        raise Skip("NOTIFY_SOCKET is systemd's, on Linux")
    with Server(echo) as up, tempfile.TemporaryDirectory(prefix="vantor-notify-") as tmp:
        path = os.path.join(tmp, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(10)
        port = free_port()
        text = f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{LOCAL}:{up.port}"\n'
        text += f'[[proxy]]\nlisten = "{LOCAL}:{free_port()}"\nconnect = "{LOCAL}:{up.port}"\n'
        try:
            with Vantor(binary, emulator, text, env={"NOTIFY_SOCKET": path}) as v:
                ready = sock.recv(4096).decode()
                assert ready == "READY=1\nSTATUS=2 entries listening, 0 connections", ready
                from test_reload import wait_reload_ready
                wait_reload_ready(v)
                with connect(port) as held:
                    round_trip(held, b"h")
                    v.proc.send_signal(signal.SIGHUP)
                    reloading = sock.recv(4096).decode().split("\n")
                    assert reloading[0] == "RELOADING=1", reloading
                    assert reloading[1].startswith("MONOTONIC_USEC="), reloading
                    usec = int(reloading[1].split("=", 1)[1])
                    assert abs(usec - time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000) < 60e6
                    assert reloading[2] == "STATUS=2 entries listening, 1 connection", reloading
                    again = sock.recv(4096).decode()
                    assert again == "READY=1\nSTATUS=2 entries listening, 1 connection", again
                v.wait_ctrl_c_ready()
                assert v.stop(signal.SIGTERM) == 0
                stopping = sock.recv(4096).decode()
                assert stopping.startswith("STOPPING=1\nSTATUS=2 entries listening, "), stopping
        finally:
            sock.close()


def test_no_metrics_section_serves_nothing(binary, emulator):
    with Server(echo) as up:
        port = free_port()
        text = f'[[proxy]]\nlisten = "{LOCAL}:{port}"\nconnect = "{LOCAL}:{up.port}"\n'
        with Vantor(binary, emulator, text) as v:
            v.wait_listening(port)
            assert v.count("vantor::metrics") == 0, v.log()
            with connect(port) as s:
                round_trip(s, b"plain")


if __name__ == "__main__":
    main([test_exact_counts_through_two_entries,
          test_bytes_of_an_open_connection_grow_between_scrapes,
          test_refused_clients_are_counted,
          test_refusals_behind_a_balancer_are_counted_by_reason,
          test_each_upstream_of_a_group_has_its_series,
          test_reload_keeps_and_drops_series,
          test_a_reload_keeps_kept_upstreams_and_drops_removed_ones_once_idle,
          test_http_answers,
          test_a_scraper_that_never_reads_does_not_slow_the_relay,
          test_a_metrics_address_that_cannot_be_bound,
          test_promtool_accepts_the_text,
          test_prometheus_scrapes_the_counts,
          test_systemd_notifications,
          test_no_metrics_section_serves_nothing])
