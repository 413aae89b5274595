#include "request.h"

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

}  // namespace
