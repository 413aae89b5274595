#include "DEV_Config.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "dev_hardware_UART.h"
#include "sysfs_gpio.h"

int TXDEN_1;
int TXDEN_2;
const char* UART_Device;

namespace {

const int kRaspberry = 'R';
const int kJetson = 'J';

// Tells the board by the first word of /etc/issue: 82 ('R') when its first
// six bytes are "Raspbi", 74 ('J') for any other word of five or more
// characters, -1 when the file cannot be opened or read or the word is too
// short. Only a blank ends the word (it is announced by a "\r" line); the
// end of the file, or a word longer than the buffer, ends it unannounced.
int DEV_Equipment_Testing(void) {
  int fd = open("/etc/issue", O_RDONLY);
  if (fd < 0) return -1;
  char word[32] = {};
  unsigned len = 0;
  while (len < sizeof word) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    if (c == ' ') {
      word[len] = c;  // a five-letter word thus compares its blank as byte 6
      printf("\r\n");
      break;
    }
    word[len++] = c;
  }
  close(fd);
  if (len <= 4) {
    printf("Unrecognizable\r\n");
    return -1;
  }
  const char* raspbian = "Raspbian";
  for (int i = 0; i < 6; i++)
    if (word[i] != raspbian[i]) return kJetson;
  return kRaspberry;
}

}  // namespace

uint8_t DEV_ModuleInit(void) {
  printf("USE_DEV_LIB \r\n");
  return GPIO_Config();
}

void DEV_ModuleExit(void) {}

uint8_t GPIO_Config(void) {
  switch (DEV_Equipment_Testing()) {
    case kRaspberry:
      TXDEN_1 = 27;
      TXDEN_2 = 22;
      break;
    case kJetson:
      TXDEN_1 = 14;
      TXDEN_2 = 194;
      break;
    default:
      printf("Device read failed or unrecognized!!!\r\n");
      return 1;
  }
  DEV_GPIO_Mode(TXDEN_1, 1);
  DEV_GPIO_Mode(TXDEN_2, 1);
  return 0;
}

void DEV_GPIO_Mode(uint16_t Pin, uint16_t Mode) {
  // A line still exported by an earlier run refuses the export; that is no
  // error, so neither result is looked at.
  SYSFS_GPIO_Export(Pin);
  SYSFS_GPIO_Direction(Pin, Mode == 0 ? SYSFS_GPIO_IN : SYSFS_GPIO_OUT);
}

void DEV_Digital_Write(uint16_t Pin, uint8_t Value) {
  SYSFS_GPIO_Write(Pin, Value);
}

uint8_t DEV_Digital_Read(uint16_t Pin) {
  return static_cast<uint8_t>(SYSFS_GPIO_Read(Pin));
}

void DEV_Delay_ms(uint32_t xms) {
  for (uint32_t i = 0; i < xms; i++) usleep(1000);
}

void DEV_UART_Init(const char* Device) {
  UART_Device = Device;
  DEV_HARDWARE_UART_begin(Device);
  UART_Set_Baudrate(9600);
}

void UART_Set_Baudrate(uint32_t Baudrate) {
  DEV_HARDWARE_UART_setBaudrate(Baudrate);
}

void UART_Write_nByte(const uint8_t* pData, uint32_t Len) {
  DEV_HARDWARE_UART_write(pData, Len);
}

void UART_Write_Byte(uint8_t data) { DEV_HARDWARE_UART_writeByte(data); }

uint8_t UART_Read_Byte(void) { return DEV_HARDWARE_UART_readByte(); }

void UART_Drain(void) { DEV_HARDWARE_UART_drain(); }

void UART_Unlock(void) { DEV_HARDWARE_UART_unlock(); }

void DEV_SPI_Init(void) {}
void DEV_SPI_WriteByte(uint8_t) {}
void DEV_SPI_Write_nByte(uint8_t*, uint32_t) {}
void DEV_I2C_Init(uint8_t) {}
void I2C_Write_Byte(uint8_t, uint8_t) {}
int I2C_Read_Byte(uint8_t) { return 0; }
int I2C_Read_Word(uint8_t) { return 0; }
