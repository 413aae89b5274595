// The golden frames, tests/rig/rigwire.frames (RIG_FRAMES_FILE), for the
// unit tests that judge what a command line sends and prints.
#ifndef RIGWIRE_TEST_FRAMES_H_
#define RIGWIRE_TEST_FRAMES_H_

#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rigwire_test {

struct FrameCase {
  std::vector<std::string> args;
  std::string frame;  // "01 06 ..."
  std::string trace;
};

inline std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The cases of tests/rig/rigwire.frames (RIG_FRAMES_FILE).
inline std::vector<FrameCase> FrameFile() {
  std::vector<FrameCase> cases;
  std::ifstream in(RIG_FRAMES_FILE);
  EXPECT_TRUE(in) << RIG_FRAMES_FILE;
  std::string line;
  while (std::getline(in, line)) {
    if (Trim(line).empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream fs(line);
    for (std::string f; std::getline(fs, f, '|');) fields.push_back(Trim(f));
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

inline std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02X ", p[i]);
    s += b;
  }
  return s.substr(0, s.size() - 1);
}

// The frame the file gives for this command line ("set 42"), or "" when
// it has no line for it.
inline std::string FrameOf(const std::string& line) {
  for (const FrameCase& c : FrameFile()) {
    std::string words;
    for (const std::string& w : c.args) words += (words.empty() ? "" : " ") + w;
    if (words == line) return c.frame;
  }
  return "";
}

}  // namespace rigwire_test

#endif  // RIGWIRE_TEST_FRAMES_H_
