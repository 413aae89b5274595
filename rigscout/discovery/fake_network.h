// A network of a test's own, so that a discovery run's logic can be driven
// without root or namespaces: the interfaces the test lists, group sockets
// that are socketpairs, and the datagrams the test delivers to them. What
// the run sends is recorded and, as the kernel's multicast loop does,
// delivered back to its listening sockets from the sending interface's
// first address of the family, which is also the source a sealed
// announcement names. There is no address watch: the run asks
// LocalIPs again before every new host.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network.h"

namespace discovery {

class FakeNetwork final : public Network, public std::enable_shared_from_this<FakeNetwork> {
 public:
  // A datagram the run sent.
  struct Sent {
    int ifindex = 0;  // the interface selected for it
    int ttl = 0;
    std::vector<std::uint8_t> payload;
    UDPAddr dst;
  };

  static std::shared_ptr<FakeNetwork> Make(std::vector<Interface> interfaces);

  // Set before the run: the errors ListInterfaces and the openings give,
  // and the interfaces whose join is refused (ENOBUFS).
  Error listError;
  Error openError;
  std::set<std::string> refuseJoin;

  // Puts payload, as from source (IP text, "%zone" for a scoped one) port
  // kPort arriving on ifindex, into every listening socket open now.
  // Returns false when there is none or one stayed full for 10 s.
  bool Deliver(std::string_view source, std::span<const std::uint8_t> payload, int ifindex);
  // Makes ip one of the host's own addresses from now on.
  void AddLocal(const std::string& ip);
  // Waits up to 10 s until a listening socket is open; false if none came.
  bool WaitListening();
  // Waits up to 10 s until the run has sent at least n datagrams.
  bool WaitSent(std::size_t n);

  std::vector<Sent> SentSoFar() const;
  std::vector<std::string> Joined() const;  // the listener's joins, in order
  int OpenConns() const;                    // sockets of the run still open

  // Network
  Result<std::vector<Interface>> ListInterfaces() override;
  Result<GroupConn> OpenGroupConn(std::string_view network, std::string_view address, const UDPAddr& group,
                                  std::span<const Interface> ifaces, PrepareSocket prepare) override;
  Result<GroupSockets> OpenGroupSockets(std::string_view network, std::string_view address, const UDPAddr& group,
                                        std::span<const Interface> ifaces, PrepareSocket prepare) override;
  std::set<std::string> LocalIPs() override;
  // The interface's first address of dst's family, as Loop sends from.
  Result<IP> SourceAddress(const Interface& ifi, const UDPAddr& dst) override;
  Fd WatchAddresses() override { return {}; }

  explicit FakeNetwork(std::vector<Interface> interfaces);

 private:
  class Conn;
  friend class Conn;
  Result<GroupConn> Open(bool listening, PrepareSocket prepare);
  void Loop(const Interface& ifi, std::span<const std::uint8_t> payload, const UDPAddr& dst);

  const std::vector<Interface> interfaces_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> local_;
  std::vector<std::pair<const Conn*, int>> listeners_;  // the test's end of each listening socket
  std::vector<Sent> sent_;
  std::vector<std::string> joined_;
  int open_ = 0;
};

}  // namespace discovery
