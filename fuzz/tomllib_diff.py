#!/usr/bin/env python3
"""Holds the "./env.toml" decoder against Python's tomllib, an independent
TOML reader, on every file under the given paths.

    tomllib_diff.py [--strict] DUMP PATH...
    tomllib_diff.py [--strict] LAUNCHER [ARG...] DUMP -- PATH...

DUMP is the config_dump program, started through LAUNCHER (an emulator, for
a cross build) when one is given; a PATH is a file or a folder of inputs.
tomllib's reading goes through the decoder's own rules for keys (the exact
name, else the first in key order that matches ignoring ASCII case),
types and absent values; the [env] keys, their types and what an absent
key leaves come from the decoder's own table (DUMP --keys). A value that differs where both accept the file is
always a failure (status 1). Files that only one of the two accepts are
counted, and listed; with --strict they fail too. Status 77 when this
Python has no tomllib."""
import os
import subprocess
import sys

try:
    import tomllib
except ImportError:
    print("SKIP: no tomllib in this Python (3.11 or later has it)")
    sys.exit(77)

TOP = ("Title", "Env")
INT64 = range(-(1 << 63), 1 << 63)


def fold(s):
    # The decoder folds ASCII letters only.
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def field_for(key, names):
    if key in names:
        return names.index(key)
    for i, n in enumerate(names):
        if fold(n) == fold(key):
            return i
    return None


def picks(table, names, want_type):
    """{field: value} by the decoder's choice, or None when a key that names
    a field holds the wrong type."""
    chosen = {}
    # toml++ keeps a table's keys in byte order.
    for key in sorted(table, key=lambda k: k.encode("utf-8", "surrogatepass")):
        f = field_for(key, names)
        if f is None:
            continue
        value = table[key]
        if not want_type(f, value):
            return None
        exact = key == names[f]
        if f not in chosen or (exact and not chosen[f][1]):
            chosen[f] = (value, exact)
    return {f: v for f, (v, _) in chosen.items()}


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool) and v in INT64


# What a key of each kind must hold.
KINDS = {
    "text": lambda v: isinstance(v, str),
    "integer": is_int,
    "optional-integer": is_int,
    "boolean": lambda v: isinstance(v, bool),
    "text-list": lambda v: isinstance(v, list) and all(isinstance(x, str) for x in v),
}


def env_keys(dump):
    """[(key, kind, absent)] of the decoder's [env] table, in its order;
    absent is what the key's field holds when the key is not given, in the
    form read_field gives."""
    run = subprocess.run([*dump, "--keys"], capture_output=True, text=True, check=True)
    keys = [tuple(line.split(" ")) for line in run.stdout.splitlines()]
    assert keys and all(len(k) == 3 and k[1] in KINDS for k in keys), run.stdout
    return [(key, kind, read_field(kind, absent)) for key, kind, absent in keys]


def all_int64(v):
    # TOML wants an error for an integer it cannot keep losslessly, as
    # toml++ gives; tomllib keeps any size.
    if isinstance(v, dict):
        return all(all_int64(x) for x in v.values())
    if isinstance(v, list):
        return all(all_int64(x) for x in v)
    return not isinstance(v, int) or isinstance(v, bool) or v in INT64


def as_bytes(kind, v):
    # Texts as the UTF-8 bytes that the dump shows.
    if kind == "text":
        return v.encode()
    if kind == "text-list":
        return tuple(x.encode() for x in v)
    return v


def expected(data, keys):
    """What the decoder should make of raw bytes: None for a refusal, else
    (title, then each [env] field in keys' order) with texts as UTF-8
    bytes and lists as tuples."""
    try:
        # toml++ skips a byte order mark at the start, as most readers do.
        doc = tomllib.loads(data.decode("utf-8-sig"))
    except (UnicodeDecodeError, tomllib.TOMLDecodeError, ValueError, RecursionError):
        return None
    if not all_int64(doc):
        return None
    top = picks(doc, TOP, lambda f, v: isinstance(v, str) if f == 0 else isinstance(v, dict))
    if top is None:
        return None
    names = tuple(k for k, _, _ in keys)
    env = {}
    # Every table that names Env is checked, the chosen one decoded.
    for key, value in doc.items():
        if field_for(key, TOP) != 1:
            continue
        got = picks(value, names, lambda f, v: KINDS[keys[f][1]](v))
        if got is None:
            return None
        if value is top.get(1):
            env = got
    fields = (as_bytes(kind, env[f]) if f in env else absent for f, (_, kind, absent) in enumerate(keys))
    return (top.get(0, "").encode(), *fields)


def files_under(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, _, names in os.walk(p):
                for n in sorted(names):
                    if not n.startswith("."):
                        yield os.path.join(root, n)
        elif os.path.exists(p):
            yield p


def from_hex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def read_field(kind, s):
    if kind == "text":
        return from_hex(s)
    if kind == "text-list":
        inner = s[1:-1]
        return tuple(from_hex(x) for x in inner.split(",")) if inner else ()
    if kind == "optional-integer" and s == "-":
        return None
    if kind == "boolean":
        return {"true": True, "false": False}[s]
    return int(s)


def decoded(dump, files, keys):
    # dump may be a launcher and its arguments before the program (an
    # emulator for a cross build).
    out = []
    for at in range(0, len(files), 200):
        chunk = files[at:at + 200]
        run = subprocess.run([*dump, *chunk], capture_output=True, text=True, check=True)
        for line in run.stdout.splitlines():
            parts = line.split(" ")
            if parts[0] == "err":
                out.append(None)
            else:
                assert len(parts) == 2 + len(keys), line
                out.append((from_hex(parts[1]),
                            *(read_field(kind, p) for (_, kind, _), p in zip(keys, parts[2:]))))
        assert len(out) == at + len(chunk), run.stderr
    return out


def main(argv):
    strict = "--strict" in argv
    argv = [a for a in argv if a != "--strict"]
    if len(argv) < 2:
        print(__doc__)
        return 2
    dump, paths = [argv[0]], argv[1:]
    if "--" in paths:
        at = paths.index("--")
        dump, paths = [argv[0], *paths[:at]], paths[at + 1:]
    files = list(files_under(paths))
    keys = env_keys(dump)
    ours = decoded(dump, files, keys)
    wrong, only_one = [], []
    for path, got in zip(files, ours):
        with open(path, "rb") as f:
            want = expected(f.read(), keys)
        if got is not None and want is not None and got != want:
            wrong.append(f"{path}: decoded {got!r}, tomllib reads {want!r}")
        elif (got is None) != (want is None):
            only_one.append(f"{path}: {'only tomllib' if got is None else 'only the decoder'} accepts it")
    for line in wrong + only_one:
        print(line)
    print(f"tomllib_diff: {len(files)} files, {len(wrong)} wrong values, "
          f"{len(only_one)} accepted by one reader only")
    return 1 if wrong or (strict and only_one) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
