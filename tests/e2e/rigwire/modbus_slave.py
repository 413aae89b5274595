"""A Modbus RTU slave on the far end of the fake board's line, built from
pymodbus's own server parts (its RTU framer, request decoder and register
store), so that rigwire's answers come from a Modbus implementation that is
not rigwire's.

    modbus_slave.py FD FIRST COUNT TXDEN [--turn-round S] [--ahead HEX] [--damage] [--mute]

Serves station 1 on the open descriptor FD (the pty's master) with COUNT
holding registers from address FIRST; a write outside them gets pymodbus's
own exception 02. It answers once the file TXDEN (the master's
transmit-enable line) reads 1: on a real bus the master's driver holds the
line until then, on a pty an early answer would overtake the master's flush
of its own frame. With --turn-round, no sooner than S seconds after the
request's first byte, as a 9600-baud line would have it. Prints "ready"
once it listens; runs until killed.

What else a bus may carry comes with each answer: --ahead HEX puts those
bytes on the line just ahead of it (the tail of an earlier exchange,
another station's frame), --damage flips a bit of its CRC, and --mute
sends the bytes ahead and no answer.
"""
import os
import select
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "rig"))
import rigwire_wire  # noqa: E402

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.factory import ServerDecoder
from pymodbus.framer.rtu_framer import ModbusRtuFramer


def main():
    fd, first, count, txden = int(sys.argv[1]), int(sys.argv[2], 0), int(sys.argv[3]), sys.argv[4]
    opts = sys.argv[5:]
    ahead = bytes.fromhex(opts[opts.index("--ahead") + 1]) if "--ahead" in opts else b""
    turn_round = float(opts[opts.index("--turn-round") + 1]) if "--turn-round" in opts else 0.0
    heard = [None]
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(first, [0] * count), zero_mode=True)
    context = ModbusServerContext(slaves={rigwire_wire.STATION: store}, single=False)
    framer = ModbusRtuFramer(ServerDecoder())

    def answer(request):
        response = request.execute(context[request.unit_id])
        response.unit_id = request.unit_id
        response.transaction_id = request.transaction_id
        while open(txden, "rb").read(1) != b"1":
            time.sleep(0.001)
        time.sleep(max(0.0, heard[0] + turn_round - time.monotonic()))
        heard[0] = None
        packet = framer.buildPacket(response)
        if "--damage" in opts:
            packet = packet[:-1] + bytes([packet[-1] ^ 0x01])
        if "--mute" in opts:
            packet = b""
        os.write(fd, ahead + packet)

    print("ready", flush=True)
    while True:
        select.select([fd], [], [])
        data = os.read(fd, 256)
        heard[0] = heard[0] or time.monotonic()
        framer.processIncomingPacket(data, answer, unit=[rigwire_wire.STATION])


if __name__ == "__main__":
    main()
