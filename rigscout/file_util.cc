#include "file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rigscout {

discovery::Error pathError(const char* op, const std::string& path, int err) {
  return discovery::Error(std::string(op) + " " + path + ": " + std::strerror(err), err);
}

discovery::Result<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {{}, pathError("open", path, errno)};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, pathError("read", path, errno)};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return {std::move(text), {}};
}

}  // namespace rigscout
