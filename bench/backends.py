"""The backends every load goes to: an nginx serving files over HTTP, an iperf3 server and a
sink for uploads.
"""
import os
import socket
import sys

from harness import LOCAL
from ports import HTTP_MORE, HTTP_PORT, IPERF_PORT, SINK_PORT
from procs import wait_listening, write

# One long stream each way, as a big download or an upload by a real client makes: sizes in MiB.
LARGE_MIB = 100
UPLOAD_MIB = 50
# How long one such transfer may take before the load counts as failed.
TRANSFER_TIMEOUT = 60
# The sink runs in a process of its own, started as `compare.py --sink PORT`.
SINK_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compare.py")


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
    srv = socket.create_server((LOCAL, port), backlog=64)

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


def start_backends(procs, tmp, workers=1):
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
worker_processes {workers};
daemon off;
pid {tmp}/backend.pid;
error_log /dev/null crit;
events {{ worker_connections 24000; }}
http {{
  access_log off;
  keepalive_timeout 600s;
  keepalive_requests 1000000;
  server {{
    listen {LOCAL}:{HTTP_PORT} backlog=4096; root {www};
    listen {LOCAL}:{HTTP_MORE[0]} backlog=4096;
    listen {LOCAL}:{HTTP_MORE[1]} backlog=4096;
    # The large download alone goes out by sendfile, so that the backend spends little of the
    # two cores on it; the other files are served as before.
    location = /large {{ sendfile on; }}
  }}
}}
""")
    procs.start(["nginx", "-c", conf, "-p", tmp])
    procs.start(["iperf3", "-s", "-B", LOCAL, "-p", str(IPERF_PORT)])
    procs.start([sys.executable, SINK_SCRIPT, "--sink", str(SINK_PORT)])
    wait_listening(HTTP_PORT)
    wait_listening(IPERF_PORT)
    wait_listening(SINK_PORT)
