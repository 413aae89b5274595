/*
 * Tests the request side from the smallest parts up: the CRC, number parsing, whole frames, the
 * --confirm option and the verdict on an answer. The expected frames and traces come from the file
 * RIG_FRAMES_FILE, which FrameFile reads into cases, and Frame runs request_frame on each while
 * capturing stdout. Bytes builds answers from hex text and can close them with crc_cal_value, so
 * the answer tests lean on the CRC test, which uses fixed values. Printed text is compared
 * exactly, so a changed message or trace fails here as well.
 */
#include "request.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The length is given apart from the bytes because the requests contain zero bytes, where strlen
// would stop. 0x0702 for the start request appears in its frame as 02 07.
TEST(CrcTest, ModbusCrc16) {
  struct Case {
    const char* bytes;
    uint8_t length;
    int crc;
  } cases[] = {
      {"123456789", 9, 0x4B37},  // the standard's check value
      {"", 0, 0xFFFF},
      {"\x01\x06\x20\x00\x00\x12", 6, 0x0702},
      {"\x01\x06\x20\x00\x00\x01", 6, 0xCA43},
      {"\x01\x06\x20\x01\x00\x00", 6, 0xCAD3},
      {"\x01\x06\x20\x01\x00\x32", 6, 0x1F52},
      {"\xFF\xFF\xFF\xFF", 4, 0xB001},
  };
  for (const Case& c : cases)
    EXPECT_EQ(crc_cal_value(reinterpret_cast<const uint8_t*>(c.bytes), c.length), c.crc)
        << c.bytes;
}

// Pins the unchecked arithmetic: "1a" is 10 + (97 - 48) = 59, and "-1" is (45 - 48) * 10 + 1 = -29
// modulo 2^32.
TEST(AtouiTest, DigitsAfterWhiteSpaceNothingChecked) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"0", 0},          {"", 0},           {"50", 50},
      {"65535", 65535},  {"70000", 70000},  {"   42", 42},
      {"\t\n\v\f\r 7", 7}, {"12 ", 104},    {"-1", 4294967267u},
      {"4294967295", 4294967295u}, {"4294967296", 0},  // wraps modulo 2^32
      {"1a", 59},        {" ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(atoui(c.text), c.value) << '"' << c.text << '"';
}

// The value is limited, not the number of digits, so a long run of leading zeros passes.
// 4294967296 must be refused although atoui would wrap it to a harmless-looking 0.
TEST(RequestValueTest, OnlyDecimalsARegisterHolds) {
  for (const char* ok : {"0", "50", "65535", "  42", "\t7", "0065535", "000000000000000001"})
    EXPECT_TRUE(request_value_ok(ok)) << '"' << ok << '"';
  for (const char* bad : {"", " ", "12 ", "-1", "+1", "65536", "70000", "4294967296",
                          "99999999999999999999", "1a", "0x10", "1.5"})
    EXPECT_FALSE(request_value_ok(bad)) << '"' << bad << '"';
}

// One line of the frames file: the words after the program name, the frame as upper-case hex, and
// the expected stdout with a newline after each trace line.
struct FrameCase {
  std::vector<std::string> args;
  std::string frame;  // "01 06 ..."
  std::string trace;
};

// The end also loses "\r" and "\n", so a file with CRLF line ends gives the same fields. A text of
// only blanks and tabs has no first character to start from and gives "".
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The cases of tests/rig/rigwire.frames (RIG_FRAMES_FILE).
std::vector<FrameCase> FrameFile() {
  std::vector<FrameCase> cases;
  std::ifstream in(RIG_FRAMES_FILE);
  // A file that cannot be opened is reported here, but the function goes on and returns no cases;
  // the frame test then stops at its check for an empty list.
  EXPECT_TRUE(in) << RIG_FRAMES_FILE;
  std::string line;
  while (std::getline(in, line)) {
    // A comment needs its # in the first column, as the line is not trimmed for that test.
    if (Trim(line).empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream fs(line);
    // Splits at '|' into command line, frame, and then one field for each trace line.
    for (std::string f; std::getline(fs, f, '|');) fields.push_back(Trim(f));
    // EXPECT with a continue, because the ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_GE(fields.size(), 3u) << line;
    if (fields.size() < 3) continue;
    FrameCase c;
    std::stringstream words(fields[0]);
    for (std::string w; words >> w;) c.args.push_back(w);
    c.frame = fields[1];
    for (size_t i = 2; i < fields.size(); i++) c.trace += fields[i] + "\n";
    cases.push_back(c);
  }
  return cases;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  // Two digits, a space and the terminator fill the four bytes exactly.
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02X ", p[i]);
    s += b;
  }
  return s.substr(0, s.size() - 1);
}

// Runs request_frame as main would, with a program name in front, and hands back its result and
// what it printed. The pointers borrow from words, and the const_cast holds only as long as
// request_frame does not write to its arguments. No null pointer ends the list, since
// request_frame goes by argc.
int Frame(const std::vector<std::string>& words, uint8_t frame[8], std::string* trace) {
  std::vector<const char*> args = {"rigwire"};
  for (const std::string& w : words) args.push_back(w.c_str());
  // Empties the stdio buffer first, so that earlier output does not end up in the capture.
  fflush(stdout);
  CaptureStdout();
  int r = request_frame(int(args.size()), const_cast<char**>(args.data()), frame);
  fflush(stdout);
  *trace = GetCapturedStdout();
  return r;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(RequestFrameTest, CommandLinesGiveTheFramesAndTracesOfTheFramesFile) {
  const std::vector<FrameCase> cases = FrameFile();
  ASSERT_FALSE(cases.empty());
  for (const FrameCase& c : cases) {
    uint8_t frame[8];
    std::string trace;
    ASSERT_EQ(Frame(c.args, frame, &trace), 0) << Joined(c.args);
    EXPECT_EQ(Hex(frame, 8), c.frame) << Joined(c.args);
    EXPECT_EQ(trace, c.trace) << Joined(c.args);
    EXPECT_EQ(crc_cal_value(frame, 8), 0) << Joined(c.args);  // a frame with its CRC checks to 0

    // Further arguments are ignored, and a value may have blanks ahead.
    std::vector<std::string> more = c.args;
    more.push_back("extra");
    // Three words mean command, value and "extra", so more[1] is the value: "set 50" becomes
    // "set", " \t50", "extra". A command without a value has only two words and stays as it is.
    if (more.size() == 3) more[1] = " \t" + more[1];
    std::string more_trace;
    ASSERT_EQ(Frame(more, frame, &more_trace), 0) << Joined(more);
    EXPECT_EQ(Hex(frame, 8), c.frame) << Joined(more);
    EXPECT_EQ(more_trace, c.trace) << Joined(more);
  }
}

// Guards the table against half-added rows: a new command fails here until the frames file has a
// line for it.
TEST(RequestFrameTest, EveryCommandHasItsFramesAndItsName) {
  const std::vector<FrameCase> cases = FrameFile();
  ASSERT_GT(request_command_count, 0);
  for (int i = 0; i < request_command_count; i++) {
    const RequestCommand& c = request_commands[i];
    int seen = 0;
    for (const FrameCase& f : cases) seen += f.args[0] == c.name;
    EXPECT_GT(seen, 0) << c.name << ": no line in " << RIG_FRAMES_FILE;
    EXPECT_EQ(request_command(c.name), &c);
    // Compares an int with a bool, so takes_value has to be exactly 0 or 1. A row that takes a
    // value without a trace would hand printf a null format.
    EXPECT_EQ(c.takes_value, c.trace != nullptr) << c.name;
    // Exact names only: neither a longer word nor a shorter one is it.
    for (std::string near : {std::string(c.name) + "s", std::string(c.name).substr(0, 1),
                             std::string(c.name).substr(0, strlen(c.name) - 1)}) {
      // A shortened or lengthened name may one day be a command of its own, so a hit is accepted
      // if its name is exactly the word asked for.
      const RequestCommand* got = request_command(near.c_str());
      EXPECT_TRUE(got == nullptr || strcmp(got->name, near.c_str()) == 0) << near;
    }
  }
}

// Covers a missing command, near misses in case and spelling, and "set" with a missing or unusable
// value.
TEST(RequestFrameTest, BadCommandLinesBuildNothing) {
  const std::vector<std::string> refused[] = {
      {},           {"Start"},      {"STOP"},       {"starts"},  {""},
      {"star"},     {"st"},         {"s"},          {"stopp"},   {"se", "5"},
      {"set"},      {"set", ""},    {"set", "12 "}, {"set", "-1"},
      {"set", "70000"}, {"set", "65536"}, {"set", "x"}, {"sets", "5"},
  };
  for (const auto& args : refused) {
    uint8_t frame[8];
    // The fill value makes any write to the frame visible, even when the call returns -1.
    memset(frame, 0xEE, sizeof frame);
    std::string trace;
    EXPECT_EQ(Frame(args, frame, &trace), -1) << Joined(args);
    EXPECT_EQ(trace, "");
    EXPECT_EQ(Hex(frame, 8), "EE EE EE EE EE EE EE EE");
  }
}

// ms is set to 7 before each call, a time-out that no row asks for, so a 7 afterwards proves that
// the parser did not write. "--confirmed" gives -1 because it begins with the option, while
// "--confirn" is left to be read as a command.
TEST(RequestConfirmTest, OptionAndItsTimeOut) {
  struct Case {
    const char* text;
    int result;
    uint32_t ms;  // 7 = untouched
  } cases[] = {
      {"--confirm", 1, 500},       {"--confirm=1", 1, 1},     {"--confirm=250", 1, 250},
      {"--confirm=60000", 1, 60000}, {"--confirm=0500", 1, 500},
      {"--confirm=", -1, 7},       {"--confirm=0", -1, 7},    {"--confirm=60001", -1, 7},
      {"--confirm=99999999999", -1, 7}, {"--confirm=-5", -1, 7}, {"--confirm= 5", -1, 7},
      {"--confirm=5ms", -1, 7},    {"--confirmed", -1, 7},    {"--confirm 5", -1, 7},
      {"start", 0, 7},             {"--confirn", 0, 7},       {"", 0, 7},
      {"-confirm", 0, 7},
  };
  for (const Case& c : cases) {
    uint32_t ms = 7;
    EXPECT_EQ(request_confirm_option(c.text, &ms), c.result) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
}

// Bytes from hex text, with a good CRC appended when crc is set.
std::vector<uint8_t> Bytes(const char* hex, bool crc) {
  std::vector<uint8_t> v;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      p++;
      continue;
    }
    // Takes two characters at a time, so the digits must come in pairs; a single digit at the end
    // would carry p past the terminator.
    v.push_back(static_cast<uint8_t>(strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  if (crc) {
    int c = crc_cal_value(v.data(), static_cast<uint8_t>(v.size()));
    // Low byte first, as in a frame.
    v.push_back(c & 0xFF);
    v.push_back(c >> 8);
  }
  return v;
}

// The rows follow the order of the checks in request_answer. "02 86 02" is a sound exception, yet
// it is reported for its station because that is compared first. "01 83 02" has the length of an
// exception but belongs to another function, so it counts as wrong.
TEST(RequestAnswerTest, EchoExceptionOrWrong) {
  const std::vector<uint8_t> start = Bytes("01 06 20 00 00 12 02 07", false);
  struct Case {
    const char* hex;
    bool crc;
    int status;
    const char* err;
  } cases[] = {
      {"01 06 20 00 00 12 02 07", false, 0, ""},
      {"", false, 4, "rigwire: no answer within 500 ms\n"},
      {"01 86 01", true, 5, "rigwire: exception 01: illegal function\n"},
      {"01 86 02", true, 5, "rigwire: exception 02: illegal data address\n"},
      {"01 86 03", true, 5, "rigwire: exception 03: illegal data value\n"},
      {"01 86 04", true, 5, "rigwire: exception 04: server device failure\n"},
      {"01 86 05", true, 5, "rigwire: exception 05: acknowledge\n"},
      {"01 86 06", true, 5, "rigwire: exception 06: server device busy\n"},
      {"01 86 08", true, 5, "rigwire: exception 08: memory parity error\n"},
      {"01 86 0A", true, 5, "rigwire: exception 0A: gateway path unavailable\n"},
      {"01 86 0B", true, 5, "rigwire: exception 0B: gateway target device failed to respond\n"},
      {"01 86 07", true, 5, "rigwire: exception 07: unknown exception code\n"},
      {"01 86 FF", true, 5, "rigwire: exception FF: unknown exception code\n"},
      {"01 06 20 00 00 12 02 08", false, 6, "rigwire: answer with a bad CRC\n"},
      {"01 86 02 00 00", false, 6, "rigwire: answer with a bad CRC\n"},
      {"02 06 20 00 00 12", true, 6, "rigwire: answer from station 2, not 1\n"},
      {"02 86 02", true, 6, "rigwire: answer from station 2, not 1\n"},
      {"01 83 02", true, 6, "rigwire: answer with function 0x83, not 0x06\n"},
      {"01 03 20 00 00 12", true, 6, "rigwire: answer with function 0x03, not 0x06\n"},
      {"01 06 20 00 00 13", true, 6, "rigwire: answer is not the echo of the request\n"},
      {"01 06 20 00 00", false, 6, "rigwire: answer cut short: 5 of 8 bytes\n"},
      {"01 86", false, 6, "rigwire: answer cut short: 2 of 5 bytes\n"},
      {"01", false, 6, "rigwire: answer cut short: 1 of 8 bytes\n"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> answer = Bytes(c.hex, c.crc);
    fflush(stdout);
    CaptureStdout();
    testing::internal::CaptureStderr();
    // For the empty row data() may be null, which is fine because a length of 0 returns before the
    // answer is read. The 500 shows up in that row's message.
    int status = request_answer(start.data(), answer.data(), uint32_t(answer.size()), 500);
    fflush(stdout);
    std::string out = GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.hex;
    EXPECT_EQ(err, c.err) << c.hex;
    std::string trace;
    // The trace is expected for bad and short answers too, since the bytes are printed before they
    // are judged; only an empty answer prints none.
    if (!answer.empty()) {
      trace = "answer";
      char b[8];
      for (uint8_t x : answer) {
        snprintf(b, sizeof b, "--%02x", x);
        trace += b;
      }
      trace += "--\n";
    }
    EXPECT_EQ(out, trace) << c.hex;
  }
}

// The third head has another station and function, which shows that only the top bit of the
// function decides.
TEST(RequestAnswerTest, LengthByTheExceptionBit) {
  const uint8_t echo[2] = {0x01, 0x06}, exception[2] = {0x01, 0x86}, other[2] = {0x07, 0x83};
  EXPECT_EQ(request_answer_length(echo), 8u);
  EXPECT_EQ(request_answer_length(exception), 5u);
  EXPECT_EQ(request_answer_length(other), 5u);
}

}  // namespace
