// Helpers shared by the unit tests: a scratch directory on the real file
// system, the capture of a standard stream, Python as an independent
// reader, and the field count of a record.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rigscout::testing {

// Converts to whatever a field wants, to count a record's fields.
struct AnyField {
  template <typename T>
  operator T() const;
};

// The number of fields of the aggregate T: the most initializers T{...}
// takes. A test that names a record's fields one by one asserts it, so
// that a new field cannot be missed there.
template <typename T, typename... Fields>
constexpr std::size_t fieldCount() {
  if constexpr (requires { T{Fields{}..., AnyField{}}; })
    return fieldCount<T, Fields..., AnyField>();
  else
    return sizeof...(Fields);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rigscout-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether line starts with the logger's "YYYY/MM/DD HH:MM:SS " prefix.
inline bool hasLogPrefix(std::string_view line) {
  constexpr std::string_view shape = "0000/00/00 00:00:00 ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '0' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sends fd (1 or 2) to a scratch file until Take() or the end of scope.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd), saved_(::dup(fd)) {
    path_ = dir_ / "capture";
    int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~Capture() { restore(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string Take() {
    restore();
    return readFile(path_);
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }
  TempDir dir_;
  int fd_;
  int saved_;
  std::string path_;
};

#ifdef RIG_PYTHON3
// Whether the build found a python3 to check against.
inline bool havePython() { return *RIG_PYTHON3 && ::access(RIG_PYTHON3, X_OK) == 0; }

// Runs the Python program source (kept in dir) with args; returns its wait
// status (-1 when it could not be started) and all it wrote to standard
// output and standard error.
inline std::pair<int, std::string> runPython(const TempDir& dir, std::string_view source,
                                             const std::vector<std::string>& args) {
  const std::string script = dir / "program.py";
  writeFile(script, std::string(source));
  std::string cmd = std::string(RIG_PYTHON3) + " " + script;
  for (const auto& a : args) cmd += " " + a;
  cmd += " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  return {::pclose(pipe), std::move(out)};
}
#endif

}  // namespace rigscout::testing
