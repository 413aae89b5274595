#!/usr/bin/env python3
"""Two rigwire runs started at the same moment, PAIRS times, on the fake
board (run under tests/rig/fakeboard.sh): the transmit-enable windows of the
two runs (value 0 written .. value 1 written) must never overlap, and the
line must carry both frames whole, one after the other.

    rigwire_pair.py RIGWIRE PAIRS

The windows come from one strace log of both runs: a plain file in the fake
/sys keeps only its last write, and the pty cannot tell who wrote what.
Exit 0 passed, 1 failed, 77 skipped.
"""
import os
import re
import select
import subprocess
import sys
import threading
import time

# Runs under strace need the sanitizers told so, as the e2e suite does.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "rigwire"))
from rigwire_e2e import traced_env  # noqa: E402

START = bytes.fromhex("0106200000120207")
STOP = bytes.fromhex("01062000000143ca")
LINE = re.compile(
    r"^(\d+) +(\d+\.\d+) (?:(\w+)\((.*?)(?:\) += (-?\d+|\?)(?: [A-Z]\w+ \(.*?\))? <(\d+\.\d+)>| <unfinished \.\.\.>)"
    r"|<\.\.\. (\w+) resumed>.*?= (-?\d+)(?: [A-Z]\w+ \(.*?\))? <(\d+\.\d+)>)$")


class Line:
    """Reads the far end all the time. A pty's tcdrain does not wait for
    the reader, so bytes left unread when the next run's set-up flushes the
    queue are gone; a prompt reader keeps that rig artefact rare, and whole
    frames lost that way are counted apart from torn ones."""

    def __init__(self, fd):
        self.fd, self.buf, self.lock = fd, bytearray(), threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            select.select([self.fd], [], [])
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return
            with self.lock:
                self.buf += chunk

    def take(self, settle=0.05):
        time.sleep(settle)
        with self.lock:
            out, self.buf = bytes(self.buf), bytearray()
        return out


def windows(log):
    """Per process: (start of the "0" write, end of the "1" write, lock wait)."""
    fds, pending, found = {}, {}, {}
    for raw in open(log):
        m = LINE.match(raw.rstrip("\n"))
        if not m:
            continue
        pid, t = m.group(1), float(m.group(2))
        if m.group(3):  # a call seen whole, or its first half
            name, args = m.group(3), m.group(4)
            if m.group(5) is None and m.group(6) is None:
                pending[pid] = (name, args, t)
                continue
            ret, end = m.group(5), t + float(m.group(6))
        else:
            name, args, t = pending.pop(pid)
            ret, end = m.group(8), float(m.group(2)) + float(m.group(9))
        w = found.setdefault(pid, {"low": None, "high": None, "wait": 0.0})
        if name == "openat" and "/value\"" in args:
            fds[(pid, ret)] = True
        elif name == "write" and (pid, args.split(",")[0]) in fds:
            if '"0"' in args and w["low"] is None:
                w["low"] = t
            elif '"1"' in args and w["low"] is not None:
                w["high"] = end
        elif name == "flock" and "LOCK_EX" in args:
            w["wait"] = end - t
    return {p: w for p, w in found.items() if w["low"] is not None}


def main():
    rigwire, pairs = sys.argv[1], int(sys.argv[2])
    master = int(os.environ["FAKEBOARD_MASTER_FD"])
    log = os.path.join(os.environ["FAKEBOARD_DIR"], "pair.log")
    line = Line(master)
    overlaps = torn = lost = waited = failed_runs = 0
    spans, gaps = [], []
    for k in range(pairs):
        line.take(0)
        r = subprocess.run(
            ["strace", "-f", "-ttt", "-T", "-o", log, "-e", "trace=openat,write,flock",
             "sh", "-c", f'"{rigwire}" start >/dev/null & a=$!; "{rigwire}" stop >/dev/null & b=$!; '
             'wait $a && wait $b'],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=traced_env())
        got = line.take()
        if r.returncode != 0:
            failed_runs += 1
        frames = [got[i:i + 8] for i in range(0, len(got), 8)]
        if any(f not in (START, STOP) for f in frames) or len(set(frames)) != len(frames):
            torn += 1
            print(f"pair {k}: line carried {got.hex(' ')}")
        elif len(frames) < 2:
            lost += 1
            print(f"pair {k}: a whole frame flushed before it was read: {got.hex(' ')}")
        w = sorted(windows(log).values(), key=lambda x: x["low"])
        if len(w) != 2 or any(x["high"] is None for x in w):
            print(f"pair {k}: expected two whole windows, strace shows {w}")
            failed_runs += 1
            continue
        a, b = w
        spans += [(a["high"] - a["low"]) * 1e3, (b["high"] - b["low"]) * 1e3]
        gap = (b["low"] - a["high"]) * 1e3
        gaps.append(gap)
        if gap < 0:
            overlaps += 1
            print(f"pair {k}: windows overlap by {-gap:.2f} ms")
        if max(a["wait"], b["wait"]) > 0.001:
            waited += 1
    if not spans:
        print("rigwire pairs: no run could be measured")
        return 1
    print(f"[rigwire] pairs: {pairs}; windows overlapping: {overlaps}; lines torn: {torn}; "
          f"frames lost whole to the pty's flush: {lost}; failed runs: {failed_runs}")
    print(f"[rigwire] window (TXDEN low..high) {min(spans):.2f}..{max(spans):.2f} ms; "
          f"gap between the two windows {min(gaps):.2f}..{max(gaps):.2f} ms; "
          f"second run waited on the lock in {waited} of {pairs} pairs")
    return 0 if overlaps == torn == failed_runs == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
