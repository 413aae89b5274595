/*
 * Checks the logger from its pure text functions out to real output on standard error. Most cases
 * sit in tables whose rows go through one call, with the input or a name printed on failure.
 * Format, Join, Printable, FormatLine and IsJournalStream are called directly, while the last two
 * tests log through Printf and Fatal and judge what reaches the stream. Tests that expect a time
 * prefix from Line or Printf need standard error not to be the stream named by JOURNAL_STREAM, a
 * choice the logger makes once per process.
 */
#include "logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "test_util.h"

namespace rigscout::logger {
namespace {

using rigscout::testing::Capture;
using rigscout::testing::hasLogPrefix;

TEST(LoggerFormat, VerbsTakeOperandsInOrder) {
  struct Case {
    std::string fmt;
    std::vector<Arg> args;
    std::string want;
  };
  // With one operand for two verbs, the first takes -1 and the second finds none left, so its own
  // letter shows up in "%!d(MISSING)". A percent sign at the very end has no verb after it and is
  // copied as it is.
  const std::vector<Case> cases = {
      {"Found %d devices.\n", {5}, "Found 5 devices.\n"},
      {"%d) '%s' with client payload '%s'\n", {3, "10.0.0.4", "camera-1"},
       "3) '10.0.0.4' with client payload 'camera-1'\n"},
      {"error: %v", {"disk full"}, "error: disk full"},
      {"100%%", {}, "100%"},
      {"%d and %d", {-1}, "-1 and %!d(MISSING)"},
      {"trailing %", {}, "trailing %"},
      // Payloads are bytes: a NUL inside goes out as it is.
      {"'%s'", {std::vector<std::uint8_t>{'a', 0, 'b'}}, std::string("'a\0b'", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.fmt, c.args), c.want) << c.fmt;
}

TEST(LoggerPrintable, EscapesWhatATerminalWouldActOnAndCutsLongText) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
  };
  // The limit counts bytes of escaped output, and the ellipsis with the size comes on top of it.
  // For "abcd\n" at 5, four bytes are out and the two-byte escape would make 6, so the cut falls
  // before it. Invalid UTF-8 is escaped one byte at a time, which is why "(" after \xc3 survives.
  const std::vector<Case> cases = {
      {"plain text", "camera-01 east", 200, "camera-01 east"},
      {"UTF-8 text", "cam\xc3\xa9ra \xe2\x9c\x93", 200, "cam\xc3\xa9ra \xe2\x9c\x93"},
      {"forged line", "x\n2026/12/20 10:00:00 Found 6 other computers", 200,
       "x\\n2026/12/20 10:00:00 Found 6 other computers"},
      {"CR, tab, NUL", std::string("a\rb\tc\0d", 7), 200, "a\\rb\\tc\\x00d"},
      {"terminal escape", "\x1b[2J\x1b]0;title\x07", 200, "\\x1b[2J\\x1b]0;title\\x07"},
      {"DEL", "a\x7f", 200, "a\\x7f"},
      {"backslash stays unambiguous", "\\x1b", 200, "\\\\x1b"},
      {"C1 controls (NEL, CSI)", "a\xc2\x85" "b\xc2\x9b", 200, "a\\u0085b\\u009b"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", 200, "\\u2028\\u2029"},
      {"bidirectional overrides", "\xe2\x80\xae\xe2\x81\xa6\xd8\x9c", 200, "\\u202e\\u2066\\u061c"},
      {"invalid UTF-8", "\x80\xff\xc3(\xed\xa0\x80", 200, "\\x80\\xff\\xc3(\\xed\\xa0\\x80"},
      {"exactly at the limit", "abcde", 5, "abcde"},
      {"cut with the whole size", "abcdef", 5, "abcde\xe2\x80\xa6 (6 bytes)"},
      {"cut before an escape that does not fit", "abcd\n", 5, "abcd\xe2\x80\xa6 (5 bytes)"},
      {"cut at a whole character", "abcd\xc3\xa9", 5, "abcd\xe2\x80\xa6 (6 bytes)"},
      {"65507 bytes", std::string(65507, 'c'), 200, std::string(200, 'c') + "\xe2\x80\xa6 (65507 bytes)"},
      {"empty", "", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in, c.max), c.want) << c.name;
  EXPECT_EQ(Printable(std::vector<std::uint8_t>{'o', 'k', 0x1b}), "ok\\x1b");
}

TEST(LoggerFormat, PlainFormJoinsWithBlanks) {
  EXPECT_EQ(Join({"Scanning for", std::int64_t{2}, "seconds to find LAN peers"}),
            "Scanning for 2 seconds to find LAN peers");
  EXPECT_EQ(Join({"one"}), "one");
  EXPECT_EQ(Join({}), "");
}

TEST(LoggerLine, PrefixAndOneLineFeed) {
  for (std::string msg : {"hello", "hello\n", "", "two\n\n"}) {
    std::string line = Line(msg);
    EXPECT_TRUE(hasLogPrefix(line)) << line;
    // The prefix is 20 bytes: 10 for the date, a blank, 8 for the time and a closing blank.
    std::string body = line.substr(20);
    // An empty message still gains a line feed, and "two\n\n" keeps both of its own.
    EXPECT_EQ(body, msg.empty() || msg.back() != '\n' ? msg + "\n" : msg);
  }
  // The banner begins with a line feed: a line holding only the prefix.
  std::string banner = Line("\nVersion: , Commit: , Branch: , Built at: .\n");
  // Starting at 19 keeps the prefix's closing blank in view, showing that the line feed follows it
  // directly.
  EXPECT_EQ(banner.substr(19), " \nVersion: , Commit: , Branch: , Built at: .\n");
}

TEST(LoggerLine, ForTheJournalEachLineCarriesItsLevelAndNoTime) {
  struct Case {
    std::string msg;
    Level level;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Found 6 other computers\n", Level::info, "<6>Found 6 other computers\n"},
      {"Joined: 'camera-01' at 10.0.0.2", Level::notice, "<5>Joined: 'camera-01' at 10.0.0.2\n"},
      {"./env.toml: warning: unknown key", Level::warning, "<4>./env.toml: warning: unknown key\n"},
      {"open /etc/fwissue: No such file or directory", Level::error,
       "<3>open /etc/fwissue: No such file or directory\n"},
      // The banner's first line only held the time: gone; every other line
      // is an entry of its own and keeps the level.
      {"\nVersion: 1, Commit: c, Branch: b, Built at: t.\n", Level::info,
       "<6>Version: 1, Commit: c, Branch: b, Built at: t.\n"},
      {"one\ntwo", Level::warning, "<4>one\n<4>two\n"},
      {"", Level::info, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.msg, c.level, true), c.want) << c.msg;
  // Elsewhere the level changes nothing: the line is the one Line gives.
  for (const auto& c : cases) {
    const std::string line = FormatLine(c.msg, c.level, false);
    EXPECT_TRUE(hasLogPrefix(line)) << line;
    // The two lines are built by separate calls and may fall in different seconds, so the 19 bytes
    // of date and time are left out.
    EXPECT_EQ(line.substr(19), Line(c.msg).substr(19)) << c.msg;
  }
}

TEST(LoggerLine, JournalStreamIsTheOneItsVariableNames) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat st{};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(IsJournalStream((dev + ":" + ino).c_str(), fds[1]));
  // Another stream, another inode, a malformed or missing variable.
  EXPECT_FALSE(IsJournalStream((dev + ":" + std::to_string(st.st_ino + 1)).c_str(), fds[1]));
  // The trailing "x" is picked up as a third field, and only exactly two are accepted.
  EXPECT_FALSE(IsJournalStream((dev + ":" + ino + "x").c_str(), fds[1]));
  EXPECT_FALSE(IsJournalStream(ino.c_str(), fds[1]));
  EXPECT_FALSE(IsJournalStream("", fds[1]));
  EXPECT_FALSE(IsJournalStream(nullptr, fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LoggerWrite, MessagesFromThreadsStayWhole) {
  Capture err(2);
  constexpr int kLines = 2000;
  auto writer = [](char c) {
    std::string body(300, c);
    for (int i = 0; i < kLines; ++i) Printf("%s %d", body, i);
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  std::istringstream in(err.Take());
  // Each line is 20 bytes of prefix, 300 of body, a blank at 320 and the number from 321.
  std::string line;
  int count = 0;
  const std::string as(300, 'a'), bs(300, 'b');
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(hasLogPrefix(line)) << line.substr(0, 80);
    std::string body = line.substr(20, 300);
    ASSERT_TRUE(body == as || body == bs) << line.substr(0, 80);
    // Must come before the next check: it proves the line reaches past 320, without which
    // substr(321) could throw.
    ASSERT_EQ(line.substr(320, 1), " ");
    ASSERT_EQ(line.substr(321).find_first_not_of("0123456789"), std::string::npos) << line.substr(300);
  }
  EXPECT_EQ(count, 2 * kLines);
}

TEST(LoggerFatal, LogsThenEndsWithStatusOne) {
  // The statement runs in a child process, as Fatal ends the one it is called in. The pattern may
  // match anywhere in the child's standard error, so the time prefix does no harm.
  EXPECT_EXIT(Fatal("open /etc/fwissue: No such file or directory"), ::testing::ExitedWithCode(1),
              "open /etc/fwissue: No such file or directory");
}

}  // namespace
}  // namespace rigscout::logger
