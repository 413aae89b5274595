/*
 * Gets the board's device tree model as checked text, tells whether it names a Raspberry Pi, and
 * makes it fit to print. BOARD_MODEL_Read only finds and opens the file; BOARD_MODEL_Read_Fd does
 * the checking. Bytes past ASCII survive that check, so the text needs BOARD_MODEL_Escape before
 * it is shown. No state is kept between calls.
 */
#include "board_model.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int BOARD_MODEL_Read_Fd(int fd, char (&text)[BOARD_MODEL_MAX]) {
  text[0] = '\0';
  // One byte more than a model may take: reading it shows the file is
  // longer. The kernel hands a property out in pieces of any size.
  char buf[BOARD_MODEL_MAX + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > BOARD_MODEL_MAX) return -1;
  // Bounded by got, since nothing terminates buf; bytes after the first NUL are ignored.
  const char* end = static_cast<const char*>(memchr(buf, '\0', got));
  if (end == nullptr || end == buf) return -1;
  for (const char* p = buf; p < end; p++) {
    // Unsigned, or a byte such as 0xc3 could be negative and count as a control byte.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return -1;
  }
  size_t len = static_cast<size_t>(end - buf);
  memcpy(text, buf, len + 1);
  return static_cast<int>(len);
}

int BOARD_MODEL_Read(char (&text)[BOARD_MODEL_MAX]) {
  text[0] = '\0';
  // /proc/device-tree is a link into sysfs; the sysfs path alone serves a
  // system without /proc.
  int fd = open("/proc/device-tree/model", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = open("/sys/firmware/devicetree/base/model", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = BOARD_MODEL_Read_Fd(fd, text);
  close(fd);
  return n;
}

int BOARD_MODEL_Is_Pi(const char* model) {
  static const char kPi[] = "Raspberry Pi";
  return strncmp(model, kPi, sizeof kPi - 1) == 0;
}

void BOARD_MODEL_Escape(const char* text, char* out, size_t size) {
  if (size == 0) return;
  size_t at = 0;
  for (const char* p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Room for the longest escape: four characters and the NUL.
    char piece[5];
    if (c == '\\') {
      strcpy(piece, "\\\\");
    } else if (c == '\t') {
      strcpy(piece, "\\t");
    } else if (c == '\n') {
      strcpy(piece, "\\n");
    } else if (c == '\r') {
      strcpy(piece, "\\r");
    } else if (c < 0x20 || c >= 0x7f) {
      snprintf(piece, sizeof piece, "\\x%02x", c);
    } else {
      piece[0] = static_cast<char>(c);
      piece[1] = '\0';
    }
    size_t len = strlen(piece);
    // Equality stops too, keeping a byte for the NUL: at 3, a four-byte escape needs size 8.
    if (at + len >= size) break;
    memcpy(out + at, piece, len);
    at += len;
  }
  out[at] = '\0';
}
