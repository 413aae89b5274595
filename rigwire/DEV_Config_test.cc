#include "DEV_Config.h"

#include <stdio.h>
#include <time.h>

#include "test_board.h"

namespace {

using test_board::BoardTest;
using test_board::Issue;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class DevConfigTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    TXDEN_1 = TXDEN_2 = 0;
  }

  // Runs DEV_ModuleInit and returns its standard output.
  std::string Init(uint8_t* result) {
    fflush(stdout);
    CaptureStdout();
    *result = DEV_ModuleInit();
    fflush(stdout);
    return GetCapturedStdout();
  }
};

const char kTold[] = "USE_DEV_LIB \r\n\r\n";
const char kShort[] =
    "USE_DEV_LIB \r\n\r\nUnrecognizable\r\nDevice read failed or unrecognized!!!\r\n";

struct BoardCase {
  const char* issue;
  int txden_1, txden_2;
  const char* out;
};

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
      EXPECT_EQ(Gpio("gpio" + std::to_string(c.txden_1) + "/direction"), "out");
      EXPECT_EQ(Gpio("gpio" + std::to_string(c.txden_2) + "/direction"), "out");
    } else {
      EXPECT_EQ(Gpio("export"), "");
    }
  }
}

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

TEST_F(DevConfigTest, LinesAlreadyExportedSetUpAsOnAFirstRun) {
  SetIssue(Issue::kText, "Raspbian GNU/Linux\n");
  RefuseWrites("export");
  uint8_t result;
  EXPECT_EQ(Init(&result), kTold);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Gpio("gpio27/direction"), "out");
  EXPECT_EQ(Gpio("gpio22/direction"), "out");
}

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

double MsTaken(void (*f)(uint32_t), uint32_t arg) {
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  f(arg);
  clock_gettime(CLOCK_MONOTONIC, &b);
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

TEST(DevDelayTest, SleepsAtLeastTheMilliseconds) {
  EXPECT_GE(MsTaken(DEV_Delay_ms, 5), 5.0);
  EXPECT_LT(MsTaken(DEV_Delay_ms, 0), 5.0);
}

TEST(DevBusStubsTest, DoNothingAndReadNothing) {
  uint8_t bytes[2] = {1, 2};
  DEV_SPI_Init();
  DEV_SPI_WriteByte(1);
  DEV_SPI_Write_nByte(bytes, 2);
  DEV_I2C_Init(0x10);
  I2C_Write_Byte(1, 2);
  EXPECT_EQ(I2C_Read_Byte(1), 0);
  EXPECT_EQ(I2C_Read_Word(1), 0);
  EXPECT_EQ(bytes[0], 1);
}

}  // namespace
