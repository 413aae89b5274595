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

// What the listener reads of the run's settings, copied once under the
// record's lock.
struct ListenSettings {
  std::string local;
  int port;
  bool allow_self;
  Duration time_limit;
  Hook<void(const Discovered&)> notify;
  std::size_t max_hosts, max_bytes, max_verify;
  std::vector<std::string> names;
  Hook<void(const JoinFailure&)> on_join_error;
  std::shared_ptr<const KeyRing> keys;
  Hook<void(int, int)> on_small_buffer;
  std::shared_ptr<Network> net;
  std::int32_t limit;
  discovery::IPVersion version;
  IP group;

  static ListenSettings Of(peerDiscovery& pd) {
    std::shared_lock lk(pd);
    const Settings& settings = pd.settings;
    return {localAddressText(settings), settings.portNum, settings.AllowSelf, settings.TimeLimit,
            settings.Notify, settings.MaxHosts, settings.MaxPayloadBytes, settings.MaxVerifyBytes,
            settings.Interfaces, settings.OnJoinError, settings.Keys, settings.OnSmallReceiveBuffer,
            settings.Net ? settings.Net : SystemNetwork(), settings.Limit, settings.IPVersion,
            settings.multicastAddressNumbers};
  }
};

// The socket is only read after poll() says so; non-blocking keeps a
// datagram that vanished in between (a bad checksum) from wedging the task.
Error prepareGroupSocket(int fd) {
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
}

// The group sockets on every interface where the group can be heard, not
// only the ones the run announces on (joins on interfaces that cannot
// carry it would only use up the memberships a socket may hold); allowed
// gets where datagrams may arrive when the run is confined to named
// interfaces.
Result<GroupSockets> openGroupSockets(const ListenSettings& ls, std::set<int>& allowed) {
  auto all = ls.net->ListInterfaces();
  if (all.err) return {{}, all.err};
  const std::vector<Interface> ifaces = namedInterfaces(groupInterfaces(ls.version == IPv4, all.value), ls.names);
  for (const Interface& ifi : namedInterfaces(all.value, ls.names)) allowed.insert(ifi.index);
  const UDPAddr group{ls.group, ls.port, ""};
  return ls.net->OpenGroupSockets("udp" + std::to_string(ls.version), ls.local, group, ifaces, prepareGroupSocket);
}

// The set-up hooks, before any datagram is read: the joins that failed,
// and a capped receive buffer, said before any datagram waits so that it
// shows ahead of the drops it may bring. What they throw is ignored.
void tellSetUp(const ListenSettings& ls, const GroupSockets& socks) {
  if (ls.on_join_error) {
    for (const JoinFailure& f : socks.failed) {
      try {
        ls.on_join_error(f);
      } catch (...) {
        // The joins that worked are heard all the same.
      }
    }
  }
  // Every socket asks for the same buffer.
  if (const int got = ReceiveBufferBytes(socks.conns.front().Descriptor());
      ls.on_small_buffer && got < kSocketReceiveBytes) {
    try {
      ls.on_small_buffer(kSocketReceiveBytes, got);
    } catch (...) {
    }
  }
}

// What handling one datagram led to.
enum class Step {
  kEmpty,   // nothing was waiting
  kGoOn,    // handled (taken in or dropped)
  kLimit,   // the limit is reached: stop at once
  kOver,    // exit set or the time limit passed: stop once drained
  kFailed,  // err says why
};

// Takes the run's datagrams into its record, one at a time, within the
// budget.
class Reader {
 public:
  Reader(peerDiscovery& pd, const ListenSettings& ls, OwnAddresses& own, std::set<int> allowed)
      : pd_(pd), ls_(ls), own_(own), allowed_(std::move(allowed)) {
    if (ls.keys) opener_.emplace(ls.keys, ls.max_verify, ls.max_hosts);
  }

  // Reads one datagram from conn and handles it.
  Step Take(NetPacketConn& conn, Error& err) {
    auto r = conn.ReadFrom({buf_.get(), kReceiveBufferSize});
    if (r.err) {
      if (r.err.Errno() == EAGAIN || r.err.Errno() == EWOULDBLOCK || r.err.Errno() == EINTR) return Step::kEmpty;
      err = r.err;
      return Step::kFailed;
    }
    if (!ls_.names.empty() && !allowed_.contains(r.ifindex)) return Step::kGoOn;
    // A host that has lost its address sends from the unspecified one;
    // that is never a peer, whoever it is.
    if (IsUnspecified(r.src.ip)) return Step::kGoOn;
    std::string host = HostString(r.src);
    if (!ls_.allow_self && own_.Contains(host)) return Step::kGoOn;
    std::size_t n = static_cast<std::size_t>(r.n);
    const std::uint8_t* data = buf_.get();
    if (opener_ && !open(*opener_, r.src, host, data, n)) return Step::kGoOn;
    if (!keep(host, data, n)) return Step::kGoOn;
    if (ls_.notify) {
      try {
        ls_.notify(Discovered{std::move(host), Bytes(data, data + n)});
      } catch (const std::exception& e) {
        err = Error(std::string("Notify failed: ") + e.what());
        return Step::kFailed;
      } catch (...) {
        err = Error("Notify failed");
        return Step::kFailed;
      }
    }
    return stopTest();
  }

  // A listener that lost the processor for a while finds the run over with
  // announcements of the run still queued; those are taken in before it
  // ends. At most a full receive buffer's worth, so a flood cannot keep it.
  Error Drain(std::vector<GroupConn>& conns) {
    int reads = 0;
    for (GroupConn& c : conns) {
      for (; reads < kDrainReads; ++reads) {
        Error err;
        const Step next = Take(c.Conn(), err);
        if (next == Step::kEmpty) break;
        if (next == Step::kLimit) return {};
        if (next == Step::kFailed) return err;
      }
    }
    return {};
  }

 private:
  // A keyed run: data and n become the opened identity text, or false when
  // the datagram is no peer. What failed verification is no node of this
  // rig, and what a flood left unverified is a long seal whose node, if it
  // is one, repeats it: neither is a host the budget dropped, so neither
  // can cost the rig its scan.
  bool open(Opener& o, const UDPAddr& src, const std::string& host, const std::uint8_t*& data, std::size_t& n) {
    const auto it = pd_.received.find(host);
    const Bytes* first = it == pd_.received.end() ? nullptr : &it->second;
    const auto text = o.Open(src, host, {data, n}, first);
    pd_.refused = o.refused();
    if (!text) return false;
    data = text->data();
    n = text->size();
    return true;
  }

  // False when the datagram is not told: from a new host that the budget
  // drops, or one that turned out to be the host's own.
  bool keep(const std::string& host, const std::uint8_t* data, std::size_t n) {
    // received is written on this task alone, so reading it here needs no
    // lock.
    if (pd_.received.contains(host)) return true;
    const bool bytes_fit = n <= kAlwaysFitsPayloadBytes || n <= ls_.max_bytes - std::min(stored_bytes_, ls_.max_bytes);
    if (pd_.received.size() >= ls_.max_hosts || !bytes_fit) {
      ++pd_.dropped.datagrams;
      pd_.dropped.bytes += n;
      if (refused_.Add(host)) ++pd_.dropped.hosts;
      return false;
    }
    // Only a host that is about to get an entry is looked at again, so
    // a flood of new sources costs at most one look per entry.
    if (!ls_.allow_self) {
      own_.Refresh();
      if (own_.Contains(host)) return false;
    }
    stored_bytes_ += n;
    std::unique_lock lk(pd_);
    pd_.received.try_emplace(host, data, data + n);
    return true;
  }

  // Whether the run goes on after an accepted datagram.
  Step stopTest() {
    std::shared_lock lk(pd_);
    if (ls_.limit > 0 && pd_.received.size() >= static_cast<size_t>(ls_.limit)) return Step::kLimit;
    if (pd_.exit) return Step::kOver;
    if (ls_.time_limit.count() > 0 && std::chrono::steady_clock::now() - start_ > ls_.time_limit) return Step::kOver;
    return Step::kGoOn;
  }

  peerDiscovery& pd_;
  const ListenSettings& ls_;
  OwnAddresses& own_;
  const std::set<int> allowed_;
  const std::unique_ptr<std::uint8_t[]> buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize);
  std::size_t stored_bytes_ = 0;
  DistinctHosts refused_;
  std::optional<Opener> opener_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Reads the sockets until the run is over, cancel_fd is readable or a read
// fails: the group sockets, then the cancel descriptor, then the address
// watch (-1, never ready, when there is none).
Error readUntilOver(Reader& reader, std::vector<GroupConn>& conns, int cancel_fd, OwnAddresses& own) {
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
    if (fds[cancel_at].revents != 0) return reader.Drain(conns);  // the run is over
    if (fds[cancel_at + 1].revents != 0) {
      own.Refresh();
      fds[cancel_at + 1].fd = own.WatchFd();
    }

    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (int reads = 0; reads < kReadsPerWake; ++reads) {
        Error err;
        const Step next = reader.Take(conns[i].Conn(), err);
        if (next == Step::kEmpty) break;
        if (next == Step::kFailed) return err;
        if (next == Step::kLimit) return {};
        if (next == Step::kOver) return reader.Drain(conns);
      }
    }
  }
}

}  // namespace

Error peerDiscovery::listen(int cancel_fd) {
  const ListenSettings ls = ListenSettings::Of(*this);
  OwnAddresses own(*ls.net);
  std::set<int> allowed;
  auto socks = openGroupSockets(ls, allowed);
  if (socks.err) return socks.err;
  tellSetUp(ls, socks.value);
  Reader reader(*this, ls, own, std::move(allowed));
  return readUntilOver(reader, socks.value.conns, cancel_fd, own);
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
