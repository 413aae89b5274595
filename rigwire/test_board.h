// A fake board for unit tests that must use the production paths
// ("/etc/issue", "/sys/class/gpio", the device tree's model): the test
// process gets a private mount namespace, and a tmpfs holding a fake
// /sys/class, /sys/firmware and an /etc overlay is mounted over the real
// ones only there. Nothing of the machine changes.
#ifndef RIGWIRE_TEST_BOARD_H_
#define RIGWIRE_TEST_BOARD_H_

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace test_board {

inline std::string Slurp(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  close(fd);
  return out;
}

inline void Spit(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
}

// Returns "" once this process has a private mount namespace, else why not.
inline std::string EnterOwnMountNamespace() {
  static std::string why = [] {
    if (geteuid() != 0) return std::string("needs root for mount namespaces");
    if (unshare(CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + strerror(errno);
    return std::string();
  }();
  return why;
}

enum class Issue { kText, kMissing, kDirectory };

// Fixture: the gpio lines of tests/rig/fakeboard.pins (RIG_FAKEBOARD_PINS)
// exist, as if exported, with empty direction and value files; export and
// unexport are plain files.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = EnterOwnMountNamespace();
    if (!why.empty()) GTEST_SKIP() << "fake board: " << why;
    char dir[] = "/tmp/rigwire-board-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ASSERT_EQ(mount("board", dir, "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    mounted_root_ = true;
    std::string gpio = root_ + "/class/gpio";
    ASSERT_EQ(mkdir((root_ + "/class").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(gpio.c_str(), 0755), 0);
    Spit(gpio + "/export", "");
    Spit(gpio + "/unexport", "");
    for (int pin : {RIG_FAKEBOARD_PINS}) {
      std::string line = gpio + "/gpio" + std::to_string(pin);
      ASSERT_EQ(mkdir(line.c_str(), 0755), 0);
      Spit(line + "/direction", "");
      Spit(line + "/value", "");
    }
    ASSERT_EQ(mount((root_ + "/class").c_str(), "/sys/class", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    mounted_sys_ = true;
    // No device tree unless a test gives one: the machine's own model, if
    // it has one, must not tell the board. /proc/device-tree links here.
    ASSERT_EQ(mkdir((root_ + "/firmware").c_str(), 0755), 0);
    mounted_firmware_ =
        mount((root_ + "/firmware").c_str(), "/sys/firmware", nullptr, MS_BIND, nullptr) == 0;
  }

  void TearDown() override {
    if (mounted_firmware_) umount2("/sys/firmware", MNT_DETACH);
    if (mounted_etc_) umount2("/etc", MNT_DETACH);
    if (mounted_sys_) umount2("/sys/class", MNT_DETACH);
    if (mounted_root_) umount2(root_.c_str(), MNT_DETACH);
    if (!root_.empty()) rmdir(root_.c_str());
    root_.clear();
    mounted_root_ = mounted_sys_ = mounted_etc_ = mounted_firmware_ = false;
  }

  // Lays an overlay over /etc whose "issue" is the text, a whiteout (the
  // file is missing) or a directory (open works, read fails).
  void SetIssue(Issue kind, const std::string& text = "") {
    ASSERT_FALSE(mounted_etc_);
    std::string up = root_ + "/etc-up", work = root_ + "/etc-work";
    ASSERT_EQ(mkdir(up.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    switch (kind) {
      case Issue::kText: Spit(up + "/issue", text); break;
      case Issue::kMissing:
        ASSERT_EQ(mknod((up + "/issue").c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);
        break;
      case Issue::kDirectory: ASSERT_EQ(mkdir((up + "/issue").c_str(), 0755), 0); break;
    }
    std::string opts = "lowerdir=/etc,upperdir=" + up + ",workdir=" + work;
    ASSERT_EQ(mount("overlay", "/etc", "overlay", 0, opts.c_str()), 0) << strerror(errno);
    mounted_etc_ = true;
  }

  // Gives the board a device tree whose model file holds the bytes.
  void SetModel(const std::string& bytes) {
    if (!mounted_firmware_) GTEST_SKIP() << "fake board: no /sys/firmware to cover";
    std::string dt = "/sys/firmware/devicetree";
    ASSERT_EQ(mkdir(dt.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dt + "/base").c_str(), 0755), 0);
    Spit(dt + "/base/model", bytes);
  }

  std::string Gpio(const std::string& leaf) { return Slurp("/sys/class/gpio/" + leaf); }
  void SetGpio(const std::string& leaf, const std::string& text) {
    Spit("/sys/class/gpio/" + leaf, text);
  }

  // A line as the kernel shows an exported one: direction and value files.
  void AddLine(int number, const std::string& direction = "", const std::string& value = "") {
    std::string line = "/sys/class/gpio/gpio" + std::to_string(number);
    ASSERT_EQ(mkdir(line.c_str(), 0755), 0) << line;
    Spit(line + "/direction", direction);
    Spit(line + "/value", value);
  }

  // A GPIO chip's sysfs entry: base, ngpio and label, each with the
  // kernel's newline. It has no "device" link, so no character device to
  // ask for line names: the chip is judged by its label.
  void AddChip(int base, int ngpio, const std::string& label) {
    std::string chip = "/sys/class/gpio/gpiochip" + std::to_string(base);
    ASSERT_EQ(mkdir(chip.c_str(), 0755), 0) << chip;
    Spit(chip + "/base", std::to_string(base) + "\n");
    Spit(chip + "/ngpio", std::to_string(ngpio) + "\n");
    Spit(chip + "/label", label + "\n");
  }

  // The kernel refuses writes to an exported line's export entry; /dev/full
  // refuses every write the same way while letting the open succeed.
  void RefuseWrites(const std::string& leaf) {
    std::string path = "/sys/class/gpio/" + leaf;
    unlink(path.c_str());
    ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << strerror(errno);
  }

  std::string root_;
  bool mounted_root_ = false, mounted_sys_ = false, mounted_etc_ = false;
  bool mounted_firmware_ = false;
};

}  // namespace test_board

#endif  // RIGWIRE_TEST_BOARD_H_
