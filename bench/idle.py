"""The memory rows of the Linux peers, each on a fresh instance."""
import sys
import time

from memory import measure_idle_memory
from peers import BASE, start_peer

# Fresh instances of a peer (the memory rows) listen from this offset to its base up, two
# ports each, past the three of the instance that runs the loads.
IDLE_OFFSET = 3


def idle_round(name, procs, tmp, programs, results, round_index):
    """Memory per idle connection, on a fresh instance of the peer: a process that has run the
    loads keeps freed memory for reuse, which would hide the cost of new connections."""
    offset = IDLE_OFFSET + 2 * round_index  # fresh ports too, clear of TIME_WAIT
    proc = start_peer(name, procs, tmp, programs, offset=offset)
    try:
        time.sleep(0.3)
        held = measure_idle_memory(BASE[name] + offset + 1, proc.pid)
        results.add("memory per idle connection, KiB", name, held.kib)
    except OSError as e:
        print(f"  {name}: idle connections failed: {e}", file=sys.stderr)
    finally:
        procs.stop(proc)


def hold_round(count, procs, tmp, programs, round_index):
    """`count` connections at once, each established end to end, through a fresh vantor whose
    descriptor limit is the hard one: the growth of its memory per connection, or the error."""
    offset = IDLE_OFFSET + 2 * round_index
    proc = start_peer("vantor", procs, tmp, programs, offset=offset)
    try:
        time.sleep(0.3)
        h = measure_idle_memory(BASE["vantor"] + offset + 1, proc.pid, count, again=True)
        return (f"{h.first} answered at the start, {h.last} at the end; connecting them "
                f"took {h.connect_s:.1f} s; {h.kib:.2f} KiB per connection")
    except OSError as e:
        return f"failed: {e}"
    finally:
        procs.stop(proc)
