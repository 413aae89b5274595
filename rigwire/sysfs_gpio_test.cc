/*
 * Runs the GPIO calls on their real /sys/class/gpio paths, over which the fixture has mounted a
 * fake board. Entries there are plain files, so a test empties or fills one, makes the call and
 * reads back the exact text. Failures come from a line without a directory, from an unlinked file,
 * or from an entry replaced by a device that opens but refuses writes.
 */
#include "sysfs_gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "test_board.h"

namespace {

using test_board::BoardTest;

// The lowest free descriptor number: unchanged across a call means the call
// closed whatever it opened, on every path it took.
int LowestFreeFd() {
  // dup returns the lowest unused number, which relies on descriptor 0 being open. The number is
  // released again before it is returned, so it serves only for comparison.
  int fd = dup(0);
  close(fd);
  return fd;
}

using SysfsGpioTest = BoardTest;

TEST_F(SysfsGpioTest, ExportAndUnexportWriteTheBareNumber) {
  struct Case {
    int pin;
    const char* text;
  } cases[] = {{27, "27"},     {194, "194"},   {0, "0"},       {999, "999"},
               {-99, "-99"},   {539, "539"},   {1000, "1000"}, {4096, "4096"},
               {-100, "-100"}, {2147483647, "2147483647"},     {-2147483647 - 1, "-2147483648"}};
  for (const char* file : {"export", "unexport"}) {
    for (const Case& c : cases) {
      // The calls open without truncating, so old text has to go first: "0" written over the "194"
      // of the case before would read back as "094".
      SetGpio(file, "");
      int (*op)(int) = file[0] == 'e' ? SYSFS_GPIO_Export : SYSFS_GPIO_Unexport;
      int before = LowestFreeFd();
      EXPECT_EQ(op(c.pin), 0) << file << " " << c.pin;
      EXPECT_EQ(Gpio(file), c.text) << file << " " << c.pin;
      EXPECT_EQ(LowestFreeFd(), before);
    }
  }
  SetGpio("export", "");
  EXPECT_EQ(SYSFS_GPIO_Export_Checked(1023), 0);
  EXPECT_EQ(Gpio("export"), "1023");
}

TEST_F(SysfsGpioTest, RefusedExportStillSucceedsAndMissingFileFails) {
  RefuseWrites("export");  // what the kernel does for a line already exported
  EXPECT_EQ(SYSFS_GPIO_Export(27), 0);
  EXPECT_EQ(SYSFS_GPIO_Export(27), 0);
  // With the file gone the open itself fails, which even the unchecked calls report.
  ASSERT_EQ(unlink("/sys/class/gpio/unexport"), 0);
  EXPECT_EQ(SYSFS_GPIO_Unexport(27), -1);
}

TEST_F(SysfsGpioTest, CheckedExportSaysWhyTheKernelRefused) {
  RefuseWrites("export");
  // Cleared so that the value checked below must come from this call.
  errno = 0;
  EXPECT_EQ(SYSFS_GPIO_Export_Checked(27), -1);
  EXPECT_EQ(errno, ENOSPC);  // what /dev/full says; the kernel says EBUSY or EINVAL
  ASSERT_EQ(unlink("/sys/class/gpio/export"), 0);
  EXPECT_EQ(SYSFS_GPIO_Export_Checked(27), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SysfsGpioTest, OutputHighAndDirectionRead) {
  EXPECT_EQ(SYSFS_GPIO_Output_High(27), 0);
  EXPECT_EQ(Gpio("gpio27/direction"), "high");
  struct Case {
    const char* text;
    int dir;
  } cases[] = {{"out\n", SYSFS_GPIO_OUT}, {"in\n", SYSFS_GPIO_IN}, {"", SYSFS_GPIO_IN}};
  for (const Case& c : cases) {
    // The empty text gives a read of 0 bytes, which is no error, and anything but "out" counts as
    // an input.
    SetGpio("gpio27/direction", c.text);
    EXPECT_EQ(SYSFS_GPIO_Read_Direction(27), c.dir) << c.text;
  }
  int before = LowestFreeFd();
  EXPECT_EQ(SYSFS_GPIO_Read_Direction(5), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(SYSFS_GPIO_Output_High(5), -1);
  EXPECT_EQ(errno, ENOENT);
  RefuseWrites("gpio27/direction");
  EXPECT_EQ(SYSFS_GPIO_Output_High(27), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(LowestFreeFd(), before);
}

TEST_F(SysfsGpioTest, DirectionLockIsExclusiveUntilUnlocked) {
  int before = LowestFreeFd();
  int fd = SYSFS_GPIO_Lock_Direction(27);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file, not to the process, so a second open conflicts with the
  // first even here.
  int other = open("/sys/class/gpio/gpio27/direction", O_RDONLY);
  ASSERT_GE(other, 0);
  // LOCK_NB makes the conflict an error; without it the test would wait for itself forever.
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  SYSFS_GPIO_Unlock(fd);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  EXPECT_EQ(SYSFS_GPIO_Lock_Direction(5), -1);  // not exported
  EXPECT_EQ(errno, ENOENT);
  // Must leave the descriptors as they are, which the count below confirms.
  SYSFS_GPIO_Unlock(-1);
  EXPECT_EQ(LowestFreeFd(), before);
}

TEST_F(SysfsGpioTest, WriteThroughAPathFormattedBefore) {
  char path[SYSFS_GPIO_PATH_MAX];
  SYSFS_GPIO_Value_Path(path, 194);
  EXPECT_STREQ(path, "/sys/class/gpio/gpio194/value");
  EXPECT_EQ(SYSFS_GPIO_Write_Path(path, 0), 0);
  EXPECT_EQ(Gpio("gpio194/value"), "0");
  // No emptying is needed here, because one character exactly replaces the one before.
  EXPECT_EQ(SYSFS_GPIO_Write_Path(path, 3), 0);
  EXPECT_EQ(Gpio("gpio194/value"), "1");
  // Written as a subtraction because 2147483648 does not fit an int. This gives the longest number
  // a path can hold.
  SYSFS_GPIO_Value_Path(path, -2147483647 - 1);
  EXPECT_STREQ(path, "/sys/class/gpio/gpio-2147483648/value");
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
    // Without this, "in" written over the earlier "out" would read back as "int".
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
  // From here the files open but refuse the write, so the failure comes from the second step.
  RefuseWrites("gpio27/value");
  RefuseWrites("gpio27/direction");
  EXPECT_EQ(SYSFS_GPIO_Write(27, 1), -1);
  EXPECT_EQ(SYSFS_GPIO_Direction(27, 1), -1);
  EXPECT_EQ(LowestFreeFd(), before);
}

}  // namespace
