#include "dev_hardware_UART.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

HARDWARE_UART hardware_UART = {-1};
struct termios UART_Set;
const char* DEV_HARDWARE_UART_Setup_Failure;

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

char setup_failure[96];

// Keeps the first failed setting only: the later ones mostly follow from it.
void SetupFailed(const char* what, const char* why) {
  if (DEV_HARDWARE_UART_Setup_Failure != nullptr) return;
  snprintf(setup_failure, sizeof setup_failure, "%s: %s", what, why);
  DEV_HARDWARE_UART_Setup_Failure = setup_failure;
}

// The bound: a timer whose signal interrupts the blocking call under way
// (its handler is installed without SA_RESTART). After the first expiry it
// fires every 10 ms, so a call entered just after the flag was looked at is
// interrupted too.
volatile sig_atomic_t bound_passed;
bool bound_armed;
int64_t bound_deadline;
timer_t bound_timer;
bool bound_made;

void BoundPassed(int) { bound_passed = 1; }

int64_t MonotonicUs(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// True when a call interrupted by a signal is past the bound. The clock is
// asked too: a runtime that defers handlers (ThreadSanitizer's) lets the
// call fail with EINTR before the flag is set.
bool PastBound(void) {
  return errno == EINTR && bound_armed && (bound_passed || MonotonicUs() >= bound_deadline);
}

// True when a call that failed with EINTR ended because the bound passed;
// it then discards what the output queue still holds.
bool GaveUp(void) {
  if (!PastBound()) return false;
  tcflush(hardware_UART.fd, TCOFLUSH);
  errno = ETIMEDOUT;
  return true;
}

}  // namespace

int DEV_HARDWARE_UART_bound(uint32_t us) {
  bound_passed = 0;
  bound_armed = false;
  if (!bound_made) {
    if (us == 0) return 0;
    struct sigaction sa = {};
    sa.sa_handler = BoundPassed;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGRTMIN, &sa, nullptr) != 0) return -1;
    sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGRTMIN;
    if (timer_create(CLOCK_MONOTONIC, &ev, &bound_timer) != 0) return -1;
    bound_made = true;
  }
  itimerspec when = {};
  if (us != 0) {
    when.it_value = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    when.it_interval = {0, 10 * 1000 * 1000};
  }
  bound_deadline = MonotonicUs() + us;
  if (timer_settime(bound_timer, 0, &when, nullptr) != 0) return -1;
  bound_armed = us != 0;
  return 0;
}

int DEV_HARDWARE_UART_begin(const char* UART_device) {
  DEV_HARDWARE_UART_Setup_Failure = nullptr;
  hardware_UART.fd = open(UART_device, O_RDWR | O_NOCTTY);
  if (hardware_UART.fd < 0) return errno;
  // flock rather than an fcntl record lock: it belongs to this open file
  // description, so it lasts until this descriptor is closed (or the process
  // dies) and no other open of the device inside the process can drop it.
  // It is also how terminal programs claim a serial port. It is taken before
  // the set-up because the set-up discards the output queue, which would cut
  // short a frame that another run is still draining.
  while (flock(hardware_UART.fd, LOCK_EX) < 0) {
    if (PastBound()) return DEV_HARDWARE_UART_BUSY;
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

int DEV_HARDWARE_UART_holder(char* comm, uint32_t size) {
  if (size > 0) comm[0] = '\0';
  struct stat st;
  if (fstat(hardware_UART.fd, &st) != 0) return 0;
  // /proc/locks: "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF", with
  // "N: -> FLOCK ..." for each one waiting. It is read in blocks, a line
  // at a time; a line too long for the buffer is no lock of ours.
  int fd = open("/proc/locks", O_RDONLY);
  if (fd < 0) return 0;
  static char buf[4096];
  size_t have = 0;
  int pid = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    buf[have] = '\0';
    char* line = buf;
    char* end;
    while (pid == 0 && (end = strchr(line, '\n')) != nullptr) {
      *end = '\0';
      int who;
      unsigned maj, min;
      unsigned long ino;
      if (!strstr(line, "->") && strstr(line, "FLOCK") &&
          sscanf(strstr(line, "FLOCK"), "FLOCK %*s %*s %d %x:%x:%lu", &who, &maj, &min, &ino) == 4 &&
          makedev(maj, min) == st.st_dev && ino == st.st_ino && who != getpid())
        pid = who;
      line = end + 1;
    }
    if (pid != 0) break;
    have -= static_cast<size_t>(line - buf);
    memmove(buf, line, have);
    if (have == sizeof buf - 1) have = 0;
  }
  close(fd);
  if (pid == 0 || size == 0) return pid;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/comm", pid);
  int c = open(path, O_RDONLY);
  if (c >= 0) {
    ssize_t n = read(c, comm, size - 1);
    close(c);
    if (n < 0) n = 0;
    comm[n] = '\0';
    // A name is the process's own choice: only printable bytes are shown.
    for (ssize_t i = 0; i < n; i++)
      if (comm[i] == '\n') comm[i] = '\0';
      else if (comm[i] < 0x20 || comm[i] > 0x7e) comm[i] = '?';
  }
  return pid;
}

uint32_t DEV_HARDWARE_UART_char_us(void) {
  speed_t s = cfgetospeed(&UART_Set);
  uint32_t rate = 9600;
  for (const Speed& k : kSpeeds)
    if (k.constant == s) rate = k.rate;
  tcflag_t c = UART_Set.c_cflag;
  uint32_t bits = 1 + ((c & CSIZE) == CS5 ? 5 : (c & CSIZE) == CS6 ? 6 : (c & CSIZE) == CS7 ? 7 : 8) +
                  ((c & PARENB) ? 1 : 0) + ((c & CSTOPB) ? 2 : 1);
  return (bits * 1000000 + rate - 1) / rate;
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
  if (tcsetattr(hardware_UART.fd, TCSANOW, &UART_Set) != 0) {
    SetupFailed("tcsetattr", strerror(errno));
    perror("tcsetattr fd");
    return;
  }
  // tcsetattr succeeds when any one setting took: the speed is read back.
  termios got;
  if (tcgetattr(hardware_UART.fd, &got) != 0)
    SetupFailed("tcgetattr", strerror(errno));
  else if (cfgetispeed(&got) != speed || cfgetospeed(&got) != speed)
    SetupFailed("speed did not take", "the device kept another");
}

int DEV_HARDWARE_UART_Set(int databits, int stopbits, int parity) {
  if (tcgetattr(hardware_UART.fd, &UART_Set) != 0) {
    SetupFailed("tcgetattr", strerror(errno));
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
    SetupFailed("tcsetattr", strerror(errno));
    perror("tcsetattr fd");
    return 0;
  }
  // tcsetattr succeeds when any one setting took, so what matters is read
  // back: every flag named above and the two control characters.
  termios got;
  if (tcgetattr(hardware_UART.fd, &got) != 0) {
    SetupFailed("tcgetattr", strerror(errno));
    return 0;
  }
  const tcflag_t cflags = CSIZE | PARENB | PARODD | CSTOPB | CLOCAL | CREAD;
  const tcflag_t iflags = INPCK | ICRNL | INLCR | IXON | IXOFF | IXANY;
  const tcflag_t lflags = ICANON | ECHO | ECHOE | ISIG;
  const tcflag_t oflags = OPOST | ONLCR | OCRNL;
  const char* kept = nullptr;
  if ((got.c_cflag & cflags) != (UART_Set.c_cflag & cflags)) kept = "c_cflag";
  else if ((got.c_iflag & iflags) != (UART_Set.c_iflag & iflags)) kept = "c_iflag";
  else if ((got.c_lflag & lflags) != (UART_Set.c_lflag & lflags)) kept = "c_lflag";
  else if ((got.c_oflag & oflags) != (UART_Set.c_oflag & oflags)) kept = "c_oflag";
  else if (got.c_cc[VTIME] != UART_Set.c_cc[VTIME] || got.c_cc[VMIN] != UART_Set.c_cc[VMIN])
    kept = "VTIME/VMIN";
  if (kept != nullptr) {
    SetupFailed("settings did not take", kept);
    return 0;
  }
  return 1;
}

int DEV_HARDWARE_UART_write(const uint8_t* pData, uint32_t Len) {
  DEV_HARDWARE_UART_send(pData, Len);
  return 0;
}

int DEV_HARDWARE_UART_send(const uint8_t* pData, uint32_t Len) {
  for (;;) {
    ssize_t n = write(hardware_UART.fd, pData, Len);
    if (n >= 0) return static_cast<int>(n);
    if (GaveUp()) return -1;
    // Interrupted by a handler that returned (a stop, then a continue):
    // nothing was written yet.
    if (errno != EINTR) return -1;
  }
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
  for (;;) {
    if (tcdrain(hardware_UART.fd) == 0) return 0;
    if (GaveUp()) return -1;
    if (errno != EINTR) return -1;
  }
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
