#include "request.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "wire.h"

const RequestCommand request_commands[] = {
    {"start", RIGWIRE_REG_RUN, RIGWIRE_RUN_START, 0, nullptr},
    {"stop", RIGWIRE_REG_RUN, RIGWIRE_RUN_STOP, 0, nullptr},
    // The trace shows the low byte first, though the frame carries it last.
    {"set", RIGWIRE_REG_SET, 0, 1, "fqcnt = %d--%02x--%02x--\n"},
};
const int request_command_count = sizeof request_commands / sizeof request_commands[0];

const RequestCommand* request_command(const char* name) {
  // Exact names only: "starts" or "s" is no command.
  for (const RequestCommand& c : request_commands)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

namespace {

// The CRC over any length: a frame of another station may be longer than
// the 255 bytes crc_cal_value's count can say.
int Crc16(const uint8_t* data, uint32_t length) {
  int crc = 0xFFFF;
  for (uint32_t i = 0; i < length; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

}  // namespace

int crc_cal_value(const uint8_t* data, uint8_t length) { return Crc16(data, length); }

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

int request_read(int argc, char** argv, const RequestCommand** command, uint32_t* value) {
  if (argc < 2) return -1;
  const RequestCommand* c = request_command(argv[1]);
  if (c == nullptr) return -1;
  uint32_t v = c->value;
  if (c->takes_value) {
    if (argc < 3 || !request_value_ok(argv[2])) return -1;
    v = atoui(argv[2]);
  }
  *command = c;
  *value = v;
  return 0;
}

void request_build(const RequestCommand* command, uint32_t value, uint8_t frame[8]) {
  frame[0] = RIGWIRE_STATION;
  frame[1] = RIGWIRE_FUNCTION;
  frame[2] = (command->reg >> 8) & 0xFF;
  frame[3] = command->reg & 0xFF;
  frame[4] = (value >> 8) & 0xFF;
  frame[5] = value & 0xFF;
  int crc = crc_cal_value(frame, 6);
  frame[6] = crc & 0xFF;
  frame[7] = (crc >> 8) & 0xFF;
}

void request_trace(const RequestCommand* command, uint32_t value, const uint8_t frame[8]) {
  if (command->takes_value)
    printf(command->trace, static_cast<int32_t>(value), value & 0xFF, (value >> 8) & 0xFF);
  printf("CRC--%02x--%02x--\n", frame[6], frame[7]);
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

namespace {

// Why a frame from the station is wrong; the first such frame is the one said.
enum Wrong { kRight, kBadCrc, kNotEcho, kOtherFunction, kCutShort };

struct Scan {
  int status;         // REQUEST_ANSWER_ECHO / _EXCEPTION, or a REQUEST_SCAN_ value
  uint32_t end;       // with a decision: the count of bytes up to its frame's end
  Wrong wrong;
  uint8_t function;   // kOtherFunction: the function it carried
  uint32_t have, of;  // kCutShort: the bytes that came of how many
};

void SetWrong(Scan* s, Wrong why) {
  if (s->wrong == kRight) s->wrong = why;
}

// The lengths a Modbus RTU frame at p may have, as a request or as a
// response, judged by its function code and, where the length is counted,
// the count byte when it has come (avail bytes are there). Returns how many
// were put in lengths (up to 2); 0 for a function code that is none.
int FrameLengths(const uint8_t* p, uint32_t avail, uint32_t lengths[2]) {
  if (avail < 2) return 0;
  const uint8_t f = p[1];
  int k = 0;
  if (f & 0x80) {
    if (f == 0x80) return 0;
    lengths[k++] = 5;  // exception: station, function, code, CRC
    return k;
  }
  const bool counted = avail >= 3;  // byte 2 counts a response's data
  switch (f) {
    case 1: case 2: case 3: case 4:
      lengths[k++] = 8;
      if (counted) lengths[k++] = 5u + p[2];
      break;
    case 12: case 17:
      lengths[k++] = 4;
      if (counted) lengths[k++] = 5u + p[2];
      break;
    case 23:
      if (counted) lengths[k++] = 5u + p[2];
      break;
    case 5: case 6: case 8:
      lengths[k++] = 8;
      break;
    case 7: lengths[k++] = 4; lengths[k++] = 5; break;
    case 11: lengths[k++] = 4; lengths[k++] = 8; break;
    case 15: case 16:
      // The response is 8 bytes; a request counts its data in byte 6.
      lengths[k++] = 8;
      if (avail >= 7) lengths[k++] = 9u + p[6];
      break;
    case 22: lengths[k++] = 10; break;
    default: break;
  }
  return k;
}

// Returns the length of a whole frame with a good CRC at p, or 0.
uint32_t WholeFrame(const uint8_t* p, uint32_t avail) {
  // 248 to 255 are no station's; 0 is a broadcast, which another master may send.
  if (p[0] > 247) return 0;
  uint32_t lengths[2];
  int k = FrameLengths(p, avail, lengths);
  for (int i = 0; i < k; i++)
    if (lengths[i] <= avail && Crc16(p, lengths[i]) == 0) return lengths[i];
  return 0;
}

// Whether the avail bytes of an answer begun at p (the station, then the
// request's function or its exception) may still grow into one that
// decides: the beginning of the echo, or of an exception.
bool MayDecide(const uint8_t frame[8], const uint8_t* p, uint32_t avail) {
  if (p[1] & 0x80) return avail < 5;
  return avail < 8 && memcmp(p, frame, avail) == 0;
}

Scan ScanAnswer(const uint8_t frame[8], const uint8_t* bytes, uint32_t length) {
  Scan s = {REQUEST_SCAN_OPEN, 0, kRight, 0, 0, 0};
  const uint8_t station = frame[0], function = frame[1];
  uint32_t i = 0;
  while (i < length) {
    const uint8_t* p = bytes + i;
    const uint32_t avail = length - i;
    if (p[0] == station && avail >= 2 && (p[1] == function || p[1] == (function | 0x80))) {
      // The station, with this request's function or its exception.
      const uint32_t whole = request_answer_length(p);
      if (avail < whole) {
        if (MayDecide(frame, p, avail)) s.status = REQUEST_SCAN_UNDER_WAY;
        if (s.wrong == kRight) {
          s.have = avail;
          s.of = whole;
        }
        SetWrong(&s, kCutShort);
        // A later byte may still begin a shorter answer, an exception.
        i++;
        continue;
      }
      if (Crc16(p, whole) != 0) {
        // Not a frame, or a damaged one: the answer may begin inside it.
        SetWrong(&s, kBadCrc);
        i++;
        continue;
      }
      if (whole == 5) {
        s.status = REQUEST_ANSWER_EXCEPTION;
        s.end = i + 5;
        return s;
      }
      if (memcmp(p, frame, 8) == 0) {
        s.status = REQUEST_ANSWER_ECHO;
        s.end = i + 8;
        return s;
      }
      // A whole answer to another request (a call just before this one).
      SetWrong(&s, kNotEcho);
      i += 8;
      continue;
    }
    const uint32_t whole = WholeFrame(p, avail);
    if (whole != 0) {
      // Another station's frame, passed over whole so that none of its
      // bytes is taken for an answer; the station's own of another
      // function is wrong.
      if (p[0] == station) {
        if (s.wrong == kRight) s.function = p[1];
        SetWrong(&s, kOtherFunction);
      }
      i += whole;
      continue;
    }
    // A lone station byte at the end may begin the answer; one byte alone
    // is no frame, and never wrong.
    if (p[0] == station && avail == 1) s.status = REQUEST_SCAN_UNDER_WAY;
    i++;
  }
  return s;
}

}  // namespace

int request_scan(const uint8_t frame[8], const uint8_t* bytes, uint32_t length) {
  return ScanAnswer(frame, bytes, length).status;
}

int request_answer(const uint8_t frame[8], const uint8_t* answer, uint32_t length,
                   uint32_t timeout_ms) {
  const Scan s = ScanAnswer(frame, answer, length);
  const bool decided = s.status == REQUEST_ANSWER_ECHO || s.status == REQUEST_ANSWER_EXCEPTION;
  const uint32_t shown = decided ? s.end : length;
  if (shown > 0) {
    // The same form as the request's CRC line: each byte as "--%02x".
    printf("answer");
    for (uint32_t i = 0; i < shown; i++) printf("--%02x", answer[i]);
    printf("--\n");
  }
  if (s.status == REQUEST_ANSWER_ECHO) return REQUEST_ANSWER_ECHO;
  if (s.status == REQUEST_ANSWER_EXCEPTION) {
    const uint8_t code = answer[s.end - 3];
    fprintf(stderr, "rigwire: exception %02X: %s\n", code, request_exception_name(code));
    return REQUEST_ANSWER_EXCEPTION;
  }
  switch (s.wrong) {
    case kBadCrc:
      fputs("rigwire: answer with a bad CRC\n", stderr);
      return REQUEST_ANSWER_WRONG;
    case kNotEcho:
      fputs("rigwire: answer is not the echo of the request\n", stderr);
      return REQUEST_ANSWER_WRONG;
    case kOtherFunction:
      fprintf(stderr, "rigwire: answer with function 0x%02x, not 0x%02x\n", s.function, frame[1]);
      return REQUEST_ANSWER_WRONG;
    case kCutShort:
      fprintf(stderr, "rigwire: answer cut short: %u of %u bytes\n", s.have, s.of);
      return REQUEST_ANSWER_WRONG;
    case kRight:
      break;
  }
  if (length == 0)
    fprintf(stderr, "rigwire: no answer within %u ms\n", timeout_ms);
  else
    fprintf(stderr, "rigwire: no answer within %u ms (%u byte%s passed over)\n", timeout_ms, length,
            length == 1 ? "" : "s");
  return REQUEST_ANSWER_NONE;
}

namespace {

// What the line carried after the request; what one run reads is bounded.
uint8_t answer_bytes[REQUEST_ANSWER_BUDGET];

}  // namespace

int request_confirm(const uint8_t frame[8], uint32_t timeout_ms, uint32_t char_us, int64_t sent_us,
                    RequestClock now, RequestReader read) {
  // An answer ends at its length or at a 3.5-character silence. Bytes reach
  // this process in bursts, not one by one: the UART hands its receive FIFO
  // over at the trigger level or after 4 characters of silence, and the tty
  // layer passes them on from a work queue. So the silence is taken as
  // those 3.5 + 4 characters plus 10 ms for the hand-over and this
  // process's wake-up. Within the time-out it ends nothing (more may still
  // come); past it, it ends an answer that was under way.
  const int64_t gap = static_cast<int64_t>(char_us) * 15 / 2 + 10000;
  // An answer begun before the time-out may end after it, each burst within
  // the gap of the one before, but never later than this after it.
  const int64_t late = 8 * gap;
  // No answer can be whole before its last bit, which comes no sooner than
  // the frame's 8 characters, the drive's 3.5 characters of silence and the
  // answer's own 8 after the write began.
  const int64_t echo_until = sent_us + static_cast<int64_t>(char_us) * 39 / 2;
  // The line may carry more than this answer: the tail of an answer to an
  // earlier call, another station's frame. So bytes are read as they come,
  // and the reading stops as soon as they hold this request's answer.
  const int64_t deadline = now() + static_cast<int64_t>(timeout_ms) * 1000;
  int64_t last = 0;
  uint32_t n = 0, echo = 0;
  bool echo_passed = false;
  while (n < sizeof answer_bytes) {
    const Scan s = ScanAnswer(frame, answer_bytes + echo, n - echo);
    if (s.status == REQUEST_ANSWER_ECHO && !echo_passed && last < echo_until) {
      echo += s.end;
      echo_passed = true;
      continue;
    }
    if (s.status == REQUEST_ANSWER_ECHO || s.status == REQUEST_ANSWER_EXCEPTION) break;
    int64_t until = deadline;
    if (s.status == REQUEST_SCAN_UNDER_WAY && last + gap > until)
      until = last + gap < deadline + late ? last + gap : deadline + late;
    const int64_t left = until - now();
    if (left <= 0) break;
    const int got = read(answer_bytes + n, sizeof answer_bytes - n, static_cast<uint32_t>(left));
    if (got < 0) return RIGWIRE_EXIT_NOT_THROUGH;
    if (got == 0) break;
    n += static_cast<uint32_t>(got);
    last = now();
  }
  if (echo > 0) {
    printf("echo");
    for (uint32_t i = 0; i < echo; i++) printf("--%02x", answer_bytes[i]);
    printf("--\n");
  }
  return request_answer(frame, answer_bytes + echo, n - echo, timeout_ms);
}
