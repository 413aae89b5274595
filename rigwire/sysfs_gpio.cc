/*
 * Turns a pin number into decimal text or a sysfs path and passes it to a small helper that opens,
 * transfers and closes. The line's state lives in the kernel, so nothing is remembered between
 * calls; the one thing handed out is the descriptor that holds a direction lock. A line has to be
 * exported before its direction and value files exist.
 */
#include "sysfs_gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Kernels since 6.6 number a Pi's header lines from 512 up, and more chips
// push the numbers past 999, so the text has room for any 32-bit number.
int OfferPinNumber(const char* path, int pin, bool checked) {
  // "-2147483648" is 11 characters, and the terminator makes 12.
  char text[12];
  int len = snprintf(text, sizeof text, "%d", pin);
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -1;
  ssize_t n = write(fd, text, len);
  int why = errno;
  close(fd);
  // The kernel refuses a second export with EBUSY; that line is as usable
  // as a freshly exported one, so only the checked call looks.
  if (!checked || n == len) return 0;
  // A short write sets no errno, so EIO is reported for it.
  errno = n < 0 ? why : EIO;
  return -1;
}

void LinePath(char (&path)[SYSFS_GPIO_PATH_MAX], int pin, const char* leaf) {
  // The longest case, "/sys/class/gpio/gpio-2147483648/direction", takes 41 characters and a
  // terminator.
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", pin, leaf);
}

int WriteText(const char* path, const char* text, size_t len) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -1;
  ssize_t n = write(fd, text, len);
  int why = errno;
  close(fd);
  if (n >= 0) return 0;
  errno = why;
  return -1;
}

// Returns the count read into text (terminated), -1 with errno.
ssize_t ReadText(const char* path, char* text, size_t size) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  // One byte stays free for the terminator; longer content is cut.
  ssize_t n = read(fd, text, size - 1);
  int why = errno;
  close(fd);
  if (n < 0) {
    errno = why;
    return -1;
  }
  text[n] = '\0';
  return n;
}

}  // namespace

int SYSFS_GPIO_Export(int Pin) {
  return OfferPinNumber("/sys/class/gpio/export", Pin, false);
}

int SYSFS_GPIO_Unexport(int Pin) {
  return OfferPinNumber("/sys/class/gpio/unexport", Pin, false);
}

int SYSFS_GPIO_Export_Checked(int Pin) {
  return OfferPinNumber("/sys/class/gpio/export", Pin, true);
}

int SYSFS_GPIO_Direction(int Pin, int Dir) {
  char path[SYSFS_GPIO_PATH_MAX];
  LinePath(path, Pin, "direction");
  if (Dir == SYSFS_GPIO_IN) return WriteText(path, "in", 2);
  return WriteText(path, "out", 3);
}

int SYSFS_GPIO_Output_High(int Pin) {
  char path[SYSFS_GPIO_PATH_MAX];
  LinePath(path, Pin, "direction");
  // Writing "out" and then a value would leave the line low in between.
  return WriteText(path, "high", 4);
}

int SYSFS_GPIO_Lock_Direction(int Pin) {
  char path[SYSFS_GPIO_PATH_MAX];
  LinePath(path, Pin, "direction");
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  // A signal can end the wait with EINTR, so that case tries again.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int why = errno;
      close(fd);
      errno = why;
      return -1;
    }
  }
  return fd;
}

void SYSFS_GPIO_Unlock(int fd) {
  if (fd >= 0) close(fd);
}

int SYSFS_GPIO_Read_Direction(int Pin) {
  char path[SYSFS_GPIO_PATH_MAX];
  LinePath(path, Pin, "direction");
  char text[8];
  if (ReadText(path, text, sizeof text) < 0) return -1;
  // Three characters are compared so that the newline after "out" does not matter.
  return strncmp(text, "out", 3) == 0 ? SYSFS_GPIO_OUT : SYSFS_GPIO_IN;
}

int SYSFS_GPIO_Write(int Pin, int value) {
  char path[SYSFS_GPIO_PATH_MAX];
  SYSFS_GPIO_Value_Path(path, Pin);
  return SYSFS_GPIO_Write_Path(path, value);
}

// Formatting is kept apart from writing because snprintf is not async-signal-safe.
void SYSFS_GPIO_Value_Path(char (&path)[SYSFS_GPIO_PATH_MAX], int Pin) {
  LinePath(path, Pin, "value");
}

int SYSFS_GPIO_Write_Path(const char* path, int value) {
  return WriteText(path, value == SYSFS_GPIO_LOW ? "0" : "1", 1);
}

int SYSFS_GPIO_Read(int Pin) {
  char path[SYSFS_GPIO_PATH_MAX];
  LinePath(path, Pin, "value");
  char text[4];
  if (ReadText(path, text, sizeof text) < 0) return -1;
  // atoi stops at the newline, so "1\n" gives 1.
  return atoi(text);
}
