#include "usage.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

// One table of exit statuses: main returns its names, --help prints one
// line per status, in order, and every status a run can end with is there.
TEST(UsageTest, EveryExitStatusHasOneLineOfHelp) {
  const struct {
    int code;
    const char* says;
  } cases[] = {
      {RIGWIRE_EXIT_SENT, "the frame went out"},
      {RIGWIRE_EXIT_REFUSED, "a bad command line"},
      {RIGWIRE_EXIT_BUSY, "held the line"},
      {RIGWIRE_EXIT_NOT_THROUGH, "timed out"},
      {RIGWIRE_EXIT_NO_ANSWER, "no answer"},
      {RIGWIRE_EXIT_EXCEPTION, "an exception answer"},
      {RIGWIRE_EXIT_WRONG_ANSWER, "a wrong answer"},
  };
  ASSERT_EQ(usage_status_count, int(sizeof cases / sizeof cases[0]));
  const std::string help = Printed(usage_help);
  size_t at = help.find("Exit status:\n");
  ASSERT_NE(at, std::string::npos);
  for (int i = 0; i < usage_status_count; i++) {
    SCOPED_TRACE(cases[i].code);
    EXPECT_EQ(usage_statuses[i].code, cases[i].code);
    EXPECT_NE(strstr(usage_statuses[i].meaning, cases[i].says), nullptr) << usage_statuses[i].meaning;
    const std::string line = "  " + std::to_string(cases[i].code) + "  " + usage_statuses[i].meaning + "\n";
    size_t found = help.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
}

}  // namespace
