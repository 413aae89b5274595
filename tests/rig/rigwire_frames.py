"""Reads tests/rig/rigwire.frames: what rigwire sends and prints for each
command line (the file's head says its form)."""
import os

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rigwire.frames")


class Frame:
    def __init__(self, args, frame, trace):
        self.args, self.frame, self.trace = args, frame, trace

    @property
    def request(self):
        """(station, function, register, value) as a Modbus decoder gives them."""
        f = self.frame
        return (f[0], f[1], f[2] << 8 | f[3], f[4] << 8 | f[5])


def read(path=PATH):
    """Returns {command line: Frame}, in the file's order."""
    out = {}
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            fields = [x.strip() for x in line.split("|")]
            args = fields[0].split()
            frame = bytes.fromhex(fields[1])
            if len(fields) < 3 or len(frame) != 8:
                raise ValueError(f"{path}: not a case: {line!r}")
            out[" ".join(args)] = Frame(args, frame, "".join(t + "\n" for t in fields[2:]).encode())
    return out
