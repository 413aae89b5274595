#!/usr/bin/env python3
"""Two rigwire runs started at the same moment, PAIRS times, on the fake
board (run under tests/rig/fakeboard.sh): the transmit-enable windows of the
two runs (value 0 written .. value 1 written) must never overlap, and the
line must carry both frames whole, one after the other.

    rigwire_pair.py RIGWIRE PAIRS

The windows come from one strace log of both runs: a plain file in the fake
/sys keeps only its last write, and the pty cannot tell who wrote what.
They are judged by the order of the log's lines, never by the times in
it: strace stamps a call when it gets round to it, so a call's reported end
can come after another process's next call. Its order is causal, though:
the second run's lock cannot be granted before strace has seen the first
run begin its unlock, so a real overlap is the second run's "0" logged
before the first run's "1" has returned or before its unlock began.
Exit 0 passed, 1 failed, 77 skipped.
"""
import os
import select
import subprocess
import sys
import threading
import time

# The strace log reader and environment the e2e suite uses too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "rig"))
import rigwire_wire  # noqa: E402
import strace_log  # noqa: E402
from strace_log import traced_env  # noqa: E402

START = bytes.fromhex("0106200000120207")
STOP = bytes.fromhex("01062000000143ca")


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
    """Per process, the calls that matter: "low" and "high" (the first "0"
    and the last "1" written to a value file), "lock" (LOCK_EX), "unlock"
    (LOCK_UN) and "gone" (its exit, which lets the lock go too). Each has
    begun and ended (log line numbers) and t (strace's time of its start)."""
    calls, exits = strace_log.read(log)
    found = {}
    for call in calls:
        w = found.setdefault(call.pid, {})
        if call.name == "write" and call.path is not None and call.path.endswith("/value"):
            if call.data == b"0" and "low" not in w:
                w["low"] = call
            elif call.data == b"1" and "low" in w:
                w["high"] = call
        elif call.name == "flock" and call.path == rigwire_wire.DEVICE and "LOCK_EX" in call.args:
            w["lock"] = call
        elif call.name == "flock" and call.path == rigwire_wire.DEVICE and "LOCK_UN" in call.args:
            w["unlock"] = call
    for pid, e in exits.items():
        gone = strace_log.Call(pid, e.t, "exit", "", "", e.line, e.line)
        found.setdefault(pid, {})["gone"] = gone
    return {p: w for p, w in found.items() if "low" in w}


def released(w):
    """Where the run let the lock go: its unlock's start, else its exit."""
    return (w.get("unlock") or w.get("gone") or w["high"]).begun


def overlapping(a, b):
    """True when b's window opened before a's had closed: b's "0" logged
    before a's "1" returned or before a let the lock go."""
    return b["low"].begun < a["high"].ended or b["low"].begun < released(a)


# Two logs the judge must read right. In the first, the tracer stamps the
# second run's "0" before the first run's unlock ended (the artefact that
# failed this drill once on a loaded machine); by order it came after the
# unlock began, so there is no overlap. In the second, it truly came first.
OPEN = f"""\
100 1.000000 openat(AT_FDCWD, "{rigwire_wire.DEVICE}", O_RDWR|O_NOCTTY) = 3
200 1.000000 openat(AT_FDCWD, "{rigwire_wire.DEVICE}", O_RDWR|O_NOCTTY) = 3
100 1.000000 openat(AT_FDCWD, "/sys/class/gpio/gpio27/value", O_WRONLY) = 4
200 1.000000 openat(AT_FDCWD, "/sys/class/gpio/gpio27/value", O_WRONLY) = 4
"""
SAMPLES = {
    False: OPEN + """\
100 1.000100 write(4, "0", 1) = 1
200 1.000200 flock(3, LOCK_EX <unfinished ...>
100 1.005100 write(4, "1", 1) = 1
100 1.005200 flock(3, LOCK_UN <unfinished ...>
200 1.005300 <... flock resumed>) = 0
200 1.005400 write(4, "0", 1) = 1
100 1.009000 <... flock resumed>) = 0
200 1.010600 write(4, "1", 1) = 1
""",
    True: OPEN + """\
100 1.000100 write(4, "0", 1) = 1
200 1.000200 write(4, "0", 1) = 1
100 1.005100 write(4, "1", 1) = 1
200 1.005600 write(4, "1", 1) = 1
""",
}


def judge_reads_samples(scratch):
    for want, text in SAMPLES.items():
        path = os.path.join(scratch, "sample.log")
        with open(path, "w") as f:
            f.write(text)
        w = sorted(windows(path).values(), key=lambda x: x["low"].begun)
        if len(w) != 2 or overlapping(*w) != want:
            print(f"[rigwire] the overlap judge misreads a sample log (want overlap={want})")
            return False
    return True


def main():
    rigwire, pairs = sys.argv[1], int(sys.argv[2])
    master = int(os.environ["FAKEBOARD_MASTER_FD"])
    log = os.path.join(os.environ["FAKEBOARD_DIR"], "pair.log")
    if not judge_reads_samples(os.environ["FAKEBOARD_DIR"]):
        return 1
    line = Line(master)
    overlaps = torn = lost = waited = failed_runs = 0
    spans, gaps = [], []
    for k in range(pairs):
        line.take(0)
        r = subprocess.run(
            ["strace", "-f", "-ttt", "-o", log, "-e", "trace=openat,close,write,flock",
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
        w = sorted(windows(log).values(), key=lambda x: x["low"].begun)
        if len(w) != 2 or any("high" not in x for x in w):
            print(f"pair {k}: expected two whole windows, strace shows {len(w)}")
            failed_runs += 1
            continue
        a, b = w
        # Times as the tracer reports them: figures only, never judged.
        spans += [(a["high"].t - a["low"].t) * 1e3, (b["high"].t - b["low"].t) * 1e3]
        gaps.append((b["low"].t - a["high"].t) * 1e3)
        if overlapping(a, b):
            overlaps += 1
            print(f"pair {k}: the second run wrote its 0 (log line {b['low'].begun}) before the"
                  f" first had written its 1 (ended at line {a['high'].ended}) and let the lock"
                  f" go (line {released(a)})")
        # It waited when it asked for the lock before the other let it go.
        if "lock" in b and b["lock"].begun < released(a):
            waited += 1
    if not spans:
        print("rigwire pairs: no run could be measured")
        return 1
    print(f"[rigwire] pairs: {pairs}; windows overlapping: {overlaps}; lines torn: {torn}; "
          f"frames lost whole to the pty's flush: {lost}; failed runs: {failed_runs}")
    print(f"[rigwire] as the tracer stamps them (not judged): window (TXDEN low..high) "
          f"{min(spans):.2f}..{max(spans):.2f} ms; gap between the two windows "
          f"{min(gaps):.2f}..{max(gaps):.2f} ms")
    print(f"[rigwire] second run asked for the lock before the first let it go in {waited} of "
          f"{pairs} pairs")
    return 0 if overlaps == torn == failed_runs == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
