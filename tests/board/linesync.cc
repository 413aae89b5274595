// linesync: makes sure that nothing is left on the way between two cases of
// the emulated board. It sends the host's slave a sync frame (station 247,
// diagnostics "return query data"), which the slave echoes only once every
// answer it owes has been sent; so everything before that echo is what the
// last case left on the line, and reading up to it takes it all away.
// Built static for the emulated arm64 board.
//
//   linesync DEVICE
//
// Prints the count of bytes read before the echo. Exit status 0; 1 after
// a line on stderr when the device cannot be used or no echo came in 30 s.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// The sync frame, as tests/board/judge.py knows it too.
const unsigned char kSync[8] = {0xF7, 0x08, 0x00, 0x00, 0x53, 0x59, 0x00, 0x00};

void WithCrc(unsigned char frame[8]) {
  unsigned crc = 0xFFFF;
  for (int i = 0; i < 6; i++) {
    crc ^= frame[i];
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  frame[6] = crc & 0xFF;
  frame[7] = crc >> 8;
}

double NowS() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: linesync DEVICE\n", stderr);
    return 1;
  }
  int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  // As rigwire takes the line: no run may be on it meanwhile.
  flock(fd, LOCK_EX);
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    perror("tcgetattr");
    return 1;
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    perror("tcsetattr");
    return 1;
  }
  unsigned char sync[8];
  memcpy(sync, kSync, sizeof sync);
  WithCrc(sync);
  if (write(fd, sync, sizeof sync) != sizeof sync) {
    perror("write");
    return 1;
  }
  unsigned char last[8] = {0};
  long before = 0;
  const double deadline = NowS() + 30;
  for (;;) {
    double left = deadline - NowS();
    if (left <= 0) {
      fprintf(stderr, "linesync: no echo of the sync frame in 30 s (%ld bytes read)\n", before);
      return 1;
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    unsigned char c;
    if (read(fd, &c, 1) != 1) continue;
    memmove(last, last + 1, 7);
    last[7] = c;
    before++;
    if (before >= 8 && memcmp(last, sync, 8) == 0) break;
  }
  printf("%ld\n", before - 8);
  return 0;
}
