/*
 * Stands in for the network in tests, backing each opened socket with a Unix datagram socketpair.
 * Deliver puts a Header ahead of the payload and writes both to the test's end of each registered
 * listener; Conn::ReadFrom takes them apart again at the run's end. Conn::WriteTo records the
 * datagram, then loops it back through Deliver, so a listening run hears its own sends. The log of
 * sends, the joins, the listeners and the open count are shared under mu_, and changed_ wakes the
 * two Wait methods.
 */
#include "fake_network.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "wire.h"

namespace discovery {

namespace {

// Bounds a blocked send as well as the waits, so a stuck run ends in a false result instead of a
// hang.
constexpr auto kPatience = std::chrono::seconds(10);

// What travels ahead of the payload through a socketpair.
struct Header {
  std::int32_t ifindex;
  // How many bytes of ip are in use; ReadFrom copies just that many.
  std::uint8_t ipBytes;
  std::uint8_t ip[16];
  char zone[16];
};

constexpr std::size_t kMaxDatagram = sizeof(Header) + 65536;

// Sends one datagram on fd, waiting while the far end is full.
bool SendWhenRoom(int fd, std::span<const std::uint8_t> d) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // MSG_NOSIGNAL turns a closed far end into an error return; without it SIGPIPE could kill the
    // test process.
    if (::send(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > until) return false;
    // The short timeout brings the loop back to the deadline check. The result of poll can be
    // ignored because the next send finds out for itself.
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, 50);
  }
}

}  // namespace

// One socket of the run: the run's end of a socketpair, which the run's
// GroupConn owns, and the test's end, which it keeps.
class FakeNetwork::Conn final : public NetPacketConn {
 public:
  Conn(std::shared_ptr<FakeNetwork> net, int runEnd, Fd testEnd, bool listening)
      : net_(std::move(net)), runEnd_(runEnd), testEnd_(std::move(testEnd)), listening_(listening) {
    std::lock_guard lk(net_->mu_);
    ++net_->open_;
  }
  // The listener entry goes before testEnd_ is destroyed, since members outlive the destructor's
  // body. Deliver, which duplicates descriptors under the same lock, therefore can't pick up a
  // closed one.
  ~Conn() override {
    std::lock_guard lk(net_->mu_);
    --net_->open_;
    std::erase_if(net_->listeners_, [this](const auto& l) { return l.first == this; });
  }
  int TestEnd() const { return testEnd_.Get(); }

  Error JoinGroup(const Interface& ifi, const UDPAddr&) override {
    std::lock_guard lk(net_->mu_);
    if (net_->refuseJoin.contains(ifi.name)) return SystemError("setsockopt IP_ADD_MEMBERSHIP " + ifi.name, ENOBUFS);
    // Joins on a send-only socket succeed but leave no trace in Joined.
    if (listening_) net_->joined_.push_back(ifi.name);
    return {};
  }
  ReadResult ReadFrom(std::span<std::uint8_t> buf) override {
    if (rbuf_.empty()) rbuf_.resize(kMaxDatagram);
    // Never blocks: with nothing queued, the caller gets an error whose Errno is EAGAIN.
    const ssize_t n = ::recv(runEnd_, rbuf_.data(), rbuf_.size(), MSG_DONTWAIT);
    if (n < 0) return {0, {}, SystemError("recvfrom", errno)};
    if (static_cast<std::size_t>(n) < sizeof(Header)) return {0, {}, Error("short fake datagram")};
    Header h;
    std::memcpy(&h, rbuf_.data(), sizeof h);
    ReadResult r;
    // A payload larger than buf is cut and its tail lost, as with a real datagram: 2000 bytes read
    // into 1500 give n = 1500.
    r.n = static_cast<int>(std::min<std::size_t>(n - sizeof h, buf.size()));
    std::memcpy(buf.data(), rbuf_.data() + sizeof h, r.n);
    r.src.ip.assign(h.ip, h.ip + h.ipBytes);
    r.src.port = kPort;
    r.src.zone.assign(h.zone, strnlen(h.zone, sizeof h.zone));
    r.ifindex = h.ifindex;
    return r;
  }
  Error SetMulticastInterface(const Interface& ifi) override {
    current_ = ifi;
    return {};
  }
  Error SetMulticastTTL(int ttl) override {
    ttl_ = ttl;
    return {};
  }
  Result<int> WriteTo(std::span<const std::uint8_t> b, const UDPAddr& dst) override {
    {
      // The lock ends with this block because Loop reaches Deliver, which takes mu_ itself.
      std::lock_guard lk(net_->mu_);
      net_->sent_.push_back({current_.index, ttl_, {b.begin(), b.end()}, dst});
    }
    net_->changed_.notify_all();
    net_->Loop(current_, b, dst);
    return {static_cast<int>(b.size()), {}};
  }

 private:
  std::shared_ptr<FakeNetwork> net_;
  int runEnd_;
  Fd testEnd_;
  bool listening_;
  Interface current_;
  int ttl_ = 1;
  std::vector<std::uint8_t> rbuf_;
};

FakeNetwork::FakeNetwork(std::vector<Interface> interfaces) : interfaces_(std::move(interfaces)) {
  local_ = {"localhost", "127.0.0.1", "::1"};
  for (const Interface& ifi : interfaces_) {
    for (const IPNet& a : ifi.addrs) {
      // Each address is known both bare and with its zone, so fe80::1 on eth0 matches as "fe80::1"
      // and as "fe80::1%eth0".
      local_.insert(IPString(a.ip));
      local_.insert(IPString(a.ip) + "%" + ifi.name);
    }
  }
}

std::shared_ptr<FakeNetwork> FakeNetwork::Make(std::vector<Interface> interfaces) {
  return std::make_shared<FakeNetwork>(std::move(interfaces));
}

Result<std::vector<Interface>> FakeNetwork::ListInterfaces() {
  std::lock_guard lk(mu_);
  if (listError) return {{}, listError};
  return {interfaces_, {}};
}

Result<GroupConn> FakeNetwork::Open(bool listening, PrepareSocket prepare) {
  if (openError) return {{}, openError};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return {{}, SystemError("socketpair", errno)};
  Fd run(sv[0]);
  Fd test(sv[1]);
  // Runs before the Conn exists, so a refused socket never counts in OpenConns.
  if (prepare) {
    if (Error err = prepare(run.Get())) return {{}, err};
  }
  // shared_from_this needs the network to be held by a shared_ptr, which Make provides. The
  // descriptor number is read here, before run is moved away on the next line.
  auto conn = std::make_unique<Conn>(shared_from_this(), run.Get(), std::move(test), listening);
  return {GroupConn(std::move(run), std::move(conn)), {}};
}

Result<GroupConn> FakeNetwork::OpenGroupConn(std::string_view, std::string_view, const UDPAddr& group,
                                             std::span<const Interface> ifaces, PrepareSocket prepare) {
  auto c = Open(false, prepare);
  if (c.err) return c;
  // Failed joins are dropped, and the socket is not registered as a listener, so Deliver doesn't
  // reach it.
  for (const Interface& ifi : ifaces) (void)c.value.Conn().JoinGroup(ifi, group);
  return c;
}

Result<GroupSockets> FakeNetwork::OpenGroupSockets(std::string_view, std::string_view, const UDPAddr& group,
                                                   std::span<const Interface> ifaces, PrepareSocket prepare) {
  auto c = Open(true, prepare);
  if (c.err) return {{}, c.err};
  GroupSockets s;
  for (const Interface& ifi : ifaces) {
    if (Error err = c.value.Conn().JoinGroup(ifi, group)) {
      // A refused interface is reported, not fatal: even if all refuse, the caller gets one
      // registered socket with joined at 0.
      s.failed.push_back({ifi.name, err});
    } else {
      ++s.joined;
    }
  }
  // Heard from only once it has joined, as WaitListening promises.
  {
    std::lock_guard lk(mu_);
    // The cast holds because Open builds nothing but Conn. The address serves as the key by which
    // ~Conn finds its entry.
    const auto& conn = static_cast<const Conn&>(c.value.Conn());
    listeners_.emplace_back(&conn, conn.TestEnd());
  }
  changed_.notify_all();
  s.conns.push_back(std::move(c.value));
  return {std::move(s), {}};
}

std::set<std::string> FakeNetwork::LocalIPs() {
  std::lock_guard lk(mu_);
  return local_;
}

void FakeNetwork::AddLocal(const std::string& ip) {
  std::lock_guard lk(mu_);
  local_.insert(ip);
}

// Returns true only if there was at least one listener and each one took the datagram.
bool FakeNetwork::Deliver(std::string_view source, std::span<const std::uint8_t> payload, int ifindex) {
  Header h{};
  h.ifindex = ifindex;
  // For "fe80::1%eth0" pct is 7, giving the address "fe80::1" and the zone "eth0". Without a '%',
  // substr takes the whole string.
  const std::size_t pct = source.find('%');
  const IP ip = ParseIP(source.substr(0, pct));
  h.ipBytes = static_cast<std::uint8_t>(ip.size());
  std::copy(ip.begin(), ip.end(), h.ip);
  if (pct != std::string_view::npos) {
    // At most 15 characters are kept, so the zeroed header still ends the zone with a NUL.
    const std::string_view zone = source.substr(pct + 1, sizeof h.zone - 1);
    std::copy(zone.begin(), zone.end(), h.zone);
  }
  std::vector<std::uint8_t> d(sizeof h + payload.size());
  std::memcpy(d.data(), &h, sizeof h);
  std::copy(payload.begin(), payload.end(), d.begin() + sizeof h);
  // Copies of the test's ends, so that no lock is held while a full socket
  // waits for the listener, which may itself ask for LocalIPs.
  std::vector<Fd> ends;
  {
    std::lock_guard lk(mu_);
    for (const auto& l : listeners_) ends.emplace_back(::dup(l.second));
  }
  bool all = !ends.empty();
  // all comes last in the chain so that one failed send doesn't keep the datagram from the
  // remaining listeners.
  for (const Fd& e : ends) all = e && SendWhenRoom(e.Get(), d) && all;
  return all;
}

// Picks the interface's first address of the same family as dst.
Result<IP> FakeNetwork::SourceAddress(const Interface& ifi, const UDPAddr& dst) {
  const bool v4 = To4(dst.ip).has_value();
  for (const IPNet& a : ifi.addrs)
    if (To4(a.ip).has_value() == v4) return {a.ip, {}};
  return {{}, Error("no source address on " + ifi.name)};
}

void FakeNetwork::Loop(const Interface& ifi, std::span<const std::uint8_t> payload, const UDPAddr& dst) {
  auto src = SourceAddress(ifi, dst);
  // With no address of dst's family nothing is looped back, though WriteTo has already logged the
  // send.
  if (src.err) return;
  const std::string from = To4(dst.ip) ? IPString(src.value) : IPString(src.value) + "%" + ifi.name;
  (void)Deliver(from, payload, ifi.index);
}

bool FakeNetwork::WaitListening() {
  std::unique_lock lk(mu_);
  // The predicate is checked before sleeping, so a listener registered earlier is noticed at once;
  // one already closed no longer counts.
  return changed_.wait_for(lk, kPatience, [&] { return !listeners_.empty(); });
}

// n is a total over the sends logged so far, not a number of further ones.
bool FakeNetwork::WaitSent(std::size_t n) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, kPatience, [&] { return sent_.size() >= n; });
}

std::vector<FakeNetwork::Sent> FakeNetwork::SentSoFar() const {
  std::lock_guard lk(mu_);
  return sent_;
}

// A name appears once per successful join, so two listening sockets on one interface list it
// twice.
std::vector<std::string> FakeNetwork::Joined() const {
  std::lock_guard lk(mu_);
  return joined_;
}

// Counts send-only sockets too, and falls as each Conn is destroyed.
int FakeNetwork::OpenConns() const {
  std::lock_guard lk(mu_);
  return open_;
}

}  // namespace discovery
