#!/usr/bin/env python3
"""Checks that rigwire's prose follows its command table.

    rigwire_prose.py RIGWIRE SOURCE_DIR

The table is taken from the built program (RIGWIRE --help prints the usage
line and one line per command of request_commands, which it touches no
hardware to do). Every place of the manual page, the README, the node's
README (packaging/doc/rigwire.md), packaging/README.md and the Debian
package description that lists the commands must list exactly the table's,
in its order, and say what each writes where it says so; the usage line
they quote must be the program's, and each option of it must be shown. The serial device and baud they name
must be those of rigwire/wire.h. The exit statuses that --help lists (the
program's one table) are those of the manual's EXIT STATUS and of the
package README's table. A place that is reworded so that its
pattern no longer finds it fails too: the pattern is to follow it here.
Exit status 0 passed, 1 failed (each finding on stderr)."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rigwire_status  # noqa: E402
import rigwire_wire  # noqa: E402

# "  set VALUE       writes VALUE (0 to 65535) into register 0x2001"
HELP_COMMAND = re.compile(r"^  (\w+)( VALUE)? +writes (0x[0-9a-f]{4}|VALUE) .*into register (0x[0-9a-f]{4})$")

failures = []


def fail(where, what):
    failures.append(f"{where}: {what}")


def table_from(rigwire):
    """Returns (usage line, [(name, takes_value, value text, register)])."""
    out = subprocess.run([rigwire, "--help"], capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    commands = []
    for line in lines:
        m = HELP_COMMAND.match(line)
        if m:
            commands.append((m.group(1), bool(m.group(2)), m.group(3), m.group(4)))
    if not commands:
        sys.exit(f"{rigwire} --help names no command")
    return lines[0], commands


def shown(commands):
    """The commands as prose shows them: "start", "set VALUE"."""
    return [name + (" VALUE" if value else "") for name, value, _, _ in commands]


def words(text):
    """The commands of a list in prose ("`start`, `stop` or `set VALUE`",
    "start|stop|set VALUE", ".BR start ,\\n.B stop\\nor\\n.BI set \\" VALUE\\"")."""
    text = re.sub(r'^\.B[IR]? ', "", text, flags=re.M).replace('"', "").replace("`", "")
    parts = re.split(r"\s*(?:,|\bor\b|\|)\s*", text.replace("\n", " "))
    return [" ".join(p.split()) for p in parts if p.strip()]


def find(where, text, pattern, flags=0):
    """Every match of pattern in text; a finding when there is none."""
    got = list(re.finditer(pattern, text, flags))
    if not got:
        fail(where, f"no longer has the place /{pattern}/ (reworded? follow it in {__file__})")
    return got


def same_list(where, got, want):
    if got != want:
        extra = [w for w in got if w not in want]
        missing = [w for w in want if w not in got]
        fail(where, f"lists {got}, the table {want}"
             + (f"; names what the table lacks: {extra}" if extra else "")
             + (f"; lacks {missing}" if missing else ""))


def writes(where, got, commands):
    """got: {name: (value text, register)} as the prose says them."""
    want = {name: (value, reg) for name, _, value, reg in commands}
    for name in sorted(set(got) | set(want)):
        if name not in want:
            fail(where, f"says what {name} writes, a command the table lacks")
        elif name not in got:
            fail(where, f"does not say what {name} writes")
        elif got[name] != want[name]:
            fail(where, f"{name} writes {got[name][0]} into register {got[name][1]}; "
                        f"the program: {want[name][0]} into {want[name][1]}")


def options(usage):
    """The options of the usage line: ["--confirm"]."""
    return re.findall(r"\[(--[\w-]+)", usage)


def check_man(path, usage, commands):
    where = os.path.relpath(path)
    text = open(path).read()
    plain = text.replace("\\-", "-")
    want = shown(commands)
    # Every option of the usage line in the synopsis, with a paragraph.
    for opt in options(usage):
        if opt not in plain[plain.index(".SH SYNOPSIS"):plain.index(".SH DESCRIPTION")]:
            fail(where + " SYNOPSIS", f"lacks the option {opt}")
        if not re.search(r"^\.TP\n\.B[IR]? " + re.escape(opt) + r"\b", plain, re.M):
            fail(where + " DESCRIPTION", f"has no paragraph of the option {opt}")
    # SYNOPSIS: one form per command, after the optional --confirm.
    synopsis = text[text.index(".SH SYNOPSIS"):text.index(".SH DESCRIPTION")]
    forms = find(where + " SYNOPSIS", synopsis,
                 r'^\.RB \[ \\-\\-confirm.*\n\.B (\w+)\n(\.I VALUE\n)?', re.M)
    same_list(where + " SYNOPSIS", [m.group(1) + (" VALUE" if m.group(2) else "") for m in forms], want)
    # DESCRIPTION: a tagged paragraph per command, saying what it writes.
    said = {}
    for m in find(where + " DESCRIPTION", text,
                  r'^\.TP\n\.B (\w+)\nwrites (0x[0-9a-f]{4}) into register (0x[0-9a-f]{4})\.$', re.M):
        said[m.group(1)] = (m.group(2), m.group(3))
    for m in find(where + " DESCRIPTION", text,
                  r'^\.TP\n\.BI (\w+) " VALUE"\nwrites\n\.I VALUE\n.*into register (0x[0-9a-f]{4})\.$', re.M):
        said[m.group(1)] = ("VALUE", m.group(2))
    writes(where + " DESCRIPTION", said, commands)
    # EXIT STATUS 1 lists them, then quotes the usage line.
    for m in find(where + " EXIT STATUS", text,
                  r'the command line is not\n(.*?)\n\.RB \( "rigwire args error\." ,', re.S):
        same_list(where + " EXIT STATUS", words(m.group(1)), want)
    for m in find(where, plain, r'"(usage: rigwire [^"]*)"'):
        if m.group(1) != usage:
            fail(where, f"quotes the usage line {m.group(1)!r}; the program's is {usage!r}")
    devices(where, plain)
    counts(where, plain, commands)


def check_readme(path, usage, commands):
    where = os.path.relpath(path)
    text = open(path).read()
    want = shown(commands)
    for m in find(where + " (what rigwire does)", text,
                  r"around the write: ((?:`rigwire \w+(?: VALUE)?`,?\s*)+)\(0 to 65535\)"):
        same_list(where + " (what rigwire does)", [w.replace("rigwire ", "", 1) for w in words(m.group(1))], want)
    for m in find(where, text, r"`(usage: rigwire [^`]*)`"):
        if m.group(1) != usage:
            fail(where, f"quotes the usage line {m.group(1)!r}; the program's is {usage!r}")
    for opt in options(usage):
        if f"`rigwire {opt}" not in text:
            fail(where, f"shows no call with the option {opt} (`rigwire {opt} ...`)")
    for m in find(where + " (--confirm)", text, r"`rigwire --confirm ((?:\w+(?: VALUE)?\|)+\w+(?: VALUE)?)`"):
        same_list(where + " (--confirm)", words(m.group(1)), want)
    devices(where, text)
    counts(where, text, commands)


def check_node_doc(path, usage, commands):
    where = os.path.relpath(path)
    text = open(path).read()
    for opt in options(usage):
        if not re.search(r"^    rigwire " + re.escape(opt) + r"\b", text, re.M):
            fail(where, f"shows no call with the option {opt}")
    said, listed = {}, []
    for m in find(where, text, r"^    rigwire (\w+)( VALUE)? +# writes (0x[0-9a-f]{4}|VALUE) .*into register (0x[0-9a-f]{4})$", re.M):
        listed.append(m.group(1) + (m.group(2) or ""))
        said[m.group(1)] = (m.group(3), m.group(4))
    same_list(where, listed, shown(commands))
    writes(where, said, commands)
    devices(where, text)
    counts(where, text, commands)


def check_packaging_readme(path, commands):
    where = os.path.relpath(path)
    text = open(path).read()
    for m in find(where + " (status 1)", text, r"the command line is not ((?:`[\w ]+`(?:, | or )?)+)"):
        same_list(where + " (status 1)", words(m.group(1)), shown(commands))
    counts(where, text, commands)


def check_package_description(path, commands):
    where = os.path.relpath(path) + " (the rigwire package's description)"
    text = open(path).read()
    for m in find(where, text, r'CPACK_COMPONENT_RIGWIRE_DESCRIPTION\n\s*"[^"]*request \(([^)]*)\)'):
        same_list(where, words(m.group(1)), shown(commands))
    m = re.search(r'CPACK_COMPONENT_RIGWIRE_DESCRIPTION\n\s*"([^"]*)"', text)
    if m and rigwire_wire.DEVICE not in m.group(1):
        fail(where, f"does not name {rigwire_wire.DEVICE}")


NUMBERS = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten")


def counts(where, text, commands):
    """A count of the commands in words ("the three commands") is theirs."""
    for m in re.finditer(r"\b(" + "|".join(NUMBERS) + r") commands\b", text, re.I):
        if NUMBERS.index(m.group(1).lower()) != len(commands):
            fail(where, f"says {m.group(0)!r}; the table has {len(commands)}")


def devices(where, text):
    """The serial device and its speed as rigwire/wire.h names them."""
    if rigwire_wire.DEVICE not in text:
        fail(where, f"does not name the serial device {rigwire_wire.DEVICE}")
    for m in re.finditer(r"(/dev/tty\w+)", text):
        if m.group(1) != rigwire_wire.DEVICE:
            fail(where, f"names {m.group(1)}, not rigwire's {rigwire_wire.DEVICE}")
    for m in re.finditer(r"(\d+) baud", text):
        if int(m.group(1)) != rigwire_wire.BAUD:
            fail(where, f"says {m.group(1)} baud, not {rigwire_wire.BAUD}")


def statuses_from(rigwire):
    """The exit statuses --help lists, from the program's one table, as
    rigwire_status.py reads them from usage.h: [code, ...]."""
    out = subprocess.run([rigwire, "--help"], capture_output=True, text=True, check=True).stdout
    block = out[out.index("Exit status:\n"):].splitlines()[1:]
    codes = [int(m[1]) for m in (re.match(r"^  (\d+)  ", l) for l in block) if m]
    if codes != sorted(rigwire_status.STATUSES.values()):
        fail("rigwire --help", f"lists the statuses {codes}; rigwire/usage.h has "
                               f"{sorted(rigwire_status.STATUSES.values())}")
    return codes


def check_statuses(src, codes):
    """The manual's EXIT STATUS and the package README's table list every
    status of the table, in order, and no other."""
    path = os.path.join(src, "packaging/man/rigwire.1")
    text = open(path).read()
    section = text[text.index(".SH EXIT STATUS"):]
    section = section[:section.index("\n.SH ", 1)]
    got = [int(c) for c in re.findall(r"^\.TP\n\.B (\d+)$", section, re.M)]
    if got != codes:
        fail(os.path.relpath(path) + " EXIT STATUS", f"lists {got}; the program's table {codes}")
    path = os.path.join(src, "packaging/README.md")
    text = open(path).read()
    part = text[text.index("<!-- node-doc: rigwire"):]
    got = [int(c) for c in re.findall(r"^\| (\d+) \|", part[:part.index("<!-- /node-doc -->")], re.M)]
    if got != codes:
        fail(os.path.relpath(path) + " (rigwire's statuses)", f"lists {got}; the program's table {codes}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.splitlines()[2].strip())
    rigwire, src = sys.argv[1], sys.argv[2]
    usage, commands = table_from(rigwire)
    check_man(os.path.join(src, "packaging/man/rigwire.1"), usage, commands)
    check_readme(os.path.join(src, "README.md"), usage, commands)
    check_node_doc(os.path.join(src, "packaging/doc/rigwire.md"), usage, commands)
    check_packaging_readme(os.path.join(src, "packaging/README.md"), commands)
    check_package_description(os.path.join(src, "cmake/packaging.cmake"), commands)
    check_statuses(src, statuses_from(rigwire))
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(commands)} commands ({', '.join(shown(commands))}); "
          f"{'all places follow them' if not failures else f'{len(failures)} findings'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
