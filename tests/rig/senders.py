#!/usr/bin/env python3
"""Helpers the drills run inside test hosts, or on what the hosts left behind.

    senders.py hold PORT SECONDS READYFILE   hold UDP PORT without address reuse
    senders.py flood IFADDR SECONDS MAXCOUNT announce junk to the group at full speed
    senders.py peerlog HOST OUTFILE          filter a node's log from stdin
    senders.py addrs DEV COUNT               `ip -batch` lines adding the extra
                                             source addresses 1..COUNT to DEV
    senders.py sources TARGET COUNT PID      one 65,000-byte "camera" datagram
                                             from each extra address
    senders.py blast TARGET COUNT SIZE PID   COUNT datagrams of SIZE bytes
                                             (both send each datagram once the
                                             node PID has drained the last one)
    senders.py forge TARGET SECONDS          hostile payloads, each from its own
                                             extra address, again and again
    senders.py forged PATH                   does the layout hold them exactly?
    senders.py logtap OUTFILE                count a node's log from stdin, keep
                                             its lines cut short
    senders.py peak OUTFILE CMD...           run CMD, then write its peak
                                             resident KiB; CMD's exit status

Everything here is bounded in count and time and stops by itself.
"""
import socket
import sys
import time

GROUP, PORT = "239.255.255.250", 19999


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


def flood(ifaddr, seconds, maxcount):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    # Printable, so that each one is a single line of the node's log.
    big = bytes(33 + i % 94 for i in range(65507))
    # Mostly small junk, with empty and maximum-sized datagrams among it;
    # the first one is empty, so that is what the listener keeps for us.
    sizes = {"0": b"", "65507": big}
    sent = {"0": 0, "65507": 0, "small": 0, "failed": 0}
    end = time.monotonic() + float(seconds)
    n = 0
    while n < int(maxcount) and (n & 255 or time.monotonic() < end):
        kind = "0" if n % 16 == 0 else "65507" if n % 64 == 1 else "small"
        data = sizes[kind] if kind in sizes else b"flood %d" % n
        try:
            s.sendto(data, (GROUP, PORT))
            sent[kind] += 1
        except OSError:
            sent["failed"] += 1
        n += 1
    print(" ".join(f"{k}={v}" for k, v in sent.items()))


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


# Extra source addresses on the flooding host: in the rig's /16 but clear of
# its hosts' own addresses, which end at 10.201.3.232 (host 1000).
def extra_addr(j):
    return f"10.201.{100 + (j - 1) // 250}.{1 + (j - 1) % 250}"


def addrs(dev, count):
    for j in range(1, int(count) + 1):
        print(f"addr add {extra_addr(j)}/16 dev {dev}")


def send_from(j, target, data):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        s.bind((extra_addr(j), 0))
        s.sendto(data, (target, PORT))
        return True
    except OSError:
        return False
    finally:
        s.close()


class Drained:
    """Waits until the sockets of process PID on the port hold nothing
    unread: a receive buffer holds only about three of these datagrams, and
    what the flood measures is what the node does with those it takes, not
    how many a full buffer refuses. Gives up after a second (counted), so a
    node that stops reading is still flooded."""

    def __init__(self, pid):
        self.path = f"/proc/{pid}/net/udp"
        self.port = f":{PORT:04X}"
        self.waited_out = 0

    def queued(self):
        try:
            rows = open(self.path).read().splitlines()[1:]
        except OSError:
            return 0  # the node has ended
        total = 0
        for row in rows:
            f = row.split()
            if f[1].endswith(self.port):
                total += int(f[4].split(":")[1], 16)
        return total

    def wait(self):
        end = time.monotonic() + 1
        while self.queued():
            if time.monotonic() > end:
                self.waited_out += 1
                return
            time.sleep(0.0002)


def sources(target, count, pid):
    # Printable, so that before a fix each one is a single line of the log.
    data = b"camera" + bytes(33 + i % 94 for i in range(65000 - 6))
    drained = Drained(pid)
    sent = failed = 0
    for j in range(1, int(count) + 1):
        drained.wait()
        if send_from(j, target, data):
            sent += 1
        else:
            failed += 1
    print(f"sources={count} sent={sent} failed={failed} bytes={len(data)} undrained={drained.waited_out}")


def blast(target, count, size, pid):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    data = bytes(33 + i % 94 for i in range(int(size)))
    drained = Drained(pid)
    sent = failed = 0
    for _ in range(int(count)):
        drained.wait()
        try:
            s.sendto(data, (target, PORT))
            sent += 1
        except OSError:
            failed += 1
    print(f"sent={sent} failed={failed} bytes={size} undrained={drained.waited_out}")


# Each begins like an identity the layout keeps, then tries to act on a log
# reader or a terminal. Line feed and carriage return forge a line that says
# the scan ended with 6 peers; the rest are terminal escapes, a C1 control,
# invalid UTF-8, a NUL and backspaces.
STAMP = "2026/12/20 12:00:00"
FORGED = b"Found 6 other computers"
HOSTILE = [
    b"camera-lf\n" + STAMP.encode() + b" " + FORGED,
    b"camera-cr\r" + STAMP.encode() + b" " + FORGED,
    b"camera-esc\x1b[2J\x1b[31mred\x1b]0;title\x07",
    b"camera-csi\xc2\x9b31m",
    b"camera-utf8\xff\xfe\xc3",
    b"camera-nul\x00\x7f",
    b"camera-bs\x08\x08\x08\x08\x08\x08\x08\x08\x08\x08ok",
]


def forge(target, seconds):
    end = time.monotonic() + float(seconds)
    rounds = 0
    while time.monotonic() < end:
        for j, data in enumerate(HOSTILE, 1):
            send_from(j, target, data)
        rounds += 1
        time.sleep(0.2)
    print(f"payloads={len(HOSTILE)} rounds={rounds}")


def forged(path):
    # The payloads hold a NUL, which no command line carries to the layout
    # checker: its reading of the file, with the set of names kept here.
    import os

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import layout_check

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
    import os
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
    rc = {"hold": hold, "flood": flood, "peerlog": peerlog, "addrs": addrs,
          "sources": sources, "blast": blast, "forge": forge, "forged": forged,
          "logtap": logtap, "peak": peak}[cmd](*args)
    sys.exit(rc or 0)


if __name__ == "__main__":
    main()
