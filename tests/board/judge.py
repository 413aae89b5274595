"""Boots one kernel case of the emulated board and judges what it printed.

The guest (tests/board/init) runs rigwire on every path and prints, between
"@@" markers, each run's status, the UART's byte counter before and after,
both lines' levels as the GPIO simulator reads them, and the kernel trace of
the run's GPIO edges and system calls. This side holds the UART's other end,
decodes the bytes with pymodbus, and says PASS or FAIL for every check.
Checks judge the order of events in the trace, not their durations, except
the hold, whose lower bound (5 ms) no load can shorten."""

import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rig"))
import rigwire_frames  # noqa: E402
import rigwire_wire  # noqa: E402
import rtu  # noqa: E402

# What each command line sends and prints, from tests/rig/rigwire.frames
# (the guest has its copy), and the request as pymodbus decodes it
# (station, function, register, value).
TABLE = rigwire_frames.read()
FRAMES = {line: f.request for line, f in TABLE.items()}
# The kernel cases' Pi scenarios run every line of the table, each named by
# its command line with its blanks as dashes ("set-50"): name -> line. A
# line without its run fails, so the guest cannot skip one unseen.
TABLE_RUNS = {line.replace(" ", "-"): line for line in TABLE}
TABLE_SCENARIOS = ("pi", "base0")
# The boards told by their device tree model (--board): the model put into
# the virt machine's device tree, and the chips as that board's kernel (6.6
# and later) lays them out, base:lines:label by base.
BOARDS = {
    "pi4": {"model": "Raspberry Pi 4 Model B Rev 1.5",
            "chips": "512:58:pinctrl-bcm2711 570:8:raspberrypi-exp-gpio"},
    "pi5": {"model": "Raspberry Pi 5 Model B Rev 1.0",
            "chips": "512:32:gpio-brcmstb@107d508500 544:4:gpio-brcmstb@107d508520 "
                     "548:17:gpio-brcmstb@107d517c00 565:6:gpio-brcmstb@107d517c20 571:54:pinctrl-rp1"},
    # L4T's 4.9 kernels give the Tegra's own lines base 0.
    "jetson": {"model": "NVIDIA Jetson Nano Developer Kit", "chips": "0:256:tegra-gpio"},
}
VIRT_MODEL = "linux,dummy-virt"
# Per scenario of those boards: the sysfs numbers of TXDEN_1 and TXDEN_2,
# their pins, and whether the board is a Pi.
BOARD_LINES = {
    "pi4": (539, 534, (27, 22), True),
    "pi4-base0": (27, 22, (27, 22), True),
    "pi5": (598, 593, (27, 22), True),
    "jetson": (14, 194, (14, 194), False),
}
TCSBRK = 0x5409
SLEEPS = ("clock_nanosleep", "nanosleep")

TCFLSH = 0x540B
# The host's slave (see Slave) stays silent for a write of SILENT_VALUE and
# holds its echo of HELD_VALUE until the next request.
SILENT_VALUE = 404
HELD_VALUE = 405


def with_crc(head):
    return bytes(head) + rigwire_wire.crc(head)


# The guest's sync frame between cases (tests/board/linesync.cc): station
# 247, diagnostics 0x08, "return query data" with the data "SY".
SYNC = with_crc(b"\xf7\x08\x00\x00\x53\x59")
CONFIRM_STATUS = {"confirm-start": 0, "confirm-silent": 4}
# A plain call whose answer comes late, then a confirmed one (init's twice).
TWICE = "plain-then-confirm"
CONFIRM_FRAME = {"confirm-start": "start", "confirm-silent": None}

TRACE = re.compile(r"^\s*(.+)-(\d+)\s+\[\d+\]\s+\S+\s+([\d.]+):\s+(.*)$")


class Event:
    def __init__(self, pid, ts, kind, a, b):
        self.pid, self.ts, self.kind, self.a, self.b = pid, ts, kind, a, b

    def __repr__(self):
        return f"{self.pid}:{self.kind}({self.a},{self.b})@{self.ts:.6f}"


def parse_event(line):
    """Returns an Event for a trace line, or None for one of no interest.
    Kinds: value (gpio, level), dir (gpio, "in"/"out"), enter (call, args
    text), exit (call, result)."""
    m = TRACE.match(line)
    if not m:
        return None
    pid, ts, rest = int(m.group(2)), float(m.group(3)), m.group(4)
    g = re.match(r"gpio_value:\s+(\d+)\s+set\s+(\d+)", rest)
    if g:
        return Event(pid, ts, "value", int(g.group(1)), int(g.group(2)))
    g = re.match(r"gpio_direction:\s+(\d+)\s+(in|out)\s+\((-?\d+)\)", rest)
    if g:
        return Event(pid, ts, "dir", int(g.group(1)), g.group(2))
    g = re.match(r"sys_(\w+)\((.*)\)\s*$", rest)
    if g:
        return Event(pid, ts, "enter", g.group(1), g.group(2))
    g = re.match(r"sys_(\w+) -> (0x[0-9a-f]+|-?\d+)", rest)
    if g:
        v = int(g.group(2), 0)
        return Event(pid, ts, "exit", g.group(1), v if v < 1 << 63 else v - (1 << 64))
    return None


def arg(args, name):
    m = re.search(name + r": (?:0x)?([0-9a-f]+)", args)
    return int(m.group(1), 16) if m else None


class Run:
    def __init__(self, rid):
        self.id = rid
        self.cmd = ""
        self.status = []
        self.tx = (0, 0)
        self.levels = {}
        self.out, self.err, self.trace = [], [], []
        # The bytes the case left on the line (read by the guest's sync),
        # and the first call's output where a case makes two in turn.
        self.sync, self.plain = "?", []


def parse_console(text):
    """Returns (facts, runs): facts maps "kernel", "uart", "scenario ..."
    lines; runs in the order the guest ran them."""
    facts = {"scenarios": [], "errors": [], "notrace": []}
    runs, cur = [], None
    scenario = None
    for raw in text.splitlines():
        line = raw.rstrip("\r")
        i = line.find("@@")
        if i < 0:
            continue
        body = line[i + 2:]
        key, _, rest = body.partition(" ")
        if key == "kernel":
            facts["kernel"] = rest
        elif key == "error":
            facts["errors"].append(rest)
        elif key == "notrace":
            facts["notrace"].append(rest)
        elif key == "model":
            facts["model"] = rest
        elif key == "chips":
            facts.setdefault("chips", []).append(rest.strip())
        elif key == "scenario":
            p = rest.split()
            scenario = {"name": p[0], "chip": p[2], "base": int(p[4]) if len(p) > 4 and p[4] else None}
            facts["scenarios"].append(scenario)
        elif key == "done":
            facts["done"] = True
        elif key == "run":
            cur = Run(rest)
            cur.scenario = scenario
            runs.append(cur)
        elif cur is None:
            continue
        elif key == "cmd":
            cur.cmd = rest
        elif key == "status":
            cur.status = [int(s) for s in rest.split()]
        elif key == "tx":
            a, b = rest.split()
            cur.tx = (int(a), int(b))
        elif key == "levels":
            for part in rest.split():
                n, v = part.split("=")
                cur.levels[int(n)] = v
        elif key == "sync":
            cur.sync = rest
        elif key == "plain":
            cur.plain.append(rest)
        elif key == "out":
            cur.out.append(rest)
        elif key == "err":
            cur.err.append(rest)
        elif key == "trace":
            e = parse_event(rest)
            if e:
                cur.trace.append(e)
        elif key == "end":
            cur = None
    return facts, runs


class Verdicts:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, what, ok, why=""):
        if ok:
            self.passed += 1
            print(f"  PASS {what}")
        else:
            self.failed += 1
            print(f"  FAIL {what}" + (f": {why}" if why else ""))


def edges(run, gpio):
    return [e for e in run.trace if e.kind == "value" and e.a == gpio]


def frame_order(run, pid, t1):
    """Returns "" when pid's events run TXDEN_1 low, 8-byte write, its
    return, drain (TCSBRK) and its return, a sleep, TXDEN_1 high, in that
    order and each once; else what is missing or out of place."""
    steps = []
    pending_drain = False
    for e in run.trace:
        if e.pid != pid:
            continue
        if e.kind == "value" and e.a == t1:
            steps.append(("low" if e.b == 0 else "high", e.ts))
        elif e.kind == "enter" and e.a == "write" and arg(e.b, "count") == 8:
            steps.append(("write", e.ts))
        elif e.kind == "exit" and e.a == "write" and steps and steps[-1][0] == "write":
            steps.append(("written" if e.b == 8 else f"short write {e.b}", e.ts))
        elif e.kind == "enter" and e.a == "ioctl" and arg(e.b, "cmd") == TCSBRK:
            steps.append(("drain", e.ts))
            pending_drain = True
        elif e.kind == "exit" and e.a == "ioctl" and pending_drain:
            steps.append(("drained" if e.b == 0 else f"drain failed {e.b}", e.ts))
            pending_drain = False
        elif e.kind == "enter" and e.a in SLEEPS and steps and steps[-1][0] in ("drained", "sleep"):
            steps.append(("sleep", e.ts))
    names = [s for s, _ in steps]
    # Set-up may drive the line high (a new output starts high) before the
    # frame; from the low edge on the order is fixed.
    if "low" not in names:
        return "no low edge on TXDEN_1", None
    names = names[names.index("low"):]
    steps = steps[len(steps) - len(names):]
    squeezed = [n for i, n in enumerate(names) if n != "sleep" or names[i - 1] != "sleep"]
    want = ["low", "write", "written", "drain", "drained", "sleep", "high"]
    if squeezed != want:
        return "order " + " -> ".join(squeezed), None
    hold = steps[-1][1] - dict((n, t) for n, t in steps)["drained"]
    return "", hold


class Slave:
    """The drive on the host end of the 16550: every whole request that
    pymodbus decodes is echoed after 100 ms (well after rigwire's release of
    the line, so the judgement does not hang on the emulator's pace), except
    a write of SILENT_VALUE, where it plays a drive that does not answer,
    and a write of HELD_VALUE, whose echo it holds until the next request
    and then sends ahead of that one's, as a drive that answers a plain call
    while the next call already listens. The guest's sync frame (SYNC) is
    echoed once every answer owed has been sent, so that no case begins
    while the one before it still has an answer on the way: everything the
    guest reads before that echo is the last case's. Answers leave in the
    order they were owed, from one sender. log holds (end offset of the
    request in the wire bytes, answered)."""

    def __init__(self):
        self.pos, self.log, self.held = 0, [], None
        self.queue, self.ready, self.sender = [], threading.Condition(), None

    def heard(self, conn, data):
        while len(data) - self.pos >= 8:
            frame = bytes(data[self.pos:self.pos + 8])
            if frame == SYNC:
                self.pos += 8
                if self.held:
                    self.owe(conn, 0.1, self.held)
                    self.held = None
                self.owe(conn, 0, frame)
                continue
            reqs, rest = rtu.decode(frame)
            if len(reqs) != 1 or rest:
                self.pos += 1
                continue
            self.pos += 8
            value = reqs[0][3]
            self.log.append((self.pos, value != SILENT_VALUE))
            if self.held:
                self.owe(conn, 0.1, self.held)
                self.held = None
            if value == HELD_VALUE:
                self.held = frame
            elif value != SILENT_VALUE:
                self.owe(conn, 0.1, frame)

    def owe(self, conn, delay, frame):
        with self.ready:
            if not self.sender:
                self.sender = threading.Thread(target=self.send, daemon=True)
                self.sender.start()
            self.queue.append((time.monotonic() + delay, conn, frame))
            self.ready.notify()

    def send(self):
        """The one sender: what is owed, in order, each at its time."""
        while True:
            with self.ready:
                while not self.queue:
                    self.ready.wait()
                at, conn, frame = self.queue.pop(0)
            time.sleep(max(0.0, at - time.monotonic()))
            try:
                conn.sendall(frame)
            except OSError:
                pass


SLAVE = Slave()


def judge_confirm(v, r, path, got, reqs, rest, t1):
    """The checks of one --confirm run against the host's slave."""
    want = CONFIRM_STATUS[path]
    v.check(f"{r.id}: status {want}", r.status == [want], f"status {r.status}")
    cmd = CONFIRM_FRAME[path]
    frame = FRAMES[cmd] if cmd else FRAMES["set 50"][:3] + (SILENT_VALUE,)
    v.check(f"{r.id}: the one frame on the wire, decoded by pymodbus",
            len(got) == 8 and reqs == [frame] and not rest, got.hex())
    answered = [a for end, a in SLAVE.log if r.tx[0] < end <= r.tx[1]]
    v.check(f"{r.id}: the host's slave {'answered' if want == 0 else 'stayed silent'}",
            answered == [want == 0], f"{answered}")
    said = [l for l in r.out if l.startswith("answer--")]
    if want == 0:
        line = "answer" + "".join(f"--{b:02x}" for b in got) + "--"
        v.check(f"{r.id}: the answer's trace line is the echo", said == [line], "; ".join(said))
    else:
        v.check(f"{r.id}: no answer line, the time-out said on stderr",
                not said and r.err == ["rigwire: no answer within 300 ms"], "; ".join(r.out + r.err))
    # Low, write, drain and its return, flush, high, then the wait.
    steps, pending = [], None
    for e in r.trace:
        if e.kind == "value" and e.a == t1:
            steps.append(("low" if e.b == 0 else "high", e.ts))
        elif e.kind == "enter" and e.a == "write" and arg(e.b, "count") == 8:
            steps.append(("write", e.ts))
        elif e.kind == "enter" and e.a == "ioctl" and arg(e.b, "cmd") in (TCSBRK, TCFLSH):
            pending = "drain" if arg(e.b, "cmd") == TCSBRK else "flush"
            steps.append((pending, e.ts))
        elif e.kind == "exit" and e.a == "ioctl" and pending:
            steps.append((pending + "ed" if e.b == 0 else pending + " failed", e.ts))
            pending = None
        elif e.kind == "enter" and e.a in SLEEPS + ("ppoll",):
            steps.append(("sleep" if e.a in SLEEPS else "wait", e.ts))
    names = [n for n, _ in steps]
    if "low" in names:
        steps = steps[names.index("low"):]
        names = names[names.index("low"):]
    squeezed = [n for i, n in enumerate(names) if n != "wait" or names[i - 1] != "wait"]
    want_order = ["low", "write", "drain", "drained", "flush", "flushed", "high", "wait"]
    v.check(f"{r.id}: order low -> write -> drain returns -> flush -> high -> wait, no sleep",
            squeezed == want_order, " -> ".join(squeezed))
    if squeezed == want_order:
        at = dict(steps)
        print(f"    drain's return to TXDEN_1 high: {(at['high'] - at['drained']) * 1000:.3f} ms"
              f" (hold 0; the flush {(at['flushed'] - at['flush']) * 1000:.3f} ms of it)")


def judge_twice(v, r, got, reqs, rest, t1):
    """A plain set 405 and straight after it --confirm start: the slave's
    late answer to the first is on the line ahead of the second's, and the
    confirmed call passes over it to its own."""
    held = FRAMES["set 50"][:3] + (HELD_VALUE,)
    v.check(f"{r.id}: both calls status 0", r.status == [0, 0], f"status {r.status}")
    v.check(f"{r.id}: both frames on the wire in turn, decoded by pymodbus",
            len(got) == 16 and reqs == [held, FRAMES["start"]] and not rest, got.hex())
    answered = [a for end, a in SLAVE.log if r.tx[0] < end <= r.tx[1]]
    v.check(f"{r.id}: the host's slave answered both", answered == [True, True], f"{answered}")
    said = [l for l in r.out if l.startswith("answer--")]
    line = "answer" + "".join(f"--{b:02x}" for b in got) + "--"
    v.check(f"{r.id}: the confirmed call read the first call's answer, then its own",
            said == [line], "; ".join(said))
    v.check(f"{r.id}: nothing on the confirmed call's stderr", not r.err, "; ".join(r.err))
    e1 = edges(r, t1)
    pids = [e.pid for e in e1]
    v.check(f"{r.id}: TXDEN_1 low then high for each call, the second after the first",
            [e.b for e in e1] == [0, 1, 0, 1] and pids[0] == pids[1] != pids[2] == pids[3],
            " ".join(map(repr, e1)))


def judge(facts, runs, data, name):
    v = Verdicts()
    print(f"kernel case {name}: {facts.get('kernel', '?')}")
    v.check("guest ran to the end", facts.get("done", False), "no @@done on the console")
    v.check("guest set-up without errors", not facts["errors"], "; ".join(facts["errors"]))
    if facts["notrace"]:
        print("  note: no trace events " + ", ".join(facts["notrace"]))
    for sc in facts["scenarios"]:
        print(f"  scenario {sc['name']}: {sc['chip']} base {sc['base']}")
    judge_board_facts(v, facts, name)

    table = []
    for r in runs:
        sc = r.scenario or {"name": "?", "base": 0}
        base = sc["base"] or 0
        t1, t2 = base + 27, base + 22
        path = r.id.split("/", 1)[1]
        got = data[r.tx[0]:r.tx[1]]
        reqs, rest = rtu.decode(got)
        levels = " ".join(f"{n}={r.levels.get(n, '?')}" for n in (27, 22))
        print(f"\n  run {r.id}: {r.cmd}")
        print(f"    status {' '.join(map(str, r.status))}, levels after (sim/direction) {levels},"
              f" {len(got)} bytes on the wire")
        if got:
            print(f"    bytes {got.hex()}")
        for q in reqs:
            print(f"    frame decoded: {rtu.show(q)}")
        if rest:
            print(f"    undecoded bytes: {rest.hex()}")
        print(f"    bytes left on the line after it, read by the sync: {r.sync}")
        for l in r.plain:
            print(f"    first call| {l}")
        for l in r.out:
            print(f"    stdout| {l}")
        for l in r.err:
            print(f"    stderr| {l}")
        used = sorted({e.a for e in r.trace if e.kind in ("value", "dir")})
        table.append((r.id, " ".join(map(str, r.status)), r.levels.get(27, "?"), r.levels.get(22, "?"),
                      " ".join(map(str, used)) or "-",
                      "; ".join(f"reg 0x{q[2]:04x}={q[3]}" for q in reqs) + (" +rest" if rest else "") or "-"))
        print(f"    sysfs numbers driven: {' '.join(map(str, used)) or 'none'}")
        if t1 != 27:
            print(f"    (TXDEN_1 pin 27 is gpio{t1}, TXDEN_2 pin 22 is gpio{t2})")

        high = lambda n: r.levels.get(n, "").startswith("1/out")
        never_low_t2 = all(e.b != 0 for e in edges(r, t2))
        lows_t1 = [e for e in edges(r, t1) if e.b == 0]
        if sc["name"] in ("pi", "base0"):
            if path == "untold":
                v.check(f"{r.id}: status 1", r.status == [1], f"status {r.status}")
                v.check(f"{r.id}: lines left alone (not exported, no edge)",
                        not used and r.levels.get(27, "").endswith("/-") and r.levels.get(22, "").endswith("/-"),
                        f"levels {levels}, driven {used}")
                v.check(f"{r.id}: nothing on the wire", len(got) == 0, got.hex())
                continue
            if path in TABLE_RUNS or path == "pair":
                v.check(f"{r.id}: sysfs numbers are base+pin ({t1}, {t2})",
                        set(used) <= {t1, t2} and t1 in used, f"driven {used}")
                said = [l for l in r.out if l.startswith("TXDEN_")]
                if base == 0:
                    v.check(f"{r.id}: no renumbering line at base 0", not said, "; ".join(said))
                else:
                    wantlines = {f"TXDEN_1: pin 27 is sysfs gpio{t1}", f"TXDEN_2: pin 22 is sysfs gpio{t2}"}
                    v.check(f"{r.id}: says which sysfs number each line became",
                            wantlines <= set(said), "; ".join(said) or "nothing said")
            if (path in TABLE_RUNS and path != next(iter(TABLE_RUNS))) or path in ("badargs", "nodevice"):
                # The table's first run made both lines outputs; set-up must
                # leave an output as it is, for another run may be sending on it.
                dirs = [e for e in r.trace if e.kind == "dir"]
                v.check(f"{r.id}: set-up leaves the existing outputs alone (no direction change)",
                        not dirs, " ".join(map(repr, dirs)))
            v.check(f"{r.id}: both lines high after exit", high(27) and high(22), levels)
            v.check(f"{r.id}: TXDEN_2 never driven low", never_low_t2,
                    " ".join(map(repr, edges(r, t2))))
            if path in TABLE_RUNS:
                cmd = TABLE_RUNS[path]
                v.check(f"{r.id}: status 0", r.status == [0], f"status {r.status}")
                v.check(f"{r.id}: the exact {cmd} frame, decoded by pymodbus",
                        len(got) == 8 and reqs == [FRAMES[cmd]] and not rest, got.hex())
                trace = TABLE[cmd].trace.decode().splitlines()
                v.check(f"{r.id}: standard output ends with the table's trace lines " + " | ".join(trace),
                        r.out[-len(trace):] == trace, " | ".join(r.out))
                v.check(f"{r.id}: TXDEN_1 low once, at the frame", len(lows_t1) == 1,
                        " ".join(map(repr, edges(r, t1))))
                why, hold = frame_order(r, r.trace[0].pid if r.trace else 0, t1)
                v.check(f"{r.id}: order TXDEN_1 low -> write -> drain returns -> hold -> high",
                        not why, why)
                if hold is not None:
                    v.check(f"{r.id}: hold from drain return to high at least 5 ms ({hold * 1000:.2f} ms)",
                            hold >= 0.005, f"{hold * 1000:.3f} ms")
            elif path == "nodevice-piped":
                # Line-buffered stdout: the banner reaches the pipe before
                # the error that comes after it.
                at = lambda text: next((i for i, l in enumerate(r.out) if l.startswith(text)), None)
                banner, error = at("USE_DEV_LIB"), at("Failed to open UART device")
                v.check(f"{r.id}: status 1", r.status == [1], f"status {r.status}")
                v.check(f"{r.id}: on one pipe, the banner comes before the error",
                        banner is not None and error is not None and banner < error, " | ".join(r.out))
            elif path in ("badargs", "nodevice"):
                v.check(f"{r.id}: status 1", r.status == [1], f"status {r.status}")
                v.check(f"{r.id}: TXDEN_1 never low", not lows_t1, " ".join(map(repr, edges(r, t1))))
                v.check(f"{r.id}: nothing on the wire", len(got) == 0, got.hex())
            elif path.endswith(("-frame", "-hold")):
                v.check(f"{r.id}: the signal came (sigat found its point)",
                        r.status and r.status[0] not in (124, 125), f"status {r.status}")
                if lows_t1:
                    last = edges(r, t1)[-1]
                    v.check(f"{r.id}: TXDEN_1 driven high again after its low edge", last.b == 1,
                            " ".join(map(repr, edges(r, t1))))
                if got:
                    v.check(f"{r.id}: what reached the wire is the start frame",
                            reqs == [FRAMES["start"]] and not rest, got.hex())
            elif path == "pair":
                v.check(f"{r.id}: both runs status 0", r.status == [0, 0], f"status {r.status}")
                pids = [int(p) for p in r.cmd.split()[1::2]]
                e1 = edges(r, t1)
                lows = [e for e in e1 if e.b == 0]
                order = [e.pid for e in lows]
                v.check(f"{r.id}: one low edge per run", sorted(order) == sorted(pids),
                        " ".join(map(repr, e1)))
                if sorted(order) == sorted(pids):
                    first, second = order
                    first_high = [e for e in e1 if e.pid == first and e.b == 1 and e.ts > lows[0].ts]
                    second_write = [e for e in r.trace if e.pid == second and e.kind == "enter"
                                    and e.a == "write" and arg(e.b, "count") == 8]
                    # Judged by order: while the first run holds TXDEN_1 low,
                    # the second run makes no edge and writes no frame.
                    inside = []
                    if first_high:
                        inside = [e for e in r.trace if e.pid == second and lows[0].ts <= e.ts <= first_high[0].ts
                                  and (e.kind in ("value", "dir") or (e.kind == "enter" and e.a == "write"
                                                                      and arg(e.b, "count") == 8))]
                    v.check(f"{r.id}: the runs never overlap (second's low and frame after first's high)",
                            first_high and second_write and not inside
                            and lows[1].ts > first_high[0].ts and second_write[0].ts > first_high[0].ts,
                            f"edges {e1}, second's events inside {inside}")
                    waited = [e for e in r.trace if e.pid == second and e.kind == "enter" and e.a == "flock"
                              and first_high and e.ts < first_high[0].ts]
                    print(f"    run {second} asked for the lock while run {first} was sending: "
                          f"{'yes' if waited else 'no'}")
                    for p in (first, second):
                        why, _ = frame_order(r, p, t1)
                        v.check(f"{r.id}: run {p} keeps the frame order", not why, why)
                    names = {pids[0]: "start", pids[1]: "stop"}
                    v.check(f"{r.id}: both frames on the wire, in the order of the lock, decoded by pymodbus",
                            reqs == [FRAMES[names[first]], FRAMES[names[second]]] and not rest
                            and len(got) == 16, got.hex())
            if path in CONFIRM_STATUS:
                judge_confirm(v, r, path, got, reqs, rest, t1)
            elif path == TWICE:
                judge_twice(v, r, got, reqs, rest, t1)
        elif sc["name"] in ("nonames", "busy"):
            what = "a chip without the named lines" if sc["name"] == "nonames" else "line 27 held by another user"
            v.check(f"{r.id}: {what} ends with status 3", r.status == [3], f"status {r.status}")
            # One line per failure: each names the line, its sysfs number,
            # what failed and the system's reason.
            named = [l for l in r.err if re.match(r"rigwire: (TXDEN_[12] \(sysfs gpio\d+\)|" + re.escape(rigwire_wire.DEVICE) + r"): \S.*: \S", l)]
            v.check(f"{r.id}: stderr names each failure and why", r.err and named == r.err, "; ".join(r.err))
            v.check(f"{r.id}: TXDEN_2 never driven low", never_low_t2)
            if sc["name"] == "busy":
                v.check(f"{r.id}: the held line stays high, TXDEN_2 ends high",
                        r.levels.get(27, "").startswith("1") and high(22), levels)
            if got:
                v.check(f"{r.id}: the frame attempted is the start frame",
                        reqs == [FRAMES["start"]] and not rest, got.hex())
        elif sc["name"] in BOARD_LINES:
            judge_board_run(v, r, sc["name"], got, reqs, rest, used,
                            BOARDS.get(name, {"model": VIRT_MODEL})["model"])
    ran = {r.id for r in runs}
    for sc in facts["scenarios"]:
        if sc["name"] in TABLE_SCENARIOS:
            missing = [line for path, line in TABLE_RUNS.items() if f"{sc['name']}/{path}" not in ran]
            v.check(f"{sc['name']}: a run for every line of the frames table",
                    not missing, "none for " + ", ".join(missing))
    print(f"\nkernel case {name} ({facts.get('kernel', '?')}), levels as sim value/sysfs direction:")
    rows = [("run", "status", "pin 27", "pin 22", "sysfs numbers", "frames decoded")] + table
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        print("  " + "  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
    print(f"\nkernel case {name}: {v.passed} passed, {v.failed} failed")
    return v


def judge_board_facts(v, facts, name):
    """The device tree model the guest saw, and a told board's chips."""
    board = BOARDS.get(name)
    want = board["model"] if board else VIRT_MODEL
    print(f"  device tree model: {facts.get('model', '?')}")
    v.check(f"the guest's device tree model is {want}", facts.get("model") == want, facts.get("model", "none"))
    if board:
        chips = facts.get("chips", ["none"])[0]
        print(f"  chips (base:lines:label): {chips}")
        v.check("the chips laid out as on the board", chips == board["chips"], chips)


def judge_board_run(v, r, scenario, got, reqs, rest, used, model):
    """One run on a board told by its device tree, or not a Pi's: the lines
    by BOARD_LINES, the frame exact, the lines of the other board left
    alone, and standard output as /etc/issue gives it, with the model's line
    on a Pi."""
    t1, t2, pins, pi = BOARD_LINES[scenario]
    # The command line as the guest ran it, after the shell that removes
    # /etc/issue where there is to be none.
    cmd = r.cmd.rsplit("/bin/rigwire ", 1)[-1]
    levels = " ".join(f"{n}={r.levels[n]}" for n in sorted(r.levels))
    out = [l.rstrip() for l in r.out]
    said = any(l.startswith("Raspberry Pi by its device tree model: ") for l in out)
    print(f"    wanted: board kind {82 if pi else 74} told by {'the device tree' if pi else '/etc/issue'},"
          f" TXDEN_1 gpio{t1}, TXDEN_2 gpio{t2}; rigwire said {'a' if said else 'no'} device tree line;"
          f" levels after, by pin: {levels}")
    v.check(f"{r.id}: status 0", r.status == [0], f"status {r.status}")
    v.check(f"{r.id}: the exact {cmd} frame, decoded by pymodbus",
            cmd in FRAMES and len(got) == 8 and reqs == [FRAMES[cmd]] and not rest,
            got.hex() if cmd in FRAMES else f"{cmd!r} is no line of the frames table")
    v.check(f"{r.id}: sysfs numbers {t1} and {t2} and no other", set(used) <= {t1, t2} and t1 in used,
            f"driven {used}")
    e1 = edges(r, t1)
    v.check(f"{r.id}: TXDEN_1 low once, at the frame", len([e for e in e1 if e.b == 0]) == 1,
            " ".join(map(repr, e1)))
    why, hold = frame_order(r, r.trace[0].pid if r.trace else 0, t1)
    v.check(f"{r.id}: order TXDEN_1 low -> write -> drain returns -> hold -> high", not why, why)
    if hold is not None:
        v.check(f"{r.id}: hold from drain return to high at least 5 ms ({hold * 1000:.2f} ms)",
                hold >= 0.005, f"{hold * 1000:.3f} ms")
    v.check(f"{r.id}: TXDEN_2 never driven low", all(e.b != 0 for e in edges(r, t2)),
            " ".join(map(repr, edges(r, t2))))
    v.check(f"{r.id}: both lines high outputs after exit, no line left an output at 0",
            all(r.levels.get(p, "").startswith("1/out") for p in pins)
            and not any(l.startswith("0/out") for l in r.levels.values()), levels)
    others = sorted(set(r.levels) - set(pins))
    if others:
        v.check(f"{r.id}: pins {' '.join(map(str, others))} left alone (not exported)",
                all(r.levels[p].endswith("/-") for p in others), levels)
    want = ["USE_DEV_LIB"] + ([] if "noissue" in r.id else [""])
    if pi:
        want.append(f"Raspberry Pi by its device tree model: {model}")
        if t1 != pins[0]:
            want += [f"TXDEN_1: pin 27 is sysfs gpio{t1}", f"TXDEN_2: pin 22 is sysfs gpio{t2}"]
    v.check(f"{r.id}: standard output begins " + " | ".join(want), out[:len(want)] == want, " | ".join(out))
    if not pi:
        v.check(f"{r.id}: no device tree line, no renumbering", not any(
            l.startswith(("Raspberry Pi by", "TXDEN_")) for l in out), " | ".join(out))


def board_dtb(cmd, model, out):
    """Returns the options that boot the machine of cmd with its own device
    tree, its model changed: dumped by the same options (dumpdtb), turned
    into source by dtc, the model replaced, and compiled again."""
    assert '"' not in model and "\\" not in model
    dump = os.path.join(out, "virt.dtb")
    dcmd = ["virt,dumpdtb=" + dump if a == "virt" else a for a in cmd]
    # The same 16550, with nothing behind it: the socket is the boot's.
    dcmd = ["null,id=c" if a.startswith("socket,id=c,") else a for a in dcmd]
    p = subprocess.run(dcmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if p.returncode != 0 or not os.path.exists(dump):
        raise SystemExit(f"board_dtb: qemu did not dump the device tree: {p.stderr.strip()}")
    src = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dump], capture_output=True, text=True,
                         check=True).stdout
    src, n = re.subn(r'^(\s*model = )"' + re.escape(VIRT_MODEL) + '";$',
                     lambda m: m.group(1) + '"' + model + '";', src, flags=re.M)
    if n != 1:
        raise SystemExit(f"board_dtb: {n} model properties of {VIRT_MODEL} in {dump}")
    dtb = os.path.join(out, "board.dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb], input=src, text=True, check=True)
    return ["-dtb", dtb]


def boot(args):
    os.makedirs(args.out, exist_ok=True)
    sock_path = os.path.join(args.out, "uart.sock")
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    # Listening first: qemu connects to it as the 16550's other end.
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(sock_path)
    srv.listen(1)
    data = bytearray()

    def reader():
        conn, _ = srv.accept()
        with conn:
            while True:
                try:
                    b = conn.recv(4096)
                except ConnectionResetError:
                    # qemu's end at power-off, with echoes the guest never read.
                    break
                if not b:
                    break
                data.extend(b)
                SLAVE.heard(conn, data)

    th = threading.Thread(target=reader, daemon=True)
    th.start()
    console = os.path.join(args.out, "console.log")
    cmd = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a72", "-smp", "2", "-m", "512",
           "-nographic", "-monitor", "none", "-serial", "stdio", "-nic", "none", "-no-reboot",
           "-kernel", args.vmlinuz, "-initrd", args.initrd,
           "-append", f"console=ttyAMA0 loglevel=3 panic=-1 {args.append}",
           "-chardev", f"socket,id=c,path={sock_path}", "-device", "pci-serial,chardev=c"]
    if args.board:
        cmd += board_dtb(cmd, BOARDS[args.board]["model"], args.out)
    t0 = time.monotonic()
    with open(console, "wb") as out:
        try:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               timeout=args.timeout)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            rc = "time-out"
    seconds = time.monotonic() - t0
    th.join(5)
    srv.close()
    with open(os.path.join(args.out, "uart.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(args.out, "timing"), "w") as f:
        f.write(f"seconds {seconds:.0f}\n")
    with open(console, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    return rc, text, bytes(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--vmlinuz", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--append", default="")
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--board", choices=sorted(BOARDS), help="boot with this board's device tree model"
                    " and lay out its chips (board.layout=); its name is --name")
    args = ap.parse_args()
    if args.board:
        args.append += f" board.layout={args.board}"
    rc, text, data = boot(args)
    counts = os.path.join(args.out, "counts")
    if rc != 0 or "@@kernel" not in text:
        # The emulator not starting, or the guest not reaching its test, is
        # a failure: there is nothing to skip to.
        print(f"kernel case {args.name}: FAIL qemu ended with {rc}; console tail:")
        print("\n".join(text.splitlines()[-30:]))
        with open(counts, "w") as f:
            f.write("0 1\n")
        return 1
    facts, runs = parse_console(text)
    v = judge(facts, runs, data, args.name)
    with open(counts, "w") as f:
        f.write(f"{v.passed} {v.failed}\n")
    return 0 if v.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
