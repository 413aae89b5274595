// The socket layer between rig hosts: how its sockets are opened and
// bound, what one announcement puts on the wire, and what a read reports
// about its source.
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
#include "wire.h"

namespace discovery {
namespace {

// The group and port as a run opens its sockets at.
const std::string kAddr4 = std::string(kGroup4) + ":" + std::to_string(kPort);
const std::string kAddr6 = "[" + std::string(kGroup6) + "]:" + std::to_string(kPort);

using namespace std::chrono_literals;

// Turns literal text into the byte form that broadcast takes. The bytes are copied without a
// terminating zero, so the payload is as long as the string.
std::vector<std::uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

// ---- sockets between hosts ------------------------------------------------

class Transport : public rig::RigTest<3, 't'> {};

// What the kernel reports about an open socket, kept in plain values so that one table row can be
// compared field by field.
struct Options {
  bool reuse_addr, reuse_port, broadcast;
  int v6only;  // -1 for IPv4
  std::string bound;
  int port;
};

// Reads the settings back from the descriptor itself, so the tests check the socket's real state
// and not what openGroupSocket was asked for. In get, v starts at -1, so an option that cannot be
// read compares unequal to 1 and shows as false.
Options Inspect(int fd) {
  auto get = [fd](int level, int opt) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, opt, &v, &len);
    return v;
  };
  // v6only starts at -1 and is overwritten in the AF_INET6 branch alone, which is why the udp4
  // rows of the table below expect -1.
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
    // The address is held in network byte order, so its bytes in memory already follow the dotted
    // text: 10, 201, 0, 1 for 10.201.0.1. The port is a number and needs ntohs.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&sa->sin_addr);
    o.bound = IPString(IP(p, p + 4));
    o.port = ntohs(sa->sin_port);
  }
  return o;
}

TEST_F(Transport, OpenGroupSocketBindsAGroupAsTheWildcardWithAddressReuse) {
  struct Case {
    const char* network;
    std::string address;
    const char* bound;
    bool reuse;
    int v6only;
  };
  R().In(1, [&] {
    for (const Case& c : {Case{"udp4", kAddr4, "0.0.0.0", true, -1},
                          Case{"udp6", kAddr6, "::", true, 1},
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

// Each row has a single defect: a network other than udp4 or udp6, a missing, empty, non-numeric
// or too large port (70000 is above 65535), a host of the other family, an IPv6 host without
// brackets, or a host name.
TEST_F(Transport, OpenGroupSocketRefusesBadInputAndLeavesNothingOpen) {
  struct Case {
    const char* network;
    const char* address;
  };
  R().In(1, [&] {
    // The baseline is taken before the first row and compared after each one, so a leaked
    // descriptor is reported under the trace of the row that caused it.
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
    const UDPAddr group{ParseIP(kGroup4), kPort, ""};
    const Interface rig1{R().IfIndex(1), R().IfName(1), IFF_UP | IFF_BROADCAST, {}};
    const std::vector<Interface> ifs{rig1};
    auto refused = openGroupConn("udp4", kAddr4, group, ifs,
                                 [](int) { return Error("set-up refused", EPERM); });
    EXPECT_EQ(refused.err.Text(), "set-up refused");
    EXPECT_FALSE(refused.value);
    EXPECT_EQ(rig::FdCount(), fds);
    EXPECT_EQ(rig::GroupUsers(kGroup4, R().IfName(1)), 0);

    static int users_when_prepared;
    static std::string ifname;
    users_when_prepared = -1;
    ifname = R().IfName(1);
    auto ok = openGroupConn("udp4", kAddr4, group, ifs, [](int) {
      users_when_prepared = rig::GroupUsers(kGroup4, ifname);
      return Error();
    });
    ASSERT_FALSE(ok.err) << ok.err.Text();
    EXPECT_EQ(users_when_prepared, 0);
    EXPECT_EQ(rig::GroupUsers(kGroup4, R().IfName(1)), 1);
  });
}

TEST_F(Transport, AnotherProgramHoldingThePortWithoutReuseMakesOpeningFail) {
  R().In(1, [&] {
    for (bool v6 : {false, true}) {
      rig::Socket holder(v6, kPort, /*reuse=*/false);
      auto r = openGroupSocket(v6 ? "udp6" : "udp4", v6 ? kAddr6 : kAddr4);
      EXPECT_TRUE(r.err) << "v6=" << v6;
      EXPECT_FALSE(r.value);
    }
  });
}

// Reads one datagram through conn, or gives up after a while (ReadFrom
// itself waits without deadline).
std::optional<NetPacketConn::ReadResult> ReadWithin(int fd, NetPacketConn& conn, std::vector<std::uint8_t>& buf) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a failed poll (-1) both give nullopt. A pending socket error also makes poll
  // return 1, and ReadFrom then reports it in err.
  if (poll(&p, 1, 3000) != 1) return std::nullopt;
  return conn.ReadFrom(buf);
}

TEST_F(Transport, EverySocketOnTheGroupGetsItsOwnCopy) {
  RIG_NEEDS_MULTICAST();
  std::atomic<bool> ready{false};
  auto reader = R().Async(1, [&] {
    auto ifs = Interfaces();
    const UDPAddr group{ParseIP(kGroup4), kPort, ""};
    auto a = openGroupConn("udp4", kAddr4, group, ifs.value);
    auto b = openGroupConn("udp4", kAddr4, group, ifs.value);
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
    for (const char* p : {"one", "two", "three"}) EXPECT_TRUE(s.SendTo(kGroup4, kPort, p));
  });
  const std::string from = R().IPv4(2) + " ";
  EXPECT_EQ(reader.Get(), (std::vector<std::string>{from + "one", from + "two", from + "three", from + "one",
                                                   from + "two", from + "three"}));
}

TEST_F(Transport, JoinGroupRefusesAGroupOfTheOtherFamily) {
  RIG_NEEDS_MULTICAST();
  R().In(1, [&] {
    auto s4 = openGroupSocket("udp4", kAddr4);
    auto s6 = openGroupSocket("udp6", kAddr6);
    ASSERT_FALSE(s4.err || s6.err);
    PacketConn4 c4(s4.value.Get());
    PacketConn6 c6(s6.value.Get());
    const Interface rig1{R().IfIndex(1), R().IfName(1), IFF_UP | IFF_BROADCAST, {}};
    EXPECT_TRUE(c4.JoinGroup(rig1, {ParseIP(kGroup6), kPort, ""}));
    EXPECT_TRUE(c6.JoinGroup(rig1, {ParseIP(kGroup4), kPort, ""}));
    EXPECT_TRUE(c6.JoinGroup(rig1, {ParseIP("::ffff:239.255.255.250"), kPort, ""}));
    EXPECT_EQ(rig::GroupUsers(kGroup4, R().IfName(1)), 0);
    EXPECT_FALSE(c4.JoinGroup(rig1, {ParseIP(kGroup4), kPort, ""}));
    EXPECT_FALSE(c6.JoinGroup(rig1, {ParseIP(kGroup6), kPort, ""}));
    EXPECT_EQ(rig::GroupUsers(kGroup4, R().IfName(1)), 1);
    EXPECT_EQ(rig::GroupUsers(kGroup6, R().IfName(1)), 1);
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
    const std::string group = v6 ? kGroup6 : kGroup4;
    std::atomic<bool> ready{false};
    auto capture = R().Async(2, [&] {
      rig::Socket s(v6, kPort);
      s.Join(group, R().IfIndex(2));
      ready = true;
      return s.Drain(500ms);
    });
    ASSERT_TRUE(rig::WaitFor([&] { return ready.load(); }));
    R().In(1, [&] {
      // The sender joins nothing, as a run's sending socket needs no group.
      auto sock = openGroupConn(v6 ? "udp6" : "udp4", v6 ? kAddr6 : group + ":" + std::to_string(kPort), {}, {});
      ASSERT_FALSE(sock.err) << sock.err.Text();
      NetPacketConn& conn = sock.value.Conn();
      auto ifs = filterInterfaces(!v6);
      ASSERT_FALSE(ifs.err);
      ASSERT_EQ(ifs.value.size(), 1u);
      EXPECT_EQ(ifs.value[0].name, R().IfName(1));
      EXPECT_EQ(ifs.value[0].index, R().IfIndex(1));
      const UDPAddr dst{ParseIP(group), kPort, ""};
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
      EXPECT_EQ(d.src_port, kPort);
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
    auto s6 = openGroupSocket("udp6", kAddr6);
    auto s4 = openGroupSocket("udp4", kAddr4);
    EXPECT_FALSE(s6.err || s4.err);
    PacketConn6 c6(s6.value.Get());
    PacketConn4 c4(s4.value.Get());
    const Interface rig1{R().IfIndex(1), R().IfName(1), IFF_UP | IFF_BROADCAST, {}};
    EXPECT_FALSE(c6.JoinGroup(rig1, {ParseIP(kGroup6), kPort, ""}));
    EXPECT_FALSE(c4.JoinGroup(rig1, {ParseIP(kGroup4), kPort, ""}));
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
    EXPECT_TRUE(s6.SendTo(kGroup6, kPort, "ll"));
    EXPECT_TRUE(rig::WaitFor([&] { return s6.SendTo("fd20:201::1", kPort, "global"); }));
    EXPECT_TRUE(s4.SendTo(R().IPv4(1), kPort, "v4"));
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
      const UDPAddr group{ParseIP(kGroup4), kPort, ""};
      auto socks = openGroupSockets("udp4", kAddr4, group, ifaces, [](int fd) -> Error {
        const int off = 0;
        (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        return {};
      });
      ASSERT_FALSE(socks.err) << socks.err.Text();
      EXPECT_EQ(socks.value.conns.size(), c.sockets);
      EXPECT_EQ(socks.value.joined, c.joined);
      ASSERT_EQ(socks.value.failed.size(), c.failed);
      for (const JoinFailure& f : socks.value.failed) EXPECT_EQ(f.Err.Errno(), ENOBUFS) << f.Interface;
      for (const Interface& ifi : ifaces) EXPECT_EQ(rig::GroupUsers(kGroup4, ifi.name), c.joined ? 1 : 0);
      if (c.joined == 0) return;
      // One datagram on the last interface joined: exactly one socket has it.
      rig::Socket sender(false, 0);
      sender.SetMulticast(ifaces.back().index, 2);
      ASSERT_TRUE(sender.SendTo(kGroup4, kPort, "once"));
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

// Finding no suitable interface is a normal result: an empty list without an error. The final
// count shows that the host does have interfaces, so the list is empty because of the filter and
// not because the enumeration found nothing.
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
