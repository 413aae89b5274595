// The socket layer of the discovery engine: which interfaces qualify, the
// group sockets, the NetPacketConn interface over an IPv4 or IPv6 socket,
// and sending one announcement on every chosen interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fd.h"

namespace discovery {

// An IP address: 4 bytes (IPv4) or 16 bytes (IPv6, or IPv4-mapped IPv6).
// Empty when no address.
using IP = std::vector<std::uint8_t>;

// Parses textual IPv4 or IPv6 (no brackets, no zone, no host names).
// Returns an empty IP when the text is no address. IPv4 gives 4 bytes.
IP ParseIP(std::string_view text);
// The 4-byte form of an IPv4 or IPv4-mapped address; nullopt otherwise.
std::optional<IP> To4(const IP& ip);
// Dotted decimal for an address with a 4-byte form, else the shortest IPv6
// text. Empty for an empty IP.
std::string IPString(const IP& ip);
// True for 224.0.0.0/4 and ff00::/8.
bool IsMulticast(const IP& ip);

// An address with its prefix length, as the interface list gives it.
struct IPNet {
  IP ip;
  int prefix = 0;
};

// One entry of the operating system's list of network interfaces.
struct Interface {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_* bits
  std::vector<IPNet> addrs;
};

// The system's interfaces in index order with their IP addresses.
// Returns the enumeration's error when the list cannot be had.
Result<std::vector<Interface>> Interfaces();

// A UDP endpoint; zone is the interface name of a scoped IPv6 address.
struct UDPAddr {
  IP ip;
  int port = 0;
  std::string zone;
};
// The host text: dotted IPv4, or IPv6 text with "%zone" when zoned.
std::string HostString(const UDPAddr& addr);

// The interfaces that are IFF_UP and IFF_BROADCAST and have an address of
// the wanted family (IPv4-mapped IPv6 counts as IPv4), in enumeration order.
std::vector<Interface> filterInterfaces(bool ipv4, std::span<const Interface> all);
// The same over the system's list; returns the enumeration's error on failure.
Result<std::vector<Interface>> filterInterfaces(bool ipv4);

// Opens a UDP socket for network "udp4" or "udp6" bound to address
// ("host:port", IPv6 host in brackets); a multicast host is bound as the
// wildcard address with SO_REUSEADDR. Returns an error, with nothing left
// open, when the name, the address or any socket call fails.
Result<Fd> openGroupSocket(std::string_view network, std::string_view address);

// One open multicast UDP socket, as the engine drives it.
class NetPacketConn {
 public:
  virtual ~NetPacketConn() = default;
  // Joins group on ifi; returns an error when the family is wrong or the
  // system refuses.
  virtual Error JoinGroup(const Interface& ifi, const UDPAddr& group) = 0;
  // Waits for one datagram and places it in buf; returns the byte count and
  // the source, or the system's receive error.
  struct ReadResult {
    int n = 0;
    UDPAddr src;
    Error err;
    // The interface it arrived on, when the socket asks for it
    // (IP_PKTINFO / IPV6_RECVPKTINFO); else 0.
    int ifindex = 0;
  };
  virtual ReadResult ReadFrom(std::span<std::uint8_t> buf) = 0;
  // Sets the outgoing interface by index; returns the system's error.
  virtual Error SetMulticastInterface(const Interface& ifi) = 0;
  // Sets the multicast TTL / hop limit; returns the system's error.
  virtual Error SetMulticastTTL(int ttl) = 0;
  // Sends b as one datagram to dst; returns the bytes sent or the error.
  virtual Result<int> WriteTo(std::span<const std::uint8_t> b, const UDPAddr& dst) = 0;
};

// NetPacketConn over an IPv4 socket it does not own.
class PacketConn4 final : public NetPacketConn {
 public:
  explicit PacketConn4(int fd) : fd_(fd) {}
  Error JoinGroup(const Interface& ifi, const UDPAddr& group) override;
  ReadResult ReadFrom(std::span<std::uint8_t> buf) override;
  Error SetMulticastInterface(const Interface& ifi) override;
  Error SetMulticastTTL(int ttl) override;
  Result<int> WriteTo(std::span<const std::uint8_t> b, const UDPAddr& dst) override;

 private:
  int fd_;
};

// NetPacketConn over an IPv6 socket it does not own.
class PacketConn6 final : public NetPacketConn {
 public:
  explicit PacketConn6(int fd) : fd_(fd) {}
  Error JoinGroup(const Interface& ifi, const UDPAddr& group) override;
  ReadResult ReadFrom(std::span<std::uint8_t> buf) override;
  Error SetMulticastInterface(const Interface& ifi) override;
  Error SetMulticastTTL(int ttl) override;
  Result<int> WriteTo(std::span<const std::uint8_t> b, const UDPAddr& dst) override;

 private:
  int fd_;
};

// An open group socket and the NetPacketConn of its family over it; the
// socket is closed with it.
class GroupConn {
 public:
  GroupConn() = default;
  GroupConn(Fd fd, std::unique_ptr<NetPacketConn> conn) : fd_(std::move(fd)), conn_(std::move(conn)) {}
  int Descriptor() const { return fd_.Get(); }
  NetPacketConn& Conn() { return *conn_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  Fd fd_;
  std::unique_ptr<NetPacketConn> conn_;
};

// Sets up a group socket's descriptor before it joins; returns the error
// that ends the opening.
using PrepareSocket = Error (*)(int fd);

// Opens the group socket as openGroupSocket does, lets prepare set up the
// descriptor, wraps it as PacketConn4 ("udp4") or PacketConn6 ("udp6") and
// joins group on every interface of ifaces; a join the system refuses is
// skipped. Returns openGroupSocket's or prepare's error, with nothing left
// open.
Result<GroupConn> openGroupConn(std::string_view network, std::string_view address, const UDPAddr& group,
                                std::span<const Interface> ifaces, PrepareSocket prepare = nullptr);

// Called with the interface and the error when an announcement does not go
// out on it (its selection or its send failed).
using SendFailed = std::function<void(const Interface&, const Error&)>;

// Sends payload once on every interface of ifaces, TTL 2; an interface whose
// outgoing selection fails is skipped. Each failure goes to failed when it
// is set; the other interfaces are served all the same.
void broadcast(NetPacketConn& conn, std::span<const std::uint8_t> payload,
               std::span<const Interface> ifaces, const UDPAddr& dst, const SendFailed& failed = {});

// The interfaces on which the group can be heard: IFF_UP and IFF_MULTICAST
// with an address of the wanted family, in enumeration order.
std::vector<Interface> groupInterfaces(bool ipv4, std::span<const Interface> all);

// The interfaces of list whose name is in names, in list order; all of list
// when names is empty.
std::vector<Interface> namedInterfaces(std::span<const Interface> list, std::span<const std::string> names);

// The interfaces of ifaces that a node announces on: of several with an
// address in the same IPv4 subnet (a board with two ports on one switch),
// only the first, one with a carrier (IFF_RUNNING) before one without, so
// that its peers hear it from one address; every other interface as it is.
// Never fails; keeps the order of ifaces.
std::vector<Interface> announceInterfaces(std::span<const Interface> ifaces);

// A join of the group that the system refused on one interface.
struct JoinFailure {
  std::string Interface;  // the interface's name
  Error Err;              // the system's error, errno included
};

// Linux caps the memberships of one socket (net.ipv4.igmp_max_memberships,
// 20 by default); a listener spreads its joins over this many sockets at
// most, 1280 interfaces at the default cap.
inline constexpr std::size_t kMaxGroupSockets = 64;

// The sockets that together hold a listener's memberships.
struct GroupSockets {
  std::vector<GroupConn> conns;      // at least one
  std::vector<JoinFailure> failed;   // one per interface not joined
  std::size_t joined = 0;            // interfaces joined
};

// Opens group sockets as openGroupConn does and joins group on every
// interface of ifaces, each in one socket: when a socket is full (ENOBUFS,
// ENOMEM) the join moves to a fresh one, up to kMaxGroupSockets. Returns the
// first socket's opening error, with nothing left open; later failures are
// listed per interface.
Result<GroupSockets> openGroupSockets(std::string_view network, std::string_view address, const UDPAddr& group,
                                      std::span<const Interface> ifaces, PrepareSocket prepare = nullptr);

}  // namespace discovery
