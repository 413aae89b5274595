"""Modbus RTU requests as Debian's pymodbus reads them: the host-side check
of the bytes that left the emulated board's UART, independent of rigwire's
own CRC code."""

import os
import sys

from pymodbus.factory import ServerDecoder
from pymodbus.framer.rtu_framer import ModbusRtuFramer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rig"))
import rigwire_wire  # noqa: E402


def decode(data):
    """Returns (requests, rest): each request as (station, function,
    register, value), in the order sent; rest holds the bytes that formed no
    whole request with a good CRC. pymodbus drops a frame whose CRC is
    wrong."""
    framer = ModbusRtuFramer(ServerDecoder())
    got = []
    framer.processIncomingPacket(bytes(data), got.append, unit=[rigwire_wire.STATION], single=True)
    requests = [(r.unit_id, r.function_code, r.address, r.value) for r in got]
    return requests, bytes(framer._buffer)


def show(request):
    """The request as one line of text."""
    station, function, register, value = request
    return f"station {station} function 0x{function:02x} register 0x{register:04x} value {value}"


if __name__ == "__main__":
    import sys

    reqs, rest = decode(bytes.fromhex(sys.argv[1]))
    for r in reqs:
        print(show(r))
    if rest:
        print("rest", rest.hex())
