#include "gpio_chip.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// A chip's name ("gpiochip" and its number) as IsChipEntry admits it.
typedef char ChipName[32];

// Returns true, with the name copied, for "gpiochip" and a number.
bool IsChipEntry(const char* name, ChipName& out);

// Calls visit(dir, chip, context) for every "gpiochipN" entry of the open
// folder dir. getdents64 rather than opendir: the directory stream would
// allocate.
void ForEachChip(int dir, void (*visit)(int dir, const ChipName& chip, void* context), void* context) {
  alignas(8) char buf[2048];
  ssize_t n;
  while ((n = getdents64(dir, buf, sizeof buf)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const dirent64* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      ChipName chip;
      if (IsChipEntry(e->d_name, chip)) visit(dir, chip, context);
    }
  }
}

// Opens /dev/<name> when it is the character device that the sysfs folder
// parent/<name> stands for (same device number) and its chip has ngpio
// lines and the label; returns the descriptor, else -1.
int OpenChipDevice(int parent, const ChipName& name, int ngpio, const char* label) {
  char path[48], text[16];
  snprintf(path, sizeof path, "%s/dev", name);
  unsigned major, minor;
  if (ReadAt(parent, path, text, sizeof text) <= 0 || sscanf(text, "%u:%u", &major, &minor) != 2)
    return -1;
  snprintf(path, sizeof path, "/dev/%s", name);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  struct stat st;
  gpiochip_info info;
  memset(&info, 0, sizeof info);
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(major, minor) &&
      ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 &&
      info.lines == static_cast<unsigned>(ngpio) &&
      strncmp(info.label, label, sizeof info.label) == 0)
    return fd;
  close(fd);
  return -1;
}

// Returns 1 when the character device of /sys/class/gpio/<chip> has lines
// 0..27 named as the header's; 0 otherwise, also when that device cannot be
// told apart. The sysfs entry's "device" is the chip's parent (a platform
// device), whose gpiochipM folder is the character device's; a parent with
// several chips of the same label and size leaves it open which is which.
int NamesFit(int dir, const ChipName& chip, int ngpio, const char* label) {
  char path[64];
  snprintf(path, sizeof path, "%s/device", chip);
  int parent = openat(dir, path, O_RDONLY | O_DIRECTORY);
  if (parent < 0) return 0;
  struct Search {
    int ngpio;
    const char* label;
    int found, matches;
  } search = {ngpio, label, -1, 0};
  ForEachChip(
      parent,
      [](int parent, const ChipName& name, void* context) {
        Search* s = static_cast<Search*>(context);
        int fd = OpenChipDevice(parent, name, s->ngpio, s->label);
        if (fd < 0) return;
        s->matches++;
        if (s->found < 0) {
          s->found = fd;
        } else {
          close(fd);
        }
      },
      &search);
  close(parent);
  const int found = search.found, matches = search.matches;
  int fit = 0;
  if (matches == 1) {
    fit = 1;
    for (unsigned line = 0; fit && line < kHeaderLines; line++) {
      char name[GPIO_MAX_NAME_SIZE];
      fit = LineName(found, line, name) == 0 && GPIO_CHIP_Header_Line_Name(line, name);
    }
  }
  if (found >= 0) close(found);
  return fit;
}

bool IsChipEntry(const char* name, ChipName& out) {
  if (strncmp(name, "gpiochip", 8) != 0 || name[8] == '\0') return false;
  for (const char* p = name + 8; *p; p++)
    if (*p < '0' || *p > '9') return false;
  size_t len = strlen(name);
  if (len >= sizeof out) return false;
  memcpy(out, name, len + 1);
  return true;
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
  struct Best {
    int base, fit;
  } best = {-1, 0};
  ForEachChip(
      dir,
      [](int dir, const ChipName& chip, void* context) {
        Best* b = static_cast<Best*>(context);
        char path[64], label[64];
        int base, ngpio;
        snprintf(path, sizeof path, "%s/base", chip);
        if (ReadNumberAt(dir, path, &base) != 0) return;
        snprintf(path, sizeof path, "%s/ngpio", chip);
        if (ReadNumberAt(dir, path, &ngpio) != 0) return;
        snprintf(path, sizeof path, "%s/label", chip);
        if (ReadAt(dir, path, label, sizeof label) < 0) label[0] = '\0';
        int names = ngpio >= kHeaderLines && NamesFit(dir, chip, ngpio, label);
        int fit = GPIO_CHIP_Header_Fit(label, ngpio, names);
        if (fit > b->fit || (fit > 0 && fit == b->fit && base < b->base)) {
          b->fit = fit;
          b->base = base;
        }
      },
      &best);
  close(dir);
  return best.base;
}
