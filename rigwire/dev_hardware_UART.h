// The serial driver: one terminal device per process, set up through termios.
// Its state is program-wide: the descriptor in hardware_UART and the settings
// record UART_Set, which every setting operation edits and applies whole.
#ifndef RIGWIRE_DEV_HARDWARE_UART_H_
#define RIGWIRE_DEV_HARDWARE_UART_H_

#include <stdint.h>
#include <termios.h>

struct HARDWARE_UART {
  int fd;  // -1 until DEV_HARDWARE_UART_begin has opened the device
};

extern HARDWARE_UART hardware_UART;
extern struct termios UART_Set;

// What DEV_HARDWARE_UART_begin returns when another holds the line past
// the bound (no errno value is negative).
const int DEV_HARDWARE_UART_BUSY = -1;

// Opens the device (O_RDWR | O_NOCTTY, blocking), waits for an exclusive
// flock on it within the bound of DEV_HARDWARE_UART_bound (without one, for
// as long as it takes), then sets 9600 baud, 8 data bits, no parity, 1 stop
// bit, raw. Returns 0; the errno of the failed open (nothing printed,
// nothing set up; the caller says it, DEV_HARDWARE_UART_OPEN_FAILED through
// perror); DEV_HARDWARE_UART_BUSY when the lock did not come within the
// bound (the device stays open for DEV_HARDWARE_UART_holder, nothing set up).
// A setting that fails or does not take is left in
// DEV_HARDWARE_UART_Setup_Failure.
int DEV_HARDWARE_UART_begin(const char* UART_device);

// Bounds the lock, write and drain calls that follow to us microseconds
// from now; 0 lifts the bound. Past it they give up with ETIMEDOUT. Returns
// 0, or -1 when no timer can be had (the calls then wait unbounded).
int DEV_HARDWARE_UART_bound(uint32_t us);

// Returns the pid of the process that holds the flock on the open device,
// with its name (from /proc/PID/comm) in comm; 0 (comm empty) when the
// system cannot tell.
int DEV_HARDWARE_UART_holder(char* comm, uint32_t size);

// The first setting since the device was opened that failed or did not
// take, and why ("tcsetattr: Input/output error", "8N1 did not take:
// c_cflag"); nullptr while every one took.
extern const char* DEV_HARDWARE_UART_Setup_Failure;

// Returns the microseconds one character (start bit, data, parity, stop
// bits) takes at the speed last applied.
uint32_t DEV_HARDWARE_UART_char_us(void);

// The perror prefix of a device that cannot be opened.
const char DEV_HARDWARE_UART_OPEN_FAILED[] = "Failed to open UART device.\n";

// Closes the device; perror "Failed to close UART device.\n" when that fails.
void DEV_HARDWARE_UART_end(void);

// Discards both queues and applies UART_Set with the speed chosen by rate in
// baud or by its Linux speed code; an unknown value selects 9600 baud.
// A failed apply is reported through perror "tcsetattr fd" and, like a
// speed that does not take, left in DEV_HARDWARE_UART_Setup_Failure.
void DEV_HARDWARE_UART_setBaudrate(uint32_t Baudrate);

// Data bits 5..8, stop bits 1 or 2, parity letter N/O/E/S in either case.
// Returns 1 when applied and read back as asked; 0 after "Unsupported ..."
// on stderr (nothing applied), after perror "tcgetattr fd" / "tcsetattr
// fd", or when the device kept other settings (said by the caller, from
// DEV_HARDWARE_UART_Setup_Failure).
int DEV_HARDWARE_UART_Set(int databits, int stopbits, int parity);

// One write(2) of Len bytes, short or failed writes not continued. Returns 0.
int DEV_HARDWARE_UART_write(const uint8_t* pData, uint32_t Len);

// The same one write(2). Returns the count written, -1 (errno) on failure;
// past the bound -1 with ETIMEDOUT, the output queue then discarded so that
// nothing of it leaves later.
int DEV_HARDWARE_UART_send(const uint8_t* pData, uint32_t Len);

// One write(2) of one byte. Returns 0.
int DEV_HARDWARE_UART_writeByte(uint8_t Buf);

// One read(2) of up to Len bytes. Returns 0, not the count read.
int DEV_HARDWARE_UART_read(uint8_t* pData, uint32_t Len);

// Returns the byte read, 0 when nothing could be read.
uint8_t DEV_HARDWARE_UART_readByte(void);

// Blocks until the output queue has left the line (tcdrain).
// Returns 0, or -1 when the device does not drain (no descriptor, not a
// tty); past the bound -1 with ETIMEDOUT, the output queue discarded.
int DEV_HARDWARE_UART_drain(void);

// Gives up the claim that DEV_HARDWARE_UART_begin took, so another run can
// use the line. Returns 0, or -1 when there is no claim to give up.
int DEV_HARDWARE_UART_unlock(void);

// Discards what the receiver holds (tcflush TCIFLUSH). Returns 0, or -1
// (errno) when the device cannot be flushed.
int DEV_HARDWARE_UART_flushInput(void);

// Reads up to Len bytes into pData: waits up to First_us for the first
// byte, then takes bytes until Len have come or none has come for Gap_us
// (Gap_us 0: only what the one read after the wait found).
// Returns the count read (0: nothing within First_us), or -1 (errno) when
// the device cannot be waited on or read.
int DEV_HARDWARE_UART_receive(uint8_t* pData, uint32_t Len, uint32_t First_us, uint32_t Gap_us);

#endif  // RIGWIRE_DEV_HARDWARE_UART_H_
