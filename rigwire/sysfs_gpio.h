// GPIO lines through the kernel's sysfs interface under /sys/class/gpio.
// Every call opens one file, makes one transfer and closes it again; nothing
// is printed. Where a call returns -1, errno says why (the close after a
// failed transfer does not overwrite it).
#ifndef RIGWIRE_SYSFS_GPIO_H_
#define RIGWIRE_SYSFS_GPIO_H_

#define SYSFS_GPIO_IN 0
#define SYSFS_GPIO_OUT 1
#define SYSFS_GPIO_LOW 0
#define SYSFS_GPIO_HIGH 1

// Room for "/sys/class/gpio/gpio%d/direction" with any 32-bit number.
#define SYSFS_GPIO_PATH_MAX 60

// Returns 0 once the pin's number was offered to the export file, also when
// the kernel refuses it (the line is already exported); -1 when the file
// cannot be opened.
int SYSFS_GPIO_Export(int Pin);

// Returns 0 or -1 exactly as SYSFS_GPIO_Export, for the unexport file.
int SYSFS_GPIO_Unexport(int Pin);

// Offers the pin's number to the export file. Returns 0 when the kernel took
// it; -1 when the file cannot be opened or the kernel refuses the number
// (EBUSY: already exported; EINVAL: no such line).
int SYSFS_GPIO_Export_Checked(int Pin);

// Writes "in" for Dir 0, "out" for any other Dir. Returns -1 when the line's
// direction file cannot be opened (line not exported) or the write fails.
int SYSFS_GPIO_Direction(int Pin, int Dir);

// Makes the line an output whose first level is high, in one step ("high"
// to its direction file). Returns -1 when the file cannot be opened or the
// write fails.
int SYSFS_GPIO_Output_High(int Pin);

// Waits for an exclusive flock on the line's direction file and returns the
// descriptor that holds it, for SYSFS_GPIO_Unlock; -1 when the file cannot
// be opened or locked. Runs that look at a direction and then set it hold
// this in between, so that two cannot both find an input and both set it.
int SYSFS_GPIO_Lock_Direction(int Pin);

// Gives up a lock from SYSFS_GPIO_Lock_Direction; -1 is no lock, no call.
void SYSFS_GPIO_Unlock(int fd);

// Returns SYSFS_GPIO_OUT when the line's direction file reads "out", else
// SYSFS_GPIO_IN; -1 when it cannot be opened (ENOENT: not exported) or read.
int SYSFS_GPIO_Read_Direction(int Pin);

// Returns the level (0 or 1) read from the line's value file; -1 when the
// file cannot be opened or read.
int SYSFS_GPIO_Read(int Pin);

// Writes "0" for value 0, "1" for any other value. Returns -1 when the
// line's value file cannot be opened or the write fails.
int SYSFS_GPIO_Write(int Pin, int value);

// Formats the line's value file into path, for SYSFS_GPIO_Write_Path.
void SYSFS_GPIO_Value_Path(char (&path)[SYSFS_GPIO_PATH_MAX], int Pin);

// SYSFS_GPIO_Write on a path formatted beforehand; it makes only
// async-signal-safe calls, so a signal handler may use it. Returns 0 or -1.
int SYSFS_GPIO_Write_Path(const char* path, int value);

#endif  // RIGWIRE_SYSFS_GPIO_H_
