"""The forwarders compared, started towards the backends."""
import os

from ports import HTTP_PORT, IPERF_PORT, RUN, SINK_PORT
from procs import wait_listening, write

PEER_BASE = {name: 20000 + RUN * 400 + i * 100
             for i, name in enumerate(("haproxy", "nginx", "socat", "vantor", "uring",
                                       "uring-plain"))}
# "uring" is bench/uring_relay_bench.cc: a bare forwarder on io_uring with none of vantor's
# work beside the copy, the floor an io_uring path of vantor's could reach (`--uring PATH`);
# "uring-plain" the same with the ring's default completion work (--plain).
URING = None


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
