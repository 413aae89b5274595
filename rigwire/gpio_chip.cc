#include "gpio_chip.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kHeaderLines = 28;  // lines 0..27: ID_SDA, ID_SCL, GPIO2..GPIO27

// What Raspberry Pi device trees call the header's controller.
const char* const kHeaderLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

// Returns the count read into text (terminated, a trailing newline cut);
// -1 when dir/name cannot be opened or read.
int ReadAt(int dir, const char* name, char* text, size_t size) {
  int fd = openat(dir, name, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n < 0) return -1;
  if (n > 0 && text[n - 1] == '\n') n--;
  text[n] = '\0';
  return static_cast<int>(n);
}

// Returns 0 and the decimal number of dir/name in *value; -1 when it cannot
// be read or is no number.
int ReadNumberAt(int dir, const char* name, int* value) {
  char text[16];
  if (ReadAt(dir, name, text, sizeof text) <= 0) return -1;
  char* end;
  long v = strtol(text, &end, 10);
  if (*end != '\0' || v < 0 || v > 0x7fffffff) return -1;
  *value = static_cast<int>(v);
  return 0;
}

// The v2 line-info call came with kernel 5.10; older kernels only have v1,
// and newer ones may be built without it.
int LineName(int chip, unsigned line, char (&name)[GPIO_MAX_NAME_SIZE]) {
  gpio_v2_line_info v2;
  memset(&v2, 0, sizeof v2);
  v2.offset = line;
  if (ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &v2) == 0) {
    memcpy(name, v2.name, sizeof name);
  } else {
    gpioline_info v1;
    memset(&v1, 0, sizeof v1);
    v1.line_offset = line;
    if (ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &v1) != 0) return -1;
    memcpy(name, v1.name, sizeof name);
  }
  name[sizeof name - 1] = '\0';
  return 0;
}

// Returns 1 when the character device behind /sys/class/gpio/<chip> has
// ngpio lines of which 0..27 carry the header's names; 0 otherwise.
int NamesFit(int dir, const char* chip, int ngpio) {
  char link_name[64], target[256];
  snprintf(link_name, sizeof link_name, "%s/device", chip);
  ssize_t n = readlinkat(dir, link_name, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  const char* leaf = strrchr(target, '/');
  leaf = leaf ? leaf + 1 : target;
  if (strncmp(leaf, "gpiochip", 8) != 0) return 0;
  char dev[GPIO_MAX_NAME_SIZE + 8];
  if (snprintf(dev, sizeof dev, "/dev/%s", leaf) >= static_cast<int>(sizeof dev)) return 0;
  int fd = open(dev, O_RDONLY);
  if (fd < 0) return 0;
  int fit = 0;
  struct stat st;
  gpiochip_info info;
  memset(&info, 0, sizeof info);
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
      ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 &&
      info.lines == static_cast<unsigned>(ngpio)) {
    fit = 1;
    for (unsigned line = 0; fit && line < kHeaderLines; line++) {
      char name[GPIO_MAX_NAME_SIZE];
      fit = LineName(fd, line, name) == 0 && GPIO_CHIP_Header_Line_Name(line, name);
    }
  }
  close(fd);
  return fit;
}

bool IsChipEntry(const char* name) {
  if (strncmp(name, "gpiochip", 8) != 0 || name[8] == '\0') return false;
  for (const char* p = name + 8; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return strlen(name) < 32;
}

}  // namespace

int GPIO_CHIP_Header_Fit(const char* label, int ngpio, int names_fit) {
  if (ngpio < kHeaderLines) return 0;
  int fit = names_fit ? 2 : 0;
  for (const char* known : kHeaderLabels)
    if (strcmp(label, known) == 0) fit |= 1;
  return fit;
}

int GPIO_CHIP_Header_Line_Name(unsigned line, const char* name) {
  if (line == 0) return strcmp(name, "ID_SDA") == 0;
  if (line == 1) return strcmp(name, "ID_SCL") == 0;
  if (line >= kHeaderLines) return 0;
  char want[8];
  snprintf(want, sizeof want, "GPIO%u", line);
  return strcmp(name, want) == 0;
}

int GPIO_CHIP_Header_Base(void) {
  int dir = open("/sys/class/gpio", O_RDONLY | O_DIRECTORY);
  if (dir < 0) return -1;
  int best_base = -1, best_fit = 0;
  // getdents64 rather than opendir: the directory stream would allocate.
  alignas(8) char buf[2048];
  ssize_t n;
  while ((n = getdents64(dir, buf, sizeof buf)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const dirent64* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      if (!IsChipEntry(e->d_name)) continue;
      char path[64], label[64];
      int base, ngpio;
      snprintf(path, sizeof path, "%s/base", e->d_name);
      if (ReadNumberAt(dir, path, &base) != 0) continue;
      snprintf(path, sizeof path, "%s/ngpio", e->d_name);
      if (ReadNumberAt(dir, path, &ngpio) != 0) continue;
      snprintf(path, sizeof path, "%s/label", e->d_name);
      if (ReadAt(dir, path, label, sizeof label) < 0) label[0] = '\0';
      int names = ngpio >= kHeaderLines && NamesFit(dir, e->d_name, ngpio);
      int fit = GPIO_CHIP_Header_Fit(label, ngpio, names);
      if (fit > best_fit || (fit > 0 && fit == best_fit && base < best_base)) {
        best_fit = fit;
        best_base = base;
      }
    }
  }
  close(dir);
  return best_base;
}
