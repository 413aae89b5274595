// The board's device tree model (/proc/device-tree/model), which tells a
// Raspberry Pi whatever distribution it runs: 64-bit Raspberry Pi OS and
// Ubuntu name themselves "Debian" and "Ubuntu" in /etc/issue.
#ifndef RIGWIRE_BOARD_MODEL_H_
#define RIGWIRE_BOARD_MODEL_H_

#include <stddef.h>

// The longest model file read, its terminating NUL included; a longer file
// is no model.
#define BOARD_MODEL_MAX 256

// Reads the model from fd into text, terminated: the bytes before the
// file's first NUL, as the kernel reads a string property. Returns their
// count; -1 (text empty) when fd cannot be read, the file holds no NUL, is
// longer than BOARD_MODEL_MAX bytes, the text is empty or holds a control
// byte.
int BOARD_MODEL_Read_Fd(int fd, char (&text)[BOARD_MODEL_MAX]);

// BOARD_MODEL_Read_Fd on /proc/device-tree/model, or, when that cannot be
// opened (no /proc), on /sys/firmware/devicetree/base/model. Returns -1
// also when neither can be opened (a board without a device tree).
int BOARD_MODEL_Read(char (&text)[BOARD_MODEL_MAX]);

// Returns 1 when the model begins with "Raspberry Pi", else 0.
int BOARD_MODEL_Is_Pi(const char* model);

// Writes text into out as it may reach a terminal or log: printable ASCII
// as it is, the backslash as "\\", tab, newline and carriage return as
// "\t", "\n", "\r", any other byte as "\xNN". An out of 4 * strlen(text) + 1
// bytes holds all of it; a smaller one gets the escapes that fit whole.
void BOARD_MODEL_Escape(const char* text, char* out, size_t size);

#endif  // RIGWIRE_BOARD_MODEL_H_
