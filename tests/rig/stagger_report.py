#!/usr/bin/env python3
"""What a staggered rig of stagger.sh did, node by node, and in one line.

    stagger_report.py OUT N CONTROL SEND_INTERVAL

OUT/hostI for I in 1..N holds a node's start, end, rc, net.yaml and err;
OUT/heard the datagrams the ear heard ("TIME SOURCE"). CONTROL is the host
that announces "control-01", host N "other-01", every other "camera-II".
A layout is complete when it names the control node's address (none in the
control node's own) and every camera but the node's own, in rigscout's
form. Times are seconds after the last start. "linger sent" counts the
datagrams heard from the node after its layout was written: a file's time
is coarse (a clock tick), and a scan's final announcement goes out just
before the write, so it is those heard from half an interval before the
write on, less that final one.

The last line, for scripts:
    STAGGER nodes=N ended0=K complete=K running=K to_layout=S to_exit=S linger_min=K linger_max=K
(to_layout and to_exit "-" when no node got that far; the linger counts
"-" when no node wrote a layout.)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from layout_check import problems  # noqa: E402


def ip(i):
    return f"10.201.{i // 256}.{i % 256}"


def number(path):
    try:
        return float(open(path).read().split()[0])
    except (OSError, IndexError, ValueError):
        return None


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    out, n, control, interval = argv[0], int(argv[1]), int(argv[2]), int(argv[3]) / 1000
    names = {i: "control-01" if i == control else "other-01" if i == n else f"camera-{i:02d}"
             for i in range(1, n + 1)}
    cams = {names[i]: ip(i) for i in names if names[i].startswith("camera")}
    heard = {}
    try:
        for line in open(os.path.join(out, "heard")):
            t, src = line.split()
            heard.setdefault(src, []).append(float(t))
    except OSError:
        pass
    rows = []
    for i in range(1, n + 1):
        d = os.path.join(out, f"host{i}")
        layout = os.path.join(d, "net.yaml")
        rc = open(os.path.join(d, "rc")).read().strip() if os.path.exists(os.path.join(d, "rc")) else "?"
        written = os.stat(layout).st_mtime if os.path.exists(layout) else None
        want_control = "" if i == control else ip(control)
        want_cams = {k: v for k, v in cams.items() if k != names[i]}
        if written is None:
            verdict = "none"
        else:
            # The control node's own layout names none, in a form of its
            # own (two double quotes) that the form check does not know.
            bad, _ = problems(layout, want_control, want_cams, form=i != control)
            verdict = "complete" if not bad else "incomplete: " + "; ".join(bad)
        sent = None if written is None else \
            max(0, sum(1 for t in heard.get(ip(i), []) if t > written - interval / 2) - 1)
        rows.append((i, names[i], rc, verdict, number(os.path.join(d, "start")), written,
                     number(os.path.join(d, "end")), sent))
    last = max(r[4] for r in rows if r[4] is not None)

    def rel(t):
        return "-" if t is None else f"{t - last:.1f}"

    print(f"{'host':>4} {'identity':<10} {'status':>6} {'start':>6} {'layout':>6} {'exit':>6} {'linger sent':>11}  layout")
    for i, name, rc, verdict, start, written, end, sent in rows:
        shown = "running" if rc == "124" else rc
        print(f"{i:>4} {name:<10} {shown:>6} {rel(start):>6} {rel(written):>6} {rel(end):>6} "
              f"{'-' if sent is None else sent:>11}  {verdict}")
    ended0 = sum(1 for r in rows if r[2] == "0")
    complete = sum(1 for r in rows if r[3] == "complete")
    running = sum(1 for r in rows if r[2] == "124")
    layouts = [r[5] for r in rows if r[5] is not None]
    exits = [r[6] for r in rows if r[6] is not None and r[2] == "0"]
    sents = [r[7] for r in rows if r[7] is not None]
    print(f"STAGGER nodes={n} ended0={ended0} complete={complete} running={running} "
          f"to_layout={rel(max(layouts)) if layouts else '-'} to_exit={rel(max(exits)) if exits else '-'} "
          f"linger_min={min(sents) if sents else '-'} linger_max={max(sents) if sents else '-'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
