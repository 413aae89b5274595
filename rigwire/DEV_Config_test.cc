/*
 * Tests the set-up and use of the two TXDEN lines against a board that the BoardTest fixture
 * plays. A test first lays out the board (issue text, model, GPIO chips, refused writes), then
 * runs DEV_ModuleInit, then compares the printed text, the TXDEN_1 and TXDEN_2 globals and what
 * the sysfs files hold. Tables of cases rebuild the fixture by hand between rows where a row needs
 * a fresh board. Tests of signals, stops, locks and closed streams fork, so that the child takes
 * the harm and the parent reads its wait status.
 */
#include "DEV_Config.h"

#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "dev_hardware_UART.h"
#include "test_board.h"

namespace {

using test_board::BoardTest;
using test_board::Issue;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The three names are made public because the lambdas in FailCase, which are not members, call
// them through a DevConfigTest pointer.
class DevConfigTest : public BoardTest {
 public:
  using BoardTest::AddChip;
  using BoardTest::AddLine;
  using BoardTest::RefuseWrites;

 protected:
  // The pins are globals that outlive a test: without the reset, a row that expects 0 and 0 for an
  // untold board could see the 27 and 22 of the row before.
  void SetUp() override {
    BoardTest::SetUp();
    TXDEN_1 = TXDEN_2 = 0;
  }

  // Runs DEV_ModuleInit and returns its standard output.
  std::string Init(uint8_t* result) {
    // Text still buffered from before would otherwise be flushed into the capture and spoil the
    // exact comparison.
    fflush(stdout);
    CaptureStdout();
    *result = DEV_ModuleInit();
    fflush(stdout);
    return GetCapturedStdout();
  }
};

// The second line end is printed for the blank that ends the first word; an issue file that is
// just "Raspbian" goes without it.
const char kTold[] = "USE_DEV_LIB \r\n\r\n";
const char kShort[] =
    "USE_DEV_LIB \r\n\r\nUnrecognizable\r\nDevice read failed or unrecognized!!!\r\n";

// A txden_1 of 0 marks a board that is not told: the set-up must then return 1 and export nothing.
struct BoardCase {
  const char* issue;
  int txden_1, txden_2;
  const char* out;
};

// The rows mark the edges of the match. "Raspbi x" and "Raspbianish" both give 27 and 22, so
// neither the whole name nor its end counts, while a small "r" gives 14 and 194. Five characters
// before the blank are enough for a board ("Raspb ian"); four ("Arch") are not, nor is a leading
// blank, which leaves an empty word.
TEST_F(DevConfigTest, FirstWordOfIssueTellsTheBoard) {
  const BoardCase cases[] = {
      {"Raspbian GNU/Linux 10 \\n \\l\n", 27, 22, kTold},
      {"Raspbianish 1\n", 27, 22, kTold},
      {"Raspbi x", 27, 22, kTold},
      {"raspbian GNU/Linux\n", 14, 194, kTold},
      {"Ubuntu 18.04.6 LTS \\n \\l\n", 14, 194, kTold},
      {"Rasp\tbian x", 14, 194, kTold},  // a tab does not end the word
      {"Raspb ian", 14, 194, kTold},     // five characters: the blank is byte 6
      {"Arch Linux \\r (\\l)\n", 0, 0, kShort},
      {" Raspbian", 0, 0, kShort},
      // The end of the file ends the word too, but announces no blank.
      {"Raspbian", 27, 22, "USE_DEV_LIB \r\n"},
      {"", 0, 0, "USE_DEV_LIB \r\nUnrecognizable\r\nDevice read failed or unrecognized!!!\r\n"},
  };
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(c.issue);
    // gtest sets the fixture up once for the whole test, so each row asks for a new board itself;
    // an "export" left at "22" would otherwise fail a later row that expects it empty.
    TearDown();
    SetUp();
    SetIssue(Issue::kText, c.issue);
    uint8_t result;
    EXPECT_EQ(Init(&result), c.out);
    EXPECT_EQ(result, c.txden_1 ? 0 : 1);
    EXPECT_EQ(TXDEN_1, c.txden_1);
    EXPECT_EQ(TXDEN_2, c.txden_2);
    if (c.txden_1) {
      // Both lines exported and made outputs, TXDEN_2 last.
      EXPECT_EQ(Gpio("export"), std::to_string(c.txden_2));
      // "out" would start them low, at the transmit level.
      EXPECT_EQ(Gpio("gpio" + std::to_string(c.txden_1) + "/direction"), "high");
      EXPECT_EQ(Gpio("gpio" + std::to_string(c.txden_2) + "/direction"), "high");
    } else {
      // With no board told, not even an export may be tried, since a guessed number could be a
      // line in use for something else.
      EXPECT_EQ(Gpio("export"), "");
    }
  }
}

// A missing file fails at open, a directory opens but fails at read. Neither prints
// "Unrecognizable", unlike the empty file in the test above, which is read and found too short.
TEST_F(DevConfigTest, UnreadableIssueIsNotTold) {
  for (Issue kind : {Issue::kMissing, Issue::kDirectory}) {  // no open; no read
    SCOPED_TRACE(static_cast<int>(kind));
    TearDown();
    SetUp();
    SetIssue(kind);
    uint8_t result;
    EXPECT_EQ(Init(&result), "USE_DEV_LIB \r\nDevice read failed or unrecognized!!!\r\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(TXDEN_1, 0);
    EXPECT_EQ(Gpio("export"), "");
  }
}

struct ModelCase {
  const char* what;
  Issue issue;
  const char* issue_text;
  std::string model;  // the model file's bytes; empty: no device tree
  int txden_1, txden_2;
  const char* out;
};

// The issue file is still read first, so its messages come before the model's line: "Arch Linux"
// prints "Unrecognizable" and yet ends with 27, 22 and result 0. A model that is empty, too long,
// without a NUL or with a control byte counts as none, and the issue decides. The row "neither
// tells" has 13 + 300 + 1 = 314 bytes, over BOARD_MODEL_MAX of 256.
TEST_F(DevConfigTest, ADeviceTreeModelOfAPiTellsThePiWhateverIssueSays) {
  // Built by count, because a string made from the literal "\0" alone would be empty.
  const std::string nul(1, '\0');
  const std::string pi4 = "Raspberry Pi 4 Model B Rev 1.5" + nul;
  const ModelCase cases[] = {
      {"64-bit Pi OS", Issue::kText, "Debian GNU/Linux 12 \\n \\l\n", pi4, 27, 22,
       "USE_DEV_LIB \r\n\r\nRaspberry Pi by its device tree model: Raspberry Pi 4 Model B Rev 1.5\n"},
      {"Ubuntu on a Pi 5", Issue::kText, "Ubuntu 24.04.1 LTS \\n \\l\n",
       "Raspberry Pi 5 Model B Rev 1.0" + nul, 27, 22,
       "USE_DEV_LIB \r\n\r\nRaspberry Pi by its device tree model: Raspberry Pi 5 Model B Rev 1.0\n"},
      {"32-bit Raspbian on a Pi", Issue::kText, "Raspbian GNU/Linux 12 \\n \\l\n", pi4, 27, 22,
       "USE_DEV_LIB \r\n\r\nRaspberry Pi by its device tree model: Raspberry Pi 4 Model B Rev 1.5\n"},
      {"no /etc/issue", Issue::kMissing, "", "Raspberry Pi Compute Module 4 Rev 1.0" + nul, 27, 22,
       "USE_DEV_LIB \r\nRaspberry Pi by its device tree model: Raspberry Pi Compute Module 4 Rev 1.0\n"},
      {"unreadable /etc/issue", Issue::kDirectory, "", pi4, 27, 22,
       "USE_DEV_LIB \r\nRaspberry Pi by its device tree model: Raspberry Pi 4 Model B Rev 1.5\n"},
      {"a word too short", Issue::kText, "Arch Linux \\r (\\l)\n", pi4, 27, 22,
       "USE_DEV_LIB \r\n\r\nUnrecognizable\r\nRaspberry Pi by its device tree model: "
       "Raspberry Pi 4 Model B Rev 1.5\n"},
      {"the model shown escaped", Issue::kText, "Debian GNU/Linux 12\n",
       "Raspberry Pi \xc3\xa9 \\x1b" + nul, 27, 22,
       "USE_DEV_LIB \r\n\r\nRaspberry Pi by its device tree model: Raspberry Pi \\xc3\\xa9 \\\\x1b\n"},
      // No Pi's model: /etc/issue alone, as before.
      {"the other board", Issue::kText, "Ubuntu 18.04.6 LTS \\n \\l\n",
       "NVIDIA Jetson Nano Developer Kit" + nul, 14, 194, kTold},
      {"qemu's virt board", Issue::kText, "Raspbian GNU/Linux 12\n", "linux,dummy-virt" + nul, 27, 22,
       kTold},
      {"no device tree", Issue::kText, "Debian GNU/Linux 12\n", "", 14, 194, kTold},
      {"empty model", Issue::kText, "Debian GNU/Linux 12\n", nul, 14, 194, kTold},
      {"huge model", Issue::kText, "Debian GNU/Linux 12\n",
       "Raspberry Pi " + std::string(5000, '4') + nul, 14, 194, kTold},
      {"a control byte", Issue::kText, "Debian GNU/Linux 12\n", "Raspberry Pi 4\n" + nul, 14, 194,
       kTold},
      {"no NUL", Issue::kText, "Debian GNU/Linux 12\n", "Raspberry Pi 4", 14, 194, kTold},
      {"lower case", Issue::kText, "Debian GNU/Linux 12\n", "raspberry pi 4" + nul, 14, 194, kTold},
      {"neither tells", Issue::kMissing, "", "Raspberry Pi " + std::string(300, '4') + nul, 0, 0,
       "USE_DEV_LIB \r\nDevice read failed or unrecognized!!!\r\n"},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    SetIssue(c.issue, c.issue_text);
    // The row "empty model" still gets its file: its model is a single NUL, so the string has size
    // 1 and is not taken for "no device tree".
    if (!c.model.empty()) SetModel(c.model);
    uint8_t result;
    EXPECT_EQ(Init(&result), c.out);
    EXPECT_EQ(result, c.txden_1 ? 0 : 1);
    EXPECT_EQ(TXDEN_1, c.txden_1);
    EXPECT_EQ(TXDEN_2, c.txden_2);
    EXPECT_EQ(Gpio("export"), c.txden_1 ? std::to_string(c.txden_2) : "");
  }
}

// The controller must be chosen by its label, not by coming first: 571 + 27 = 598 and 571 + 22 =
// 593.
TEST_F(DevConfigTest, APi5DrivesTheHeaderOnRp1NotTheChipsBeforeIt) {
  // As a Pi 5 on kernel 6.6 and later shows its chips: the SoC's own first,
  // from 512, then RP1's, whose lines 0..27 are the header.
  SetIssue(Issue::kText, "Debian GNU/Linux 12 \\n \\l\n");
  // The length 31 keeps the NUL after the 30 characters of text; without it the model would be
  // refused.
  SetModel(std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31));
  AddChip(512, 32, "gpio-brcmstb@107d508500");
  AddChip(544, 4, "gpio-brcmstb@107d508520");
  AddChip(548, 17, "gpio-brcmstb@107d517c00");
  AddChip(565, 6, "gpio-brcmstb@107d517c20");
  AddChip(571, 54, "pinctrl-rp1");
  // 539 and 534 are what the first chip would give (512 + 27 and 512 + 22). They exist here so
  // that a wrong choice would work and show up in their direction files, not just fail.
  for (int n : {539, 534, 598, 593}) AddLine(n);
  uint8_t result;
  EXPECT_EQ(Init(&result),
            "USE_DEV_LIB \r\n\r\nRaspberry Pi by its device tree model: Raspberry Pi 5 Model B Rev 1.0\n"
            "TXDEN_1: pin 27 is sysfs gpio598\nTXDEN_2: pin 22 is sysfs gpio593\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(DEV_Failed(), 0);
  EXPECT_EQ(Gpio("gpio598/direction"), "high");
  EXPECT_EQ(Gpio("gpio593/direction"), "high");
  for (int n : {539, 534, 27, 22, 14, 194}) EXPECT_EQ(Gpio("gpio" + std::to_string(n) + "/direction"), "") << n;
  DEV_Digital_Write(TXDEN_1, 0);
  EXPECT_EQ(Gpio("gpio598/value"), "0");
}

TEST_F(DevConfigTest, LinesAlreadyExportedSetUpAsOnAFirstRun) {
  SetIssue(Issue::kText, "Raspbian GNU/Linux\n");
  // A refused export is no failure when the line's directory is there, so DEV_Failed stays 0. The
  // row "export refused, no line" further down has the opposite case.
  RefuseWrites("export");
  uint8_t result;
  EXPECT_EQ(Init(&result), kTold);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Gpio("gpio27/direction"), "high");
  EXPECT_EQ(Gpio("gpio22/direction"), "high");
  EXPECT_EQ(DEV_Failed(), 0);
}

struct ChipCase {
  const char* what;
  const char* issue;
  int chip_base;  // -1: no chip
  const char* chip_label;
  int sysfs_1, sysfs_2;
  const char* more_out;
};

// The sysfs number is the controller's base plus the pin: 512 + 27 = 539, 446 + 22 = 468, 1990 +
// 27 = 2017. A note is printed only where that changes the number, so base 0 prints none. Without
// a chip of a known label the pins are used as they are, and the pair 14 and 194 is not shifted
// even with such a chip present.
TEST_F(DevConfigTest, RaspbianPinsAreLinesOfTheHeaderController) {
  const ChipCase cases[] = {
      {"6.12", "Raspbian GNU/Linux\n", 512, "pinctrl-bcm2711", 539, 534,
       "TXDEN_1: pin 27 is sysfs gpio539\nTXDEN_2: pin 22 is sysfs gpio534\n"},
      {"6.1", "Raspbian GNU/Linux\n", 446, "pinctrl-bcm2711", 473, 468,
       "TXDEN_1: pin 27 is sysfs gpio473\nTXDEN_2: pin 22 is sysfs gpio468\n"},
      {"past 999", "Raspbian GNU/Linux\n", 1990, "pinctrl-rp1", 2017, 2012,
       "TXDEN_1: pin 27 is sysfs gpio2017\nTXDEN_2: pin 22 is sysfs gpio2012\n"},
      {"base 0", "Raspbian GNU/Linux\n", 0, "pinctrl-bcm2835", 27, 22, ""},
      {"no controller", "Raspbian GNU/Linux\n", 512, "9030000.pl061", 27, 22, ""},
      {"no chip", "Raspbian GNU/Linux\n", -1, "", 27, 22, ""},
      {"board 74", "Debian GNU/Linux 12\n", 512, "pinctrl-bcm2711", 14, 194, ""},
  };
  for (const ChipCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    SetIssue(Issue::kText, c.issue);
    if (c.chip_base >= 0) AddChip(c.chip_base, 58, c.chip_label);
    // The four numbers left out are lines the fixture already has, as other tests use them without
    // adding them.
    for (int n : {c.sysfs_1, c.sysfs_2})
      if (n != 14 && n != 22 && n != 27 && n != 194) AddLine(n);
    uint8_t result;
    EXPECT_EQ(Init(&result), std::string(kTold) + c.more_out);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(DEV_Failed(), 0);
    EXPECT_EQ(Gpio("export"), std::to_string(c.sysfs_2));
    EXPECT_EQ(Gpio("gpio" + std::to_string(c.sysfs_1) + "/direction"), "high");
    EXPECT_EQ(Gpio("gpio" + std::to_string(c.sysfs_2) + "/direction"), "high");
    DEV_Digital_Write(TXDEN_1, 0);
    EXPECT_EQ(Gpio("gpio" + std::to_string(c.sysfs_1) + "/value"), "0");
    EXPECT_EQ(DEV_Digital_Read(TXDEN_1), 0);
    DEV_Digital_Write(TXDEN_1, 1);
    EXPECT_EQ(Gpio("gpio" + std::to_string(c.sysfs_1) + "/value"), "1");
  }
}

// Writing "high" here would raise TXDEN_1 and cut the other run's frame short. The trailing
// newlines show that the files were left alone: the set-up's own write would leave "high" without
// one.
TEST_F(DevConfigTest, AnOutputAlreadyKeepsItsLevel) {
  // Another run is mid-frame on TXDEN_1 (low); TXDEN_2 is high.
  SetIssue(Issue::kText, "Raspbian GNU/Linux\n");
  SetGpio("gpio27/direction", "out\n");
  SetGpio("gpio27/value", "0\n");
  SetGpio("gpio22/direction", "out\n");
  SetGpio("gpio22/value", "1\n");
  RefuseWrites("export");  // both exported already
  uint8_t result;
  EXPECT_EQ(Init(&result), kTold);
  EXPECT_EQ(DEV_Failed(), 0);
  EXPECT_EQ(Gpio("gpio27/direction"), "out\n");
  EXPECT_EQ(Gpio("gpio27/value"), "0\n");
  EXPECT_EQ(Gpio("gpio22/direction"), "out\n");
  EXPECT_EQ(Gpio("gpio22/value"), "1\n");
  DEV_ModuleExit();  // this run drove nothing low: nothing to restore
  EXPECT_EQ(Gpio("gpio27/value"), "0\n");
}

// Whether pid waits for a file lock: a "->" entry of /proc/locks.
bool WaitsForALock(pid_t pid) {
  std::string locks = test_board::Slurp("/proc/locks");
  size_t at = 0;
  // In an entry such as "1: -> FLOCK ADVISORY WRITE 812 ..." three words follow the arrow and then
  // the pid, here 812. Stepping past the arrow before the scan lets the next search find the next
  // entry, and the width of 15 leaves room for the NUL in each buffer.
  while ((at = locks.find("-> ", at)) != std::string::npos) {
    at += 3;
    char kind[16], mode[16], access[16];
    int who;
    if (sscanf(locks.c_str() + at, "%15s %15s %15s %d", kind, mode, access, &who) == 4 &&
        who == pid)
      return true;
  }
  return false;
}

TEST_F(DevConfigTest, TwoSetUpsCannotBothFindTheLineAnInput) {
  // This test plays a run whose set-up looks at TXDEN_1 right now; the run
  // forked off must wait, and then find the output the first one made.
  SetIssue(Issue::kText, "Raspbian GNU/Linux\n");
  // The lock belongs to this open file description. The child inherits the descriptor, but its
  // set-up opens the file anew, and that second description has to wait.
  int holder = open("/sys/class/gpio/gpio27/direction", O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's set-up messages go to /dev/null so they do not mix with the test's output, and
    // _exit keeps it from running the parent's exit handlers.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    DEV_ModuleInit();
    fflush(stdout);
    _exit(DEV_Failed());
  }
  int status;
  // Polls about once a millisecond, for at least 30 seconds in all. A child that has already ended
  // never waited for the lock, which is the failure looked for.
  for (int i = 0; !WaitsForALock(pid); i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      close(holder);
      FAIL() << "the set-up ended without waiting; direction " << Gpio("gpio27/direction");
    }
    ASSERT_LT(i, 30000) << "the set-up never waited for the direction's lock";
    usleep(1000);
  }
  // The waiting run must not have written anything yet.
  EXPECT_EQ(Gpio("gpio27/direction"), "");
  SetGpio("gpio27/direction", "out\n");  // as the kernel shows it after "high"
  // Unlocked explicitly, because the child holds a copy of the descriptor: closing only the
  // parent's would leave the lock in place and the child waiting.
  ASSERT_EQ(flock(holder, LOCK_UN), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Still "out\n": the child looked at the direction after it got the lock and left the output
  // alone, while the untouched gpio22 was set up as usual.
  EXPECT_EQ(Gpio("gpio27/direction"), "out\n");
  EXPECT_EQ(Gpio("gpio22/direction"), "high");
}

struct FailCase {
  const char* what;
  // A plain function pointer, so the lambdas capture nothing and get the fixture as their
  // argument.
  void (*breakit)(DevConfigTest*);
  const char* err;
};

TEST_F(DevConfigTest, LinesThatCannotBeUsedAreSaidOnceEach) {
  const FailCase cases[] = {
      {"no such line",
       [](DevConfigTest* t) {
         t->AddChip(512, 58, "pinctrl-bcm2711");
         t->AddLine(534);
       },
       "rigwire: TXDEN_1 (sysfs gpio539): cannot export: No such file or directory\n"},
      {"export refused, no line",
       [](DevConfigTest* t) {
         t->AddChip(512, 58, "pinctrl-bcm2711");
         t->RefuseWrites("export");
       },
       "rigwire: TXDEN_1 (sysfs gpio539): cannot export: No space left on device\n"
       "rigwire: TXDEN_2 (sysfs gpio534): cannot export: No space left on device\n"},
      {"direction refused",
       [](DevConfigTest* t) { t->RefuseWrites("gpio22/direction"); },
       "rigwire: TXDEN_2 (sysfs gpio22): cannot set up: No space left on device\n"},
      {"value refused",
       [](DevConfigTest* t) { t->RefuseWrites("gpio27/value"); },
       "rigwire: TXDEN_1 (sysfs gpio27): cannot drive low: No space left on device\n"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    SetIssue(Issue::kText, "Raspbian GNU/Linux\n");
    c.breakit(this);
    fflush(stdout);
    CaptureStdout();
    CaptureStderr();
    // Still 0, since the board itself was told; trouble with a line shows only in DEV_Failed.
    EXPECT_EQ(DEV_ModuleInit(), 0);
    DEV_Digital_Write(TXDEN_1, 0);
    DEV_Digital_Write(TXDEN_1, 1);
    DEV_ModuleExit();
    fflush(stdout);
    GetCapturedStdout();
    EXPECT_EQ(GetCapturedStderr(), c.err);
    EXPECT_EQ(DEV_Failed(), 1);
  }
  // The next run starts clean.
  TearDown();
  SetUp();
  SetIssue(Issue::kText, "Raspbian GNU/Linux\n");
  uint8_t result;
  Init(&result);
  EXPECT_EQ(DEV_Failed(), 0);
}

TEST_F(DevConfigTest, ALineLeftLowIsDrivenHighOnTheWayOut) {
  SetIssue(Issue::kText, "Raspbian GNU/Linux\n");
  uint8_t result;
  Init(&result);
  DEV_Digital_Write(TXDEN_1, 0);
  EXPECT_EQ(Gpio("gpio27/value"), "0");
  DEV_ModuleExit();
  EXPECT_EQ(Gpio("gpio27/value"), "1");
  // Emptied so that a second write of "1" could be seen.
  SetGpio("gpio27/value", "");
  DEV_ModuleExit();  // released already: nothing more is written
  EXPECT_EQ(Gpio("gpio27/value"), "");
}

// The set-up runs once in the parent, and each child inherits its result. The last row has the
// line not driven low, and the value must stay empty: the handler restores only what this run
// pulled down.
TEST_F(DevConfigTest, ASignalRestoresTheLineThenEndsTheProcess) {
  SetIssue(Issue::kText, "Raspbian GNU/Linux\n");
  uint8_t result;
  Init(&result);
  struct Case {
    int sig;
    bool low;  // TXDEN_1 driven low when the signal comes
    const char* after;
  } cases[] = {{SIGTERM, true, "1"}, {SIGINT, true, "1"}, {SIGHUP, true, "1"},
               {SIGQUIT, true, "1"}, {SIGTERM, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    SetGpio("gpio27/value", "");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Called in the child, so the test process keeps its own signal handling.
      DEV_Guard_Lines();
      if (c.low) DEV_Digital_Write(TXDEN_1, 0);
      raise(c.sig);
      _exit(0);  // not reached: the signal ends the process
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child must die of the signal itself, not exit with a status, so that whoever waits for
    // it can tell it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_EQ(Gpio("gpio27/value"), c.after);
    EXPECT_EQ(Gpio("gpio22/value"), "");
  }
}

// A stop with the line driver on would leave the bus driven while the
// process is stopped: the line is released first, the process stops by the
// same signal, and once continued goes on, the stop taken by DEV_Take_Stop.
// A closed pipe costs nothing but the write: SIGPIPE does not end the run.
TEST_F(DevConfigTest, AStopReleasesTheLineFirstAndAClosedPipeEndsNothing) {
  SetIssue(Issue::kText, "Raspbian GNU/Linux\n");
  uint8_t result;
  Init(&result);
  struct Case {
    int sig;
    bool low;
    const char* while_stopped;
    int taken;  // what DEV_Take_Stop gives after the continue
  } cases[] = {{SIGTSTP, true, "1", SIGTSTP}, {SIGTTOU, true, "1", SIGTTOU},
               {SIGTTIN, true, "1", SIGTTIN}, {SIGTSTP, false, "", 0}};
  // In the last row nothing was driven low, so the process stops without a release and
  // DEV_Take_Stop has nothing to give.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    SetGpio("gpio27/value", "");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A process group of its own, which is not orphaned: its parent, the
      // test, is of the same session. Stops are discarded in an orphaned one.
      setpgid(0, 0);
      DEV_Guard_Lines();
      if (c.low) DEV_Digital_Write(TXDEN_1, 0);
      raise(c.sig);
      // The first call gives the signal and clears it, so the second must give 0.
      _exit(DEV_Take_Stop() == c.taken && DEV_Take_Stop() == 0 ? 0 : 1);
    }
    int status;
    // WUNTRACED makes the wait return for a stopped child; without it the parent would wait for an
    // exit that cannot come before its own SIGCONT.
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_EQ(WSTOPSIG(status), c.sig);
    // Read while the child is stopped, which proves that the release came before the stop and not
    // after the continue.
    EXPECT_EQ(Gpio("gpio27/value"), c.while_stopped);
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DEV_Guard_Lines();
    raise(SIGPIPE);
    // An unusual status, which shows that the code after the raise was reached.
    _exit(7);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// A caller that closed its standard streams: they become /dev/null before
// anything is opened, so the next file opened is none of them.
TEST(DevStdioTest, ClosedStreamsBecomeDevNull) {
  for (int closed : {1, 0, 2}) {
    SCOPED_TRACE(closed);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Closes 0 up to the given number: for 1 both 0 and 1, for 2 all three.
      for (int fd = 0; fd <= closed; fd++) close(fd);
      if (DEV_Safe_Stdio() != 0) _exit(1);
      // open takes the lowest free descriptor, so a result above 2 shows that 0 to 2 were all
      // filled. The exit codes 1, 2 and 3 tell which check failed.
      int next = open("/dev/zero", O_RDONLY);
      for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1) _exit(2);
      _exit(next > 2 ? 0 : 3);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// No set-up runs here, so 27 is taken as the sysfs number as it stands. Any value but 0 drives the
// line high, as 7 does.
TEST_F(DevConfigTest, PinsDriveAndReadTheLine) {
  DEV_GPIO_Mode(27, 0);
  EXPECT_EQ(Gpio("gpio27/direction"), "in");
  DEV_Digital_Write(27, 0);
  EXPECT_EQ(Gpio("gpio27/value"), "0");
  DEV_Digital_Write(27, 7);
  EXPECT_EQ(Gpio("gpio27/value"), "1");
  SetGpio("gpio27/value", "1\n");
  EXPECT_EQ(DEV_Digital_Read(27), 1);
  EXPECT_EQ(DEV_Digital_Read(5), 255);  // not exported
}

// /dev/full refuses the write itself; /dev/null accepts it, but is no terminal, so the drain
// fails. The second write must add no message.
TEST_F(DevConfigTest, SerialFailuresAreSaidOnceARun) {
  struct Case {
    const char* device;  // what the serial descriptor is
    const char* err;
  } cases[] = {
      // The drain fails too, but the write's failure is the one said.
      {"/dev/full", "rigwire: /dev/full: cannot write: No space left on device\n"},
      {"/dev/null", "rigwire: /dev/null: cannot drain: Inappropriate ioctl for device\n"},
  };
  const uint8_t frame[8] = {0x01, 0x06, 0x20, 0x00, 0x00, 0x12, 0x02, 0x07};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    SetIssue(Issue::kText, "Raspbian GNU/Linux\n");
    uint8_t result;
    Init(&result);
    ASSERT_EQ(DEV_Failed(), 0);
    // The descriptor is put in place directly: DEV_HARDWARE_UART_begin would apply terminal
    // settings, which fail on these devices and print messages of their own.
    UART_Device = c.device;
    hardware_UART.fd = open(c.device, O_RDWR);
    ASSERT_GE(hardware_UART.fd, 0);
    CaptureStderr();
    UART_Write_nByte(frame, 8);
    UART_Drain();
    UART_Write_nByte(frame, 8);
    EXPECT_EQ(GetCapturedStderr(), c.err);
    EXPECT_EQ(DEV_Failed(), 1);
    close(hardware_UART.fd);
    // Both globals outlive the test, and the descriptor's number may be given to another file once
    // closed.
    hardware_UART.fd = -1;
    UART_Device = nullptr;
    TearDown();
    SetUp();
  }
}

// The nanosecond part may be negative and still add up: from 1 s 999 ms to 2 s 4 ms it is 1000 -
// 995 = 5 ms.
double MsTaken(void (*f)(uint32_t), uint32_t arg) {
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  f(arg);
  clock_gettime(CLOCK_MONOTONIC, &b);
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

TEST(DevDelayTest, SleepsAtLeastTheMilliseconds) {
  EXPECT_GE(MsTaken(DEV_Delay_ms, 5), 5.0);
  // The upper bound is loose, to allow for a busy machine.
  EXPECT_LT(MsTaken(DEV_Delay_ms, 0), 5.0);
}

}  // namespace
