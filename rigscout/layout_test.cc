#include "layout.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include "test_util.h"

namespace rigscout {
namespace {

using rigscout::testing::Capture;
using rigscout::testing::readFile;
using rigscout::testing::TempDir;
using rigscout::testing::writeFile;
using discovery::Error;

std::string encode(const Netconfig& nc) {
  auto r = encodeLayout(nc);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value;
}

// The text as the "control" line carries it.
std::string controlLine(const std::string& text) {
  std::string doc = encode({text, {}});
  return doc.substr(0, doc.find("\ncamera:"));
}

TEST(LayoutEncode, LineLayout) {
  EXPECT_EQ(encode({}), "control: \"\"\ncamera: []\n");
  EXPECT_EQ(encode({"10.201.0.1", {{"camera-1", "10.201.0.2"}, {"camera-2", "10.201.0.3"}}}),
            "control: 10.201.0.1\n"
            "camera:\n"
            "- name: camera-1\n"
            "  ip: 10.201.0.2\n"
            "- name: camera-2\n"
            "  ip: 10.201.0.3\n");
  EXPECT_EQ(encode({"", {{"camera", "fe80::1%rig2"}}}),
            "control: \"\"\ncamera:\n- name: camera\n  ip: fe80::1%rig2\n");
}

TEST(LayoutEncode, ScalarStyles) {
  struct Case {
    std::string text;
    std::string line;  // the "control" line as written
  };
  const std::vector<Case> cases = {
      // plain where nothing else could be read
      {"10.201.0.1", "control: 10.201.0.1"},
      {"fe80::1%rig1", "control: fe80::1%rig1"},
      {"camera-01 east", "control: camera-01 east"},
      {"caméra ✓", "control: caméra ✓"},
      {"a:b", "control: a:b"},
      {"a#b", "control: a#b"},
      {"1.2.3", "control: 1.2.3"},
      {"yesno", "control: yesno"},
      // would read back as another type
      {"", "control: \"\""},
      {"yes", "control: \"yes\""}, {"No", "control: \"No\""}, {"ON", "control: \"ON\""},
      {"off", "control: \"off\""}, {"y", "control: \"y\""}, {"n", "control: \"n\""},
      {"true", "control: \"true\""}, {"False", "control: \"False\""},
      {"~", "control: \"~\""}, {"null", "control: \"null\""}, {"Null", "control: \"Null\""},
      {"NULL", "control: \"NULL\""},
      {"12", "control: \"12\""}, {"-7", "control: \"-7\""}, {"012", "control: \"012\""},
      {"09", "control: \"09\""}, {"0x1f", "control: \"0x1f\""}, {"0o17", "control: \"0o17\""},
      {"0b101", "control: \"0b101\""}, {"1_000", "control: \"1_000\""},
      {"1:20", "control: \"1:20\""}, {"2001:0:0:1", "control: \"2001:0:0:1\""},
      {"1.5", "control: \"1.5\""}, {"1e3", "control: \"1e3\""}, {"6.8523015e+5", "control: \"6.8523015e+5\""},
      {".5", "control: \".5\""}, {".inf", "control: \".inf\""}, {"-.Inf", "control: \"-.Inf\""},
      {".nan", "control: \".nan\""}, {"190:20:30.15", "control: \"190:20:30.15\""},
      {"2001-12-14", "control: \"2001-12-14\""},
      {"2001-12-14t21:59:43.10-05:00", "control: \"2001-12-14t21:59:43.10-05:00\""},
      {"<<", "control: \"<<\""}, {"=", "control: \"=\""},
      // the plain form cannot hold it
      {" lead", "control: ' lead'"}, {"trail ", "control: 'trail '"},
      {"a: b", "control: 'a: b'"}, {"a #b", "control: 'a #b'"}, {"end:", "control: 'end:'"},
      {"- x", "control: '- x'"}, {"-", "control: '-'"}, {"#x", "control: '#x'"},
      {"*x", "control: '*x'"}, {"&x", "control: '&x'"}, {"!x", "control: '!x'"},
      {"%x", "control: '%x'"}, {"@x", "control: '@x'"}, {"`x", "control: '`x'"},
      {"[x", "control: '[x'"}, {"{x}", "control: '{x}'"}, {"|x", "control: '|x'"},
      {">x", "control: '>x'"}, {"'x", "control: '''x'"}, {"\"x", "control: '\"x'"},
      {"? x", "control: '? x'"}, {"---", "control: '---'"}, {"...", "control: '...'"},
      // control characters: double quotes with escapes
      {"camera-1\r", "control: \"camera-1\\r\""},
      {"a\tb", "control: \"a\\tb\""},
      {std::string("a\0b", 3), "control: \"a\\0b\""},
      {"\x01\x1b\x7f", "control: \"\\x01\\e\\x7F\""},
      {"a\xc2\x85" "b", "control: \"a\\Nb\""},
      {"a\xe2\x80\xa8" "b", "control: \"a\\Lb\""},
      {"a\xe2\x80\xa9\nb", "control: \"a\\P\\nb\""},
      // a line feed: a literal block
      {"two\nlines", "control: |-\n  two\n  lines"},
      {"end\n", "control: |\n  end"},
      // not UTF-8: base64 under !!binary
      {"\xff\xfe", "control: !!binary //4="},
      {"cam\x80", "control: !!binary Y2FtgA=="},
      {"\xed\xa0\x80", "control: !!binary 7aCA"},  // a surrogate
      {"\xc0\xaf", "control: !!binary wK8="},      // an overlong slash
      {"\x9e\xe9\x65", "control: !!binary null"},    // base64 that spells null
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controlLine(c.text), c.line);
    auto back = parseLayout(encode({c.text, {}}));
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.value.Control, c.text) << c.line;
  }
}

// ---- Random byte strings read back by libyaml and by Python's reader ----

std::string hex(std::string_view s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out.empty() ? "-" : out;
}

// One line per document: the layout's texts in table order (kLayoutFields,
// then kCameraFields of each camera), as hex of the bytes read (a str as
// UTF-8, !!binary as its bytes). The keys come from the tables.
std::string pythonReader() {
  auto list = [](const auto& fields) {
    std::string out;
    for (const auto& field : fields) out += "'" + std::string(field.key) + "', ";
    return "[" + out + "]";
  };
  return "TOP, LIST, ITEM = " + list(kLayoutFields) + ", '" + std::string(kCameraListKey) + "', " +
         list(kCameraFields) + R"(
import sys, yaml
def h(v):
    if isinstance(v, str): v = v.encode('utf-8')
    if not isinstance(v, bytes): return 'TYPE:' + type(v).__name__
    return v.hex() or '-'
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        d = yaml.safe_load(f)
    row = [h(d[k]) for k in TOP]
    for c in d[LIST]:
        row += [h(c[k]) for k in ITEM]
    print(' '.join(row))
)";
}

std::string expectedRow(const Netconfig& nc) {
  std::string row;
  for (const auto& field : kLayoutFields) row += (row.empty() ? "" : " ") + hex(nc.*field.member);
  for (const auto& c : nc.Camera)
    for (const auto& field : kCameraFields) row += " " + hex(c.*field.member);
  return row;
}

}  // namespace

// How a failed comparison shows a layout: its texts in hex.
void PrintTo(const Netconfig& nc, std::ostream* os) { *os << expectedRow(nc); }

namespace {

std::string randomText(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "a", "Z", "7", "0", "-", ".", ":", ": ", "#", " #", " ", "  ", "\t", "\n", "\r", "\r\n",
      std::string(1, '\0'), "\x01", "\x1f", "\x7f", "'", "\"", "\\", "!", "&", "*", "?", "|",
      ">", "%", "@", "`", "[", "]", "{", "}", ",", "yes", "No", "null", "~", "1:20", "0x1f",
      ".inf", "1_0", "---", "...", "camera", "control", "é", "✓", "\xc2\x85", "\xc2\xa0",
      "\xe2\x80\xa8", "\xef\xbb\xbf", "\xef\xbf\xbe", "\xf0\x9f\x98\x80", "\xff", "\x80",
      "\xc3", "\xed\xa0\x80"};
  std::uniform_int_distribution<int> len(0, 10), pick(0, static_cast<int>(pieces.size()) - 1);
  std::string s;
  for (int n = len(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

TEST(LayoutEncode, RandomBytesReadBackUnchanged) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TempDir dir;
  std::vector<Netconfig> docs;
  std::vector<std::string> paths;
  for (int i = 0; i < 400; ++i) {
    Netconfig nc;
    for (const auto& field : kLayoutFields) nc.*field.member = randomText(rng);
    for (int k = 0; k < 4; ++k) {
      CameraNet& c = nc.Camera.emplace_back();
      for (const auto& field : kCameraFields) c.*field.member = randomText(rng);
    }
    std::string text = encode(nc);
    auto back = parseLayout(text);
    ASSERT_FALSE(back.err) << back.err.Text() << "\n" << text;
    ASSERT_EQ(back.value, nc) << text;
    paths.push_back(dir / ("doc" + std::to_string(i) + ".yaml"));
    writeFile(paths.back(), text);
    docs.push_back(std::move(nc));
  }

  if (!testing::havePython()) GTEST_SKIP() << "no python3 to read back with";
  const auto [status, out] = testing::runPython(dir, pythonReader(), paths);
  ASSERT_NE(status, -1);
  if (status != 0 && out.find("No module named 'yaml'") != std::string::npos)
    GTEST_SKIP() << "python3 has no yaml module";
  ASSERT_EQ(status, 0) << out;
  std::istringstream rows(out);
  std::string row;
  for (size_t i = 0; i < docs.size(); ++i) {
    ASSERT_TRUE(std::getline(rows, row)) << "python read fewer documents";
    EXPECT_EQ(row, expectedRow(docs[i])) << readFile(paths[i]);
  }
}

// The round trips judge by the records' comparison, on records whose every
// field they fill from the tables (the random ones above,
// fuzz/layout_write.cc): a member missing from the tables would be left out
// of both, and a key that the writer emits and the reader forgets would pass
// them all. So every member is a row, or (Camera) the list.
static_assert(testing::fieldCount<Netconfig>() == std::size(kLayoutFields) + 1 &&
                  testing::fieldCount<CameraNet>() == std::size(kCameraFields),
              "a new layout field: add its row to kLayoutFields or kCameraFields (layout.h)");

TEST(LayoutRecord, EveryFieldTakesPartInTheComparison) {
  Netconfig base;
  for (const auto& field : kLayoutFields) base.*field.member = "t";
  CameraNet& cam = base.Camera.emplace_back();
  for (const auto& field : kCameraFields) cam.*field.member = "t";
  std::vector<Netconfig> changed;
  for (const auto& field : kLayoutFields) (changed.emplace_back(base).*field.member) = "x";
  changed.emplace_back(base).Camera.push_back({});
  for (const auto& field : kCameraFields) (changed.emplace_back(base).Camera[0].*field.member) = "x";
  for (const Netconfig& c : changed) EXPECT_NE(c, base);
}

// ---- The layout file ----

TEST(LayoutFile, WritesWholeFileWithFinalEmptyLineAndMode0644) {
  TempDir dir;
  const std::string path = dir / "net.yaml";
  mode_t old = ::umask(022);
  writeFile(path, "old content that is longer than the new layout\n");
  ::chmod(path.c_str(), 0777);
  struct stat before{};
  ::stat(path.c_str(), &before);

  Capture out(1);
  Error err = writeStruct2File({"10.201.0.1", {{"camera-1", "10.201.0.2"}}}, path);
  ::umask(old);
  EXPECT_EQ(out.Take(), "");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readFile(path), "control: 10.201.0.1\ncamera:\n- name: camera-1\n  ip: 10.201.0.2\n\n");
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not rewritten in place";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "no temporary file left";

  // A relative path lands in the working directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Error rel = writeStruct2File({}, "rel.yaml");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(rel) << rel.Text();
  EXPECT_EQ(readFile(dir / "rel.yaml"), "control: \"\"\ncamera: []\n\n");
}

TEST(LayoutFile, FailuresAreReportedAndLeaveNoTrace) {
  TempDir dir;
  std::filesystem::create_directory(dir / "taken");
  writeFile(dir / "taken/inside", "x");
  struct Case {
    std::string path;
    std::string report;  // the whole line on standard output
  } cases[] = {
      {"", "open network config error: open : No such file or directory\n"},
      {dir / "missing/net.yaml",
       "open network config error: open " + (dir / "missing/net.yaml") + ": No such file or directory\n"},
      {dir / "sub/", "open network config error: open " + (dir / "sub/") + ": Is a directory\n"},
      {dir / "taken", "rename network config error: rename " + (dir / "taken") + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    Capture out(1);
    Error err = writeStruct2File({}, c.path);
    EXPECT_TRUE(err) << c.path;
    EXPECT_EQ(out.Take(), c.report);
  }
  EXPECT_EQ(readFile(dir / "taken/inside"), "x");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(LayoutFile, WriteFailingPartWayKeepsThePreviousLayout) {
  TempDir dir;
  const std::string path = dir / "net.yaml";
  const std::string previous = "control: 10.0.0.1\ncamera: []\n\n";
  writeFile(path, previous);
  Netconfig big{"10.0.0.9", {}};
  for (int i = 0; i < 200; ++i) big.Camera.push_back({"camera-" + std::to_string(i), "10.0.0.2"});

  // A file size limit makes the write fail after its first bytes, as a
  // full disk would; it binds the whole process, so a child takes it.
  TempDir outDir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{512, 512};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::FILE* f = std::freopen((outDir / "stdout").c_str(), "w", stdout);
    (void)f;
    Error err = writeStruct2File(big, path);
    ::_exit(err ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not returned";
  EXPECT_EQ(readFile(outDir / "stdout"),
            "write network config error: write " + path + ": File too large\n");
  EXPECT_EQ(readFile(path), previous);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// systemd sends TERM at the unit's time-out, ^C sends INT: whatever moment
// of the write they hit, the folder holds the old or the new layout and no
// temporary file, and the writer still ends by the signal. A child rewrites
// the layout without pause; many rounds put the signal at many points.
TEST(LayoutFile, StopSignalLeavesOldOrNewLayoutAndNoTemporary) {
  Netconfig big{"10.0.0.1", {}}, small{"10.0.0.2", {{"camera-1", "10.0.0.3"}}};
  for (int i = 0; i < 300; ++i) big.Camera.push_back({"camera-" + std::to_string(i), "10.0.1.1"});
  const std::string bigText = encode(big) + "\n", smallText = encode(small) + "\n";
  struct Case {
    const char* name;
    int sig;
    bool ignoreInt;  // started with INT ignored, as a background job is
  } cases[] = {{"TERM", SIGTERM, false}, {"INT", SIGINT, false}, {"TERM, INT ignored", SIGTERM, true}};
  std::mt19937 rng(7);
  int leftovers = 0, rounds = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 60; ++round, ++rounds) {
      TempDir dir;
      const std::string path = dir / "net.yaml";
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(ready[0]);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, c.ignoreInt ? SIG_IGN : SIG_DFL);
        if (!std::freopen("/dev/null", "w", stdout)) ::_exit(3);
        for (long n = 0;; ++n) {
          if (writeStruct2File(n % 2 ? small : big, path)) ::_exit(4);
          if (n == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(5);
        }
      }
      ::close(ready[1]);
      char x;
      ASSERT_EQ(::read(ready[0], &x, 1), 1) << "the first write did not finish";
      ::close(ready[0]);
      // Where in the write the signal lands; the outcome is what is judged.
      ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
      if (c.ignoreInt) ::kill(pid, SIGINT);
      // Sent again until the child has ended: ThreadSanitizer holds a signal
      // back until its next intercepted call and drops it if the default
      // action is back by then, which no kernel does. A repeat only moves
      // the moment; what is judged is still the outcome.
      int status = 0;
      pid_t ended = 0;
      for (int tries = 0; ended == 0; ++tries) {
        if (tries % 20 == 0) ::kill(pid, c.sig);
        ::usleep(10000);
        ended = ::waitpid(pid, &status, WNOHANG);
      }
      ASSERT_EQ(ended, pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), c.sig);
      std::string names;
      for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names += e.path().filename().string() + " ";
      if (names != "net.yaml ") ++leftovers;
      EXPECT_EQ(names, "net.yaml ");
      std::string now = readFile(path);
      EXPECT_TRUE(now == bigText || now == smallText) << now.substr(0, 200);
    }
  }
  EXPECT_EQ(leftovers, 0) << "of " << rounds << " rounds";
}

TEST(LayoutRead, GetConfReportsAndGoesOn) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string report;                  // prefix of what standard output shows
    Netconfig want;
  };
  const std::vector<Case> cases = {
      {"missing: a first run", std::nullopt, "no layout yet at " + (dir / "net.yaml") + "\n", {}},
      {"empty", "", "", {}},
      {"written layout", "control: 10.0.0.1\ncamera:\n- name: camera-1\n  ip: 10.0.0.2\n\n", "",
       {"10.0.0.1", {{"camera-1", "10.0.0.2"}}}},
      {"unknown keys, nulls, binary and quoted", "extra: [1, 2]\ncontrol: \"12\"\ncamera:\n- name: !!binary Y2FtgA==\n  ip: ~\n  other: x\n",
       "", {"12", {{"cam\x80", ""}}}},
      {"alias", "a: &x 10.0.0.7\ncontrol: *x\ncamera: []\n", "", {"10.0.0.7", {}}},
      {"malformed", "control: a: b\n", "yaml: line 1: mapping values are not allowed", {}},
      {"unclosed quote", "control: \"abc\n", "yaml: ", {}},
      {"wrong shape", "control: [1]\ncamera: []\n", "yaml: line 1: cannot read a sequence as control", {}},
      {"camera not a list", "control: x\ncamera: 5\n", "yaml: line 2: cannot read a scalar as camera", {"x", {}}},
      {"not a mapping", "just text\n", "yaml: line 1: cannot read a scalar as the network layout", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "net.yaml";
    std::filesystem::remove(path);
    if (c.content) writeFile(path, *c.content);
    Capture out(1);
    Netconfig got = getConf(path);
    std::string printed = out.Take();
    if (c.report.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(printed.rfind(c.report, 0), 0u) << printed;
      EXPECT_EQ(printed.back(), '\n');
    }
    EXPECT_EQ(got, c.want);
  }
  // A missing folder is no first run: the write would fail as well.
  Capture out(1);
  (void)getConf(dir / "absent/net.yaml");
  EXPECT_EQ(out.Take(), "open " + (dir / "absent/net.yaml") + ": No such file or directory\n");
}

// Whoever may write into the layout's folder must not stall or end the node
// before its first scan: each of these is reported and the read goes on.
TEST(LayoutRead, GetConfRefusesSpecialAndHugeFilesWithoutBlocking) {
  TempDir dir;
  const std::string path = dir / "net.yaml";
  struct Case {
    const char* name;
    int (*plant)(const char* path);
    std::string report;
  } cases[] = {
      {"FIFO", [](const char* p) { return ::mkfifo(p, 0666); },
       "read " + path + ": not a regular file (a FIFO)\n"},
      {"3 GiB sparse file", [](const char* p) {
         int fd = ::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
         int rc = ::ftruncate(fd, off_t{3} << 30);
         ::close(fd);
         return rc;
       }, "read " + path + ": file too large (3221225472 bytes, limit 16777216)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    ASSERT_EQ(c.plant(path.c_str()), 0);
    Capture out(1);
    Netconfig got = getConf(path);
    EXPECT_EQ(out.Take(), c.report);
    EXPECT_EQ(got, Netconfig{});
  }
}

}  // namespace
}  // namespace rigscout
