// The device module: board detection, the two RS-485 transmit-enable lines,
// pins, delay, the serial wrappers and the (empty) SPI and I2C entry points.
#ifndef RIGWIRE_DEV_CONFIG_H_
#define RIGWIRE_DEV_CONFIG_H_

#include <stdint.h>

// Pin numbers of the transmit-enable lines; 0 until GPIO_Config has told
// the board. TXDEN_1 is driven around each frame, TXDEN_2 only set up.
extern int TXDEN_1;
extern int TXDEN_2;

// What the pin operations add to a pin number to get its sysfs number: on a
// Raspberry Pi (board kind 82) the base of the Pi's header controller, when
// one is found (pins are Broadcom line numbers there); 0 otherwise.
extern int DEV_GPIO_Base;

// The device path last given to DEV_UART_Init (the caller's text).
extern const char* UART_Device;

// Prints "USE_DEV_LIB \r", tells the board and makes both lines outputs.
// Returns 0 when the board was told (a line that could not be set up is
// left to DEV_Failed), 1 when it was not.
uint8_t DEV_ModuleInit(void);

// Drives back high a transmit-enable line that this run left low (a failed
// release); the lines stay exported and the serial settings stay.
void DEV_ModuleExit(void);

// Tells the board kind from the first word of /etc/issue, with that
// file's lines; then, whatever /etc/issue held or whether it is there at
// all, a device tree model beginning with "Raspberry Pi" makes it 82, said
// in the line "Raspberry Pi by its device tree model: " and the model,
// escaped. Sets TXDEN_1/TXDEN_2 from the kind, finds DEV_GPIO_Base, prints
// "TXDEN_n: pin P is sysfs gpioS" for each line whose numbers differ, and
// makes both lines outputs, TXDEN_1 first. Returns 1, after "Device read
// failed or unrecognized!!!\r", when the board is not told (nothing set
// up); 0 otherwise.
uint8_t GPIO_Config(void);

// Exports the line, then for Mode 0 makes it an input. For any other Mode a
// line that is not yet an output becomes one at level high; a line that is
// already an output keeps its level (another run may be sending on it).
// A line that cannot be exported or set up is said on stderr, once.
void DEV_GPIO_Mode(uint16_t Pin, uint16_t Mode);

// Drives the line low for Value 0, high for any other value. A failure is
// said on stderr (once a line). A transmit-enable line driven low counts as
// low from before the write until a high write succeeds, so that
// DEV_ModuleExit and DEV_Guard_Lines restore it.
void DEV_Digital_Write(uint16_t Pin, uint8_t Value);

// Returns 1 once a line could not be exported, set up or driven, or the
// serial port could not be set up, failed or cut short a write, could not
// drain, or took longer than its bound; else 0.
uint8_t DEV_Failed(void);

// Makes descriptors 0, 1 and 2 open ones (/dev/null where one is closed),
// so that no file this run opens becomes one of them. Returns 0, or -1 when
// /dev/null cannot be opened (nothing said: stderr may be the closed one).
int DEV_Safe_Stdio(void);

// Makes the signals that end a process by default (HUP, INT, QUIT, ALRM,
// TERM, USR1, USR2) drive a transmit-enable line left low back high first;
// then the process still ends by the signal. The stop signals (TSTP, TTIN,
// TTOU) do the same before the process stops, and it goes on with the line
// released (see DEV_Take_Stop). SIGPIPE is ignored: a closed output costs
// its lines, never the frame.
void DEV_Guard_Lines(void);

// Returns the stop signal that last found a transmit-enable line low and
// released it before the process stopped, and forgets it; 0 when none did.
int DEV_Take_Stop(void);

// Returns the line's level, 255 when it cannot be read.
uint8_t DEV_Digital_Read(uint16_t Pin);

// xms sleeps of one millisecond each.
void DEV_Delay_ms(uint32_t xms);

// The serial wrappers forward one to one and drop the driver's results,
// except that a failed or short UART_Write_nByte and a failed UART_Drain
// are said on stderr (once a run) and reach DEV_Failed.
// DEV_UART_Init waits for the line's lock at most DEV_UART_LOCK_WAIT_MS.
// It returns 0; the errno of a device that cannot be opened (nothing said:
// see DEV_HARDWARE_UART_begin); DEV_UART_BUSY when another held the line
// all that time (nothing set up; "line busy" and, where the system can
// tell, the holder said on stderr). A setting that fails or does not take
// is said on stderr (once) and reaches DEV_Failed.
const int DEV_UART_BUSY = -1;
int DEV_UART_Init(const char* Device);

// How long a run waits for the line. A call holds it for at most its set-up,
// its frame (8 characters, 8.3 ms at 9600 baud), the answer window after it
// (15 characters, 15.6 ms) and, under a bare --confirm, the 500 ms time-out
// and the 142 ms by which an answer under way may end after it: 0.67 s.
// The wait lets four such calls go first.
const uint32_t DEV_UART_LOCK_WAIT_MS = 2700;

// How long the frame's write and drain may take together: the 8 characters
// behind at most a full 64-byte FIFO of the UART (72 characters, 75 ms at
// 9600 baud), twice over for the kernel's polling of the transmitter, and
// two 20 ms ticks of that polling: 190 ms at 9600 baud.
uint32_t DEV_UART_Send_Bound_us(void);

// The microseconds a character takes on the line as set up.
uint32_t DEV_UART_Char_us(void);
void UART_Set_Baudrate(uint32_t Baudrate);
void UART_Write_nByte(const uint8_t* pData, uint32_t Len);
void UART_Write_Byte(uint8_t data);
uint8_t UART_Read_Byte(void);
// Waits until the bytes written have left the line. UART_Write_nByte and
// UART_Drain together are bounded by DEV_UART_Send_Bound_us from the
// write's start; past it the output queue is discarded, and it is said
// ("timed out") and reaches DEV_Failed.
void UART_Drain(void);
// Lets the next run have the line (see DEV_HARDWARE_UART_unlock).
void UART_Unlock(void);

// Under --confirm: UART_Flush_Input discards what the receiver holds;
// UART_Receive reads an answer as DEV_HARDWARE_UART_receive does and returns
// its count. A failure of either is said on stderr (once a run) and reaches
// DEV_Failed; UART_Receive then returns 0.
void UART_Flush_Input(void);
uint32_t UART_Receive(uint8_t* pData, uint32_t Len, uint32_t First_us, uint32_t Gap_us);

// No bus of these kinds is wired on the board; the entry points do nothing.
void DEV_SPI_Init(void);
void DEV_SPI_WriteByte(uint8_t Value);
void DEV_SPI_Write_nByte(uint8_t* pData, uint32_t Len);
void DEV_I2C_Init(uint8_t Add);
void I2C_Write_Byte(uint8_t Cmd, uint8_t value);
// Return 0: there is no bus to read.
int I2C_Read_Byte(uint8_t Cmd);
int I2C_Read_Word(uint8_t Cmd);

#endif  // RIGWIRE_DEV_CONFIG_H_
