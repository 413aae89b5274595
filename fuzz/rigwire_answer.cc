// Any bytes on the line after a request, through rigwire's --confirm
// reader as its run reads them (in bursts, at most 256 bytes): nothing is
// read out of bounds, the reading stops at the first decision and the
// final judgement agrees with it, and a call is confirmed only by bytes
// that answer it: 0 only when they hold the exact echo, 5 only when they
// hold a well-formed exception for the request's function, 6 only when
// something came from the request's station.
//
// Input: byte 0 picks the request (start, stop, set 50), byte 1 the size
// of the bursts (1 to 16), the rest is what the line carries.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "request.h"

namespace {

[[noreturn]] void broken(const char* what) {
  fprintf(stderr, "PROPERTY BROKEN: %s\n", what);
  abort();
}

const uint8_t kFrames[3][8] = {
    {0x01, 0x06, 0x20, 0x00, 0x00, 0x12, 0x02, 0x07},
    {0x01, 0x06, 0x20, 0x00, 0x00, 0x01, 0x43, 0xCA},
    {0x01, 0x06, 0x20, 0x01, 0x00, 0x32, 0x52, 0x1F},
};

int saved_stderr = -1, devnull = -1;

bool Holds(const uint8_t* line, uint32_t n, const uint8_t frame[8]) {
  for (uint32_t i = 0; i + 8 <= n; i++)
    if (memcmp(line + i, frame, 8) == 0) return true;
  return false;
}

bool HoldsException(const uint8_t* line, uint32_t n, const uint8_t frame[8]) {
  for (uint32_t i = 0; i + 5 <= n; i++)
    if (line[i] == frame[0] && line[i + 1] == (frame[1] | 0x80) && crc_cal_value(line + i, 5) == 0)
      return true;
  return false;
}

// request_answer's verdict, with its lines on stderr kept out of the log.
int Judged(const uint8_t frame[8], const uint8_t* line, uint32_t n) {
  fflush(stderr);
  dup2(devnull, 2);
  int status = request_answer(frame, line, n, 500);
  fflush(stderr);
  dup2(saved_stderr, 2);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The trace lines go to stdout; libFuzzer speaks on stderr.
  if (freopen("/dev/null", "w", stdout) == nullptr) broken("no /dev/null");
  devnull = open("/dev/null", O_WRONLY);
  saved_stderr = dup(2);
  if (devnull < 0 || saved_stderr < 0) broken("no descriptors");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t* frame = kFrames[data[0] % 3];
  const uint32_t burst = 1 + data[1] % 16;
  const uint8_t* line = data + 2;
  uint32_t all = static_cast<uint32_t>(size - 2);
  if (all > REQUEST_ANSWER_BUDGET) all = REQUEST_ANSWER_BUDGET;

  // As the run reads: a scan after every burst, stopping at a decision.
  uint32_t n = 0;
  int seen = REQUEST_SCAN_OPEN;
  while (n < all) {
    n = n + burst < all ? n + burst : all;
    seen = request_scan(frame, line, n);
    if (seen == REQUEST_ANSWER_ECHO || seen == REQUEST_ANSWER_EXCEPTION) break;
    if (seen != REQUEST_SCAN_UNDER_WAY && seen != REQUEST_SCAN_OPEN) broken("a scan result of no kind");
  }
  const int status = Judged(frame, line, n);
  if ((seen == REQUEST_ANSWER_ECHO || seen == REQUEST_ANSWER_EXCEPTION) && status != seen)
    broken("the judgement differs from the scan's decision");
  switch (status) {
    case REQUEST_ANSWER_ECHO:
      if (!Holds(line, n, frame)) broken("confirmed without the echo on the line");
      break;
    case REQUEST_ANSWER_EXCEPTION:
      if (!HoldsException(line, n, frame)) broken("an exception without one on the line");
      break;
    case REQUEST_ANSWER_WRONG:
      if (memchr(line, frame[0], n) == nullptr) broken("wrong, though nothing came from the station");
      break;
    case REQUEST_ANSWER_NONE:
      if (seen == REQUEST_ANSWER_ECHO || seen == REQUEST_ANSWER_EXCEPTION) broken("4 after a decision");
      break;
    default:
      broken("a status of no kind");
  }
  return 0;
}
