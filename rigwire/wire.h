// What rigwire puts on the wire, named once: the serial device and its
// speed, the station and function of every request, and the registers and
// fixed values the commands write. The code, the unit tests and (through
// tests/rig/rigwire_wire.py, which reads this file) the Python helpers all
// take them from here. One constant a line, "const TYPE NAME = VALUE;".
#ifndef RIGWIRE_WIRE_H_
#define RIGWIRE_WIRE_H_

#include <stdint.h>

// The RS-485 line's serial device, and its speed in baud (8N1, raw).
const char RIGWIRE_DEVICE[] = "/dev/ttySC0";
const uint32_t RIGWIRE_BAUD = 9600;

// The drive's station address and Write Single Register, the one function.
const uint8_t RIGWIRE_STATION = 0x01;
const uint8_t RIGWIRE_FUNCTION = 0x06;

// The run register (start and stop write into it) and its two values.
const uint16_t RIGWIRE_REG_RUN = 0x2000;
const uint16_t RIGWIRE_RUN_START = 0x0012;
const uint16_t RIGWIRE_RUN_STOP = 0x0001;
// The register that set writes its value into.
const uint16_t RIGWIRE_REG_SET = 0x2001;

#endif  // RIGWIRE_WIRE_H_
