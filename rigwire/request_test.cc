#include "request.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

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
  std::vector<uint8_t> long_run(255, 0xA5);
  int crc = crc_cal_value(long_run.data(), 255);
  EXPECT_GE(crc, 0);
  EXPECT_LE(crc, 0xFFFF);
}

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

TEST(RequestValueTest, OnlyDecimalsARegisterHolds) {
  for (const char* ok : {"0", "50", "65535", "  42", "\t7", "0065535", "000000000000000001"})
    EXPECT_TRUE(request_value_ok(ok)) << '"' << ok << '"';
  for (const char* bad : {"", " ", "12 ", "-1", "+1", "65536", "70000", "4294967296",
                          "99999999999999999999", "1a", "0x10", "1.5"})
    EXPECT_FALSE(request_value_ok(bad)) << '"' << bad << '"';
}

struct FrameCase {
  std::vector<const char*> args;
  std::string frame;
  std::string trace;
};

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02X ", p[i]);
    s += b;
  }
  return s.substr(0, s.size() - 1);
}

int Frame(std::vector<const char*> args, uint8_t frame[8], std::string* trace) {
  args.insert(args.begin(), "rigwire");
  fflush(stdout);
  CaptureStdout();
  int r = request_frame(int(args.size()), const_cast<char**>(args.data()), frame);
  fflush(stdout);
  *trace = GetCapturedStdout();
  return r;
}

TEST(RequestFrameTest, CommandsGiveTheirFramesAndTraces) {
  const FrameCase cases[] = {
      {{"start"}, "01 06 20 00 00 12 02 07", "CRC--02--07--\n"},
      {{"stop"}, "01 06 20 00 00 01 43 CA", "CRC--43--ca--\n"},
      {{"set", "0"}, "01 06 20 01 00 00 D3 CA", "fqcnt = 0--00--00--\nCRC--d3--ca--\n"},
      {{"set", "50"}, "01 06 20 01 00 32 52 1F", "fqcnt = 50--32--00--\nCRC--52--1f--\n"},
      {{"set", "  42"}, "01 06 20 01 00 2A 52 15", "fqcnt = 42--2a--00--\nCRC--52--15--\n"},
      {{"set", "65535"}, "01 06 20 01 FF FF D2 7A", "fqcnt = 65535--ff--ff--\nCRC--d2--7a--\n"},
      {{"start", "extra"}, "01 06 20 00 00 12 02 07", "CRC--02--07--\n"},
  };
  for (const FrameCase& c : cases) {
    uint8_t frame[8];
    std::string trace;
    ASSERT_EQ(Frame(c.args, frame, &trace), 0) << c.args[0];
    EXPECT_EQ(Hex(frame, 8), c.frame) << c.args[0];
    EXPECT_EQ(trace, c.trace) << c.args[0];
    EXPECT_EQ(crc_cal_value(frame, 8), 0);  // a frame with its CRC checks to 0
  }
}

TEST(RequestFrameTest, BadCommandLinesBuildNothing) {
  const std::vector<const char*> refused[] = {
      {},           {"Start"},      {"STOP"},       {"starts"},  {""},
      {"set"},      {"set", ""},    {"set", "12 "}, {"set", "-1"},
      {"set", "70000"}, {"set", "65536"}, {"set", "x"}, {"sets", "5"},
  };
  for (const auto& args : refused) {
    uint8_t frame[8];
    memset(frame, 0xEE, sizeof frame);
    std::string trace;
    EXPECT_EQ(Frame(args, frame, &trace), -1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(trace, "");
    EXPECT_EQ(Hex(frame, 8), "EE EE EE EE EE EE EE EE");
  }
}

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
    v.push_back(static_cast<uint8_t>(strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  if (crc) {
    int c = crc_cal_value(v.data(), static_cast<uint8_t>(v.size()));
    v.push_back(c & 0xFF);
    v.push_back(c >> 8);
  }
  return v;
}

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
    int status = request_answer(start.data(), answer.data(), uint32_t(answer.size()), 500);
    fflush(stdout);
    std::string out = GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.hex;
    EXPECT_EQ(err, c.err) << c.hex;
    std::string trace;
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

TEST(RequestAnswerTest, LengthByTheExceptionBit) {
  const uint8_t echo[2] = {0x01, 0x06}, exception[2] = {0x01, 0x86}, other[2] = {0x07, 0x83};
  EXPECT_EQ(request_answer_length(echo), 8u);
  EXPECT_EQ(request_answer_length(exception), 5u);
  EXPECT_EQ(request_answer_length(other), 5u);
}

}  // namespace
