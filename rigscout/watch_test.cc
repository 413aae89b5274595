#include "watch.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_network.h"
#include "logger.h"
#include "test_util.h"

namespace rigscout {
namespace {

using namespace std::chrono_literals;
using discovery::Discovered;
using Change = Membership::Change;

discovery::Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<Discovered> Peers(std::vector<std::pair<std::string, std::string>> list) {
  std::vector<Discovered> v;
  for (auto& [address, payload] : list) v.push_back({address, B(payload)});
  return v;
}

Change Join(std::string name, std::string at) { return {Change::join, std::move(name), std::move(at), {}}; }
Change Leave(std::string name, std::string at) { return {Change::leave, std::move(name), std::move(at), {}}; }
Change Move(std::string name, std::string from, std::string to) {
  return {Change::move, std::move(name), std::move(to), std::move(from)};
}

std::string Shown(const std::vector<Change>& changes) {
  std::string out;
  for (const auto& c : changes)
    out += std::string(c.kind == Change::join ? "join " : c.kind == Change::leave ? "leave " : "move ") + c.name +
           " " + c.from + ">" + c.address + "; ";
  return out;
}

// The join, leave and move rule, scan by scan: what each scan heard, what
// it changed, and the layout after it.
TEST(WatchMembership, JoinsLeavesAndMovesScanByScan) {
  struct Step {
    std::vector<std::pair<std::string, std::string>> heard;
    std::vector<Change> changes;
    Netconfig layout;
  };
  struct Case {
    const char* name;
    std::int64_t leaveAfter;
    std::vector<Step> steps;
  };
  const Netconfig empty;
  const Case cases[] = {
      {"joins in the scan that hears it, in the order heard",
       3,
       {{{{"10.0.0.2", "camera-2"}, {"10.0.0.9", "control"}, {"10.0.0.3", "camera-3"}},
         {Join("camera-2", "10.0.0.2"), Join("control", "10.0.0.9"), Join("camera-3", "10.0.0.3")},
         {"10.0.0.9", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}},
        {{{"10.0.0.3", "camera-3"}, {"10.0.0.9", "control"}, {"10.0.0.2", "camera-2"}},
         {},
         {"10.0.0.9", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}}}},
      {"leaves after leave_after missed scans in a row, not before",
       3,
       {{{{"10.0.0.2", "camera-2"}, {"10.0.0.3", "camera-3"}}, {Join("camera-2", "10.0.0.2"), Join("camera-3", "10.0.0.3")},
         {"", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}},
        {{{"10.0.0.2", "camera-2"}}, {}, {"", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}},
        {{{"10.0.0.2", "camera-2"}}, {}, {"", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}},
        {{{"10.0.0.2", "camera-2"}}, {Leave("camera-3", "10.0.0.3")}, {"", {{"camera-2", "10.0.0.2"}}}},
        {{}, {}, {"", {{"camera-2", "10.0.0.2"}}}}}},
      {"heard again before leave_after: the count starts over",
       2,
       {{{{"10.0.0.2", "camera-2"}}, {Join("camera-2", "10.0.0.2")}, {"", {{"camera-2", "10.0.0.2"}}}},
        {{}, {}, {"", {{"camera-2", "10.0.0.2"}}}},
        {{{"10.0.0.2", "camera-2"}}, {}, {"", {{"camera-2", "10.0.0.2"}}}},
        {{}, {}, {"", {{"camera-2", "10.0.0.2"}}}},
        {{}, {Leave("camera-2", "10.0.0.2")}, empty}}},
      {"leave_after 1: gone at the first scan that misses it; a node that left joins anew",
       1,
       {{{{"10.0.0.9", "control-a"}}, {Join("control-a", "10.0.0.9")}, {"10.0.0.9", {}}},
        {{}, {Leave("control-a", "10.0.0.9")}, empty},
        {{{"10.0.0.9", "control-a"}}, {Join("control-a", "10.0.0.9")}, {"10.0.0.9", {}}}}},
      {"a text heard from a new address while its old one was missed: moved, in place",
       3,
       {{{{"10.0.0.2", "camera-2"}, {"10.0.0.3", "camera-3"}}, {Join("camera-2", "10.0.0.2"), Join("camera-3", "10.0.0.3")},
         {"", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}},
        {{{"10.0.0.3", "camera-3"}, {"10.0.0.7", "camera-2"}},
         {Move("camera-2", "10.0.0.2", "10.0.0.7")},
         {"", {{"camera-3", "10.0.0.3"}, {"camera-2", "10.0.0.7"}}}}}},
      {"one text from two addresses both heard: two nodes, as the one-shot layout lists them",
       3,
       {{{{"10.0.0.2", "camera-x"}}, {Join("camera-x", "10.0.0.2")}, {"", {{"camera-x", "10.0.0.2"}}}},
        {{{"10.0.0.2", "camera-x"}, {"10.0.0.8", "camera-x"}},
         {Join("camera-x", "10.0.0.8")},
         {"", {{"camera-x", "10.0.0.2"}, {"camera-x", "10.0.0.8"}}}}}},
      {"another text from the same address: one leave and one join",
       3,
       {{{{"10.0.0.2", "camera-old"}}, {Join("camera-old", "10.0.0.2")}, {"", {{"camera-old", "10.0.0.2"}}}},
        {{{"10.0.0.2", "camera-new"}},
         {Leave("camera-old", "10.0.0.2"), Join("camera-new", "10.0.0.2")},
         {"", {{"camera-new", "10.0.0.2"}}}}}},
      {"nodes neither control nor camera are members outside the layout",
       1,
       {{{{"10.0.0.4", "printer"}}, {Join("printer", "10.0.0.4")}, empty}, {{}, {Leave("printer", "10.0.0.4")}, empty}}},
      {"two control nodes: as in a one-shot scan, the address that sorts last as text wins",
       3,
       {{{{"10.0.0.10", "control-a"}}, {Join("control-a", "10.0.0.10")}, {"10.0.0.10", {}}},
        {{{"10.0.0.10", "control-a"}, {"10.0.0.8", "control-b"}}, {Join("control-b", "10.0.0.8")}, {"10.0.0.8", {}}},
        {{{"10.0.0.10", "control-a"}, {"10.0.0.8", "control-b"}, {"10.0.0.9", "control-c"}},
         {Join("control-c", "10.0.0.9")},
         {"10.0.0.9", {}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Membership m(c.leaveAfter);
    int scan = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("scan " + std::to_string(++scan));
      const auto got = m.Scan(Peers(s.heard));
      EXPECT_EQ(got, s.changes) << Shown(got);
      EXPECT_EQ(m.Layout(), s.layout);
    }
  }
}

// A rig that keeps changing stays within the budget: nodes that left are
// forgotten, and when full the node missed longest makes room; when none
// was missed a newcomer is refused and counted.
TEST(WatchMembership, BoundedWhateverTheChurn) {
  Membership m(1000000);
  auto addr = [](size_t i) { return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); };
  size_t next = 0;
  // Many scans of whole new sets of addresses: none of them ever leaves by
  // the count, so only the bound keeps the record small.
  for (int scan = 0; scan < 6; ++scan) {
    std::vector<Discovered> peers;
    for (size_t i = 0; i < Membership::kMaxMembers; ++i) peers.push_back({addr(next++), B("camera-" + std::to_string(next))});
    const auto changes = m.Scan(peers);
    EXPECT_LE(m.Size(), Membership::kMaxMembers);
    EXPECT_EQ(m.TakeRefused(), 0u) << "older nodes, missed, make room";
    if (scan > 0) {
      EXPECT_EQ(changes.size(), 2 * Membership::kMaxMembers) << "each newcomer evicts one";
    }
  }
  // All heard in this scan: a newcomer has no room.
  std::vector<Discovered> full;
  for (size_t i = 0; i < Membership::kMaxMembers; ++i) full.push_back({addr(next++), B("camera-full")});
  (void)m.Scan(full);
  full.push_back({addr(next++), B("camera-late")});
  const auto changes = m.Scan(full);
  EXPECT_TRUE(changes.empty()) << Shown(changes);
  EXPECT_EQ(m.TakeRefused(), 1u);
  EXPECT_EQ(m.Size(), Membership::kMaxMembers);

  // Large texts: the bytes kept are bounded as well as the nodes.
  Membership big(1000000);
  const std::string large(60000, 'c');
  for (int scan = 0; scan < 4; ++scan) {
    std::vector<Discovered> peers;
    for (int i = 0; i < 30; ++i) peers.push_back({addr(next++), B("camera" + large)});
    (void)big.Scan(peers);
    EXPECT_LE(big.Size() * (large.size() + 6), Membership::kMaxMemberBytes);
  }
}

// ---- the loop, scan by scan, over a network of the test's own ----------

std::vector<discovery::Interface> Host() {
  constexpr unsigned kEther = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
  return {{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {{discovery::ParseIP("127.0.0.1"), 8}}},
          {2, "eth0", kEther, {{discovery::ParseIP("10.0.0.1"), 24}}}};
}

class WatchLoop : public ::testing::Test {
 protected:
  std::shared_ptr<discovery::FakeNetwork> net = discovery::FakeNetwork::Make(Host());
  testing::TempDir dir;
  std::string path = dir / "net.yaml";
  std::vector<std::string> told;  // what went to the service manager
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  discovery::StopChan stop;
  std::shared_ptr<std::atomic<size_t>> heard = std::make_shared<std::atomic<size_t>>(0);
  std::size_t maxHosts = 0;  // the engine's default
  Watcher watcher{{.env = {.NetcfgPath = path, .SendTime = 2, .SendInterval = 500, .LeaveAfter = 2},
                   .notify = [this](const std::string& t) { told.push_back(t); },
                   .adjust =
                       [this](discovery::Settings& s) {
                         // Ends when the test has delivered its datagrams and
                         // the listener has taken them all.
                         s.Net = net;
                         s.StopChan = stop;
                         s.Delay = 1h;
                         s.TimeLimit = -1ns;
                         s.MaxHosts = maxHosts;
                         auto inner = s.Notify;
                         s.Notify = [inner, h = heard](const Discovered& d) {
                           inner(d);
                           ++*h;
                         };
                       },
                   .now = [this] { return clock; }}};

  // Runs one scan (First or Next) that hears peers; returns its result and
  // the log it wrote.
  // expect: how many of them the listener takes (all, unless the budget
  // drops some).
  std::pair<bool, std::string> Scan(bool first, const std::vector<std::pair<std::string, std::string>>& peers,
                                    std::size_t expect = SIZE_MAX) {
    if (expect == SIZE_MAX) expect = peers.size();
    stop = discovery::StopChan::Make();
    *heard = 0;
    testing::Capture err(2);
    auto run = std::async(std::launch::async, [&] { return first ? watcher.First("camera-self") : watcher.Next("camera-self"); });
    if (net->openError) return {run.get(), err.Take()};
    EXPECT_TRUE(net->WaitListening());
    for (const auto& [from, payload] : peers) EXPECT_TRUE(net->Deliver(from, B(payload), 2)) << from;
    for (int i = 0; i < 10000 && *heard < expect; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(*heard, expect);
    stop.Send();
    const bool ok = run.get();
    return {ok, err.Take()};
  }
  static std::vector<std::pair<std::string, std::string>> Rig(int cameras) {
    std::vector<std::pair<std::string, std::string>> v{{"10.0.0.100", "control-1"}};
    for (int i = 0; i < cameras; ++i) v.push_back({"10.0.0." + std::to_string(10 + i), "camera-" + std::to_string(i)});
    return v;
  }
  Netconfig File() { return parseLayout(testing::readFile(path)).value; }
  struct stat Stat() {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  }
  size_t Count(std::string_view what) {
    size_t n = 0;
    for (const auto& t : told) n += t.find(what) != std::string::npos;
    return n;
  }
};

TEST_F(WatchLoop, FirstLayoutThenJoinLeaveAndSilenceWhileSteady) {
  // Fewer than the one-shot rule needs: no file, not ready.
  auto [ok, log] = Scan(true, Rig(3));
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Found 4 devices."), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Count("READY=1"), 0u);
  EXPECT_EQ(Count("STATUS=Found 4 devices, 6 needed"), 1u);

  std::tie(ok, log) = Scan(true, Rig(6));
  ASSERT_TRUE(ok);
  EXPECT_NE(log.find("Found 7 other computers"), std::string::npos) << log;
  EXPECT_NE(log.find("address: 10.0.0.10, payload: camera-0"), std::string::npos) << "the first layout logs as one-shot";
  ASSERT_EQ(told.back(), "READY=1") << "once the file is complete";
  EXPECT_NE(told[told.size() - 2].find("STATUS=7 nodes; layout unchanged since "), std::string::npos)
      << told[told.size() - 2];
  EXPECT_EQ(File(), (Netconfig{"10.0.0.100", {{"camera-0", "10.0.0.10"}, {"camera-1", "10.0.0.11"}, {"camera-2", "10.0.0.12"},
                                              {"camera-3", "10.0.0.13"}, {"camera-4", "10.0.0.14"}, {"camera-5", "10.0.0.15"}}}));

  // The same rig again, in another order: nothing written, nothing logged.
  const struct stat before = Stat();
  auto rig = Rig(6);
  std::reverse(rig.begin(), rig.end());
  for (int i = 0; i < 3; ++i) {
    std::tie(ok, log) = Scan(false, rig);
    EXPECT_TRUE(ok);
    EXPECT_EQ(log, "") << "a steady scan logs nothing";
  }
  const struct stat after = Stat();
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_NE(told.back().find("STATUS=7 nodes; layout unchanged since "), std::string::npos) << told.back();

  // A camera joins (its bytes escaped in the log, kept in the file).
  rig.push_back({"10.0.0.30", "camera-new\x1b[2J"});
  std::tie(ok, log) = Scan(false, rig);
  EXPECT_NE(log.find("Joined: 'camera-new\\x1b[2J' at 10.0.0.30"), std::string::npos) << log;
  EXPECT_EQ(File().Camera.back(), (CameraNet{"camera-new\x1b[2J", "10.0.0.30"}));
  EXPECT_EQ(log.find("address:"), std::string::npos) << "no datagram lines after the first layout";

  // camera-0 stops: still listed after one missed scan, gone after two.
  rig.erase(std::find(rig.begin(), rig.end(), std::pair<std::string, std::string>{"10.0.0.10", "camera-0"}));
  std::tie(ok, log) = Scan(false, rig);
  EXPECT_EQ(log, "");
  EXPECT_EQ(File().Camera.size(), 7u);
  std::tie(ok, log) = Scan(false, rig);
  EXPECT_NE(log.find("Left: 'camera-0' at 10.0.0.10"), std::string::npos) << log;
  EXPECT_EQ(File().Camera.size(), 6u);
  EXPECT_EQ(File().Camera.front().Name, "camera-1");

  // camera-1 moves.
  for (auto& p : rig)
    if (p.second == "camera-1") p.first = "10.0.0.41";
  std::tie(ok, log) = Scan(false, rig);
  EXPECT_NE(log.find("Moved: 'camera-1' from 10.0.0.11 to 10.0.0.41"), std::string::npos) << log;
  EXPECT_EQ(File().Camera.back(), (CameraNet{"camera-1", "10.0.0.41"})) << "in its place by address";
  EXPECT_EQ(File().Camera.size(), 6u);
  EXPECT_EQ(Count("READY=1"), 1u) << "said once";
  EXPECT_EQ(net->OpenConns(), 0);
}

TEST_F(WatchLoop, AScanThatCannotRunKeepsTheLayoutAndSaysSoOnce) {
  ASSERT_TRUE(Scan(true, Rig(6)).first);
  const Netconfig layout = File();
  net->openError = discovery::Error("socket: Address family not supported by protocol", EAFNOSUPPORT);
  auto [ok, log] = Scan(false, {});
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Cannot scan: socket: Address family not supported by protocol"), std::string::npos) << log;
  EXPECT_NE(told.back().find("STATUS=7 nodes; cannot scan: socket"), std::string::npos) << told.back();
  std::tie(ok, log) = Scan(false, {});
  EXPECT_FALSE(ok);
  EXPECT_EQ(log, "") << "once per cause";
  EXPECT_EQ(File(), layout) << "neither emptied nor rewritten";
  // Back: the missed scans did not count, nobody left.
  net->openError = {};
  std::tie(ok, log) = Scan(false, Rig(6));
  EXPECT_TRUE(ok);
  EXPECT_EQ(log, "");
  EXPECT_EQ(File(), layout);
}

// A reload keeps the members; its leave_after counts from the next scan,
// and a new net_path gets the layout at the next scan, though the rig is
// unchanged.
TEST_F(WatchLoop, AReloadKeepsTheMembersAndTakesTheNewSettings) {
  ASSERT_TRUE(Scan(true, Rig(6)).first);
  const Netconfig layout = File();
  const std::string moved = dir / "moved.yaml";
  watcher.Reload({.NetcfgPath = moved, .SendTime = 2, .SendInterval = 500, .Watch = true, .LeaveAfter = 1});
  auto rig = Rig(6);
  auto [ok, log] = Scan(false, rig);
  EXPECT_TRUE(ok);
  EXPECT_EQ(log, "") << "nobody joins again";
  EXPECT_EQ(parseLayout(testing::readFile(moved)).value, layout);
  // One missed scan is enough now.
  rig.pop_back();
  std::tie(ok, log) = Scan(false, rig);
  EXPECT_NE(log.find("Left: 'camera-5' at 10.0.0.15"), std::string::npos) << log;
  EXPECT_EQ(parseLayout(testing::readFile(moved)).value.Camera.size(), 5u);
  EXPECT_EQ(File(), layout) << "the old path is left as it was";
  EXPECT_EQ(Count("READY=1"), 1u) << "the watcher says it once; a reload's is main's";
}

// A scan whose budget dropped hosts could make nodes of the rig seem gone:
// nothing of it is taken, and what it says is said once while it lasts.
TEST_F(WatchLoop, AScanOverItsBudgetChangesNothingAndSaysSoOnce) {
  ASSERT_TRUE(Scan(true, Rig(6)).first);
  const Netconfig layout = File();
  maxHosts = 4;
  std::string logs;
  auto over = Rig(6);
  // The first four are kept, the other three dropped; the repeat of the
  // first, taken last, shows that the listener has read them all.
  over.push_back(over.front());
  for (int i = 0; i < 3; ++i) {
    auto [ok, log] = Scan(false, over, 5);
    EXPECT_TRUE(ok);
    logs += log;
  }
  EXPECT_EQ(File(), layout) << "nobody left, though three were not heard";
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = logs.find(what); at != std::string::npos; at = logs.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Layout kept while scans hear more hosts than they keep"), 1u) << logs;
  EXPECT_EQ(count("Budget of this scan full: dropped 3 new hosts"), 1u) << logs;
  EXPECT_NE(told.back().find("scan over its budget, layout kept"), std::string::npos) << told.back();
  // Within the budget again: the scan counts, and a change is logged.
  maxHosts = 0;
  auto rig = Rig(6);
  rig.push_back({"10.0.0.40", "camera-40"});
  auto [ok, log] = Scan(false, rig);
  EXPECT_NE(log.find("Joined: 'camera-40' at 10.0.0.40"), std::string::npos) << log;
}

TEST_F(WatchLoop, ASummaryAtMostOnceAnHour) {
  ASSERT_TRUE(Scan(true, Rig(6)).first);
  auto quiet = Scan(false, Rig(6));
  EXPECT_EQ(quiet.second, "");
  clock += 59min;
  EXPECT_EQ(Scan(false, Rig(6)).second, "");
  clock += 2min;
  auto [ok, log] = Scan(false, Rig(6));
  EXPECT_NE(log.find("Watching: 7 nodes (control 10.0.0.100, 6 cameras); layout unchanged since "), std::string::npos)
      << log;
  EXPECT_NE(log.find("in the last hour 3 scans, 0 joins, 0 leaves, 0 moves"), std::string::npos) << log;
  EXPECT_EQ(Scan(false, Rig(6)).second, "");
}

TEST_F(WatchLoop, AFailedWriteIsReportedOnceAndRetried) {
  ASSERT_TRUE(Scan(true, Rig(6)).first);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path + ".d");
  // The path now names a directory: rename fails until it is gone.
  std::filesystem::rename(path + ".d", path);
  auto rig = Rig(6);
  rig.push_back({"10.0.0.31", "camera-31"});
  testing::Capture out(1);
  (void)Scan(false, rig);
  (void)Scan(false, rig);
  const std::string reports = out.Take();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1) << reports;
  EXPECT_NE(reports.find("rename network config error: "), std::string::npos) << reports;
  std::filesystem::remove(path);
  (void)Scan(false, rig);
  EXPECT_EQ(File().Camera.back(), (CameraNet{"camera-31", "10.0.0.31"}));
}

}  // namespace
}  // namespace rigscout
