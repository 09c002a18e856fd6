"""The ends of a run with the log file writer's thread and the run time's threads alive and,
where the path allows it, connections in flight: the exit code, the file's last line, and no
sanitizer report (in a sanitizer build a destructor racing a live thread shows up here). The
command line's exits and the fatal log-file error are checked, texts whole, by test_cli.py and
test_logging.py.
"""

import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (STARTING, Server, Vantor, connect, echo, free_port, main,  # noqa: E402
                     pattern, proxy_config, wait_until)

from harness import LOCAL  # noqa: E402


def test_failure_after_start_ends_with_1_and_flushes_the_file(binary, emulator):
    with tempfile.TemporaryDirectory(prefix="vantor-exits-") as logs:
        with Vantor(binary, emulator, "# no proxy entries\n", args=("-d", logs)) as v:
            assert v.wait() == 1
            v.wait_log("No proxies defined in config")
        (name,) = os.listdir(logs)
        with open(os.path.join(logs, name), encoding="utf-8") as f:
            assert STARTING in f.read()


def test_stop_while_relaying_ends_with_0_and_flushes_the_file(binary, emulator):
    clients = 8
    with tempfile.TemporaryDirectory(prefix="vantor-exits-") as logs, Server(echo) as up:
        port = free_port()
        config = proxy_config((f"{LOCAL}:{port}", f"{LOCAL}:{up.port}"))
        with Vantor(binary, emulator, config, args=("-l", "trace", "-d", logs)) as v:
            v.wait_listening(port)
            moved = [0] * clients
            stop = threading.Event()

            def stream(i):
                # Sends and reads back until the forwarder goes away under it.
                data = pattern(16384, i)
                try:
                    with connect(port, timeout=30) as c:
                        while not stop.is_set():
                            c.sendall(data)
                            got = 0
                            while got < len(data):
                                n = len(c.recv(65536))
                                if n == 0:
                                    return
                                got += n
                            moved[i] += got
                except OSError:
                    pass

            threads = [threading.Thread(target=stream, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            try:
                wait_until(lambda: all(m > 0 for m in moved), 30 * v.slack,
                           "every client's bytes to come back")
                v.wait_ctrl_c_ready()
                assert v.stop() == 0
            finally:
                stop.set()
                for t in threads:
                    t.join(30)
            v.wait_log("Nothing left to do, exiting..")
        (name,) = os.listdir(logs)
        with open(os.path.join(logs, name), encoding="utf-8") as f:
            assert f.read().endswith("INFO vantor: message: Nothing left to do, exiting..\n")


if __name__ == "__main__":
    main([test_failure_after_start_ends_with_1_and_flushes_the_file,
          test_stop_while_relaying_ends_with_0_and_flushes_the_file])
