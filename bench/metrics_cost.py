#!/usr/bin/env python3
"""What the metrics endpoint costs the relay: vantor's CPU time per unit of work with
`[metrics]` on and scraped every second, against the same build without `[metrics]`, and,
with --base, against a build from before the meters (the counting's own cost). The loads are
compare.py's: a bulk iperf3 stream (CPU s per GiB), 1 KiB requests over keep-alive and with
a new connection each (CPU us per request, wrk with 2 threads and 64 connections). The peers
take turns load by load, in an order that rotates each round, so that a slow spell of a busy
machine falls on each alike; the table holds the medians over the rounds.

Usage: bench/metrics_cost.py --vantor build/release/vantor [--base OTHER/vantor]
       [--rounds 5] [--seconds 5]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
from scrape import Scraper  # noqa: E402

BASE_PORT = 23000 + compare._RUN * 10


def start(procs, tmp, binary, name, offset, metrics_port=None):
    iperf_in, http_in = BASE_PORT + offset, BASE_PORT + offset + 1
    text = "".join(f'[[proxy]]\nlisten = "127.0.0.1:{lp}"\nconnect = "127.0.0.1:{up}"\n'
                   for lp, up in ((iperf_in, compare.IPERF_PORT), (http_in, compare.HTTP_PORT)))
    if metrics_port:
        text = f'[metrics]\nlisten = "127.0.0.1:{metrics_port}"\n' + text
    conf = os.path.join(tmp, f"{name}.toml")
    compare.write(conf, text)
    proc = procs.start([binary, "-c", conf, "-l", "error"])
    for port in (iperf_in, http_in) + ((metrics_port,) if metrics_port else ()):
        compare.wait_listening(port)
    return proc, iperf_in, http_in


def one_load(load, pid, iperf_in, http_in, seconds):
    c0 = compare.cpu_seconds(pid)
    if load == "bulk":
        r = compare.run_iperf(iperf_in, 1, seconds)
        return (compare.cpu_seconds(pid) - c0) / (r["bytes"] / 2**30)
    r = compare.run_wrk(http_in, "/1k", seconds, 64, close=(load == "new connection"))
    return (compare.cpu_seconds(pid) - c0) / r["requests"] * 1e6


LOADS = (("bulk", "CPU s per GiB, one iperf3 stream"),
         ("keep-alive", "CPU us per request, keep-alive"),
         ("new connection", "CPU us per request, new connection"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vantor", required=True)
    ap.add_argument("--base", help="a vantor built without the meters, for the counting's cost")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    for tool in ("nginx", "iperf3", "wrk"):
        if not shutil.which(tool):
            sys.exit(f"missing {tool}: scripts/setup.sh bench installs it")
    tmp = tempfile.mkdtemp(prefix="vantor-metrics-cost-")
    procs = compare.Procs()
    results = {}
    scraper = None
    try:
        compare.start_backends(procs, tmp)
        peers = {}
        metrics_port = BASE_PORT + 9
        vantor = os.path.abspath(args.vantor)
        peers["off"] = start(procs, tmp, vantor, "off", 0)
        peers["on"] = start(procs, tmp, vantor, "on", 3, metrics_port)
        if args.base:
            peers["base"] = start(procs, tmp, os.path.abspath(args.base), "base", 6)
        scraper = Scraper(metrics_port)
        names = list(peers)
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for load, label in LOADS:
                for name in order:
                    proc, iperf_in, http_in = peers[name]
                    print(f"round {r + 1}/{args.rounds}: {load} through {name}", file=sys.stderr,
                          flush=True)
                    value = one_load(load, proc.pid, iperf_in, http_in, args.seconds)
                    results.setdefault(label, {}).setdefault(name, []).append(value)
        scrapes = scraper.count
    finally:
        if scraper:
            scraper.stop()
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"| load | {' | '.join(names)} | on/off |" + (" off/base |" if "base" in names else ""))
    print("|---|" + "---|" * (len(names) + 1 + ("base" in names)))
    for _, label in LOADS:
        med = {n: statistics.median(results[label][n]) for n in names}
        spread = {n: (min(results[label][n]), max(results[label][n])) for n in names}
        cells = " | ".join(f"{med[n]:.3g} ({spread[n][0]:.3g}-{spread[n][1]:.3g})" for n in names)
        row = f"| {label} | {cells} | {med['on'] / med['off']:.3f} |"
        if "base" in names:
            row += f" {med['off'] / med['base']:.3f} |"
        print(row)
    print(f"\n{args.rounds} rounds of {args.seconds} s per load; {scrapes} scrapes of the 'on' "
          f"instance; load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
