// Whole-file reading and an owned descriptor for the program's own files.
#pragma once

#include <string>

#include "error.h"

namespace rigscout {

// Closes its descriptor when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

// "op path: reason" with the system's wording for err.
discovery::Error pathError(const char* op, const std::string& path, int err);

// The whole content of the file at path, or "open PATH: ..." / "read PATH: ...".
discovery::Result<std::string> readWholeFile(const std::string& path);

}  // namespace rigscout
