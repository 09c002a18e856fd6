"""The timed loads run through each peer, and the CPU each costs it."""
import json
import re
import socket
import subprocess
import sys
import time

from backends import LARGE_MIB, TRANSFER_TIMEOUT, UPLOAD_MIB
from harness import LOCAL
from procfs import cpu_seconds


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
        ["iperf3", "-c", LOCAL, "-p", str(port), "-t", str(seconds), "-P", str(streams),
         "-J"], capture_output=True, text=True, timeout=seconds + 30)
    data = json.loads(out.stdout)
    end = data["end"]
    if "error" in data or not end.get("sum_received", {}).get("bytes"):
        raise RuntimeError(f"iperf3 through port {port} failed: {data.get('error', 'no bytes')}")
    return {"gbps": end["sum_received"]["bits_per_second"] / 1e9,
            "bytes": end["sum_received"]["bytes"]}


def run_wrk(port, path, seconds, connections=64, close=False, threads=2):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "5s"]
    if close:
        cmd += ["-H", "Connection: close"]
    out = subprocess.run(cmd + [f"http://{LOCAL}:{port}{path}"], capture_output=True,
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
        ["iperf3", "-c", LOCAL, "-p", str(iperf_port), "-t", str(seconds + 2), "-P", "4"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        out = subprocess.run(
            ["wrk", "-t1", "-c8", f"-d{seconds}s", "--latency", "--timeout", "5s",
             f"http://{LOCAL}:{http_port}/1k"], capture_output=True, text=True,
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
         f"http://{LOCAL}:{port}/large"],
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
    with socket.create_connection((LOCAL, port), timeout=TRANSFER_TIMEOUT) as s, \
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


def one_round(name, ports, pid, seconds, upload_file, add, threads=2):
    """Runs every load once through one peer, on its (iperf3, HTTP, upload) `ports`, and gives
    each value to add(metric, value); `pid` is None for the direct connection, which has no CPU
    rows. `threads`: wrk's threads."""
    iperf_port, http_port, sink_port = ports
    cpu = (lambda: cpu_seconds(pid)) if pid else None
    bulk_loads(iperf_port, seconds, cpu, add)
    request_loads(http_port, seconds, cpu, add, threads)
    p50, p99 = latency_under_bulk(iperf_port, http_port, seconds)
    add("under bulk load, small-request p50, ms", p50)
    add("under bulk load, small-request p99, ms", p99)
    transfer_loads(name, http_port, sink_port, upload_file, seconds, cpu, add)


def bulk_loads(port, seconds, cpu, add):
    """iperf3 with one stream and with eight."""
    for streams in (1, 8):
        c0 = cpu() if cpu else 0
        r = run_iperf(port, streams, seconds)
        add(f"iperf3 {streams} stream(s), Gbit/s", r["gbps"])
        if cpu:
            add(f"CPU s per GiB, {streams} stream(s)", (cpu() - c0) / (r["bytes"] / 2**30))


def request_loads(port, seconds, cpu, add, threads=2):
    """wrk over keep-alive, with a new connection per request (64 clients and 256), and for
    1 MiB downloads."""
    for label, path, close, conns in (("keep-alive", "/1k", False, 64),
                                      ("new connection", "/1k", True, 64),
                                      ("new connection, 256 clients", "/1k", True, 256),
                                      ("1 MiB download", "/1m", False, 8)):
        c0 = cpu() if cpu else 0
        r = run_wrk(port, path, seconds, conns, close, threads)
        add(f"{label}, req/s", r["rps"])
        if label == "keep-alive":
            add("keep-alive p99, ms", r["p99_ms"])
        if cpu and label == "1 MiB download":
            add("CPU s per GiB, 1 MiB downloads", (cpu() - c0) / (r["requests"] / 1024))
        elif cpu:
            add(f"CPU us per request, {label}", (cpu() - c0) / r["requests"] * 1e6)


def transfer_loads(name, http_port, sink_port, upload_file, seconds, cpu, add):
    """One-stream transfers as real clients make them: the large download and the upload that
    ends with a half-close. One that fails is reported, and the round goes on without its row."""
    for label, once in ((f"one-stream {LARGE_MIB} MiB download",
                         lambda: download_once(http_port)),
                        (f"half-closing {UPLOAD_MIB} MiB upload",
                         lambda: upload_once(sink_port, upload_file))):
        c0 = cpu() if cpu else 0
        try:
            total, busy = transfers(seconds, once)
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            print(f"  {name}: {label}: {e}", file=sys.stderr)
            continue
        add(f"{label}, MiB/s", total / 2**20 / busy)
        if cpu:
            add(f"CPU s per GiB, {label}", (cpu() - c0) / (total / 2**30))
