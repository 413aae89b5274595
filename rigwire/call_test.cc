#include "call.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_frames.h"
#include "usage.h"
#include "wire.h"

namespace {

// Reads the words as a command line after the program's name.
RigwireCall Read(std::vector<const char*> words) {
  words.insert(words.begin(), "rigwire");
  RigwireCall call;
  memset(&call, 0xA5, sizeof call);  // every field must be filled
  call_read(int(words.size()), const_cast<char**>(words.data()), &call);
  return call;
}

TEST(CallTest, CommandLinesBecomeOneRecord) {
  const struct {
    std::vector<const char*> words;
    int about, ok, confirm;
    uint32_t timeout_ms;
    const char* command;  // nullptr: none
    uint32_t value;
  } cases[] = {
      // Questions about the program come first, whatever follows them.
      {{"--help"}, USAGE_HELP, 0, 0, 0, nullptr, 0},
      {{"-h", "start"}, USAGE_HELP, 0, 0, 0, nullptr, 0},
      {{"--version", "--confirm"}, USAGE_VERSION, 0, 0, 0, nullptr, 0},
      // Requests, with their frames.
      {{"start"}, USAGE_NONE, 1, 0, 0, "start", RIGWIRE_RUN_START},
      {{"stop", "--help"}, USAGE_NONE, 1, 0, 0, "stop", RIGWIRE_RUN_STOP},
      {{"set", " 42", "x"}, USAGE_NONE, 1, 0, 0, "set", 42},
      {{"--confirm", "start"}, USAGE_NONE, 1, 1, 500, "start", RIGWIRE_RUN_START},
      {{"--confirm=60000", "set", "65535"}, USAGE_NONE, 1, 1, 60000, "set", 65535},
      // Bad command lines: said after the set-up, nothing built.
      {{}, USAGE_NONE, 0, 0, 0, nullptr, 0},
      {{"--confirm"}, USAGE_NONE, 0, 1, 500, nullptr, 0},
      {{"--confirm=0", "start"}, USAGE_NONE, 0, 0, 0, nullptr, 0},
      {{"--confirmed", "start"}, USAGE_NONE, 0, 0, 0, nullptr, 0},
      {{"start", "--confirm"}, USAGE_NONE, 1, 0, 0, "start", RIGWIRE_RUN_START},
      {{"--confirm", "--help"}, USAGE_NONE, 0, 1, 500, nullptr, 0},
      {{"set"}, USAGE_NONE, 0, 0, 0, nullptr, 0},
      {{"set", "65536"}, USAGE_NONE, 0, 0, 0, nullptr, 0},
      {{"starts"}, USAGE_NONE, 0, 0, 0, nullptr, 0},
  };
  // Every option of the usage line is read here: a new one has its rows.
  char* usage = nullptr;
  size_t usage_len = 0;
  FILE* out = open_memstream(&usage, &usage_len);
  usage_line(out);
  fclose(out);
  const std::string line_of_usage(usage, usage_len);
  free(usage);
  for (size_t at = line_of_usage.find("[--"); at != std::string::npos;
       at = line_of_usage.find("[--", at + 1)) {
    const std::string option =
        line_of_usage.substr(at + 1, line_of_usage.find_first_of("[]= ", at + 1) - at - 1);
    bool read = false;
    for (const auto& c : cases)
      read = read || (c.ok && !c.words.empty() && std::string(c.words[0]).rfind(option, 0) == 0);
    EXPECT_TRUE(read) << option << ": the usage line has it, no case here reads it";
  }
  for (const auto& c : cases) {
    std::string line;
    for (const char* w : c.words) line += std::string(" ") + w;
    const RigwireCall call = Read(c.words);
    EXPECT_EQ(call.about, c.about) << line;
    EXPECT_STREQ(call.device, RIGWIRE_DEVICE) << line;
    EXPECT_EQ(call.ok, c.ok) << line;
    EXPECT_EQ(call.confirm, c.confirm) << line;
    EXPECT_EQ(call.timeout_ms, c.timeout_ms) << line;
    if (c.command == nullptr)
      EXPECT_EQ(call.command, nullptr) << line;
    else
      EXPECT_EQ(call.command, request_command(c.command)) << line;
    EXPECT_EQ(call.value, c.value) << line;
    // The frame the golden file gives for the command and its value.
    if (c.command != nullptr) {
      const std::string words =
          std::string(c.command) + (request_command(c.command)->takes_value ? " " + std::to_string(c.value) : "");
      const std::string want = rigwire_test::FrameOf(words);
      EXPECT_NE(want, "") << words << ": no line in " << RIG_FRAMES_FILE;
      EXPECT_EQ(rigwire_test::Hex(call.frame, 8), want) << line;
    }
  }
}

// Reading the command line prints nothing: the trace lines come when main
// sends, after the set-up's lines.
TEST(CallTest, ReadingPrintsNothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Read({"set", "50"});
  Read({"bogus"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
