// rigwire: sends one Modbus request (start, stop or set VALUE) on the
// board's RS-485 line and ends.
//
// Exit status: 0 when everything went through; 1 for a bad command line, a
// board that /etc/issue does not tell, or a missing serial device; 3 when a
// transmit-enable line could not be exported, set up or driven, or the
// frame could not be written whole or drained (said on stderr; the frame is
// still attempted where it can be).
#include <stdint.h>
#include <stdio.h>

#include "DEV_Config.h"
#include "request.h"

namespace {

const int kNotThrough = 3;

// Line-buffered even into a pipe or the journal, so that the trace lines
// keep their place among the messages on stderr.
char stdout_buffer[BUFSIZ];

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  DEV_Guard_Lines();
  if (DEV_ModuleInit() == 1) return 1;
  DEV_UART_Init("/dev/ttySC0");

  uint8_t frame[8];
  if (request_frame(argc, argv, frame) != 0) {
    fputs("rigwire args error.\n", stderr);
    DEV_ModuleExit();
    return 1;
  }

  // TXDEN_1 low enables the line driver. write() returns while the UART is
  // still shifting (8 bytes at 9600 baud take about 8.3 ms), so the line is
  // held until the output has drained, then for the 5 ms hold.
  DEV_Digital_Write(TXDEN_1, 0);
  UART_Write_nByte(frame, 8);
  UART_Drain();
  DEV_Delay_ms(5);
  DEV_Digital_Write(TXDEN_1, 1);
  UART_Unlock();

  DEV_ModuleExit();
  return DEV_Failed() ? kNotThrough : 0;
}
