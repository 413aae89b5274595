#include "sysfs_gpio.h"

#include <unistd.h>

#include "test_board.h"

namespace {

using test_board::BoardTest;

// The lowest free descriptor number: unchanged across a call means the call
// closed whatever it opened, on every path it took.
int LowestFreeFd() {
  int fd = dup(0);
  close(fd);
  return fd;
}

using SysfsGpioTest = BoardTest;

TEST_F(SysfsGpioTest, ExportAndUnexportWriteTheBareNumber) {
  struct Case {
    int pin;
    const char* text;
  } cases[] = {{27, "27"}, {194, "194"}, {0, "0"}, {999, "999"}, {-99, "-99"}};
  for (const char* file : {"export", "unexport"}) {
    for (const Case& c : cases) {
      SetGpio(file, "");
      int (*op)(int) = file[0] == 'e' ? SYSFS_GPIO_Export : SYSFS_GPIO_Unexport;
      EXPECT_EQ(op(c.pin), 0) << file << " " << c.pin;
      EXPECT_EQ(Gpio(file), c.text) << file << " " << c.pin;
    }
  }
}

TEST_F(SysfsGpioTest, NumbersTooLongForTheBufferAreRefusedUnwritten) {
  for (const char* file : {"export", "unexport"}) {
    int (*op)(int) = file[0] == 'e' ? SYSFS_GPIO_Export : SYSFS_GPIO_Unexport;
    for (int pin : {1000, 4096, -100, 2147483647}) {
      SetGpio(file, "untouched");
      int before = LowestFreeFd();
      EXPECT_EQ(op(pin), -1) << file << " " << pin;
      EXPECT_EQ(Gpio(file), "untouched") << file << " " << pin;
      EXPECT_EQ(LowestFreeFd(), before);
    }
  }
}

TEST_F(SysfsGpioTest, RefusedExportStillSucceedsAndMissingFileFails) {
  RefuseWrites("export");  // what the kernel does for a line already exported
  EXPECT_EQ(SYSFS_GPIO_Export(27), 0);
  EXPECT_EQ(SYSFS_GPIO_Export(27), 0);
  ASSERT_EQ(unlink("/sys/class/gpio/unexport"), 0);
  EXPECT_EQ(SYSFS_GPIO_Unexport(27), -1);
}

TEST_F(SysfsGpioTest, DirectionAndWriteTexts) {
  struct Case {
    int (*op)(int, int);
    int pin;
    int arg;
    const char* leaf;
    const char* text;
  } cases[] = {
      {SYSFS_GPIO_Direction, 27, 1, "gpio27/direction", "out"},
      {SYSFS_GPIO_Direction, 27, 5, "gpio27/direction", "out"},
      {SYSFS_GPIO_Direction, 27, 0, "gpio27/direction", "in"},
      {SYSFS_GPIO_Write, 27, 0, "gpio27/value", "0"},
      {SYSFS_GPIO_Write, 27, 1, "gpio27/value", "1"},
      {SYSFS_GPIO_Write, 27, 2, "gpio27/value", "1"},
      {SYSFS_GPIO_Write, 194, 0, "gpio194/value", "0"},
  };
  for (const Case& c : cases) {
    SetGpio(c.leaf, "");
    EXPECT_EQ(c.op(c.pin, c.arg), 0) << c.leaf << " " << c.arg;
    EXPECT_EQ(Gpio(c.leaf), c.text) << c.leaf << " " << c.arg;
  }
}

TEST_F(SysfsGpioTest, ReadReturnsTheLevel) {
  SetGpio("gpio27/value", "1\n");
  EXPECT_EQ(SYSFS_GPIO_Read(27), 1);
  SetGpio("gpio27/value", "0\n");
  EXPECT_EQ(SYSFS_GPIO_Read(27), 0);
}

TEST_F(SysfsGpioTest, LineNotExportedOrRefusingFails) {
  int before = LowestFreeFd();
  EXPECT_EQ(SYSFS_GPIO_Direction(5, 1), -1);
  EXPECT_EQ(SYSFS_GPIO_Write(5, 1), -1);
  EXPECT_EQ(SYSFS_GPIO_Read(5), -1);
  RefuseWrites("gpio27/value");
  RefuseWrites("gpio27/direction");
  EXPECT_EQ(SYSFS_GPIO_Write(27, 1), -1);
  EXPECT_EQ(SYSFS_GPIO_Direction(27, 1), -1);
  EXPECT_EQ(LowestFreeFd(), before);
}

}  // namespace
