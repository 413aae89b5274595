#include "scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <net/if.h>
#include <set>
#include <stdexcept>
#include <thread>

#include "fake_network.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyfile.h"
#include "logger.h"
#include "scan_test_util.h"
#include "test_util.h"
#include "watch.h"

namespace rigscout {
namespace {

using rigscout::testing::bodies;
using rigscout::testing::Capture;
using rigscout::testing::hostN;
using rigscout::testing::peer;
using rigscout::testing::TempDir;

// Only '\n' is dropped, wherever it stands; a '\r' and a zero byte are part of the identity. An
// empty file, or one of line feeds alone, gives an empty text and no error.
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
    // Each case overwrites the same file, as writeFile truncates it first.
    testing::writeFile(dir / "fwissue", c.content);
    auto got = readIdentity(dir / "fwissue");
    // Stops at the first failing case, since value means nothing once err is set.
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
  }
  // Without line feeds in the content, the size in the message equals the file size, 70011.
  testing::writeFile(dir / "fwissue", std::string(70011, 'c'));
  auto tooLarge = readIdentity(dir / "fwissue");
  ASSERT_TRUE(tooLarge.err);
  EXPECT_EQ(tooLarge.err.Text(), (dir / "fwissue") +
                                     ": identity text of 70011 bytes does not fit in one "
                                     "announcement (limit 65507 bytes)");
  // Together with the 65507-byte case above this pins the limit from both sides.
  testing::writeFile(dir / "fwissue", std::string(65508, 'c'));
  EXPECT_TRUE(readIdentity(dir / "fwissue").err) << "one byte over";
  // A sealed announcement leaves less room for the text.
  testing::writeFile(dir / "fwissue", std::string(65462, 'c'));
  // The same 65462 bytes pass under the default limit of 65507 and fail under an explicit 65461,
  // so the second argument is what decides.
  EXPECT_FALSE(readIdentity(dir / "fwissue").err);
  EXPECT_TRUE(readIdentity(dir / "fwissue", 65461).err);
  // A missing file is an error that names the path, unlike an empty file, which is a valid empty
  // identity.
  auto missing = readIdentity(dir / "none");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Text(), "open " + (dir / "none") + ": No such file or directory");
}

// What an attempt asks of the engine, as a whole record: a field that
// scanSettings sets, or forgets, shows here without a line of its own.
TEST(ScanSettings, OnlyTheAttemptsFieldsAreSet) {
  using namespace std::chrono_literals;
  const auto set = [](auto&&...) {};
  // Zero everywhere else (the budget, port, group, version, stop, the
  // network), so the engine's defaults apply; no key: bare announcements.
  discovery::Settings want{.Limit = -1, .Port = {}, .MulticastAddress = {},
                           .Payload = {'c', 'a', 'm', 'e', 'r', 'a', '-', '3'}, .PayloadFunc = {},
                           .Delay = 150ms, .TimeLimit = 2s, .StopChan = {},
                           .Notify = set, .OnDropped = set, .OnSendError = set, .Interfaces = {},
                           .OnJoinError = set, .Keys = {}, .OnRefused = {},
                           .OnSmallReceiveBuffer = set, .OnListenError = set, .Net = {},
                           .multicastAddressNumbers = {}};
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


// ---- every key of [env] is used ---------------------------------------

// Runs run over a network of the test's own (eth0 and eth1) that hears
// peers on eth0, each scan of it over once they were all taken. run gets
// the adjust to hand its runs; net is the network they used last.
struct Hearing {
  std::shared_ptr<discovery::FakeNetwork> net;
  discovery::StopChan stop;
  std::shared_ptr<std::atomic<size_t>> heard = std::make_shared<std::atomic<size_t>>(0);
  discovery::Settings asked;  // the last run's, as the node asked for it

  std::function<void(discovery::Settings&)> Adjust() {
    return [this](discovery::Settings& s) {
      using namespace std::chrono_literals;
      asked = s;
      s.Net = net;
      s.StopChan = stop;
      s.Delay = 1h;
      s.TimeLimit = -1ns;
      s.Notify = [inner = s.Notify, h = heard](const discovery::Discovered& d) {
        if (inner) inner(d);
        ++*h;
      };
    };
  }
  template <typename F>
  auto Scan(const std::vector<discovery::Discovered>& peers, F run) {
    using namespace std::chrono_literals;
    constexpr unsigned kEther = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
    net = discovery::FakeNetwork::Make({{2, "eth0", kEther, {{discovery::ParseIP("10.0.0.1"), 24}}},
                                        {3, "eth1", kEther, {{discovery::ParseIP("10.0.1.1"), 24}}}});
    stop = discovery::StopChan::Make();
    *heard = 0;
    auto done = std::async(std::launch::async, run);
    EXPECT_TRUE(net->WaitListening());
    for (const auto& p : peers) EXPECT_TRUE(net->Deliver(p.Address, p.Payload, 2)) << p.Address;
    for (int i = 0; i < 10000 && *heard < peers.size(); ++i) std::this_thread::sleep_for(1ms);
    stop.Send();
    return done.get();
  }
};

// What a node makes of its [env] that a test can see, in each of its two
// modes. One-shot: the run an attempt that hears just enough other nodes asks of
// the engine, what it does on the network and leaves in the layout's
// directory, and the run after the layout. Watching: the same of its first
// scan, and how many scans a camera that went missing stays in the layout.
// Both: where the key ring is read.
struct Doing {
  discovery::Settings asked;        // of the engine
  std::string err;                  // the attempt's, or empty
  std::set<std::string> files;      // in the layout's directory after it
  std::set<std::string> sent;       // interface, TTL, destination and payload of each datagram
  std::vector<std::string> joined;  // the listener's joins
  bool operator==(const Doing&) const = default;
};
struct Outcome {
  struct OneShot {
    Doing attempt;
    discovery::Settings linger;
    std::string keyFile;
    bool operator==(const OneShot&) const = default;
  } oneShot;
  struct Watching {
    Doing first;
    int leftAfter = 0;  // scans until the missing camera left (0: not within one more than leave_after)
    std::string keyFile;
    bool operator==(const Watching&) const = default;
  } watching;
};

Doing doneBy(const Hearing& h, const std::string& dir, bool ok) {
  Doing d;
  d.err = ok ? "" : "failed";
  for (const auto& e : std::filesystem::directory_iterator(dir)) d.files.insert(e.path().filename());
  for (const auto& s : h.net->SentSoFar())
    d.sent.insert(std::to_string(s.ifindex) + " ttl " + std::to_string(s.ttl) + " to " +
                  discovery::IPString(s.dst.ip) + ":" + std::to_string(s.dst.port) + " " +
                  std::string(s.payload.begin(), s.payload.end()));
  d.joined = h.net->Joined();
  d.asked = h.asked;
  return d;
}

Outcome outcomeOf(const envInfo& env, const std::string& dir) {
  using discovery::Discovered;
  // Just enough nodes for the default min_peers.
  std::vector<Discovered> rig{peer("10.0.0.100", "control-1")};
  for (int i = 1; i < envInfo{}.MinPeers; ++i) rig.push_back(peer("10.0.0." + std::to_string(10 + i), "camera-" + std::to_string(i)));
  Outcome o;
  Capture quiet(2);
  {
    auto& one = o.oneShot;
    one.linger = lingerSettings(env, "camera-self", lingerSeconds(env), std::make_shared<RunLog>());
    one.keyFile = keyFilePath(env, nullptr);
    Hearing h;
    RetryLog retries;
    const Error err = h.Scan(rig, [&] { return checkNetwork(env, nullptr, retries, "camera-self", h.Adjust()); });
    retries.Stop();
    one.attempt = doneBy(h, dir, !err);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
  auto& watching = o.watching;
  watching.keyFile = keyFilePath(env, nullptr);
  Hearing h;
  Watcher watcher({.env = env, .keys = nullptr, .notify = {}, .adjust = h.Adjust(), .now = {}, .retries = {}});
  const bool first = h.Scan(rig, [&] { return watcher.First("camera-self"); });
  watching.first = doneBy(h, dir, first);
  if (!first) return o;
  const std::vector<Discovered> missing(rig.begin(), rig.end() - 1);
  for (int scan = 1; scan <= env.LeaveAfter + 1 && watching.leftAfter == 0; ++scan) {
    (void)h.Scan(missing, [&] { return watcher.Next("camera-self"); });
    if (watcher.Members().Size() < rig.size()) watching.leftAfter = scan;
  }
  return o;
}

// Every key of the table, given a value other than its default, changes
// what the node does in each mode that uses it; a value out of its range
// is refused naming the key. A key that is decoded and checked but handed
// to nothing fails here by name, and so does one that reaches the engine's
// Settings while the run does nothing with it.
TEST(EnvKeys, EveryKeyChangesWhatTheNodeDoes) {
  struct Values {
    std::string other;    // a value start-up takes, not the default
    std::string refused;  // one it refuses; empty: every value of the type is taken
    bool oneShot = true, watching = true;  // the modes it changes
  };
  // DIR: the layout's directory of the run.
  const std::map<std::string_view, Values> values = {
      {"net_path", {"\"DIR/elsewhere.yaml\"", "\"\""}},
      {"send_time", {"3", "-1"}},
      {"send_interval", {"250", "5"}},
      {"interfaces", {"[\"eth0\"]", "[\"no-such-if9\"]"}},
      {"key_file", {"\"rig.key\"", ""}},
      {"min_peers", {std::to_string(envInfo{}.MinPeers + 1), "0"}},
      {"linger", {"5", "-1", true, false}},
      {"leave_after", {std::to_string(envInfo{}.LeaveAfter + 1), "0", false, true}},
  };
  // Keys that only main reads, with the suite that holds them to it.
  const std::map<std::string_view, std::string_view> elsewhere = {
      {"watch", "main's choice of the loop; tests/e2e/rigscout/e2e.sh runs both"},
  };
  const auto decoded = [](std::map<std::string, std::string> keys, const std::string& dir) {
    std::string text = "[env]\n";
    for (const auto& [k, v] : keys) {
      std::string value = v;
      for (size_t at; (at = value.find("DIR")) != std::string::npos;) value.replace(at, 3, dir);
      text += k + " = " + value + "\n";
    }
    auto c = decodeConfig(text, "env.toml");
    EXPECT_FALSE(c.err) << c.err.Text() << "\n" << text;
    return c.value.Env;
  };
  const std::map<std::string, std::string> base = {{"net_path", "\"DIR/net.yaml\""}};
  TempDir baseDir;
  const Outcome usual = outcomeOf(decoded(base, baseDir.path()), baseDir.path());
  ASSERT_TRUE(usual.oneShot.attempt.err.empty());
  ASSERT_EQ(usual.watching.leftAfter, envInfo{}.LeaveAfter);
  for (const EnvField& field : kEnvFields) {
    const std::string key(field.key);
    SCOPED_TRACE(key);
    if (elsewhere.contains(field.key)) continue;
    auto v = values.find(field.key);
    if (v == values.end()) {
      ADD_FAILURE() << key << ": give it a value other than its default here, and one it refuses";
      continue;
    }
    auto with = base;
    with[key] = v->second.other;
    TempDir dir;
    const Outcome o = outcomeOf(decoded(with, dir.path()), dir.path());
    const std::string said = key + " = " + v->second.other;
    if (v->second.oneShot) {
      EXPECT_FALSE(o.oneShot == usual.oneShot) << said << ": a one-shot node does not read it";
    }
    if (v->second.watching) {
      EXPECT_FALSE(o.watching == usual.watching) << said << ": a watching node does not read it";
    }
    // What reaches the engine beyond the times (which a test's run cannot
    // show) must change what the run does.
    for (const auto& [got, was] : {std::pair{&o.oneShot.attempt, &usual.oneShot.attempt},
                                   std::pair{&o.watching.first, &usual.watching.first}}) {
      discovery::Settings untimed = got->asked;
      untimed.Delay = was->asked.Delay;
      untimed.TimeLimit = was->asked.TimeLimit;
      if (untimed == was->asked) continue;
      Doing same = *got;
      same.asked = was->asked;
      EXPECT_FALSE(same == *was) << said << ": the engine gets it and does nothing with it";
    }
    if (!v->second.refused.empty()) {
      with[key] = v->second.refused;
      const ConfigCheck refused = checkConfig(decoded(with, dir.path()));
      ASSERT_TRUE(refused.err) << key << " = " << v->second.refused << " is taken";
      EXPECT_NE(refused.err.Text().find(key), std::string::npos) << refused.err.Text();
    }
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
