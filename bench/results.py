"""The table of results: medians with min-max, and the ratios."""
import statistics


def fmt(v):
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:.0f}"


def print_table(results, peers):
    lower_is_better = ("CPU", "p50", "p99", "memory", "Wine server", "system calls")
    header = "| metric | " + " | ".join(peers) + " | vantor/direct | vantor/haproxy |"
    print(header)
    print("|" + "---|" * (len(peers) + 3))
    for metric, by_peer in results.items():
        cells = []
        med = {}
        for p in peers:
            vals = by_peer.get(p)
            if not vals:
                cells.append("-")
                continue
            med[p] = statistics.median(vals)
            cells.append(f"{fmt(med[p])} ({fmt(min(vals))}-{fmt(max(vals))})")
        def ratio(a, b):
            return f"{med[a] / med[b]:.2f}" if a in med and b in med and med[b] else "-"
        print(f"| {metric} | " + " | ".join(cells) +
              f" | {ratio('vantor', 'direct')} | {ratio('vantor', 'haproxy')} |")
    print(f"\n(lower is better for: {', '.join(lower_is_better)}; higher for the rest)")
