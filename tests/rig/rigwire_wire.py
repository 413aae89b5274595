"""rigwire's wire facts, as rigwire/wire.h (the one place that names them)
gives them to the build: the serial device, its baud, the station, the
function and the registers and values of the commands.

    import rigwire_wire; rigwire_wire.DEVICE, rigwire_wire.REG_RUN, ...
    rigwire_wire.py --shell    # RIGWIRE_DEVICE=/dev/ttySC0 ..., for sh

A constant this reads no more (renamed, or not in the header's one form)
fails the import, so no helper falls back on a copy of its own."""
import json
import os
import re
import shlex
import sys

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "rigwire", "wire.h")
# The header's form: one constant a line, "const TYPE NAME = VALUE;".
_CONST = re.compile(r"const (char|uint(?:8|16|32)_t) RIGWIRE_(?P<name>\w+)(?P<array>\[\])? = (?P<value>.+);$")
NAMES = ("DEVICE", "BAUD", "STATION", "FUNCTION", "REG_RUN", "RUN_START", "RUN_STOP", "REG_SET")


def constants(path, pattern, names, value):
    """Returns {NAME: value(match)} for every line of the header at path
    that pattern matches whole, NAME its group "name"; a name of names
    missing fails, so that no caller falls back on a copy of its own."""
    out = {}
    with open(path) as f:
        for line in f:
            m = pattern.match(line.strip())
            if m:
                out[m["name"]] = value(m)
    missing = [n for n in names if n not in out]
    if missing:
        raise ValueError(f"{path}: no {', '.join(missing)}")
    return out


def read(path=HEADER):
    """Returns {NAME: value} for every RIGWIRE_ constant of the header: a
    text for a char array, an int otherwise."""
    return constants(path, _CONST, NAMES,
                     lambda m: json.loads(m["value"]) if m["array"] else int(m["value"], 0))


FACTS = read()
DEVICE = FACTS["DEVICE"]
BAUD = FACTS["BAUD"]
STATION = FACTS["STATION"]
FUNCTION = FACTS["FUNCTION"]
REG_RUN = FACTS["REG_RUN"]
RUN_START = FACTS["RUN_START"]
RUN_STOP = FACTS["RUN_STOP"]
REG_SET = FACTS["REG_SET"]


def crc(data):
    """The Modbus CRC-16 of data, as the frame carries it: low byte first."""
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return bytes([c & 0xFF, c >> 8])

if __name__ == "__main__":
    if sys.argv[1:] != ["--shell"]:
        sys.exit("usage: rigwire_wire.py --shell")
    for name, value in FACTS.items():
        print(f"RIGWIRE_{name}={shlex.quote(str(value))}")
