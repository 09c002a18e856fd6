"""The values measured, by metric and peer, and their table: medians with min-max, and the
ratios of the subject to the references."""
import statistics

from peers import REFERENCES, SUBJECT

LOWER_IS_BETTER = ("CPU", "p50", "p99", "memory", "Wine server", "system calls")


class Results:
    """Every value measured, by metric (in the order the metrics first came) and by peer."""

    def __init__(self):
        self._values = {}

    def add(self, metric, peer, value):
        self._values.setdefault(metric, {}).setdefault(peer, []).append(value)

    def of(self, peer):
        """A function that adds a value of `metric` for `peer`: add(metric, value)."""
        return lambda metric, value: self.add(metric, peer, value)

    def print_table(self, peers):
        references = [r for r in REFERENCES if r in peers]
        ratios = [f"{SUBJECT}/{r}" for r in references]
        print("| metric | " + " | ".join(peers + ratios) + " |")
        print("|" + "---|" * (len(peers) + len(ratios) + 1))
        for metric, by_peer in self._values.items():
            print(f"| {metric} | " + " | ".join(row(by_peer, peers, references)) + " |")
        print(f"\n(lower is better for: {', '.join(LOWER_IS_BETTER)}; higher for the rest)")


def fmt(v):
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:.0f}"


def row(by_peer, peers, references):
    """The cells of one metric: each peer's median (min-max), then the ratios."""
    cells, med = [], {}
    for p in peers:
        vals = by_peer.get(p)
        if not vals:
            cells.append("-")
            continue
        med[p] = statistics.median(vals)
        cells.append(f"{fmt(med[p])} ({fmt(min(vals))}-{fmt(max(vals))})")
    for r in references:
        ok = SUBJECT in med and r in med and med[r]
        cells.append(f"{med[SUBJECT] / med[r]:.2f}" if ok else "-")
    return cells
