"""What Linux's /proc shows of a process (its descriptors, threads, memory, signals, limits,
command line, environment and children) and of the system's TCP and UDP sockets, for the tests and
the benchmark. Linux only: the callers check that they run there.

A process that is gone raises OSError (a zombie, which has no memory left, raises
ProcessLookupError for its memory lines); the readers over many processes skip those that end
while they are read.
"""

import os
import re

# The states of /proc/net/tcp's "st" column that the tests look for.
TCP_LISTEN = "0A"
TCP_TIME_WAIT = "06"


def descriptors(pid):
    """The count of the process's open file descriptors."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def socket_inodes(pid):
    """The inode numbers (as text) of the sockets the process holds open."""
    fd_dir = f"/proc/{pid}/fd"
    inodes = set()
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def status_field(pid, name):
    """The first word after `name:` in the process's status file."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    raise ProcessLookupError(f"process {pid} shows no {name} line")


def threads(pid):
    return int(status_field(pid, "Threads"))


def rss_kib(pid):
    """Resident memory, KiB."""
    return int(status_field(pid, "VmRSS"))


def catches(pid, *signals):
    """Whether the process has a handler for every one of `signals`."""
    mask = 0
    for sig in signals:
        mask |= 1 << (sig - 1)
    return int(status_field(pid, "SigCgt"), 16) & mask == mask


def open_files_limit(pid):
    """(soft, hard) limits of open files as the process's limits file shows them: numbers as
    text, or "unlimited"."""
    with open(f"/proc/{pid}/limits", encoding="ascii") as f:
        (line,) = [x for x in f if x.startswith("Max open files")]
    return tuple(line.split()[3:5])


def tcp_ports(state, inodes=None):
    """Local ports of the system's IPv4 and IPv6 TCP sockets in `state` (TCP_LISTEN, say), of
    those whose inode is in `inodes` if given. A table the system lacks (no IPv6) has none."""
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == state and (inodes is None or fields[9] in inodes):
                        ports.append(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def udp_receive_queues(port, inodes):
    """The bytes waiting in each IPv4 or IPv6 UDP socket bound to local `port` whose inode is in
    `inodes`, one number per socket."""
    queues = []
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[9] in inodes:
                        queues.append(int(fields[4].split(":")[1], 16))
        except OSError:
            pass
    return queues


def listening_ports(pid):
    """The TCP ports the process listens on."""
    return tcp_ports(TCP_LISTEN, socket_inodes(pid))


def pids():
    """The ids of every process of the system."""
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def cmdline(pid):
    """The process's command line as its raw bytes, words ended by NUL."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read()


def environ(pid):
    """The process's environment as its list of b"NAME=value" words."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        return f.read().split(b"\0")


def pids_with(marker):
    """Ids of the processes whose command line holds `marker`."""
    found = []
    for pid in pids():
        try:
            line = cmdline(pid).decode("utf-8", "replace")
        except OSError:
            continue
        if marker in line:
            found.append(pid)
    return found


def _stat_fields(pid):
    """The fields of the process's stat line after its command name (which may hold spaces):
    the state is [0], the parent [1]."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def process_tree(pid):
    """Ids of `pid` and all its descendants."""
    children = {}
    for p in pids():
        try:
            children.setdefault(int(_stat_fields(p)[1]), []).append(p)
        except OSError:
            continue
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def cpu_seconds(pid):
    """User+system CPU of the tree rooted at `pid`, reaped children included."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in process_tree(pid):
        try:
            # utime, stime, cutime, cstime are fields 14-17 (1-based) of the stat line.
            total += sum(int(x) for x in _stat_fields(p)[11:15])
        except OSError:
            continue
    return total / ticks


def pss_kib(pid):
    """Proportional memory of the tree rooted at `pid`, KiB: shared pages count once overall."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def all_traced(processes):
    """Whether every thread of every process in `processes` has a tracer attached; a process
    that ended meanwhile counts as traced (there is nothing left to wait for)."""
    for p in processes:
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{tid}/status") as f:
                    if re.search(r"^TracerPid:\s+0$", f.read(), re.M):
                        return False
        except OSError:
            continue
    return True

