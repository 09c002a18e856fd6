"""The values measured, by metric and peer, and their table: medians with min-max, and the
ratios of the subject to the references."""
import statistics

from peers import REFERENCES, SUBJECTS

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
        pairs = [(s, r) for s in SUBJECTS if s in peers for r in REFERENCES
                 if r in peers and r != s]
        ratios = [f"{s}/{r}" for s, r in pairs]
        print("| metric | " + " | ".join(peers + ratios) + " |")
        print("|" + "---|" * (len(peers) + len(ratios) + 1))
        for metric, by_peer in self._values.items():
            print(f"| {metric} | " + " | ".join(row(by_peer, peers, pairs)) + " |")
        print(f"\n(lower is better for: {', '.join(LOWER_IS_BETTER)}; higher for the rest)")


    def print_load_check(self, peers):
        """Whether the load could drive every forwarder: on each rate row, the direct
        connection's median must be above every forwarder's, or the row measures the load."""
        if "direct" not in peers:
            return
        limited = []
        for metric, by_peer in self._values.items():
            if any(k in metric for k in LOWER_IS_BETTER) or "direct" not in by_peer:
                continue
            direct = statistics.median(by_peer["direct"])
            over = [p for p in peers if p != "direct" and by_peer.get(p)
                    and statistics.median(by_peer[p]) >= direct]
            if over:
                limited.append(f"{metric} ({', '.join(over)})")
        print("\nthe load limits: " + ("; ".join(limited) if limited else
                                       "no row (direct beats every forwarder on each)"))


def fmt(v):
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:.0f}"


def row(by_peer, peers, pairs):
    """The cells of one metric: each peer's median (min-max), then the ratios."""
    cells, med = [], {}
    for p in peers:
        vals = by_peer.get(p)
        if not vals:
            cells.append("-")
            continue
        med[p] = statistics.median(vals)
        cells.append(f"{fmt(med[p])} ({fmt(min(vals))}-{fmt(max(vals))})")
    for s, r in pairs:
        ok = s in med and r in med and med[r]
        cells.append(f"{med[s] / med[r]:.2f}" if ok else "-")
    return cells
