// The request frames that rigwire sends: Modbus RTU Write Single Register
// (function 0x06) to station 1, closed by the Modbus CRC-16, low byte first.
#ifndef RIGWIRE_REQUEST_H_
#define RIGWIRE_REQUEST_H_

#include <stdint.h>

// Returns the Modbus CRC-16 (reflected 0xA001, from 0xFFFF) of length bytes,
// 0 .. 0xFFFF; 0xFFFF for length 0.
int crc_cal_value(const uint8_t* data, uint8_t length);

// Returns the value of text as decimal digits after leading white space,
// modulo 2^32. Nothing is checked: every later character counts as a digit
// of value (code - 48), so "12 " gives 104 and "-1" gives 2^32 - 29.
uint32_t atoui(const char* text);

// Returns 1 when the text is a value that a set request can carry: leading
// white space, then one or more decimal digits only, at most 65535; else 0.
int request_value_ok(const char* text);

// Builds the 8-byte frame for argv[1] ("start", "stop", "set" VALUE; further
// arguments are ignored) and prints its trace lines on stdout. Returns 0, or
// -1 (nothing printed, frame untouched) for any other command line.
int request_frame(int argc, char** argv, uint8_t frame[8]);

#endif  // RIGWIRE_REQUEST_H_
