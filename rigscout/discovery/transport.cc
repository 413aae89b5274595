/*
 * Turns the addresses, interfaces and UDP sockets of the Linux socket API into the value types of
 * discovery, with failures handed back as Error or Result values. Interface lists are read from
 * the system and narrowed by flags, address family, name or subnet; sockets are then opened, bound
 * and joined to the group on the chosen interfaces. After that, datagrams are read along with
 * their source and arrival interface, and a payload is sent once through each interface given. To4
 * decides the family of an address, so an IPv4-mapped one counts as IPv4. The outgoing multicast
 * interface is state of the socket, so it is set before each send.
 */
#include "transport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "wire.h"

namespace discovery {

// ---- addresses ----

namespace {

// The first 12 bytes of an IPv4-mapped address, ::ffff:a.b.c.d; the IPv4 address is the 4 bytes
// after them.
constexpr std::uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IP FromIn4(const in_addr& a) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
  return IP(p, p + 4);
}

IP FromIn6(const in6_addr& a) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
  return IP(p, p + 16);
}

// The host's name for an interface index, or the index in decimal.
std::string ZoneOf(std::uint32_t scope_id) {
  // Scope 0 means the address is not tied to an interface; the empty zone keeps HostString from
  // adding a "%" part.
  if (scope_id == 0) return "";
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(scope_id, name) != nullptr) return name;
  return std::to_string(scope_id);
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// Splits "host:port" or "[host]:port" as the socket layer expects them.
bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The bound is tested before text[close + 1] is read, so "[::1]" with nothing after the
    // bracket is refused rather than read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    return true;
  }
  // ":9000" splits into an empty host and "9000"; openGroupSocket takes the empty host as any
  // local address. An empty port passes here and is left to ParsePort.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = text.substr(0, colon);
  if (host->find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  *port = text.substr(colon + 1);
  return true;
}

}  // namespace

// Gives 4 bytes for dotted IPv4, 16 for IPv6 and an empty IP for anything else, including text
// with a zone such as "fe80::1%eth0". Callers must test for empty.
IP ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return FromIn4(a4);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return FromIn6(a6);
  return {};
}

// Returns the 4-byte form of an IPv4 or IPv4-mapped address. Nothing is returned for other IPv6
// addresses and for an empty IP alike, so a caller that must tell these apart also checks for
// empty.
std::optional<IP> To4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() == 16 && std::equal(std::begin(kV4InV6Prefix), std::end(kV4InV6Prefix), ip.begin()))
    return IP(ip.begin() + 12, ip.end());
  return std::nullopt;
}

std::string IPString(const IP& ip) {
  if (auto v4 = To4(ip)) {
    char buf[INET_ADDRSTRLEN];
    in_addr a{};
    std::memcpy(&a, v4->data(), 4);
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
  }
  if (ip.size() != 16) return "";
  // The shortest form: the longest run of two or more zero groups becomes
  // "::" (the first such run on a tie); no embedded dotted quad, so that the
  // same address always gives the same text on both ends of the filter.
  std::uint16_t g[8];
  // Joins two bytes, high one first, into each group: 0xfe and 0x80 become 0xfe80.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and a lone zero group is
    // left to be written as "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    // For fe80::1 the zero run starts at group 1 and is 6 long. After "fe80" comes "::", i moves
    // to 6 and the loop's own step to 7, where "1" follows without another colon.
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // A group has at most four hex digits, so the conversion always fits in hex; it writes no
    // leading zeros.
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, g[i], 16);
    (void)ec;
    out.append(hex, end);
  }
  return out;
}

bool IsMulticast(const IP& ip) {
  // IPv4 groups have 1110 as their top four bits: 239 is 0xef, and 0xef & 0xf0 is 0xe0. An empty
  // IP is no group.
  if (auto v4 = To4(ip)) return ((*v4)[0] & 0xf0) == 0xe0;
  return ip.size() == 16 && ip[0] == 0xff;
}

std::string HostString(const UDPAddr& addr) {
  std::string host = IPString(addr.ip);
  if (!addr.zone.empty()) host += "%" + addr.zone;
  return host;
}

// getifaddrs gives an entry per address, so an interface turns up several times; entries are
// merged by name into one Interface with all its IPv4 and IPv6 addresses.
Result<std::vector<Interface>> Interfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {{}, SystemError("route ip+net: getifaddrs", errno)};
  // Frees the list on every way out; the names and addresses kept are copied before that.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, freeifaddrs);

  std::map<std::string, Interface> by_name;
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Interface& ifi = by_name[a->ifa_name];
    ifi.name = a->ifa_name;
    ifi.flags = a->ifa_flags;
    // Devices without a link-layer address (tun, for one) give entries
    // with no address at all; they still are interfaces.
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET:
        ifi.index = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)->sll_ifindex;
        break;
      case AF_INET:
        ifi.addrs.push_back(
            {FromIn4(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr), PrefixLength(a->ifa_netmask)});
        break;
      case AF_INET6:
        ifi.addrs.push_back(
            {FromIn6(reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr), PrefixLength(a->ifa_netmask)});
        break;
      default:
        break;
    }
  }
  std::vector<Interface> out;
  out.reserve(by_name.size());
  for (auto& [name, ifi] : by_name) {
    // Without an AF_PACKET entry the index is still unset, and joins and sends pick the interface
    // by index, so it is looked up by name. A name that has gone meanwhile leaves 0.
    if (ifi.index == 0) ifi.index = static_cast<int>(if_nametoindex(name.c_str()));
    out.push_back(std::move(ifi));
  }
  // The map yields name order; the stable sort puts indexes first and keeps name order among equal
  // ones, so the result does not hang on the system's order.
  std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return {std::move(out), {}};
}

// ---- interface choice ----

std::vector<Interface> filterInterfaces(bool ipv4, std::span<const Interface> all) {
  std::vector<Interface> out;
  for (const Interface& ifi : all) {
    if ((ifi.flags & IFF_UP) == 0 || (ifi.flags & IFF_BROADCAST) == 0) continue;
    for (const IPNet& a : ifi.addrs) {
      if (a.ip.empty()) continue;
      if (To4(a.ip).has_value() == ipv4) {
        out.push_back(ifi);
        break;
      }
    }
  }
  return out;
}

Result<std::vector<Interface>> filterInterfaces(bool ipv4) {
  auto all = Interfaces();
  if (all.err) return {{}, all.err};
  return {filterInterfaces(ipv4, all.value), {}};
}

// ---- sockets ----

Result<Fd> openGroupSocket(std::string_view network, std::string_view address) {
  // Builds a bound UDP socket from a network name and "host:port". The order matters: address
  // errors are found before a socket exists, and the options are set before bind, since address
  // sharing and the IPv6-only choice must be in force by then.
  int family;
  if (network == "udp4") {
    family = AF_INET;
  } else if (network == "udp6") {
    family = AF_INET6;
  } else {
    return {Fd(), Error("listen " + std::string(network) + ": unknown network " + std::string(network))};
  }
  const std::string what = "listen " + std::string(network) + " " + std::string(address);
  std::string_view host_text, port_text;
  int port = 0;
  if (!SplitHostPort(address, &host_text, &port_text)) return {Fd(), Error(what + ": missing or malformed port")};
  // ParsePort's result tests true on failure; on success port holds the number.
  if (ParsePort(port_text, &port)) return {Fd(), Error(what + ": invalid port")};
  IP host;
  if (!host_text.empty()) {
    host = ParseIP(host_text);
    const bool is4 = To4(host).has_value();
    // The empty test is needed for udp6: To4 gives nothing for an unparsable host, which would
    // otherwise look like a fitting IPv6 address.
    if (host.empty() || (family == AF_INET) != is4)
      return {Fd(), Error(what + ": no suitable address")};
  }

  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return {Fd(), SystemError(what + ": socket", errno)};
  const int one = 1;
  if (family == AF_INET6) {
    // Without it the IPv6 socket would also take IPv4 traffic.
    (void)setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // Linux refuses a send to a broadcast address with EACCES unless this option is set.
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
    return {Fd(), SystemError(what + ": setsockopt SO_BROADCAST", errno)};
  if (!host.empty() && IsMulticast(host)) {
    // Both sockets of a run, and a listener of an earlier run, share the port.
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return {Fd(), SystemError(what + ": setsockopt SO_REUSEADDR", errno)};
    // A socket bound to the group address would receive only datagrams sent to that group. With
    // the host cleared it is bound to any address, so unicast and broadcast to the port arrive
    // too.
    host.clear();
  }

  // The zeroed storage already means "any address", so the host is copied only when one remains.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(port));
    // To4 cannot come back empty here, as the family check above has passed; it also shortens a
    // mapped host to the 4 bytes wanted.
    if (!host.empty()) std::memcpy(&sin->sin_addr, To4(host)->data(), 4);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (!host.empty()) std::memcpy(&sin6->sin6_addr, host.data(), 16);
    len = sizeof *sin6;
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return {Fd(), SystemError(what + ": bind", errno)};
  return {std::move(fd), {}};
}

namespace {

// group_req names the interface by index and serves both families; only the option level differs.
// A membership belongs to one socket and one interface, so each pair needs its own call.
Error JoinGroupReq(int fd, int level, const Interface& ifi, const sockaddr_storage& group) {
  group_req req{};
  req.gr_interface = static_cast<std::uint32_t>(ifi.index);
  req.gr_group = group;
  if (setsockopt(fd, level, MCAST_JOIN_GROUP, &req, sizeof req) != 0)
    return SystemError("setsockopt MCAST_JOIN_GROUP " + ifi.name, errno);
  return {};
}

Error SetIntOption(int fd, int level, int option, int value, const char* what) {
  if (setsockopt(fd, level, option, &value, sizeof value) != 0) return SystemError(what, errno);
  return {};
}

// Receives one datagram with its source and, where the socket asks for packet info, the interface
// it came in on. The kernel cuts a datagram longer than buf and discards the rest, so buf must
// hold the longest one expected. A failed receive returns before any address is read.
NetPacketConn::ReadResult ReadDatagram(int fd, std::span<std::uint8_t> buf) {
  NetPacketConn::ReadResult r;
  sockaddr_storage ss{};
  iovec iov{buf.data(), buf.size()};
  // Room for the arrival interface; a socket that did not ask for it gets
  // no control data.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sizeof ss;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // recvmsg overwrites this with the length actually filled in, which bounds the CMSG walk below.
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) {
    r.err = SystemError("read udp", errno);
    return r;
  }
  r.n = static_cast<int>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      // Copied out because CMSG_DATA is not promised to be aligned for the structure.
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      r.ifindex = pi.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      r.ifindex = static_cast<int>(pi.ipi6_ifindex);
    }
  }
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    r.src.ip = FromIn4(sin->sin_addr);
    r.src.port = ntohs(sin->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    r.src.ip = FromIn6(sin6->sin6_addr);
    r.src.port = ntohs(sin6->sin6_port);
    // A link-local source means something only together with its interface, so the scope becomes
    // the zone.
    r.src.zone = ZoneOf(sin6->sin6_scope_id);
  }
  return r;
}

// The form of the destination, not the socket, picks the sockaddr: 4-byte and mapped addresses go
// out as IPv4, other 16-byte ones as IPv6, and any other length is refused before the system is
// called.
Result<int> WriteDatagram(int fd, std::span<const std::uint8_t> b, const UDPAddr& dst) {
  sockaddr_storage ss{};
  socklen_t len;
  if (auto v4 = To4(dst.ip)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(dst.port));
    std::memcpy(&sin->sin_addr, v4->data(), 4);
    len = sizeof *sin;
  } else if (dst.ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(dst.port));
    std::memcpy(&sin6->sin6_addr, dst.ip.data(), 16);
    // The zone goes back to an interface index. No zone, or a name the host does not know, gives
    // scope 0.
    sin6->sin6_scope_id = dst.zone.empty() ? 0 : if_nametoindex(dst.zone.c_str());
    len = sizeof *sin6;
  } else {
    return {0, Error("write udp: invalid destination address")};
  }
  const ssize_t n = ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0) return {0, SystemError("write udp " + HostString(dst), errno)};
  return {static_cast<int>(n), {}};
}

}  // namespace

Error PacketConn4::JoinGroup(const Interface& ifi, const UDPAddr& group) {
  auto v4 = To4(group.ip);
  if (!v4) return Error("join group: " + IPString(group.ip) + " is no IPv4 group");
  sockaddr_storage ss{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  sin->sin_family = AF_INET;
  // The port stays 0: a membership is for an address, and the port is the one the socket is bound
  // to.
  std::memcpy(&sin->sin_addr, v4->data(), 4);
  return JoinGroupReq(fd_, IPPROTO_IP, ifi, ss);
}

NetPacketConn::ReadResult PacketConn4::ReadFrom(std::span<std::uint8_t> buf) { return ReadDatagram(fd_, buf); }

// Chooses where later multicast sends of this socket leave, until the next call. Only the index is
// filled in, so an interface is told apart even when others share its address.
Error PacketConn4::SetMulticastInterface(const Interface& ifi) {
  ip_mreqn mreq{};
  mreq.imr_ifindex = ifi.index;
  if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0)
    return SystemError("setsockopt IP_MULTICAST_IF " + ifi.name, errno);
  return {};
}

Error PacketConn4::SetMulticastTTL(int ttl) {
  return SetIntOption(fd_, IPPROTO_IP, IP_MULTICAST_TTL, ttl, "setsockopt IP_MULTICAST_TTL");
}

Result<int> PacketConn4::WriteTo(std::span<const std::uint8_t> b, const UDPAddr& dst) {
  return WriteDatagram(fd_, b, dst);
}

Error PacketConn6::JoinGroup(const Interface& ifi, const UDPAddr& group) {
  // A mapped address has 16 bytes as well, so the length alone would let an IPv4 group through.
  if (group.ip.size() != 16 || To4(group.ip)) return Error("join group: " + IPString(group.ip) + " is no IPv6 group");
  sockaddr_storage ss{};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  std::memcpy(&sin6->sin6_addr, group.ip.data(), 16);
  return JoinGroupReq(fd_, IPPROTO_IPV6, ifi, ss);
}

NetPacketConn::ReadResult PacketConn6::ReadFrom(std::span<std::uint8_t> buf) { return ReadDatagram(fd_, buf); }

Error PacketConn6::SetMulticastInterface(const Interface& ifi) {
  return SetIntOption(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, ifi.index, "setsockopt IPV6_MULTICAST_IF");
}

Error PacketConn6::SetMulticastTTL(int ttl) {
  return SetIntOption(fd_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl, "setsockopt IPV6_MULTICAST_HOPS");
}

Result<int> PacketConn6::WriteTo(std::span<const std::uint8_t> b, const UDPAddr& dst) {
  return WriteDatagram(fd_, b, dst);
}

Result<GroupConn> openGroupConn(std::string_view network, std::string_view address, const UDPAddr& group,
                                std::span<const Interface> ifaces, PrepareSocket prepare) {
  auto sock = openGroupSocket(network, address);
  if (sock.err) return {{}, sock.err};
  // The hook sees the socket bound but not yet in any group, so its options are in place before
  // the joins below. Its error ends the opening.
  if (prepare) {
    if (Error e = prepare(sock.value.Get())) return {{}, e};
  }
  // Taken before the Fd is moved: the connection works on the bare number while GroupConn receives
  // the Fd itself, and the number stays the same.
  const int fd = sock.value.Get();
  std::unique_ptr<NetPacketConn> conn;
  if (network == "udp4") {
    conn = std::make_unique<PacketConn4>(fd);
  } else {
    conn = std::make_unique<PacketConn6>(fd);
  }
  // An interface that refuses the join is passed over silently. openGroupSockets hands in an empty
  // list and joins for itself, so as to record each refusal.
  for (const Interface& ifi : ifaces) (void)conn->JoinGroup(ifi, group);
  return {GroupConn(std::move(sock.value), std::move(conn)), {}};
}

// Sends the payload once per interface over the same socket, so two calls on one conn at once
// would change each other's outgoing interface. A failure is reported if a callback was given, and
// the remaining interfaces are still served.
void broadcast(NetPacketConn& conn, std::span<const std::uint8_t> payload, std::span<const Interface> ifaces,
               const UDPAddr& dst, const SendFailed& failed) {
  for (const Interface& ifi : ifaces) {
    if (Error err = conn.SetMulticastInterface(ifi)) {
      if (failed) failed(ifi, err);
      // Sending anyway would use the interface set before and put a second copy on that link.
      continue;
    }
    // A TTL that cannot be set leaves the default of 1: the datagram still
    // reaches this link, so it is no failed announcement.
    (void)conn.SetMulticastTTL(kMulticastTTL);
    if (auto sent = conn.WriteTo(payload, dst); sent.err && failed) failed(ifi, sent.err);
  }
}

// Differs from filterInterfaces in asking for multicast rather than broadcast ability, so a
// point-to-point link that has the multicast flag can be chosen.
std::vector<Interface> groupInterfaces(bool ipv4, std::span<const Interface> all) {
  std::vector<Interface> out;
  for (const Interface& ifi : all) {
    if ((ifi.flags & IFF_UP) == 0 || (ifi.flags & IFF_MULTICAST) == 0) continue;
    if (std::any_of(ifi.addrs.begin(), ifi.addrs.end(),
                    [&](const IPNet& a) { return !a.ip.empty() && To4(a.ip).has_value() == ipv4; }))
      out.push_back(ifi);
  }
  return out;
}

// An empty names list means no restriction. The result follows the order of list, a name given
// twice yields one entry, and unknown names are ignored.
std::vector<Interface> namedInterfaces(std::span<const Interface> list, std::span<const std::string> names) {
  std::vector<Interface> out;
  for (const Interface& ifi : list) {
    if (names.empty() || std::find(names.begin(), names.end(), ifi.name) != names.end()) out.push_back(ifi);
  }
  return out;
}

std::vector<Interface> announceInterfaces(std::span<const Interface> ifaces) {
  // The IPv4 subnets of an interface, as network address and prefix.
  const auto subnets = [](const Interface& ifi) {
    std::set<std::pair<std::uint32_t, int>> out;
    for (const IPNet& a : ifi.addrs) {
      const auto v4 = a.ip.empty() ? std::nullopt : To4(a.ip);
      if (!v4 || a.prefix < 0 || a.prefix > 32) continue;
      const std::uint32_t ip = (std::uint32_t{(*v4)[0]} << 24) | (std::uint32_t{(*v4)[1]} << 16) |
                               (std::uint32_t{(*v4)[2]} << 8) | std::uint32_t{(*v4)[3]};
      const std::uint32_t mask = a.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - a.prefix);
      out.insert({ip & mask, a.prefix});
    }
    return out;
  };
  std::vector<bool> keep(ifaces.size(), false);
  std::set<std::pair<std::uint32_t, int>> served;
  // Those with a carrier first: a port whose cable is out would carry the
  // node's one announcement for its subnet nowhere.
  for (const bool carrier : {true, false}) {
    for (size_t i = 0; i < ifaces.size(); ++i) {
      // The first pass takes only interfaces that are running, the second only the others, so each
      // is looked at once and the running ones claim their subnets first.
      if (((ifaces[i].flags & IFF_RUNNING) != 0) != carrier) continue;
      const auto own = subnets(ifaces[i]);
      // An interface with no IPv4 subnet has nothing to compare and is always kept. One new subnet
      // is enough to keep the others, even if some of its subnets are already served.
      const bool news = own.empty() || std::any_of(own.begin(), own.end(), [&](const auto& n) {
                          return !served.contains(n);
                        });
      if (!news) continue;
      keep[i] = true;
      served.insert(own.begin(), own.end());
    }
  }
  std::vector<Interface> out;
  // Walking the flags by index restores the caller's order, which the two passes do not follow.
  for (size_t i = 0; i < ifaces.size(); ++i)
    if (keep[i]) out.push_back(ifaces[i]);
  return out;
}

// Spreads the memberships over several sockets, since the system limits how many one socket may
// hold. With room for 20 each, 45 interfaces take three sockets holding 20, 20 and 5, if
// kMaxGroupSockets allows it. Only a failure to open the first socket fails the call; later ones
// are recorded per interface.
Result<GroupSockets> openGroupSockets(std::string_view network, std::string_view address, const UDPAddr& group,
                                      std::span<const Interface> ifaces, PrepareSocket prepare) {
  GroupSockets out;
  const auto open = [&]() -> Error {
    auto c = openGroupConn(network, address, group, {}, prepare);
    if (c.err) return c.err;
    out.conns.push_back(std::move(c.value));
    return {};
  };
  if (Error err = open()) return {{}, err};
  std::size_t in_last = 0;  // memberships of the newest socket
  for (const Interface& ifi : ifaces) {
    Error err = out.conns.back().Conn().JoinGroup(ifi, group);
    // Linux reports a full socket with either code, depending on the family and on which limit was
    // hit.
    const bool full = err.Errno() == ENOBUFS || err.Errno() == ENOMEM;
    // A socket that holds no membership yet is not full: the system refuses
    // this interface itself, and a fresh socket would fare no better.
    if (full && in_last > 0 && out.conns.size() < kMaxGroupSockets) {
      if (Error opened = open()) {
        out.failed.push_back({ifi.name, opened});
        // in_last keeps its value, so the next interface tries the old socket and may again ask
        // for a new one.
        continue;
      }
      // Reset before the retry: if the fresh socket refuses the interface too, the count stays 0
      // and the next interface uses this socket instead of opening yet another.
      in_last = 0;
      err = out.conns.back().Conn().JoinGroup(ifi, group);
    }
    if (err) {
      out.failed.push_back({ifi.name, err});
      continue;
    }
    ++in_last;
    ++out.joined;
  }
  // Success here does not mean a group was joined: joined may be 0, with the reasons in failed, so
  // the caller has to look at both.
  return {std::move(out), {}};
}

}  // namespace discovery
