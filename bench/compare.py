#!/usr/bin/env python3
"""Side-by-side benchmark of vantor and other TCP forwarders on loopback.

Starts the backends (an iperf3 server and an HTTP server), one forwarder of each kind towards
them, runs the same loads through each (interleaved over several rounds) and prints a table of
medians with min-max and the ratios to a direct connection and to the haproxy peer.

Every process is ended by its PID; every load is bounded in time.
Usage: bench/compare.py --vantor build/release/vantor [--rounds 3] [--seconds 3]
       [--syscalls-detail | --no-syscalls]
       [--wine-build build/windows --peers ...,vantor.exe,hold.exe]
"""
import argparse
import asyncio
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from procfs import all_traced, cpu_seconds, process_tree, pss_kib  # noqa: E402
from wine import prefix_processes, wineserver_ids  # noqa: E402

# Ports move with every run: a forwarder that closed connections first leaves its listen port
# in TIME_WAIT for a minute, and vantor binds without address reuse. All stay below the
# ephemeral range (32768 up), which the loads' own connections fill.
_RUN = random.randrange(0, 20)
IPERF_PORT = 29000 + _RUN
HTTP_PORT = 29100 + _RUN
SINK_PORT = 29200 + _RUN
PEER_BASE = {name: 20000 + _RUN * 400 + i * 100
             for i, name in enumerate(("haproxy", "nginx", "socat", "vantor", "uring",
                                       "uring-plain"))}
# "uring" is bench/uring_relay_bench.cc: a bare forwarder on io_uring with none of vantor's
# work beside the copy, the floor an io_uring path of vantor's could reach (`--uring PATH`);
# "uring-plain" the same with the ring's default completion work (--plain).
URING = None
IDLE_CONNECTIONS = 2000
# Fresh instances of a peer (the memory rows) listen from this offset to its base up, two
# ports each, past the three of the instance that runs the loads.
IDLE_OFFSET = 3
# One long stream each way, as a big download or an upload by a real client makes: sizes in MiB.
LARGE_MIB = 100
UPLOAD_MIB = 50
# How long one such transfer may take before the load counts as failed.
TRANSFER_TIMEOUT = 60
# The Windows build under Wine takes part in the idle-memory rows only: its throughput under
# Wine would say nothing about Windows. "hold.exe" is bench/hold_bench.cc, which holds two
# sockets per connection and does nothing else: the share of Wine and Asio in what vantor.exe
# spends on a connection. "hold.exe+wait" also keeps a wait for reading pending on each
# socket, as vantor.exe's relay does.
WINE_PEERS = ("vantor.exe", "hold.exe", "hold.exe+wait")
WINE_BASE = {name: 28000 + _RUN * 48 + i * 16 for i, name in enumerate(WINE_PEERS)}


def wait_listening(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


class Procs:
    def __init__(self):
        self.procs = []

    def start(self, cmd, stderr=subprocess.DEVNULL, **kw):
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=stderr,
                             start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self, p):
        """Ends one process (and its workers) by its PID."""
        self.procs.remove(p)
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=5)
        except OSError:
            pass

    def interrupt(self, p, timeout=30):
        """Ends one process by SIGINT to its PID, for a program that then writes what it
        gathered (strace), and by stop() if it has not ended after `timeout` seconds."""
        try:
            os.kill(p.pid, signal.SIGINT)
            p.wait(timeout=timeout)
            self.procs.remove(p)
        except subprocess.TimeoutExpired:
            self.stop(p)
        except OSError:
            pass

    def stop_all(self):
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except OSError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=5)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def write_mib(path, mib):
    """A file of `mib` MiB: one random MiB repeated, which costs no more to make than one."""
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def sink_server(port):
    """The backend of the half-closing upload: reads a connection to its end of stream, then
    replies with the count of bytes it read and closes. recv_into a 4 MiB buffer takes whatever
    the socket holds in one call, so the sink costs little more than the kernel's copy."""
    import threading
    srv = socket.create_server(("127.0.0.1", port), backlog=64)

    def serve(conn):
        with conn:
            conn.settimeout(TRANSFER_TIMEOUT)
            buf, total = bytearray(4 << 20), 0
            try:
                while n := conn.recv_into(buf):
                    total += n
                conn.sendall(f"{total}\n".encode())
            except OSError:
                pass

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def start_backends(procs, tmp):
    www = os.path.join(tmp, "www")
    os.makedirs(www)
    # nginx's workers drop root's rights and must still read the files.
    os.chmod(tmp, 0o755)
    with open(os.path.join(www, "1k"), "wb") as f:
        f.write(os.urandom(1024))
    with open(os.path.join(www, "1m"), "wb") as f:
        f.write(os.urandom(1 << 20))
    write_mib(os.path.join(www, "large"), LARGE_MIB)
    write_mib(os.path.join(tmp, "upload"), UPLOAD_MIB)
    conf = os.path.join(tmp, "backend.conf")
    write(conf, f"""
worker_processes 1;
daemon off;
pid {tmp}/backend.pid;
error_log /dev/null crit;
events {{ worker_connections 24000; }}
http {{
  access_log off;
  keepalive_timeout 600s;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{HTTP_PORT} backlog=4096; root {www};
    # The large download alone goes out by sendfile, so that the backend spends little of the
    # two cores on it; the other files are served as before.
    location = /large {{ sendfile on; }}
  }}
}}
""")
    procs.start(["nginx", "-c", conf, "-p", tmp])
    procs.start(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(IPERF_PORT)])
    procs.start([sys.executable, os.path.abspath(__file__), "--sink", str(SINK_PORT)])
    wait_listening(HTTP_PORT)
    wait_listening(IPERF_PORT)
    wait_listening(SINK_PORT)


def start_peer(name, procs, tmp, vantor, offset=0):
    base = PEER_BASE[name] + offset
    pairs = [(base, IPERF_PORT), (base + 1, HTTP_PORT)]
    if offset == 0:
        # Only the instance that runs the loads carries the upload; the fresh instances of
        # the memory rows (offsets from IDLE_OFFSET up) need none.
        pairs.append((base + 2, SINK_PORT))
    if name == "haproxy":
        conf = os.path.join(tmp, f"haproxy{offset}.cfg")
        body = "global\n  nbthread 2\n  maxconn 8000\ndefaults\n  mode tcp\n" \
               "  maxconn 8000\n  timeout connect 10s\n  timeout client 1h\n  timeout server 1h\n"
        for lp, up in pairs:
            body += f"listen p{lp}\n  bind 127.0.0.1:{lp}\n  server s 127.0.0.1:{up}\n"
        write(conf, body)
        proc = procs.start(["haproxy", "-db", "-f", conf])
    elif name == "nginx":
        conf = os.path.join(tmp, f"nginx-stream{offset}.conf")
        servers = "".join(
            f"  server {{ listen 127.0.0.1:{lp} backlog=4096; proxy_pass 127.0.0.1:{up};"
            f" proxy_half_close on; }}\n" for lp, up in pairs)
        write(conf, f"""
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 2;
daemon off;
pid {tmp}/stream{offset}.pid;
error_log /dev/null crit;
events {{ worker_connections 16384; }}
stream {{
{servers}}}
""")
        proc = procs.start(["nginx", "-c", conf, "-p", tmp])
    elif name == "socat":
        # One socat per listen port; the first one is the one measured for the iperf loads,
        # so all are wrapped in one shell session and measured as its tree.
        cmd = " & ".join(
            f"socat TCP-LISTEN:{lp},bind=127.0.0.1,fork,reuseaddr,nodelay,backlog=4096 "
            f"TCP:127.0.0.1:{up},nodelay" for lp, up in pairs) + " & wait"
        proc = procs.start(["sh", "-c", cmd])
    elif name in ("uring", "uring-plain"):
        flags = ["--plain"] if name == "uring-plain" else []
        proc = procs.start([URING, "--threads", "2", *flags] + [f"{lp}:{up}" for lp, up in pairs])
    else:
        conf = os.path.join(tmp, f"vantor{offset}.toml")
        write(conf, "".join(
            f'[[proxy]]\nlisten = "127.0.0.1:{lp}"\nconnect = "127.0.0.1:{up}"\n'
            for lp, up in pairs))
        # Its error lines (upstream connects that failed, say) are kept for a look afterwards.
        proc = procs.start([vantor, "-c", conf, "-l", "error"],
                           stderr=open(os.path.join(tmp, f"vantor{offset}.err"), "w"))
    for lp, _ in pairs:
        wait_listening(lp)
    return proc


def run_iperf(port, streams, seconds):
    """One iperf3 run; a failed one is retried once after a pause (and reported)."""
    try:
        return run_iperf_once(port, streams, seconds)
    except RuntimeError as e:
        print(f"  {e}; retrying", file=sys.stderr, flush=True)
        time.sleep(2)
        return run_iperf_once(port, streams, seconds)


def run_iperf_once(port, streams, seconds):
    out = subprocess.run(
        ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-P", str(streams),
         "-J"], capture_output=True, text=True, timeout=seconds + 30)
    data = json.loads(out.stdout)
    end = data["end"]
    if "error" in data or not end.get("sum_received", {}).get("bytes"):
        raise RuntimeError(f"iperf3 through port {port} failed: {data.get('error', 'no bytes')}")
    return {"gbps": end["sum_received"]["bits_per_second"] / 1e9,
            "bytes": end["sum_received"]["bytes"]}


def run_wrk(port, path, seconds, connections=64, close=False):
    cmd = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "5s"]
    if close:
        cmd += ["-H", "Connection: close"]
    out = subprocess.run(cmd + [f"http://127.0.0.1:{port}{path}"], capture_output=True,
                         text=True, timeout=seconds + 30).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        # Kept, but reported: one bad load must not lose the whole run.
        print(f"  wrk saw failed requests on port {port}:\n{out}", file=sys.stderr)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    return {"rps": rps, "requests": total, "p50_ms": percentile_ms(out, 50),
            "p99_ms": percentile_ms(out, 99)}


def percentile_ms(wrk_output, pct):
    """A latency percentile from wrk's --latency table, in milliseconds."""
    m = re.search(rf"\b{pct}%\s+([\d.]+)(us|ms|s)\b", wrk_output)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return float(m.group(1)) * scale


def latency_under_bulk(iperf_port, http_port, seconds):
    """Small requests (1 KiB replies, 8 connections, one wrk thread) while iperf3 pushes four
    bulk streams through another entry of the same forwarder: whether a busy connection holds
    a worker thread from the others."""
    bulk = subprocess.Popen(
        ["iperf3", "-c", "127.0.0.1", "-p", str(iperf_port), "-t", str(seconds + 2), "-P", "4"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        out = subprocess.run(
            ["wrk", "-t1", "-c8", f"-d{seconds}s", "--latency", "--timeout", "5s",
             f"http://127.0.0.1:{http_port}/1k"], capture_output=True, text=True,
            timeout=seconds + 30).stdout
    finally:
        try:
            bulk.wait(timeout=seconds + 30)
        except subprocess.TimeoutExpired:
            bulk.kill()
            bulk.wait()
    return percentile_ms(out, 50), percentile_ms(out, 99)


def download_once(port):
    """One connection fetching the large file, by curl: its receive loop costs less CPU than a
    client of ours would, and the client shares the two cores with the forwarder."""
    out = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "--max-time", str(TRANSFER_TIMEOUT),
         "-w", "%{http_code} %{size_download} %{time_total}",
         f"http://127.0.0.1:{port}/large"],
        capture_output=True, text=True, timeout=TRANSFER_TIMEOUT + 10).stdout.split()
    size = LARGE_MIB << 20
    if len(out) != 3 or out[0] != "200" or int(out[1]) != size:
        raise RuntimeError(f"download through port {port} failed: curl said {out}")
    return size, float(out[2])


def upload_once(port, path):
    """One connection sending the upload file (sendfile: the sender costs little), then
    half-closing and waiting for the sink's reply, which comes once it has read everything."""
    size = UPLOAD_MIB << 20
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=TRANSFER_TIMEOUT) as s, \
            open(path, "rb") as f:
        s.sendfile(f)
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := s.recv(64):
            reply += chunk
    elapsed = time.monotonic() - started
    if reply.strip() != str(size).encode():
        raise RuntimeError(f"upload through port {port} failed: the sink replied {reply!r}")
    return size, elapsed


def transfers(seconds, once):
    """`once` (which returns the bytes it moved and the seconds it took) again and again until
    `seconds` have passed, at least once: one transfer alone is too short for the CPU time's
    10 ms ticks. The bytes and the transfer time summed."""
    end = time.monotonic() + seconds
    total, busy = 0, 0.0
    while True:
        size, took = once()
        total += size
        busy += took
        if time.monotonic() >= end:
            return total, busy


def held(socks):
    """The count of connections whose two sockets hold.exe reports held (one byte each)."""
    count = 0
    for s in socks:
        try:
            count += s.recv(1) == b"h"
        except OSError:
            pass
    return count


def exchange(socks):
    """A request for 1 KiB on every connection, then every reply read; the count answered."""
    for s in socks:
        s.sendall(b"GET /1k HTTP/1.1\r\nHost: x\r\n\r\n")
    answered = 0
    for s in socks:
        got = b""
        while b"\r\n\r\n" not in got or len(got) < 1024:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        answered += b"\r\n\r\n" in got and len(got) >= 1024
    return answered


def measure_idle_memory(port, pid, count=IDLE_CONNECTIONS, details=None, proof=exchange,
                        also=None):
    """The growth of the forwarder's memory per connection while `count` connections are held
    open, each proven established end to end by `proof`: a request and its reply, or for
    hold.exe its byte. With `details` (a dict), also the seconds the connects took and how many
    connections were proven at the start and, for requests, again at the end, and with `also`
    (the PID of another process: Wine's server) that process's growth per connection."""
    before, also_before = pss_kib(pid), pss_kib(also) if also else 0
    socks = []
    try:
        started = time.monotonic()
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            socks.append(s)
        connected = time.monotonic() - started
        first = proof(socks)
        time.sleep(0.5)
        after, also_after = pss_kib(pid), pss_kib(also) if also else 0
        if details is not None:
            details.update(connect_s=connected, first=first,
                           also_kib=(also_after - also_before) / count,
                           last=exchange(socks) if proof is exchange else None)
    finally:
        for s in socks:
            s.close()
    return (after - before) / count


def one_round(name, iperf_port, http_port, sink_port, pid, seconds, upload_file, results):
    """Runs every load once through one peer; `pid` is None for the direct connection."""
    def add(metric, value):
        results.setdefault(metric, {}).setdefault(name, []).append(value)

    for streams in (1, 8):
        c0 = cpu_seconds(pid) if pid else 0
        r = run_iperf(iperf_port, streams, seconds)
        add(f"iperf3 {streams} stream(s), Gbit/s", r["gbps"])
        if pid:
            add(f"CPU s per GiB, {streams} stream(s)",
                (cpu_seconds(pid) - c0) / (r["bytes"] / 2**30))
    for label, path, close, conns in (("keep-alive", "/1k", False, 64),
                                      ("new connection", "/1k", True, 64),
                                      ("1 MiB download", "/1m", False, 8)):
        c0 = cpu_seconds(pid) if pid else 0
        r = run_wrk(http_port, path, seconds, conns, close)
        add(f"{label}, req/s", r["rps"])
        if label == "keep-alive":
            add("keep-alive p99, ms", r["p99_ms"])
        if pid and label == "1 MiB download":
            add("CPU s per GiB, 1 MiB downloads", (cpu_seconds(pid) - c0) / (r["requests"] / 1024))
        elif pid:
            add(f"CPU us per request, {label}", (cpu_seconds(pid) - c0) / r["requests"] * 1e6)
    p50, p99 = latency_under_bulk(iperf_port, http_port, seconds)
    add("under bulk load, small-request p50, ms", p50)
    add("under bulk load, small-request p99, ms", p99)
    for label, once in ((f"one-stream {LARGE_MIB} MiB download",
                         lambda: download_once(http_port)),
                        (f"half-closing {UPLOAD_MIB} MiB upload",
                         lambda: upload_once(sink_port, upload_file))):
        c0 = cpu_seconds(pid) if pid else 0
        try:
            total, busy = transfers(seconds, once)
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            # Reported, and the round goes on without this row.
            print(f"  {name}: {label}: {e}", file=sys.stderr)
            continue
        add(f"{label}, MiB/s", total / 2**20 / busy)
        if pid:
            add(f"CPU s per GiB, {label}", (cpu_seconds(pid) - c0) / (total / 2**30))


def idle_round(name, procs, tmp, vantor, results, round_index):
    """Memory per idle connection, on a fresh instance of the peer: a process that has run the
    loads keeps freed memory for reuse, which would hide the cost of new connections."""
    offset = IDLE_OFFSET + 2 * round_index  # fresh ports too, clear of TIME_WAIT
    proc = start_peer(name, procs, tmp, vantor, offset=offset)
    try:
        time.sleep(0.3)
        kib = measure_idle_memory(PEER_BASE[name] + offset + 1, proc.pid)
        results.setdefault("memory per idle connection, KiB", {}).setdefault(name, []).append(kib)
    except OSError as e:
        print(f"  {name}: idle connections failed: {e}", file=sys.stderr)
    finally:
        procs.stop(proc)


def strace_calls(path):
    """{system call: count} from the summary table of `strace -c`."""
    calls = {}
    with open(path) as f:
        for line in f:
            # % time, seconds, usecs/call, calls, [errors,] name; the total line has no
            # usecs/call and is left out.
            t = line.split()
            if len(t) in (5, 6) and re.fullmatch(r"[\d.]+", t[0]) and t[-1] != "total":
                calls[t[-1]] = calls.get(t[-1], 0) + int(t[3])
    return calls


def new_connections(port, seconds, concurrency=64):
    """`concurrency` clients, each making one connection after another (a request for 1 KiB
    with `Connection: close`, the reply read to its end of stream) for `seconds`; then those
    under way are finished, so that every connection the forwarder saw is counted, which wrk,
    stopping in the middle of 64, does not do. The counts of connections answered and failed."""
    request = b"GET /1k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    counts = {"answered": 0, "failed": 0}

    async def one():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            writer.write(request)
            reply = await reader.read()
        finally:
            writer.close()
        return reply.startswith(b"HTTP/1.1 200") and len(reply) > 1024

    async def client(end):
        while time.monotonic() < end:
            try:
                ok = await asyncio.wait_for(one(), 10)
            except (OSError, asyncio.TimeoutError):
                ok = False
            counts["answered" if ok else "failed"] += 1

    async def clients():
        end = time.monotonic() + seconds
        await asyncio.gather(*(client(end) for _ in range(concurrency)))

    asyncio.run(clients())
    return counts["answered"], counts["failed"]


def syscall_round(name, procs, tmp, pid, http_port, seconds, results, details):
    """The system calls the forwarder makes per new connection: `strace -c -f` attached to its
    whole process tree (all threads; forks of socat's as they come) while clients make a new
    connection per request, then the calls divided by the connections made. strace slows
    the forwarder many times over, so this runs after the timed loads and counts only calls."""
    targets = process_tree(pid)
    summary = os.path.join(tmp, f"strace-{name}.txt")
    errors = os.path.join(tmp, f"strace-{name}.err")
    cmd = ["strace", "-c", "-f", "-o", summary]
    for p in targets:
        cmd += ["-p", str(p)]
    with open(errors, "w") as err:
        tracer = procs.start(cmd, stderr=err)
    try:
        end = time.monotonic() + 10
        while not all_traced(targets):
            if tracer.poll() is not None or time.monotonic() > end:
                with open(errors, errors="replace") as f:
                    raise RuntimeError(f"strace did not attach: {f.read().strip()[-300:]}")
            time.sleep(0.05)
        answered, failed = new_connections(http_port, seconds)
        time.sleep(0.5)  # the forwarder's last closes belong to the connections counted
    finally:
        procs.interrupt(tracer)  # strace writes its summary when interrupted
    if failed:
        print(f"  {name}: {failed} of {answered + failed} connections failed under strace",
              file=sys.stderr)
    made = answered + failed
    calls = strace_calls(summary)
    if not calls or not made:
        raise RuntimeError("no system calls or no connections counted")
    results.setdefault("system calls per new connection", {}).setdefault(name, []).append(
        sum(calls.values()) / made)
    details[name] = ({c: n / made for c, n in calls.items()}, made)


def syscall_phase(peers, pids, ports, procs, tmp, seconds, results, details):
    """syscall_round for every forwarder among `peers`; a peer that fails is reported."""
    for p in peers:
        if not pids.get(p):
            continue
        print(f"system calls: {p}", file=sys.stderr, flush=True)
        try:
            syscall_round(p, procs, tmp, pids[p], ports[p][1], seconds, results, details)
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            print(f"  {p}: system calls not counted: {e}", file=sys.stderr)


def print_syscalls(details):
    """The busiest system calls per new connection, peer by peer."""
    print("\nsystem calls per new connection, the most frequent first:")
    for name, (per_conn, made) in details.items():
        top = sorted(per_conn.items(), key=lambda kv: -kv[1])
        shown = ", ".join(f"{n:.2f} {c}" for c, n in top[:12])
        rest = sum(n for _, n in top[12:])
        print(f"  {name} ({made} connections): {sum(per_conn.values()):.1f} in all: {shown}"
              + (f", {rest:.2f} others" if rest else ""))


class Wine:
    """The Windows build in `build` under Wine, in a prefix of the benchmark's own: the one of
    the build's tests may be in use, and its server's memory would then not be vantor's. The
    server ends with the last program of the prefix, so that each measurement starts a fresh
    one: a server that lived on would reuse the memory that the last one's sockets freed."""

    def __init__(self, build):
        here = os.path.dirname(os.path.abspath(__file__))
        self.build = os.path.abspath(build)
        self.launcher = os.path.join(here, "..", "cmake", "wine-run.sh")
        self.prefix = os.path.join(self.build, "bench-wine-prefix")
        self.env = dict(os.environ, VANTOR_WINEPREFIX=self.prefix,
                        VANTOR_WINESERVER_PERSIST="0")

    def command(self, program, *args):
        return [self.launcher, os.path.join(self.build, program), *args]

    def prepare(self):
        """Makes the prefix (once, which takes a minute) and starts its server."""
        subprocess.run(self.command("vantor.exe", "--version"), env=self.env, timeout=900,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def processes(self):
        """{PID: command line} of every process of the prefix: the server, Wine's own services
        and the programs."""
        return prefix_processes(self.prefix)

    def server_pid(self):
        """The PID of the prefix's Wine server, or None."""
        return next(iter(wineserver_ids(self.prefix)), None)

    def end(self, deadline=30.0):
        """Waits until the prefix's processes have ended with their last program. Wine's
        services outlive a server that went before them now and then, and are then ended by
        their PIDs."""
        end = time.monotonic() + deadline
        while self.processes() and time.monotonic() < end:
            time.sleep(0.2)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            left = self.processes()
            for pid in left:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            end = time.monotonic() + 5
            while left and self.processes() and time.monotonic() < end:
                time.sleep(0.2)


def wine_idle_round(name, procs, tmp, wine, results, round_index):
    """Memory per idle connection of a fresh vantor.exe or hold.exe under Wine, beside the
    growth of Wine's server, which keeps its own record of every socket."""
    port = WINE_BASE[name] + round_index  # fresh ports, clear of TIME_WAIT
    if name == "vantor.exe":
        conf = os.path.join(tmp, f"vantor-wine{round_index}.toml")
        write(conf, f'[[proxy]]\nlisten = "127.0.0.1:{port}"\nconnect = "127.0.0.1:{HTTP_PORT}"\n')
        proc = procs.start(wine.command("vantor.exe", "-c", conf, "-l", "error"), env=wine.env)
        proof = exchange
    else:
        wait = ["--wait"] if name.endswith("+wait") else []
        proc = procs.start(wine.command("hold_bench.exe", str(port), str(HTTP_PORT), *wait),
                           env=wine.env)
        proof = held
    try:
        wait_listening(port, deadline=120)
        time.sleep(0.3)
        d = {}
        kib = measure_idle_memory(port, proc.pid, IDLE_CONNECTIONS, d, proof, wine.server_pid())
        if d["first"] != IDLE_CONNECTIONS:
            print(f"  {name}: only {d['first']} of {IDLE_CONNECTIONS} connections proven",
                  file=sys.stderr)
        results.setdefault("memory per idle connection, KiB", {}).setdefault(name, []).append(kib)
        results.setdefault("Wine server per idle connection, KiB", {}).setdefault(
            name, []).append(d["also_kib"])
    except (OSError, RuntimeError) as e:
        print(f"  {name}: idle connections failed: {e}", file=sys.stderr)
    finally:
        procs.stop(proc)
        wine.end()


def hold_round(count, procs, tmp, vantor, round_index):
    """`count` connections at once, each established end to end, through a fresh vantor whose
    descriptor limit is the hard one: the growth of its memory per connection, or the error."""
    offset = IDLE_OFFSET + 2 * round_index
    proc = start_peer("vantor", procs, tmp, vantor, offset=offset)
    try:
        time.sleep(0.3)
        d = {}
        kib = measure_idle_memory(PEER_BASE["vantor"] + offset + 1, proc.pid, count, d)
        return (f"{d['first']} answered at the start, {d['last']} at the end; connecting them "
                f"took {d['connect_s']:.1f} s; {kib:.2f} KiB per connection")
    except OSError as e:
        return f"failed: {e}"
    finally:
        procs.stop(proc)


def fmt(v):
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:.0f}"


def print_table(results, peers):
    lower_is_better = ("CPU", "p50", "p99", "memory", "Wine server", "system calls")
    header = "| metric | " + " | ".join(peers) + " | vantor/direct | vantor/haproxy |"
    print(header)
    print("|" + "---|" * (len(peers) + 3))
    for metric, by_peer in results.items():
        cells = []
        med = {}
        for p in peers:
            vals = by_peer.get(p)
            if not vals:
                cells.append("-")
                continue
            med[p] = statistics.median(vals)
            cells.append(f"{fmt(med[p])} ({fmt(min(vals))}-{fmt(max(vals))})")
        def ratio(a, b):
            return f"{med[a] / med[b]:.2f}" if a in med and b in med and med[b] else "-"
        print(f"| {metric} | " + " | ".join(cells) +
              f" | {ratio('vantor', 'direct')} | {ratio('vantor', 'haproxy')} |")
    print(f"\n(lower is better for: {', '.join(lower_is_better)}; higher for the rest)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vantor", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--peers", default="direct,haproxy,nginx,socat,vantor")
    ap.add_argument("--no-idle", action="store_true", help="skip the idle-connection memory row")
    ap.add_argument("--hold", type=int, default=0, metavar="N",
                    help="afterwards, hold N connections at once through a fresh vantor")
    ap.add_argument("--no-syscalls", action="store_true",
                    help="skip the system calls per new connection (the strace phase)")
    ap.add_argument("--syscalls-detail", action="store_true",
                    help="also print each peer's system calls per new connection by name")
    ap.add_argument("--wine-build", metavar="DIR",
                    help="the Windows build (vantor.exe, hold_bench.exe) for the peers "
                         + " and ".join(WINE_PEERS))
    ap.add_argument("--uring", metavar="PATH",
                    help="the io_uring floor (build/release/uring_relay_bench) for the peer uring")
    args = ap.parse_args()
    peers = args.peers.split(",")
    if "uring" in peers or "uring-plain" in peers:
        if not args.uring:
            sys.exit("the peers uring and uring-plain need --uring")
        global URING
        URING = os.path.abspath(args.uring)
    wine = Wine(args.wine_build) if args.wine_build else None
    if any(p in WINE_PEERS for p in peers) and not wine:
        sys.exit(f"the peers {', '.join(WINE_PEERS)} need --wine-build")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    if args.hold and args.hold + 100 > hard:
        sys.exit(f"--hold {args.hold} needs more descriptors than the hard limit {hard}")
    tools = ["nginx", "iperf3", "wrk", "haproxy", "socat", "curl"]
    if not args.no_syscalls:
        tools.append("strace")
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"missing {tool}: run bench/compare.sh, which installs it")

    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="vantor-bench-")
    procs = Procs()
    results = {}
    syscalls = {}
    try:
        start_backends(procs, tmp)
        if any(p in WINE_PEERS for p in peers):
            wine.prepare()
            wine.end()
        pids = {"direct": None}
        for p in peers:
            if p != "direct" and p not in WINE_PEERS:
                pids[p] = start_peer(p, procs, tmp, os.path.abspath(args.vantor)).pid
        ports = {p: (b, b + 1, b + 2) for p, b in PEER_BASE.items()}
        ports["direct"] = (IPERF_PORT, HTTP_PORT, SINK_PORT)
        for r in range(args.rounds):
            for p in peers:
                print(f"round {r + 1}/{args.rounds}: {p}", file=sys.stderr, flush=True)
                if p in WINE_PEERS:
                    wine_idle_round(p, procs, tmp, wine, results, r)
                    continue
                one_round(p, *ports[p], pids[p], args.seconds, os.path.join(tmp, "upload"),
                          results)
                # The floor holds two 16 KiB buffers per connection: no memory row.
                if p not in ("direct", "uring", "uring-plain") and not args.no_idle:
                    idle_round(p, procs, tmp, os.path.abspath(args.vantor), results, r)
        if not args.no_syscalls:
            syscall_phase(peers, pids, ports, procs, tmp, args.seconds, results, syscalls)
        if args.hold:
            held = hold_round(args.hold, procs, tmp, os.path.abspath(args.vantor), args.rounds)
    finally:
        procs.stop_all()
        if wine:
            wine.end()
        errors = os.path.join(tmp, "vantor0.err")
        if os.path.exists(errors) and os.path.getsize(errors):
            with open(errors, errors="replace") as f:
                lines = f.read().splitlines()
            print(f"vantor logged {len(lines)} error line(s), the last: {lines[-3:]}",
                  file=sys.stderr)
        shutil.rmtree(tmp, ignore_errors=True)
    print_table(results, peers)
    if args.syscalls_detail:
        print_syscalls(syscalls)
    if args.hold:
        print(f"\nheld {args.hold} connections at once through one vantor: {held}")
    print(f"\n{args.rounds} rounds of {args.seconds} s per load, {time.monotonic() - started:.0f} s"
          f" in all; load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--sink"]:
        sink_server(int(sys.argv[2]))
    else:
        main()
