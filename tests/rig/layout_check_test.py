#!/usr/bin/env python3
"""layout_check.py's --form verdicts on small layout files: the form the
writer uses passes, also with a key more; each departure from it fails.
Status 77 when this Python has no yaml module."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import yaml  # noqa: F401
except ImportError:
    print("SKIP: no yaml module in this Python")
    sys.exit(77)
import layout_check

CAMS = {"camera-02": "10.0.0.2", "camera-05\r": "10.0.0.5"}
C2 = "- name: camera-02\n  ip: 10.0.0.2\n"
C5 = '- name: "camera-05\\r"\n  ip: 10.0.0.5\n'
GOOD = "control: 10.0.0.1\ncamera:\n" + C2 + C5 + "\n"

CASES = [
    ("as written", GOOD, True),
    ("a key more, at the top and in an entry", "control: 10.0.0.1\ncamera:\n" + C2 + C5 +
     "  role: x\nsite: a\n\n", True),
    ("no empty line at the end", GOOD[:-1], False),
    ("two empty lines at the end", GOOD + "\n", False),
    ("control quoted", GOOD.replace("control: 10.0.0.1", 'control: "10.0.0.1"'), False),
    ("plain name quoted", GOOD.replace("name: camera-02", 'name: "camera-02"'), False),
    ("other escape for the same name", GOOD.replace("\\r", "\\x0d"), False),
    ("ip quoted", GOOD.replace("ip: 10.0.0.2", 'ip: "10.0.0.2"'), False),
    ("indented list", GOOD.replace("- ", "  - ").replace("\n  ip", "\n    ip"), False),
    ("flow list", 'control: 10.0.0.1\ncamera: [{name: camera-02, ip: 10.0.0.2}, '
     '{name: "camera-05\\r", ip: 10.0.0.5}]\n\n', False),
    ("camera before control", "camera:\n" + C2 + C5 + "control: 10.0.0.1\n\n", False),
    ("ip before name", GOOD.replace(C2, "- ip: 10.0.0.2\n  name: camera-02\n"), False),
    ("document marker", "---\n" + GOOD, False),
]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "net.yaml")
        for name, text, ok in CASES:
            with open(path, "w") as f:
                f.write(text)
            bad, _ = layout_check.problems(path, "10.0.0.1", CAMS, form=True)
            if (not bad) != ok:
                failed += 1
                print(f"FAIL {name}: {'passed' if not bad else bad}")
    print(f"layout_check_test: {len(CASES)} cases, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
