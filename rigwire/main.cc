// rigwire: sends one Modbus request (start, stop or set VALUE) on the
// board's RS-485 line and ends. With --confirm (or --confirm=MS) first, it
// then listens for the drive's answer. --help (-h) and --version are
// answered before anything is set up.
//
// Exit status: 0 when everything went through (under --confirm: and the
// exact echo came back); 1 for a bad command line, a board that /etc/issue
// does not tell, or a missing serial device; 3 when a transmit-enable line
// could not be exported, set up or driven, or the frame could not be written
// whole or drained (said on stderr; the frame is still attempted where it
// can be, and no answer is waited for). Under --confirm only: 4 when no
// answer came within the time-out, 5 for an exception answer (its code and
// name on stderr), 6 when only a wrong answer came (see request_answer).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "DEV_Config.h"
#include "call.h"
#include "dev_hardware_UART.h"
#include "request.h"
#include "usage.h"
#include "version.h"

namespace {

const int kNotThrough = 3;

// An answer ends at its length or at a 3.5-character silence (3.65 ms at
// 9600 baud, 10 bits a character). Bytes reach this process in bursts, not
// one by one: the UART hands its receive FIFO over at the trigger level or
// after 4 characters of silence (4.17 ms), and the tty layer passes them on
// from a work queue. So the silence is taken as those 3.5 + 4 characters
// plus 10 ms for the hand-over and this process's wake-up. Within the
// time-out it ends nothing (more may still come); past it, it ends an
// answer that was under way, which a whole one does at its length.
const uint32_t kAnswerGap_us = 3646 + 4167 + 10000;

// An answer begun before the time-out may end after it, each burst within
// the gap of the one before, but never later than this after the time-out,
// however the bytes trickle in.
const int64_t kAnswerLate_us = 8 * static_cast<int64_t>(kAnswerGap_us);

// What the line carried after the request; what one run reads is bounded.
uint8_t answer[REQUEST_ANSWER_BUDGET];

int64_t NowUs(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Line-buffered even into a pipe or the journal, so that the trace lines
// keep their place among the messages on stderr.
char stdout_buffer[BUFSIZ];

// Under --confirm, right after the drain: discards the receiver's queue,
// gives the line back and judges what comes. Returns the run's status.
int Confirm(const uint8_t frame[8], uint32_t timeout_ms) {
  // The hold is 0 here. tcdrain returns only once the UART's transmitter
  // is empty: uart_wait_until_sent polls the driver's tx_empty, which is
  // LSR TEMT (shift register empty, the last stop bit sent) on the 8250
  // and on the sc16is7xx alike; the poll sleeps whole jiffies, so it may
  // already return milliseconds after that bit. A slave may begin its
  // answer 3.5 characters (3.65 ms) after it: any hold on top would have
  // the line driver still on as the answer's first bytes come.
  //
  // Boards whose receiver hears the transmitter have this frame in the
  // queue by now (both UARTs hand an 8-byte burst over at their 8-byte
  // receive trigger), and a true answer to function 6 is byte for byte the
  // same: it is thrown away before the line is released.
  UART_Flush_Input();
  DEV_Digital_Write(TXDEN_1, 1);
  // The frame may have reached no bus: there is nothing to listen for.
  if (DEV_Failed()) return kNotThrough;
  // The line may carry more than this answer: the tail of an answer to an
  // earlier call (a drive answers a plain call while the next one already
  // listens), another station's frame. So bytes are read as they come, and
  // the reading stops as soon as they hold this request's answer; until
  // then for the whole time-out.
  const int64_t deadline = NowUs() + static_cast<int64_t>(timeout_ms) * 1000;
  int64_t last = 0;
  uint32_t n = 0;
  while (n < sizeof answer) {
    int seen = request_scan(frame, answer, n);
    if (seen == REQUEST_ANSWER_ECHO || seen == REQUEST_ANSWER_EXCEPTION) break;
    int64_t until = deadline;
    if (seen == REQUEST_SCAN_UNDER_WAY && last + kAnswerGap_us > until)
      until = last + kAnswerGap_us < deadline + kAnswerLate_us ? last + kAnswerGap_us
                                                               : deadline + kAnswerLate_us;
    int64_t left = until - NowUs();
    if (left <= 0) break;
    // One wait and one read of what is there (no gap of its own).
    uint32_t got = UART_Receive(answer + n, sizeof answer - n, static_cast<uint32_t>(left), 0);
    if (DEV_Failed()) return kNotThrough;
    if (got == 0) break;
    n += got;
    last = NowUs();
  }
  return request_answer(frame, answer, n, timeout_ms);
}

// A serial device that cannot be opened: the driver's own text through
// perror, then, since that line splits over two and names no device, one
// line in the form of rigwire's other failures that says which and why.
void SayOpenFailed(const char* device, int err) {
  errno = err;
  perror(DEV_HARDWARE_UART_OPEN_FAILED);
  fprintf(stderr, "rigwire: %s: %s\n", device, strerror(err));
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  RigwireCall call;
  call_read(argc, argv, &call);
  // Questions about the program itself touch no line and no port.
  switch (call.about) {
    case USAGE_HELP:
      usage_help(stdout);
      return 0;
    case USAGE_VERSION:
      usage_version(stdout, RIGWIRE_Version, RIGWIRE_Commit);
      return 0;
  }
  // The board and the port are set up before the command line is judged,
  // and their lines come first: the args error follows them, as it always has.
  DEV_Guard_Lines();
  if (DEV_ModuleInit() == 1) return 1;
  int open_error = DEV_UART_Init(call.device);
  if (open_error != 0) {
    SayOpenFailed(call.device, open_error);
    return 1;
  }

  if (!call.ok) {
    fputs("rigwire args error.\n", stderr);
    usage_line(stderr);
    DEV_ModuleExit();
    return 1;
  }
  const uint8_t* frame = call.frame;
  request_trace(call.command, call.value, frame);

  // TXDEN_1 low enables the line driver. write() returns while the UART is
  // still shifting (8 bytes at 9600 baud take about 8.3 ms), so the line is
  // held until the output has drained, then for the 5 ms hold.
  DEV_Digital_Write(TXDEN_1, 0);
  UART_Write_nByte(frame, 8);
  UART_Drain();
  int status;
  if (call.confirm) {
    status = Confirm(frame, call.timeout_ms);
  } else {
    DEV_Delay_ms(5);
    DEV_Digital_Write(TXDEN_1, 1);
    status = DEV_Failed() ? kNotThrough : 0;
  }
  UART_Unlock();

  DEV_ModuleExit();
  return status;
}
