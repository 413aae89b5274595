#include "logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "utf8.h"

namespace rigscout::logger {
namespace {

// Built on first use, so a log call made while another file's statics are being initialized still
// finds a constructed mutex.
std::mutex& writeLock() {
  static std::mutex mu;
  return mu;
}

void writeAll(int fd, std::string_view data) {
  // Held across the whole loop: write may take only part of the data, and another thread's text
  // could otherwise land between two rounds.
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

// Code points that move the cursor to a new line or reorder what follows
// on display, and so could make a line look like another.
bool actsOnDisplay(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Works from the highest digit down: 0x85 with 4 digits uses shifts 12, 8, 4, 0 and gives 0085.
// Bits above the requested digits are dropped.
void appendHex(std::string& out, const char* lead, unsigned v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += lead;
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kDigits[(v >> s) & 15];
}

}  // namespace

std::string Printable(std::string_view bytes, std::size_t maxShown) {
  std::string out;
  std::string piece;
  for (size_t i = 0; i < bytes.size();) {
    piece.clear();
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    char32_t c = 0;
    size_t len = 1;
    if (b == '\\') {
      piece = "\\\\";
    } else if (b == '\n') {
      piece = "\\n";
    } else if (b == '\r') {
      piece = "\\r";
    } else if (b == '\t') {
      piece = "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      appendHex(piece, "\\x", b, 2);
    } else if (b < 0x80) {
      piece.assign(1, static_cast<char>(b));
    } else if (!decodeUtf8(bytes, i, &c, &len)) {
      // Consumes a single byte, so decoding resumes at the very next one: c3 28 becomes \xc3
      // followed by a plain parenthesis.
      appendHex(piece, "\\x", b, 2);
      len = 1;
    } else if (actsOnDisplay(c)) {
      appendHex(piece, "\\u", c, 4);
    } else {
      piece.assign(bytes.substr(i, len));
    }
    // Tested before appending, so an escape or a character is never split. The suffix comes on top
    // of maxShown.
    if (out.size() + piece.size() > maxShown) {
      out += "\xe2\x80\xa6 (" + std::to_string(bytes.size()) + " bytes)";  // …
      return out;
    }
    out += piece;
    i += len;
  }
  return out;
}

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
    // The verb letter is not checked: whatever follows the percent sign takes the next operand.
    // Surplus operands are ignored.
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

bool IsJournalStream(const char* journalEnv, int fd) {
  if (journalEnv == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  if (std::sscanf(journalEnv, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {

// Whether standard error and standard output are the journal's stream,
// settled at the first line: systemd sets the variable before the process
// starts, and nothing here moves the streams.
bool journalFd(int fd) {
  static const bool err = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  static const bool out = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO);
  return fd == STDERR_FILENO ? err : out;
}

// Each line of message with "<N>"; blank lines, which only held a time
// prefix, dropped.
std::string journalLines(std::string_view message, Level level) {
  // Appended, not concatenated: g++ 12 at -O3 takes "<" + string for an
  // overlapping copy (-Wrestrict).
  std::string mark(1, '<');
  mark += std::to_string(static_cast<int>(level));
  mark += '>';
  std::string out;
  out.reserve(message.size() + mark.size() + 1);
  while (!message.empty()) {
    const size_t eol = message.find('\n');
    const std::string_view line = message.substr(0, eol);
    if (!line.empty()) {
      out += mark;
      out += line;
      out += '\n';
    }
    if (eol == std::string_view::npos) break;
    message.remove_prefix(eol + 1);
  }
  return out;
}

}  // namespace

std::string FormatLine(std::string_view message, Level level, bool journal) {
  if (journal) return journalLines(message, level);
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

std::string Line(std::string_view message, Level level) {
  return FormatLine(message, level, journalFd(STDERR_FILENO));
}

namespace {
std::atomic<std::shared_ptr<Lead>>& lead() {
  static std::atomic<std::shared_ptr<Lead>> l;
  return l;
}
}  // namespace

void SetLead(std::shared_ptr<Lead> l) { lead().store(std::move(l)); }

void WriteLine(std::string_view line) { writeAll(STDERR_FILENO, line); }

void Write(std::string_view message, Level level) {
  if (auto l = lead().load()) l->BeforeLine();
  writeAll(STDERR_FILENO, Line(message, level));
}

void WriteFatal(std::string_view message) {
  Write(message, Level::error);
  // Other threads may still be inside the engine: leave without running
  // static destructors under them.
  std::_Exit(1);
}

void Report(std::string_view text) {
  if (journalFd(STDOUT_FILENO))
    writeAll(STDOUT_FILENO, journalLines(text, Level::warning));
  else
    writeAll(STDOUT_FILENO, text);
}

}  // namespace rigscout::logger
