#!/usr/bin/env python3
"""The drills as the prose lists them: drills/run's header ("Drills (short
form | long form):", one "#   NAME  what" per drill) and HACKING.md's
paragraph on drills/run ("`NAME` (what)" per drill) must name exactly the
drills that `drills/run --list` gives, every drill_* function of the
script. A drill added without its line in either, or a line left for a
drill that is gone, fails here, naming the place.

    docs_check.py [ROOT]     # the top of the tree (default: this file's ..)
"""
import os
import re
import subprocess
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
run = os.path.join(root, "drills", "run")
table = subprocess.run(["bash", run, "--list"], check=True, capture_output=True, text=True).stdout.split()

header = []
with open(run) as f:
    inside = False
    for line in f:
        if line.startswith("# Drills ("):
            inside = True
        elif inside and not line.startswith("#"):
            break
        elif inside:
            m = re.match(r"#   ([a-z][a-z0-9_]*)\s", line)
            if m:
                header.append(m.group(1))

with open(os.path.join(root, "HACKING.md")) as f:
    readme = f.read()
m = re.search(r"^`drills/run \[.*?(?=\n\n)", readme, re.S | re.M)
paragraph = m.group(0) if m else ""
readme_list = re.findall(r"`([a-z][a-z0-9_]*)`\s+\(", paragraph)

failed = False
for place, names in (("drills/run's header", header), ("HACKING.md's paragraph on drills/run", readme_list)):
    missing = [d for d in table if d not in names]
    extra = [d for d in names if d not in table]
    twice = sorted({d for d in names if names.count(d) > 1})
    for what, ds in (("lacks the drill(s)", missing), ("names drill(s) drills/run has not", extra),
                     ("names twice", twice)):
        if ds:
            print(f"{place} {what}: {' '.join(ds)}")
            failed = True
if not table:
    print("drills/run --list gave no drill")
    failed = True
print("FAIL" if failed else f"ok: {len(table)} drills, named in the header and HACKING.md")
sys.exit(1 if failed else 0)
