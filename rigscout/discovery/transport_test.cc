// The socket layer's rules that need no socket: which interfaces a run
// announces on and joins, what broadcast asks of a connection, and the
// address texts. Sockets themselves are seen between rig hosts
// (transport_netns_test.cc).
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport.h"
#include "wire.h"

namespace discovery {
namespace {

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

// A board with two ports on one subnet announces on one of them, so that
// its peers hear it from one address; other subnets and interfaces
// without an IPv4 address keep theirs.
TEST(AnnounceInterfaces, OnePerIPv4Subnet) {
  constexpr unsigned kEther = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
  constexpr unsigned kNoCarrier = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
  const struct {
    const char* name;
    std::vector<Interface> ifaces;
    std::vector<std::string> want;
  } cases[] = {
      {"two ports on one subnet: the first",
       {{2, "eth0", kEther, {Net("10.0.0.5")}}, {3, "wlan0", kEther, {Net("10.0.0.6")}}},
       {"eth0"}},
      {"the same subnet, the first without a carrier: the one with",
       {{2, "eth0", kNoCarrier, {Net("10.0.0.5")}}, {3, "wlan0", kEther, {Net("10.0.0.6")}}},
       {"wlan0"}},
      {"another prefix or network is another subnet",
       {{2, "eth0", kEther, {Net("10.0.0.5")}},
        {3, "eth1", kEther, {Net("10.0.1.5")}},
        {4, "eth2", kEther, {Net("10.0.0.7", 16)}}},
       {"eth0", "eth1", "eth2"}},
      {"a port with a subnet of its own beside a shared one stays",
       {{2, "eth0", kEther, {Net("10.0.0.5")}}, {3, "eth1", kEther, {Net("10.0.0.6"), Net("192.168.9.6")}}},
       {"eth0", "eth1"}},
      {"interfaces with no IPv4 address all stay",
       {{2, "eth0", kEther, {Net("fe80::1", 64)}}, {3, "eth1", kEther, {Net("fe80::2", 64)}}},
       {"eth0", "eth1"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(announceInterfaces(c.ifaces)), c.want) << c.name;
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
  const UDPAddr dst{ParseIP(kGroup4), kPort, ""};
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
      EXPECT_EQ(s.dst.port, kPort);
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
  EXPECT_EQ(HostString({ParseIP("fe80::1"), kPort, "rig1"}), "fe80::1%rig1");
  EXPECT_EQ(HostString({ParseIP("10.0.0.1"), kPort, ""}), "10.0.0.1");
}

}  // namespace
}  // namespace discovery
