#include "usage.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "request.h"

namespace {

// What f prints, as text.
template <typename F>
std::string Printed(F f) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  f(out);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(UsageTest, OnlyTheExactOptionsAskAboutTheProgram) {
  const struct {
    const char* arg;
    int want;
  } cases[] = {
      {"--help", USAGE_HELP}, {"-h", USAGE_HELP},       {"--version", USAGE_VERSION},
      {"start", USAGE_NONE},  {"--helpme", USAGE_NONE}, {"-help", USAGE_NONE},
      {"--Version", USAGE_NONE}, {"-v", USAGE_NONE},    {"", USAGE_NONE},
      {"--confirm", USAGE_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_option(c.arg), c.want) << c.arg;
}

// The usage line names every command of the table, a value where one
// follows; the help opens with it and says every register written.
TEST(UsageTest, LineAndHelpNameEveryCommand) {
  const std::string line = Printed(usage_line);
  EXPECT_EQ(line, "usage: rigwire [--confirm[=MS]] start | stop | set VALUE\n");
  const std::string help = Printed(usage_help);
  EXPECT_EQ(help.rfind(line, 0), 0u);
  for (int i = 0; i < request_command_count; i++) {
    const RequestCommand& c = request_commands[i];
    EXPECT_NE(line.find(std::string(" ") + c.name + (c.takes_value ? " VALUE" : "")), std::string::npos)
        << c.name;
    char reg[16];
    snprintf(reg, sizeof reg, "0x%04x", c.reg);
    EXPECT_NE(help.find(std::string("  ") + c.name), std::string::npos) << c.name;
    EXPECT_NE(help.find(reg), std::string::npos) << c.name;
  }
  // And every option of the usage line has its line in the help.
  for (size_t at = line.find("[--"); at != std::string::npos; at = line.find("[--", at + 1)) {
    const std::string option = line.substr(at + 1, line.find_first_of("[]= ", at + 1) - at - 1);
    EXPECT_NE(help.find("\n  " + option), std::string::npos) << option << ": not in the help";
  }
  for (const char* word : {"--confirm", "--help", "--version", "Exit status", "man 1 rigwire"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(UsageTest, VersionWithTheCommitBesideIt) {
  EXPECT_EQ(Printed([](FILE* f) { usage_version(f, "0.1.0", "d939e86f0a1b"); }),
            "rigwire 0.1.0 (commit d939e86f0a1b)\n");
  EXPECT_EQ(Printed([](FILE* f) { usage_version(f, "0.1.0", ""); }), "rigwire 0.1.0\n");
}

}  // namespace
