#!/usr/bin/env python3
"""Helpers the drills run inside test hosts, or on what the hosts left behind.

    tool.py hold PORT SECONDS READYFILE   hold UDP PORT without address reuse
    tool.py flood IFADDR SECONDS MAXCOUNT announce junk to the group at full speed
    tool.py layout PATH CONTROL [NAME=IP ...]   is the layout file exactly this?
    tool.py peerlog HOST OUTFILE          filter a node's log from stdin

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


def layout(path, control, *cams):
    import yaml

    try:
        doc = yaml.safe_load(open(path, "rb").read().decode())
    except Exception as e:  # a broken file is a finding, not a crash
        print(f"unreadable layout: {e}")
        return 1
    want_cams = dict(c.split("=", 1) for c in cams)
    got_cams = {c["name"]: c["ip"] for c in (doc.get("camera") or [])}
    bad = []
    if doc.get("control") != control:
        bad.append(f"control {doc.get('control')!r}, want {control!r}")
    if got_cams != want_cams or len(doc.get("camera") or []) != len(want_cams):
        missing = sorted(set(want_cams) - set(got_cams))
        extra = sorted(set(got_cams) - set(want_cams))
        bad.append(f"cameras missing {missing} extra {extra}")
    print("; ".join(bad) if bad else f"complete: control + {len(got_cams)} cameras")
    return 1 if bad else 0


def peerlog(host, outfile):
    """Keeps every line but the per-datagram ones, and counts those by sender
    and payload size: a flood's log is too big to keep."""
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
                longest = max(longest, size)
                kind = "0" if size == 0 else "65507" if size == 65507 else "other"
                counts[kind] = counts.get(kind, 0) + 1
            else:
                out.write(line)
                out.flush()
        summary = " ".join(f"{k}={v}" for k, v in sorted(counts.items()))
        out.write(f"PEERLOG lines={lines} from-{host}: {summary} longest={longest}\n".encode())


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    rc = {"hold": hold, "flood": flood, "layout": layout, "peerlog": peerlog}[cmd](*args)
    sys.exit(rc or 0)


if __name__ == "__main__":
    main()
