#include "dev_hardware_UART.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DEV_Config.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The driver on a real pseudo-terminal. A pty forces CS8 | CREAD and no
// parity whenever settings are applied, so the requested flags are read
// from UART_Set and only the others from the device.
class UartTest : public testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_path_ = ptsname(master_);
    // A second descriptor plays the program that used the port before.
    other_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other_, 0);
    Poison();
    memset(&UART_Set, 0, sizeof UART_Set);
    hardware_UART.fd = -1;
  }

  void TearDown() override {
    if (hardware_UART.fd >= 0) close(hardware_UART.fd);
    hardware_UART.fd = -1;
    close(other_);
    close(master_);
  }

  // Leaves on the device every flag that a raw 8N1 set-up must clear.
  void Poison() {
    termios t;
    ASSERT_EQ(tcgetattr(other_, &t), 0);
    t.c_iflag = ICRNL | INLCR | IXON | IXOFF | IXANY | INPCK | IGNBRK | ISTRIP;
    t.c_oflag = OPOST | ONLCR | OCRNL;
    // CS8 | CREAD as the pty forces them: glibc checks they took.
    t.c_cflag = CS8 | CREAD | PARODD | CSTOPB | HUPCL;
    t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN | ECHOK;
    t.c_cc[VTIME] = 3;
    t.c_cc[VMIN] = 7;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    ASSERT_EQ(tcsetattr(other_, TCSANOW, &t), 0);
  }

  termios Device() {
    termios t;
    EXPECT_EQ(tcgetattr(other_, &t), 0);
    return t;
  }

  // Opens the driver's descriptor without begin's set-up.
  void OpenOnly() {
    hardware_UART.fd = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(hardware_UART.fd, 0);
  }

  std::string ReadMaster() {
    std::string out;
    char buf[64];
    pollfd p = {master_, POLLIN, 0};
    while (poll(&p, 1, 100) == 1) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

  int master_ = -1, other_ = -1;
  std::string slave_path_;
};

TEST_F(UartTest, BeginLeavesRaw8N1At9600WithLeftoverFlagsCleared) {
  DEV_UART_Init(slave_path_.c_str());
  EXPECT_STREQ(UART_Device, slave_path_.c_str());
  termios t = Device();
  EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
  EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
  EXPECT_EQ(t.c_cflag, tcflag_t(B9600 | CS8 | CREAD | CLOCAL));
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cc[VTIME], 150);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VINTR], 0);  // the first apply was of a zero record
  EXPECT_EQ(UART_Set.c_cflag & (PARENB | CSTOPB | CSIZE), tcflag_t(CS8));
}

TEST_F(UartTest, BeginHoldsAnExclusiveFlockUntilUnlock) {
  DEV_HARDWARE_UART_begin(slave_path_.c_str());
  EXPECT_EQ(flock(other_, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(DEV_HARDWARE_UART_unlock(), 0);
  EXPECT_EQ(flock(other_, LOCK_EX | LOCK_NB), 0);
  hardware_UART.fd = 99;  // no such descriptor: nothing to give up
  EXPECT_EQ(DEV_HARDWARE_UART_unlock(), -1);
  hardware_UART.fd = -1;
}

// A missing device is handed back to the caller, which says it and ends
// the run: the driver neither prints nor ends anything, and sets nothing up.
TEST(UartMissingTest, MissingDeviceIsReturnedUnsaid) {
  for (auto init : {DEV_HARDWARE_UART_begin, DEV_UART_Init}) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(init("/nonexistent/tty"), ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(hardware_UART.fd, -1);
  }
}

TEST_F(UartTest, SpeedByRateOrCodeAndNineSixHundredOtherwise) {
  // The table's ends, the speed rigwire runs at, and the speeds on either
  // side of the gap in Linux's codes (38400 is 15, 57600 is 4097): each
  // by its rate and by the value its constant has on this system.
  const struct {
    uint32_t rate;
    speed_t speed;
  } known[] = {{50, B50}, {9600, B9600}, {38400, B38400}, {57600, B57600}, {230400, B230400}};
  // Not a rate, nor a speed code: 9600 baud.
  const uint32_t unknown[] = {0, 9601, 1000000, uint32_t(B230400) + 1, uint32_t(B38400) + 1};
  OpenOnly();
  auto applied = [&](uint32_t v, speed_t speed) {
    DEV_HARDWARE_UART_setBaudrate(speed == B50 ? 230400 : 50);  // move away first
    DEV_HARDWARE_UART_setBaudrate(v);
    EXPECT_EQ(cfgetospeed(&UART_Set), speed) << v;
    EXPECT_EQ(cfgetispeed(&UART_Set), speed) << v;
    termios t = Device();
    EXPECT_EQ(cfgetospeed(&t), speed) << v;
  };
  for (const auto& k : known) {
    applied(k.rate, k.speed);
    applied(uint32_t(k.speed), k.speed);
  }
  for (uint32_t v : unknown) applied(v, B9600);
}

TEST_F(UartTest, SetAppliesDataParityAndStopBits) {
  struct Case {
    int data, stop, parity;
    tcflag_t size, cflags, iflags;  // cflags among PARENB|PARODD|CSTOPB
    int took;  // a pty keeps CS8 and no parity whatever is asked
  } cases[] = {
      // N names PARENB only: PARODD stays as the device had it.
      {8, 1, 'N', CS8, PARODD, 0, 1},
      {8, 1, 'n', CS8, PARODD, 0, 1},
      {7, 1, 'E', CS7, PARENB, INPCK, 0},
      {7, 2, 'e', CS7, PARENB | CSTOPB, INPCK, 0},
      {6, 1, 'O', CS6, PARENB | PARODD, INPCK, 0},
      {5, 2, 'o', CS5, PARENB | PARODD | CSTOPB, INPCK, 0},
      {8, 1, 'S', CS8, PARODD, INPCK, 1},  // S leaves PARODD as the device had it
      {8, 2, 's', CS8, PARODD | CSTOPB, INPCK, 1},
  };
  OpenOnly();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data << c.stop << char(c.parity));
    Poison();  // PARODD, CSTOPB and INPCK set, to see them cleared
    DEV_HARDWARE_UART_Setup_Failure = nullptr;
    // tcsetattr succeeds when any setting took: the read-back tells.
    EXPECT_EQ(DEV_HARDWARE_UART_Set(c.data, c.stop, c.parity), c.took);
    EXPECT_STREQ(DEV_HARDWARE_UART_Setup_Failure, c.took ? nullptr : "settings did not take: c_cflag");
    EXPECT_EQ(UART_Set.c_cflag & CSIZE, c.size);
    EXPECT_EQ(UART_Set.c_cflag & (PARENB | PARODD | CSTOPB), c.cflags);
    EXPECT_EQ(UART_Set.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(UART_Set.c_iflag & INPCK, c.iflags);
    termios t = Device();
    // Raw: the poisoned device keeps only what the set-up does not name.
    EXPECT_EQ(t.c_lflag, tcflag_t(IEXTEN | ECHOK));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_iflag & ~(INPCK | IGNBRK | ISTRIP), 0u);
    EXPECT_EQ(t.c_cc[VTIME], 150);
    EXPECT_EQ(t.c_cc[VMIN], 1);
  }
}

TEST_F(UartTest, UnsupportedSettingsApplyNothing) {
  struct Case {
    int data, stop, parity;
    const char* message;
  } cases[] = {
      {9, 1, 'N', "Unsupported data size.\n"},
      {4, 1, 'N', "Unsupported data size.\n"},
      {8, 1, 'X', "Unsupported parity.\n"},
      {8, 0, 'N', "Unsupported stopbits.\n"},
      {8, 3, 'E', "Unsupported stopbits.\n"},
  };
  OpenOnly();
  for (const Case& c : cases) {
    termios before = Device();
    CaptureStderr();
    EXPECT_EQ(DEV_HARDWARE_UART_Set(c.data, c.stop, c.parity), 0);
    EXPECT_EQ(GetCapturedStderr(), c.message);
    termios after = Device();
    EXPECT_EQ(after.c_cflag, before.c_cflag) << c.message;
    EXPECT_EQ(after.c_iflag, before.c_iflag) << c.message;
    EXPECT_EQ(after.c_oflag, before.c_oflag) << c.message;
    EXPECT_EQ(after.c_lflag, before.c_lflag) << c.message;
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]) << c.message;
  }
}

TEST_F(UartTest, SettingsOnANonTerminalAreReported) {
  hardware_UART.fd = open("/dev/null", O_RDWR);
  ASSERT_GE(hardware_UART.fd, 0);
  DEV_HARDWARE_UART_Setup_Failure = nullptr;
  CaptureStderr();
  EXPECT_EQ(DEV_HARDWARE_UART_Set(8, 1, 'N'), 0);
  // The first failure is kept, for the run's status and its one line.
  EXPECT_STREQ(DEV_HARDWARE_UART_Setup_Failure, "tcgetattr: Inappropriate ioctl for device");
  DEV_HARDWARE_UART_setBaudrate(9600);
  EXPECT_EQ(DEV_HARDWARE_UART_drain(), -1);
  EXPECT_EQ(GetCapturedStderr(),
            "tcgetattr fd: Inappropriate ioctl for device\n"
            "tcsetattr fd: Inappropriate ioctl for device\n");
}

TEST_F(UartTest, SendReturnsTheCountWritten) {
  DEV_UART_Init(slave_path_.c_str());
  const uint8_t frame[8] = {0x01, 0x06, 0x20, 0x00, 0x00, 0x01, 0x43, 0xCA};
  EXPECT_EQ(DEV_HARDWARE_UART_send(frame, 8), 8);
  EXPECT_EQ(ReadMaster(), std::string("\x01\x06\x20\x00\x00\x01\x43\xCA", 8));
  close(hardware_UART.fd);
  hardware_UART.fd = open("/dev/full", O_RDWR);
  ASSERT_GE(hardware_UART.fd, 0);
  errno = 0;
  EXPECT_EQ(DEV_HARDWARE_UART_send(frame, 8), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(DEV_HARDWARE_UART_write(frame, 8), 0);  // the same failure, not looked at
}

TEST_F(UartTest, TransfersMoveBytesAndReturnZero) {
  DEV_UART_Init(slave_path_.c_str());
  const uint8_t frame[8] = {0x01, 0x06, 0x20, 0x00, 0x00, 0x12, 0x02, 0x07};
  EXPECT_EQ(DEV_HARDWARE_UART_write(frame, 8), 0);
  EXPECT_EQ(DEV_HARDWARE_UART_writeByte(0x0A), 0);  // not turned into CR LF
  UART_Write_Byte(0x0D);
  EXPECT_EQ(DEV_HARDWARE_UART_drain(), 0);
  EXPECT_EQ(ReadMaster(), std::string("\x01\x06\x20\x00\x00\x12\x02\x07\x0A\x0D", 10));

  ASSERT_EQ(write(master_, "Zab", 3), 3);
  EXPECT_EQ(DEV_HARDWARE_UART_readByte(), 'Z');
  EXPECT_EQ(UART_Read_Byte(), 'a');
  uint8_t buf[4] = {};
  EXPECT_EQ(DEV_HARDWARE_UART_read(buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], 'b');

  DEV_HARDWARE_UART_end();
  EXPECT_EQ(DEV_HARDWARE_UART_readByte(), 0);  // closed: nothing read
  hardware_UART.fd = 999;  // capturing reuses the freed number, so name a free one
  CaptureStderr();
  DEV_HARDWARE_UART_end();
  EXPECT_EQ(GetCapturedStderr(), "Failed to close UART device.\n: Bad file descriptor\n");
  hardware_UART.fd = -1;
}

TEST_F(UartTest, FlushInputDropsWhatTheReceiverHolds) {
  DEV_UART_Init(slave_path_.c_str());
  ASSERT_EQ(write(master_, "echo", 4), 4);
  pollfd p = {hardware_UART.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);  // the bytes are in the queue
  EXPECT_EQ(DEV_HARDWARE_UART_flushInput(), 0);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  close(hardware_UART.fd);
  hardware_UART.fd = open("/dev/null", O_RDWR);
  ASSERT_GE(hardware_UART.fd, 0);
  EXPECT_EQ(DEV_HARDWARE_UART_flushInput(), -1);
  EXPECT_EQ(errno, ENOTTY);
}

// The far end writes its parts, each after a pause, while receive runs.
struct Part {
  const char* bytes;
  int pause_ms;  // before the part is written
};

TEST_F(UartTest, ReceiveEndsAtItsLengthAtASilenceOrAtTheWait) {
  struct Case {
    const char* what;
    std::vector<Part> parts;
    uint32_t len;
    std::string want;
  } cases[] = {
      {"whole at once", {{"ABCDEFGH", 0}}, 8, "ABCDEFGH"},
      {"in pieces closer than the gap", {{"AB", 0}, {"CDE", 20}, {"FGH", 20}}, 8, "ABCDEFGH"},
      {"stops at its length", {{"ABCDEFGHIJ", 0}}, 5, "ABCDE"},
      {"late first byte, within the wait", {{"AB", 300}}, 8, "AB"},
      {"a silence ends it", {{"ABC", 0}, {"DEFGH", 600}}, 8, "ABC"},
      {"nothing within the wait", {{"AB", 1500}}, 8, ""},
  };
  DEV_UART_Init(slave_path_.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DEV_HARDWARE_UART_flushInput();
    pid_t far = fork();
    ASSERT_GE(far, 0);
    if (far == 0) {
      for (const Part& part : c.parts) {
        usleep(part.pause_ms * 1000);
        if (write(master_, part.bytes, strlen(part.bytes)) < 0) _exit(1);
      }
      _exit(0);
    }
    uint8_t buf[16] = {};
    // First wait 1 s, gap 200 ms: wide margins either way on a loaded machine.
    int n = DEV_HARDWARE_UART_receive(buf, c.len, 1000000, 200000);
    int st;
    waitpid(far, &st, 0);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), c.want);
  }
}

TEST_F(UartTest, ReceiveOnADeviceThatCannotBeReadFails) {
  hardware_UART.fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(hardware_UART.fd, 0);
  uint8_t buf[8];
  EXPECT_EQ(DEV_HARDWARE_UART_receive(buf, 8, 1000, 1000), -1);
  close(hardware_UART.fd);
  hardware_UART.fd = 999;  // closed: poll says POLLNVAL
  EXPECT_EQ(DEV_HARDWARE_UART_receive(buf, 8, 1000, 1000), -1);
  hardware_UART.fd = -1;
}

// Another process holds the line: begin gives up at its bound, the device
// still open and nothing set up, and the holder is found by its lock.
TEST_F(UartTest, ALockHeldElsewhereEndsTheWaitAtItsBoundAndNamesTheHolder) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  termios before = Device();
  ASSERT_EQ(DEV_HARDWARE_UART_bound(50 * 1000), 0);
  EXPECT_EQ(DEV_HARDWARE_UART_begin(slave_path_.c_str()), DEV_HARDWARE_UART_BUSY);
  DEV_HARDWARE_UART_bound(0);
  EXPECT_GE(hardware_UART.fd, 0);
  EXPECT_EQ(Device().c_lflag, before.c_lflag);  // not set up
  char comm[32];
  EXPECT_EQ(DEV_HARDWARE_UART_holder(comm, sizeof comm), holder);
  char own[32] = {};
  int fd = open("/proc/self/comm", O_RDONLY);
  ASSERT_GT(read(fd, own, sizeof own - 1), 0);
  close(fd);
  own[strcspn(own, "\n")] = '\0';
  EXPECT_STREQ(comm, own);  // the fork's name is the test's
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // Let go, the same wait has the line.
  close(hardware_UART.fd);
  ASSERT_EQ(DEV_HARDWARE_UART_bound(50 * 1000), 0);
  EXPECT_EQ(DEV_HARDWARE_UART_begin(slave_path_.c_str()), 0);
  DEV_HARDWARE_UART_bound(0);
  EXPECT_EQ(DEV_HARDWARE_UART_holder(comm, sizeof comm), 0);  // its own lock is no other's
}

// A stopped output: the write gives up at the bound, and nothing of the
// frame is left to leave once the output runs again.
TEST_F(UartTest, AWriteToAStoppedOutputEndsAtItsBound) {
  DEV_UART_Init(slave_path_.c_str());
  ASSERT_EQ(tcflow(other_, TCOOFF), 0);
  const uint8_t frame[8] = {0x01, 0x06, 0x20, 0x00, 0x00, 0x01, 0x43, 0xCA};
  ASSERT_EQ(DEV_HARDWARE_UART_bound(50 * 1000), 0);
  errno = 0;
  EXPECT_EQ(DEV_HARDWARE_UART_send(frame, 8), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  DEV_HARDWARE_UART_bound(0);
  ASSERT_EQ(tcflow(other_, TCOON), 0);
  EXPECT_EQ(ReadMaster(), "");
  // Unbounded and running again, it goes out.
  EXPECT_EQ(DEV_HARDWARE_UART_send(frame, 8), 8);
  EXPECT_EQ(DEV_HARDWARE_UART_drain(), 0);
  EXPECT_EQ(ReadMaster(), std::string(reinterpret_cast<const char*>(frame), 8));
}

TEST_F(UartTest, ACharacterIsItsBitsAtTheSpeedSet) {
  OpenOnly();
  DEV_HARDWARE_UART_setBaudrate(9600);
  EXPECT_EQ(DEV_HARDWARE_UART_Set(8, 1, 'N'), 1);
  EXPECT_EQ(DEV_HARDWARE_UART_char_us(), 1042u);  // 10 bits, rounded up
  DEV_HARDWARE_UART_setBaudrate(115200);
  EXPECT_EQ(DEV_HARDWARE_UART_char_us(), 87u);
}

}  // namespace
