// Error values of the discovery engine. Nothing in the engine throws across
// its boundary or prints: every failure comes back as one of these.
#pragma once

#include <string>
#include <utility>

namespace discovery {

// An error, or none. Converts to true when it holds an error.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int sys_errno = 0)
      : text_(std::move(text)), errno_(sys_errno), set_(true) {}

  explicit operator bool() const { return set_; }
  // The error's text; empty when there is none.
  const std::string& Text() const { return text_; }
  // The errno behind a failed system call; 0 when there is none.
  int Errno() const { return errno_; }

 private:
  std::string text_;
  int errno_ = 0;
  bool set_ = false;
};

// "what: <system text>" for the errno err.
Error SystemError(const std::string& what, int err);

// A value and an error; the value is meaningful only when err is empty.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace discovery
