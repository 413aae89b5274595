// The engine's logic without root: initialize's defaults, and whole runs
// over a network of the test's own (fake_network.h), which shows what a run
// joins, hears, keeps, counts and sends. What only the kernel shows is
// tested between rig hosts (discover_netns_test.cc).
#include "discover.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_network.h"
#include "notify_log_test.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

Bytes B(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// ---- initialize -----------------------------------------------------------

TEST(Initialize, AppliesTheDefaultsToItsOwnCopy) {
  const StopChan mine = StopChan::Make();
  struct Case {
    const char* name;
    Settings in;
    std::string port, group;
    std::size_t group_bytes;
    IPVersion version;
    std::string payload;
    Duration delay, time_limit;
    bool own_stop;  // the caller's stop signal is kept
  };
  Settings v6;
  v6.IPVersion = IPv6;
  Settings odd;
  odd.IPVersion = 7;
  Settings given;
  given.Port = "2000";
  given.MulticastAddress = "239.1.2.3";
  given.Payload = B("x");
  given.Delay = 5ms;
  given.TimeLimit = -1ns;
  given.StopChan = mine;
  const Case cases[] = {
      {"all zero", Settings{}, std::to_string(kPort), kGroup4, 4, IPv4, "hi", 1s, 10s, false},
      {"IPv6", v6, std::to_string(kPort), kGroup6, 16, IPv6, "hi", 1s, 10s, false},
      {"any other version", odd, std::to_string(kPort), kGroup6, 16, 7, "hi", 1s, 10s, false},
      {"all given", given, "2000", "239.1.2.3", 4, IPv4, "x", 5ms, -1ns, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings before = c.in;
    auto [pd, err] = initialize(c.in);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(pd);
    const Settings& s = pd->settings;
    EXPECT_EQ(s.Port, c.port);
    EXPECT_EQ(s.portNum, std::stoi(c.port));
    EXPECT_EQ(s.MulticastAddress, c.group);
    EXPECT_EQ(s.multicastAddressNumbers, ParseIP(c.group));
    EXPECT_EQ(s.multicastAddressNumbers.size(), c.group_bytes);
    EXPECT_EQ(s.IPVersion, c.version);
    EXPECT_EQ(Text(s.Payload), c.payload);
    EXPECT_EQ(s.Delay, c.delay);
    EXPECT_EQ(s.TimeLimit, c.time_limit);
    EXPECT_TRUE(s.StopChan);
    EXPECT_EQ(s.StopChan == mine, c.own_stop);
    EXPECT_EQ(s.Net, SystemNetwork());
    EXPECT_TRUE(pd->received.empty());
    EXPECT_FALSE(pd->exit);
    EXPECT_EQ(c.in.Port, before.Port);
    EXPECT_EQ(c.in.StopChan, before.StopChan);
  }
}

// The budget's defaults hold a 250-node rig whatever identity texts up to
// 8 KiB its nodes announce; given limits are kept.
TEST(Initialize, GivesEveryRunABudget) {
  Settings zero;
  Settings given;
  given.MaxHosts = 7;
  given.MaxPayloadBytes = 100;
  struct Case {
    const char* name;
    const Settings& in;
    std::size_t hosts, bytes;
  };
  for (const Case& c : {Case{"defaults", zero, 1024, 2u << 20}, Case{"given", given, 7, 100}}) {
    SCOPED_TRACE(c.name);
    auto [pd, err] = initialize(c.in);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(pd->settings.MaxHosts, c.hosts);
    EXPECT_EQ(pd->settings.MaxPayloadBytes, c.bytes);
  }
  EXPECT_GE(kDefaultMaxHosts, 250u);
  EXPECT_GE(kDefaultMaxPayloadBytes, 250u * 8 * 1024);
}

TEST(Initialize, RefusesSettingsThatCannotMakeARun) {
  struct Case {
    const char* name;
    std::string address, port;
    Duration delay;
    std::string text;  // empty: any text
  };
  for (const Case& c : {
           Case{"host name", "example.com", "", 0ns, "Multicast Address example.com could not be converted to an IP"},
           Case{"zone", "ff02::c%rig1", "", 0ns, "Multicast Address ff02::c%rig1 could not be converted to an IP"},
           Case{"brackets", "[ff02::c]", "", 0ns, "Multicast Address [ff02::c] could not be converted to an IP"},
           Case{"both bad: address first", "nowhere", "abc", 0ns,
                "Multicast Address nowhere could not be converted to an IP"},
           Case{"port no number", "", "abc", 0ns, ""},
           Case{"port with junk", "", "19999x", 0ns, ""},
           Case{"negative delay", "", "", -1ms, ""},
       }) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.MulticastAddress = c.address;
    s.Port = c.port;
    s.Delay = c.delay;
    auto [pd, err] = initialize(s);
    EXPECT_TRUE(pd);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Text().empty());
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
  }
}

TEST(DiscoveredText, PrintsAddressAndPayload) {
  EXPECT_EQ((Discovered{"10.201.0.2", B("camera 1")}).String(), "address: 10.201.0.2, payload: camera 1");
  EXPECT_EQ((Discovered{"fe80::1%rig1", {}}).String(), "address: fe80::1%rig1, payload: ");
}


// ---- runs over a network of the test's own -----------------------------

IPNet Net(const char* text, int prefix) { return {ParseIP(text), prefix}; }

// A host with loopback, two Ethernet ports (eth0 with both families), one
// port that is down and one with a link-local IPv6 address only.
std::vector<Interface> Host() {
  constexpr unsigned kEther = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
  return {{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {Net("127.0.0.1", 8), Net("::1", 128)}},
          {2, "eth0", kEther, {Net("10.0.0.1", 24), Net("fe80::1", 64)}},
          {3, "eth1", kEther, {Net("10.0.1.1", 24)}},
          {4, "down0", IFF_BROADCAST | IFF_MULTICAST, {Net("10.0.2.1", 24)}},
          {5, "v6only", kEther, {Net("fe80::5", 64)}}};
}

std::map<std::string, std::string> ByHost(const std::vector<Discovered>& v) {
  std::map<std::string, std::string> m;
  for (const auto& d : v) EXPECT_TRUE(m.emplace(d.Address, Text(d.Payload)).second) << d.Address;
  return m;
}

// One run on its own thread over a FakeNetwork. Unless a test says
// otherwise it announces once, waits an hour and has no time limit, so
// that it ends exactly when the test stops it.
class Engine : public ::testing::Test {
 protected:
  std::shared_ptr<FakeNetwork> net = FakeNetwork::Make(Host());
  NotifyLog log;
  StopChan stop = StopChan::Make();
  std::future<Result<std::vector<Discovered>>> run;

  // A new network and an empty log, for the next case of a table.
  void Fresh() {
    net = FakeNetwork::Make(Host());
    std::lock_guard lk(log.mu);
    log.all.clear();
    log.over = false;
    log.late = 0;
  }
  Settings Base() {
    Settings s;
    s.Payload = B("camera-01");
    s.Delay = 1h;
    s.TimeLimit = -1ns;
    return s;
  }
  // Starts the run; true once its listener has opened its socket.
  bool Start(Settings s) {
    s.Net = net;
    s.StopChan = stop;
    s.Notify = log.Notify();
    run = std::async(std::launch::async, [s] { return Discover(s); });
    return net->WaitListening();
  }
  // Stops the run and waits for its result; Notify must be silent after.
  Result<std::vector<Discovered>> Finish() {
    stop.Send();
    auto r = run.get();
    log.over = true;
    EXPECT_EQ(net->OpenConns(), 0) << "a socket of the run outlived it";
    return r;
  }
  // Waits until Notify has seen payload, and so every datagram delivered
  // before it: the listener reads its socket in order.
  bool Heard(std::string_view payload) {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard lk(log.mu);
        for (const auto& d : log.all)
          if (Text(d.Payload) == payload) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void Deliver(std::string_view from, std::string_view payload, int ifindex = 2) {
    EXPECT_TRUE(net->Deliver(from, B(payload), ifindex)) << from;
  }
  void TearDown() override {
    // A test that failed midway still ends its run.
    stop.Close();
    if (run.valid()) run.wait();
  }
};

TEST_F(Engine, JoinsHearsAndAnnouncesWhereItShould) {
  struct Case {
    const char* name;
    IPVersion version;
    std::vector<std::string> joined;  // where the group can be heard
    std::vector<int> sent_on;         // where it can be broadcast
    const char* group;
    std::vector<std::pair<std::string, int>> peers;  // source, arrival interface
    std::map<std::string, std::string> found;
  };
  for (const Case& c : {
           Case{"IPv4", IPv4, {"eth0", "eth1"}, {2, 3}, kGroup4,
                {{"10.0.0.7", 2}, {"10.0.1.9", 3}},
                {{"10.0.0.7", "10.0.0.7 first"}, {"10.0.1.9", "10.0.1.9 first"}}},
           Case{"IPv6", IPv6, {"eth0", "v6only"}, {2, 5}, kGroup6,
                {{"fe80::7%eth0", 2}, {"fe80::9%v6only", 5}},
                {{"fe80::7%eth0", "fe80::7%eth0 first"}, {"fe80::9%v6only", "fe80::9%v6only first"}}},
       }) {
    SCOPED_TRACE(c.name);
    Fresh();
    Settings s = Base();
    s.IPVersion = c.version;
    ASSERT_TRUE(Start(s));
    EXPECT_EQ(net->Joined(), c.joined);
    // Every datagram is told; only a host's first payload is kept.
    for (const auto& [from, ifindex] : c.peers) Deliver(from, from + " first", ifindex);
    for (const auto& [from, ifindex] : c.peers) Deliver(from, from + " again", ifindex);
    ASSERT_TRUE(Heard(c.peers.back().first + " again"));
    auto r = Finish();
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(ByHost(r.value), c.found);
    EXPECT_EQ(log.Count(), 2 * c.peers.size()) << "its own announcements were told";
    EXPECT_EQ(log.late, 0);
    // One announcement at the start, one as the run ends, each on every
    // interface that can broadcast, in the list's order.
    std::vector<int> on;
    for (const auto& sent : net->SentSoFar()) {
      on.push_back(sent.ifindex);
      EXPECT_EQ(Text(sent.payload), "camera-01");
      EXPECT_EQ(sent.ttl, 2);
      EXPECT_EQ(IPString(sent.dst.ip), c.group);
      EXPECT_EQ(sent.dst.port, kPort);
    }
    std::vector<int> want = c.sent_on;
    want.insert(want.end(), c.sent_on.begin(), c.sent_on.end());
    EXPECT_EQ(on, want);
  }
}

// Callbacks are optional: a run that asks for none (no Notify, no hook)
// hears its peers all the same, and ends by its limit.
TEST_F(Engine, ARunWithoutCallbacksHearsItsPeers) {
  Settings s;
  s.Payload = B("camera-01");
  s.Net = net;
  s.Limit = 2;
  s.Delay = 10ms;
  s.TimeLimit = 10s;
  run = std::async(std::launch::async, [s] { return Discover(s); });
  ASSERT_TRUE(net->WaitListening());
  Deliver("10.0.0.7", "camera-07");
  Deliver("10.0.0.8", "camera-08");
  auto r = run.get();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ByHost(r.value), (std::map<std::string, std::string>{{"10.0.0.7", "camera-07"}, {"10.0.0.8", "camera-08"}}));
}

TEST_F(Engine, PayloadFuncMakesEachAnnouncementOnItsBeat) {
  Settings s = Base();
  int calls = 0;
  s.PayloadFunc = [&calls] { return B("camera-" + std::to_string(++calls)); };
  ASSERT_TRUE(Start(s));
  ASSERT_TRUE(net->WaitSent(2));
  auto r = Finish();
  ASSERT_FALSE(r.err) << r.err.Text();
  std::vector<std::string> payloads;
  for (const auto& sent : net->SentSoFar()) payloads.push_back(Text(sent.payload));
  // Called once per announcement, not per interface; the hour's wait is
  // cut short by the stop, which is followed by one last announcement.
  EXPECT_EQ(payloads, (std::vector<std::string>{"camera-1", "camera-1", "camera-2", "camera-2"}));
}

// Announce-only: the same announcements, yet nothing listens, so what
// arrives meanwhile is never read, told or kept.
TEST_F(Engine, AnAnnounceOnlyRunSendsAsAlwaysAndListensNowhere) {
  Settings s = Base();
  s.DisableListen = true;
  s.Net = net;
  s.StopChan = stop;
  s.Notify = log.Notify();
  run = std::async(std::launch::async, [s] { return Discover(s); });
  ASSERT_TRUE(net->WaitSent(2));
  EXPECT_FALSE(net->Deliver("10.0.0.7", B("camera-07"), 2)) << "a socket listened";
  EXPECT_TRUE(net->Joined().empty());
  auto r = Finish();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(log.Count(), 0u);
  std::vector<int> on;
  for (const auto& sent : net->SentSoFar()) {
    on.push_back(sent.ifindex);
    EXPECT_EQ(Text(sent.payload), "camera-01");
  }
  EXPECT_EQ(on, (std::vector<int>{2, 3, 2, 3}));
}

TEST_F(Engine, NeverCountsItselfUnlessAllowed) {
  struct Case {
    const char* name;
    const char* from;
    bool gained;      // the address becomes the host's own just before
    bool with_allow;  // a peer when AllowSelf is set
  };
  const Case cases[] = {
      {"an address of the host", "10.0.1.1", false, true},
      {"loopback", "127.0.0.1", false, true},
      {"an address gained during the run", "10.0.0.50", true, true},
      {"the unspecified address", "0.0.0.0", false, false},
  };
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "AllowSelf" : "default");
    Fresh();
    Settings s = Base();
    s.AllowSelf = allow;
    ASSERT_TRUE(Start(s));
    for (const Case& c : cases) {
      if (c.gained) net->AddLocal(c.from);
      Deliver(c.from, c.name);
    }
    Deliver("10.0.0.99", "a peer");
    ASSERT_TRUE(Heard("a peer"));
    auto r = Finish();
    ASSERT_FALSE(r.err) << r.err.Text();
    auto found = ByHost(r.value);
    EXPECT_TRUE(found.contains("10.0.0.99"));
    for (const Case& c : cases) EXPECT_EQ(found.contains(c.from), allow && c.with_allow) << c.name;
  }
}

TEST_F(Engine, TheBudgetKeepsWhatFitsAndCountsTheRest) {
  struct Case {
    const char* name;
    std::size_t max_hosts, max_bytes;
    std::vector<std::pair<std::string, std::size_t>> hosts;  // source, payload bytes
    std::vector<std::string> kept;
    Dropped dropped;
  };
  const Case cases[] = {
      {"hosts", 3, 0, {{"10.0.0.11", 9}, {"10.0.0.12", 9}, {"10.0.0.13", 9}, {"10.0.0.14", 9}, {"10.0.0.15", 9}},
       {"10.0.0.11", "10.0.0.12", "10.0.0.13"}, {2, 3, 27}},
      // Short texts fit whatever the bytes left; longer ones while they fit.
      {"bytes", 0, 1000, {{"10.0.0.11", 600}, {"10.0.0.12", 600}, {"10.0.0.13", 10}, {"10.0.0.14", 300},
                          {"10.0.0.15", 300}},
       {"10.0.0.11", "10.0.0.13", "10.0.0.14"}, {2, 3, 1200}},
      {"room for all", 10, 0, {{"10.0.0.11", 9}, {"10.0.0.12", 9}}, {"10.0.0.11", "10.0.0.12"}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Settings s = Base();
    s.MaxHosts = c.max_hosts;
    s.MaxPayloadBytes = c.max_bytes;
    std::vector<Dropped> told;
    s.OnDropped = [&told](const Dropped& d) { told.push_back(d); };
    ASSERT_TRUE(Start(s));
    auto payload = [](const std::string& from, std::size_t n) {
      std::string p = from + "#";
      p.resize(n, 'x');
      return p;
    };
    for (const auto& [from, n] : c.hosts) Deliver(from, payload(from, n));
    // A refused host stays refused.
    Deliver(c.hosts.back().first, payload(c.hosts.back().first, c.hosts.back().second));
    Deliver(c.kept.front(), "last");
    ASSERT_TRUE(Heard("last"));
    auto r = Finish();
    ASSERT_FALSE(r.err) << r.err.Text();
    std::vector<std::string> kept;
    for (const auto& d : r.value) kept.push_back(d.Address);
    EXPECT_EQ(kept, c.kept);
    const bool any = c.dropped.hosts != 0;
    ASSERT_EQ(told.size(), any ? 1u : 0u) << "OnDropped once, and only for a drop";
    if (any) {
      EXPECT_EQ(told[0].hosts, c.dropped.hosts);
      EXPECT_EQ(told[0].datagrams, c.dropped.datagrams);
      EXPECT_EQ(told[0].bytes, c.dropped.bytes);
    }
  }
}

TEST_F(Engine, ALimitEndsTheRunAtThatManyHosts) {
  Settings s = Base();
  s.Limit = 2;
  s.Delay = 10ms;
  ASSERT_TRUE(Start(s));
  // The listener stops at the second host: the third is never read.
  Deliver("10.0.0.11", "one");
  Deliver("10.0.0.12", "two");
  (void)net->Deliver("10.0.0.13", B("three"), 2);  // the listener may be gone
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the run did not end at its limit";
  auto r = run.get();
  log.over = true;
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ByHost(r.value), (std::map<std::string, std::string>{{"10.0.0.11", "one"}, {"10.0.0.12", "two"}}));
  EXPECT_EQ(log.Count(), 2u);
  EXPECT_EQ(net->OpenConns(), 0);
}

TEST_F(Engine, AConfinedRunHearsAndAnnouncesOnlyOnItsInterfaces) {
  Settings s = Base();
  s.Interfaces = {"eth1"};
  ASSERT_TRUE(Start(s));
  EXPECT_EQ(net->Joined(), std::vector<std::string>{"eth1"});
  // Another socket of the host may have joined eth0: what arrives there
  // is not this run's.
  Deliver("10.0.0.7", "on eth0", 2);
  Deliver("10.0.1.9", "on eth1", 3);
  ASSERT_TRUE(Heard("on eth1"));
  auto r = Finish();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ByHost(r.value), (std::map<std::string, std::string>{{"10.0.1.9", "on eth1"}}));
  for (const auto& sent : net->SentSoFar()) EXPECT_EQ(sent.ifindex, 3);
}

// A listener that stops before the run (here its Notify fails) no longer
// goes unsaid: OnListenError tells why, once, as the run ends, and the run
// still announces and returns what was heard until then.
TEST_F(Engine, AListenerThatStopsEarlyIsToldOnceAndTheRunGoesOn) {
  for (const bool hooked : {true, false}) {
    SCOPED_TRACE(hooked ? "with OnListenError" : "without");
    auto n = FakeNetwork::Make(Host());
    auto st = StopChan::Make();
    Settings s = Base();
    s.Net = n;
    s.StopChan = st;
    auto seen = std::make_shared<std::atomic<int>>(0);
    s.Notify = [seen](const Discovered& d) {
      ++*seen;
      if (Text(d.Payload) == "bad") throw std::runtime_error("cannot take it");
    };
    std::vector<std::string> told;
    if (hooked) s.OnListenError = [&told](const Error& e) { told.push_back(e.Text()); };
    auto running = std::async(std::launch::async, [s] { return Discover(s); });
    ASSERT_TRUE(n->WaitListening());
    EXPECT_TRUE(n->Deliver("10.0.0.7", B("good"), 2));
    EXPECT_TRUE(n->Deliver("10.0.0.8", B("bad"), 2));
    for (int i = 0; i < 10000 && *seen < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(*seen, 2);
    st.Send();
    auto r = running.get();
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(ByHost(r.value), (std::map<std::string, std::string>{{"10.0.0.7", "good"}, {"10.0.0.8", "bad"}}));
    EXPECT_EQ(told, hooked ? std::vector<std::string>{"Notify failed: cannot take it"} : std::vector<std::string>{});
    EXPECT_EQ(n->OpenConns(), 0);
  }
}

TEST_F(Engine, ARunThatCannotStartSaysWhyAndOpensNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeNetwork&, Settings&)> set;
    std::string text;
  };
  const Case cases[] = {
      {"no interface list", [](FakeNetwork& n, Settings&) { n.listError = Error("netlink: permission denied"); },
       "netlink: permission denied"},
      {"no socket", [](FakeNetwork& n, Settings&) { n.openError = Error("socket: too many open files"); },
       "socket: too many open files"},
      {"only unknown interfaces", [](FakeNetwork&, Settings& s) { s.Interfaces = {"wlan9"}; },
       "no multicast interface found"},
      {"a failing PayloadFunc",
       [](FakeNetwork&, Settings& s) { s.PayloadFunc = []() -> Bytes { throw std::runtime_error("no text"); }; },
       "PayloadFunc failed: no text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = FakeNetwork::Make(Host());
    Settings s = Base();
    s.Net = n;
    c.set(*n, s);
    auto r = Discover(s);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), c.text);
    EXPECT_TRUE(r.value.empty());
    EXPECT_EQ(n->OpenConns(), 0);
    EXPECT_TRUE(n->SentSoFar().empty());
  }
}

TEST_F(Engine, AKeyedRunHearsOnlySealsOfItsRingAndSealsForEachInterface) {
  auto ring = [](std::uint8_t b) {
    auto r = KeyRing::Make(Bytes(kKeyBytes, b));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  };
  auto ours = ring(7), theirs = ring(8);
  Settings s = Base();
  s.Keys = ours;
  std::vector<Refused> told;
  s.OnRefused = [&told](const Refused& r) { told.push_back(r); };
  ASSERT_TRUE(Start(s));
  auto sealed = [](const std::shared_ptr<const KeyRing>& k, const char* for_ip, const char* text) {
    const Bytes d = k->Seal(ParseIP(for_ip), B(text));
    return std::string(d.begin(), d.end());
  };
  Deliver("10.0.0.7", sealed(ours, "10.0.0.7", "camera-07"));
  Deliver("10.0.0.8", "control-8");
  Deliver("10.0.0.9", sealed(theirs, "10.0.0.9", "camera-09"));
  Deliver("10.0.0.10", sealed(ours, "10.0.0.7", "camera-07"));
  Deliver("10.0.1.12", sealed(ours, "10.0.1.12", "camera-12"), 3);
  ASSERT_TRUE(Heard("camera-12"));
  auto r = Finish();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ByHost(r.value), (std::map<std::string, std::string>{{"10.0.0.7", "camera-07"},
                                                                  {"10.0.1.12", "camera-12"}}));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].noSeal, 1u);
  EXPECT_EQ(told[0].unknownKey, 1u);
  EXPECT_EQ(told[0].wrongAddress, 1u);
  EXPECT_EQ(told[0].Total(), 3u);
  // Each announcement is sealed for the address its interface sends from,
  // as the network tells it: one at the start and one at the end on each.
  std::vector<int> on;
  for (const auto& sent : net->SentSoFar()) {
    on.push_back(sent.ifindex);
    auto view = ParseSealed(sent.payload);
    ASSERT_TRUE(view);
    EXPECT_EQ(IPString(view->address), sent.ifindex == 2 ? "10.0.0.1" : "10.0.1.1");
    EXPECT_EQ(Text(view->text), "camera-01");
    EXPECT_TRUE(ours->Verify(view->keyId, view->body, view->tag));
  }
  EXPECT_EQ(on, (std::vector<int>{2, 3, 2, 3}));
}

// Forged seals (the rig's key id, wrong tags) from many sources, short and
// long, beyond the verify budget and the host budget: they never take a
// host's place or void the scan, and the genuine peers after them are all
// heard. Unkeyed, the same datagrams are plain hosts, and the host budget
// drops them as ever.
TEST_F(Engine, ForgedSealsBeyondTheVerifyBudgetNeverCostTheRigItsScan) {
  auto made = KeyRing::Make(Bytes(kKeyBytes, 7));
  ASSERT_FALSE(made.err) << made.err.Text();
  const auto ours = made.value;
  auto sealed = [&](const std::string& ip, const std::string& text) {
    const Bytes d = ours->Seal(ParseIP(ip), B(text));
    return std::string(d.begin(), d.end());
  };
  auto forged = [&](const std::string& ip, std::size_t textBytes, int n) {
    std::string d = sealed(ip, "camera-" + std::string(textBytes, 'f'));
    d[d.size() - 1 - n % kSealTagBytes] ^= static_cast<char>(1 + n % 255);
    return d;
  };
  const std::vector<std::string> genuine = {"10.0.0.201", "10.0.0.202", "10.0.0.203"};
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    Fresh();
    Settings s = Base();
    s.MaxHosts = 3;
    if (keyed) {
      s.Keys = ours;
      // Room for one long verification a second.
      s.MaxVerifyBytes = 2000;
    }
    std::vector<Dropped> dropped;
    std::vector<Refused> refused;
    s.OnDropped = [&dropped](const Dropped& d) { dropped.push_back(d); };
    s.OnRefused = [&refused](const Refused& r) { refused.push_back(r); };
    ASSERT_TRUE(Start(s));
    int n = 0;
    for (int j = 11; j <= 50; ++j) {
      const std::string from = "10.0.0." + std::to_string(j);
      Deliver(from, forged(from, 0, n++));     // short: verified, refused
      Deliver(from, forged(from, 1000, n++));  // long: beyond the budget
    }
    for (int k = 0; k < 40; ++k) Deliver("10.0.0.100", forged("10.0.0.100", 1000, n++));  // one source's
    if (keyed) {
      for (const std::string& g : genuine) Deliver(g, sealed(g, "camera-" + g));
      ASSERT_TRUE(Heard("camera-" + genuine.back()));
    } else {
      Deliver("10.0.0.11", "last");
      ASSERT_TRUE(Heard("last"));
    }
    auto r = Finish();
    ASSERT_FALSE(r.err) << r.err.Text();
    if (!keyed) {
      EXPECT_EQ(r.value.size(), 3u);
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].hosts, 38u);
      continue;
    }
    std::map<std::string, std::string> want;
    for (const std::string& g : genuine) want[g] = "camera-" + g;
    EXPECT_EQ(ByHost(r.value), want);
    EXPECT_TRUE(dropped.empty()) << dropped[0].hosts << " hosts dropped";
    ASSERT_EQ(refused.size(), 1u);
    // Every short forgery was verified; of the 80 long ones only what the
    // budget pays for, one a second (so 40 are left unverified unless the
    // test took 40 s).
    EXPECT_GE(refused[0].badTag, 40u);
    EXPECT_GE(refused[0].unverified, 40u);
    EXPECT_EQ(refused[0].badTag + refused[0].unverified, 120u);
    EXPECT_EQ(refused[0].Total(), 120u);
  }
}

}  // namespace
}  // namespace discovery
