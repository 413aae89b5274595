"""rigwire's exit statuses, as rigwire/usage.h (the one table of them)
gives them to the build.

    import rigwire_status; rigwire_status.SENT, rigwire_status.BUSY, ...

A status this reads no more (renamed, or not in the header's one form)
fails the import, so no helper falls back on a literal of its own."""
import os
import re

import rigwire_wire

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "rigwire", "usage.h")
# The header's form: one status a line, "const int RIGWIRE_EXIT_NAME = N;".
_CONST = re.compile(r"const int RIGWIRE_EXIT_(?P<name>\w+) = (?P<value>\d+);$")
NAMES = ("SENT", "REFUSED", "BUSY", "NOT_THROUGH", "NO_ANSWER", "EXCEPTION", "WRONG_ANSWER")


def read(path=HEADER):
    """Returns {NAME: code} for every RIGWIRE_EXIT_ constant of the header."""
    return rigwire_wire.constants(path, _CONST, NAMES, lambda m: int(m["value"]))


STATUSES = read()
SENT = STATUSES["SENT"]
REFUSED = STATUSES["REFUSED"]
BUSY = STATUSES["BUSY"]
NOT_THROUGH = STATUSES["NOT_THROUGH"]
NO_ANSWER = STATUSES["NO_ANSWER"]
EXCEPTION = STATUSES["EXCEPTION"]
WRONG_ANSWER = STATUSES["WRONG_ANSWER"]
