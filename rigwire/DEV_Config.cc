#include "DEV_Config.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "board_model.h"
#include "dev_hardware_UART.h"
#include "gpio_chip.h"
#include "sysfs_gpio.h"
#include "wire.h"

int TXDEN_1;
int TXDEN_2;
int DEV_GPIO_Base;
const char* UART_Device;

namespace {

// A transmit-enable line as this run knows it. `low` is read by the signal
// handler, so the value path is formatted before the line is first driven.
struct TxLine {
  const char* name;
  int pin;
  int sysfs;
  char value_path[SYSFS_GPIO_PATH_MAX];
  volatile sig_atomic_t low;
  bool said;  // its one failure line has been printed
};

TxLine tx_lines[2] = {{"TXDEN_1", -1, -1, {}, 0, false}, {"TXDEN_2", -1, -1, {}, 0, false}};
bool failed;
bool serial_said;
bool setup_said;
volatile sig_atomic_t stopped_by;

TxLine* LineOf(int pin) {
  for (TxLine& l : tx_lines)
    if (l.pin == pin) return &l;
  return nullptr;
}

int SysfsNumber(uint16_t pin) { return DEV_GPIO_Base + pin; }

// One line on stderr for the first thing that failed on a line.
void LineFailed(uint16_t pin, const char* what, int why) {
  failed = true;
  TxLine* l = LineOf(pin);
  if (l && l->said) return;
  if (l) l->said = true;
  fprintf(stderr, "rigwire: %s (sysfs gpio%d): %s: %s\n", l ? l->name : "pin",
          SysfsNumber(pin), what, strerror(why));
}

void SerialFailed(const char* what, const char* why) {
  failed = true;
  if (serial_said) return;
  serial_said = true;
  fprintf(stderr, "rigwire: %s: %s: %s\n", UART_Device ? UART_Device : "serial port", what, why);
}

// errno's text; for a bound that passed, the bound.
const char* TimedOut(void) {
  if (errno != ETIMEDOUT) return strerror(errno);
  static char why[64];
  snprintf(why, sizeof why, "timed out after %u ms (output stopped?)",
           DEV_UART_Send_Bound_us() / 1000);
  return why;
}

// Only async-signal-safe calls: it also runs in the signal handler.
void RestoreLines(void) {
  for (TxLine& l : tx_lines)
    if (l.low && SYSFS_GPIO_Write_Path(l.value_path, SYSFS_GPIO_HIGH) == 0) l.low = 0;
}

const int kGuarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2};
const int kStops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void RestoreThenDie(int sig) {
  int saved = errno;
  RestoreLines();
  // The signal stays blocked until the handler returns; then, with the
  // default disposition back, it ends the process as it would have.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved;
}

// A stop with the line driver on would keep the bus driven for as long as
// the process stays stopped: the line is released first. The process then
// stops by the same signal, as the shell expects, and goes on from here
// once continued, with the line released: the frame, if it was still
// leaving, is cut, and the run says so (DEV_Take_Stop). The line is not
// driven low again: the run may be just past its own release.
void ReleaseThenStop(int sig) {
  int saved = errno;
  bool was_low = false;
  for (TxLine& l : tx_lines) was_low = was_low || l.low;
  RestoreLines();
  if (was_low) stopped_by = sig;
  struct sigaction dfl = {}, mine;
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, &mine);
  sigset_t only, before;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, &before);
  raise(sig);  // stops here; an orphaned process group does not stop
  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(sig, &mine, nullptr);
  errno = saved;
}

const int kRaspberry = 'R';
const int kJetson = 'J';

// Tells the board by the first word of /etc/issue: 82 ('R') when its first
// six bytes are "Raspbi", 74 ('J') for any other word of five or more
// characters, -1 when the file cannot be opened or read or the word is too
// short. Only a blank ends the word (it is announced by a "\r" line); the
// end of the file, or a word longer than the buffer, ends it unannounced.
int DEV_Equipment_Testing(void) {
  int fd = open("/etc/issue", O_RDONLY);
  if (fd < 0) return -1;
  char word[32] = {};
  unsigned len = 0;
  while (len < sizeof word) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    if (c == ' ') {
      word[len] = c;  // a five-letter word thus compares its blank as byte 6
      printf("\r\n");
      break;
    }
    word[len++] = c;
  }
  close(fd);
  if (len <= 4) {
    printf("Unrecognizable\r\n");
    return -1;
  }
  const char* raspbian = "Raspbian";
  for (int i = 0; i < 6; i++)
    if (word[i] != raspbian[i]) return kJetson;
  return kRaspberry;
}

// Returns 1, after a line saying so, when the device tree's model is a
// Raspberry Pi's; 0 otherwise, also when there is no readable model. The
// 64-bit Pi images do not say "Raspbian" in /etc/issue, but every Pi's
// firmware names the board in its device tree.
int DEV_Pi_By_Model(void) {
  char model[BOARD_MODEL_MAX];
  if (BOARD_MODEL_Read(model) <= 0 || !BOARD_MODEL_Is_Pi(model)) return 0;
  char shown[4 * BOARD_MODEL_MAX];
  BOARD_MODEL_Escape(model, shown, sizeof shown);
  printf("Raspberry Pi by its device tree model: %s\n", shown);
  return 1;
}

}  // namespace

uint8_t DEV_ModuleInit(void) {
  failed = serial_said = setup_said = false;
  printf("USE_DEV_LIB \r\n");
  return GPIO_Config();
}

void DEV_ModuleExit(void) { RestoreLines(); }

uint8_t GPIO_Config(void) {
  DEV_GPIO_Base = 0;
  int kind = DEV_Equipment_Testing();
  if (DEV_Pi_By_Model()) kind = kRaspberry;
  switch (kind) {
    case kRaspberry: {
      TXDEN_1 = 27;
      TXDEN_2 = 22;
      // Broadcom line numbers; without a controller to place them, they are
      // driven as given, as on kernels that gave it base 0.
      int base = GPIO_CHIP_Header_Base();
      if (base > 0) DEV_GPIO_Base = base;
      break;
    }
    case kJetson:
      TXDEN_1 = 14;
      TXDEN_2 = 194;
      break;
    default:
      printf("Device read failed or unrecognized!!!\r\n");
      return 1;
  }
  tx_lines[0].pin = TXDEN_1;
  tx_lines[1].pin = TXDEN_2;
  for (TxLine& l : tx_lines) {
    l.sysfs = SysfsNumber(static_cast<uint16_t>(l.pin));
    SYSFS_GPIO_Value_Path(l.value_path, l.sysfs);
    l.low = 0;
    l.said = false;
    if (l.sysfs != l.pin) printf("%s: pin %d is sysfs gpio%d\n", l.name, l.pin, l.sysfs);
  }
  DEV_GPIO_Mode(TXDEN_1, 1);
  DEV_GPIO_Mode(TXDEN_2, 1);
  return 0;
}

void DEV_GPIO_Mode(uint16_t Pin, uint16_t Mode) {
  int n = SysfsNumber(Pin);
  // A line still exported by an earlier run refuses the export with EBUSY;
  // that is no error. Whether the line is there shows in its direction;
  // when it is not, the kernel's refusal says why (EBUSY then: another user
  // holds the line), else the missing file does.
  int refused = SYSFS_GPIO_Export_Checked(n) == 0 ? 0 : errno;
  if (Mode == 0) {
    if (SYSFS_GPIO_Direction(n, SYSFS_GPIO_IN) != 0) LineFailed(Pin, "cannot set up", errno);
    return;
  }
  // "out" would drive the line low, and low enables the line driver. A line
  // that is an output already may be another run's, mid-frame: that run
  // holds the serial lock, which this set-up comes before. Another run's
  // set-up may be looking at the same line: the direction's lock keeps the
  // look and the change of one run together.
  int guard = SYSFS_GPIO_Lock_Direction(n);
  int dir = SYSFS_GPIO_Read_Direction(n);
  if (dir < 0) {
    LineFailed(Pin, "cannot export", refused ? refused : errno);
  } else if (dir != SYSFS_GPIO_OUT && SYSFS_GPIO_Output_High(n) != 0) {
    LineFailed(Pin, "cannot set up", errno);
  }
  SYSFS_GPIO_Unlock(guard);
}

void DEV_Digital_Write(uint16_t Pin, uint8_t Value) {
  TxLine* l = LineOf(Pin);
  if (l && Value == 0) l->low = 1;
  if (SYSFS_GPIO_Write(SysfsNumber(Pin), Value) != 0) {
    LineFailed(Pin, Value == 0 ? "cannot drive low" : "cannot drive high", errno);
    return;
  }
  if (l && Value != 0) l->low = 0;
}

uint8_t DEV_Digital_Read(uint16_t Pin) {
  return static_cast<uint8_t>(SYSFS_GPIO_Read(SysfsNumber(Pin)));
}

uint8_t DEV_Failed(void) { return failed ? 1 : 0; }

int DEV_Safe_Stdio(void) {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as the ones below are open.
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) {
      if (got >= 0) close(got);
      return -1;
    }
  }
  return 0;
}

void DEV_Guard_Lines(void) {
  struct sigaction sa = {};
  sa.sa_handler = RestoreThenDie;
  // One handler at a time: a second signal waits until the first is done.
  sigfillset(&sa.sa_mask);
  for (int sig : kGuarded) sigaction(sig, &sa, nullptr);
  sa.sa_handler = ReleaseThenStop;
  for (int sig : kStops) sigaction(sig, &sa, nullptr);
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

int DEV_Take_Stop(void) {
  int sig = stopped_by;
  stopped_by = 0;
  return sig;
}

void DEV_Delay_ms(uint32_t xms) {
  for (uint32_t i = 0; i < xms; i++) usleep(1000);
}

int DEV_UART_Init(const char* Device) {
  UART_Device = Device;
  DEV_HARDWARE_UART_bound(DEV_UART_LOCK_WAIT_MS * 1000);
  int err = DEV_HARDWARE_UART_begin(Device);
  DEV_HARDWARE_UART_bound(0);
  if (err == DEV_HARDWARE_UART_BUSY) {
    char comm[32];
    int pid = DEV_HARDWARE_UART_holder(comm, sizeof comm);
    if (pid > 0)
      fprintf(stderr, "rigwire: %s: line busy for %u ms: held by pid %d (%s)\n", Device,
              DEV_UART_LOCK_WAIT_MS, pid, comm[0] ? comm : "?");
    else
      fprintf(stderr, "rigwire: %s: line busy for %u ms: held by another process\n", Device,
              DEV_UART_LOCK_WAIT_MS);
    return DEV_UART_BUSY;
  }
  if (err != 0) return err;
  UART_Set_Baudrate(RIGWIRE_BAUD);
  if (DEV_HARDWARE_UART_Setup_Failure != nullptr) {
    failed = true;
    if (!setup_said)
      fprintf(stderr, "rigwire: %s: cannot set up: %s\n", Device, DEV_HARDWARE_UART_Setup_Failure);
    setup_said = true;
  }
  return 0;
}

uint32_t DEV_UART_Char_us(void) { return DEV_HARDWARE_UART_char_us(); }

uint32_t DEV_UART_Send_Bound_us(void) {
  return 2 * (8 + 64) * DEV_HARDWARE_UART_char_us() + 2 * 20000;
}

void UART_Set_Baudrate(uint32_t Baudrate) {
  DEV_HARDWARE_UART_setBaudrate(Baudrate);
}

void UART_Write_nByte(const uint8_t* pData, uint32_t Len) {
  DEV_HARDWARE_UART_bound(DEV_UART_Send_Bound_us());
  int n = DEV_HARDWARE_UART_send(pData, Len);
  if (n < 0) {
    DEV_HARDWARE_UART_bound(0);
    SerialFailed("cannot write", TimedOut());
  } else if (static_cast<uint32_t>(n) != Len) {
    char why[48];
    snprintf(why, sizeof why, "%d of %u bytes written", n, Len);
    SerialFailed("short write", why);
  }
}

void UART_Write_Byte(uint8_t data) { DEV_HARDWARE_UART_writeByte(data); }

uint8_t UART_Read_Byte(void) { return DEV_HARDWARE_UART_readByte(); }

void UART_Drain(void) {
  int r = DEV_HARDWARE_UART_drain();
  int why = errno;
  DEV_HARDWARE_UART_bound(0);
  errno = why;
  if (r != 0) SerialFailed("cannot drain", TimedOut());
}

void UART_Unlock(void) { DEV_HARDWARE_UART_unlock(); }

void UART_Flush_Input(void) {
  if (DEV_HARDWARE_UART_flushInput() != 0) SerialFailed("cannot flush input", strerror(errno));
}

uint32_t UART_Receive(uint8_t* pData, uint32_t Len, uint32_t First_us, uint32_t Gap_us) {
  int n = DEV_HARDWARE_UART_receive(pData, Len, First_us, Gap_us);
  if (n < 0) {
    SerialFailed("cannot read", strerror(errno));
    return 0;
  }
  return static_cast<uint32_t>(n);
}

void DEV_SPI_Init(void) {}
void DEV_SPI_WriteByte(uint8_t) {}
void DEV_SPI_Write_nByte(uint8_t*, uint32_t) {}
void DEV_I2C_Init(uint8_t) {}
void I2C_Write_Byte(uint8_t, uint8_t) {}
int I2C_Read_Byte(uint8_t) { return 0; }
int I2C_Read_Word(uint8_t) { return 0; }
