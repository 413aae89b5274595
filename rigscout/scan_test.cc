#include "scan.h"

#include <algorithm>
#include <atomic>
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

TEST(ScanSettings, OnlyTheAttemptsFieldsAreSet) {
  auto s = scanSettings({.NetcfgPath = "net.yaml", .SendTime = 2, .SendInterval = 150}, "camera-3");
  EXPECT_EQ(s.Limit, -1);
  EXPECT_EQ(std::string(s.Payload.begin(), s.Payload.end()), "camera-3");
  EXPECT_EQ(s.Delay, std::chrono::milliseconds(150));
  EXPECT_EQ(s.TimeLimit, std::chrono::seconds(2));
  EXPECT_TRUE(s.Notify);
  EXPECT_TRUE(s.OnSendError);
  EXPECT_TRUE(s.OnDropped);
  EXPECT_EQ(s.MaxHosts, 0u) << "the engine's budget";
  EXPECT_EQ(s.MaxPayloadBytes, 0u);
  // Zero everywhere else, so the engine's defaults apply.
  EXPECT_EQ(s.Port, "");
  EXPECT_EQ(s.MulticastAddress, "");
  EXPECT_FALSE(s.PayloadFunc);
  EXPECT_FALSE(s.StopChan);
  EXPECT_FALSE(s.AllowSelf);
  EXPECT_FALSE(s.DisableBroadcast);
  EXPECT_EQ(s.IPVersion, 0u);
  // No key: bare announcements, nothing refused.
  EXPECT_FALSE(s.Keys);
  EXPECT_FALSE(s.OnRefused);
  EXPECT_EQ(s.MaxVerifyBytes, 0u);
  auto ring = discovery::KeyRing::Make(discovery::Bytes(discovery::kKeyBytes, 7));
  ASSERT_FALSE(ring.err);
  auto keyed = scanSettings({.NetcfgPath = "net.yaml", .SendTime = 2, .SendInterval = 150}, "camera-3", std::make_shared<RunLog>(), ring.value);
  EXPECT_EQ(keyed.Keys, ring.value);
  EXPECT_TRUE(keyed.OnRefused);
  EXPECT_EQ(keyed.Payload, s.Payload) << "the engine seals; the text stays the text";
  // Zero stays zero: the engine picks 1 s and 10 s.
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
    // Listening, what it hears reaches the run's (quiet) log, and the
    // budget's drops too, so that a run over its budget is told apart.
    const auto heard = lingerSettings(env, "camera-3", 13, std::make_shared<RunLog>(), keys, /*listen=*/true);
    EXPECT_FALSE(heard.DisableListen);
    EXPECT_TRUE(heard.Notify);
    EXPECT_TRUE(heard.OnDropped);
    EXPECT_FALSE(heard.OnRefused);
    EXPECT_EQ(heard.Payload, scan.Payload);
  }
}


// The linger keeps listening: a node the layout lacks is added to the
// file, with the min_peers the rig needed; the layout's own nodes stay,
// also one whose text comes from another address (it could be another
// board with that text, whose linger ended).
TEST(LingerAfterLayout, AddsANodeHeardAfterTheLayout) {
  using namespace std::chrono_literals;
  constexpr unsigned kEther = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
  auto net = discovery::FakeNetwork::Make({{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {{discovery::ParseIP("127.0.0.1"), 8}}},
                                           {2, "eth0", kEther, {{discovery::ParseIP("10.0.0.1"), 24}}}});
  TempDir dir;
  const envInfo env{.NetcfgPath = dir / "net.yaml", .SendTime = 1, .SendInterval = 100, .MinPeers = 2, .Linger = 2};
  Membership layout;
  (void)layout.Scan({peer("10.0.0.2", "control-1"), peer("10.0.0.3", "camera-3")});
  auto heard = std::make_shared<std::atomic<int>>(0);
  Capture err(2);
  auto linger = std::async(std::launch::async, [&] {
    lingerAfterLayout(env, "camera-self", nullptr, layout, [heard, net](discovery::Settings& s) {
      s.Net = net;
      s.Notify = [inner = s.Notify, heard](const discovery::Discovered& d) {
        inner(d);
        ++*heard;
      };
    });
  });
  const std::string text = "camera-9", moved = "camera-3";
  // Until a run of the linger took them, whichever run that is.
  for (int i = 0; i < 400 && *heard < 2; ++i) {
    if (net->WaitListening()) {
      (void)net->Deliver("10.0.0.33", discovery::Bytes(moved.begin(), moved.end()), 2);
      (void)net->Deliver("10.0.0.9", discovery::Bytes(text.begin(), text.end()), 2);
    }
    std::this_thread::sleep_for(5ms);
  }
  linger.get();
  const auto lines = bodies(err.Take());
  EXPECT_GE(*heard, 2);
  auto has = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("Heard after the layout was written: 'camera-9' at 10.0.0.9; added to it"));
  EXPECT_TRUE(has("The rig has 4 nodes at least: min_peers 3 would have given each node all of them in its first "
                  "layout (it is 2)"));
  auto file = parseLayout(testing::readFile(env.NetcfgPath));
  ASSERT_FALSE(file.err) << file.err.Text();
  EXPECT_EQ(file.value, (Netconfig{"10.0.0.2", {{"camera-3", "10.0.0.3"}, {"camera-9", "10.0.0.9"}}}));
}

// A linger whose runs cannot start tries again each second until it is
// over, saying why once, instead of ending at once.
TEST(LingerAfterLayout, ARunThatCannotStartIsTriedAgainUntilTheLingerEnds) {
  auto net = discovery::FakeNetwork::Make({});
  const envInfo env{.NetcfgPath = "", .SendTime = 1, .SendInterval = 100, .Linger = 2};
  int tries = 0;
  Capture err(2);
  lingerAfterLayout(env, "camera-self", nullptr, std::nullopt, [&](discovery::Settings& s) {
    ++tries;
    s.Net = net;
  });
  const auto lines = bodies(err.Take());
  EXPECT_GE(tries, 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Cannot announce after the layout: no multicast interface found; trying again each second "
                       "for the linger"),
            1)
      << ::testing::PrintToString(lines);
}
}  // namespace
}  // namespace rigscout
