/*
 * Checks the two file readers against real files, directories, a FIFO and a device. A table drives
 * readRegularFile: each case first makes its path, then the read must give either the exact
 * content or the exact error text. A second test runs readWholeFile, which takes no limit, over a
 * large file and a directory.
 */
#include "file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"

namespace rigscout {
namespace {

using rigscout::testing::TempDir;
using rigscout::testing::writeFile;

TEST(FileRead, RegularFilesOnlyAndNeverOverTheLimit) {
  TempDir dir;
  const std::string p = dir / "f";
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path to read
    std::string want;                   // content, when error is empty
    std::string error;                  // the whole error text
  };
  const std::vector<Case> cases = {
      {"under the limit", [&] { writeFile(p, "abc"); return p; }, "abc", ""},
      {"exactly the limit", [&] { writeFile(p, "0123456789"); return p; }, "0123456789", ""},
      {"empty", [&] { writeFile(p, ""); return p; }, "", ""},
      {"one byte over", [&] { writeFile(p, "0123456789x"); return p; }, "",
       "read " + p + ": file too large (11 bytes, limit 10)"},
      {"sparse and huge", [&] {
         writeFile(p, "");
         // Truncating upwards sets the size to 3 * 2^30 = 3221225472 without writing data; the
         // size from fstat is enough to refuse it before a byte is read.
         EXPECT_EQ(::truncate(p.c_str(), off_t{3} << 30), 0);
         return p;
       }, "", "read " + p + ": file too large (3221225472 bytes, limit 10)"},
      {"missing", [&] { return dir / "none"; }, "", "open " + (dir / "none") + ": No such file or directory"},
      {"directory", [&] { return dir.path(); }, "", "read " + dir.path() + ": Is a directory"},
      // Opened without O_NONBLOCK, a FIFO with no writer never returns.
      {"FIFO without writer", [&] {
         EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         return dir / "fifo";
       }, "", "read " + (dir / "fifo") + ": not a regular file (a FIFO)"},
      {"character device", [] { return std::string("/dev/zero"); }, "",
       "read /dev/zero: not a regular file (a character device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made just before the read, because the first cases share the file f and each writes over
    // what the last one left.
    std::string path = c.make();
    auto got = readRegularFile(path, 10);
    if (c.error.empty()) {
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value, c.want);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.Text(), c.error);
    }
  }
}

TEST(FileRead, WholeFileKeepsTheReadErrorsOfOld) {
  TempDir dir;
  writeFile(dir / "f", std::string(100000, 'x'));
  // One pass of the read loop takes at most 4096 bytes, so 100000 bytes need at least 25 passes,
  // with every piece appended.
  auto big = readWholeFile(dir / "f");
  ASSERT_FALSE(big.err) << big.err.Text();
  EXPECT_EQ(big.value.size(), 100000u);
  // Opening a directory read-only succeeds and read(2) then fails, so the text starts with "read",
  // not "open".
  auto isDir = readWholeFile(dir.path());
  ASSERT_TRUE(isDir.err);
  EXPECT_EQ(isDir.err.Text(), "read " + dir.path() + ": Is a directory");
}

}  // namespace
}  // namespace rigscout
