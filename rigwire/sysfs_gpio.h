// GPIO lines through the kernel's sysfs interface under /sys/class/gpio.
// Every call opens one file, makes one transfer and closes it again; nothing
// is printed and errno is left for nobody to read.
#ifndef RIGWIRE_SYSFS_GPIO_H_
#define RIGWIRE_SYSFS_GPIO_H_

#define SYSFS_GPIO_IN 0
#define SYSFS_GPIO_OUT 1
#define SYSFS_GPIO_LOW 0
#define SYSFS_GPIO_HIGH 1

// Returns 0 once the pin's number was offered to the export file, also when
// the kernel refuses it (the line is already exported); -1 when the file
// cannot be opened or the number's text is longer than three characters.
int SYSFS_GPIO_Export(int Pin);

// Returns 0 or -1 exactly as SYSFS_GPIO_Export, for the unexport file.
int SYSFS_GPIO_Unexport(int Pin);

// Writes "in" for Dir 0, "out" for any other Dir. Returns -1 when the line's
// direction file cannot be opened (line not exported) or the write fails.
int SYSFS_GPIO_Direction(int Pin, int Dir);

// Returns the level (0 or 1) read from the line's value file; -1 when the
// file cannot be opened or read.
int SYSFS_GPIO_Read(int Pin);

// Writes "0" for value 0, "1" for any other value. Returns -1 when the
// line's value file cannot be opened or the write fails.
int SYSFS_GPIO_Write(int Pin, int value);

#endif  // RIGWIRE_SYSFS_GPIO_H_
