// Helpers of the scan's unit tests: a peer as a run returns it, and the
// log's lines without their time.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "discover.h"
#include "test_util.h"

namespace rigscout::testing {

inline discovery::Discovered peer(std::string addr, std::string payload) {
  return {std::move(addr), discovery::Bytes(payload.begin(), payload.end())};
}

// The log lines without their date prefix.
inline std::vector<std::string> bodies(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(testing::hasLogPrefix(line)) << line;
    out.push_back(line.substr(20));
  }
  return out;
}

inline discovery::Discovered hostN(int n, std::string payload) {
  return peer("10.201." + std::to_string(n / 256) + "." + std::to_string(n % 256), std::move(payload));
}

}  // namespace rigscout::testing
