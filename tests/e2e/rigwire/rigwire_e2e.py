#!/usr/bin/env python3
"""End-to-end cases of rigwire: the real binary on the fake board.

    rigwire_e2e.py RIGWIRE FAKEBOARD CASE
    rigwire_e2e.py --list      # the case names, one a line

Each case builds its own board with tests/rig/fakeboard.sh and runs its
checks inside it, where this script reads the frame from the pty's master
and an strace log of the run. Exit status 0 passed, 1 failed, 77 skipped
(no root, no mount namespaces, no strace).

Facts of the rig that the checks rely on: a plain file keeps only its last
write, so the order of GPIO writes comes from the strace log; a direction
file reads back "in" or "out" as the kernel's does, shortly after a write
(settled() waits for that); a pty forces
CS8 | CREAD and no parity on every tcsetattr, so the flags rigwire asks for
are read from its TCSETS calls; tcdrain is ioctl(TCSBRK, 1) and returns at
once on a pty. The slave's settings are poisoned before each run so that
"cleared" means rigwire cleared it.
"""
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "rig"))
import rigwire_frames  # noqa: E402
import rigwire_status as S  # noqa: E402
import rigwire_wire  # noqa: E402
import strace_log  # noqa: E402
from strace_log import traced_env  # noqa: E402

SKIP = 77
RIGWIRE = ""
TRACED = "openat,close,write,ioctl,flock,clock_nanosleep,read,ppoll"
RPI_SETUP = b"USE_DEV_LIB \r\n\r\n"
# What each command line sends and prints (tests/rig/rigwire.frames).
FRAMES = rigwire_frames.read()
# The serial device, and its name as bytes for the lines that say it.
TTY = rigwire_wire.DEVICE
TTY_B = TTY.encode()
START = FRAMES["start"]
# What a bad command line says on stderr: the old line, then the usage.
USAGE = b"usage: rigwire [--confirm[=MS]] start | stop | set VALUE\n"
ARGS_ERROR = b"rigwire args error.\n" + USAGE


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def equal(got, want, what):
    if got != want:
        raise Failed(f"{what}:\n  got  {got!r}\n  want {want!r}")


# ---- the far end of the line -------------------------------------------

def master_fd():
    return int(os.environ["FAKEBOARD_MASTER_FD"])


def slave_fd():
    return int(os.environ["FAKEBOARD_SLAVE_FD"])


def read_line(wait=0.05):
    """Returns every byte waiting on the master."""
    out = b""
    while select.select([master_fd()], [], [], wait)[0]:
        chunk = os.read(master_fd(), 256)
        if not chunk:
            break
        out += chunk
    return out


def poison_line():
    """Leaves on the line every setting that rigwire must take away."""
    T = termios
    a = termios.tcgetattr(slave_fd())
    a[0] = T.ICRNL | T.INLCR | T.IXON | T.IXOFF | T.IXANY | T.INPCK | T.IGNBRK
    a[1] = T.OPOST | T.ONLCR | T.OCRNL
    a[2] = T.CS8 | T.CREAD | T.PARODD | T.CSTOPB | T.HUPCL
    a[3] = T.ICANON | T.ECHO | T.ECHOE | T.ISIG | T.IEXTEN | T.ECHOK
    a[4] = a[5] = T.B115200
    a[6][T.VTIME] = 3
    a[6][T.VMIN] = 7
    termios.tcsetattr(slave_fd(), termios.TCSANOW, a)
    read_line(0)


def gpio(leaf):
    with open("/sys/class/gpio/" + leaf, "rb") as f:
        return f.read()


def set_gpio(leaf, text):
    with open("/sys/class/gpio/" + leaf, "wb") as f:
        f.write(text)


def pins():
    return [int(n[4:]) for n in os.listdir("/sys/class/gpio") if n[4:].isdigit()]


def settled():
    """Returns once every direction file reads as the kernel's would
    ("in\n", "out\n"; or as a test left it), the board's watcher having
    rewritten what the last writer put there. The deadline only stops a
    hung test."""
    deadline = time.monotonic() + 30
    for n in pins():
        path = f"/sys/class/gpio/gpio{n}/direction"
        while True:
            try:
                if not stat.S_ISREG(os.stat(path).st_mode) or \
                        gpio(f"gpio{n}/direction") in (b"", b"in\n", b"out\n"):
                    break
            except FileNotFoundError:
                break
            check(time.monotonic() < deadline, f"gpio{n}/direction never settled")
            time.sleep(0.001)


def board_levels():
    """The level of each line as the kernel would have it now: an output's
    from its value file (low when none was written), None for an input."""
    settled()
    out = {}
    for n in pins():
        d = v = b""
        try:
            # A device node in a file's place (a refusing line) is read no
            # further than a few bytes.
            with open(f"/sys/class/gpio/gpio{n}/direction", "rb") as f:
                d = f.read(8)
            with open(f"/sys/class/gpio/gpio{n}/value", "rb") as f:
                v = f.read(8)
        except OSError:
            pass
        # Lines become outputs here by "high" (rigwire's set-up), so a value
        # file not written since holds that level.
        out[n] = (0 if v.strip() == b"0" else 1) if d == b"out\n" else None
    return out


# The lines' levels as the last run() found them before it began.
BEFORE = {}


# ---- strace log ---------------------------------------------------------

def parse_trace(log):
    """Returns the completed calls, each at the time it began, with the
    descriptors of openat resolved to paths per process. A call the process
    did not live to finish ("= ?") is none of them."""
    calls, _ = strace_log.read(log)
    return [c for c in calls if c.ret != "?"]


def strace(log, cmd):
    return ["strace", "-f", "-tt", "-v", "-xx", "-o", log, "-e", "trace=" + TRACED] + cmd


def run(args, inject=None, prefix=(), statuses=(S.SENT, S.REFUSED, S.BUSY, S.NOT_THROUGH)):
    """Runs rigwire once under strace; returns (status, stdout, stderr, calls).
    inject: an strace -e inject= rule, prefix: a command that execs rigwire."""
    log = os.path.join(os.environ["FAKEBOARD_DIR"], "strace.log")
    cmd = strace(log, list(prefix) + [RIGWIRE] + args)
    BEFORE.clear()
    BEFORE.update(board_levels())
    if inject:
        cmd[1:1] = ["-e", "inject=" + inject]
    p = subprocess.run(cmd, capture_output=True, timeout=30, env=traced_env())
    if p.returncode not in statuses:
        raise Failed(f"rigwire {args} ended with {p.returncode}: {p.stderr!r}")
    return p.returncode, p.stdout, p.stderr, parse_trace(log)


def writes_to(calls, path):
    return [c for c in calls if c.name == "write" and c.path == path]


def index_of(calls, pred, what):
    for i, c in enumerate(calls):
        if pred(c):
            return i
    raise Failed(f"no {what} in the trace")


def flags(args, field):
    """The flag names strace shows for a termios field, zero values left out."""
    m = re.search(field + r"=([A-Z0-9_|]*)", args)
    check(m, f"{field} in {args[:80]}")
    return {f for f in m[1].split("|") if f and f not in
            ("NL0", "CR0", "TAB0", "BS0", "VT0", "FF0", "CS5")}


def cc(args, name):
    return int(re.search(r"\[" + name + r"\]=(0x[0-9a-f]+|0)", args)[1], 0)


def levels(calls, numbers, start=None):
    """The level each line is left at, as the kernel keeps it: "high" or
    "low" to direction makes an output at that level and "out" one at low,
    "in" an input (None); a value write sets an output's level. Refused
    writes change nothing."""
    state = dict(start or {n: BEFORE.get(n) for n in numbers})
    for c in calls:
        if c.name != "write" or c.path is None or c.ret.startswith("-"):
            continue
        for n in numbers:
            if c.path == f"/sys/class/gpio/gpio{n}/direction":
                state[n] = {b"high": 1, b"low": 0, b"out": 0, b"in": None}[c.data]
            elif c.path == f"/sys/class/gpio/gpio{n}/value" and state[n] is not None:
                state[n] = int(c.data)
    return state


def mapped(txden_1, txden_2):
    """The stdout lines of a Raspbian board whose pins moved."""
    out = b""
    for name, pin, n in (("TXDEN_1", 27, txden_1), ("TXDEN_2", 22, txden_2)):
        if n != pin:
            out += f"{name}: pin {pin} is sysfs gpio{n}\n".encode()
    return out


# ---- checks shared by the sending cases -----------------------------------

def check_sent(args, frame, stdout, txden_1=27, txden_2=22):
    """txden_1, txden_2: the sysfs numbers the lines must be driven at."""
    poison_line()
    value_1 = f"/sys/class/gpio/gpio{txden_1}/value"
    status, out, err, calls = run(args)
    equal(status, S.SENT, "exit status")
    equal(out, stdout, "standard output")
    equal(err, b"", "standard error")
    equal(read_line(), frame, "frame on the line")

    # Set-up: both lines exported and made outputs at the receive level
    # (high) in one step, TXDEN_1 first; a line that is an output already
    # (an earlier run's) keeps its direction.
    equal([c.data for c in writes_to(calls, "/sys/class/gpio/export")],
          [str(txden_1).encode(), str(txden_2).encode()], "exports")
    for pin in (txden_1, txden_2):
        equal([c.data for c in writes_to(calls, f"/sys/class/gpio/gpio{pin}/direction")],
              [] if BEFORE.get(pin) is not None else [b"high"], f"direction of {pin}")
    equal(writes_to(calls, f"/sys/class/gpio/gpio{txden_2}/value"), [], "TXDEN_2 driven")
    equal([c.data for c in writes_to(calls, value_1)], [b"0", b"1"], "TXDEN_1 writes")
    equal(gpio(f"gpio{txden_1}/value"), b"1", "TXDEN_1 level after the run")
    equal(levels(calls, [txden_1, txden_2]), {txden_1: 1, txden_2: 1}, "levels after the run")

    # Lock, TXDEN_1 low, frame, drain, >= 5 ms, TXDEN_1 high, unlock.
    tty = TTY
    lock = index_of(calls, lambda c: c.name == "flock" and c.path == tty and "LOCK_EX" in c.args,
                    "lock")
    low = index_of(calls, lambda c: c.path == value_1 and c.data == b"0", "TXDEN_1 low")
    sent = index_of(calls, lambda c: c.name == "write" and c.path == tty, "frame write")
    drain = index_of(calls, lambda c: c.name == "ioctl" and c.path == tty and "TCSBRK" in c.args,
                     "drain")
    high = index_of(calls, lambda c: c.path == value_1 and c.data == b"1", "TXDEN_1 high")
    unlock = index_of(calls, lambda c: c.name == "flock" and c.path == tty and "LOCK_UN" in c.args,
                      "unlock")
    # The set-up discards the output queue, so the lock comes before it too.
    setup = index_of(calls, lambda c: c.name == "ioctl" and c.path == tty, "serial set-up")
    check(lock < setup, f"lock {lock} after the serial set-up began at {setup}")
    check(lock < low < sent < drain < high < unlock,
          f"order lock {lock} < low {low} < frame {sent} < drain {drain} < high {high}"
          f" < unlock {unlock}")
    equal(calls[sent].data, frame, "the one write to the line")
    equal(len(writes_to(calls, tty)), 1, "writes to the line")
    equal([c for c in calls if (c.name == "ppoll" or (c.path == tty and (c.name == "read" or "TCFLSH" in c.args)))
           and c.begun > calls[sent].begun], [], "the line read or flushed after the frame")
    held = (calls[high].t - calls[drain].t) * 1000
    check(held >= 5.0, f"TXDEN_1 held {held:.3f} ms after the drain, want >= 5")
    sleeps = [c for c in calls[drain:high] if c.name == "clock_nanosleep"]
    equal(len(sleeps), 5, "sleeps between drain and release")

    # Serial set-up as requested (the pty would force some flags itself).
    sets = [c for c in calls if c.name == "ioctl" and "TCSETS" in c.args and c.path == tty]
    equal(len(sets), 3, "settings applied")
    first = sets[0].args
    equal(flags(first, "c_cflag"), {"B9600"}, "first apply: only the speed")
    for f in ("c_iflag", "c_oflag", "c_lflag"):
        equal(flags(first, f), set(), f"first apply: {f}")
    for s in sets[1:]:
        equal(flags(s.args, "c_cflag"), {"B9600", "CS8", "CREAD", "CLOCAL"}, "c_cflag")
        for f in ("c_iflag", "c_oflag", "c_lflag"):
            equal(flags(s.args, f), set(), f)
        equal((cc(s.args, "VTIME"), cc(s.args, "VMIN")), (150, 1), "VTIME, VMIN")
    a = termios.tcgetattr(slave_fd())
    equal(a[:6], [0, 0, termios.B9600 | termios.CS8 | termios.CREAD | termios.CLOCAL, 0,
                  termios.B9600, termios.B9600], "line settings after the run")


def case_frames():
    # Every command line of the frames file, one run each on the same board.
    for f in FRAMES.values():
        print(f"  rigwire {' '.join(f.args)}")
        check_sent(f.args, f.frame, RPI_SETUP + f.trace)


def chip_case(txden_1, txden_2):
    def case():
        check_sent(["start"], START.frame, RPI_SETUP + mapped(txden_1, txden_2) + START.trace,
                   txden_1, txden_2)
    return case


def case_other_board():
    check_sent(["start", "extra"], START.frame, RPI_SETUP + START.trace, txden_1=14, txden_2=194)


def case_exported():
    # The kernel refuses the export of a line already exported; a second
    # run on such a board sets up and sends as the first did.
    f = FRAMES["set 42"]
    for _ in range(2):
        check_sent(["set", " 42"], f.frame, RPI_SETUP + f.trace)


START_FRAME = START.frame
MAPPED_512 = RPI_SETUP + mapped(539, 534)


def refuse(leaf):
    """Makes a sysfs file refuse every write, as /dev/full does (ENOSPC)."""
    path = "/sys/class/gpio/" + leaf
    if os.path.exists(path):
        os.unlink(path)
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 7))


def not_through(stdout, err_line, frame=START_FRAME, up=(539, 534), args=("start",)):
    """A run whose frame still goes out but that ends with status 3 and one
    line on stderr naming what failed; every line it set up is left high."""
    poison_line()
    status, out, err, calls = run(list(args))
    equal(status, S.NOT_THROUGH, "exit status")
    equal(out, stdout, "standard output")
    equal(err, err_line, "standard error")
    equal(read_line(), frame, "frame on the line")
    equal({n: v for n, v in levels(calls, list(up)).items()}, {n: 1 for n in up},
          "levels of the lines set up")
    return calls


def case_line_missing():
    # The controller is there, TXDEN_1's line is not (a chip with other
    # names or fewer lines): the export leaves no gpio539.
    calls = not_through(MAPPED_512 + START.trace,
                        b"rigwire: TXDEN_1 (sysfs gpio539): cannot export: No such file or directory\n",
                        up=(534,))
    equal(writes_to(calls, "/sys/class/gpio/gpio539/value"), [], "a missing line driven")


def case_gpio_refused():
    cases = [
        ("gpio539/direction", b"rigwire: TXDEN_1 (sysfs gpio539): cannot set up: "
                              b"No space left on device\n", (534,)),
        ("gpio534/direction", b"rigwire: TXDEN_2 (sysfs gpio534): cannot set up: "
                              b"No space left on device\n", (539,)),
        ("gpio539/value", b"rigwire: TXDEN_1 (sysfs gpio539): cannot drive low: "
                          b"No space left on device\n", (534,)),
    ]
    for leaf, err, up in cases:
        for n in (539, 534):
            set_gpio(f"gpio{n}/direction", b"")
            set_gpio(f"gpio{n}/value", b"")
        refuse(leaf)
        not_through(MAPPED_512 + START.trace, err, up=up)
        os.unlink("/sys/class/gpio/" + leaf)
        set_gpio(leaf, b"")


def case_serial_refused():
    # The serial device is no terminal here, so the set-up's perror lines
    # come first; the run's own line says what became of the frame.
    tty = TTY
    setup = (b"tcsetattr fd: Inappropriate ioctl for device\n"
             b"tcgetattr fd: Inappropriate ioctl for device\n"
             b"tcsetattr fd: Inappropriate ioctl for device\n"
             b"rigwire: " + TTY_B + b": cannot set up: tcsetattr: Inappropriate ioctl for device\n")
    cases = [
        ("a file that cannot drain", lambda: open(tty, "wb").close(), (),
         b"rigwire: " + TTY_B + b": cannot drain: Inappropriate ioctl for device\n"),
        ("a device that refuses the write",
         lambda: os.mknod(tty, 0o666 | stat.S_IFCHR, os.makedev(1, 7)), (),
         b"rigwire: " + TTY_B + b": cannot write: No space left on device\n"),
        ("a short write", lambda: open(tty, "wb").close(), ("prlimit", "--fsize=3"),
         b"rigwire: " + TTY_B + b": short write: 3 of 8 bytes written\n"),
    ]
    for what, make, prefix, err in cases:
        if os.path.lexists(tty):
            os.unlink(tty)
        make()
        status, out, err_got, calls = run(["start"], prefix=prefix)
        equal(status, S.NOT_THROUGH, what + ": status")
        equal(out, RPI_SETUP + START.trace, what + ": stdout")
        equal(err_got, setup + err, what + ": stderr")
        equal([c.data for c in writes_to(calls, "/sys/class/gpio/gpio27/value")], [b"0", b"1"],
              what + ": TXDEN_1 writes")
        equal(levels(calls, [27, 22]), {27: 1, 22: 1}, what + ": levels")


def waiting_pids():
    """Processes blocked on a file lock (the "->" entries of /proc/locks)."""
    pids = set()
    with open("/proc/locks") as f:
        for line in f:
            t = line.split()
            if "->" in t:
                pids.add(int(t[t.index("->") + 4]))
    return pids


def wait_for_lock_wait(p):
    """Returns once rigwire (p itself, or the child of p's strace) is blocked
    on the serial lock: then its set-up is done. The deadline only stops a
    hung test."""
    deadline = time.monotonic() + 30
    while True:
        check(p.poll() is None, "rigwire ended instead of waiting for the lock")
        check(time.monotonic() < deadline, "rigwire never waited for the lock")
        try:
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                pids = {p.pid} | {int(k) for k in f.read().split()}
        except OSError:
            pids = {p.pid}
        if pids & waiting_pids():
            return
        time.sleep(0.01)


def case_already_output():
    # Another run holds the line and is mid-frame: TXDEN_1 is an output at
    # low, TXDEN_2 an output at high, both exported. This run's set-up must
    # change neither, and only once it has the line does it drive TXDEN_1.
    import fcntl
    holder = os.open(TTY, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    for n, level in ((27, b"0\n"), (22, b"1\n")):
        set_gpio(f"gpio{n}/direction", b"out\n")
        set_gpio(f"gpio{n}/value", level)
    log = os.path.join(os.environ["FAKEBOARD_DIR"], "strace.log")
    p = subprocess.Popen(strace(log, [RIGWIRE, "start"]), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=traced_env())
    wait_for_lock_wait(p)
    for n, level in ((27, b"0\n"), (22, b"1\n")):
        equal(gpio(f"gpio{n}/direction"), b"out\n", f"direction of {n} while held")
        equal(gpio(f"gpio{n}/value"), level, f"level of {n} while held")
    fcntl.flock(holder, fcntl.LOCK_UN)
    out, err = p.communicate(timeout=20)
    os.close(holder)
    equal(p.returncode, S.SENT, "status")
    equal(err, b"", "stderr")
    calls = parse_trace(log)
    for n in (27, 22):
        equal(writes_to(calls, f"/sys/class/gpio/gpio{n}/direction"), [], f"direction of {n} written")
    equal([c.data for c in writes_to(calls, "/sys/class/gpio/gpio27/value")], [b"0", b"1"],
          "TXDEN_1 writes")
    equal(levels(calls, [27, 22], {27: 0, 22: 1}), {27: 1, 22: 1}, "levels after the run")
    equal(read_line(), START_FRAME, "frame")


def nth_call(calls, pred):
    """The 1-based count of pred's call among the calls of its name, as
    strace's inject when= counts them."""
    i = index_of(calls, pred, "the call to inject at")
    return 1 + sum(1 for c in calls[:i] if c.name == calls[i].name)


def case_signals():
    # A signal while TXDEN_1 is low: at the frame's write, at the drain, in
    # the first and the last sleep of the hold. strace delivers it as the
    # call begins, counted from a first run of the same binary.
    tty, value = TTY, "/sys/class/gpio/gpio27/value"
    # Counted on a board whose lines are outputs already, as they are for
    # every run after the first.
    for _ in range(2):
        _, _, _, calls = run(["start"])
        read_line()
    # The hold's sleeps: those between the drain and TXDEN_1's release (the
    # answer window's sleep comes after the release).
    drain = index_of(calls, lambda c: c.name == "ioctl" and c.path == tty and "TCSBRK" in c.args,
                     "drain")
    high = index_of(calls, lambda c: c.path == value and c.data == b"1", "TXDEN_1 high")
    hold = [i for i in range(drain, high) if calls[i].name == "clock_nanosleep"]
    check(len(hold) == 5, f"{len(hold)} sleeps in the hold")
    points = {
        "frame": ("write", nth_call(calls, lambda c: c.name == "write" and c.path == tty)),
        "drain": ("ioctl", nth_call(calls, lambda c: c is calls[drain])),
        "first sleep": ("clock_nanosleep", nth_call(calls, lambda c: c is calls[hold[0]])),
        "last sleep": ("clock_nanosleep", nth_call(calls, lambda c: c is calls[hold[-1]])),
    }
    for sig in ("SIGTERM", "SIGINT", "SIGHUP"):
        for where, (name, when) in points.items():
            what = f"{sig} at the {where}"
            set_gpio("gpio27/value", b"")
            status, out, err, calls = run(["start"], inject=f"{name}:signal={sig}:when={when}",
                                          statuses=(-getattr(signal, sig),))
            writes = [c.data for c in writes_to(calls, value)]
            equal(writes, [b"0", b"1"], what + ": TXDEN_1 writes")
            equal(levels(calls, [27, 22]), {27: 1, 22: 1}, what + ": levels")
            check(re.search(r"\+\+\+ killed by " + sig, open(
                os.path.join(os.environ["FAKEBOARD_DIR"], "strace.log")).read()),
                  what + ": not killed by the signal")
            read_line()


def case_piped_order():
    # One pipe for both streams, as a journal or "2>&1 | logger" has it:
    # each line where it happened, on a board whose TXDEN_1 is missing.
    missing = b"rigwire: TXDEN_1 (sysfs gpio539): cannot export: No such file or directory\n"
    cases = [
        ([], MAPPED_512 + missing + ARGS_ERROR),
        (["start"], MAPPED_512 + missing + START.trace),
    ]
    for args, want in cases:
        r, w = os.pipe()
        p = subprocess.Popen([RIGWIRE] + args, stdout=w, stderr=w, env=traced_env())
        os.close(w)
        got = b""
        while chunk := os.read(r, 4096):
            got += chunk
        os.close(r)
        p.wait(timeout=20)
        read_line()
        equal(got, want, f"rigwire {args}: stdout and stderr in one pipe")


def case_refused():
    refused = [[], ["Start"], ["STOP"], ["begin"], [""], ["set"], ["set", ""], ["set", " "],
               ["set", "12 "], ["set", "-1"], ["set", "+1"], ["set", "70000"],
               ["set", "65536"], ["set", "0x10"], ["set", "5a"],
               ["--confirm"], ["--confirm=", "start"], ["--confirm=0", "start"],
               ["--confirm=60001", "start"], ["--confirm=5x", "stop"], ["--confirmed", "start"],
               ["--confirm", "Start"], ["--confirm", "set", "70000"], ["--confirm=20", "--confirm", "start"]]
    for args in refused:
        poison_line()
        set_gpio("gpio27/value", b"untouched")
        status, out, err, calls = run(args)
        what = f"rigwire {args}"
        equal(status, S.REFUSED, what + ": status")
        equal(err, ARGS_ERROR, what + ": stderr")
        equal(out, RPI_SETUP, what + ": stdout")
        equal(read_line(), b"", what + ": line")
        equal([c for c in calls if c.path and c.path.endswith("/value")], [],
              what + ": TXDEN opened")
        equal(writes_to(calls, TTY), [], what + ": writes to the line")
        equal(gpio("gpio27/value"), b"untouched", what + ": TXDEN_1 level")
        equal(levels(calls, [27, 22]), {27: 1, 22: 1}, what + ": levels")


def case_asked():
    # Questions about the program are answered before the board is touched:
    # no GPIO or serial file opened, nothing exported, whatever follows.
    # The project's version (from the build), the commit beside it.
    version = re.escape(os.environ.get("RIG_VERSION", "")) or r"[0-9]+\.[0-9]+\.[0-9]+"
    usage = re.escape(USAGE.decode())
    said = rf"rigwire {version}( \(commit [0-9a-f]+(-dirty)?\))?\n"
    cases = [(["--help"], usage), (["-h"], usage), (["--help", "start"], usage),
             (["--version"], said + r"\Z"), (["--version", "set", "5"], said + r"\Z")]
    for args, first in cases:
        what = f"rigwire {args}"
        status, out, err, calls = run(args, statuses=(S.SENT,))
        check(re.match(first.encode(), out), f"{what}: stdout {out[:80]!r}, want {first!r}")
        equal(err, b"", what + ": stderr")
        equal(writes_to(calls, "/sys/class/gpio/export"), [], what + ": exports")
        equal([c.path for c in calls if c.name == "openat" and c.path and
               c.path.startswith(("/dev", "/sys", "/etc/issue", "/proc/device-tree"))],
              [], what + ": board files opened")
        if "FAKEBOARD_MASTER_FD" in os.environ:
            equal(read_line(), b"", what + ": line")


def case_no_tty():
    status, out, err, calls = run(["start"])
    equal(status, S.REFUSED, "status")
    equal(err, b"Failed to open UART device.\n: No such file or directory\n"
               b"rigwire: " + TTY_B + b": No such file or directory\n", "stderr")
    equal(out, RPI_SETUP, "stdout")
    equal([c for c in calls if c.path and c.path.endswith("/value")], [], "TXDEN opened")
    equal(levels(calls, [27, 22]), {27: 1, 22: 1}, "levels")


def untold(stdout):
    def case():
        status, out, err, calls = run(["start"])
        equal(status, S.REFUSED, "status")
        equal(out, stdout, "stdout")
        equal(err, b"", "stderr")
        equal([c.path for c in calls if c.name == "openat" and c.path.startswith(("/dev", "/sys/class"))],
              [], "GPIO or serial files opened")
        equal(read_line(), b"", "line")
    return case


UNTOLD = b"Device read failed or unrecognized!!!\r\n"


def case_lock_waits():
    # Someone else holds the line: rigwire must not touch TXDEN_1 or send
    # until it is let go.
    import fcntl
    holder = os.open(TTY, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    set_gpio("gpio27/value", b"")
    poison_line()
    p = subprocess.Popen([RIGWIRE, "start"], stdout=subprocess.DEVNULL)
    wait_for_lock_wait(p)
    equal(gpio("gpio27/value"), b"", "TXDEN_1 while the line is held")
    equal(read_line(), b"", "line while held")
    check(termios.tcgetattr(slave_fd())[3] & termios.ICANON, "line set up while held")
    fcntl.flock(holder, fcntl.LOCK_UN)
    equal(p.wait(timeout=10), S.SENT, "status")
    equal(read_line(), START.frame, "frame once let go")
    equal(gpio("gpio27/value"), b"1", "TXDEN_1 after")
    os.close(holder)


# The drive's answer window after a frame's last bit: 3.5 characters of
# silence, the 8 of the answer and 3.5 more, at 10 bits a character.
WINDOW_MS = 15 * 10 * 1000 / rigwire_wire.BAUD


def check_answer_window(calls, first, second, what):
    """The second run's frame comes no sooner than the answer window after
    the first run's drain. strace stamps a call as the tracee stops at its
    entry, before the kernel runs it: the first's drain returned after its
    stamp, and the second's write stopped at its entry after the first's
    unlock, so the stamps' gap can only be wider than the one rigwire kept
    (0.5 ms is for the two clocks, strace's and rigwire's monotonic one)."""
    drain = [c for c in calls if c.pid == first and c.name == "ioctl" and c.path == TTY
             and "TCSBRK" in c.args]
    write = [c for c in calls if c.pid == second and c.name == "write" and c.path == TTY]
    check(len(drain) == 1 and len(write) == 1, f"{what}: drains {drain}, writes {write}")
    gap = (write[0].t - drain[0].t) * 1000
    check(gap >= WINDOW_MS - 0.5,
          f"{what}: the second frame {gap:.3f} ms after the first's drain, want >= {WINDOW_MS:.3f}")
    unlock = [c for c in calls if c.pid == first and c.name == "flock" and "LOCK_UN" in c.args]
    check(unlock and (unlock[0].t - drain[0].t) * 1000 >= WINDOW_MS - 0.5,
          f"{what}: the first let the line go too soon: {unlock}")
    print(f"  {what}: second frame {gap:.3f} ms after the first's drain (window {WINDOW_MS:.3f} ms)")


def case_back_to_back():
    # `rigwire stop; rigwire start`, as a boot script has it: the second
    # frame never meets the answer to the first.
    log = os.path.join(os.environ["FAKEBOARD_DIR"], "strace.log")
    stop, start = FRAMES["stop"], START
    for _ in range(3):
        settled()
        subprocess.run(strace(log, ["sh", "-c", f"{RIGWIRE} stop && {RIGWIRE} start"]), check=True,
                       capture_output=True, timeout=30, env=traced_env())
        calls = parse_trace(log)
        pids = []
        for c in calls:
            if c.name == "write" and c.path == TTY:
                pids.append(c.pid)
        check(len(pids) == 2 and pids[0] != pids[1], f"frame writes by {pids}")
        check_answer_window(calls, pids[0], pids[1], "stop; start")
        equal(read_line(), stop.frame + start.frame, "both frames whole, in turn")


def case_two_at_once():
    # Two runs started together take turns on the line: one's TXDEN_1 low ..
    # high never encloses a write of the other's.
    log = os.path.join(os.environ["FAKEBOARD_DIR"], "strace.log")
    # The run that gets the lock second discards the device's queues as it
    # sets the port up. On a UART the first run's frame has left by then; on
    # this pty it may still sit in the kernel's flip buffer, waiting for a
    # worker to hand it to the master's side, and be discarded with the
    # queues. A pause after each lock call gives that worker its turn: the
    # order of the two runs' calls is what is judged, not their timing.
    cmd = strace(log, ["sh", "-c", f"{RIGWIRE} start & {RIGWIRE} stop & wait"])
    cmd[1:1] = ["-e", "inject=flock:delay_exit=50000"]
    for _ in range(3):
        subprocess.run(cmd, check=True, capture_output=True, timeout=30, env=traced_env())
        calls = parse_trace(log)
        value = "/sys/class/gpio/gpio27/value"
        turns = [(c.pid, c.data) for c in calls
                 if c.name == "write" and c.path in (value, TTY)]
        check(len(turns) == 6, f"writes {turns}")
        a, b = turns[0][0], turns[3][0]
        check(a != b, f"one run made all writes: {turns}")
        equal([p for p, _ in turns], [a, a, a, b, b, b], "turns on the line")
        equal([d for _, d in turns][0::3], [b"0", b"0"], "TXDEN_1 low first")
        frames = [d for _, d in turns if len(d) == 8]
        equal(read_line(), frames[0] + frames[1], "both frames whole, in turn")
        check_answer_window(calls, a, b, "start & stop")


def case_closed_stdio():
    # A caller that closed the standard streams: the serial port must not
    # become one of them (the trace would go out on the bus), and the frame
    # goes out all the same.
    log = os.path.join(os.environ["FAKEBOARD_DIR"], "strace.log")
    stop = FRAMES["stop"]
    for closed in (">&-", "<&- >&- 2>&-"):
        poison_line()
        p = subprocess.run(strace(log, ["sh", "-c", f"exec {RIGWIRE} stop {closed}"]),
                           capture_output=True, timeout=30, env=traced_env())
        what = f"rigwire stop {closed}"
        equal(p.returncode, S.SENT, what + ": status")
        equal(read_line(), stop.frame, what + ": the line carries the frame alone")
        opened = [c for c in parse_trace(log) if c.name == "openat" and c.path == TTY]
        check(opened and all(int(c.ret) > 2 for c in opened), f"{what}: the port opened as {opened}")


def case_closed_pipe():
    # `rigwire stop | true`: the reader is gone before the trace is written.
    # The trace is lost, the frame is not, and the status is the frame's.
    log = os.path.join(os.environ["FAKEBOARD_DIR"], "strace.log")
    stop = FRAMES["stop"]
    for confirm in ([], ["--confirm=50"]):
        poison_line()
        r, w = os.pipe()
        os.close(r)
        BEFORE.clear()
        BEFORE.update(board_levels())
        p = subprocess.run(strace(log, [RIGWIRE] + confirm + ["stop"]), stdout=w,
                           stderr=subprocess.PIPE, timeout=30, env=traced_env())
        os.close(w)
        what = f"rigwire {' '.join(confirm + ['stop'])} | true"
        equal(p.returncode, S.NO_ANSWER if confirm else S.SENT, what + ": status")
        equal(read_line(), stop.frame, what + ": frame")
        calls = parse_trace(log)
        lost = [c for c in calls if c.name == "write" and c.args.startswith("1,")]
        check(lost and all(c.ret == "-1" for c in lost), f"{what}: stdout writes {lost}")
        equal(levels(calls, [27, 22]), {27: 1, 22: 1}, what + ": levels")


def case_held_lock():
    # Someone holds the line and does not let go (a terminal program, a
    # stopped rigwire): rigwire waits its bound, says who holds the line,
    # and sends nothing. A bad command line is still said as one.
    import fcntl
    holder = os.open(TTY, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    comm = open("/proc/self/comm").read().strip()
    busy = (f"rigwire: {TTY}: line busy for 2700 ms: held by pid {os.getpid()} ({comm})\n").encode()
    for args, status, err in ((["start"], S.BUSY, busy), (["Start"], S.REFUSED, busy + ARGS_ERROR)):
        set_gpio("gpio27/value", b"untouched")
        p = subprocess.run([RIGWIRE] + args, capture_output=True, timeout=30)
        what = f"rigwire {' '.join(args)}"
        equal(p.returncode, status, what + ": status")
        equal(p.stderr, err, what + ": stderr")
        equal(p.stdout, RPI_SETUP, what + ": stdout")
        equal(read_line(), b"", what + ": line")
        equal(gpio("gpio27/value"), b"untouched", what + ": TXDEN_1")
    os.close(holder)


def case_stopped_output():
    # The line's output is stopped (flow control, a wedged UART): the write
    # gives up at its bound with TXDEN_1 back high, and nothing of the frame
    # is left to go out once the output runs again.
    poison_line()
    termios.tcflow(slave_fd(), termios.TCOOFF)
    try:
        status, out, err, calls = run(["start"], statuses=(S.NOT_THROUGH,))
    finally:
        termios.tcflow(slave_fd(), termios.TCOON)
    equal(err, b"rigwire: " + TTY_B + b": cannot write: timed out after 190 ms (output stopped?)\n",
          "stderr")
    equal(out, START_OUT, "stdout")
    equal([c.data for c in writes_to(calls, "/sys/class/gpio/gpio27/value")], [b"0", b"1"],
          "TXDEN_1 writes")
    equal(levels(calls, [27, 22]), {27: 1, 22: 1}, "levels")
    equal(read_line(0.2), b"", "the line once its output runs again")
    # And the next call goes through.
    status, _, err, _ = run(["start"])
    equal((status, err), (S.SENT, b""), "the next call")
    equal(read_line(), START.frame, "the next call's frame")


def case_stop_in_frame():
    # A job-control stop while TXDEN_1 is low: the line is released before
    # the process stops, and once continued the run says the frame may be
    # cut (status 3). strace queues the signal as the frame's write begins.
    log = os.path.join(os.environ["FAKEBOARD_DIR"], "strace.log")
    tty, value = TTY, "/sys/class/gpio/gpio27/value"
    for _ in range(2):
        _, _, _, calls = run(["start"])
        read_line()
    when = nth_call(calls, lambda c: c.name == "write" and c.path == tty)
    for sig in ("SIGTSTP", "SIGTTOU"):
        set_gpio("gpio27/value", b"")
        settled()
        # A process group of its own whose parent is of the same session:
        # stops are not discarded as in an orphaned group.
        p = subprocess.Popen(strace(log, [RIGWIRE, "start"])[:1] + ["-e", f"inject=write:signal={sig}:when={when}"]
                             + strace(log, [RIGWIRE, "start"])[1:], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=traced_env(), preexec_fn=lambda: os.setpgid(0, 0))
        deadline = time.monotonic() + 30
        stopped = None
        while stopped is None:
            check(p.poll() is None and time.monotonic() < deadline, f"{sig}: rigwire never stopped")
            m = re.search(r"^(\d+) .*--- stopped by " + sig + " ---$", open(log).read(), re.M)
            stopped = int(m[1]) if m else None
            time.sleep(0.01)
        equal(gpio("gpio27/value"), b"1", sig + ": TXDEN_1 while stopped")
        os.kill(stopped, signal.SIGCONT)
        out, err = p.communicate(timeout=30)
        equal(p.returncode, S.NOT_THROUGH, sig + ": status")
        equal(err, b"rigwire: " + TTY_B + b": stopped by " + sig.encode()
              + b" while sending: TXDEN_1 released, the frame may be cut\n", sig + ": stderr")
        calls = parse_trace(log)
        equal([c.data for c in writes_to(calls, value)], [b"0", b"1", b"1"], sig + ": TXDEN_1 writes")
        equal(read_line(), START.frame, sig + ": frame")


def case_frame_in_progress():
    # A second call that finds the first mid-frame (TXDEN_1 low, an output
    # already): its set-up must leave the line as it is, and it drives
    # TXDEN_1 only once the first has let the line go.
    log_a = os.path.join(os.environ["FAKEBOARD_DIR"], "a.log")
    log_b = os.path.join(os.environ["FAKEBOARD_DIR"], "b.log")
    tty, value = TTY, "/sys/class/gpio/gpio27/value"
    for _ in range(2):
        _, _, _, calls = run(["start"])
        read_line()
    when = nth_call(calls, lambda c: c.name == "ioctl" and c.path == tty and "TCSBRK" in c.args)
    settled()
    cmd_a = strace(log_a, [RIGWIRE, "start"])
    cmd_a[1:1] = ["-e", f"inject=ioctl:delay_exit=1000000:when={when}"]
    a = subprocess.Popen(cmd_a, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=traced_env())
    deadline = time.monotonic() + 30
    while gpio("gpio27/value") != b"0":
        check(a.poll() is None and time.monotonic() < deadline, "the first call never drove TXDEN_1 low")
        time.sleep(0.001)
    settled()
    equal(gpio("gpio27/direction"), b"out\n", "TXDEN_1's direction mid-frame")
    b = subprocess.Popen(strace(log_b, [RIGWIRE, "stop"]), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=traced_env())
    wait_for_lock_wait(b)
    equal(gpio("gpio27/value"), b"0", "TXDEN_1 once the second call has set up")
    _, err_a = a.communicate(timeout=30)
    _, err_b = b.communicate(timeout=30)
    equal((a.returncode, err_a, b.returncode, err_b), (S.SENT, b"", S.SENT, b""), "statuses")
    calls_a, calls_b = parse_trace(log_a), parse_trace(log_b)
    for n in (27, 22):
        equal(writes_to(calls_b, f"/sys/class/gpio/gpio{n}/direction"), [],
              f"direction of {n} written by the second call")
    unlock_a = [c for c in calls_a if c.name == "flock" and "LOCK_UN" in c.args]
    low_b = [c for c in calls_b if c.path == value and c.data == b"0"]
    check(unlock_a and low_b and low_b[0].t >= unlock_a[0].t,
          f"the second drove TXDEN_1 low at {low_b}, the first let go at {unlock_a}")
    equal(read_line(), START.frame + FRAMES["stop"].frame, "both frames whole, in turn")


# ---- --confirm: a slave on the far end answers ----------------------------

crc = rigwire_wire.crc


def exception(code, station=rigwire_wire.STATION):
    head = bytes([station, 0x80 | rigwire_wire.FUNCTION, code])
    return head + crc(head)


def wait_released(leaf="gpio27/value"):
    """Returns once TXDEN_1 is back at the receive level. A slave on a real
    bus cannot answer before the master lets go of it; on a pty an answer
    would otherwise overtake rigwire's flush of its own frame."""
    deadline = time.monotonic() + 30
    while gpio(leaf) != b"1":
        check(time.monotonic() < deadline, "TXDEN_1 never released")
        time.sleep(0.001)


# A pty moves bytes at once; a 9600-baud line does not. A drive's answer is
# whole no sooner than the request's 8 characters, its 3.5 characters of
# silence and the answer's own 8 after the request's first byte (20.3 ms),
# and rigwire takes a copy of its request that is whole before then for the
# line's own echo. So the slaves here answer no sooner than this after they
# hear the first byte: later, under load, is what a slow drive does.
TURN_ROUND = 0.025


class Slave:
    """Plays the far end of one run: waits for the whole 8-byte request on
    the master and for the line's release (unless eager: a receiver that
    hears the transmitter), and no less than TURN_ROUND after its first
    byte (unless eager), then writes each (pause in s, bytes) of replies in
    turn. replies may be a function of the request."""

    def __init__(self, replies, eager=False, turn_round=TURN_ROUND):
        import threading
        self.replies, self.request, self.sent_at, self.eager = replies, b"", [], eager
        self.turn_round = turn_round
        self.thread = threading.Thread(target=self.play, daemon=True)
        self.thread.start()

    def play(self):
        deadline = time.monotonic() + 30
        first = None
        while len(self.request) < 8 and time.monotonic() < deadline:
            if select.select([master_fd()], [], [], 0.05)[0]:
                self.request += os.read(master_fd(), 64)
                first = first or time.monotonic()
        replies = self.replies(self.request) if callable(self.replies) else self.replies
        if replies and not self.eager:
            wait_released()
            time.sleep(max(0.0, first + self.turn_round - time.monotonic()))
        for pause, data in replies:
            time.sleep(pause)
            os.write(master_fd(), data)
            self.sent_at.append(time.time())

    def join(self):
        self.thread.join(40)
        check(not self.thread.is_alive(), "the slave never heard a whole request")
        return self.request


def answer_line(data):
    return b"answer" + b"".join(b"--%02x" % x for x in data) + b"--\n"


START_OUT = RPI_SETUP + START.trace
ECHO = lambda req: [(0, req)]  # noqa: E731


def confirmed(args, replies, status, stdout, stderr, inject=None, eager=False, turn_round=TURN_ROUND):
    """One --confirm run against a slave; returns the calls of its trace."""
    poison_line()
    read_line(0)
    set_gpio("gpio27/value", b"")
    slave = Slave(replies, eager, turn_round)
    got, out, err, calls = run(args, inject=inject, statuses=(status,))
    request = slave.join()
    read_line()
    what = f"rigwire {' '.join(args)}"
    equal(out, stdout, what + ": stdout")
    equal(err, stderr, what + ": stderr")
    tty, value_1 = TTY, "/sys/class/gpio/gpio27/value"
    equal(request, writes_to(calls, tty)[0].data, what + ": the request the slave heard")
    equal([c.data for c in writes_to(calls, value_1)], [b"0", b"1"], what + ": TXDEN_1 writes")
    equal(levels(calls, [27, 22]), {27: 1, 22: 1}, what + ": levels")
    # Low, frame, drain, flush of the receiver, high, and only then a wait
    # on the line; no sleep between the drain and the release.
    low = index_of(calls, lambda c: c.path == value_1 and c.data == b"0", "TXDEN_1 low")
    sent = index_of(calls, lambda c: c.name == "write" and c.path == tty, "frame write")
    drain = index_of(calls, lambda c: c.name == "ioctl" and c.path == tty and "TCSBRK" in c.args,
                     "drain")
    flush = index_of(calls, lambda c: c.name == "ioctl" and c.path == tty and "TCFLSH" in c.args
                     and c.begun > calls[drain].begun, "flush after the drain")
    high = index_of(calls, lambda c: c.path == value_1 and c.data == b"1", "TXDEN_1 high")
    waits = [i for i, c in enumerate(calls) if c.name == "ppoll" or (c.name == "read" and c.path == tty)]
    check(waits, what + ": the line never waited on")
    check(low < sent < drain < flush < high < waits[0],
          f"{what}: order low {low} < frame {sent} < drain {drain} < flush {flush} < high {high}"
          f" < first wait {waits[0]}")
    equal([c for c in calls[drain:high] if c.name == "clock_nanosleep"], [],
          what + ": sleeps between the drain and the release")
    print(f"  {what}: status {got}, drain to TXDEN_1 high "
          f"{(calls[high].t - calls[drain].t) * 1000:.3f} ms (from the drain's start), "
          f"stdout tail {out[len(RPI_SETUP):]!r}, stderr {err!r}")
    return calls


def case_confirm():
    start = START.frame
    bad_crc = start[:7] + bytes([start[7] ^ 1])
    station_2 = b"\x02" + start[1:6] + crc(b"\x02" + start[1:6])
    names = {0x01: "illegal function", 0x02: "illegal data address", 0x03: "illegal data value",
             0x04: "server device failure", 0x05: "acknowledge", 0x06: "server device busy",
             0x08: "memory parity error", 0x0A: "gateway path unavailable",
             0x0B: "gateway target device failed to respond", 0x07: "unknown exception code"}
    # args, replies, status, stdout after the request's lines, stderr
    cases = [
        (["start"], ECHO, S.SENT, answer_line(start), b""),
        (["stop"], ECHO, S.SENT, answer_line(FRAMES["stop"].frame), b""),
        (["set", "50"], ECHO, S.SENT, answer_line(FRAMES["set 50"].frame), b""),
        (["start"], lambda req: [(0.3, req)], S.SENT, answer_line(start), b""),
        # Two writes: the answer may come in more than one read.
        (["start"], lambda req: [(0, req[:3]), (0, req[3:])], S.SENT, answer_line(start), b""),
        (["start"], [(0, bad_crc)], S.WRONG_ANSWER, answer_line(bad_crc), b"rigwire: answer with a bad CRC\n"),
        (["start"], [(0, start[:5])], S.WRONG_ANSWER, answer_line(start[:5]),
         b"rigwire: answer cut short: 5 of 8 bytes\n"),
        (["start"], [], S.NO_ANSWER, b"", b"rigwire: no answer within 500 ms\n"),
        # What else the line carries is passed over: a stray byte, the tail
        # of an earlier exchange, another station's frame, a whole answer to
        # an earlier call; the answer after it decides, even in a later write.
        (["start"], [(0, b"\x00" + start)], S.SENT, answer_line(b"\x00" + start), b""),
        (["start"], [(0, b"\x00\x00\x12"), (0.05, start)], S.SENT,
         answer_line(b"\x00\x00\x12" + start), b""),
        (["start"], [(0, station_2 + start)], S.SENT, answer_line(station_2 + start), b""),
        (["start"], [(0, FRAMES["stop"].frame), (0.05, start)], S.SENT,
         answer_line(FRAMES["stop"].frame + start), b""),
        (["start"], [(0, b"\x00")], S.NO_ANSWER, answer_line(b"\x00"),
         b"rigwire: no answer within 500 ms (1 byte passed over)\n"),
        (["start"], [(0, station_2)], S.NO_ANSWER, answer_line(station_2),
         b"rigwire: no answer within 500 ms (8 bytes passed over)\n"),
    ] + [(["start"], [(0, exception(code))], S.EXCEPTION, answer_line(exception(code)),
          f"rigwire: exception {code:02X}: {name}\n".encode()) for code, name in names.items()]
    for args, replies, status, out, err in cases:
        head = RPI_SETUP + FRAMES[" ".join(args)].trace
        confirmed(["--confirm"] + args, replies, status, head + out, err)
    # A time-out of its own: silence is 4 after no less than it.
    calls = confirmed(["--confirm=120", "start"], [], S.NO_ANSWER, START_OUT,
                      b"rigwire: no answer within 120 ms\n")
    high = index_of(calls, lambda c: c.path == "/sys/class/gpio/gpio27/value" and c.data == b"1",
                    "TXDEN_1 high")
    waited = (calls[-1].t - calls[high].t) * 1000
    check(waited >= 120, f"waited {waited:.1f} ms for an answer, want >= 120")
    # A line that carries more than any answer: one run reads 256 bytes at
    # most, and the answer after them is not waited for.
    flood = b"\xff" * 1000
    calls = confirmed(["--confirm", "start"], [(0, flood), (0.05, START.frame)], S.NO_ANSWER,
                      START_OUT + answer_line(flood[:256]),
                      b"rigwire: no answer within 500 ms (256 bytes passed over)\n")
    got = sum(int(c.ret) for c in calls if c.name == "read" and c.path == TTY)
    equal(got, 256, "bytes read from the line")


def case_confirm_local_echo():
    # A receiver that hears the transmitter: our own frame is in the queue
    # before the drain returns (held 1 s here, while the slave writes it
    # back at once), and then the line stays silent. That is no answer.
    tty = TTY
    _, _, _, calls = run(["--confirm=20", "start"], statuses=(S.NO_ANSWER,))
    read_line()
    when = nth_call(calls, lambda c: c.name == "ioctl" and c.path == tty and "TCSBRK" in c.args)
    calls = confirmed(["--confirm", "start"], ECHO, S.NO_ANSWER, START_OUT,
                      b"rigwire: no answer within 500 ms\n",
                      inject=f"ioctl:delay_exit=1000000:when={when}", eager=True)
    flush = index_of(calls, lambda c: c.name == "ioctl" and c.path == tty and "TCFLSH" in c.args
                     and "TCIFLUSH" in c.args and c.begun > 0, "input flush")
    check(calls[flush].ret == "0", f"flush returned {calls[flush].ret}")
    # The copy comes after the flush, as the line is let go (a UART whose
    # receive FIFO hands it over late): whole long before the drive could
    # have answered, it is the line's echo, shown and passed over. Then the
    # drive answers, or it does not.
    echo_line = b"echo" + answer_line(START.frame)[6:]
    confirmed(["--confirm", "start"], ECHO, S.NO_ANSWER, START_OUT + echo_line,
              b"rigwire: no answer within 500 ms\n", turn_round=0)
    confirmed(["--confirm", "start"], lambda req: [(0, req), (TURN_ROUND, req)], S.SENT,
              START_OUT + echo_line + answer_line(START.frame), b"", turn_round=0)


def case_confirm_signals():
    # A signal while rigwire waits for the answer: it ends the run, with
    # TXDEN_1 already back high.
    for sig in ("SIGTERM", "SIGINT", "SIGHUP"):
        set_gpio("gpio27/value", b"")
        slave = Slave([])
        status, out, err, calls = run(["--confirm", "start"], inject=f"ppoll:signal={sig}:when=1",
                                      statuses=(-getattr(signal, sig),))
        slave.join()
        read_line()
        equal([c.data for c in writes_to(calls, "/sys/class/gpio/gpio27/value")], [b"0", b"1"],
              sig + ": TXDEN_1 writes")
        equal(gpio("gpio27/value"), b"1", sig + ": TXDEN_1 level")
        equal(levels(calls, [27, 22]), {27: 1, 22: 1}, sig + ": levels")


def case_confirm_not_through():
    # TXDEN_1 cannot be driven low: status 3 wins, and nothing is waited for.
    refuse("gpio539/value")
    status, out, err, calls = run(["--confirm=5000", "start"], statuses=(S.NOT_THROUGH,))
    read_line()
    equal(err, b"rigwire: TXDEN_1 (sysfs gpio539): cannot drive low: No space left on device\n",
          "stderr")
    equal(out, MAPPED_512 + START.trace, "stdout")
    equal([c for c in calls if c.name == "ppoll" or (c.name == "read" and c.path == TTY)],
          [], "the line waited on")


def pymodbus_python():
    for exe in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(exe) and subprocess.run([exe, "-c", "import pymodbus.framer.rtu_framer"],
                                                  capture_output=True).returncode == 0:
            return exe
    raise Skipped("no pymodbus here (python3-pymodbus)")


def case_confirm_pymodbus():
    # pymodbus's server parts as the slave: they, not this test, decide
    # what a true answer is; the test only adds what else the line carries.
    exe = pymodbus_python()
    here = os.path.dirname(os.path.abspath(__file__))
    start, stop = START.frame, FRAMES["stop"].frame
    tail = stop[3:]  # an earlier answer, cut by the flush
    station_2 = b"\x02" + start[1:6] + crc(b"\x02" + start[1:6])
    exc_02 = exception(2)
    # registers served (first, count) or None for no slave, slave options,
    # rigwire's command, status, the answer line's bytes, stderr
    cases = [
        ((rigwire_wire.REG_RUN, 2), [], "start", S.SENT, start, b""),
        ((rigwire_wire.REG_RUN, 2), [], "stop", S.SENT, stop, b""),
        ((rigwire_wire.REG_RUN, 2), [], "set 50", S.SENT, FRAMES["set 50"].frame, b""),
        (None, [], "start", S.NO_ANSWER, b"", b"rigwire: no answer within 200 ms\n"),
        ((rigwire_wire.REG_RUN, 1), [], "set 50", S.EXCEPTION, exc_02, b"rigwire: exception 02: illegal data address\n"),
        ((rigwire_wire.REG_RUN, 2), ["--ahead", tail.hex()], "start", S.SENT, tail + start, b""),
        ((rigwire_wire.REG_RUN, 2), ["--ahead", station_2.hex()], "start", S.SENT, station_2 + start, b""),
        ((rigwire_wire.REG_RUN, 2), ["--ahead", stop.hex()], "start", S.SENT, stop + start, b""),
        ((rigwire_wire.REG_RUN, 1), ["--ahead", tail.hex()], "set 50", S.EXCEPTION, tail + exc_02,
         b"rigwire: exception 02: illegal data address\n"),
        ((rigwire_wire.REG_RUN, 2), ["--ahead", tail.hex(), "--mute"], "start", S.NO_ANSWER, tail,
         b"rigwire: no answer within 200 ms (5 bytes passed over)\n"),
        ((rigwire_wire.REG_RUN, 2), ["--damage"], "start", S.WRONG_ANSWER, start[:7] + bytes([start[7] ^ 1]),
         b"rigwire: answer with a bad CRC\n"),
        ((rigwire_wire.REG_RUN, 2), ["--ahead", stop.hex(), "--damage"], "start", S.WRONG_ANSWER,
         stop + start[:7] + bytes([start[7] ^ 1]), b"rigwire: answer is not the echo of the request\n"),
    ]
    read_line(0)
    for served, opts, line, status, answer, err in cases:
        slave = None
        if served:
            slave = subprocess.Popen([exe, os.path.join(here, "modbus_slave.py"), str(master_fd()),
                                      str(served[0]), str(served[1]), "/sys/class/gpio/gpio27/value",
                                      "--turn-round", str(TURN_ROUND)]
                                     + opts, stdout=subprocess.PIPE, pass_fds=(master_fd(),))
        try:
            if slave:
                equal(slave.stdout.readline(), b"ready\n", "the slave starts")
            poison_line()
            args = ["--confirm=200"] + FRAMES[line].args
            got, out, err_got, _ = run(args, statuses=(status,))
            what = f"pymodbus slave {served} {' '.join(opts)}, rigwire {' '.join(args)}"
            print(f"  {what}: status {got}, stdout tail {out[len(RPI_SETUP):]!r}, stderr {err_got!r}")
            equal(err_got, err, what + ": stderr")
            equal(out, RPI_SETUP + FRAMES[line].trace + (answer_line(answer) if answer else b""),
                  what + ": stdout")
        finally:
            if slave:
                slave.kill()
                slave.wait()
            read_line()


CASES = {
    "frames": ([], case_frames),
    "other_board": (["--issue", "Ubuntu 18.04.6 LTS \\n \\l\n"], case_other_board),
    "exported": (["--exported"], case_exported),
    "refused": ([], case_refused),
    "no_tty": (["--no-tty"], case_no_tty),
    "asked": ([], case_asked),
    "asked_off_board": (["--no-tty", "--no-issue"], case_asked),
    "untold_short_word": (["--issue", "Arch Linux \\r (\\l)\n"],
                          untold(RPI_SETUP + b"Unrecognizable\r\n" + UNTOLD)),
    "untold_leading_blank": (["--issue", " Raspbian GNU/Linux\n"],
                             untold(RPI_SETUP + b"Unrecognizable\r\n" + UNTOLD)),
    "untold_no_issue": (["--no-issue"], untold(b"USE_DEV_LIB \r\n" + UNTOLD)),
    "chip_512": (["--chip", "512:58:pinctrl-bcm2711", "--chip", "570:8:raspberrypi-exp-gpio",
                  "--pins", "539 534"], chip_case(539, 534)),
    "chip_446": (["--chip", "504:8:9030000.pl061", "--chip", "446:58:pinctrl-bcm2711",
                  "--pins", "473 468"], chip_case(473, 468)),
    "chip_0": (["--chip", "0:54:pinctrl-bcm2835", "--chip", "504:8:raspberrypi-exp-gpio"],
               chip_case(27, 22)),
    "chip_none": (["--chip", "512:8:9030000.pl061"], chip_case(27, 22)),
    "line_missing": (["--chip", "512:58:pinctrl-bcm2711", "--pins", "534"], case_line_missing),
    "gpio_refused": (["--chip", "512:58:pinctrl-bcm2711", "--pins", "539 534"], case_gpio_refused),
    "serial_refused": (["--no-tty"], case_serial_refused),
    "already_output": ([], case_already_output),
    "signals": ([], case_signals),
    "piped_order": (["--chip", "512:58:pinctrl-bcm2711", "--pins", "534"], case_piped_order),
    "lock_waits": ([], case_lock_waits),
    "two_at_once": ([], case_two_at_once),
    "back_to_back": ([], case_back_to_back),
    "closed_stdio": ([], case_closed_stdio),
    "closed_pipe": ([], case_closed_pipe),
    "held_lock": ([], case_held_lock),
    "stopped_output": ([], case_stopped_output),
    "stop_in_frame": ([], case_stop_in_frame),
    "frame_in_progress": ([], case_frame_in_progress),
    "confirm": ([], case_confirm),
    "confirm_local_echo": ([], case_confirm_local_echo),
    "confirm_signals": ([], case_confirm_signals),
    "confirm_not_through": (["--chip", "512:58:pinctrl-bcm2711", "--pins", "539 534"],
                            case_confirm_not_through),
    "confirm_pymodbus": ([], case_confirm_pymodbus),
}


def main():
    global RIGWIRE
    if len(sys.argv) == 5 and sys.argv[1] == "--inside":
        RIGWIRE, name = sys.argv[2], sys.argv[4]
        try:
            CASES[name][1]()
        except Failed as e:
            print(f"FAILED {name}: {e}", file=sys.stderr)
            return 1
        except Skipped as e:
            print(f"skipped {name}: {e}", file=sys.stderr)
            return SKIP
        print(f"passed {name}")
        return 0
    if sys.argv[1:] == ["--list"]:
        # CMake registers one test per name printed here; a case that is
        # written but not in CASES would never run, so it fails the listing.
        listed = {f for _, f in CASES.values()}
        unlisted = [n for n, f in globals().items() if n.startswith("case_") and f not in listed]
        if unlisted:
            print(f"not in CASES: {' '.join(unlisted)}", file=sys.stderr)
            return 1
        print("\n".join(CASES))
        return 0
    if len(sys.argv) != 4 or sys.argv[3] not in CASES:
        print(__doc__ + "cases: " + " ".join(CASES), file=sys.stderr)
        return 2
    rigwire, fakeboard, name = sys.argv[1:]
    if shutil.which("strace") is None:
        print("skipped: no strace here (scripts/install-deps.sh installs it)", file=sys.stderr)
        return SKIP
    cmd = [fakeboard] + CASES[name][0] + ["--", sys.executable, os.path.abspath(__file__),
                                           "--inside", os.path.abspath(rigwire), fakeboard, name]
    return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main())
