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
discovery::Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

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
  std::shared_ptr<RetryLog> retries = std::make_shared<RetryLog>();
  Watcher watcher{{.env = {.NetcfgPath = path, .SendTime = 2, .SendInterval = 500, .LeaveAfter = 2},
                   .keys = nullptr,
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
                   .now = [this] { return clock; },
                   .retries = retries}};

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
  EXPECT_NE(log.find("address: 10.0.0.15, payload: camera-5"), std::string::npos) << "the first layout logs as one-shot";
  EXPECT_EQ(log.find("address: 10.0.0.10, payload: camera-0"), std::string::npos)
      << "a host the attempt before heard alike is no news, as in the one-shot loop";
  ASSERT_EQ(told.back(), "READY=1") << "once the file is complete";
  EXPECT_NE(told[told.size() - 2].find("STATUS=8 nodes (this one and 7 others); layout unchanged since "), std::string::npos)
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
  EXPECT_NE(told.back().find("STATUS=8 nodes (this one and 7 others); layout unchanged since "), std::string::npos) << told.back();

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

// A node that moves is one node at every moment: one "Moved" line, listed
// once; two boards that say camera at the same time are two.
TEST_F(WatchLoop, AMoveIsOneLineAndNodesThatShareATextStayTwo) {
  auto [ok, log] = Scan(true, Rig(6));
  ASSERT_TRUE(ok);
  EXPECT_NE(log.find("Watching the rig: 8 nodes (this one and 7 others); a line for each"), std::string::npos)
      << log;
  // camera-1 restarts at a new address while a scan hears it: its old
  // stream ends, the others go on, its new one begins.
  auto rig = Rig(6);
  std::vector<std::pair<std::string, std::string>> restart{{"10.0.0.11", "camera-1"}};
  for (const auto& p : rig)
    if (p.second != "camera-1") restart.push_back(p);
  restart.push_back({"10.0.0.61", "camera-1"});
  std::tie(ok, log) = Scan(false, restart);
  EXPECT_EQ(log.find("Joined"), std::string::npos) << log;
  EXPECT_NE(log.find("Moved: 'camera-1' from 10.0.0.11 to 10.0.0.61"), std::string::npos) << log;
  auto listed = [&](const std::string& name) {
    size_t n = 0;
    for (const auto& c : File().Camera) n += c.Name == name;
    return n;
  };
  EXPECT_EQ(listed("camera-1"), 1u);
  EXPECT_EQ(File().Camera.size(), 6u);
  for (auto& p : rig)
    if (p.second == "camera-1") p.first = "10.0.0.61";
  std::tie(ok, log) = Scan(false, rig);
  EXPECT_EQ(log, "") << "the old address is not missed: it moved";
  std::tie(ok, log) = Scan(false, rig);
  EXPECT_EQ(log, "");
  EXPECT_EQ(listed("camera-1"), 1u);

  // Two boards made from one image, both saying camera, heard at once.
  auto twins = rig;
  twins.insert(twins.end(), {{"10.0.0.70", "camera"}, {"10.0.0.71", "camera"}, {"10.0.0.70", "camera"}, {"10.0.0.71", "camera"}});
  std::tie(ok, log) = Scan(false, twins);
  EXPECT_NE(log.find("Joined: 'camera' at 10.0.0.70"), std::string::npos) << log;
  EXPECT_NE(log.find("Joined: 'camera' at 10.0.0.71"), std::string::npos) << log;
  EXPECT_EQ(listed("camera"), 2u);
  EXPECT_NE(told.back().find("STATUS=10 nodes (this one and 9 others)"), std::string::npos) << told.back();
}

// The file on disk, not what the node last wrote, is what it compares
// with: one removed or overwritten is written again at the next scan.
TEST_F(WatchLoop, TheFileOnDiskIsRewrittenWhenRemovedOrReplaced) {
  ASSERT_TRUE(Scan(true, Rig(6)).first);
  const Netconfig layout = File();
  std::filesystem::remove(path);
  auto [ok, log] = Scan(false, Rig(6));
  EXPECT_NE(log.find("The layout file is not what this node wrote (it is gone): writing it again"), std::string::npos)
      << log;
  EXPECT_EQ(File(), layout);
  testing::writeFile(path, "garbage: [\n");
  std::tie(ok, log) = Scan(false, Rig(6));
  EXPECT_NE(log.find("(it holds something else): writing it again"), std::string::npos) << log;
  EXPECT_EQ(File(), layout);
  std::tie(ok, log) = Scan(false, Rig(6));
  EXPECT_EQ(log, "") << "in place again: nothing to say";
}

// Before the first layout the attempts fold as the one-shot loop's do:
// one that says what the one before said is not logged, and the count
// comes once they change.
TEST_F(WatchLoop, RepeatedFirstAttemptsAreFolded) {
  logger::SetLead(retries);
  std::string logs;
  for (int i = 0; i < 3; ++i) {
    auto [ok, log] = Scan(true, Rig(3));
    EXPECT_FALSE(ok);
    if (i > 0) {
      EXPECT_EQ(log, "") << "attempt " << i;
    }
    logs += log;
  }
  auto [ok, log] = Scan(true, Rig(6));
  logger::SetLead(nullptr);
  EXPECT_TRUE(ok);
  EXPECT_NE(logs.find("A layout needs min_peers 6 other nodes: 2 more to hear"), std::string::npos) << logs;
  const size_t count = log.find("The attempt above repeated 2 more times");
  const size_t held = log.find("Scanning for 2 seconds to find LAN peers");
  const size_t news = log.find("address: 10.0.0.13, payload: camera-3");
  ASSERT_NE(count, std::string::npos) << log;
  EXPECT_LT(count, held) << log;
  EXPECT_LT(held, news) << log;
}

TEST_F(WatchLoop, AScanThatCannotRunKeepsTheLayoutAndSaysSoOnce) {
  ASSERT_TRUE(Scan(true, Rig(6)).first);
  const Netconfig layout = File();
  net->openError = discovery::Error("socket: Address family not supported by protocol", EAFNOSUPPORT);
  auto [ok, log] = Scan(false, {});
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Cannot scan: socket: Address family not supported by protocol"), std::string::npos) << log;
  EXPECT_NE(told.back().find("STATUS=8 nodes (this one and 7 others); cannot scan: socket"), std::string::npos) << told.back();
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
  watcher.Reload({.NetcfgPath = moved, .SendTime = 2, .SendInterval = 500, .Watch = true, .LeaveAfter = 1}, nullptr);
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
  EXPECT_NE(log.find("Watching: 8 nodes (this one and 7 others); control 10.0.0.100, 6 cameras; layout unchanged since "), std::string::npos)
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
