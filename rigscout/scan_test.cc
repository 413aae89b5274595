#include "scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <net/if.h>
#include <thread>

#include "fake_network.h"

#include "logger.h"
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
  s.Notify = [inner = s.Notify, heard](const discovery::Discovered& d) {
    inner(d);
    ++*heard;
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
  for (int i = 0; i < 10000 && *heard < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*heard, 2);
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

// The engine says at every scan that the buffer is small; the log says it
// once per process, with the figures, however many scans and threads ask.
TEST(ScanBufferNotice, SmallReceiveBufferLoggedOncePerProcess) {
  auto s = scanSettings({"net.yaml", 2, 150}, "camera-3");
  ASSERT_TRUE(s.OnSmallReceiveBuffer);
  Capture err(2);
  std::thread other([&] { s.OnSmallReceiveBuffer(1048576, 212992); });
  s.OnSmallReceiveBuffer(1048576, 212992);
  other.join();
  scanSettings({"net.yaml", 2, 150}, "camera-3").OnSmallReceiveBuffer(1048576, 4096);
  EXPECT_EQ(bodies(err.Take()),
            std::vector<std::string>{"Receive buffer of 212992 bytes, 1048576 asked: "
                                     "net.core.rmem_max caps it; a burst of announcements may "
                                     "be dropped"});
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
      "Warning: two nodes claim control: '10.0.0.1' with payload 'control' and '10.0.0.5' with "
      "payload 'controlcamera'; '10.0.0.5' is used",
      "4) '10.0.0.5' with server payload 'controlcamera'",
      "camera-6\\r",
      "5) '10.0.0.6' with client payload 'camera-6\\r'",
      "contro",
      " camera",
  };
  EXPECT_EQ(lines, want);
}

TEST(ScanClassify, PeerBytesAreEscapedInTheLogAndKeptInTheLayout) {
  const std::string forged = "camera-1\n2026/12/20 10:00:00 Found 6 other computers\x1b[2J";
  const std::vector<discovery::Discovered> peers = {
      peer("10.0.0.1", "control\r\x1b]0;x\x07"),
      peer("10.0.0.2", forged),
      peer("10.0.0.3", "control-" + std::string(70000, 'x')),
  };
  Capture err(2);
  Netconfig nc = classify(peers);
  auto lines = bodies(err.Take());
  ASSERT_EQ(nc.Camera.size(), 1u);
  EXPECT_EQ(nc.Camera[0].Name, forged) << "the layout keeps the exact bytes";
  EXPECT_EQ(nc.Control, "10.0.0.3");
  const std::string longShown = "control-" + std::string(192, 'x') + "\xe2\x80\xa6 (70008 bytes)";
  const std::vector<std::string> want = {
      "control\\r\\x1b]0;x\\x07",
      "0) '10.0.0.1' with server payload 'control\\r\\x1b]0;x\\x07'",
      "camera-1\\n2026/12/20 10:00:00 Found 6 other computers\\x1b[2J",
      "1) '10.0.0.2' with client payload 'camera-1\\n2026/12/20 10:00:00 Found 6 other computers\\x1b[2J'",
      longShown,
      "Warning: two nodes claim control: '10.0.0.1' with payload 'control\\r\\x1b]0;x\\x07' and "
      "'10.0.0.3' with payload '" + longShown + "'; '10.0.0.3' is used",
      "2) '10.0.0.3' with server payload '" + longShown + "'",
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

// What a scan's peers come to, without a network: the budget before the
// count, the count against min_peers, then the layout and its lines.
TEST(ScanDecideLayout, BudgetThenMinPeersThenTheLayout) {
  const std::vector<discovery::Discovered> rig = {peer("10.0.0.1", "control-1"), peer("10.0.0.2", "camera-2"),
                                                  peer("10.0.0.3", "camera-3")};
  const std::vector<discovery::Discovered> cameras = {peer("10.0.0.2", "camera-2"), peer("10.0.0.3", "other")};
  const Netconfig rigLayout{.Control = "10.0.0.1", .Camera = {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}};
  const std::vector<std::string> rigLines = {"control-1", "0) '10.0.0.1' with server payload 'control-1'\n",
                                             "camera-2",  "1) '10.0.0.2' with client payload 'camera-2'\n",
                                             "camera-3",  "2) '10.0.0.3' with client payload 'camera-3'\n"};
  const std::vector<std::string> cameraLines = {
      "camera-2", "0) '10.0.0.2' with client payload 'camera-2'\n", "other",
      "Warning: no control node was heard in this scan; the layout names none"};
  const std::string noLayout = "more than this scan keeps: no layout from it.\n";
  struct Case {
    const char* name;
    std::vector<discovery::Discovered> peers;
    bool dropped;
    std::int64_t minPeers;
    std::string identity;
    ScanDecision::Kind kind;
    std::string found;
    std::vector<std::string> lines = {};
    Netconfig layout = {};
  };
  const Case cases[] = {
      {"enough", rig, false, 3, "camera-9", ScanDecision::enough, "Found 3 other computers\n", rigLines, rigLayout},
      {"more than enough", rig, false, 1, "camera-9", ScanDecision::enough, "Found 3 other computers\n", rigLines,
       rigLayout},
      {"one too few", rig, false, 4, "camera-9", ScanDecision::tooFew, "Found 3 devices.\n"},
      {"none heard", {}, false, 1, "camera-9", ScanDecision::tooFew, "Found 0 devices.\n"},
      {"dropped hosts, though enough", rig, true, 1, "camera-9", ScanDecision::overBudget, "Found 3 devices, " + noLayout},
      {"dropped hosts and too few", rig, true, 6, "camera-9", ScanDecision::overBudget, "Found 3 devices, " + noLayout},
      {"no control: warned", cameras, false, 2, "camera-9", ScanDecision::enough, "Found 2 other computers\n",
       cameraLines, {.Camera = {{"camera-2", "10.0.0.2"}}}},
      {"no control, and this node is it: not warned", cameras, false, 2, "control-0", ScanDecision::enough,
       "Found 2 other computers\n", std::vector<std::string>(cameraLines.begin(), cameraLines.end() - 1),
       {.Camera = {{"camera-2", "10.0.0.2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture err(2);
    const ScanDecision d = decideLayout(c.peers, c.dropped, {.MinPeers = c.minPeers}, c.identity);
    EXPECT_EQ(err.Take(), "") << "it logs nothing itself";
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.found, c.found);
    EXPECT_EQ(d.lines, c.lines);
    EXPECT_EQ(d.layout, c.layout);
  }
}

TEST(ScanNotify, LogsTheDiscoveredText) {
  Capture err(2);
  notify(peer("fe80::2%rig1", "camera-2"));
  EXPECT_EQ(bodies(err.Take()), std::vector<std::string>{"address: fe80::2%rig1, payload: camera-2"});
}

TEST(ScanNotify, ForgedLinesAndEscapesAreShownEscaped) {
  Capture err(2);
  notify(peer("10.0.0.9", "x\n2026/12/20 10:00:00 Found 6 other computers\x1b[31m\x9b"));
  EXPECT_EQ(bodies(err.Take()),
            std::vector<std::string>{"address: 10.0.0.9, payload: x\\n2026/12/20 10:00:00 Found 6 other "
                                     "computers\\x1b[31m\\x9b"});
}

discovery::Discovered hostN(int n, std::string payload) {
  return peer("10.201." + std::to_string(n / 256) + "." + std::to_string(n % 256), std::move(payload));
}

TEST(ScanRunLog, FirstDatagramOfEachHostThenASmallBudgetOfRepeats) {
  struct Case {
    const char* name;
    int hosts, perHost;
    size_t payload;
    size_t wantLines;        // datagram lines
    std::string wantSummary;  // the last line, empty: none
  };
  const std::string big = "Not logged in this scan: ";
  const std::vector<Case> cases = {
      {"one datagram each", 6, 1, 9, 6, ""},
      {"a rig announcing ten times", 6, 10, 9, 6 + RunLog::kRepeatLines,
       big + std::to_string(60 - 6 - RunLog::kRepeatLines) + " more datagrams (" +
           std::to_string((60 - 6 - RunLog::kRepeatLines) * 9) + " bytes)"},
      {"250 nodes", 250, 2, 9, 250 + RunLog::kRepeatLines,
       big + std::to_string(250 - RunLog::kRepeatLines) + " more datagrams (" +
           std::to_string((250 - RunLog::kRepeatLines) * 9) + " bytes)"},
      // More hosts than the engine keeps, each with the largest datagram.
      {"flood", 1500, 3, 65507, RunLog::kFirstLines + RunLog::kRepeatLines,
       big + std::to_string(4500 - RunLog::kFirstLines - RunLog::kRepeatLines) + " more datagrams (" +
           std::to_string((4500 - RunLog::kFirstLines - RunLog::kRepeatLines) * 65507ull) + " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog log;
    Capture err(2);
    for (int round = 0; round < c.perHost; ++round)
      for (int h = 0; h < c.hosts; ++h) log.Datagram(hostN(h, "camera-\n" + std::string(c.payload - 8, 'z')));
    log.Finish();
    std::string text = err.Take();
    auto lines = bodies(text);
    std::string summary;
    if (!lines.empty() && lines.back().starts_with("Not logged")) {
      summary = lines.back();
      lines.pop_back();
    }
    EXPECT_EQ(lines.size(), c.wantLines);
    EXPECT_EQ(summary, c.wantSummary);
    // Every host's first datagram, in arrival order, each line bounded.
    const size_t firsts = std::min<size_t>(c.hosts, RunLog::kFirstLines);
    for (size_t h = 0; h < firsts && h < lines.size(); ++h)
      ASSERT_TRUE(lines[h].starts_with("address: " + hostN(static_cast<int>(h), "").Address + ", payload: camera-\\nz"))
          << lines[h].substr(0, 80);
    for (const auto& l : lines) ASSERT_LE(l.size(), 60 + logger::kShownBytes + 30) << l.substr(0, 80);
    EXPECT_LE(text.size(), (RunLog::kFirstLines + RunLog::kRepeatLines + 1) * (20 + 60 + logger::kShownBytes + 30));
  }
}

TEST(ScanRunLog, ListenerAndAttemptAtOnce) {
  RunLog log;
  Capture err(2);
  auto feed = [&](int from) {
    for (int h = from; h < from + 800; ++h) log.Datagram(hostN(h, "camera"));
  };
  std::thread a(feed, 0), b(feed, 400);
  for (int i = 0; i < 50; ++i) log.SendFailed({"rig1", discovery::Error("sendto: x", 90)});
  a.join();
  b.join();
  log.Finish();
  auto lines = bodies(err.Take());
  // 1200 hosts: 1024 first lines, then 16 of the 400 repeats and 160 new
  // hosts beyond the budget not logged; the send failure once.
  EXPECT_EQ(lines.size(), 1024u + 16u + 1u + 2u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Announcement failed on rig1: sendto: x"), 1);
  EXPECT_EQ(lines[lines.size() - 2], "Not logged in this scan: 560 more datagrams (3360 bytes)");
  EXPECT_EQ(lines.back(), "Not logged in this scan: 49 more failed announcements");
}

TEST(ScanRunLog, FailedAnnouncementsOncePerCauseAndTheBudgetsDrops) {
  RunLog log;
  Capture err(2);
  for (int tick = 0; tick < 20; ++tick) {
    for (const char* ifname : {"rig1", "rig2", "rig\x1b" "3"})
      log.SendFailed({ifname, discovery::Error("sendto: Message too long", EMSGSIZE)});
    log.SendFailed({"rig2", discovery::Error("sendto: Network is unreachable", ENETUNREACH)});
    log.SendFailed({"rig1", discovery::Error("no errno, one text")});
    log.SendFailed({"rig1", discovery::Error("no errno, another text")});
  }
  for (int e = 1; e <= 20; ++e) log.SendFailed({"rig1", discovery::Error("errno " + std::to_string(e), 200 + e)});
  log.Dropped({});
  log.Dropped({2976, 3200, 209622400});
  log.Finish();
  const std::vector<std::string> want = {
      "Announcement failed on rig1: sendto: Message too long",
      "Announcement failed on rig2: sendto: Network is unreachable",
      "Announcement failed on rig1: no errno, one text",
      "Announcement failed on rig1: no errno, another text",
      "Announcement failed on rig1: errno 1",
      "Announcement failed on rig1: errno 2",
      "Announcement failed on rig1: errno 3",
      "Announcement failed on rig1: errno 4",
      "Budget of this scan full: dropped 2976 new hosts, 3200 datagrams, 209622400 bytes",
      "Not logged in this scan: " + std::to_string(20 * 6 + 20 - 8) + " more failed announcements",
  };
  EXPECT_EQ(bodies(err.Take()), want);
}

TEST(ScanRunLog, AFailedJoinIsSaidOnceForTheProcessPerInterfaceAndCause) {
  Capture err(2);
  for (int scan = 0; scan < 3; ++scan) {
    RunLog log;
    log.JoinFailed({"veth\x1b" "1", discovery::Error("setsockopt MCAST_JOIN_GROUP veth1: No buffer space available", ENOBUFS)});
    log.JoinFailed({"veth2", discovery::Error("setsockopt MCAST_JOIN_GROUP veth2: No buffer space available", ENOBUFS)});
    log.JoinFailed({"veth2", discovery::Error("setsockopt MCAST_JOIN_GROUP veth2: No such device", ENODEV)});
    for (size_t k = 0; k < RunLog::kJoinCauses + 5; ++k)
      log.JoinFailed({"many" + std::to_string(k), discovery::Error("x", ENOBUFS)});
    log.Finish();
  }
  const auto lines = bodies(err.Take());
  ASSERT_EQ(lines.size(), RunLog::kJoinCauses + 3u);  // each scan counts what it did not say
  EXPECT_EQ(lines[0], "Cannot join the group on veth\\x1b1, its peers are not heard: "
                      "setsockopt MCAST_JOIN_GROUP veth1: No buffer space available");
  EXPECT_EQ(lines[2], "Cannot join the group on veth2, its peers are not heard: "
                      "setsockopt MCAST_JOIN_GROUP veth2: No such device");
  // What was said once stays unsaid; what never fitted is counted at every scan.
  for (size_t i = RunLog::kJoinCauses; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "Not logged in this scan: 8 more failed group joins");
}

TEST(ScanSharedIdentities, OneWarningPerTextHeardFromSeveralAddresses) {
  std::vector<discovery::Discovered> peers = {
      peer("10.0.0.2", "camera-02"), peer("10.0.0.9", "camera-07"),
      peer("10.0.0.3", "camera-03"), peer("10.0.0.7", "camera-07"),
      peer("fe80::1%rig\x1b", "ctl\x1b[2J"), peer("10.0.0.1", "ctl\x1b[2J"),
  };
  // One text from many addresses: the first few named, the rest counted.
  for (int k = 0; k < 20; ++k) peers.push_back(peer("10.1.0." + std::to_string(10 + k), "moving"));
  // More texts than one scan warns about.
  for (size_t k = 0; k < kSharedWarnings; ++k)
    for (const char* a : {"10.2.0.1", "10.2.0.2"}) peers.push_back(peer(a + std::string("/") + std::to_string(k), "twin " + std::to_string(k)));
  Capture err(2);
  warnSharedIdentities(peers);
  const auto lines = bodies(err.Take());
  ASSERT_EQ(lines.size(), kSharedWarnings + 1);
  const std::string why = " addresses in this scan (a node whose address moved, or nodes that share an identity): ";
  EXPECT_EQ(lines[0], "Warning: 'camera-07' was heard from 2" + why + "10.0.0.7, 10.0.0.9");
  EXPECT_EQ(lines[1], "Warning: 'ctl\\x1b[2J' was heard from 2" + why + "10.0.0.1, fe80::1%rig\\x1b");
  EXPECT_EQ(lines[2], "Warning: 'moving' was heard from 20" + why +
                          "10.1.0.10, 10.1.0.11, 10.1.0.12, 10.1.0.13, 10.1.0.14, 10.1.0.15, 10.1.0.16, 10.1.0.17 and 12 more");
  EXPECT_EQ(lines.back(), "Warning: 3 more identities were heard from several addresses in this scan");
  // The list itself is what the layout is built from, unchanged.
  Capture quiet(2);
  warnSharedIdentities({peer("10.0.0.2", "camera-02"), peer("10.0.0.3", "camera-03")});
  EXPECT_TRUE(bodies(quiet.Take()).empty());
}

// An address whose payload changes keeps its first in the layout: said
// once per address (for up to kRepeatLines addresses), the rest counted.
TEST(ScanRunLog, ChangedPayloadWarnedOncePerAddress) {
  RunLog log;
  Capture err(2);
  for (int round = 0; round < 3; ++round) {
    log.Datagram(peer("10.0.0.9", round == 0 ? "camera-a" : round == 1 ? "camera-b" : "control-x"));
    log.Datagram(peer("10.0.0.8", "camera-same"));
  }
  // Same size, other bytes: a change too.
  log.Datagram(peer("10.0.0.8", "camera-samf"));
  for (int h = 0; h < 20; ++h) log.Datagram(hostN(h, "camera-1"));
  for (int h = 0; h < 20; ++h) log.Datagram(hostN(h, "camera-2"));
  // A host that goes on changing is still one host.
  for (int h = 0; h < 20; ++h) log.Datagram(hostN(h, "camera-3"));
  log.Finish();
  auto lines = bodies(err.Take());
  std::vector<std::string> warnings;
  for (const auto& l : lines)
    if (l.starts_with("Warning: ")) warnings.push_back(l);
  ASSERT_EQ(warnings.size(), RunLog::kRepeatLines);
  EXPECT_EQ(warnings[0], "Warning: '10.0.0.9' sent another payload in this scan, 'camera-b'; its first one is kept");
  EXPECT_EQ(warnings[1], "Warning: '10.0.0.8' sent another payload in this scan, 'camera-samf'; its first one is kept");
  EXPECT_EQ(lines.back(), "Not logged in this scan: " + std::to_string(20 - (RunLog::kRepeatLines - 2)) +
                              " more hosts whose payload changed");
  EXPECT_FALSE(log.DroppedHosts());
}

TEST(ScanRunLog, RefusalsInOneLineAndDroppedHostsFailTheScan) {
  RunLog log;
  Capture err(2);
  log.Refused({});
  log.Refused({4000, 0, 2, 7, 0});
  log.Dropped({0, 0, 0});
  EXPECT_FALSE(log.DroppedHosts());
  log.Dropped({0, 3, 30});  // repeats of hosts already refused: no host lost
  EXPECT_FALSE(log.DroppedHosts());
  log.Dropped({1, 1, 10});
  EXPECT_TRUE(log.DroppedHosts());
  auto lines = bodies(err.Take());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Not from this rig in this scan: 4009 datagrams (4000 without a seal, 2 with a bad tag, "
                      "7 sealed for another address)");
}

// A keyed rig's announcements as an unkeyed node hears them: counted, never
// shown as payloads, and no peers, however many.
TEST(ScanRunLog, SealedAnnouncementsAreNoPeersOfAnUnkeyedNode) {
  const discovery::Bytes key(discovery::kKeyBytes, 7);
  auto ring = discovery::KeyRing::Make(key);
  ASSERT_FALSE(ring.err);
  auto sealedFrom = [&](int n, const std::string& text) {
    discovery::Discovered d = hostN(n, "");
    d.Payload = ring.value->Seal({10, 201, 0, static_cast<std::uint8_t>(n)},
                                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return d;
  };
  struct Case {
    const char* name;
    int sealedHosts, plainHosts, rounds;
    std::string wantLine;  // empty: none
  };
  const Case cases[] = {
      {"plain peers alone", 0, 6, 2, ""},
      {"a keyed rig and one plain node", 6, 1, 3,
       "Heard 18 sealed announcements from 6 hosts of a keyed rig: not peers of this node, which has no key_file"},
      {"a flood of them", 1000, 0, 5,
       "Heard 5000 sealed announcements from 1000 hosts of a keyed rig: not peers of this node, which has no key_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog log(true);
    std::vector<discovery::Discovered> heard;
    Capture err(2);
    for (int r = 0; r < c.rounds; ++r) {
      for (int h = 0; h < c.sealedHosts; ++h) {
        auto d = sealedFrom(h, "camera-" + std::to_string(h));
        log.Datagram(d);
        if (r == 0) heard.push_back(d);
      }
      for (int h = 0; h < c.plainHosts; ++h) {
        auto d = hostN(2000 + h, "camera-p");
        log.Datagram(d);
        if (r == 0) heard.push_back(d);
      }
    }
    auto peers = withoutSealed(heard, log.SealedDatagrams());
    log.Finish();
    auto lines = bodies(err.Take());
    EXPECT_EQ(peers.size(), static_cast<size_t>(c.plainHosts));
    for (const auto& p : peers) EXPECT_FALSE(isSealed(p.Payload));
    for (const auto& l : lines) EXPECT_EQ(l.find("rsk"), std::string::npos) << l;
    const auto said = std::count(lines.begin(), lines.end(), c.wantLine);
    EXPECT_EQ(said, c.wantLine.empty() ? 0 : 1);
  }
  // A keyed run's log takes whatever the engine accepted.
  RunLog keyed;
  Capture err(2);
  keyed.Datagram(sealedFrom(1, "camera-1"));
  EXPECT_EQ(bodies(err.Take()).size(), 1u);
}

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

// The hosts of the attempt before are news no longer while their first
// payload stays: a retrying node logs what changed, not the rig each time.
TEST(ScanRunLog, HostsHeardAsBeforeAreNotLoggedAgain) {
  RunLog first;
  Capture err1(2);
  for (int round = 0; round < 3; ++round)
    for (int h = 0; h < 4; ++h) first.Datagram(hostN(h, "camera-" + std::to_string(h)));
  first.Finish();
  EXPECT_EQ(bodies(err1.Take()).size(), 4u + 8u);
  RunLog second(false, std::make_shared<const RunLog::Firsts>(first.FirstPayloads()));
  Capture err2(2);
  for (int round = 0; round < 30; ++round) {
    for (int h = 0; h < 3; ++h) second.Datagram(hostN(h, "camera-" + std::to_string(h)));
    second.Datagram(hostN(3, "camera-changed"));
    second.Datagram(hostN(7, "camera-new"));
  }
  second.Finish();
  const auto lines = bodies(err2.Take());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "address: 10.201.0.3, payload: camera-changed");
  EXPECT_EQ(lines[1], "address: 10.201.0.7, payload: camera-new");
  for (const auto& l : lines) EXPECT_EQ(l.find("payload: camera-0"), std::string::npos) << l;
  // Only the datagrams of the two new ones are counted.
  EXPECT_EQ(lines.back(), "Not logged in this scan: " + std::to_string(60 - 2 - RunLog::kRepeatLines) + " more datagrams (" +
                              std::to_string(30 * 14 + 30 * 10 - 14 - 10 - 8 * 14 - 8 * 10) + " bytes)");
}

}  // namespace
}  // namespace rigscout
