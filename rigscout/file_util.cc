#include "file_util.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>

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

// The temporary file that a stop signal must not leave behind. Its path is
// written into the buffer only while no file is pending, and published
// before the file is created, so the handler sees either nothing or a whole
// path; unlinking a path whose file is already renamed or gone is harmless.
char pendingTmpBuf[PATH_MAX];
std::atomic<const char*> pendingTmp{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "used from a signal handler");

// Held while a temporary file's path is published and the file made, and
// by removeTempFileForStop: a thread that stops the process sees either no
// file yet, and none is made after it, or the file to remove.
std::mutex& tmpLock() {
  static std::mutex mu;
  return mu;
}
bool stopping = false;  // guarded by tmpLock

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void removeTmpAndStop(int sig) {
  // Only async-signal-safe calls here. SA_RESETHAND has put the default
  // action back; the raised signal is taken once the handler returns, so
  // the process still ends by it.
  // errno is the interrupted code's: a failed unlink must not change it.
  const int saved = errno;
  if (const char* p = pendingTmp.load()) ::unlink(p);
  ::raise(sig);
  errno = saved;
}

// While it lives, a stop signal removes the pending temporary file before it
// ends the process. Signals that were ignored stay ignored; nothing else in
// the program handles these, so only the default action is replaced.
class StopSignalCleanup {
 public:
  StopSignalCleanup() {
    struct sigaction sa{};
    sa.sa_handler = removeTmpAndStop;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      struct sigaction old{};
      if (::sigaction(kStopSignals[i], nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
          (old.sa_flags & SA_SIGINFO))
        continue;
      installed_[i] = ::sigaction(kStopSignals[i], &sa, nullptr) == 0;
    }
  }
  ~StopSignalCleanup() {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      if (installed_[i]) ::sigaction(kStopSignals[i], &dfl, nullptr);
  }
  StopSignalCleanup(const StopSignalCleanup&) = delete;
  StopSignalCleanup& operator=(const StopSignalCleanup&) = delete;

 private:
  bool installed_[std::size(kStopSignals)] = {};
};

// Publishes path as the pending temporary file; false when it is too long
// to be one (open(2) would refuse it too).
bool publishTmp(const std::string& path) {
  if (path.size() >= sizeof pendingTmpBuf) return false;
  path.copy(pendingTmpBuf, path.size());
  pendingTmpBuf[path.size()] = '\0';
  pendingTmp.store(pendingTmpBuf);
  return true;
}

// Removes the temporary file unless the rename took it.
class TempFile {
 public:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~TempFile() {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    pendingTmp.store(nullptr);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_.Get(); }
  const std::string& path() const { return path_; }
  int close() { return ::close(fd_.Release()); }
  void committed() {
    path_.clear();
    pendingTmp.store(nullptr);
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

ReplaceError fail(const char* step, discovery::Error err) { return {step, std::move(err)}; }

}  // namespace

void removeTempFileForStop() {
  std::lock_guard lock(tmpLock());
  stopping = true;
  if (const char* p = pendingTmp.load()) ::unlink(p);
}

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

ReplaceError replaceFile(const std::string& path, std::string_view data) {
  // The paths that open(2) itself refuses, refused with its words.
  if (path.empty()) return fail("open", pathError("open", path, ENOENT));
  if (path.back() == '/') return fail("open", pathError("open", path, EISDIR));

  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string stem = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." + base + ".";

  // From before the temporary file exists until it is renamed or removed.
  StopSignalCleanup onStop;
  UniqueFd fd;
  std::string tmpPath;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    tmpPath = stem + std::to_string(::getpid()) + "-" + std::to_string(tick % 1000000007) + ".tmp";
    std::lock_guard lock(tmpLock());
    if (stopping) return fail("open", pathError("open", path, EINTR));
    if (!publishTmp(tmpPath)) return fail("open", pathError("open", path, ENAMETOOLONG));
    fd = UniqueFd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
      int e = errno;
      pendingTmp.store(nullptr);
      errno = e;
      if (e != EEXIST) break;
    }
  }
  if (!fd) return fail("open", pathError("open", path, errno));
  TempFile tmp(tmpPath, std::move(fd));

  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(tmp.fd(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", pathError("write", path, errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(tmp.fd()) != 0) return fail("sync", pathError("sync", path, errno));
  if (tmp.close() != 0) return fail("write", pathError("close", path, errno));
  if (::rename(tmp.path().c_str(), path.c_str()) != 0)
    return fail("rename", pathError("rename", path, errno));
  tmp.committed();

  // The rename itself lasts only once the directory entry is on disk.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d && ::fsync(d.Get()) != 0 && errno != EINVAL)
    return fail("sync", pathError("sync", dir, errno));
  return {};
}

}  // namespace rigscout
