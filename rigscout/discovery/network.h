// The seam between a discovery run and the system's network: the interface
// list, the group sockets and the host's own addresses, everything a run
// asks of the kernel. A run uses the system's unless its Settings name
// another, as a test does to drive the engine's logic without root.
#pragma once

#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fd.h"
#include "transport.h"

namespace discovery {

class Network {
 public:
  virtual ~Network() = default;
  // The interfaces in index order with their addresses; the enumeration's
  // error when the list cannot be had.
  virtual Result<std::vector<Interface>> ListInterfaces() = 0;
  // The sending socket, as openGroupConn opens it; its error, with nothing
  // left open.
  virtual Result<GroupConn> OpenGroupConn(std::string_view network, std::string_view address, const UDPAddr& group,
                                          std::span<const Interface> ifaces, PrepareSocket prepare) = 0;
  // The listening sockets, as openGroupSockets opens them; the first
  // socket's error, with nothing left open.
  virtual Result<GroupSockets> OpenGroupSockets(std::string_view network, std::string_view address,
                                                const UDPAddr& group, std::span<const Interface> ifaces,
                                                PrepareSocket prepare) = 0;
  // The host's own addresses, as getLocalIPs gives them.
  virtual std::set<std::string> LocalIPs() = 0;
  // The source address of a group datagram sent on ifi to dst, which a
  // sealed announcement names; an error when ifi has no usable address.
  virtual Result<IP> SourceAddress(const Interface& ifi, const UDPAddr& dst) = 0;
  // A non-blocking NETLINK_ROUTE socket subscribed to the address groups,
  // readable when the host's addresses changed; none when it cannot be
  // had, and then LocalIPs is asked again before every new host.
  virtual Fd WatchAddresses() = 0;
};

// The system's network: the kernel's interfaces and sockets. Shared by
// every run; it holds no state.
std::shared_ptr<Network> SystemNetwork();

// What the system's network answers (also asked by the tests of the
// kernel itself):
// "localhost", "127.0.0.1", "::1", and for every address of every interface
// its text and its text + "%" + interface name. Only the three fixed entries
// when the interface list cannot be had.
std::set<std::string> getLocalIPs();
// The source address the system picks for a group datagram sent on ifi to
// dst: a probe socket with the same outgoing interface, connected to dst.
// An error when the interface has no usable address.
Result<IP> SourceAddressFor(const Interface& ifi, const UDPAddr& dst);

}  // namespace discovery
