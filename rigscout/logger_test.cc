#include "logger.h"

#include <gtest/gtest.h>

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
    std::string body = line.substr(20);
    EXPECT_EQ(body, msg.empty() || msg.back() != '\n' ? msg + "\n" : msg);
  }
  // The banner begins with a line feed: a line holding only the prefix.
  std::string banner = Line("\nVersion: , Commit: , Branch: , Built at: .\n");
  EXPECT_EQ(banner.substr(19), " \nVersion: , Commit: , Branch: , Built at: .\n");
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
  std::string line;
  int count = 0;
  const std::string as(300, 'a'), bs(300, 'b');
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(hasLogPrefix(line)) << line.substr(0, 80);
    std::string body = line.substr(20, 300);
    ASSERT_TRUE(body == as || body == bs) << line.substr(0, 80);
    ASSERT_EQ(line.substr(320, 1), " ");
    ASSERT_EQ(line.substr(321).find_first_not_of("0123456789"), std::string::npos) << line.substr(300);
  }
  EXPECT_EQ(count, 2 * kLines);
}

TEST(LoggerFatal, LogsThenEndsWithStatusOne) {
  EXPECT_EXIT(Fatal("open /etc/fwissue: No such file or directory"), ::testing::ExitedWithCode(1),
              "open /etc/fwissue: No such file or directory");
}

}  // namespace
}  // namespace rigscout::logger
