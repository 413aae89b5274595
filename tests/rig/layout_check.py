#!/usr/bin/env python3
"""Is a layout file rigscout wrote the one expected?

    layout_check.py [--among | --form] PATH CONTROL [NAME=IP ...]

Prints "complete: ..." and exits 0 when PATH names CONTROL as the control
node and exactly these cameras (--among: these and maybe others; --form:
exactly these, and the file also laid out line by line as rigscout writes
it); otherwise prints what differs and exits 1. Importable: problems() is
the same check for a reader that has many layouts to judge.
"""
import json
import os
import re
import sys

# A name the emitter writes as it is; any other it writes double-quoted.
PLAIN = re.compile(r"[A-Za-z0-9._-]+")


def read(path):
    """The parsed layout, or raises what made it unreadable."""
    import yaml

    return yaml.safe_load(open(path, "rb").read().decode())


def key(name):
    """A camera's name as bytes: the layout writes a name that is not UTF-8
    as !!binary, and the command line hands over any bytes but NUL."""
    return name if isinstance(name, bytes) else os.fsencode(name)


def shown(names):
    return sorted(n.decode(errors="backslashreplace") for n in names)


def form_problems(raw, control, cams):
    lines = raw.split("\n")
    bad = []
    if lines[0] != f"control: {control}":
        bad.append(f"first line {lines[0]!r}")
    if lines[1:2] != ["camera:"]:
        bad.append(f"second line {lines[1:2]!r}")
    if not raw.endswith("\n\n") or raw.endswith("\n\n\n"):
        bad.append("not one empty line at the end")
    body = lines[2:-2]
    if len(body) != 2 * len(cams):
        return bad + [f"{len(body)} camera lines for {len(cams)} cameras"]
    written = {}
    for k in range(0, len(body), 2):
        written[body[k]] = body[k + 1]
    for name, ip in cams.items():
        shown = name if PLAIN.fullmatch(name) else json.dumps(name)
        if written.get(f"- name: {shown}") != f"  ip: {ip}":
            bad.append(f"no lines '- name: {shown}' and '  ip: {ip}'")
    return bad


def problems(path, control, cams, among=False, form=False):
    """What is wrong with the layout at PATH (empty when nothing), and a
    summary of what it holds."""
    try:
        doc = read(path)
    except Exception as e:  # a broken or missing file is a finding, not a crash
        return [f"unreadable layout: {e}"], ""
    got = doc.get("camera") or []
    got_cams = {key(c["name"]): c["ip"] for c in got}
    want = {key(n): a for n, a in cams.items()}
    bad = []
    if doc.get("control") != control:
        bad.append(f"control {doc.get('control')!r}, want {control!r}")
    if among:
        missing = shown(n for n, a in want.items() if got_cams.get(n) != a)
        if missing:
            bad.append(f"cameras missing {missing}")
        return bad, f"control + {len(cams)} cameras among {len(got)}"
    if got_cams != want or len(got) != len(want):
        missing = shown(set(want) - set(got_cams))
        extra = shown(set(got_cams) - set(want))
        bad.append(f"cameras missing {missing} extra {extra}")
    if form and not bad:
        bad += form_problems(open(path, "rb").read().decode(), control, cams)
    return bad, f"control + {len(got_cams)} cameras"


def main(argv):
    among = form = False
    while argv and argv[0] in ("--among", "--form"):
        among, form = among or argv[0] == "--among", form or argv[0] == "--form"
        argv = argv[1:]
    if len(argv) < 2 or (among and form):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    path, control, *pairs = argv
    cams = dict(p.split("=", 1) for p in pairs)
    bad, summary = problems(path, control, cams, among, form)
    print("; ".join(bad) if bad else f"complete: {summary}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
