// The one port parser, which both the run's settings and the socket layer
// go through.
#include "wire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>

#include "transport.h"

namespace discovery {
namespace {

TEST(ParsePort, TakesDecimalDigitsUpTo65535) {
  struct Case {
    const char* text;
    int port;    // -1: refused
    int errnum;  // when refused
  };
  // A value over the limit is refused at the digit that passes it: 65536 goes 6553, then 65536 at
  // its last digit, and the row of 23 nines stops at its fifth, 99999, long before a long could
  // overflow.
  for (const Case& c : {
           Case{"19999", 19999, 0},
           Case{"0", 0, 0},
           Case{"65535", 65535, 0},
           Case{"019999", 19999, 0},
           Case{"65536", -1, ERANGE},
           Case{"70000", -1, ERANGE},
           Case{"99999999999999999999999", -1, ERANGE},
           Case{"", -1, EINVAL},
           Case{"-1", -1, EINVAL},
           Case{"-0", -1, EINVAL},
           Case{"+19999", -1, EINVAL},
           Case{" 19999", -1, EINVAL},
           Case{"19999 ", -1, EINVAL},
           Case{"19999x", -1, EINVAL},
           Case{"0x4e1f", -1, EINVAL},
           Case{"abc", -1, EINVAL},
       }) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Neither a port nor the table's -1, so finding -7 again after a refusal shows that the parser
    // left the caller's value alone.
    int port = -7;
    const Error err = ParsePort(c.text, &port);
    if (c.port >= 0) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(port, c.port);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(port, -7);
    EXPECT_EQ(err.Errno(), c.errnum);
    EXPECT_EQ(err.Text(), std::string("parsing \"") + c.text + "\": " +
                              (c.errnum == ERANGE ? "value out of range" : "invalid syntax"));
  }
}

TEST(WireFacts, AreAGroupOfEachFamilyAndAPort) {
  EXPECT_TRUE(IsMulticast(ParseIP(kGroup4)));
  // IsMulticast takes groups of both families, so the length is what tells them apart: 4 bytes for
  // IPv4, 16 for IPv6.
  EXPECT_EQ(ParseIP(kGroup4).size(), 4u);
  EXPECT_TRUE(IsMulticast(ParseIP(kGroup6)));
  EXPECT_EQ(ParseIP(kGroup6).size(), 16u);
  int port = 0;
  EXPECT_FALSE(ParsePort(std::to_string(kPort), &port));
  EXPECT_EQ(port, kPort);
}

// The helpers' copy, which the build writes from this header, says the same.
TEST(WireFacts, ReachTheHelpersUnchanged) {
  std::ifstream in(RIG_WIRE_ENV);
  ASSERT_TRUE(in) << RIG_WIRE_ENV;
  std::map<std::string, std::string> facts;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first equals sign and trims nothing, so blanks or quotes around a value would
    // make the comparison fail.
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Comparing whole maps also catches a missing or an extra name, though a repeated one shows only
  // its last value.
  EXPECT_EQ(facts, (std::map<std::string, std::string>{
                       {"RIG_PORT", std::to_string(kPort)}, {"RIG_GROUP4", kGroup4}, {"RIG_GROUP6", kGroup6}}));
}

}  // namespace
}  // namespace discovery
