/*
 * Answers a discovery run's network requests from the running kernel. The interface, group socket
 * and local address calls are handed on unchanged to free functions, while the address watch opens
 * and binds its own netlink socket here and reports any failure as an empty Fd.
 */
#include "network.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "listener.h"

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
  Fd WatchAddresses() override {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) return {};
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // The bind below joins both groups, so one socket hears IPv4 and IPv6 changes. nl_pid stays
    // zero, which lets the kernel pick the port id.
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
    return fd;
  }
};

}  // namespace

std::shared_ptr<Network> SystemNetwork() {
  // Built on the first call, and only once even if threads race there.
  static const std::shared_ptr<Network> kernel = std::make_shared<KernelNetwork>();
  return kernel;
}

}  // namespace discovery
