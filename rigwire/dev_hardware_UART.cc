#include "dev_hardware_UART.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

HARDWARE_UART hardware_UART = {-1};
struct termios UART_Set;

namespace {

struct Speed {
  uint32_t rate;
  uint32_t code;
  speed_t constant;
};

// Callers may name a speed by its rate or by the value its constant has on
// Linux; both columns are kept so the table checks that they agree.
const Speed kSpeeds[] = {
    {50, 1, B50},           {75, 2, B75},           {110, 3, B110},
    {134, 4, B134},         {150, 5, B150},         {200, 6, B200},
    {300, 7, B300},         {600, 8, B600},         {1200, 9, B1200},
    {1800, 10, B1800},      {2400, 11, B2400},      {4800, 12, B4800},
    {9600, 13, B9600},      {19200, 14, B19200},    {38400, 15, B38400},
    {57600, 4097, B57600},  {115200, 4098, B115200}, {230400, 4099, B230400},
};

speed_t LookUpSpeed(uint32_t rate_or_code) {
  for (const Speed& s : kSpeeds)
    if (s.rate == rate_or_code || s.code == rate_or_code) return s.constant;
  return B9600;
}

}  // namespace

int DEV_HARDWARE_UART_begin(const char* UART_device) {
  hardware_UART.fd = open(UART_device, O_RDWR | O_NOCTTY);
  if (hardware_UART.fd < 0) return errno;
  // flock rather than an fcntl record lock: it belongs to this open file
  // description, so it lasts until this descriptor is closed (or the process
  // dies) and no other open of the device inside the process can drop it.
  // It is also how terminal programs claim a serial port. It is taken before
  // the set-up because the set-up discards the output queue, which would cut
  // short a frame that another run is still draining.
  while (flock(hardware_UART.fd, LOCK_EX) < 0) {
    if (errno != EINTR) {
      // A device that cannot be locked is still driven, as it was before
      // runs were serialised; the report says why two runs may mix.
      perror("Failed to lock UART device");
      break;
    }
  }
  DEV_HARDWARE_UART_setBaudrate(13);
  DEV_HARDWARE_UART_Set(8, 1, 'N');
  return 0;
}

void DEV_HARDWARE_UART_end(void) {
  if (close(hardware_UART.fd) < 0) perror("Failed to close UART device.\n");
}

void DEV_HARDWARE_UART_setBaudrate(uint32_t Baudrate) {
  // The device's own settings are not read first: the first call applies a
  // record that is zero apart from the speed, so flags left over from
  // whatever used the port before are cleared.
  tcflush(hardware_UART.fd, TCIOFLUSH);
  speed_t speed = LookUpSpeed(Baudrate);
  cfsetispeed(&UART_Set, speed);
  cfsetospeed(&UART_Set, speed);
  if (tcsetattr(hardware_UART.fd, TCSANOW, &UART_Set) != 0)
    perror("tcsetattr fd");
}

int DEV_HARDWARE_UART_Set(int databits, int stopbits, int parity) {
  if (tcgetattr(hardware_UART.fd, &UART_Set) != 0) {
    perror("tcgetattr fd");
    return 0;
  }
  UART_Set.c_cflag |= CLOCAL | CREAD;
  UART_Set.c_cflag &= ~CSIZE;
  switch (databits) {
    case 5: UART_Set.c_cflag |= CS5; break;
    case 6: UART_Set.c_cflag |= CS6; break;
    case 7: UART_Set.c_cflag |= CS7; break;
    case 8: UART_Set.c_cflag |= CS8; break;
    default:
      fputs("Unsupported data size.\n", stderr);
      return 0;
  }
  switch (parity) {
    case 'N':
    case 'n':
      UART_Set.c_cflag &= ~PARENB;
      UART_Set.c_iflag &= ~INPCK;
      break;
    case 'O':
    case 'o':
      UART_Set.c_cflag |= PARENB | PARODD;
      UART_Set.c_iflag |= INPCK;
      break;
    case 'E':
    case 'e':
      UART_Set.c_cflag |= PARENB;
      UART_Set.c_cflag &= ~PARODD;
      UART_Set.c_iflag |= INPCK;
      break;
    case 'S':
    case 's':
      UART_Set.c_cflag &= ~(PARENB | CSTOPB);
      UART_Set.c_iflag |= INPCK;
      break;
    default:
      fputs("Unsupported parity.\n", stderr);
      return 0;
  }
  // After the parity step on purpose: the stop bits decide CSTOPB for S too.
  switch (stopbits) {
    case 1: UART_Set.c_cflag &= ~CSTOPB; break;
    case 2: UART_Set.c_cflag |= CSTOPB; break;
    default:
      fputs("Unsupported stopbits.\n", stderr);
      return 0;
  }
  UART_Set.c_cflag |= CLOCAL | CREAD;
  UART_Set.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
  UART_Set.c_oflag &= ~OPOST;
  UART_Set.c_oflag &= ~(ONLCR | OCRNL);
  UART_Set.c_iflag &= ~(ICRNL | INLCR);
  UART_Set.c_iflag &= ~(IXON | IXOFF | IXANY);
  tcflush(hardware_UART.fd, TCIFLUSH);
  UART_Set.c_cc[VTIME] = 150;
  UART_Set.c_cc[VMIN] = 1;
  if (tcsetattr(hardware_UART.fd, TCSANOW, &UART_Set) != 0) {
    perror("tcsetattr fd");
    return 0;
  }
  return 1;
}

int DEV_HARDWARE_UART_write(const uint8_t* pData, uint32_t Len) {
  DEV_HARDWARE_UART_send(pData, Len);
  return 0;
}

int DEV_HARDWARE_UART_send(const uint8_t* pData, uint32_t Len) {
  return static_cast<int>(write(hardware_UART.fd, pData, Len));
}

int DEV_HARDWARE_UART_writeByte(uint8_t Buf) {
  ssize_t ignored = write(hardware_UART.fd, &Buf, 1);
  (void)ignored;
  return 0;
}

int DEV_HARDWARE_UART_read(uint8_t* pData, uint32_t Len) {
  ssize_t ignored = read(hardware_UART.fd, pData, Len);
  (void)ignored;
  return 0;
}

uint8_t DEV_HARDWARE_UART_readByte(void) {
  uint8_t Buf = 0;
  ssize_t ignored = read(hardware_UART.fd, &Buf, 1);
  (void)ignored;
  return Buf;
}

int DEV_HARDWARE_UART_drain(void) {
  return tcdrain(hardware_UART.fd) == 0 ? 0 : -1;
}

int DEV_HARDWARE_UART_unlock(void) {
  return flock(hardware_UART.fd, LOCK_UN) == 0 ? 0 : -1;
}

int DEV_HARDWARE_UART_flushInput(void) {
  return tcflush(hardware_UART.fd, TCIFLUSH) == 0 ? 0 : -1;
}

namespace {

int64_t NowUs(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

int DEV_HARDWARE_UART_receive(uint8_t* pData, uint32_t Len, uint32_t First_us, uint32_t Gap_us) {
  uint32_t got = 0;
  // Each wait runs to a deadline on the monotonic clock, so a call that
  // returns early (EINTR) does not stretch it.
  int64_t deadline = NowUs() + First_us;
  while (got < Len) {
    int64_t left = deadline - NowUs();
    if (left <= 0) break;
    timespec wait = {static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    pollfd p = {hardware_UART.fd, POLLIN, 0};
    int r = ppoll(&p, 1, &wait, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    if (!(p.revents & POLLIN)) {
      errno = EIO;  // POLLERR or POLLHUP: the device went away
      return -1;
    }
    // VMIN 1: with a byte waiting, read returns what is there at once.
    ssize_t n = read(hardware_UART.fd, pData + got, Len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    got += static_cast<uint32_t>(n);
    deadline = NowUs() + Gap_us;
  }
  return static_cast<int>(got);
}
