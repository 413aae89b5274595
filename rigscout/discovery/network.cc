/*
 * Backs the Network interface with the Linux kernel: group sockets and the interface list are
 * passed on to the transport functions, while address lookups and change notices use system calls
 * made here. KernelNetwork has no fields, and its methods mostly forward to free functions that
 * tests can also call directly. SourceAddressFor works in a fixed order: choose the outgoing
 * interface, connect a throwaway UDP socket, then read back the local address the kernel chose.
 */
#include "network.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace discovery {

namespace {

class KernelNetwork final : public Network {
 public:
  Result<std::vector<Interface>> ListInterfaces() override { return Interfaces(); }
  Result<GroupConn> OpenGroupConn(std::string_view network, std::string_view address, const UDPAddr& group,
                                  std::span<const Interface> ifaces, PrepareSocket prepare) override {
    return openGroupConn(network, address, group, ifaces, prepare);
  }
  Result<GroupSockets> OpenGroupSockets(std::string_view network, std::string_view address, const UDPAddr& group,
                                        std::span<const Interface> ifaces, PrepareSocket prepare) override {
    return openGroupSockets(network, address, group, ifaces, prepare);
  }
  std::set<std::string> LocalIPs() override { return getLocalIPs(); }
  Result<IP> SourceAddress(const Interface& ifi, const UDPAddr& dst) override { return SourceAddressFor(ifi, dst); }
  Fd WatchAddresses() override {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) return {};
    sockaddr_nl sa{};
    // nl_pid stays zero, so the kernel assigns the socket its own port id at bind; the group mask
    // takes effect in that same call.
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
    return fd;
  }
};

}  // namespace

std::set<std::string> getLocalIPs() {
  std::set<std::string> ips = {"localhost", "127.0.0.1", "::1"};
  auto ifaces = Interfaces();
  if (ifaces.err) return ips;
  for (const Interface& ifi : ifaces.value) {
    for (const IPNet& a : ifi.addrs) {
      const std::string text = IPString(a.ip);
      // An address without a text form would otherwise add an empty entry and a bare "%" + name.
      if (text.empty()) continue;
      // For fe80::1 on eth0 this adds "fe80::1%eth0" and then "fe80::1". The same address on a
      // second interface adds only its own scoped entry, since the set drops the repeated bare
      // one.
      ips.insert(text + "%" + ifi.name);
      ips.insert(text);
    }
  }
  return ips;
}

Result<IP> SourceAddressFor(const Interface& ifi, const UDPAddr& dst) {
  const auto v4 = To4(dst.ip);
  Fd probe(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return {{}, SystemError("probe socket", errno)};
  sockaddr_storage ss{};
  socklen_t len;
  if (v4) {
    ip_mreqn m{};
    // The index alone selects the interface; the address fields stay zero. This must precede
    // connect, which does the route lookup.
    m.imr_ifindex = ifi.index;
    if (setsockopt(probe.Get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) < 0)
      return {{}, SystemError("IP_MULTICAST_IF", errno)};
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(dst.port));
    std::memcpy(&sa->sin_addr, v4->data(), 4);
    len = sizeof *sa;
  } else {
    const int index = ifi.index;
    if (setsockopt(probe.Get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) < 0)
      return {{}, SystemError("IPV6_MULTICAST_IF", errno)};
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(dst.port));
    // Must come before the copy, which reads 16 bytes. An empty address lands here too, because
    // To4 gives nothing for it.
    if (dst.ip.size() != 16) return {{}, Error("destination is no IP address")};
    std::memcpy(&sa->sin6_addr, dst.ip.data(), 16);
    len = sizeof *sa;
  }
  // A UDP connect sends nothing; it only picks the route and the source.
  if (::connect(probe.Get(), reinterpret_cast<sockaddr*>(&ss), len) < 0)
    return {{}, SystemError("source address on " + ifi.name, errno)};
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&local), &llen) < 0)
    return {{}, SystemError("getsockname", errno)};
  IP ip;
  // The family the kernel reports decides whether 4 or 16 bytes are copied.
  if (local.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    ip.assign(a, a + 4);
  } else {
    const auto* a = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    ip.assign(a, a + 16);
  }
  if (std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; }))
    return {{}, Error("no source address on " + ifi.name)};
  return {ip, {}};
}

std::shared_ptr<Network> SystemNetwork() {
  // Built on the first call, once even if threads race; later calls share the same object.
  static const std::shared_ptr<Network> kernel = std::make_shared<KernelNetwork>();
  return kernel;
}

}  // namespace discovery
