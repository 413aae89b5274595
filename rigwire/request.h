// The request frames that rigwire sends: Modbus RTU Write Single Register
// (function 0x06) to station 1, closed by the Modbus CRC-16, low byte first.
#ifndef RIGWIRE_REQUEST_H_
#define RIGWIRE_REQUEST_H_

#include <stdint.h>

#include "usage.h"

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

// One command of the command line: the register it writes, and either the
// fixed value it writes there or, when takes_value, the value that follows
// it (then trace, a printf format of the value as a signed int, its low
// byte and its high byte, is printed before the frame's CRC line).
struct RequestCommand {
  const char* name;
  uint16_t reg;
  uint16_t value;
  int takes_value;
  const char* trace;
};

// Every command of the command line. A new command is one row here (its
// register and value in wire.h), its frames in tests/rig/rigwire.frames,
// and its place in the prose that the rigwire.prose test reads.
extern const RequestCommand request_commands[];
extern const int request_command_count;

// Returns the command named exactly name, or nullptr.
const RequestCommand* request_command(const char* name);

// Reads argv[1] (and for a command that takes a value argv[2]) as a
// command of the table; further arguments are ignored. Returns 0 with
// *command and *value (the command's own value, or the one given), -1 (both
// untouched) for any other command line. Prints nothing.
int request_read(int argc, char** argv, const RequestCommand** command, uint32_t* value);

// Fills frame with command's request carrying value, CRC included.
void request_build(const RequestCommand* command, uint32_t value, uint8_t frame[8]);

// Prints the trace lines of that frame on stdout: the command's value line
// when it takes one, then "CRC--%02x--%02x--\n".
void request_trace(const RequestCommand* command, uint32_t value, const uint8_t frame[8]);


// ---- --confirm: the device's answer --------------------------------------

// The response time-out of a bare --confirm, in milliseconds.
const uint32_t REQUEST_CONFIRM_DEFAULT_MS = 500;

// Returns 1 when text is the option "--confirm" (*timeout_ms = 500) or
// "--confirm=MS" with MS decimal digits only, 1 .. 60000 (*timeout_ms = MS);
// -1 for any other text that begins with "--confirm" (*timeout_ms
// untouched); 0 for a text that does not.
int request_confirm_option(const char* text, uint32_t* timeout_ms);

// Statuses of an answer, as rigwire exits with them.
const int REQUEST_ANSWER_ECHO = RIGWIRE_EXIT_SENT;              // the exact echo of the request
const int REQUEST_ANSWER_NONE = RIGWIRE_EXIT_NO_ANSWER;         // nothing from the station answered
const int REQUEST_ANSWER_EXCEPTION = RIGWIRE_EXIT_EXCEPTION;    // a well-formed exception answer
const int REQUEST_ANSWER_WRONG = RIGWIRE_EXIT_WRONG_ANSWER;     // an answer-like frame that is wrong

// The most bytes one run reads while it waits for the answer: a Modbus RTU
// frame is at most 256 bytes, so a whole frame of another station fits.
const uint32_t REQUEST_ANSWER_BUDGET = 256;

// Returns the length an answer will have once whole, judged by its first
// two bytes (station, function): 5 when the function has the exception bit
// (0x80), else 8.
uint32_t request_answer_length(const uint8_t head[2]);

// Returns the name of a Modbus exception code ("illegal data address"), or
// "unknown exception code" for one that has none.
const char* request_exception_name(uint8_t code);

// What request_scan finds when nothing has answered yet.
const int REQUEST_SCAN_UNDER_WAY = -1;  // the bytes end in what may begin the answer
const int REQUEST_SCAN_OPEN = -2;       // they do not

// Looks for the answer to frame among the length bytes read so far, as a
// master that resynchronises does: bytes that cannot begin an answer from
// the station are passed over, and so is a whole frame (good CRC, a length
// its function code allows) of another station or of another function; the
// first frame that answers this request decides. Returns
// REQUEST_ANSWER_ECHO or REQUEST_ANSWER_EXCEPTION once one has come whole,
// else REQUEST_SCAN_UNDER_WAY or REQUEST_SCAN_OPEN. Prints nothing.
int request_scan(const uint8_t frame[8], const uint8_t* bytes, uint32_t length);

// Judges the length bytes that came back for frame, as request_scan finds
// them, once no more will be read: the decision when an answer came whole;
// else REQUEST_ANSWER_WRONG when a frame from the station came that is
// wrong (a bad CRC, another register or value, another function, an answer
// cut short); else REQUEST_ANSWER_NONE. Prints the trace line
// "answer--01--06--...--\n" on stdout when any byte came (the bytes up to the
// end of the deciding frame, else all of them), and for a status other than
// 0 one line on stderr saying why (the first wrong frame; timeout_ms when
// nothing answered).
int request_answer(const uint8_t frame[8], const uint8_t* answer, uint32_t length,
                   uint32_t timeout_ms);

// The clock request_confirm reads: monotonic microseconds.
typedef int64_t (*RequestClock)(void);

// The reader request_confirm reads with: waits up to wait_us for bytes, then
// takes what one read finds, up to room bytes. Returns the count; 0 when
// none came within wait_us; -1 when the line cannot be read (said by it).
typedef int (*RequestReader)(uint8_t* into, uint32_t room, uint32_t wait_us);

// Reads the answer to frame as it comes, for timeout_ms from now, and
// judges it with request_answer, whose status it returns (its lines
// printed); RIGWIRE_EXIT_NOT_THROUGH when the reader fails. char_us is what
// a character takes on the line; sent_us when the frame's write began.
//  - Reading stops as soon as the bytes hold the answer, and at the
//    time-out, however many bytes keep coming; only an answer under way at
//    the time-out (request_scan) is read on, each burst within 3.5 + 4
//    characters and 10 ms of the one before, and never more than 8 such
//    gaps past the time-out.
//  - A line that hears its own transmitter gives back the request itself.
//    An 8-byte copy of it read whole before the drive's answer could be
//    (the frame's 8 characters, the 3.5-character turn-round and the
//    answer's 8, counted from sent_us) is that echo: it is shown in an
//    "echo--01--06--...--" line and passed over, once.
int request_confirm(const uint8_t frame[8], uint32_t timeout_ms, uint32_t char_us, int64_t sent_us,
                    RequestClock now, RequestReader read);

#endif  // RIGWIRE_REQUEST_H_
