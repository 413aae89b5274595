#include "scan.h"

#include <gtest/gtest.h>


#include "test_util.h"

namespace rigscout {
namespace {

using rigscout::testing::Capture;
using rigscout::testing::TempDir;

TEST(ScanIdentity, LineFeedsRemovedEverythingElseKept) {
  TempDir dir;
  struct Case {
    std::string content, want;
  } cases[] = {
      {"camera-01\n", "camera-01"},
      {"nine-lttr\n", "nine-lttr"},
      {"camera-02\r\n", "camera-02\r"},
      {"a\nb\n\nc", "abc"},
      {"", ""},
      {"\n\n\n", ""},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
  };
  for (const auto& c : cases) {
    testing::writeFile(dir / "fwissue", c.content);
    auto got = readIdentity(dir / "fwissue");
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
  }
  auto missing = readIdentity(dir / "none");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Text(), "open " + (dir / "none") + ": No such file or directory");
}

TEST(ScanSettings, OnlyTheAttemptsFieldsAreSet) {
  auto s = scanSettings({"net.yaml", 2, 150}, "camera-3");
  EXPECT_EQ(s.Limit, -1);
  EXPECT_EQ(std::string(s.Payload.begin(), s.Payload.end()), "camera-3");
  EXPECT_EQ(s.Delay, std::chrono::milliseconds(150));
  EXPECT_EQ(s.TimeLimit, std::chrono::seconds(2));
  EXPECT_TRUE(s.Notify);
  // Zero everywhere else, so the engine's defaults apply.
  EXPECT_EQ(s.Port, "");
  EXPECT_EQ(s.MulticastAddress, "");
  EXPECT_FALSE(s.PayloadFunc);
  EXPECT_FALSE(s.StopChan);
  EXPECT_FALSE(s.AllowSelf);
  EXPECT_FALSE(s.DisableBroadcast);
  EXPECT_EQ(s.IPVersion, 0u);
  // Zero stays zero: the engine picks 1 s and 10 s.
  auto zero = scanSettings({}, "");
  EXPECT_EQ(zero.Delay.count(), 0);
  EXPECT_EQ(zero.TimeLimit.count(), 0);
  EXPECT_TRUE(zero.Payload.empty());
}

discovery::Discovered peer(std::string addr, std::string payload) {
  return {std::move(addr), discovery::Bytes(payload.begin(), payload.end())};
}

// The log lines without their date prefix.
std::vector<std::string> bodies(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(testing::hasLogPrefix(line)) << line;
    out.push_back(line.substr(20));
  }
  return out;
}

TEST(ScanClassify, PrefixesByteForByteControlFirst) {
  const std::vector<discovery::Discovered> peers = {
      peer("10.0.0.1", "control"),         // 0
      peer("10.0.0.2", "camera"),          // 1
      peer("10.0.0.3", "Camera-x"),        // 2: case counts
      peer("10.0.0.4", "cam"),             // 3: too short
      peer("10.0.0.5", "controlcamera"),   // 4: control first
      peer("10.0.0.6", "camera-6\r"),      // 5
      peer("10.0.0.7", "contro"),          // 6
      peer("10.0.0.8", " camera"),         // 7
  };
  Capture err(2);
  Netconfig nc = classify(peers);
  auto lines = bodies(err.Take());
  EXPECT_EQ(nc.Control, "10.0.0.5") << "the later control node in list order";
  ASSERT_EQ(nc.Camera.size(), 2u);
  EXPECT_EQ(nc.Camera[0].Name, "camera");
  EXPECT_EQ(nc.Camera[0].IP, "10.0.0.2");
  EXPECT_EQ(nc.Camera[1].Name, "camera-6\r");
  EXPECT_EQ(nc.Camera[1].IP, "10.0.0.6");
  const std::vector<std::string> want = {
      "control",
      "0) '10.0.0.1' with server payload 'control'",
      "camera",
      "1) '10.0.0.2' with client payload 'camera'",
      "Camera-x",
      "cam",
      "controlcamera",
      "4) '10.0.0.5' with server payload 'controlcamera'",
      "camera-6\r",
      "5) '10.0.0.6' with client payload 'camera-6\r'",
      "contro",
      " camera",
  };
  EXPECT_EQ(lines, want);
}

TEST(ScanClassify, NoneMatchingGivesEmptyLayout) {
  Capture err(2);
  Netconfig nc = classify({peer("a", "x"), peer("b", "y"), peer("c", "")});
  err.Take();
  EXPECT_EQ(nc.Control, "");
  EXPECT_TRUE(nc.Camera.empty());
  EXPECT_EQ(encodeLayout(nc).value, "control: \"\"\ncamera: []\n");
}

TEST(ScanNotify, LogsTheDiscoveredText) {
  Capture err(2);
  notify(peer("fe80::2%rig1", "camera-2"));
  EXPECT_EQ(bodies(err.Take()), std::vector<std::string>{"address: fe80::2%rig1, payload: camera-2"});
}

}  // namespace
}  // namespace rigscout
