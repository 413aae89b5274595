#include "logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace rigscout::logger {
namespace {

std::mutex& writeLock() {
  static std::mutex mu;
  return mu;
}

void writeAll(int fd, std::string_view data) {
  std::lock_guard lock(writeLock());
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to tell about it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Format(std::string_view fmt, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < args.size()) {
      out += args[next++].Text();
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

std::string Join(const std::vector<Arg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i].Text();
  }
  return out;
}

std::string Line(std::string_view message) {
  // The listener logs every datagram: turn the clock into text once a second.
  thread_local std::time_t cachedSecond = -1;
  thread_local char prefix[32];
  thread_local size_t prefixLen = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    prefixLen = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSecond = now;
  }
  std::string line;
  line.reserve(prefixLen + message.size() + 1);
  line.append(prefix, prefixLen);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Write(std::string_view message) { writeAll(STDERR_FILENO, Line(message)); }

void WriteFatal(std::string_view message) {
  Write(message);
  // Other threads may still be inside the engine: leave without running
  // static destructors under them.
  std::_Exit(1);
}

void Report(std::string_view text) { writeAll(STDOUT_FILENO, text); }

}  // namespace rigscout::logger
