// rigwire: sends one Modbus request (start, stop or set VALUE) on the
// board's RS-485 line and ends. With --confirm (or --confirm=MS) first, it
// then listens for the drive's answer. --help (-h) and --version are
// answered before anything is set up.
//
// Exit status: the table usage_statuses (usage.h), as --help prints it.
// The frame is still attempted where it can be after a failure that makes
// the status RIGWIRE_EXIT_NOT_THROUGH; no answer is waited for then.
#include <errno.h>
#include <signal.h>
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

int64_t NowUs(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void SleepUntilUs(int64_t us) {
  timespec t = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// Line-buffered even into a pipe or the journal, so that the trace lines
// keep their place among the messages on stderr.
char stdout_buffer[BUFSIZ];

int ReadAnswer(uint8_t* into, uint32_t room, uint32_t wait_us) {
  // One wait and one read of what is there (no gap of its own).
  uint32_t got = UART_Receive(into, room, wait_us, 0);
  return DEV_Failed() ? -1 : static_cast<int>(got);
}

// Under --confirm, right after the drain: discards the receiver's queue,
// gives the line back and judges what comes. Returns the run's status.
int Confirm(const uint8_t frame[8], uint32_t timeout_ms, int64_t sent_us) {
  // The hold is 0 here. tcdrain returns only once the UART's transmitter
  // is empty: uart_wait_until_sent polls the driver's tx_empty, which is
  // LSR TEMT (shift register empty, the last stop bit sent) on the 8250
  // and on the sc16is7xx alike; the poll sleeps whole jiffies, so it may
  // already return milliseconds after that bit. A slave may begin its
  // answer 3.5 characters (3.65 ms) after it: any hold on top would have
  // the line driver still on as the answer's first bytes come.
  //
  // Boards whose receiver hears the transmitter mostly have this frame in
  // the queue by now, and a true answer to function 6 is byte for byte the
  // same: it is thrown away before the line is released. What of it comes
  // later request_confirm tells by its time.
  UART_Flush_Input();
  DEV_Digital_Write(TXDEN_1, 1);
  // The frame may have reached no bus: there is nothing to listen for.
  if (DEV_Failed()) return RIGWIRE_EXIT_NOT_THROUGH;
  return request_confirm(frame, timeout_ms, DEV_UART_Char_us(), sent_us, NowUs, ReadAnswer);
}

// A serial device that cannot be opened: the driver's own text through
// perror, then, since that line splits over two and names no device, one
// line in the form of rigwire's other failures that says which and why.
void SayOpenFailed(const char* device, int err) {
  errno = err;
  perror(DEV_HARDWARE_UART_OPEN_FAILED);
  fprintf(stderr, "rigwire: %s: %s\n", device, strerror(err));
}

const char* StopName(int sig) {
  switch (sig) {
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    default: return "a stop signal";
  }
}

void SayArgsError(void) {
  fputs("rigwire args error.\n", stderr);
  usage_line(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any open: a caller that closed stdout must not get the serial
  // port as descriptor 1, with the trace lines on the bus.
  if (DEV_Safe_Stdio() != 0) return RIGWIRE_EXIT_REFUSED;
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  RigwireCall call;
  call_read(argc, argv, &call);
  // Questions about the program itself touch no line and no port.
  switch (call.about) {
    case USAGE_HELP:
      usage_help(stdout);
      return RIGWIRE_EXIT_SENT;
    case USAGE_VERSION:
      usage_version(stdout, RIGWIRE_Version, RIGWIRE_Commit);
      return RIGWIRE_EXIT_SENT;
  }
  // The board and the port are set up before the command line is judged,
  // and their lines come first: the args error follows them, as it always has.
  DEV_Guard_Lines();
  if (DEV_ModuleInit() == 1) return RIGWIRE_EXIT_REFUSED;
  int open_error = DEV_UART_Init(call.device);
  if (open_error == DEV_UART_BUSY) {
    if (!call.ok) {
      SayArgsError();
      return RIGWIRE_EXIT_REFUSED;
    }
    return RIGWIRE_EXIT_BUSY;
  }
  if (open_error != 0) {
    SayOpenFailed(call.device, open_error);
    return RIGWIRE_EXIT_REFUSED;
  }

  if (!call.ok) {
    SayArgsError();
    DEV_ModuleExit();
    return RIGWIRE_EXIT_REFUSED;
  }
  const uint8_t* frame = call.frame;
  request_trace(call.command, call.value, frame);

  // TXDEN_1 low enables the line driver. write() returns while the UART is
  // still shifting (8 bytes at 9600 baud take about 8.3 ms), so the line is
  // held until the output has drained, then for the 5 ms hold.
  DEV_Digital_Write(TXDEN_1, 0);
  const int64_t sent_us = NowUs();
  UART_Write_nByte(frame, 8);
  UART_Drain();
  const int64_t drained_us = NowUs();
  // A stop while the frame was leaving released the line driver first: the
  // frame, if it was still leaving, went out cut.
  const int stop = DEV_Take_Stop();
  if (stop != 0)
    fprintf(stderr, "rigwire: %s: stopped by %s while sending: TXDEN_1 released, the frame may be cut\n",
            call.device, StopName(stop));
  int status;
  if (call.confirm) {
    status = Confirm(frame, call.timeout_ms, sent_us);
  } else {
    DEV_Delay_ms(5);
    DEV_Digital_Write(TXDEN_1, 1);
    status = DEV_Failed() ? RIGWIRE_EXIT_NOT_THROUGH : RIGWIRE_EXIT_SENT;
    // The drive answers from 3.5 characters after the frame's last bit for
    // 8 characters, and the bus is free 3.5 characters after that: the
    // line stays this call's until then, so that no other call's frame
    // meets the answer.
    SleepUntilUs(drained_us + 15 * static_cast<int64_t>(DEV_UART_Char_us()));
  }
  UART_Unlock();
  // Under --confirm the answer says whether the drive heard the frame.
  if (stop != 0 && !call.confirm) status = RIGWIRE_EXIT_NOT_THROUGH;

  DEV_ModuleExit();
  return status;
}
