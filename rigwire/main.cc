// rigwire: sends one Modbus request (start, stop or set VALUE) on the
// board's RS-485 line and ends.
#include <stdint.h>
#include <stdio.h>

#include "DEV_Config.h"
#include "request.h"

int main(int argc, char** argv) {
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
  return 0;
}
