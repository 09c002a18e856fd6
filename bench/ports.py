"""Ports of the benchmark's backends, moved with every run."""
import random

# Ports move with every run: a forwarder that closed connections first leaves its listen port
# in TIME_WAIT for a minute, and vantor binds without address reuse. All stay below the
# ephemeral range (32768 up), which the loads' own connections fill.
RUN = random.randrange(0, 20)
IPERF_PORT = 29000 + RUN
HTTP_PORT = 29100 + RUN
SINK_PORT = 29200 + RUN
UDP_SINK_PORT = 29300 + RUN
# Two more ports of the HTTP backend, for an entry with three upstreams.
HTTP_MORE = (29600 + RUN, 29700 + RUN)
