// Finds the Raspberry Pi's header GPIO controller among the chips under
// /sys/class/gpio, so that the Broadcom line numbers of a Pi can be turned
// into sysfs numbers whatever base the kernel gave that controller (0 on
// older kernels, 512 since 6.6, 571 for a Pi 5's RP1, others in between).
#ifndef RIGWIRE_GPIO_CHIP_H_
#define RIGWIRE_GPIO_CHIP_H_

// Returns how well a chip fits as the header controller: 0 not at all (also
// whenever it has fewer than the 28 lines of the header, 0..27); 1 its label
// is one that Raspberry Pi device trees give the controller
// ("pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"); 2 its lines 0..27
// carry the header's names (names_fit non-zero); 3 both.
int GPIO_CHIP_Header_Fit(const char* label, int ngpio, int names_fit);

// Returns 1 when name is what a Pi's device tree calls header line `line`:
// "ID_SDA" and "ID_SCL" for lines 0 and 1, "GPIO2".."GPIO27" for 2..27;
// 0 otherwise, and for any line above 27.
int GPIO_CHIP_Header_Line_Name(unsigned line, const char* name);

// Returns the base of the chip under /sys/class/gpio that fits best (ties:
// the lowest base). The names are read from the chip's character device
// (/dev/gpiochipM: the gpiochipM folder of the sysfs entry's "device" with
// the same device number, label and line count); a chip whose device
// cannot be found or asked is judged by its label alone. Returns -1 when no
// chip fits or /sys/class/gpio cannot be read.
int GPIO_CHIP_Header_Base(void);

#endif  // RIGWIRE_GPIO_CHIP_H_
