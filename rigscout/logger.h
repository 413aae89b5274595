// The process-wide logger: standard error, a local "YYYY/MM/DD HH:MM:SS "
// prefix, a line feed added unless the message ends with one. Every message
// goes out with a single write(2) under one lock, so the listener thread's
// lines never mix with the main thread's. When standard error is the
// journal, each line instead begins with its level as "<N>" and has no time
// of its own: the journal stamps and ranks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace rigscout::logger {

// One operand of a log call, already turned into text. Byte strings are
// taken byte for byte (NULs included), integers in decimal.
class Arg {
 public:
  template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
  Arg(T v) : text_(std::to_string(v)) {}
  Arg(std::string_view s) : text_(s) {}
  Arg(const std::string& s) : text_(s) {}
  Arg(const char* s) : text_(s) {}
  Arg(const std::vector<std::uint8_t>& b) : text_(b.begin(), b.end()) {}

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// How much of a peer's payload a log line shows.
inline constexpr std::size_t kShownBytes = 200;

// Bytes from outside (payloads, addresses, system texts) as a log line may
// carry them: nothing a terminal or a log reader would act on goes out raw.
// C0 controls, DEL, invalid UTF-8 and the backslash itself become \n, \r,
// \t, \\ or \xNN; C1 controls, the Unicode line and paragraph separators
// and the bidirectional controls become \uXXXX. When the result would pass
// maxShown bytes it is cut before the next character and "… (N bytes)"
// names the whole size.
std::string Printable(std::string_view bytes, std::size_t maxShown = kShownBytes);
inline std::string Printable(const std::vector<std::uint8_t>& bytes,
                             std::size_t maxShown = kShownBytes) {
  return Printable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   maxShown);
}

// "%d", "%s" and "%v" each take the next operand's text; "%%" is a percent
// sign. A verb without an operand prints "%!(MISSING)".
std::string Format(std::string_view fmt, const std::vector<Arg>& args);
// The operands joined with single blanks.
std::string Join(const std::vector<Arg>& args);
// How much a message matters, numbered as syslog and the journal do.
enum class Level { error = 3, warning = 4, notice = 5, info = 6 };

// True when fd is the stream that journalEnv ($JOURNAL_STREAM, "DEV:INODE")
// names; false when either is missing or they differ.
bool IsJournalStream(const char* journalEnv, int fd);
// The lines of a message as they go out: with the time prefix, or, for the
// journal, each line of it (empty ones dropped) with "<N>" for level and no
// time; a line feed at the end when missing.
std::string FormatLine(std::string_view message, Level level, bool journal);
// The whole line as it goes out on standard error, in its form there.
std::string Line(std::string_view message, Level level = Level::info);

// Told before every message that Write (and so Println, Printf, Fatal)
// puts out, on the thread that logs it: what it writes itself goes through
// WriteLine, which tells no one.
class Lead {
 public:
  virtual ~Lead() = default;
  virtual void BeforeLine() = 0;
};
// Installs lead (null: none). Shared, so that a listener that logs while
// the process ends still holds it.
void SetLead(std::shared_ptr<Lead> lead);
// Writes a whole line as Line made it, without telling the lead.
void WriteLine(std::string_view line);

// Writes one message whole.
void Write(std::string_view message, Level level = Level::info);
// Logs at Level::error, then ends the process with status 1 at once.
[[noreturn]] void WriteFatal(std::string_view message);

// Plain form: operands joined with blanks.
template <typename... A>
void Println(const A&... a) {
  Write(Join({Arg(a)...}));
}
// Formatted form.
template <typename... A>
void Printf(std::string_view fmt, const A&... a) {
  Write(Format(fmt, {Arg(a)...}));
}
// Formatted, at a level of its own: something the operator should see
// (warning), or a change of the node's state worth keeping (notice).
template <typename... A>
void Warnf(std::string_view fmt, const A&... a) {
  Write(Format(fmt, {Arg(a)...}), Level::warning);
}
template <typename... A>
void Noticef(std::string_view fmt, const A&... a) {
  Write(Format(fmt, {Arg(a)...}), Level::notice);
}
// Fatal form: logs, then ends the process with status 1 at once.
template <typename... A>
[[noreturn]] void Fatal(const A&... a) {
  WriteFatal(Join({Arg(a)...}));
}
template <typename... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... a) {
  WriteFatal(Format(fmt, {Arg(a)...}));
}

// Problems with the layout file: standard output, no prefix, one write(2);
// as warnings ("<4>" on each line) when standard output is the journal.
void Report(std::string_view text);

}  // namespace rigscout::logger
