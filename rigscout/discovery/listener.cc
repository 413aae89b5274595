#include "listener.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace discovery {

namespace {

// Larger than any UDP payload, so no datagram is ever cut. One buffer serves
// the whole run: what is kept is copied out at its own length, so a reused
// buffer overwrites nothing, and a flood costs no allocation per datagram.
constexpr size_t kReceiveBufferSize = 66507;

// Every node of a rig announces on the same beat, so each tick brings one
// datagram per node at once. The kernel's default buffer (about 208 KiB,
// some 260 small datagrams) overflows at 250 nodes as soon as the listener
// loses the processor for a moment. 1 MiB (accounted twice by the kernel)
// holds the announcements of a 250-node rig for more than a whole 2 s scan
// at 200 ms; it is kernel memory that is only taken while datagrams wait.
constexpr int kSocketReceiveBytes = 1 << 20;

// Datagrams read per wake-up before the cancel descriptor is looked at
// again, so a flood cannot keep the task from ending.
constexpr int kReadsPerWake = 64;

// Reads at the end of a run: twice what a full receive buffer holds of the
// smallest datagrams (the kernel accounts the buffer at twice the size asked
// for, and each datagram at about 768 bytes).
constexpr int kDrainReads = 2 * kSocketReceiveBytes * 2 / 768;

// IPV6_MULTICAST_ALL (Linux 4.20), which older C library headers lack.
constexpr int kIPv6MulticastAll = 29;

// Raises the socket's receive buffer: past the system's cap where the
// process may (CAP_NET_ADMIN), else up to the cap. Failure leaves the
// default, which only costs datagrams under a burst.
void RaiseReceiveBuffer(int fd) {
  const int want = kSocketReceiveBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0) return;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
}

// The socket's receive buffer as setsockopt counts it (the kernel reports
// twice that); what was asked for when it cannot be read.
int ReceiveBufferBytes(int fd) {
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return kSocketReceiveBytes;
  return got / 2;
}

// 0.0.0.0, ::, ::ffff:0.0.0.0, or no address at all.
bool IsUnspecified(const IP& ip) {
  auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(ip.begin() + from, ip.begin() + to, [](std::uint8_t b) { return b == 0; });
  };
  if (ip.size() == 16 && zero(0, 10) && ip[10] == 0xff && ip[11] == 0xff) return zero(12, 16);
  return zero(0, ip.size());
}

// Distinct hosts the budget refused, counted by a 64-bit hash of their text
// in a table made on the first refusal. It stops growing at kMaxDistinct,
// so the count is exact up to there and a lower bound beyond.
class DistinctHosts {
 public:
  static constexpr std::size_t kSlots = 1 << 15;
  static constexpr std::size_t kMaxDistinct = kSlots / 2;

  // True when host had not been counted before (and now is).
  bool Add(std::string_view host) {
    if (slots_.empty()) slots_.assign(kSlots, 0);
    const std::uint64_t h = Hash(host);
    for (std::size_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      if (slots_[i] == h) return false;
      if (slots_[i] == 0) {
        if (used_ == kMaxDistinct) return false;
        slots_[i] = h;
        ++used_;
        return true;
      }
    }
  }

 private:
  // FNV-1a; never 0, which marks a free slot.
  static std::uint64_t Hash(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h | 1;
  }
  std::vector<std::uint64_t> slots_;
  std::size_t used_ = 0;
};

// Addresses that become the host's own while the listener runs. The kernel
// announces every new address on a routing socket before any datagram can
// leave from it, so draining that socket before a datagram from an unknown
// host is judged is enough to know it is no peer, even when the address has
// gone again by then. Without the socket (or once it overflowed) the
// interface list is read again instead, which misses only addresses that
// came and went in between.
class OwnAddresses {
 public:
  explicit OwnAddresses(Network& net) : net_(net), watch_(net.WatchAddresses()) {
    // Room for the notices of a burst of changes between two drains.
    if (watch_) RaiseReceiveBuffer(watch_.Get());
    // Subscribed first, so an address added between the two is not missed.
    own_ = net_.LocalIPs();
  }

  bool Contains(const std::string& host) const { return own_.contains(host); }
  // The watch socket, readable when notices wait; -1 without one. Drained
  // whenever it is readable, not only before a new host is judged: left
  // alone for a whole run, a host whose address changes often fills it
  // and the notices that matter are lost.
  int WatchFd() const { return watch_ ? watch_.Get() : -1; }

  // Takes in what changed since the last call.
  void Refresh() {
    if (!watch_ || !Drain()) {
      std::set<std::string> now = net_.LocalIPs();
      live_ = now;
      own_.merge(now);
    }
  }

 private:
  // Adds the address of every RTM_NEWADDR waiting on the watch socket.
  // Returns false when messages were lost or the socket failed.
  bool Drain() {
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(watch_.Get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        // ENOBUFS: the kernel dropped some, and the socket goes on. Any
        // other failure would repeat at every wake-up: the interface list
        // stands in from then on.
        if (errno != ENOBUFS) watch_ = Fd();
        return false;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) Take(h, h->nlmsg_type == RTM_NEWADDR);
      }
    }
  }

  void Take(const nlmsghdr* h, bool added) {
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(IFA_PAYLOAD(h));
    IP local, address;
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const auto* p = static_cast<const std::uint8_t*>(RTA_DATA(a));
      const std::size_t size = RTA_PAYLOAD(a);
      if (size != 4 && size != 16) continue;
      if (a->rta_type == IFA_LOCAL) local.assign(p, p + size);
      if (a->rta_type == IFA_ADDRESS) address.assign(p, p + size);
    }
    // On a point-to-point link IFA_ADDRESS is the far end; IFA_LOCAL is ours.
    const std::string text = IPString(local.empty() ? address : local);
    if (text.empty()) return;
    std::string texts[2] = {text, ""};
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(ifa->ifa_index, name) != nullptr) texts[1] = text + "%" + name;
    for (std::string& t : texts) {
      if (t.empty()) continue;
      if (added) {
        own_.insert(t);
        live_.insert(t);
        continue;
      }
      live_.erase(t);
      ++pending_[t];
      gone_.push_back(std::move(t));
    }
    while (gone_.size() > kRemembered) Forget();
  }

  // A removed address may still be the source of a datagram waiting to be
  // read, so it stays own until kRemembered later removals have come: far
  // more than a listener that keeps up with its sockets lags behind (5 s at
  // 3,000 changes a second), and a bound on what a host whose addresses
  // churn for a long scan costs (some 3 MiB at most).
  static constexpr std::size_t kRemembered = 32768;

  void Forget() {
    const std::string t = std::move(gone_.front());
    gone_.pop_front();
    auto it = pending_.find(t);
    if (it == pending_.end() || --it->second > 0) return;
    pending_.erase(it);
    if (!live_.contains(t) && t != "localhost" && t != "127.0.0.1" && t != "::1") own_.erase(t);
  }

  Network& net_;
  Fd watch_;
  std::set<std::string> own_;
  std::set<std::string> live_;            // assigned now, as the notices tell
  std::deque<std::string> gone_;          // removed, oldest first
  std::map<std::string, int> pending_;    // how often each is in gone_
};

}  // namespace

std::set<std::string> getLocalIPs() {
  std::set<std::string> ips = {"localhost", "127.0.0.1", "::1"};
  auto ifaces = Interfaces();
  if (ifaces.err) return ips;
  for (const Interface& ifi : ifaces.value) {
    for (const IPNet& a : ifi.addrs) {
      const std::string text = IPString(a.ip);
      if (text.empty()) continue;
      ips.insert(text + "%" + ifi.name);
      ips.insert(text);
    }
  }
  return ips;
}

Error peerDiscovery::listen(int cancel_fd) {
  std::string local;
  int port;
  bool allow_self;
  Duration time_limit;
  std::function<void(const Discovered&)> notify;
  std::size_t max_hosts, max_bytes, max_verify;
  std::vector<std::string> names;
  std::function<void(const JoinFailure&)> on_join_error;
  std::shared_ptr<const KeyRing> keys;
  std::function<void(int, int)> on_small_buffer;
  std::shared_ptr<Network> net;
  {
    std::shared_lock lk(*this);
    local = localAddressText(settings);
    port = settings.portNum;
    allow_self = settings.AllowSelf;
    time_limit = settings.TimeLimit;
    notify = settings.Notify;
    max_hosts = settings.MaxHosts;
    max_bytes = settings.MaxPayloadBytes;
    names = settings.Interfaces;
    on_join_error = settings.OnJoinError;
    max_verify = settings.MaxVerifyBytes;
    keys = settings.Keys;
    on_small_buffer = settings.OnSmallReceiveBuffer;
    net = settings.Net ? settings.Net : SystemNetwork();
  }
  const std::int32_t limit = settings.Limit;
  const discovery::IPVersion version = settings.IPVersion;

  OwnAddresses own(*net);
  // Every interface where the group can be heard, not only the ones the run
  // announces on. Joins on interfaces that cannot carry it would only use
  // up the memberships a socket may hold.
  auto all = net->ListInterfaces();
  if (all.err) return all.err;
  const std::vector<Interface> ifaces = namedInterfaces(groupInterfaces(version == IPv4, all.value), names);
  // Where datagrams may arrive when the run is confined to named interfaces.
  std::set<int> allowed;
  for (const Interface& ifi : namedInterfaces(all.value, names)) allowed.insert(ifi.index);
  // The socket is only read after poll() says so; non-blocking keeps a
  // datagram that vanished in between (a bad checksum) from wedging the task.
  const auto nonBlockingWithRoom = [](int fd) -> Error {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return SystemError("fcntl O_NONBLOCK", errno);
    RaiseReceiveBuffer(fd);
    int family = 0;
    socklen_t len = sizeof family;
    (void)getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len);
    const int on = 1, off = 0;
    // Only the group's datagrams that arrive where this socket joined, not
    // wherever any socket of the host did: the joins are spread over
    // several sockets, each of which would otherwise get a copy of all.
    // The arrival interface tells a confined run what to refuse (a datagram
    // sent straight to the port is no group datagram and comes anyway).
    // Without either (an old kernel) the run hears as it did before.
    if (family == AF_INET6) {
      (void)setsockopt(fd, IPPROTO_IPV6, kIPv6MulticastAll, &off, sizeof off);
      (void)setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    } else {
      (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
      (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    return {};
  };
  const UDPAddr group{settings.multicastAddressNumbers, port, ""};
  auto socks = net->OpenGroupSockets("udp" + std::to_string(version), local, group, ifaces, nonBlockingWithRoom);
  if (socks.err) return socks.err;
  if (on_join_error) {
    for (const JoinFailure& f : socks.value.failed) {
      try {
        on_join_error(f);
      } catch (...) {
        // The joins that worked are heard all the same.
      }
    }
  }
  // Said before any datagram waits, so a capped buffer shows ahead of the
  // drops it may bring. Every socket asks for the same buffer.
  if (const int got = ReceiveBufferBytes(socks.value.conns.front().Descriptor());
      on_small_buffer && got < kSocketReceiveBytes) {
    try {
      on_small_buffer(kSocketReceiveBytes, got);
    } catch (...) {
    }
  }

  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize);
  std::size_t stored_bytes = 0;
  DistinctHosts refused;
  std::optional<Opener> opener;
  if (keys) opener.emplace(keys, max_verify, max_hosts);

  // What handling one datagram led to.
  enum class Step {
    kEmpty,   // nothing was waiting
    kGoOn,    // handled (taken in or dropped)
    kLimit,   // the limit is reached: stop at once
    kOver,    // exit set or the time limit passed: stop once drained
    kFailed,  // err says why
  };
  // A keyed run: data and n become the opened identity text, or false when
  // the datagram is no peer. What failed verification is no node of this
  // rig, and what a flood left unverified is a long seal whose node, if it
  // is one, repeats it: neither is a host the budget dropped, so neither
  // can cost the rig its scan.
  auto open = [&](Opener& o, const UDPAddr& src, const std::string& host, const std::uint8_t*& data,
                  std::size_t& n) -> bool {
    const auto it = received.find(host);
    const Bytes* first = it == received.end() ? nullptr : &it->second;
    const auto text = o.Open(src, host, {data, n}, first);
    this->refused = o.refused();
    if (!text) return false;
    data = text->data();
    n = text->size();
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  auto step = [&](NetPacketConn& conn, Error& err) -> Step {
    auto r = conn.ReadFrom({buf.get(), kReceiveBufferSize});
    if (r.err) {
      if (r.err.Errno() == EAGAIN || r.err.Errno() == EWOULDBLOCK || r.err.Errno() == EINTR) return Step::kEmpty;
      err = r.err;
      return Step::kFailed;
    }
    if (!names.empty() && !allowed.contains(r.ifindex)) return Step::kGoOn;
    // A host that has lost its address sends from the unspecified one;
    // that is never a peer, whoever it is.
    if (IsUnspecified(r.src.ip)) return Step::kGoOn;
    std::string host = HostString(r.src);
    if (!allow_self && own.Contains(host)) return Step::kGoOn;
    std::size_t n = static_cast<std::size_t>(r.n);
    const std::uint8_t* data = buf.get();
    if (opener && !open(*opener, r.src, host, data, n)) return Step::kGoOn;

    // received is written on this task alone, so reading it here needs no
    // lock.
    if (!received.contains(host)) {
      const bool bytes_fit = n <= kAlwaysFitsPayloadBytes || n <= max_bytes - std::min(stored_bytes, max_bytes);
      if (received.size() >= max_hosts || !bytes_fit) {
        ++dropped.datagrams;
        dropped.bytes += n;
        if (refused.Add(host)) ++dropped.hosts;
        return Step::kGoOn;
      }
      // Only a host that is about to get an entry is looked at again, so
      // a flood of new sources costs at most one look per entry.
      if (!allow_self) {
        own.Refresh();
        if (own.Contains(host)) return Step::kGoOn;
      }
      stored_bytes += n;
      std::unique_lock lk(*this);
      received.try_emplace(host, data, data + n);
    }
    if (notify) {
      try {
        notify(Discovered{std::move(host), Bytes(data, data + n)});
      } catch (const std::exception& e) {
        err = Error(std::string("Notify failed: ") + e.what());
        return Step::kFailed;
      } catch (...) {
        err = Error("Notify failed");
        return Step::kFailed;
      }
    }

    std::shared_lock lk(*this);
    if (limit > 0 && received.size() >= static_cast<size_t>(limit)) return Step::kLimit;
    if (exit) return Step::kOver;
    if (time_limit.count() > 0 && std::chrono::steady_clock::now() - start > time_limit) return Step::kOver;
    return Step::kGoOn;
  };
  // A listener that lost the processor for a while finds the run over with
  // announcements of the run still queued; those are taken in before it
  // ends. At most a full receive buffer's worth, so a flood cannot keep it.
  std::vector<GroupConn>& conns = socks.value.conns;
  auto drain = [&]() -> Error {
    int reads = 0;
    for (GroupConn& c : conns) {
      for (; reads < kDrainReads; ++reads) {
        Error err;
        const Step next = step(c.Conn(), err);
        if (next == Step::kEmpty) break;
        if (next == Step::kLimit) return {};
        if (next == Step::kFailed) return err;
      }
    }
    return {};
  };

  // The group sockets, then the cancel descriptor, then the address watch
  // (-1, never ready, when there is none).
  std::vector<pollfd> fds;
  for (const GroupConn& c : conns) fds.push_back({c.Descriptor(), POLLIN, 0});
  fds.push_back({cancel_fd, POLLIN, 0});
  fds.push_back({own.WatchFd(), POLLIN, 0});
  const std::size_t cancel_at = conns.size();
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    if (fds[cancel_at].revents != 0) return drain();  // the run is over
    if (fds[cancel_at + 1].revents != 0) {
      own.Refresh();
      fds[cancel_at + 1].fd = own.WatchFd();
    }

    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (int reads = 0; reads < kReadsPerWake; ++reads) {
        Error err;
        const Step next = step(conns[i].Conn(), err);
        if (next == Step::kEmpty) break;
        if (next == Step::kFailed) return err;
        if (next == Step::kLimit) return {};
        if (next == Step::kOver) return drain();
      }
    }
  }
}

Result<std::unique_ptr<ListenerTask>> ListenerTask::Start(std::shared_ptr<peerDiscovery> pd) {
  Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel) return {nullptr, SystemError("eventfd", errno)};
  auto task = std::make_unique<ListenerTask>(std::move(cancel));
  try {
    task->thread_ = std::thread([pd = std::move(pd), fd = task->cancel_.Get(), err = &task->err_] {
      *err = pd->listen(fd);
    });
  } catch (const std::exception& e) {
    return {nullptr, Error(std::string("start listener: ") + e.what())};
  }
  return {std::move(task), {}};
}

Error ListenerTask::End() {
  if (!thread_.joinable()) return err_;
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot block or fail short of overflow.
  (void)!::write(cancel_.Get(), &one, sizeof one);
  thread_.join();
  return err_;
}

}  // namespace discovery
