"""Reads the log of `strace -f -o LOG` as the rigwire suites write it: time
stamps of -tt (HH:MM:SS.micro) or -ttt (seconds since the epoch), strings
with or without -x/-xx.

A call split over two lines (`<unfinished ...>`, then `<... NAME resumed>`)
becomes one. Every call knows the line its start and its end stand on, so a
reader can judge the order of events by the log's lines rather than by the
times strace gave them, and the path its descriptor names in its process.
"""
import os
import re

# pid, time stamp, the rest
LINE = re.compile(r"^(\d+) +(?:(\d+):(\d+):(\d+\.\d+)|(\d+\.\d+)) (.*)$")
WHOLE = re.compile(r"^(\w+)\((.*)\) += (-?\w+|\?)(.*)$")
UNFINISHED = " <unfinished ...>"
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
ENDED = re.compile(r"^\+\+\+ (?:exited|killed)")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|[0-7]{1,3}|.)", re.S)
NAMED = {b"n": b"\n", b"r": b"\r", b"t": b"\t", b"v": b"\v", b"f": b"\f",
         b"a": b"\a", b"b": b"\b", b"e": b"\x1b"}


def unquote(text):
    """The bytes an strace string (without its quotes) stands for."""
    def one(m):
        e = m[1]
        if e[:1] == b"x":
            return bytes([int(e[1:], 16)])
        if e[:1].isdigit():
            return bytes([int(e, 8) & 0xFF])
        return NAMED.get(e, e)
    return ESCAPE.sub(one, text.encode("latin-1"))


class Call:
    """One system call of one process. name, args (the text between the
    parentheses) and ret (the returned text: a number, a name or "?");
    t is the time strace gave its start; begun and ended are the log's line
    numbers (from 0) of its start and its end; path is the file its
    descriptor (or, for openat, its path argument) names; data the bytes of
    a write."""

    def __init__(self, pid, t, name, args, ret, begun, ended):
        self.pid, self.t, self.name, self.args, self.ret = pid, t, name, args, ret
        self.begun, self.ended = begun, ended
        self.path = None
        self.data = None

    def __repr__(self):
        return f"{self.t:.6f} {self.pid} {self.name}({self.path or self.args[:60]}) = {self.ret}"


class Exit:
    """A process's end: the log's line number and time stamp."""

    def __init__(self, line, t):
        self.line, self.t = line, t


def read(log):
    """Returns the completed calls in the order the log finishes them, and
    per pid the Exit of every process whose end the log shows."""
    calls, exits, pending, fds = [], {}, {}, {}
    with open(log, encoding="latin-1") as f:
        for n, raw in enumerate(f):
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid = int(m[1])
            t = float(m[5]) if m[5] else int(m[2]) * 3600 + int(m[3]) * 60 + float(m[4])
            rest = m[6]
            if ENDED.match(rest):
                exits[pid] = Exit(n, t)
                continue
            if rest.endswith(UNFINISHED):
                pending[pid] = (t, n, rest[: -len(UNFINISHED)].rstrip())
                continue
            begun = n
            r = RESUMED.match(rest)
            if r:
                if pid not in pending:
                    continue
                t, begun, head = pending.pop(pid)
                rest = head + r[2]
            c = WHOLE.match(rest)
            if not c:
                continue
            call = Call(pid, t, c[1], c[2], c[3], begun, n)
            table = fds.setdefault(pid, {})
            first = call.args.split(",")[0]
            if call.name == "openat":
                s = STRING.search(call.args)
                call.path = unquote(s[1]).decode("utf-8", "replace") if s else None
                if call.ret.isdigit():
                    table[int(call.ret)] = call.path
            elif first.isdigit():
                call.path = table.get(int(first))
                if call.name == "close":
                    table.pop(int(first), None)
                if call.name == "write":
                    s = STRING.search(call.args)
                    call.data = unquote(s[1]) if s else None
            calls.append(call)
    return calls, exits


def traced_env():
    """The environment for a run under strace. LeakSanitizer cannot work
    under ptrace and fails the run; the rest of a sanitizer build's checks
    still do, and end with a status of their own so that they cannot pass
    for rigwire's 1."""
    env = dict(os.environ)
    for name, extra in (("ASAN_OPTIONS", "detect_leaks=0:exitcode=86"),
                        ("UBSAN_OPTIONS", "exitcode=86"), ("TSAN_OPTIONS", "exitcode=86")):
        env[name] = (env.get(name, "") + ":" + extra).lstrip(":")
    return env
