/*
 * Builds network namespaces for tests by running the rig script, and gives tests the sockets and
 * /proc readers to look into them. The Rig constructor checks its needs, brings the hosts up and
 * moves the calling thread into a guard namespace; the destructor takes the namespaces down by
 * name. Namespace membership belongs to a thread, so the readers of network tables go through
 * /proc/thread-self and answer for the calling thread only. EnterNamespace reports failure as a
 * message, the rig and socket set-up throw, and sending and receiving return false or nothing.
 */
#include "rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

namespace rig {
namespace {

// Reads errno when called, so the failed call's error must still be in it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

struct PipeCloser {
  void operator()(FILE* f) const { pclose(f); }
};

// Runs the command line, returns its status and its output (both streams).
std::pair<int, std::string> Run(const std::string& command_line) {
  std::string out;
  int status = -1;
  {
    std::FILE* raw = popen((command_line + " 2>&1").c_str(), "r");
    if (raw == nullptr) return {-1, Errno("popen")};
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), raw)) > 0) out.append(buf.data(), n);
    // The output is read to its end before this wait, so a command that prints a lot cannot block
    // on a full pipe.
    status = pclose(raw);
  }
  // An exit with 3 arrives as wait status 768 and becomes 3. A shell ended by a signal keeps its
  // raw, non-zero status, so a test against 0 still sees the failure.
  if (status != -1 && WIFEXITED(status)) status = WEXITSTATUS(status);
  return {status, out};
}

// Makes s one literal shell word. A single quote inside has to close the quoting, add an escaped
// quote and open it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Only the script path is quoted. The shell reads args as they stand, so a caller must quote free
// text itself, as Exec does.
std::string NetRig(const std::string& args) { return Quote(Script()) + " " + args; }

bool NsInode(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The namespace the process started in, taken before any thread could move:
// the machine's own, as far as the harness can tell.
const struct stat kStartNs = [] {
  struct stat st {};
  NsInode("/proc/self/ns/net", st);
  return st;
}();

}  // namespace

// An unreadable namespace counts as the start one, so EnterNamespace reports an error instead of
// going on in doubt. Device and inode are compared together because an inode number is unique only
// within its device.
bool InStartNamespace() {
  struct stat now {};
  if (!NsInode("/proc/thread-self/ns/net", now)) return true;
  return now.st_ino == kStartNs.st_ino && now.st_dev == kStartNs.st_dev;
}

std::string Script() {
  if (const char* env = std::getenv("NETRIG"); env != nullptr && *env != '\0') return env;
  return RIG_NETRIG_SH;
}

// Returns an empty string on success, else a message. setns moves only the calling thread; threads
// it starts later inherit the namespace. An error found after setns leaves the thread where it
// landed.
std::string EnterNamespace(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("cannot open " + path);
  struct stat target {};
  // Taken from the open descriptor, so it describes the very namespace given to setns even if the
  // name is reused meanwhile.
  if (::fstat(fd, &target) != 0) {
    ::close(fd);
    return Errno("cannot stat " + path);
  }
  const int rc = ::setns(fd, CLONE_NEWNET);
  // Saved at once, since close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return "cannot enter namespace " + name + ": " + std::strerror(err);
  struct stat now {};
  // thread-self matters here: /proc/self would show the main thread's namespace, which this call
  // may not have changed.
  if (!NsInode("/proc/thread-self/ns/net", now)) return Errno("cannot read own namespace");
  if (now.st_ino != target.st_ino || now.st_dev != target.st_dev)
    return "thread did not land in namespace " + name;
  if (InStartNamespace()) return "namespace " + name + " is the one the process started in";
  return {};
}

std::string UniquePrefix(char tag) {
  // The pid keeps runs that live at the same time apart; the random letters
  // keep a later run with the same pid from meeting a leftover of this one,
  // and, ending the prefix, keep every host name of it out of another
  // prefix's (host 11 of rig "e1abc" is no host of rig "e1ab").
  std::random_device rd;
  std::string s = std::string(1, tag) + std::to_string(::getpid());
  // Three letters give 17576 endings. Tag 'e' and pid 412 may give "e412qzb", whose host 11 is
  // then "e412qzb11".
  for (int i = 0; i < 3; ++i) s += static_cast<char>('a' + rd() % 26);
  return s;
}

Rig::Rig(int hosts, char tag) : hosts_(hosts) {
  // The checks run before anything is made, so a throw from them leaves nothing to take down.
  if (::geteuid() != 0) throw Unavailable("the rig needs root (network namespaces)");
  if (tag < 'a' || tag > 'z') throw std::invalid_argument("rig tag must be a lower-case letter");
  if (::access(Script().c_str(), X_OK) != 0) throw Unavailable("no rig script at " + Script());
  if (Run("command -v ip").first != 0) throw Unavailable("no 'ip' command (iproute2)");
  prefix_ = UniquePrefix(tag);

  if (auto [rc, out] = Run(NetRig("up " + prefix_ + " " + std::to_string(hosts))); rc != 0)
    throw Unavailable("cannot make the rig: " + Trim(out));
  // From here on this thread sees no network: an engine call that missed
  // In() fails here instead of reaching the machine's interfaces.
  const std::string guard = prefix_ + "-g";
  if (auto [rc, out] = Run(NetRig("lonely " + guard)); rc != 0) {
    // A constructor that throws gets no destructor call, so each failure from here on must itself
    // remove what was already made.
    Run(NetRig("down " + prefix_));
    throw Unavailable("cannot make the guard namespace: " + Trim(out));
  }
  // The destructor does not move the thread back; it stays in the guard namespace after the Rig is
  // gone.
  if (std::string err = EnterNamespace(guard); !err.empty()) {
    Run(NetRig("down " + guard));
    Run(NetRig("down " + prefix_));
    throw Unavailable(err);
  }
}

Rig::~Rig() {
  // Each by the exact name it was made under: netrig.sh removes only what
  // that name recorded.
  if (lonely_) Run(NetRig("down " + prefix_ + "-lone"));
  Run(NetRig("down " + prefix_ + "-g"));
  Run(NetRig("down " + prefix_));
}

// Hosts count from 1 to hosts_; 0 and hosts_ + 1 throw.
std::string Rig::Ns(int i) const {
  if (i < 1 || i > hosts_) throw std::out_of_range("no host " + std::to_string(i));
  return prefix_ + std::to_string(i);
}

std::string Rig::IPv4(int i) const {
  return "10.201." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

std::string Rig::IfName(int i) const { return "rig" + std::to_string(i); }

int Rig::IfIndex(int i) const { return 100 + i; }

// Asks the script on each call, unlike IPv4(). Empty output is a failure even with status 0, as
// there is no address to return.
std::string Rig::LinkLocal(int i) const {
  auto [rc, out] = Run(NetRig("ip6 " + prefix_ + " " + std::to_string(i)));
  if (rc != 0 || Trim(out).empty()) throw std::runtime_error("no link-local address: " + out);
  return Trim(out);
}

std::string Rig::Lonely() {
  const std::string name = prefix_ + "-lone";
  if (!lonely_) {
    if (auto [rc, out] = Run(NetRig("lonely " + name)); rc != 0)
      throw Unavailable("cannot make a lonely host: " + Trim(out));
    // Set only after the script succeeded, so a failed call can be tried again and the destructor
    // removes the lonely host only if it was made. Later calls just return the name.
    lonely_ = true;
  }
  return name;
}

void Rig::Link(int i, bool up) {
  auto [rc, out] =
      Run(NetRig("link " + prefix_ + " " + std::to_string(i) + (up ? " up" : " down")));
  if (rc != 0) throw std::runtime_error("link " + std::to_string(i) + ": " + out);
}

// Two shells read command_line: the one popen starts and the sh -c given to the script. Quote
// carries it through the first as a single word.
void Rig::Exec(int i, const std::string& command_line) {
  auto [rc, out] = Run(NetRig("exec " + prefix_ + " " + std::to_string(i) + " sh -c " +
                              Quote(command_line)));
  if (rc != 0) throw std::runtime_error(command_line + ": " + out);
}

// ---- Looking at the namespace ---------------------------------------------

namespace {
// Gives 0 when dir cannot be opened, and the count so far when reading it fails midway. The
// error_code forms are used because the plain ones would throw.
std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
}  // namespace

std::size_t ThreadCount() { return CountEntries("/proc/self/task"); }

// Polls because a thread that is just ending can stay listed for a moment.
bool ThreadsAtMost(std::size_t most, std::chrono::milliseconds timeout) {
  return WaitFor([most] { return ThreadCount() <= most; }, timeout);
}
// The descriptor opened to list the directory is counted too, so compare two results rather than
// trust one as exact.
std::size_t FdCount() { return CountEntries("/proc/self/fd"); }

// Gives 0 both when the group is not joined on ifname and when the table cannot be read. Throws if
// group is neither an IPv4 nor an IPv6 address.
int GroupUsers(const std::string& group, const std::string& ifname) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, group.c_str(), &a4) == 1) {
    // Groups are listed per device: "Idx Device : Count Querier", then one
    // line "Group Users Timer Reporter" per group, the group as the
    // address's 32 bits in hex, read in host order.
    std::ifstream in("/proc/thread-self/net/igmp");
    char want[16];
    std::snprintf(want, sizeof want, "%08X", a4.s_addr);
    std::string line, dev;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      if (line.empty()) continue;
      // Device lines start at the margin and group lines are indented, so dev holds the device
      // that the following groups belong to.
      if (line[0] != '\t' && line[0] != ' ') {
        std::string idx;
        ls >> idx >> dev;
        continue;
      }
      std::string g;
      int users = 0;
      ls >> g >> users;
      if (dev == ifname && g == want) return users;
    }
    return 0;
  }
  if (inet_pton(AF_INET6, group.c_str(), &a6) == 1) {
    std::ifstream in("/proc/thread-self/net/igmp6");
    // This table has one line per device and group, the address as 32 hex digits without colons:
    // ff02::fb is "ff02", 26 zeros and "fb".
    std::string want;
    for (unsigned char c : a6.s6_addr) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", c);
      want += h;
    }
    std::string idx, dev, g;
    int users = 0;
    std::string rest;
    while (in >> idx >> dev >> g >> users) {
      // Drops the remaining fields, so that the next round starts reading at a new line.
      std::getline(in, rest);
      if (dev == ifname && g == want) return users;
    }
    return 0;
  }
  throw std::invalid_argument("no group address: " + group);
}

// Counts the sockets bound to port in the thread's namespace, whichever process owns them. IPv4
// and IPv6 sockets are in separate tables.
int UdpSockets(int port, bool ipv6) {
  std::ifstream in(ipv6 ? "/proc/thread-self/net/udp6" : "/proc/thread-self/net/udp");
  std::string line;
  std::getline(in, line);  // header
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string slot, local;
    ls >> slot >> local;
    const auto colon = local.rfind(':');
    // The port is the hex number after the colon: "00000000:14E9" is port 5353.
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  // /proc/thread-self/net/if_inet6 has the IPv6 ones; IPv4 ones come from
  // the routing table's local entries.
  {
    std::ifstream in("/proc/thread-self/net/if_inet6");
    std::string hex, rest;
    while (in >> hex) {
      std::getline(in, rest);
      in6_addr a{};
      for (int i = 0; i < 16; ++i) a.s6_addr[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, &a, text, sizeof text);
      out.emplace_back(text);
    }
  }
  {
    std::ifstream in("/proc/thread-self/net/fib_trie");
    std::string line, last;
    while (std::getline(in, line)) {
      if (line.find("/32 host LOCAL") != std::string::npos) {
        std::istringstream ls(last);
        std::string marker, addr;
        ls >> marker >> addr;
        if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
      }
      last = line;
    }
  }
  return out;
}

// cond runs on the caller's thread at least once, even with a zero timeout. The last try after the
// deadline catches a change that came during the final sleep.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---- Socket ----------------------------------------------------------------

Socket::Socket(bool ipv6, int port, bool reuse) : v6_(ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(Errno("socket"));
  const int one = 1;
  // Has to come before bind, which is where address reuse is decided.
  if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = 0;
  // IPV6_V6ONLY leaves the port free for an IPv4 socket beside this one. The receive options in
  // both branches make the kernel attach the TTL or hop limit and the destination, which Receive
  // picks out.
  if (ipv6) {
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    sa.sin6_addr = in6addr_any;
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    // The message is built before close can change errno. The descriptor is closed by hand because
    // the destructor does not run after this throw.
    std::string err = Errno("bind port " + std::to_string(port));
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(err);
  }
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks the kernel, so a socket made with port 0 reports the port it was really given.
int Socket::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// group_req carries either address family, so only the address and the option level differ. The
// membership ends when the socket closes.
void Socket::Join(const std::string& group, int ifindex) {
  group_req req{};
  req.gr_interface = static_cast<std::uint32_t>(ifindex);
  if (v6_) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&req.gr_group);
    sa->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, group.c_str(), &sa->sin6_addr) != 1)
      throw std::invalid_argument("bad group " + group);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&req.gr_group);
    sa->sin_family = AF_INET;
    if (inet_pton(AF_INET, group.c_str(), &sa->sin_addr) != 1)
      throw std::invalid_argument("bad group " + group);
  }
  if (::setsockopt(fd_, v6_ ? IPPROTO_IPV6 : IPPROTO_IP, MCAST_JOIN_GROUP, &req, sizeof req) != 0)
    throw std::runtime_error(Errno("join " + group));
}

void Socket::SetMulticast(int ifindex, int ttl) {
  int rc = 0;
  if (v6_) {
    rc = ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex);
    // Skipped when the first option failed, so errno still belongs to the call that rc reports.
    if (rc == 0) rc = ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
  } else {
    // ip_mreqn allows choosing the IPv4 interface by index; its address fields stay zero.
    ip_mreqn m{};
    m.imr_ifindex = ifindex;
    rc = ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    if (rc == 0) rc = ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  if (rc != 0) throw std::runtime_error(Errno("multicast interface"));
}

// host must be a numeric address, as no name is resolved; other text gives false, as does a failed
// send. scope is used for IPv6 only, where a link-local address needs its interface index.
bool Socket::SendTo(const std::string& host, int port, std::span<const std::uint8_t> payload,
                    unsigned scope) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6_) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    sa->sin6_scope_id = scope;
    if (inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return false;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return false;
    len = sizeof *sa;
  }
  return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(payload.size());
}

bool Socket::SendTo(const std::string& host, int port, const std::string& payload,
                    unsigned scope) {
  return SendTo(host, port, Bytes(payload), scope);
}

// Returns nothing on a timeout and on an error alike. A negative timeout makes poll wait without
// limit.
std::optional<Datagram> Socket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  Datagram d;
  // More than the 65535 bytes that UDP's length field can express, so no ordinary datagram is cut.
  d.payload.resize(70000);
  sockaddr_storage src{};
  iovec iov{d.payload.data(), d.payload.size()};
  alignas(cmsghdr) std::array<char, 256> control{};
  msghdr msg{};
  msg.msg_name = &src;
  msg.msg_namelen = sizeof src;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  // poll can report a datagram that is gone by now, for example one dropped for a bad checksum;
  // without MSG_DONTWAIT this call would then block past the timeout.
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  d.at = std::chrono::steady_clock::now();
  // An empty datagram has n == 0 and is returned with an empty payload, unlike a timeout.
  d.payload.resize(static_cast<std::size_t>(n));
  char text[INET6_ADDRSTRLEN] = {};
  if (src.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&src);
    inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    d.src_port = ntohs(sa->sin6_port);
    d.src_scope = sa->sin6_scope_id;
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&src);
    inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    d.src_port = ntohs(sa->sin_port);
  }
  // Copied now because text is reused for the destination below.
  d.src = text;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      std::memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // ipi_addr is the destination in the packet's header, so for multicast dst is the group
      // address.
      inet_ntop(AF_INET, &pi.ipi_addr, text, sizeof text);
      d.dst = text;
      d.ifindex = pi.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
      std::memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      inet_ntop(AF_INET6, &pi.ipi6_addr, text, sizeof text);
      d.dst = text;
      d.ifindex = static_cast<int>(pi.ipi6_ifindex);
    }
  }
  return d;
}

// Each datagram restarts the wait, so this ends only after a gap of quiet; a steady sender keeps
// it going.
std::vector<Datagram> Socket::Drain(std::chrono::milliseconds quiet) {
  std::vector<Datagram> out;
  while (auto d = Receive(quiet)) out.push_back(std::move(*d));
  return out;
}

// Copies byte for byte, zeros included; Text is the reverse.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace rig
