// The socket layer: which interfaces a run announces on, how its sockets are
// opened and bound, what one announcement puts on the wire, and what a read
// reports about its source. Socket behaviour is seen between rig hosts;
// interface choice and broadcast's per-interface rules through their seams.
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "rig_gtest.h"
#include "transport.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

IPNet Net(const char* text, int prefix = 24) { return {ParseIP(text), prefix}; }

// ---- interface choice -----------------------------------------------------

// One interface of a choice table, and the families that should take it.
struct ChoiceCase {
  const char* name;
  unsigned flags;
  std::vector<IPNet> addrs;
  bool for_v4;
  bool for_v6;
};

struct ChoiceTable {
  std::vector<Interface> all;  // every case, indexes 1..N, in order
  std::vector<std::string> want4, want6;
};

// One list for all cases, so that order and "listed once" are seen as well.
ChoiceTable Choice(const std::vector<ChoiceCase>& cases) {
  ChoiceTable t;
  for (const ChoiceCase& c : cases) {
    t.all.push_back({static_cast<int>(t.all.size()) + 1, c.name, c.flags, c.addrs});
    if (c.for_v4) t.want4.push_back(c.name);
    if (c.for_v6) t.want6.push_back(c.name);
  }
  return t;
}

std::vector<std::string> Names(const std::vector<Interface>& v) {
  std::vector<std::string> out;
  for (const auto& i : v) out.push_back(i.name);
  return out;
}

TEST(FilterInterfaces, ChoosesUpBroadcastInterfacesWithAnAddressOfTheFamily) {
  constexpr unsigned kEther = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
  const std::vector<ChoiceCase> cases = {
      {"ether-v4", kEther, {Net("10.0.0.1")}, true, false},
      // Up without carrier still counts: IFF_RUNNING is not asked for.
      {"no-carrier", IFF_UP | IFF_BROADCAST | IFF_MULTICAST, {Net("10.0.0.2")}, true, false},
      // The broadcast flag decides, not the multicast flag.
      {"ptp-multicast", IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST | IFF_RUNNING, {Net("10.0.0.3")}, false, false},
      {"bcast-no-mcast", IFF_UP | IFF_BROADCAST | IFF_RUNNING, {Net("10.0.0.4")}, true, false},
      {"down", IFF_BROADCAST | IFF_MULTICAST, {Net("10.0.0.5"), Net("fe80::5", 64)}, false, false},
      {"loopback", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {Net("127.0.0.1", 8), Net("::1", 128)}, false, false},
      {"both", kEther, {Net("10.0.0.6"), Net("fe80::6", 64)}, true, true},
      {"link-local-only", kEther, {Net("fe80::7", 64)}, false, true},
      {"v4-mapped", kEther, {Net("::ffff:10.0.0.8", 120)}, true, false},
      {"no-address", kEther, {}, false, false},
      {"empty-entry-then-v4", kEther, {IPNet{}, Net("10.0.0.9")}, true, false},
      {"empty-entry-only", kEther, {IPNet{}}, false, false},
      {"three-v4", kEther, {Net("10.0.1.1"), Net("10.0.2.1"), Net("10.0.3.1")}, true, false},
  };
  const auto [all, want4, want6] = Choice(cases);
  EXPECT_EQ(Names(filterInterfaces(true, all)), want4);
  EXPECT_EQ(Names(filterInterfaces(false, all)), want6);
  EXPECT_TRUE(filterInterfaces(true, {}).empty());
}

TEST(GroupInterfaces, ChoosesUpMulticastInterfacesWithAnAddressOfTheFamily) {
  constexpr unsigned kEther = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
  const std::vector<ChoiceCase> cases = {
      {"ether-both", kEther, {Net("10.0.0.1"), Net("fe80::1", 64)}, true, true},
      // Here the multicast flag decides: the group is heard on a tunnel
      // that has it, and not on a broadcast link without it.
      {"ptp-multicast", IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST, {Net("10.0.0.3")}, true, false},
      {"bcast-no-mcast", IFF_UP | IFF_BROADCAST, {Net("10.0.0.4")}, false, false},
      {"down", IFF_BROADCAST | IFF_MULTICAST, {Net("10.0.0.5"), Net("fe80::5", 64)}, false, false},
      {"loopback", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {Net("127.0.0.1", 8), Net("::1", 128)}, false, false},
      {"no-address", kEther, {}, false, false},
      {"v4-mapped", kEther, {Net("::ffff:10.0.0.8", 120)}, true, false},
      {"link-local-only", kEther, {IPNet{}, Net("fe80::7", 64)}, false, true},
  };
  const auto [all, want4, want6] = Choice(cases);
  EXPECT_EQ(Names(groupInterfaces(true, all)), want4);
  EXPECT_EQ(Names(groupInterfaces(false, all)), want6);
  // Named ones keep the list's order, whatever the order of the names.
  const std::vector<std::string> wanted = {"v4-mapped", "nowhere", "ether-both"};
  EXPECT_EQ(Names(namedInterfaces(all, wanted)), (std::vector<std::string>{"ether-both", "v4-mapped"}));
  EXPECT_EQ(Names(namedInterfaces(all, {})).size(), all.size());
}

// ---- broadcast through a seam ---------------------------------------------

// Records what broadcast asks of a connection; fails on cue.
class FakeConn final : public NetPacketConn {
 public:
  int fail_select = -1;  // interface index whose selection fails
  int fail_write = -1;   // interface index whose send fails
  std::vector<std::string> calls;
  struct Sent {
    int ifindex;
    int ttl;
    std::vector<std::uint8_t> payload;
    UDPAddr dst;
  };
  std::vector<Sent> sent;

  Error JoinGroup(const Interface&, const UDPAddr&) override { return Error("unused"); }
  ReadResult ReadFrom(std::span<std::uint8_t>) override { return {0, {}, Error("unused")}; }
  Error SetMulticastInterface(const Interface& ifi) override {
    calls.push_back("if " + std::to_string(ifi.index));
    if (ifi.index == fail_select) return Error("no such device");
    current_ = ifi.index;
    return {};
  }
  Error SetMulticastTTL(int ttl) override {
    calls.push_back("ttl " + std::to_string(ttl));
    ttl_ = ttl;
    return {};
  }
  Result<int> WriteTo(std::span<const std::uint8_t> b, const UDPAddr& dst) override {
    calls.push_back("write");
    if (current_ == fail_write) return {0, Error("network is unreachable")};
    sent.push_back({current_, ttl_, {b.begin(), b.end()}, dst});
    return {static_cast<int>(b.size()), {}};
  }

 private:
  int current_ = 0;
  int ttl_ = 1;
};

TEST(Broadcast, ServesEveryInterfaceItCanSelect) {
  const std::vector<Interface> three = {{1, "a", IFF_UP | IFF_BROADCAST, {}},
                                        {2, "b", IFF_UP | IFF_BROADCAST, {}},
                                        {3, "c", IFF_UP | IFF_BROADCAST, {}}};
  const UDPAddr dst{ParseIP("239.255.255.250"), 19999, ""};
  struct Case {
    const char* name;
    int fail_select, fail_write;
    std::vector<int> sent_on;
    std::vector<std::string> failed;  // per round: interface name and error
  };
  for (const Case& c : {Case{"all good", -1, -1, {1, 2, 3}, {}},
                        Case{"second cannot be selected", 2, -1, {1, 3}, {"b: no such device"}},
                        Case{"first cannot send", -1, 1, {2, 3}, {"a: network is unreachable"}}}) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    conn.fail_select = c.fail_select;
    conn.fail_write = c.fail_write;
    std::vector<std::string> failed;
    const SendFailed record = [&](const Interface& ifi, const Error& e) { failed.push_back(ifi.name + ": " + e.Text()); };
    // Twice: a failed selection skips the interface for one announcement
    // only, and the TTL is set again before every send. The second round
    // has no one to tell: failures then go nowhere.
    broadcast(conn, B("hello"), three, dst, record);
    broadcast(conn, B("hello"), three, dst);
    EXPECT_EQ(failed, c.failed);
    std::vector<int> on;
    for (const auto& s : conn.sent) {
      on.push_back(s.ifindex);
      EXPECT_EQ(s.ttl, 2);
      EXPECT_EQ(s.payload, B("hello"));
      EXPECT_EQ(s.dst.ip, dst.ip);
      EXPECT_EQ(s.dst.port, 19999);
      EXPECT_EQ(s.dst.zone, "");
    }
    std::vector<int> want = c.sent_on;
    want.insert(want.end(), c.sent_on.begin(), c.sent_on.end());
    EXPECT_EQ(on, want);
    EXPECT_EQ(std::count(conn.calls.begin(), conn.calls.end(), "if 2"), 2);
  }
  FakeConn idle;
  broadcast(idle, B("hello"), {}, dst);
  EXPECT_TRUE(idle.calls.empty());
}

// ---- addresses ------------------------------------------------------------

TEST(Addresses, ParseAndPrintTheUsualTextForms) {
  struct Case {
    const char* text;
    std::size_t bytes;  // 0: no address
    const char* printed;
    bool multicast;
  };
  for (const Case& c : {Case{"239.255.255.250", 4, "239.255.255.250", true},
                        Case{"10.201.0.1", 4, "10.201.0.1", false},
                        Case{"ff02::c", 16, "ff02::c", true},
                        Case{"FF02:0:0:0:0:0:0:C", 16, "ff02::c", true},
                        Case{"fe80:0:0:0:1:0:0:1", 16, "fe80::1:0:0:1", false},
                        Case{"2001:db8:0:0:1:0:0:0", 16, "2001:db8:0:0:1::", false},
                        Case{"2001:db8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1", false},
                        Case{"::ffff:239.1.2.3", 16, "239.1.2.3", true},
                        Case{"example.com", 0, "", false},
                        Case{"ff02::c%rig1", 0, "", false},
                        Case{"[ff02::c]", 0, "", false},
                        Case{"239.255.255", 0, "", false},
                        Case{"", 0, "", false}}) {
    SCOPED_TRACE(c.text);
    const IP ip = ParseIP(c.text);
    EXPECT_EQ(ip.size(), c.bytes);
    EXPECT_EQ(IPString(ip), c.printed);
    EXPECT_EQ(IsMulticast(ip), c.multicast);
  }
  EXPECT_EQ(HostString({ParseIP("fe80::1"), 19999, "rig1"}), "fe80::1%rig1");
  EXPECT_EQ(HostString({ParseIP("10.0.0.1"), 19999, ""}), "10.0.0.1");
}

// ---- sockets between hosts ------------------------------------------------

class Transport : public rig::RigTest<3, 't'> {};

struct Options {
  bool reuse_addr, reuse_port, broadcast;
  int v6only;  // -1 for IPv4
  std::string bound;
  int port;
};

Options Inspect(int fd) {
  auto get = [fd](int level, int opt) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, opt, &v, &len);
    return v;
  };
  Options o{get(SOL_SOCKET, SO_REUSEADDR) == 1, get(SOL_SOCKET, SO_REUSEPORT) == 1,
            get(SOL_SOCKET, SO_BROADCAST) == 1, -1, "", 0};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    o.v6only = get(IPPROTO_IPV6, IPV6_V6ONLY);
    o.bound = IPString(IP(sa->sin6_addr.s6_addr, sa->sin6_addr.s6_addr + 16));
    o.port = ntohs(sa->sin6_port);
  } else {
    const auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&sa->sin_addr);
    o.bound = IPString(IP(p, p + 4));
    o.port = ntohs(sa->sin_port);
  }
  return o;
}

TEST_F(Transport, OpenGroupSocketBindsAGroupAsTheWildcardWithAddressReuse) {
  struct Case {
    const char* network;
    const char* address;
    const char* bound;
    bool reuse;
    int v6only;
  };
  R().In(1, [&] {
    for (const Case& c : {Case{"udp4", "239.255.255.250:19999", "0.0.0.0", true, -1},
                          Case{"udp6", "[ff02::c]:19999", "::", true, 1},
                          Case{"udp4", "239.1.2.3:19998", "0.0.0.0", true, -1},
                          // Not a group: bound as given, no reuse.
                          Case{"udp4", "10.201.0.1:19997", "10.201.0.1", false, -1}}) {
      SCOPED_TRACE(c.address);
      auto first = openGroupSocket(c.network, c.address);
      ASSERT_FALSE(first.err) << first.err.Text();
      const Options o = Inspect(first.value.Get());
      EXPECT_EQ(o.bound, c.bound);
      EXPECT_EQ(o.port, std::stoi(std::string(c.address).substr(std::string(c.address).rfind(':') + 1)));
      EXPECT_EQ(o.reuse_addr, c.reuse);
      EXPECT_FALSE(o.reuse_port);
      EXPECT_TRUE(o.broadcast);
      EXPECT_EQ(o.v6only, c.v6only);
      // A second socket of the same run shares a group's port.
      auto second = openGroupSocket(c.network, c.address);
      EXPECT_EQ(static_cast<bool>(second.err), !c.reuse) << second.err.Text();
    }
  });
}

TEST_F(Transport, OpenGroupSocketRefusesBadInputAndLeavesNothingOpen) {
  struct Case {
    const char* network;
    const char* address;
  };
  R().In(1, [&] {
    const auto fds = rig::FdCount();
    for (const Case& c : {Case{"udp", "239.255.255.250:19999"}, Case{"tcp4", "239.255.255.250:19999"},
                          Case{"udp5", "239.255.255.250:19999"}, Case{"udp4", "239.255.255.250"},
                          Case{"udp4", "239.255.255.250:"}, Case{"udp4", "239.255.255.250:abc"},
                          Case{"udp4", "239.255.255.250:70000"}, Case{"udp4", "[ff02::c]:19999"},
                          Case{"udp6", "239.255.255.250:19999"}, Case{"udp6", "ff02::c:19999"},
                          Case{"udp4", "example.com:19999"}}) {
      SCOPED_TRACE(std::string(c.network) + " " + c.address);
      auto r = openGroupSocket(c.network, c.address);
      EXPECT_TRUE(r.err);
      EXPECT_FALSE(r.value);
      EXPECT_EQ(rig::FdCount(), fds);
    }
  });
}

// A set-up step that fails ends the opening with its own error, the socket
// closed; one that succeeds sees the descriptor before any join.
TEST_F(Transport, OpenGroupConnEndsWithThePreparationsError) {
  RIG_NEEDS_MULTICAST();
  R().In(1, [&] {
    const auto fds = rig::FdCount();
    const UDPAddr group{ParseIP("239.255.255.250"), 19999, ""};
    const Interface rig1{R().IfIndex(1), R().IfName(1), IFF_UP | IFF_BROADCAST, {}};
    const std::vector<Interface> ifs{rig1};
    auto refused = openGroupConn("udp4", "239.255.255.250:19999", group, ifs,
                                 [](int) { return Error("set-up refused", EPERM); });
    EXPECT_EQ(refused.err.Text(), "set-up refused");
    EXPECT_FALSE(refused.value);
    EXPECT_EQ(rig::FdCount(), fds);
    EXPECT_EQ(rig::GroupUsers("239.255.255.250", R().IfName(1)), 0);

    static int users_when_prepared;
    static std::string ifname;
    users_when_prepared = -1;
    ifname = R().IfName(1);
    auto ok = openGroupConn("udp4", "239.255.255.250:19999", group, ifs, [](int) {
      users_when_prepared = rig::GroupUsers("239.255.255.250", ifname);
      return Error();
    });
    ASSERT_FALSE(ok.err) << ok.err.Text();
    EXPECT_EQ(users_when_prepared, 0);
    EXPECT_EQ(rig::GroupUsers("239.255.255.250", R().IfName(1)), 1);
  });
}

TEST_F(Transport, AnotherProgramHoldingThePortWithoutReuseMakesOpeningFail) {
  R().In(1, [&] {
    for (bool v6 : {false, true}) {
      rig::Socket holder(v6, 19999, /*reuse=*/false);
      auto r = openGroupSocket(v6 ? "udp6" : "udp4", v6 ? "[ff02::c]:19999" : "239.255.255.250:19999");
      EXPECT_TRUE(r.err) << "v6=" << v6;
      EXPECT_FALSE(r.value);
    }
  });
}

// Reads one datagram through conn, or gives up after a while (ReadFrom
// itself waits without deadline).
std::optional<NetPacketConn::ReadResult> ReadWithin(int fd, NetPacketConn& conn, std::vector<std::uint8_t>& buf) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 3000) != 1) return std::nullopt;
  return conn.ReadFrom(buf);
}

TEST_F(Transport, EverySocketOnTheGroupGetsItsOwnCopy) {
  RIG_NEEDS_MULTICAST();
  std::atomic<bool> ready{false};
  auto reader = R().Async(1, [&] {
    auto ifs = Interfaces();
    const UDPAddr group{ParseIP("239.255.255.250"), 19999, ""};
    auto a = openGroupConn("udp4", "239.255.255.250:19999", group, ifs.value);
    auto b = openGroupConn("udp4", "239.255.255.250:19999", group, ifs.value);
    EXPECT_FALSE(a.err || b.err);
    ready = true;
    std::vector<std::string> got;
    std::vector<std::uint8_t> buf(100);
    for (GroupConn* sock : {&a.value, &b.value}) {
      for (int i = 0; i < 3; ++i) {
        auto r = ReadWithin(sock->Descriptor(), sock->Conn(), buf);
        if (!r) break;
        EXPECT_FALSE(r->err);
        got.push_back(HostString(r->src) + " " + std::string(buf.begin(), buf.begin() + r->n));
      }
    }
    return got;
  });
  ASSERT_TRUE(rig::WaitFor([&] { return ready.load(); }));
  R().In(2, [&] {
    rig::Socket s(false, 0);
    s.SetMulticast(R().IfIndex(2), 2);
    for (const char* p : {"one", "two", "three"}) EXPECT_TRUE(s.SendTo("239.255.255.250", 19999, p));
  });
  const std::string from = R().IPv4(2) + " ";
  EXPECT_EQ(reader.Get(), (std::vector<std::string>{from + "one", from + "two", from + "three", from + "one",
                                                   from + "two", from + "three"}));
}

TEST_F(Transport, JoinGroupRefusesAGroupOfTheOtherFamily) {
  RIG_NEEDS_MULTICAST();
  R().In(1, [&] {
    auto s4 = openGroupSocket("udp4", "239.255.255.250:19999");
    auto s6 = openGroupSocket("udp6", "[ff02::c]:19999");
    ASSERT_FALSE(s4.err || s6.err);
    PacketConn4 c4(s4.value.Get());
    PacketConn6 c6(s6.value.Get());
    const Interface rig1{R().IfIndex(1), R().IfName(1), IFF_UP | IFF_BROADCAST, {}};
    EXPECT_TRUE(c4.JoinGroup(rig1, {ParseIP("ff02::c"), 19999, ""}));
    EXPECT_TRUE(c6.JoinGroup(rig1, {ParseIP("239.255.255.250"), 19999, ""}));
    EXPECT_TRUE(c6.JoinGroup(rig1, {ParseIP("::ffff:239.255.255.250"), 19999, ""}));
    EXPECT_EQ(rig::GroupUsers("239.255.255.250", R().IfName(1)), 0);
    EXPECT_FALSE(c4.JoinGroup(rig1, {ParseIP("239.255.255.250"), 19999, ""}));
    EXPECT_FALSE(c6.JoinGroup(rig1, {ParseIP("ff02::c"), 19999, ""}));
    EXPECT_EQ(rig::GroupUsers("239.255.255.250", R().IfName(1)), 1);
    EXPECT_EQ(rig::GroupUsers("ff02::c", R().IfName(1)), 1);
    const Interface gone{999, "gone", IFF_UP | IFF_BROADCAST, {}};
    EXPECT_TRUE(c4.SetMulticastInterface(gone));
    EXPECT_TRUE(c6.SetMulticastInterface(gone));
  });
}

// What a peer sees of announcements: the exact bytes, both ports the run's,
// TTL 2, the group as destination, the sender's own address as source. A
// payload too long for a datagram goes nowhere and harms nothing after it.
TEST_F(Transport, BroadcastPutsExactlyThePayloadOnTheWire) {
  RIG_NEEDS_MULTICAST();
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::string group = v6 ? "ff02::c" : "239.255.255.250";
    std::atomic<bool> ready{false};
    auto capture = R().Async(2, [&] {
      rig::Socket s(v6, 19999);
      s.Join(group, R().IfIndex(2));
      ready = true;
      return s.Drain(500ms);
    });
    ASSERT_TRUE(rig::WaitFor([&] { return ready.load(); }));
    R().In(1, [&] {
      // The sender joins nothing, as a run's sending socket needs no group.
      auto sock = openGroupConn(v6 ? "udp6" : "udp4", v6 ? "[ff02::c]:19999" : group + ":19999", {}, {});
      ASSERT_FALSE(sock.err) << sock.err.Text();
      NetPacketConn& conn = sock.value.Conn();
      auto ifs = filterInterfaces(!v6);
      ASSERT_FALSE(ifs.err);
      ASSERT_EQ(ifs.value.size(), 1u);
      EXPECT_EQ(ifs.value[0].name, R().IfName(1));
      EXPECT_EQ(ifs.value[0].index, R().IfIndex(1));
      const UDPAddr dst{ParseIP(group), 19999, ""};
      std::vector<int> failed;
      const SendFailed record = [&](const Interface& ifi, const Error& e) {
        EXPECT_EQ(ifi.name, R().IfName(1));
        failed.push_back(e.Errno());
      };
      broadcast(conn, B("announce"), ifs.value, dst, record);
      broadcast(conn, {}, ifs.value, dst, record);
      broadcast(conn, std::vector<std::uint8_t>(70000, 'x'), ifs.value, dst, record);
      broadcast(conn, B("after"), ifs.value, dst, record);
      // Only the datagram too large for UDP fails, and says why.
      EXPECT_EQ(failed, std::vector<int>{EMSGSIZE});
    });
    const auto got = capture.Get();
    std::vector<std::string> payloads;
    for (const auto& d : got) {
      payloads.push_back(rig::Text(d.payload));
      EXPECT_EQ(d.src, v6 ? R().LinkLocal(1) : R().IPv4(1));
      EXPECT_EQ(d.src_port, 19999);
      EXPECT_EQ(d.dst, group);
      EXPECT_EQ(d.ttl, 2);
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{"announce", "", "after"}));
  }
}

// The zone of a read's source names the receiving interface for a
// link-local sender and is empty for a global one; IPv4 has none.
TEST_F(Transport, ReadFromGivesTheZoneOfScopedSources) {
  RIG_NEEDS_MULTICAST();
  R().Exec(1, "ip addr add fd20:201::1/64 dev rig1");
  R().Exec(2, "ip addr add fd20:201::2/64 dev rig2");
  std::atomic<bool> ready{false};
  auto reader = R().Async(1, [&] {
    auto s6 = openGroupSocket("udp6", "[ff02::c]:19999");
    auto s4 = openGroupSocket("udp4", "239.255.255.250:19999");
    EXPECT_FALSE(s6.err || s4.err);
    PacketConn6 c6(s6.value.Get());
    PacketConn4 c4(s4.value.Get());
    const Interface rig1{R().IfIndex(1), R().IfName(1), IFF_UP | IFF_BROADCAST, {}};
    EXPECT_FALSE(c6.JoinGroup(rig1, {ParseIP("ff02::c"), 19999, ""}));
    EXPECT_FALSE(c4.JoinGroup(rig1, {ParseIP("239.255.255.250"), 19999, ""}));
    ready = true;
    std::vector<UDPAddr> got;
    std::vector<std::uint8_t> buf(100);
    for (int i = 0; i < 2; ++i)
      if (auto r = ReadWithin(s6.value.Get(), c6, buf)) got.push_back(r->src);
    if (auto r = ReadWithin(s4.value.Get(), c4, buf)) got.push_back(r->src);
    return got;
  });
  ASSERT_TRUE(rig::WaitFor([&] { return ready.load(); }));
  int sport6 = 0, sport4 = 0;
  R().In(2, [&] {
    rig::Socket s6(true, 0), s4(false, 0);
    s6.SetMulticast(R().IfIndex(2), 2);
    s4.SetMulticast(R().IfIndex(2), 2);
    sport6 = s6.Port();
    sport4 = s4.Port();
    EXPECT_TRUE(s6.SendTo("ff02::c", 19999, "ll"));
    EXPECT_TRUE(rig::WaitFor([&] { return s6.SendTo("fd20:201::1", 19999, "global"); }));
    EXPECT_TRUE(s4.SendTo(R().IPv4(1), 19999, "v4"));
  });
  const auto got = reader.Get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(IPString(got[0].ip), R().LinkLocal(2));
  EXPECT_EQ(got[0].zone, R().IfName(1));
  EXPECT_EQ(got[0].port, sport6);
  EXPECT_EQ(HostString(got[1]), "fd20:201::2");
  EXPECT_EQ(got[1].zone, "");
  EXPECT_EQ(got[2].ip, ParseIP(R().IPv4(2)));
  EXPECT_EQ(got[2].ip.size(), 4u);
  EXPECT_EQ(got[2].port, sport4);
  EXPECT_EQ(got[2].zone, "");
}

// Memberships are capped per socket (igmp_max_memberships, a sysctl of the
// network namespace): the joins move on to fresh sockets, each datagram
// still arrives once, on the socket that joined its interface, and what no
// socket can join is listed per interface.
TEST_F(Transport, OpenGroupSocketsSpreadsTheJoinsOverAsManySocketsAsTheyNeed) {
  RIG_NEEDS_MULTICAST();
  // Five veth pairs in host 1: ten interfaces that can hear the group.
  std::string make;
  for (int i = 0; i < 5; ++i) {
    const std::string a = "va" + std::to_string(i), b = "vb" + std::to_string(i);
    make += "ip link add " + a + " type veth peer name " + b + " && ip link set " + a + " up && ip link set " + b +
            " up && ip addr add 10.210." + std::to_string(i) + ".1/24 dev " + a + " && ip addr add 10.210." +
            std::to_string(i) + ".2/24 dev " + b + " && ";
  }
  R().Exec(1, make + "true");
  struct Case {
    int cap;
    std::size_t sockets, joined, failed;
  };
  for (const Case& c : {Case{20, 1, 11, 0}, Case{2, 6, 11, 0}, Case{0, 1, 0, 11}}) {
    SCOPED_TRACE("igmp_max_memberships " + std::to_string(c.cap));
    R().Exec(1, "sysctl -qw net.ipv4.igmp_max_memberships=" + std::to_string(c.cap));
    R().In(1, [&] {
      auto all = Interfaces();
      ASSERT_FALSE(all.err);
      const auto ifaces = groupInterfaces(true, all.value);
      ASSERT_EQ(ifaces.size(), 11u);  // the veths and the rig interface
      const UDPAddr group{ParseIP("239.255.255.250"), 19999, ""};
      auto socks = openGroupSockets("udp4", "239.255.255.250:19999", group, ifaces, [](int fd) -> Error {
        const int off = 0;
        (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        return {};
      });
      ASSERT_FALSE(socks.err) << socks.err.Text();
      EXPECT_EQ(socks.value.conns.size(), c.sockets);
      EXPECT_EQ(socks.value.joined, c.joined);
      ASSERT_EQ(socks.value.failed.size(), c.failed);
      for (const JoinFailure& f : socks.value.failed) EXPECT_EQ(f.Err.Errno(), ENOBUFS) << f.Interface;
      for (const Interface& ifi : ifaces) EXPECT_EQ(rig::GroupUsers("239.255.255.250", ifi.name), c.joined ? 1 : 0);
      if (c.joined == 0) return;
      // One datagram on the last interface joined: exactly one socket has it.
      rig::Socket sender(false, 0);
      sender.SetMulticast(ifaces.back().index, 2);
      ASSERT_TRUE(sender.SendTo("239.255.255.250", 19999, "once"));
      ASSERT_TRUE(rig::WaitFor([&] {
        for (auto& conn : socks.value.conns) {
          pollfd p{conn.Descriptor(), POLLIN, 0};
          if (::poll(&p, 1, 0) == 1) return true;
        }
        return false;
      }));
      int holding = 0;
      for (auto& conn : socks.value.conns) {
        pollfd p{conn.Descriptor(), POLLIN, 0};
        holding += ::poll(&p, 1, 0) == 1;
      }
      EXPECT_EQ(holding, 1);
    });
  }
  R().Exec(1, "sysctl -qw net.ipv4.igmp_max_memberships=20");
}

TEST_F(Transport, HostsWithoutABroadcastInterfaceHaveNoneToChoose) {
  rig::In(R().Lonely(), [] {
    for (bool v4 : {true, false}) {
      auto r = filterInterfaces(v4);
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_TRUE(r.value.empty());
    }
    auto all = Interfaces();
    ASSERT_FALSE(all.err);
    EXPECT_EQ(all.value.size(), 2u);  // lo and the tun device
  });
}

}  // namespace
}  // namespace discovery
