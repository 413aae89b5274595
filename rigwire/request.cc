/*
 * Builds the 8-byte request from a command line and judges the bytes that come back for it.
 * request_frame finds the command in the table, checks and converts its value, and closes the
 * frame with crc_cal_value. request_answer runs the same CRC over the answer and then compares it
 * with that frame. The option parser works apart from both and has to run first, since its result
 * tells main where the command starts. Nothing is kept between calls.
 */
#include "request.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

// The station and function that every request carries.
const uint8_t kStation = 0x01;
const uint8_t kWriteSingleRegister = 0x06;

}  // namespace

// The 0 in the row of "set" is never sent: request_frame replaces it with the argument. A trace is
// read only where takes_value is set, so the other rows can leave it null.
const RequestCommand request_commands[] = {
    {"start", 0x2000, 0x0012, 0, nullptr},
    {"stop", 0x2000, 0x0001, 0, nullptr},
    // The trace shows the low byte first, though the frame carries it last.
    {"set", 0x2001, 0, 1, "fqcnt = %d--%02x--%02x--\n"},
};
const int request_command_count = sizeof request_commands / sizeof request_commands[0];

const RequestCommand* request_command(const char* name) {
  // Exact names only: "starts" or "s" is no command.
  for (const RequestCommand& c : request_commands)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

// Works from the low bit up. For a first byte 0x01, 0xFFFF becomes 0xFFFE, then 0x7FFF after one
// shift, then 0x3FFF ^ 0xA001 = 0x9FFE as a 1 drops out.
int crc_cal_value(const uint8_t* data, uint8_t length) {
  int crc = 0xFFFF;
  for (int i = 0; i < length; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

uint32_t atoui(const char* text) {
  size_t len = strlen(text);
  size_t i = 0;
  while (i < len && isspace(static_cast<unsigned char>(text[i]))) i++;
  uint32_t value = 0;
  for (; text[i] != '\0'; i++)
    value = value * 10 + (static_cast<unsigned char>(text[i]) - 48u);
  return value;
}

int request_value_ok(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) text++;
  if (*text == '\0') return 0;
  uint32_t value = 0;
  for (; *text != '\0'; text++) {
    if (*text < '0' || *text > '9') return 0;
    // value is at most 65535 here, so the product and digit reach 655359 at most.
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    // A register holds 16 bits; stopping here also keeps value from wrapping.
    if (value > 0xFFFF) return 0;
  }
  return 1;
}

int request_frame(int argc, char** argv, uint8_t frame[8]) {
  if (argc < 2) return -1;
  const RequestCommand* command = request_command(argv[1]);
  if (command == nullptr) return -1;
  uint32_t value = command->value;
  if (command->takes_value) {
    // The check has to come before atoui, which accepts anything, and before the printf, so that a
    // refused value leaves no output.
    if (argc < 3 || !request_value_ok(argv[2])) return -1;
    value = atoui(argv[2]);
    // For 50 this prints "fqcnt = 50--32--00--".
    printf(command->trace, static_cast<int32_t>(value), value & 0xFF, (value >> 8) & 0xFF);
  }
  frame[0] = kStation;
  frame[1] = kWriteSingleRegister;
  frame[2] = (command->reg >> 8) & 0xFF;
  frame[3] = command->reg & 0xFF;
  frame[4] = (value >> 8) & 0xFF;
  frame[5] = value & 0xFF;
  int crc = crc_cal_value(frame, 6);
  printf("CRC--%02x--%02x--\n", crc & 0xFF, (crc >> 8) & 0xFF);
  // Low byte first makes the CRC over all 8 bytes come out as 0, which request_answer relies on
  // for an echo.
  frame[6] = crc & 0xFF;
  frame[7] = (crc >> 8) & 0xFF;
  return 0;
}

// The result 1 or 0 is also the number of arguments that main skips before the command.
int request_confirm_option(const char* text, uint32_t* timeout_ms) {
  const char kOption[] = "--confirm";
  const size_t n = sizeof kOption - 1;
  if (strncmp(text, kOption, n) != 0) return 0;
  if (text[n] == '\0') {
    *timeout_ms = REQUEST_CONFIRM_DEFAULT_MS;
    return 1;
  }
  if (text[n] != '=' || text[n + 1] == '\0') return -1;
  uint32_t ms = 0;
  for (const char* p = text + n + 1; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return -1;
    ms = ms * 10 + static_cast<uint32_t>(*p - '0');
    // A minute is more than any drive on a 9600-baud line needs; the bound
    // also keeps ms from wrapping.
    if (ms > 60000) return -1;
  }
  if (ms == 0) return -1;
  *timeout_ms = ms;
  return 1;
}

// An exception is station, function, code and two CRC bytes; an echo is as long as the request.
uint32_t request_answer_length(const uint8_t head[2]) { return (head[1] & 0x80) ? 5 : 8; }

const char* request_exception_name(uint8_t code) {
  switch (code) {
    case 0x01: return "illegal function";
    case 0x02: return "illegal data address";
    case 0x03: return "illegal data value";
    case 0x04: return "server device failure";
    case 0x05: return "acknowledge";
    case 0x06: return "server device busy";
    case 0x08: return "memory parity error";
    case 0x0A: return "gateway path unavailable";
    case 0x0B: return "gateway target device failed to respond";
    default: return "unknown exception code";
  }
}

// The order of the checks matters: the fields are compared only after the length and the CRC have
// held, so a garbled byte is reported as a bad CRC and not as another station.
int request_answer(const uint8_t frame[8], const uint8_t* answer, uint32_t length,
                   uint32_t timeout_ms) {
  if (length == 0) {
    fprintf(stderr, "rigwire: no answer within %u ms\n", timeout_ms);
    return REQUEST_ANSWER_NONE;
  }
  // The same form as the request's CRC line: each byte as "--%02x".
  printf("answer");
  for (uint32_t i = 0; i < length; i++) printf("--%02x", answer[i]);
  printf("--\n");

  // One byte does not show the function yet, so a lone byte is reported as 1 of 8.
  uint32_t whole = length >= 2 ? request_answer_length(answer) : 8;
  if (length < whole) {
    fprintf(stderr, "rigwire: answer cut short: %u of %u bytes\n", length, whole);
    return REQUEST_ANSWER_WRONG;
  }
  // Over the whole answer, CRC included, a good CRC leaves 0.
  if (crc_cal_value(answer, static_cast<uint8_t>(whole)) != 0) {
    fputs("rigwire: answer with a bad CRC\n", stderr);
    return REQUEST_ANSWER_WRONG;
  }
  if (answer[0] != frame[0]) {
    fprintf(stderr, "rigwire: answer from station %u, not %u\n", answer[0], frame[0]);
    return REQUEST_ANSWER_WRONG;
  }
  // For function 0x06 only 0x86 matches; 0x83 falls through to the function message.
  if (whole == 5 && answer[1] == (frame[1] | 0x80)) {
    fprintf(stderr, "rigwire: exception %02X: %s\n", answer[2], request_exception_name(answer[2]));
    return REQUEST_ANSWER_EXCEPTION;
  }
  if (answer[1] != frame[1]) {
    fprintf(stderr, "rigwire: answer with function 0x%02x, not 0x%02x\n", answer[1], frame[1]);
    return REQUEST_ANSWER_WRONG;
  }
  // The function equals the request's by now, so the length is 8 and a difference lies in the
  // register or the value.
  if (memcmp(answer, frame, 8) != 0) {
    fputs("rigwire: answer is not the echo of the request\n", stderr);
    return REQUEST_ANSWER_WRONG;
  }
  return REQUEST_ANSWER_ECHO;
}
