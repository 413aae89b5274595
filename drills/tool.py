#!/usr/bin/env python3
"""The drills' own helpers: a port holder, and readers of what a node's run
left behind. What the hostile hosts send is tests/rig/senders.py.

    tool.py hold PORT SECONDS READYFILE   hold UDP PORT without address reuse
    tool.py peerlog HOST OUTFILE          filter a node's log from stdin
    tool.py forged PATH                   does the layout hold the forge's
                                          payloads exactly?
    tool.py logtap OUTFILE                count a node's log from stdin, keep
                                          its lines cut short
    tool.py peak OUTFILE CMD...           run CMD, then write its peak
                                          resident KiB; CMD's exit status

Everything here is bounded in count and time and stops by itself.
"""
import os
import socket
import sys
import time

# The rig's shared scripts: the layout checker and the forge's payloads.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "rig"))


def hold(port, seconds, ready):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # No SO_REUSEADDR: the program that wants the port must be refused.
    s.bind(("0.0.0.0", int(port)))
    open(ready, "w").write(f"{time.time():.6f}\n")
    time.sleep(float(seconds))
    # Both sides of the close: on a loaded machine this process can be
    # descheduled right after it, and an attempt may take the port before
    # the second stamp is read.
    held_until = time.time()
    s.close()
    print(f"{held_until:.6f} {time.time():.6f}")


def peerlog(host, outfile):
    """Keeps every line but the per-datagram ones, and counts those by sender
    and payload size: a flood's log is too big to keep."""
    import re

    prefix = f"address: {host}, payload: ".encode()
    counts = {}
    lines = 0
    longest = 0
    with open(outfile, "wb") as out:
        for line in sys.stdin.buffer:
            lines += 1
            at = line.find(b"address: ")
            if at >= 0 and line.startswith(prefix, at):
                size = len(line) - at - len(prefix) - 1
                # A payload too long to show whole is cut, its size named.
                cut = re.search(rb"\xe2\x80\xa6 \((\d+) bytes\)\n?$", line)
                if cut:
                    size = int(cut.group(1))
                longest = max(longest, size)
                kind = "0" if size == 0 else "65507" if size == 65507 else "other"
                counts[kind] = counts.get(kind, 0) + 1
            else:
                out.write(line)
                out.flush()
        summary = " ".join(f"{k}={v}" for k, v in sorted(counts.items()))
        out.write(f"PEERLOG lines={lines} from-{host}: {summary} longest={longest}\n".encode())


def forged(path):
    # The payloads hold a NUL, which no command line carries to the layout
    # checker: its reading of the file, with the set of names the forge
    # sent.
    import layout_check
    from senders import HOSTILE

    try:
        doc = layout_check.read(path)
    except Exception as e:
        print(f"unreadable layout: {e}")
        return 1
    names = {layout_check.key(c["name"]) for c in doc.get("camera") or []}
    kept = [p for p in HOSTILE if p in names]
    print(f"kept exactly: {len(kept)} of {len(HOSTILE)}")
    return 0 if len(kept) == len(HOSTILE) else 1


def logtap(outfile):
    """Keeps every line cut to 1 KiB and counts, over the whole stream, the
    bytes a terminal or a log reader would act on, and the lines that say
    how a scan ended."""
    import re

    keep = 1024
    ended = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Found (\d+) other computers$")
    c0 = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]")
    c1 = re.compile("[\x80-\x9f]")
    n = {"bytes": 0, "lines": 0, "longest": 0, "esc": 0, "cr": 0, "c0": 0, "c1": 0, "badutf8": 0}
    found = []
    with open(outfile, "wb") as out:
        for line in sys.stdin.buffer:
            n["bytes"] += len(line)
            n["lines"] += 1
            n["longest"] = max(n["longest"], len(line))
            n["esc"] += line.count(b"\x1b")
            n["cr"] += line.count(b"\r")
            n["c0"] += len(c0.findall(line))
            try:
                n["c1"] += len(c1.findall(line.decode()))
            except UnicodeDecodeError:
                n["badutf8"] += 1
            m = ended.match(line.rstrip(b"\n"))
            if m:
                found.append(m.group(1).decode())
            body = line if len(line) <= keep else line[:keep] + b"...[cut, %d bytes]\n" % len(line)
            out.write(body)
            out.flush()
        summary = " ".join(f"{k}={v}" for k, v in n.items())
        out.write(f"LOGTAP {summary} found={','.join(found) or '-'}\n".encode())


def peak(outfile, *cmd):
    """Polling a process's VmHWM misses what it takes in its last moments
    (writing the layout, right before it ends); its parent learns it all.
    The child's pid goes to OUTFILE.pid (written whole, then renamed), so the
    drill finds the process by the pid its launcher knows, not by a path
    read back through /proc, which names another file inside a chroot."""
    import signal

    pid = os.fork()
    if pid == 0:
        try:
            os.execv(cmd[0], cmd)
        finally:
            os._exit(127)
    open(outfile + ".pid.tmp", "w").write(f"{pid}\n")
    os.rename(outfile + ".pid.tmp", outfile + ".pid")
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda s, _: os.kill(pid, s))
    _, status, ru = os.wait4(pid, 0)
    open(outfile, "w").write(f"{ru.ru_maxrss}\n")
    # Its CPU seconds (user + system) beside, for figures per datagram.
    open(outfile + ".cpu", "w").write(f"{ru.ru_utime + ru.ru_stime:.3f}\n")
    return os.waitstatus_to_exitcode(status) % 256 if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    rc = {"hold": hold, "peerlog": peerlog, "forged": forged, "logtap": logtap,
          "peak": peak}[cmd](*args)
    sys.exit(rc or 0)


if __name__ == "__main__":
    main()
