#include "request.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call.h"
#include "test_frames.h"

namespace {

using rigwire_test::FrameCase;
using rigwire_test::FrameFile;
using rigwire_test::Hex;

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

int Frame(const std::vector<std::string>& words, uint8_t frame[8], std::string* trace) {
  std::vector<const char*> args = {"rigwire"};
  for (const std::string& w : words) args.push_back(w.c_str());
  fflush(stdout);
  CaptureStdout();
  // main's own calls: the command line read, then the trace of its frame.
  RigwireCall call;
  call_read(int(args.size()), const_cast<char**>(args.data()), &call);
  if (call.ok) {
    memcpy(frame, call.frame, 8);
    request_trace(call.command, call.value, call.frame);
  }
  fflush(stdout);
  *trace = GetCapturedStdout();
  return call.ok ? 0 : -1;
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

// A byte stream from hex text: frames apart by "|", and a frame ending in
// "+" gets its good CRC appended.
std::vector<uint8_t> Stream(const std::string& text) {
  std::vector<uint8_t> v;
  std::stringstream parts(text);
  for (std::string part; std::getline(parts, part, '|');) {
    size_t plus = part.find('+');
    std::vector<uint8_t> f = Bytes(part.substr(0, plus).c_str(), plus != std::string::npos);
    v.insert(v.end(), f.begin(), f.end());
  }
  return v;
}

std::string TraceLine(const std::vector<uint8_t>& bytes, size_t n) {
  if (n == 0) return "";
  std::string trace = "answer";
  char b[8];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "--%02x", bytes[i]);
    trace += b;
  }
  return trace + "--\n";
}

const char kStart[] = "01 06 20 00 00 12 02 07";
const char kStop[] = "01 06 20 00 00 01 43 CA";

// What came back after `start`, as the line carried it, and what rigwire
// makes of it once no more comes.
TEST(RequestAnswerTest, TheFirstFrameThatAnswersDecides) {
  const std::vector<uint8_t> start = Bytes(kStart, false);
  const std::string echo = std::string(" | ") + kStart;
  struct Case {
    std::string stream;
    int status;
    const char* err;
    size_t shown;  // bytes on the trace line; 0: all that came
  } cases[] = {
      // What holds as it did before.
      {kStart, 0, "", 0},
      {"", 4, "rigwire: no answer within 500 ms\n", 0},
      {"01 06 20 00 00 12 02 08", 6, "rigwire: answer with a bad CRC\n", 0},
      {"01 86 02 00 00", 6, "rigwire: answer with a bad CRC\n", 0},
      {"01 83 02 +", 6, "rigwire: answer with function 0x83, not 0x06\n", 0},
      {"01 03 20 00 00 12 +", 6, "rigwire: answer with function 0x03, not 0x06\n", 0},
      {"01 06 20 00 00 13 +", 6, "rigwire: answer is not the echo of the request\n", 0},
      {"01 06 20 00 00", 6, "rigwire: answer cut short: 5 of 8 bytes\n", 0},
      {"01 86", 6, "rigwire: answer cut short: 2 of 5 bytes\n", 0},
      {"01 86 02 +", 5, "rigwire: exception 02: illegal data address\n", 0},
      // Stale bytes, the tail of an earlier exchange, then the answer.
      {"00" + echo, 0, "", 0},
      {"00 00 12 02 07" + echo, 0, "", 0},
      {"20 00 00 01 43 CA" + echo, 0, "", 0},  // a stop's echo cut by the flush
      {"01 06 20" + echo, 0, "", 0},           // the head of one, then the answer
      {"00 00 | 01 86 02 +", 5, "rigwire: exception 02: illegal data address\n", 0},
      // A whole frame of another station, then the answer.
      {"02 06 20 00 00 12 +" + echo, 0, "", 0},
      {"02 03 02 01 06 +" + echo, 0, "", 0},  // its data would begin an answer
      {"07 83 02 +" + echo, 0, "", 0},
      // Whole answers to other requests, and damaged ones, give way to the
      // answer that follows.
      {std::string(kStop) + echo, 0, "", 0},
      {"01 06 20 00 00 12 02 08" + echo, 0, "", 0},
      {"01 83 02 +" + echo, 0, "", 0},
      // Stale bytes, then silence: nothing answered.
      {"00", 4, "rigwire: no answer within 500 ms (1 byte passed over)\n", 0},
      {"00 00 12 02 07", 4, "rigwire: no answer within 500 ms (5 bytes passed over)\n", 0},
      {"00 01 43 CA", 4, "rigwire: no answer within 500 ms (4 bytes passed over)\n", 0},
      {"01", 4, "rigwire: no answer within 500 ms (1 byte passed over)\n", 0},
      {"02 06 20 00 00 12 +", 4, "rigwire: no answer within 500 ms (8 bytes passed over)\n", 0},
      {"02 86 02 +", 4, "rigwire: no answer within 500 ms (5 bytes passed over)\n", 0},
      // Another station's frame is passed over whole, even when it carries
      // the echo's very bytes (a write of registers, function 16).
      {"02 10 20 00 00 04 08 01 06 20 00 00 12 02 07 +", 4,
       "rigwire: no answer within 500 ms (17 bytes passed over)\n", 0},
      // Only wrong frames from the station, then silence.
      {kStop, 6, "rigwire: answer is not the echo of the request\n", 0},
      {"00 | 01 06 20 00", 6, "rigwire: answer cut short: 4 of 8 bytes\n", 0},
      {std::string(kStop) + " | 01 06 20", 6, "rigwire: answer is not the echo of the request\n", 0},
      // The answer decides; what follows it is not shown.
      {std::string(kStart) + " | 00 00", 0, "", 8},
      {"00 00" + echo + " | 01 86 02 +", 0, "", 10},
      {std::string("01 86 02 + | ") + kStart, 5, "rigwire: exception 02: illegal data address\n", 5},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Stream(c.stream);
    fflush(stdout);
    CaptureStdout();
    testing::internal::CaptureStderr();
    int status = request_answer(start.data(), bytes.data(), uint32_t(bytes.size()), 500);
    fflush(stdout);
    std::string out = GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.stream;
    EXPECT_EQ(err, c.err) << c.stream;
    EXPECT_EQ(out, TraceLine(bytes, c.shown ? c.shown : bytes.size())) << c.stream;
  }
}

TEST(RequestAnswerTest, EveryExceptionCodeByItsName) {
  const std::vector<uint8_t> start = Bytes(kStart, false);
  const struct {
    const char* code;
    const char* name;
  } cases[] = {
      {"01", "illegal function"},      {"02", "illegal data address"},
      {"03", "illegal data value"},    {"04", "server device failure"},
      {"05", "acknowledge"},           {"06", "server device busy"},
      {"08", "memory parity error"},   {"0A", "gateway path unavailable"},
      {"0B", "gateway target device failed to respond"},
      {"07", "unknown exception code"}, {"FF", "unknown exception code"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = Stream(std::string("01 86 ") + c.code + " +");
    fflush(stdout);
    CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(request_answer(start.data(), bytes.data(), uint32_t(bytes.size()), 500), 5) << c.code;
    fflush(stdout);
    GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("rigwire: exception ") + c.code + ": " + c.name + "\n");
  }
}

// While bytes still come: decided at once, worth waiting for past the
// time-out (the beginning of the answer), or not.
TEST(RequestAnswerTest, ScanSaysWhetherTheAnswerMayStillCome) {
  const std::vector<uint8_t> start = Bytes(kStart, false);
  const int more = REQUEST_SCAN_UNDER_WAY, open = REQUEST_SCAN_OPEN;
  const struct {
    std::string stream;
    int seen;
  } cases[] = {
      {"", open},
      {"01", more},
      {"01 06 20", more},
      {"01 06 20 00 00 12 02", more},
      {"01 06 21", open},  // can only end wrong
      {"01 86", more},
      {"01 86 02 00", more},
      {"00 00 12", open},
      {"00 01 43", open},
      {kStop, open},
      {std::string(kStop) + " | 01 06", more},
      {"02 06 20 00 00 12", open},  // another station's, under way or not
      {kStart, REQUEST_ANSWER_ECHO},
      {"00 | 01 86 04 +", REQUEST_ANSWER_EXCEPTION},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = Stream(c.stream);
    EXPECT_EQ(request_scan(start.data(), bytes.data(), uint32_t(bytes.size())), c.seen) << c.stream;
  }
}

// Frames as long as Modbus allows, and stray bytes up to what one run
// reads, pass over without a false answer.
TEST(RequestAnswerTest, LongFramesAndStrayBytes) {
  const std::vector<uint8_t> start = Bytes(kStart, false);
  // Station 9 writes 123 registers (function 16): 9 + 246 bytes.
  std::vector<uint8_t> big = Bytes("09 10 00 00 00 7B F6", false);
  for (int i = 0; i < 246; i++) big.push_back(i % 2 ? 0x06 : 0x01);
  int c = 0xFFFF;
  for (uint8_t b : big) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
  }
  big.push_back(c & 0xFF);
  big.push_back(c >> 8);
  ASSERT_EQ(big.size(), 255u);
  std::vector<uint8_t> then = big;
  then.insert(then.end(), start.begin(), start.end());
  EXPECT_EQ(request_scan(start.data(), big.data(), uint32_t(big.size())), REQUEST_SCAN_OPEN);
  EXPECT_EQ(request_scan(start.data(), then.data(), uint32_t(then.size())), REQUEST_ANSWER_ECHO);
  std::vector<uint8_t> stray(REQUEST_ANSWER_BUDGET, 0xFF);
  EXPECT_EQ(request_scan(start.data(), stray.data(), uint32_t(stray.size())), REQUEST_SCAN_OPEN);
}

// The third head has another station and function, which shows that only the top bit of the
// function decides.
TEST(RequestAnswerTest, LengthByTheExceptionBit) {
  const uint8_t echo[2] = {0x01, 0x06}, exception[2] = {0x01, 0x86}, other[2] = {0x07, 0x83};
  EXPECT_EQ(request_answer_length(echo), 8u);
  EXPECT_EQ(request_answer_length(exception), 5u);
  EXPECT_EQ(request_answer_length(other), 5u);
}

// ---- request_confirm: reading the answer as it comes ---------------------

// The far end of a line in time: what arrives when (in microseconds), read
// through request_confirm's clock and reader. A read takes everything that
// has arrived by the time it finds a first byte.
struct Arrival {
  int64_t at;
  std::string bytes;  // as Stream() writes them
};
std::vector<Arrival> line_arrivals;
size_t line_next;
int64_t line_now;
bool line_fails;

int64_t LineClock(void) { return line_now; }

int LineRead(uint8_t* into, uint32_t room, uint32_t wait_us) {
  if (line_fails) return -1;
  if (line_next == line_arrivals.size() || line_arrivals[line_next].at > line_now + wait_us) {
    line_now += wait_us;
    return 0;
  }
  if (line_arrivals[line_next].at > line_now) line_now = line_arrivals[line_next].at;
  uint32_t n = 0;
  while (line_next < line_arrivals.size() && line_arrivals[line_next].at <= line_now) {
    std::vector<uint8_t> b = Stream(line_arrivals[line_next].bytes);
    EXPECT_LE(n + b.size(), room);
    memcpy(into + n, b.data(), b.size());
    n += static_cast<uint32_t>(b.size());
    line_next++;
  }
  return static_cast<int>(n);
}

// What request_confirm makes of `start` on a simulated line that carries
// `line` (or cannot be read): the reading begins at 9 ms, the write at 0,
// 9600 baud, a 500 ms time-out.
struct Read {
  int status;
  std::string out, err;
};
Read ConfirmOn(const std::vector<uint8_t>& start, std::vector<Arrival> line, bool fails = false) {
  line_arrivals = std::move(line);
  line_next = 0;
  line_now = 9000;
  line_fails = fails;
  fflush(stdout);
  CaptureStdout();
  testing::internal::CaptureStderr();
  Read r;
  r.status = request_confirm(start.data(), 500, 1042, 0, LineClock, LineRead);
  fflush(stdout);
  r.out = GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  line_fails = false;
  return r;
}

// At 9600 baud (1042 us a character) after `start`, whose write began at 0
// and whose reading begins at 9 ms, with a 500 ms time-out: the deadline is
// at 509 ms. A silence of 3.5 + 4 characters and 10 ms (17.8 ms) ends an
// answer under way at the time-out, at the latest 8 such gaps (142.5 ms)
// after it. No answer can be whole before 19.5 characters (20.3 ms).
TEST(RequestConfirmTest, TheAnswerIsReadAsItComesAndTheTimeOutHolds) {
  const std::vector<uint8_t> start = Bytes(kStart, false);
  const std::string echo_line = TraceLine(start, 8).replace(0, 6, "echo");
  const std::string none = "rigwire: no answer within 500 ms\n";
  struct Case {
    const char* what;
    std::vector<Arrival> line;
    int status;
    std::string out, err;
    int64_t end;  // the clock when it returns; -1: no matter
  } cases[] = {
      {"at once", {{21000, kStart}}, RIGWIRE_EXIT_SENT, TraceLine(start, 8), "", 21000},
      {"late, within the time-out", {{400000, kStart}}, RIGWIRE_EXIT_SENT, TraceLine(start, 8), "",
       400000},
      {"after the time-out", {{520000, kStart}}, RIGWIRE_EXIT_NO_ANSWER, "", none, 509000},
      {"split over two reads", {{30000, "01 06 20"}, {32000, "00 00 12 02 07"}}, RIGWIRE_EXIT_SENT,
       TraceLine(start, 8), "", 32000},
      {"noise, another station, then the answer",
       {{21000, "00"}, {40000, "02 06 20 00 00 12 +"}, {60000, kStart}}, RIGWIRE_EXIT_SENT,
       TraceLine(Stream(std::string("00 | 02 06 20 00 00 12 + | ") + kStart), 17), "", 60000},
      {"under way at the time-out, whole after it", {{505000, "01 06 20"}, {515000, "00 00 12 02 07"}},
       RIGWIRE_EXIT_SENT, TraceLine(start, 8), "", 515000},
      {"cut short at the time-out", {{505000, "01 06 20"}}, RIGWIRE_EXIT_WRONG_ANSWER,
       TraceLine(start, 3), "rigwire: answer cut short: 3 of 8 bytes\n", 505000 + 17815},
      // The line hears its transmitter, and the copy comes after the flush.
      {"own echo, then silence", {{12000, kStart}}, RIGWIRE_EXIT_NO_ANSWER, echo_line, none, 509000},
      {"own echo, then the answer", {{12000, kStart}, {25000, kStart}}, RIGWIRE_EXIT_SENT,
       echo_line + TraceLine(start, 8), "", 25000},
      {"own echo, then an exception", {{12000, kStart}, {25000, "01 86 02 +"}},
       RIGWIRE_EXIT_EXCEPTION, echo_line + TraceLine(Stream("01 86 02 +"), 5),
       "rigwire: exception 02: illegal data address\n", 25000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = ConfirmOn(start, c.line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.end >= 0) {
      EXPECT_EQ(line_now, c.end);
    }
  }
}

// Bytes that keep coming must not push the time-out on: noise ends the
// reading at the deadline, and bytes that may always begin an answer (a
// station byte, again and again) at the latest 142.5 ms after it.
TEST(RequestConfirmTest, IncomingBytesDoNotPushTheTimeOutOn) {
  const std::vector<uint8_t> start = Bytes(kStart, false);
  struct Case {
    const char* what;
    const char* byte;
    int64_t every;
    int64_t end_at_most;
  } cases[] = {
      {"noise", "FF", 5000, 509000},
      {"another station's bytes", "02", 5000, 509000},
      {"a station byte each 15 ms", "01", 15000, 509000 + 142520},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Arrival> line;
    for (int64_t t = 21000; t < 5000000; t += c.every) line.push_back({t, c.byte});
    const Read r = ConfirmOn(start, std::move(line));
    EXPECT_EQ(r.status, RIGWIRE_EXIT_NO_ANSWER) << r.err;
    EXPECT_LE(line_now, c.end_at_most);
    EXPECT_GE(line_now, 509000 - c.every);
  }
}

TEST(RequestConfirmTest, ALineThatCannotBeReadIsNotThrough) {
  const std::vector<uint8_t> start = Bytes(kStart, false);
  const Read r = ConfirmOn(start, {}, /*fails=*/true);
  EXPECT_EQ(r.status, RIGWIRE_EXIT_NOT_THROUGH);
  EXPECT_EQ(r.out, "");
}

}  // namespace
