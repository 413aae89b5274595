#!/usr/bin/env python3
"""Is a layout file rigscout wrote the one expected?

    layout_check.py [--among | --form] PATH CONTROL [NAME=IP ...]

Prints "complete: ..." and exits 0 when PATH names CONTROL as the control
node and exactly these cameras (--among: these and maybe others; --form:
exactly these, and the file also in the form rigscout writes, as
form_problems() reads it); otherwise prints what differs and exits 1.
Importable: problems() is the same check for a reader that has many
layouts to judge.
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


def spelled(raw, node):
    """The text of node as the file spells it."""
    return raw[node.start_mark.index:node.end_mark.index]


def form_problems(raw, control, cams):
    """How the file departs from the form rigscout writes: a block mapping
    from the first line on, "control" as a plain scalar before "camera", an
    indentless block list of block mappings, each "name" (plain when it can
    be, else as JSON spells it) before a plain "ip", and one empty line at
    the end. Keys are found by name, so a key more fails nothing here."""
    import yaml

    bad = []
    if not raw.endswith("\n\n") or raw.endswith("\n\n\n"):
        bad.append("not one empty line at the end")
    root = yaml.compose(raw)
    if not isinstance(root, yaml.MappingNode) or root.flow_style or \
            (root.start_mark.line, root.start_mark.column) != (0, 0):
        return bad + ["not a block mapping from the first line on"]
    keys = [k.value for k, _ in root.value]
    top = dict((k.value, v) for k, v in root.value)
    if "control" not in top or "camera" not in top:
        return bad + [f"keys {keys}"]
    if keys.index("control") > keys.index("camera"):
        bad.append(f"keys in the order {keys}")
    if top["control"].style is not None or spelled(raw, top["control"]) != control:
        bad.append(f"control spelled {spelled(raw, top['control'])!r}")
    seq = top["camera"]
    if not isinstance(seq, yaml.SequenceNode) or seq.flow_style or seq.start_mark.column != 0:
        return bad + [f"camera not an indentless block list: {spelled(raw, seq)!r}"]
    for item in seq.value:
        fields = dict((k.value, v) for k, v in item.value) if isinstance(item, yaml.MappingNode) else {}
        order = [k.value for k, _ in item.value] if fields else []
        if item.flow_style or "name" not in fields or "ip" not in fields or \
                order.index("name") > order.index("ip"):
            bad.append(f"camera entry {spelled(raw, item)!r}")
            continue
        name, ip = fields["name"], fields["ip"]
        if not name.tag.endswith(":binary"):
            want = name.value if PLAIN.fullmatch(name.value) else json.dumps(name.value)
            if spelled(raw, name) != want:
                bad.append(f"name spelled {spelled(raw, name)!r}, want {want!r}")
        if ip.style is not None:
            bad.append(f"ip spelled {spelled(raw, ip)!r}")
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
