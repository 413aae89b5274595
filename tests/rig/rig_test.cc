// The rig itself: hosts that can reach each other by multicast over both
// families, and nothing left behind.
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "rig_gtest.h"

namespace {

using namespace std::chrono_literals;

// The bridge test needs one sender and two receivers, and the literal 3s in the first test rely on
// this host count too.
class RigSelf : public rig::RigTest<3, 'r'> {};

TEST_F(RigSelf, HostsHaveDistinctIndexesAndReadyAddresses) {
  std::set<int> seen;
  for (int i = 1; i <= 3; ++i) {
    const std::string ll = R().LinkLocal(i);
    const auto [index, addrs, tentative] = R().In(i, [&] {
      // Namespaces belong to threads, so thread-self shows this host's addresses, where /proc/self
      // would show those of the main thread's namespace.
      std::ifstream in("/proc/thread-self/net/if_inet6");
      std::string hex, idx, plen, scope, flags, dev;
      bool tentative = false;
      // Flags are hexadecimal text: "c0" has bit 0x40 set and counts as tentative, "80" does not.
      while (in >> hex >> idx >> plen >> scope >> flags >> dev)
        tentative = tentative || (std::stoi(flags, nullptr, 16) & 0x40) != 0;
      return std::tuple(static_cast<int>(if_nametoindex(R().IfName(i).c_str())),
                        rig::LocalAddresses(), tentative);
    });
    EXPECT_EQ(index, R().IfIndex(i));
    seen.insert(index);
    EXPECT_FALSE(tentative) << "host " << i;
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), R().IPv4(i)), addrs.end());
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), ll), addrs.end());
  }
  // The set merges duplicates, so two hosts sharing an index would leave fewer than 3 entries.
  EXPECT_EQ(seen.size(), 3u);
}

// A group datagram from host 1 reaches hosts 2 and 3 over the bridge, for
// both families, with the hop limit the sender set.
TEST_F(RigSelf, GroupDatagramsCrossTheBridge) {
  RIG_NEEDS_MULTICAST();
  struct Case {
    bool v6;
    const char* group;
  };
  for (const Case c : {Case{false, "239.255.255.250"}, Case{true, "ff02::c"}}) {
    SCOPED_TRACE(c.group);
    // Declared before the tasks that refer to it: if an assertion returns early, their destructors
    // join the threads while it still exists.
    std::atomic<int> joined{0};
    auto receive = [&](int host) {
      // host is copied because it dies when receive returns, while the thread runs on.
      return R().Async(host, [&, host] {
        rig::Socket s(c.v6, 29999);
        s.Join(c.group, R().IfIndex(host));
        // Counted only after the join, since a datagram sent before membership exists would be
        // lost.
        ++joined;
        return s.Receive(3s);
      });
    };
    auto r2 = receive(2);
    auto r3 = receive(3);
    ASSERT_TRUE(rig::WaitFor([&] { return joined == 2; }));
    R().In(1, [&] {
      rig::Socket s(c.v6, 0);
      // Multicast TTL defaults to 1, so receiving 3 shows that this setting took effect.
      s.SetMulticast(R().IfIndex(1), 3);
      EXPECT_TRUE(s.SendTo(c.group, 29999, "ping"));
    });
    for (auto* t : {&r2, &r3}) {
      auto d = t->Get();
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(rig::Text(d->payload), "ping");
      EXPECT_EQ(d->ttl, 3);
      EXPECT_EQ(d->dst, c.group);
      EXPECT_EQ(d->src, c.v6 ? R().LinkLocal(1) : R().IPv4(1));
    }
  }
}

TEST_F(RigSelf, CallerIsKeptOutOfTheMachinesNamespace) {
  EXPECT_FALSE(rig::InStartNamespace());
  EXPECT_FALSE(R().In(1, [] { return rig::InStartNamespace(); }));
  EXPECT_THROW(rig::In("no-such-namespace", [] { return 0; }), rig::Unavailable);
}

TEST(RigLifetime, DownRemovesEverything) {
  std::string prefix;
  try {
    // The rig's destructor runs when the try block ends, before the scan below, so the prefix is
    // copied out.
    rig::Rig r(2, 'r');
    prefix = r.Prefix();
    r.Lonely();
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + r.Ns(2)));
  } catch (const rig::Unavailable& e) {
    GTEST_SKIP() << "no test rig here: " << e.what();
  }
  for (const auto& e : std::filesystem::directory_iterator("/run/netns"))
    EXPECT_NE(e.path().filename().string().rfind(prefix, 0), 0u) << e.path();
}

// netrig.sh takes down only what it made: a rig whose prefix extends this
// one's, and namespaces of someone else's that match its names by pattern,
// outlive both a refused up and a down. Drives the script itself, since the
// harness never chooses a prefix.
TEST(RigLifetime, DownLeavesOtherRigsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "no test rig here: needs root";
  const std::string a = rig::UniquePrefix('r'), b = a + "1";
  auto run = [](const std::string& args) {
    const int status = std::system(("'" + rig::Script() + "' " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto exists = [](const std::string& ns) { return std::filesystem::exists("/run/netns/" + ns); };
  if (run("up " + b + " 2") != 0) GTEST_SKIP() << "no test rig here: netrig.sh up failed";
  // Someone else's, named as a pattern over a would have matched.
  const std::vector<std::string> others{b + "br", b + "1", b + "2", a + "7", a + "-own"};
  EXPECT_EQ(run("lonely " + a + "7"), 0);
  EXPECT_EQ(std::system(("ip netns add " + a + "-own").c_str()), 0);

  EXPECT_NE(run("up " + a + " 12"), 0) << "host 11 of a is host 1 of b";
  EXPECT_FALSE(exists(a + "br")) << "a refused up leaves nothing of its own";
  EXPECT_EQ(run("up " + a + " 2"), 0);
  EXPECT_NE(run("up " + a + " 2"), 0) << "a rig that is up is not made again";
  EXPECT_EQ(run("down " + a), 0);
  EXPECT_EQ(run("down " + a), 0) << "down is idempotent";
  for (const auto& ns : {a + "br", a + "1", a + "2"}) EXPECT_FALSE(exists(ns)) << ns;
  for (const auto& ns : others) EXPECT_TRUE(exists(ns)) << ns;

  EXPECT_EQ(run("down " + b), 0);
  EXPECT_EQ(run("down " + a + "7"), 0);
  EXPECT_EQ(std::system(("ip netns del " + a + "-own").c_str()), 0);
  for (const auto& ns : others) EXPECT_FALSE(exists(ns)) << ns;
}

}  // namespace
