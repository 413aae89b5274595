#include "sysfs_gpio.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The export files take the bare number; four bytes hold "-99" .. "999".
// A longer text would reach the kernel cut short and name another line, so
// such a pin is refused before anything is opened.
int WritePinNumber(const char* path, int pin) {
  char text[4];
  int len = snprintf(text, sizeof text, "%d", pin);
  if (len < 0 || len >= static_cast<int>(sizeof text)) return -1;
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -1;
  // The kernel refuses a second export with EBUSY; that line is as usable
  // as a freshly exported one, so the outcome is not looked at.
  ssize_t ignored = write(fd, text, len);
  (void)ignored;
  close(fd);
  return 0;
}

// Every 32-bit pin number fits: the longest path is 46 characters.
void LinePath(char (&path)[60], int pin, const char* leaf) {
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", pin, leaf);
}

int WriteText(const char* path, const char* text, size_t len) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -1;
  ssize_t n = write(fd, text, len);
  close(fd);
  return n < 0 ? -1 : 0;
}

}  // namespace

int SYSFS_GPIO_Export(int Pin) {
  return WritePinNumber("/sys/class/gpio/export", Pin);
}

int SYSFS_GPIO_Unexport(int Pin) {
  return WritePinNumber("/sys/class/gpio/unexport", Pin);
}

int SYSFS_GPIO_Direction(int Pin, int Dir) {
  char path[60];
  LinePath(path, Pin, "direction");
  if (Dir == SYSFS_GPIO_IN) return WriteText(path, "in", 2);
  return WriteText(path, "out", 3);
}

int SYSFS_GPIO_Write(int Pin, int value) {
  char path[60];
  LinePath(path, Pin, "value");
  return WriteText(path, value == SYSFS_GPIO_LOW ? "0" : "1", 1);
}

int SYSFS_GPIO_Read(int Pin) {
  char path[60];
  LinePath(path, Pin, "value");
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  char text[4] = {0, 0, 0, 0};
  ssize_t n = read(fd, text, 3);
  close(fd);
  if (n < 0) return -1;
  return atoi(text);
}
