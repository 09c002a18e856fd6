"""The network fault suite's short pass: vantor between three network namespaces of its own,
with loss, delay, partitions, resets, killed, vanished and stalled servers and a reload storm
switched on and off under load, through TCP entries, an upstream group, an entry with time-outs
and UDP entries (tests/netfaults.py says what is checked). Linux and root only; the long pass
is run by hand (DEVELOPING.md)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netfaults  # noqa: E402
import netns  # noqa: E402
from harness import Skip, emulator_words, main  # noqa: E402

SHORT_SECONDS = 75


def runnable(binary, emulator):
    if emulator_words(emulator) or binary.endswith(".exe"):
        raise Skip("network namespaces are Linux's: the Windows build has no such suite")
    why = netns.unavailable()
    if why:
        raise Skip(why)


def run_pass(binary, *args):
    opts = netfaults.options(["--binary", binary, *args])
    for name, why in opts.skipped.items():
        print(f"  ({name} not in this pass: {why})", flush=True)
    failures = netfaults.Pass(opts).run()
    assert not failures, f"{len(failures)} failures, the first: {failures[0]}\n" \
        f"replay: {netfaults.replay_command(opts)}"
    return opts


def test_faults_under_load_end_nothing_they_do_not_touch(binary, emulator):
    runnable(binary, emulator)
    run_pass(binary, "--seconds", str(SHORT_SECONDS), "--warmup", "10")


def test_hosts_that_vanish_move_group_clients_and_meet_the_time_outs(binary, emulator):
    """Only the faults that take a host away: a killed server and a host gone for the group,
    long partitions for the entry with time-outs and the UDP flows on the lossy host."""
    runnable(binary, emulator)
    whys = [netfaults.scenario_reason(binary, name) for name in ("groups", "timeouts")]
    if all(whys):
        raise Skip("; ".join(whys))
    run_pass(binary, "--seconds", "45", "--warmup", "5", "--only", "kill,host gone,long partition")


if __name__ == "__main__":
    main([test_faults_under_load_end_nothing_they_do_not_touch,
          test_hosts_that_vanish_move_group_clients_and_meet_the_time_outs])
