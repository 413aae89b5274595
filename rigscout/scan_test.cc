#include "scan.h"

#include <cerrno>
#include <future>
#include <net/if.h>
#include <stdexcept>
#include <thread>

#include "fake_network.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger.h"
#include "scan_test_util.h"
#include "test_util.h"

namespace rigscout {
namespace {

using rigscout::testing::bodies;
using rigscout::testing::Capture;
using rigscout::testing::hostN;
using rigscout::testing::peer;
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
      // The largest text one IPv4 datagram holds; line feeds do not count.
      {std::string(65507, 'c') + "\n\n", std::string(65507, 'c')},
  };
  for (const auto& c : cases) {
    testing::writeFile(dir / "fwissue", c.content);
    auto got = readIdentity(dir / "fwissue");
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
  }
  testing::writeFile(dir / "fwissue", std::string(70011, 'c'));
  auto tooLarge = readIdentity(dir / "fwissue");
  ASSERT_TRUE(tooLarge.err);
  EXPECT_EQ(tooLarge.err.Text(), (dir / "fwissue") +
                                     ": identity text of 70011 bytes does not fit in one "
                                     "announcement (limit 65507 bytes)");
  testing::writeFile(dir / "fwissue", std::string(65508, 'c'));
  EXPECT_TRUE(readIdentity(dir / "fwissue").err) << "one byte over";
  // A sealed announcement leaves less room for the text.
  testing::writeFile(dir / "fwissue", std::string(65462, 'c'));
  EXPECT_FALSE(readIdentity(dir / "fwissue").err);
  EXPECT_TRUE(readIdentity(dir / "fwissue", 65461).err);
  auto missing = readIdentity(dir / "none");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Text(), "open " + (dir / "none") + ": No such file or directory");
}

// What an attempt asks of the engine, as a whole record: a field that
// scanSettings sets, or forgets, shows here without a line of its own.
TEST(ScanSettings, OnlyTheAttemptsFieldsAreSet) {
  using namespace std::chrono_literals;
  const auto set = [](auto&&...) {};
  discovery::Settings want;
  want.Limit = -1;
  want.Payload = {'c', 'a', 'm', 'e', 'r', 'a', '-', '3'};
  want.Delay = 150ms;
  want.TimeLimit = 2s;
  want.Notify = set;
  want.OnSendError = set;
  want.OnDropped = set;
  want.OnJoinError = set;
  want.OnSmallReceiveBuffer = set;
  want.OnListenError = set;
  // Zero everywhere else (the budget, port, group, version, stop, the
  // network), so the engine's defaults apply; no key: bare announcements.
  const envInfo env{.NetcfgPath = "net.yaml", .SendTime = 2, .SendInterval = 150};
  EXPECT_TRUE(scanSettings(env, "camera-3") == want);
  auto ring = discovery::KeyRing::Make(discovery::Bytes(discovery::kKeyBytes, 7));
  ASSERT_FALSE(ring.err);
  // The engine seals; the text stays the text.
  want.Keys = ring.value;
  want.OnRefused = set;
  EXPECT_TRUE(scanSettings(env, "camera-3", std::make_shared<RunLog>(), ring.value) == want);
  want.Interfaces = {"eth0", "eth1"};
  EXPECT_TRUE(scanSettings({.NetcfgPath = "net.yaml", .SendTime = 2, .SendInterval = 150,
                            .Interfaces = {"eth0", "eth1"}},
                           "camera-3", std::make_shared<RunLog>(), ring.value) == want);
  // Zero stays zero: the engine picks its own period and time limit.
  auto zero = scanSettings({}, "");
  EXPECT_EQ(zero.Delay.count(), 0);
  EXPECT_EQ(zero.TimeLimit.count(), 0);
  EXPECT_TRUE(zero.Payload.empty());
}

// The hooks by what a run calls: scanSettings' own settings, run through a
// network of the test's own where every event the engine tells of comes,
// must log each one. A hook left unset loses its line.
TEST(ScanSettings, EveryEventOfARunReachesTheLog) {
  using namespace std::chrono_literals;
  constexpr unsigned kEther = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
  auto net = discovery::FakeNetwork::Make(
      {{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {{discovery::ParseIP("127.0.0.1"), 8}}},
       {2, "eth0", kEther, {{discovery::ParseIP("10.0.0.1"), 24}}},
       {3, "ethhooks9", kEther, {{discovery::ParseIP("10.0.1.1"), 24}}}});
  net->refuseJoin = {"ethhooks9"};
  auto ring = discovery::KeyRing::Make(discovery::Bytes(discovery::kKeyBytes, 7));
  ASSERT_FALSE(ring.err);
  auto s = scanSettings({.SendTime = 2, .SendInterval = 150}, "camera-3", std::make_shared<RunLog>(), ring.value);
  // Only what a test's run needs: its network, its end, one host kept.
  auto stop = discovery::StopChan::Make();
  s.Net = net;
  s.StopChan = stop;
  s.Delay = 1h;
  s.TimeLimit = -1ns;
  s.MaxHosts = 1;
  auto heard = std::make_shared<std::atomic<int>>(0);
  // One that the caller's Notify refuses stops the listener early.
  s.Notify = [inner = s.Notify, heard](const discovery::Discovered& d) {
    inner(d);
    ++*heard;
    if (d.Payload == discovery::Bytes{'s', 't', 'o', 'p'}) throw std::runtime_error("refused here");
  };
  auto sealed = [&](const char* from, const char* text) {
    const std::string t = text;
    return ring.value->Seal(discovery::ParseIP(from), discovery::Bytes(t.begin(), t.end()));
  };
  Capture err(2);
  auto run = std::async(std::launch::async, [&] { return discovery::Discover(s); });
  ASSERT_TRUE(net->WaitListening());
  EXPECT_TRUE(net->Deliver("10.0.0.5", sealed("10.0.0.5", "camera-5"), 2));
  EXPECT_TRUE(net->Deliver("10.0.0.6", sealed("10.0.0.6", "camera-6"), 2));  // over the budget
  EXPECT_TRUE(net->Deliver("10.0.0.7", discovery::Bytes{'c', 'a', 'm'}, 2));                  // no seal
  // The same host again: heard once the two before it were taken.
  EXPECT_TRUE(net->Deliver("10.0.0.5", sealed("10.0.0.5", "camera-5"), 2));
  EXPECT_TRUE(net->Deliver("10.0.0.5", sealed("10.0.0.5", "stop"), 2));
  for (int i = 0; i < 10000 && *heard < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*heard, 3);
  stop.Send();
  auto result = run.get();
  ASSERT_FALSE(result.err) << result.err.Text();
  // What the network here cannot make happen, told as the engine tells it.
  s.OnSendError({"eth0", discovery::Error("sendto: No buffer space available", ENOBUFS)});
  // Said once per process (ScanBufferNotice): set is what can be told here.
  EXPECT_TRUE(s.OnSmallReceiveBuffer);
  const std::string log = err.Take();
  for (const char* line : {"address: 10.0.0.5, payload: camera-5",
                           "Budget of this scan full: dropped 1 new hosts",
                           "Not from this rig in this scan: 1 datagrams (1 without a seal)",
                           "Cannot join the group on ethhooks9",
                           "Listening stopped early in this scan: Notify failed: refused here",
                           "Announcement failed on eth0: sendto: No buffer space available"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// After the layout the node announces as its scans did, sealed alike, for
// the linger, and hears nothing.
TEST(LingerSettings, TheScansAnnouncementsWithoutAListener) {
  const envInfo env{.NetcfgPath = "net.yaml", .SendTime = 2, .SendInterval = 150, .Interfaces = {"eth0"}};
  auto ring = discovery::KeyRing::Make(discovery::Bytes(discovery::kKeyBytes, 7));
  ASSERT_FALSE(ring.err);
  for (const auto& keys : {std::shared_ptr<const discovery::KeyRing>{}, ring.value}) {
    SCOPED_TRACE(keys ? "keyed" : "bare");
    const auto scan = scanSettings(env, "camera-3", std::make_shared<RunLog>(), keys);
    const auto s = lingerSettings(env, "camera-3", 13, std::make_shared<RunLog>(), keys);
    EXPECT_EQ(s.Payload, scan.Payload);
    EXPECT_EQ(s.Delay, scan.Delay);
    EXPECT_EQ(s.Interfaces, scan.Interfaces);
    EXPECT_EQ(s.Keys, keys);
    EXPECT_EQ(s.TimeLimit, std::chrono::seconds(13));
    EXPECT_TRUE(s.DisableListen);
    EXPECT_FALSE(s.DisableBroadcast);
    EXPECT_FALSE(s.Notify);
    EXPECT_FALSE(s.OnRefused);
    EXPECT_FALSE(s.OnDropped);
  }
}

}  // namespace
}  // namespace rigscout
