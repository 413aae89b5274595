#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace rigscout {

discovery::Error pathError(const char* op, const std::string& path, int err) {
  return discovery::Error(std::string(op) + " " + path + ": " + std::strerror(err), err);
}

namespace {

// Appends everything fd still holds, or at most limit bytes in all; true
// when more than limit were there. errno is left set on a read error.
discovery::Result<bool> readInto(int fd, std::string& text, std::size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {false, discovery::Error("read", errno)};
    if (n == 0) return {false, {}};
    if (static_cast<std::size_t>(n) > limit - text.size()) return {true, {}};
    text.append(buf, static_cast<size_t>(n));
  }
}

const char* fileKind(mode_t m) {
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a file";
}

discovery::Error tooLarge(const std::string& path, std::string size, std::size_t limit) {
  return discovery::Error("read " + path + ": file too large (" + size + " bytes, limit " +
                          std::to_string(limit) + ")", EFBIG);
}

}  // namespace

discovery::Result<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {{}, pathError("open", path, errno)};
  std::string text;
  auto r = readInto(fd.Get(), text, std::string().max_size());
  if (r.err) return {{}, pathError("read", path, r.err.Errno())};
  return {std::move(text), {}};
}

discovery::Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {{}, pathError("open", path, errno)};
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return {{}, pathError("read", path, errno)};
  // A directory keeps the words read(2) has always given for it.
  if (S_ISDIR(st.st_mode)) return {{}, pathError("read", path, EISDIR)};
  if (!S_ISREG(st.st_mode))
    return {{}, discovery::Error("read " + path + ": not a regular file (" +
                                 fileKind(st.st_mode) + ")", EINVAL)};
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes)
    return {{}, tooLarge(path, std::to_string(st.st_size), maxBytes)};
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  // The file may grow between fstat and the last read.
  auto r = readInto(fd.Get(), text, maxBytes);
  if (r.err) return {{}, pathError("read", path, r.err.Errno())};
  if (r.value) return {{}, tooLarge(path, "more than " + std::to_string(maxBytes), maxBytes)};
  return {std::move(text), {}};
}

}  // namespace rigscout
