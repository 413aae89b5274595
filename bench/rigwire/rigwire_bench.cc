// Wall time of whole rigwire runs against the run's floor, on the fake board.
//
//   fakeboard.sh -- rigwire_bench RIGWIRE [RUNS]   (or: the bench_rigwire target)
//
// The floor is what no implementation can beat: the 5 ms hold after the
// frame plus the time the frame needs to drain. Both are measured in this
// process, interleaved with the runs, so the ratio compares like with like.
// A pty drains at once, so on this rig the measured drain is ~0; the figure
// for a real 9600-baud line (8 bytes x 10 bits = 8.33 ms) is computed and
// printed separately, never mixed into the measured ratio.
//
// It also times `rigwire --confirm start` against a slave played here, which
// echoes the request once TXDEN_1 is back high, interleaved with the plain
// runs, and prints its median as a ratio to theirs.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern char** environ;

namespace {

double NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

int EnvFd(const char* name) {
  const char* v = getenv(name);
  if (!v) {
    fprintf(stderr, "rigwire_bench: %s not set; run me under tests/rig/fakeboard.sh\n", name);
    exit(2);
  }
  return atoi(v);
}

// Everything waiting on the line's far end.
size_t DrainMaster(int master, unsigned char* buf, size_t cap) {
  size_t n = 0;
  pollfd p = {master, POLLIN, 0};
  while (n < cap && poll(&p, 1, 0) == 1) {
    ssize_t r = read(master, buf + n, cap - n);
    if (r <= 0) break;
    n += r;
  }
  return n;
}

// True once the fake board's TXDEN_1 (sysfs gpio27) reads 1.
bool Released() {
  char c = 0;
  int fd = open("/sys/class/gpio/gpio27/value", O_RDONLY);
  if (fd < 0) return false;
  ssize_t n = read(fd, &c, 1);
  close(fd);
  return n == 1 && c == '1';
}

// As a drive on the bus would: hears the whole request, waits until the
// line is let go and until a 9600-baud line could carry the echo whole
// (the request's 8 characters, 3.5 of silence and the echo's 8 after the
// request's first byte: 20.3 ms; a pty moves bytes at once, and rigwire
// takes an earlier copy for the line's own echo), echoes it.
const double kTurnRoundMs = (8 + 3.5 + 8) * 10 * 1000.0 / 9600;

void Answer(int master) {
  unsigned char req[8];
  size_t n = 0;
  double first = 0;
  pollfd p = {master, POLLIN, 0};
  while (n < sizeof req && poll(&p, 1, 5000) == 1) {
    ssize_t r = read(master, req + n, sizeof req - n);
    if (r <= 0) break;
    if (n == 0) first = NowMs();
    n += r;
  }
  if (n != sizeof req) {
    fprintf(stderr, "rigwire_bench: no whole request heard (%zu bytes)\n", n);
    exit(1);
  }
  while (!Released()) usleep(50);
  while (NowMs() < first + kTurnRoundMs + 0.5) usleep(50);
  if (write(master, req, sizeof req) != 8) perror("write");
}

// 3.5 + 8 + 3.5 characters at 9600 baud, rounded up as rigwire counts a
// character (1042 us).
const long kWindowUs = 15 * 1042;

double RunRigwire(const char* rigwire, posix_spawn_file_actions_t* fa, int answer_on = -1) {
  char* plain[] = {const_cast<char*>(rigwire), const_cast<char*>("start"), nullptr};
  char* confirmed[] = {const_cast<char*>(rigwire), const_cast<char*>("--confirm"),
                       const_cast<char*>("start"), nullptr};
  char** argv = answer_on >= 0 ? confirmed : plain;
  double t0 = NowMs();
  pid_t pid;
  if (posix_spawn(&pid, rigwire, fa, nullptr, argv, environ) != 0) {
    perror("posix_spawn");
    exit(1);
  }
  if (answer_on >= 0) Answer(answer_on);
  int status;
  waitpid(pid, &status, 0);
  double t = NowMs() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "rigwire_bench: rigwire %sstart failed (status %d)\n",
            answer_on >= 0 ? "--confirm " : "", status);
    exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: fakeboard.sh -- %s RIGWIRE [RUNS]\n", argv[0]);
    return 2;
  }
  const char* rigwire = argv[1];
  int runs = argc > 2 ? atoi(argv[2]) : 200;
  int master = EnvFd("FAKEBOARD_MASTER_FD");
  int slave = EnvFd("FAKEBOARD_SLAVE_FD");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, master);
  posix_spawn_file_actions_addclose(&fa, slave);

  static const unsigned char kFrame[8] = {0x01, 0x06, 0x20, 0x00, 0x00, 0x12, 0x02, 0x07};
  unsigned char buf[64];
  for (int i = 0; i < 5; i++) {  // warm the page cache and the board
    RunRigwire(rigwire, &fa);
    DrainMaster(master, buf, sizeof buf);
  }

  std::vector<double> run, hold, drain, window, confirmed;
  for (int i = 0; i < runs; i++) {
    confirmed.push_back(RunRigwire(rigwire, &fa, master));
    DrainMaster(master, buf, sizeof buf);
    run.push_back(RunRigwire(rigwire, &fa));
    size_t n = DrainMaster(master, buf, sizeof buf);
    if (n != 8 || memcmp(buf, kFrame, 8) != 0) {
      fprintf(stderr, "rigwire_bench: run %d put %zu unexpected bytes on the line\n", i, n);
      return 1;
    }
    double t0 = NowMs();
    for (int k = 0; k < 5; k++) usleep(1000);  // the hold, as rigwire sleeps it
    hold.push_back(NowMs() - t0);
    // The answer window as rigwire keeps the lock for it: from the drain
    // to 15 characters later, one absolute sleep.
    t0 = NowMs();
    timespec now, until;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ns = now.tv_nsec + kWindowUs * 1000;
    until = {now.tv_sec + ns / 1000000000, ns % 1000000000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
    window.push_back(NowMs() - t0);
    t0 = NowMs();
    if (write(slave, kFrame, 8) != 8) perror("write");
    tcdrain(slave);
    drain.push_back(NowMs() - t0);
    DrainMaster(master, buf, sizeof buf);
  }

  double run_med = Quantile(run, 0.5), run_p90 = Quantile(run, 0.9);
  double hold_med = Quantile(hold, 0.5), drain_med = Quantile(drain, 0.5);
  double window_med = Quantile(window, 0.5);
  // The lock is held to the answer window's end; TXDEN_1's hold lies
  // inside it. Whichever ends later is the floor.
  double floor_here = std::max(hold_med, window_med) + drain_med;
  double line_drain = 8 * 10 * 1000.0 / 9600;  // 8N1: 10 bits a byte
  double overhead = run_med - floor_here;
  double floor_line = std::max(hold_med, window_med) + line_drain;

  printf("rigwire start on the fake board, %d runs, wall time from spawn to exit\n", runs);
  printf("  rigwire run               median %7.3f ms   p90 %7.3f ms\n", run_med, run_p90);
  printf("  floor: 5 x usleep(1000)   median %7.3f ms   (measured here; TXDEN_1's hold)\n", hold_med);
  printf("  floor: the answer window  median %7.3f ms   (measured here; the lock is held to its end)\n",
         window_med);
  printf("  floor: write+tcdrain of 8 bytes on the pty  median %7.3f ms\n", drain_med);
  printf("         (a pty drains at once: this is not the 8.33 ms of a 9600-baud line)\n");
  printf("  ratio run / measured floor   %.2f   (goal <= 1.5)\n", run_med / floor_here);
  printf("  ratio run / nominal 5 ms     %.2f\n", run_med / 5.0);
  printf("  overhead above the floor     %.3f ms (exec, set-up, sysfs, exit)\n", overhead);
  printf("  computed, not measured: on a real 9600-baud line the floor is %.3f ms\n", floor_line);
  printf("  and the same overhead would give a ratio of %.2f\n",
         (floor_line + overhead) / floor_line);
  // What holding the lock to the answer window's end costs a plain call,
  // against the same call let go with TXDEN_1 (the 5 ms hold).
  double cost = window_med - hold_med;
  printf("the longer hold: the lock kept to the answer window's end, not to TXDEN_1's release\n");
  printf("  cost per plain call           %.3f ms (window %.3f - hold %.3f, measured here)\n", cost,
         window_med, hold_med);
  printf("  plain call as it was, computed  median %7.3f ms; ratio now / then  %.2f\n",
         run_med - cost, run_med / (run_med - cost));
  double conf_med = Quantile(confirmed, 0.5), conf_p90 = Quantile(confirmed, 0.9);
  printf("rigwire --confirm start against a slave that echoes once TXDEN_1 is high and a\n"
         "9600-baud line could carry the echo (20.3 ms after the request's first byte), %d runs\n",
         runs);
  printf("  confirmed run             median %7.3f ms   p90 %7.3f ms\n", conf_med, conf_p90);
  printf("  ratio confirmed / unconfirmed run   %.2f\n", conf_med / run_med);
  // On the line the plain call's answer window gives way to the slave's
  // turn-round (3.5 characters) and the echo's 8 characters.
  double answer_line = (3.5 + 8) * 10 * 1000.0 / 9600;
  printf("  computed, not measured: on a real 9600-baud line with a slave that answers at\n"
         "  once, the answer window (the plain call's lock) gives way to %.3f ms of turn-round\n"
         "  and echo: a ratio of %.2f\n",
         answer_line,
         (run_med - std::max(hold_med, window_med) + answer_line + line_drain) / (run_med + line_drain));
  return 0;
}
