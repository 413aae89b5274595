#include "retry_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "scan_test_util.h"
#include "test_util.h"

namespace rigscout {
namespace {

using namespace testing;  // bodies, Capture, peer

// Attempts as the retry loop makes them: "S:TEXT" one of its own lines,
// "X:TEXT" any other line logged meanwhile, "F" a failed attempt's end,
// "E" the loop's end.
TEST(ScanRetryLog, RepeatedAttemptsAreSaidOnceAndCountedWhenTheyStop) {
  struct Case {
    const char* name;
    std::vector<std::string> steps, want;
  };
  const std::string scan = "Scanning for 1 seconds to find LAN peers", none = "Cannot scan: no multicast interface found",
                    port = "Cannot scan: listen: bind: Address already in use";
  const Case cases[] = {
      {"a lonely node", {"S:" + scan, "S:" + none, "F", "S:" + scan, "S:" + none, "F", "S:" + scan, "S:" + none, "F",
                         "S:" + scan, "S:" + none, "F", "E"},
       {scan, none, "The attempt above repeated 3 more times"}},
      {"the reason changes and changes back",
       {"S:" + scan, "S:" + none, "F", "S:" + scan, "S:" + none, "F", "S:" + scan, "S:" + port, "F",
        "S:" + scan, "S:" + port, "F", "S:" + scan, "S:" + none, "F"},
       {scan, none, "The attempt above repeated 1 more time", scan, port, "The attempt above repeated 1 more time",
        scan, none}},
      {"another line makes the attempt news",
       {"S:" + scan, "S:Found 5 devices.\n", "F", "S:" + scan, "X:address: 10.0.0.9, payload: camera-9",
        "S:Found 5 devices.\n", "F"},
       {scan, "Found 5 devices.", scan, "address: 10.0.0.9, payload: camera-9", "Found 5 devices."}},
      {"repeats, then a peer more and success",
       {"S:" + scan, "S:Found 5 devices.\n", "F", "S:" + scan, "S:Found 5 devices.\n", "F", "S:" + scan,
        "S:Found 5 devices.\n", "F", "S:" + scan, "X:address: 10.0.0.6, payload: camera-6", "E",
        "X:Found 6 other computers\n"},
       {scan, "Found 5 devices.", "The attempt above repeated 2 more times", scan,
        "address: 10.0.0.6, payload: camera-6", "Found 6 other computers"}},
      {"success right after repeats", {"S:" + scan, "S:" + none, "F", "S:" + scan, "S:" + none, "F", "S:" + scan, "E"},
       {scan, none, "The attempt above repeated 1 more time", scan}},
      {"an attempt that says less is news", {"S:" + scan, "S:" + none, "F", "S:" + scan, "F", "S:" + scan, "F"},
       {scan, none, scan, "The attempt above repeated 1 more time"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto retries = std::make_shared<RetryLog>();
    logger::SetLead(retries);
    Capture err(2);
    for (const std::string& step : c.steps) {
      if (step.starts_with("S:")) retries->Say(step.substr(2));
      if (step.starts_with("X:")) logger::Write(step.substr(2));
      if (step == "F") retries->Failed();
      if (step == "E") retries->Stop();
    }
    // The last case's trailing count comes with the next line.
    if (std::string(c.name) == "an attempt that says less is news") logger::Write("next");
    logger::SetLead(nullptr);
    auto got = bodies(err.Take());
    if (!got.empty() && got.back() == "next") got.pop_back();
    EXPECT_EQ(got, c.want);
  }
}


// The count goes out when the attempts change, but with the time the
// last repeat ended: the log's times never go backwards.
TEST(ScanRetryLog, TheCountKeepsTheTimeOfTheLastRepeat) {
  auto retries = std::make_shared<RetryLog>();
  logger::SetLead(retries);
  Capture err(2);
  for (int i = 0; i < 2; ++i) {
    retries->Say("Scanning for 1 seconds to find LAN peers");
    retries->Say("Found 3 devices.\n");
    retries->Failed();
  }
  retries->Say("Scanning for 1 seconds to find LAN peers");
  // The held line's second and the one the loop ends in differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  retries->Stop();
  logger::SetLead(nullptr);
  const std::string log = err.Take();
  std::vector<std::string> times;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) times.push_back(line.substr(0, 19));
  ASSERT_EQ(times.size(), 4u) << log;
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << log;
}
}  // namespace
}  // namespace rigscout
