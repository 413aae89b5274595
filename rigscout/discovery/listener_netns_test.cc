// The receiving half of a run, driven on its own: the self filter, what it
// stores and reports per datagram, when it stops, and that ending it leaves
// nothing behind. Peers are plain sockets in other rig hosts.
#include "listener.h"

#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "notify_log_test.h"
#include "rig_gtest.h"
#include "wire.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

class Listener : public rig::RigTest<4, 'l'> {
 protected:
  // Sends each payload from host i to the group, from port sport.
  void Announce(int i, const std::vector<std::string>& payloads, int sport = 0) {
    R().In(i, [&] {
      rig::Socket s(false, sport);
      s.SetMulticast(R().IfIndex(i), 2);
      for (const auto& p : payloads) EXPECT_TRUE(s.SendTo(kGroup4, kPort, p));
    });
  }

  // Starts a listener on pd in the calling thread's host, i, and returns once
  // it has joined the group on i's interface.
  static std::unique_ptr<ListenerTask> StartJoined(rig::Rig& r, int i, std::shared_ptr<peerDiscovery> pd) {
    auto t = ListenerTask::Start(std::move(pd));
    EXPECT_FALSE(t.err) << t.err.Text();
    EXPECT_TRUE(rig::WaitFor([&] { return rig::GroupUsers(kGroup4, r.IfName(i)) == 1; }));
    return std::move(t.value);
  }
  // The same, run in host 1.
  std::unique_ptr<ListenerTask> StartOnHost1(std::shared_ptr<peerDiscovery> pd) {
    return R().In(1, [&] { return StartJoined(R(), 1, std::move(pd)); });
  }
};


std::shared_ptr<peerDiscovery> Record(Settings s) {
  auto r = initialize(std::move(s));
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.pd;
}

bool Listening() { return rig::UdpSockets(kPort, false) > 0; }

// UDP datagrams the calling thread's namespace has delivered to a socket
// (InDatagrams), or -1.
long UdpDelivered() {
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (!header) {
      header = true;
      continue;
    }
    std::istringstream fields(line.substr(5));
    long in_datagrams = -1;
    fields >> in_datagrams;
    return in_datagrams;
  }
  return -1;
}

TEST_F(Listener, OwnAddressesHoldEveryAddressWithAndWithoutZone) {
  const std::string ll = R().LinkLocal(1);
  const auto own = R().In(1, [] { return getLocalIPs(); });
  for (const std::string& want :
       {std::string("localhost"), std::string("127.0.0.1"), std::string("::1"), std::string("127.0.0.1%lo"),
        std::string("::1%lo"), R().IPv4(1), R().IPv4(1) + "%rig1", ll, ll + "%rig1"})
    EXPECT_TRUE(own.contains(want)) << want;
  EXPECT_EQ(own.size(), 9u);

  const auto lonely = rig::In(R().Lonely(), [] { return getLocalIPs(); });
  EXPECT_EQ(lonely, (std::set<std::string>{"localhost", "127.0.0.1", "::1", "127.0.0.1%lo", "::1%lo"}));
}

// The first payload from a host stays; every accepted datagram is reported,
// repeats, an empty one, one sent straight to the port and one of the
// largest size included; two senders on one host are one host.
TEST_F(Listener, StoresTheFirstPayloadPerHostAndReportsEveryDatagram) {
  RIG_NEEDS_MULTICAST();
  NotifyLog seen;
  Settings s;
  s.TimeLimit = -1ns;
  s.Notify = seen.Notify();
  auto pd = Record(s);
  auto task = StartOnHost1(pd);
  // Only where the group can be heard: lo carries no IFF_MULTICAST, and a
  // join there would only use up one of the socket's memberships.
  EXPECT_EQ(R().In(1, [] { return rig::GroupUsers(kGroup4, "lo"); }), 0);
  const std::string big(65507, 'b');
  struct Step {
    int host;
    std::string payload;
    bool direct = false;  // to the host's address instead of the group
    int sport = 0;
  };
  const std::vector<Step> steps = {{2, "first"}, {2, "second"}, {3, ""},        {2, "third", false, 20001},
                                   {3, "late"},  {2, "direct", true}, {4, big}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    R().In(st.host, [&] {
      rig::Socket sock(false, st.sport);
      sock.SetMulticast(R().IfIndex(st.host), 2);
      EXPECT_TRUE(sock.SendTo(st.direct ? R().IPv4(1) : kGroup4, kPort, st.payload));
    });
    ASSERT_TRUE(rig::WaitFor([&] { return seen.Count() == i + 1; })) << "step " << i;
  }
  {
    std::lock_guard lk(seen.mu);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(seen.all[i].Address, R().IPv4(steps[i].host));
      EXPECT_EQ(rig::Text(seen.all[i].Payload), steps[i].payload) << "step " << i;
    }
  }
  task->End();
  std::shared_lock lk(*pd);
  EXPECT_EQ(pd->received, (std::map<std::string, Bytes>{{R().IPv4(2), rig::Bytes("first")},
                                                          {R().IPv4(3), {}},
                                                          {R().IPv4(4), rig::Bytes(big)}}));
}

// The stop tests run only after an accepted datagram: once a stop reason
// holds, the host's own datagrams do not end the listener, the next one from
// another host does.
TEST_F(Listener, StopsAtTheFirstAcceptedDatagramAfterAStopReason) {
  RIG_NEEDS_MULTICAST();
  struct Case {
    const char* name;
    std::int32_t limit;
    Duration time_limit;
    bool set_exit;
  };
  for (const Case& c : {Case{"limit reached", 1, -1ns, false}, Case{"exit set", 0, -1ns, true},
                        Case{"own time limit passed", 0, 50ms, false}}) {
    SCOPED_TRACE(c.name);
    NotifyLog seen;
    Settings s;
    s.Limit = c.limit;
    s.TimeLimit = c.time_limit;
    s.Notify = seen.Notify();
    auto pd = Record(s);
    auto task = StartOnHost1(pd);
    if (c.set_exit) {
      std::unique_lock lk(*pd);
      pd->exit = true;
    }
    if (c.time_limit > 0ns) std::this_thread::sleep_for(c.time_limit + 20ms);
    Announce(1, {"mine", "mine again"});
    // Nothing to wait on for a datagram that is dropped unseen: give it the
    // time a delivery takes here many times over.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(R().In(1, Listening)) << "ended on its own datagram";
    EXPECT_EQ(seen.Count(), 0u);
    Announce(2, {"theirs"});
    EXPECT_TRUE(R().In(1, [] { return rig::WaitFor([] { return !Listening(); }); }));
    Announce(3, {"too late"});
    task->End();
    EXPECT_EQ(seen.Count(), 1u);
    std::shared_lock lk(*pd);
    EXPECT_EQ(pd->received, (std::map<std::string, Bytes>{{R().IPv4(2), rig::Bytes("theirs")}}));
  }
}

TEST_F(Listener, AllowSelfTakesTheHostsOwnDatagrams) {
  RIG_NEEDS_MULTICAST();
  NotifyLog seen;
  Settings s;
  s.AllowSelf = true;
  s.Notify = seen.Notify();
  auto pd = Record(s);
  R().In(1, [&] {
    auto t = StartJoined(R(), 1, pd);
    rig::Socket sock(false, 0);
    sock.SetMulticast(R().IfIndex(1), 2);
    EXPECT_TRUE(sock.SendTo(kGroup4, kPort, "mine"));
    EXPECT_TRUE(sock.SendTo("127.0.0.1", kPort, "loopback"));
    EXPECT_TRUE(rig::WaitFor([&] { return seen.Count() == 2; }));
  });
  std::shared_lock lk(*pd);
  EXPECT_EQ(pd->received, (std::map<std::string, Bytes>{{R().IPv4(1), rig::Bytes("mine")},
                                                          {"127.0.0.1", rig::Bytes("loopback")}}));
}

// The budget: a new host whose first datagram does not fit (too many hosts,
// or too many stored bytes for a payload longer than 256 bytes) gets no
// entry and no Notify, and is counted; hosts that have an entry go on as
// before, and a later, smaller datagram of a refused host may still fit.
TEST_F(Listener, KeepsNoMoreThanItsBudgetAndCountsTheRest) {
  RIG_NEEDS_MULTICAST();
  struct Send {
    int host;
    std::size_t size;
  };
  struct Case {
    const char* name;
    std::size_t max_hosts, max_bytes;
    std::vector<Send> sends;
    std::map<int, std::size_t> kept;  // host: size of its stored payload
    std::vector<int> notified;        // hosts, in order
    Dropped dropped;
  };
  const std::vector<Case> cases = {
      {"within both", 3, 1000, {{2, 100}, {3, 100}, {2, 50}}, {{2, 100}, {3, 100}}, {2, 3, 2}, {0, 0, 0}},
      {"hosts full",
       2,
       1000,
       {{2, 10}, {3, 10}, {4, 10}, {4, 20}, {2, 5}},
       {{2, 10}, {3, 10}},
       {2, 3, 2},
       {1, 2, 30}},
      {"bytes full, then a smaller one fits",
       4,
       2500,
       {{2, 1000}, {3, 1000}, {4, 1000}, {4, 1000}, {4, 500}, {3, 5000}},
       {{2, 1000}, {3, 1000}, {4, 500}},
       {2, 3, 4, 3},
       {1, 2, 2000}},
      {"exactly full: one byte more does not fit",
       4,
       2000,
       {{2, 1000}, {3, 1000}, {4, 257}, {4, 0}},
       {{2, 1000}, {3, 1000}, {4, 0}},
       {2, 3, 4},
       {1, 1, 257}},
      {"short payloads fit whatever the bytes left",
       4,
       1000,
       {{2, 1000}, {3, 256}, {4, 257}, {4, 1}},
       {{2, 1000}, {3, 256}, {4, 1}},
       {2, 3, 4},
       {1, 1, 257}},
      {"a payload larger than the whole budget", 4, 1000, {{2, 65507}, {3, 1000}}, {{3, 1000}}, {3}, {1, 1, 65507}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifyLog seen;
    Settings s;
    s.TimeLimit = -1ns;
    s.MaxHosts = c.max_hosts;
    s.MaxPayloadBytes = c.max_bytes;
    s.Notify = seen.Notify();
    auto pd = Record(s);
    auto task = StartOnHost1(pd);
    // Which host is refused depends on the order of arrival: each datagram
    // is sent once the one before it has reached the listener's socket.
    const long base = R().In(1, UdpDelivered);
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      Announce(c.sends[i].host, {std::string(c.sends[i].size, 'p')});
      ASSERT_TRUE(R().In(1, [&] { return rig::WaitFor([&] { return UdpDelivered() > base + static_cast<long>(i); }); }))
          << "datagram " << i;
    }
    // A marker that fits every case's budget comes last; once it is
    // reported every datagram before it has been handled.
    Announce(c.kept.begin()->first, {"m"});
    ASSERT_TRUE(rig::WaitFor([&] { return seen.Count() == c.notified.size() + 1; }));
    task->End();
    std::vector<int> notified;
    {
      std::lock_guard lk(seen.mu);
      for (std::size_t i = 0; i + 1 < seen.all.size(); ++i) {
        const std::string& a = seen.all[i].Address;
        notified.push_back(std::stoi(a.substr(a.rfind('.') + 1)));
      }
    }
    EXPECT_EQ(notified, c.notified);
    std::map<std::string, Bytes> want;
    for (const auto& [host, size] : c.kept) want[R().IPv4(host)] = Bytes(size, 'p');
    EXPECT_EQ(pd->received, want);
    EXPECT_EQ(pd->dropped.hosts, c.dropped.hosts);
    EXPECT_EQ(pd->dropped.datagrams, c.dropped.datagrams);
    EXPECT_EQ(pd->dropped.bytes, c.dropped.bytes);
  }
}

// A host that has lost its IPv4 address sends from 0.0.0.0 and hears that
// datagram itself (the kernel drops it from anyone else); that is no peer,
// not even when the run takes its own datagrams.
TEST_F(Listener, TheUnspecifiedSourceIsNeverAPeer) {
  RIG_NEEDS_MULTICAST();
  for (bool allow_self : {false, true}) {
    SCOPED_TRACE(allow_self ? "allow self" : "others only");
    NotifyLog seen;
    Settings s;
    s.TimeLimit = -1ns;
    s.AllowSelf = allow_self;
    s.Notify = seen.Notify();
    auto pd = Record(s);
    auto task = StartOnHost1(pd);
    R().Exec(1, "ip -4 addr flush dev " + R().IfName(1));
    // A socket beside the listener sees the datagram too, so the case
    // cannot pass for want of it.
    const auto sent = R().In(1, [&] {
      rig::Socket cap(false, kPort);
      cap.Join(kGroup4, R().IfIndex(1));
      rig::Socket sock(false, 0);
      sock.SetMulticast(R().IfIndex(1), 2);
      EXPECT_TRUE(sock.SendTo(kGroup4, kPort, "nobody"));
      return cap.Receive(3s);
    });
    R().Exec(1, "ip addr add " + R().IPv4(1) + "/16 dev " + R().IfName(1));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->src, "0.0.0.0");
    std::this_thread::sleep_for(100ms);
    Announce(3, {"somebody"});
    ASSERT_TRUE(rig::WaitFor([&] { return seen.Count() >= 1; }));
    task->End();
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.all.size(), 1u);
    EXPECT_EQ(seen.all[0].Address, R().IPv4(3));
    EXPECT_EQ(pd->received.size(), 1u);
  }
}

// Ending the task ends a listener that hears nothing as well as one that is
// A join the system refuses is reported, once per interface, before any
// datagram is read; a confined listener joins and takes nothing elsewhere.
TEST_F(Listener, RefusedJoinsAreReportedAndAConfinedListenerHearsOnlyItsInterfaces) {
  RIG_NEEDS_MULTICAST();
  // Hosts 1 and 2 get a second link between them, xa in host 1 and xb in
  // host 2: what host 2 sends there reaches host 1 on an interface the run
  // was not told to use.
  R().Exec(1, "ip link add xa index 60 type veth peer name xb index 61 netns " + R().Ns(2) +
              " && ip addr add 10.230.0.1/24 dev xa && ip link set xa up");
  R().Exec(2, "ip addr add 10.230.0.2/24 dev xb && ip link set xb up");
  struct Case {
    const char* name;
    int cap;                            // igmp_max_memberships in host 1
    std::vector<std::string> interfaces;
    std::vector<std::string> refused;   // interfaces reported
    int rig_users, xa_users;
  };
  const std::vector<Case> cases = {
      // In index order: xa has a lower index than rig1.
      {"no room for any membership", 0, {}, {"xa", "rig1"}, 0, 0},
      {"confined to the rig link", 20, {"rig1"}, {}, 1, 0},
      // One membership a socket: the joins take two sockets, and a datagram
      // still comes once, from the socket that joined where it arrived.
      {"spread over two sockets", 1, {}, {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R().Exec(1, "sysctl -qw net.ipv4.igmp_max_memberships=" + std::to_string(c.cap));
    NotifyLog seen;
    std::mutex mu;
    std::vector<std::string> refused;
    Settings s;
    s.TimeLimit = -1ns;
    s.Notify = seen.Notify();
    s.Interfaces = c.interfaces;
    s.OnJoinError = [&](const JoinFailure& f) {
      std::lock_guard lk(mu);
      EXPECT_EQ(f.Err.Errno(), ENOBUFS) << f.Interface;
      refused.push_back(f.Interface);
    };
    auto pd = Record(s);
    R().In(1, [&] {
      auto t = ListenerTask::Start(pd);
      ASSERT_FALSE(t.err);
      ASSERT_TRUE(rig::WaitFor([&] { return Listening(); }));
      EXPECT_TRUE(rig::WaitFor([&] {
        std::lock_guard lk(mu);
        return refused.size() >= c.refused.size() && rig::GroupUsers(kGroup4, "rig1") == c.rig_users;
      }));
      EXPECT_EQ(rig::GroupUsers(kGroup4, "xa"), c.xa_users);
      if (c.rig_users == 0) return;
      const int xa = static_cast<int>(if_nametoindex("xa"));
      const auto fromHost2 = [&](const char* to, const char* payload) {
        R().In(2, [&] {
          rig::Socket sender(false, 0);
          sender.SetMulticast(static_cast<int>(if_nametoindex("xb")), 2);
          EXPECT_TRUE(sender.SendTo(to, kPort, payload));
        });
      };
      if (!c.interfaces.empty()) {
        // Straight to host 1's address on xa: it reaches the listener, the
        // only socket on the port, which must not take it.
        fromHost2("10.230.0.1", "straight");
        // Another socket of host 1 joins on xa: the group's datagrams there
        // then reach the host, and the listener must still not take them.
        rig::Socket other(false, kPort);
        other.Join(kGroup4, xa);
        fromHost2(kGroup4, "elsewhere");
        EXPECT_TRUE(other.Receive(3000ms).has_value()) << "the group datagram never reached host 1 on xa";
      }
      // Then one from a peer on the rig link: taken, and the only one.
      R().In(2, [&] {
        rig::Socket peer(false, 0);
        peer.SetMulticast(R().IfIndex(2), 2);
        EXPECT_TRUE(peer.SendTo(kGroup4, kPort, "rig"));
      });
      EXPECT_TRUE(rig::WaitFor([&] { return seen.Count() >= 1; }));
      t.value.reset();
    });
    std::lock_guard lk(mu);
    EXPECT_EQ(refused, c.refused);
    std::lock_guard lk2(seen.mu);
    std::vector<std::string> payloads;
    for (const auto& d : seen.all) payloads.push_back(rig::Text(d.Payload));
    EXPECT_EQ(payloads, c.rig_users == 0 ? std::vector<std::string>{} : std::vector<std::string>{"rig"});
  }
  R().Exec(1, "sysctl -qw net.ipv4.igmp_max_memberships=20");
}

// flooded, and afterwards no thread, descriptor or Notify call of it is left.
TEST_F(Listener, EndingTheTaskLeavesNothingBehind) {
  RIG_NEEDS_MULTICAST();
  for (bool flooded : {false, true}) {
    SCOPED_TRACE(flooded ? "flooded" : "quiet");
    std::atomic<bool> stop_flood{false};
    std::optional<rig::Task<void>> flood;
    if (flooded) {
      flood.emplace(R().Async(2, [&] {
        rig::Socket sock(false, 0);
        sock.SetMulticast(R().IfIndex(2), 2);
        while (!stop_flood) sock.SendTo(kGroup4, kPort, "flood");
      }));
    }
    NotifyLog seen;
    Settings s;
    s.TimeLimit = -1ns;
    s.Notify = seen.Notify();
    R().In(1, [&] {
      // Counted after the first round, so that process-wide state made
      // lazily on first use (by a sanitizer's runtime, say) is not counted.
      std::size_t threads = 0, fds = 0;
      for (int round = 0; round < 6; ++round) {
        if (round == 1) {
          threads = rig::ThreadCount();
          fds = rig::FdCount();
        }
        auto t = StartJoined(R(), 1, Record(s));
        ASSERT_TRUE(t);
        if (flooded) {
          EXPECT_TRUE(rig::WaitFor([&] { return seen.Count() > 0; }));
        }
        t.reset();
        seen.over = true;
        if (round > 0) {
          EXPECT_TRUE(rig::ThreadsAtMost(threads)) << rig::ThreadCount() << " threads, " << threads << " before";
          EXPECT_LE(rig::FdCount(), fds);
        }
        EXPECT_FALSE(Listening());
        seen.over = false;
      }
    });
    stop_flood = true;
    flood.reset();
    EXPECT_EQ(seen.late, 0);
  }
}

}  // namespace
}  // namespace discovery
