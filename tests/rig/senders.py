#!/usr/bin/env python3
"""What hostile or crowded test hosts send, shared by every suite that runs a
rig (the drills, the e2e suites): each runs inside a host of the rig.

    senders.py addrs DEV COUNT               `ip -batch` lines adding the extra
                                             source addresses 1..COUNT to DEV
    senders.py flood IFADDR SECONDS MAXCOUNT announce junk to the group at full speed
    senders.py sources TARGET COUNT PID      one 65,000-byte "camera" datagram
                                             from each extra address
    senders.py blast TARGET COUNT SIZE PID   COUNT datagrams of SIZE bytes
                                             (both send each datagram once the
                                             node PID has drained the last one)
    senders.py forge TARGET SECONDS          hostile payloads, each from its own
                                             extra address, again and again
    senders.py chorus TARGET COUNT SECONDS   "camera-J" from each extra address
                                             J, round after round; "ready" once
                                             all are bound
    senders.py seals IFADDR TARGET SIZE RATE SOURCES SECONDS [PID]
                                             forged seals of SIZE bytes (46 and
                                             up) with the key id copied from the
                                             first sealed announcement heard on
                                             IFADDR and random tags, RATE a
                                             second (0: as fast as it goes), from
                                             IFADDR (SOURCES 0) or from extra
                                             addresses 1..SOURCES in turn, until
                                             SECONDS pass, the node PID ends or
                                             a SIGTERM comes; "flooding" once it
                                             has the id (IFADDR/ID: use key id
                                             ID, 8 hex digits, unheard)
    senders.py ticker IFADDR SECONDS PREFIX  "PREFIX-N" to the group ten times a
                                             second, N the whole seconds since
                                             it began: a peer that is news to
                                             every scan, so that a retrying
                                             node logs each attempt
    senders.py churn DEV ADDR RATE SECONDS [OUT]
                                             DEV's address ADDR (/16) replaced by
                                             a new one RATE times a second, for
                                             SECONDS; OUT, when given, holds
                                             "CHANGES SECONDS" so far

The extra addresses must be on the host first (addrs). Everything here is
bounded in count and time and stops by itself. Python code may import it
for extra_addr, send_from and the hostile payloads.
"""
import os
import socket
import sys
import time


def _wire_facts():
    """The discovery group and port, as riglib.sh's rig_wire_facts exports
    them from the build's rig_wire.env (the engine's wire.h)."""
    try:
        return os.environ["RIG_GROUP4"], int(os.environ["RIG_PORT"])
    except (KeyError, ValueError):
        sys.exit("senders.py: RIG_GROUP4 and RIG_PORT unset: run under riglib.sh's rig_wire_facts")


GROUP, PORT = _wire_facts()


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


def chorus(target, count, seconds):
    """More live hosts than one scan keeps: every source repeats its own
    "camera-J", so each scan of the node meets them all again."""
    import resource

    n = int(count)
    # A socket per source, bound once, and some to spare.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (n + 64, max(hard, n + 64)))
    dest = (target, PORT)
    socks = []
    for j in range(1, n + 1):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((extra_addr(j), 0))
        socks.append((s, b"camera-%d" % j))
    print("ready", flush=True)
    end = time.monotonic() + float(seconds)
    rounds = failed = 0
    while time.monotonic() < end:
        for i, (s, data) in enumerate(socks):
            try:
                s.sendto(data, dest)
            except OSError:
                failed += 1
            if i % 50 == 49:  # in bursts the receive buffer holds
                time.sleep(0.001)
        rounds += 1
        time.sleep(0.02)
    print(f"sources={n} rounds={rounds} failed={failed}")


# The sealed datagram's frame, as the rig's nodes send it: "\nrsk",
# version 1, key id, address length and address, text, 32-byte tag.
SEAL_MAGIC = b"\nrsk\x01"


def copy_key_id(ifaddr, seconds=20.0):
    """The key id of the first sealed announcement heard on the group at
    ifaddr; the id names the rig's key without telling anything of it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton(ifaddr))
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            try:
                d = s.recv(70000)
            except socket.timeout:
                break
            if d.startswith(SEAL_MAGIC) and len(d) >= 46:
                return d[5:9]
    finally:
        s.close()
    return None


def seals(ifaddr, target, size, rate, sources, seconds, pid=None):
    """A host without the key copies the rig's key id and sends seals that
    carry it, each sealed for the address it comes from (so only the tag
    can refuse it) with a random tag: every one costs the node an HMAC
    unless its rule spares it."""
    import os
    import random
    import signal
    import struct

    size, rate, sources = int(size), float(rate), int(sources)
    # IFADDR/ID: that key id, without listening (for an unkeyed rig).
    ifaddr, _, given = ifaddr.partition("/")
    keyid = bytes.fromhex(given) if given else copy_key_id(ifaddr)
    if keyid is None:
        print("seals: no sealed announcement heard", flush=True)
        return 1
    text = b"camera-" + b"f" * max(0, size - 46 - 7)
    text = text[: max(0, size - 46)]
    addrs = [ifaddr] if sources == 0 else [extra_addr(j) for j in range(1, sources + 1)]
    heads = [SEAL_MAGIC + keyid + b"\x04" + socket.inet_aton(a) + text for a in addrs]
    # One socket; each datagram's source address set by IP_PKTINFO.
    pktinfo = getattr(socket, "IP_PKTINFO", 8)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    anc = [[(socket.IPPROTO_IP, pktinfo, struct.pack("@i4s4s", 0, socket.inet_aton(a), bytes(4)))]
           for a in addrs]
    dest = (target, PORT)
    rnd = random.Random(os.getpid())
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(1))
    print(f"flooding keyid={keyid.hex()}", flush=True)
    start = time.monotonic()
    end = start + float(seconds)
    sent = failed = i = 0
    alive = f"/proc/{pid}" if pid else None
    while True:
        now = time.monotonic()
        if now >= end or stopped or (alive and not os.path.exists(alive)):
            break
        due = int((now - start) * rate) + 1 if rate > 0 else sent + failed + 256
        while sent + failed < due:
            k = i % len(heads)
            i += 1
            try:
                s.sendmsg([heads[k], rnd.randbytes(32)], anc[k], 0, dest)
                sent += 1
            except OSError:
                failed += 1
        if rate > 0:
            time.sleep(0.002)
    took = time.monotonic() - start
    print(f"seals size={size} sources={max(sources, 1)} sent={sent} failed={failed} "
          f"seconds={took:.1f} rate={sent / took if took else 0:.0f}/s keyid={keyid.hex()}", flush=True)


def ticker(ifaddr, seconds, prefix):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    start = time.monotonic()
    print("ready", flush=True)
    while time.monotonic() - start < float(seconds):
        s.sendto(b"%s-%d" % (prefix.encode(), int(time.monotonic() - start)), (GROUP, PORT))
        time.sleep(0.1)


def churn(dev, addr, rate, seconds, out=None):
    """A node whose address keeps moving: each new address is added before
    the one it replaces goes, so the host is never without one."""
    import os
    import subprocess

    rate, seconds = int(rate), float(seconds)
    ip = subprocess.Popen(["ip", "-batch", "-"], stdin=subprocess.PIPE, text=True)
    prev, k, start = addr, 0, time.monotonic()
    try:
        while time.monotonic() - start < seconds:
            due = int((time.monotonic() - start) * rate)
            lines = []
            while k < due:
                new = f"10.201.{100 + k // 250 % 100}.{k % 250 + 1}"
                lines.append(f"addr add {new}/16 dev {dev}\naddr del {prev}/16 dev {dev}\n")
                prev, k = new, k + 1
            ip.stdin.write("".join(lines))
            ip.stdin.flush()
            if out:
                with open(out + ".tmp", "w") as f:
                    f.write(f"{k} {time.monotonic() - start:.3f}\n")
                os.replace(out + ".tmp", out)
            time.sleep(0.005)
    finally:
        ip.stdin.close()
        ip.wait()


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    rc = {"addrs": addrs, "flood": flood, "sources": sources, "blast": blast,
          "forge": forge, "chorus": chorus, "seals": seals, "ticker": ticker,
          "churn": churn}[cmd](*args)
    sys.exit(rc or 0)


if __name__ == "__main__":
    main()
