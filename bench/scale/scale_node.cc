// Starts one command at an agreed wall-clock instant and records what it
// cost: so that K nodes, each launched through namespaces at its own pace,
// all begin their scan together and are measured alike.
//
//   scale_node START_NS OUT -- CMD...
//
// OUT gets one line: "late_us wall_us user_us sys_us maxrss_kib status",
// where late is how far past START_NS the command began, wall runs from
// START_NS to its end, user and sys are the CPU times of the command and its
// threads, maxrss its peak resident set.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace {

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t us(const timeval& tv) { return std::int64_t{tv.tv_sec} * 1'000'000 + tv.tv_usec; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: scale_node START_NS OUT -- CMD...\n");
    return 2;
  }
  const std::int64_t start = std::strtoll(argv[1], nullptr, 10);
  timespec at{static_cast<time_t>(start / 1'000'000'000), static_cast<long>(start % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
  const std::int64_t began = nowNs();
  pid_t pid;
  if (int err = posix_spawn(&pid, argv[4], nullptr, nullptr, argv + 4, environ)) {
    std::fprintf(stderr, "scale_node: %s: %s\n", argv[4], std::strerror(err));
    return 1;
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  const std::int64_t ended = nowNs();
  std::ofstream(argv[2]) << (began - start) / 1000 << ' ' << (ended - start) / 1000 << ' '
                         << us(ru.ru_utime) << ' ' << us(ru.ru_stime) << ' ' << ru.ru_maxrss << ' '
                         << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << '\n';
  return 0;
}
