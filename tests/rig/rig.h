// A rig of test hosts for suites that need real networking: each host is a
// network namespace made by netrig.sh, and code runs "in" a host on a thread
// that has entered that namespace (threads it starts inherit it).
//
// Nothing here ever runs code in the machine's own network namespace: a
// host that cannot be entered makes the call throw instead of running the
// function where it is, and the thread that makes a rig is itself moved into
// an empty guard namespace, so that a stray call outside In() finds no
// network at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace rig {

// The rig cannot be made or entered here (not root, no iproute2, no
// namespaces). Suites turn it into a skip with its text.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The netrig.sh that the harness drives: $NETRIG when set, else the one
// beside this harness's sources.
std::string Script();

// True when the calling thread is in the network namespace that the process
// started in (or when that cannot be told).
bool InStartNamespace();

// Moves the calling thread into the named namespace (a name under
// /run/netns). Returns an error text, and leaves the thread where it was,
// when that fails or when the thread would not end up in that namespace.
std::string EnterNamespace(const std::string& name);

// A rig prefix of this process's own: tag (a lower-case letter), the
// process id and three random letters.
std::string UniquePrefix(char tag);

// A function's result carried out of a host thread, exceptions included.
template <typename R>
class Task {
 public:
  Task(std::future<R> f, std::thread t) : fut_(std::move(f)), th_(std::move(t)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (th_.joinable()) th_.join();
  }
  // Waits for the function and returns its result (or rethrows).
  R Get() {
    if (th_.joinable()) th_.join();
    return fut_.get();
  }

 private:
  std::future<R> fut_;  // declared first, so the thread is joined before it goes
  std::thread th_;
};

// Runs f on a new thread inside namespace ns and returns its task. Throws
// Unavailable (from Get) without running f when ns cannot be entered.
template <typename F>
auto AsyncIn(const std::string& ns, F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::promise<R> promise;
  auto fut = promise.get_future();
  std::thread th([ns, fn = std::forward<F>(f), p = std::move(promise)]() mutable {
    if (std::string err = EnterNamespace(ns); !err.empty()) {
      p.set_exception(std::make_exception_ptr(Unavailable(err)));
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        p.set_value();
      } else {
        p.set_value(fn());
      }
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  });
  return Task<R>(std::move(fut), std::move(th));
}

// Runs f inside namespace ns and waits for it.
template <typename F>
auto In(const std::string& ns, F&& f) {
  return AsyncIn(ns, std::forward<F>(f)).Get();
}

class Rig {
 public:
  // Makes hosts 1..hosts. tag (a lower-case letter) names the suite;
  // UniquePrefix completes the prefix, so every rig has names of its own
  // and suites can run side by side. Throws Unavailable when the rig cannot
  // be made.
  Rig(int hosts, char tag);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  const std::string& Prefix() const { return prefix_; }
  int Hosts() const { return hosts_; }
  // The namespace of host i (1-based).
  std::string Ns(int i) const;
  // Host i's IPv4 address, its interface's name and index.
  std::string IPv4(int i) const;
  std::string IfName(int i) const;
  int IfIndex(int i) const;
  // Host i's IPv6 link-local address, without zone.
  std::string LinkLocal(int i) const;

  // Makes (once) and returns a namespace with only lo and a tun device up:
  // no interface that is both UP and BROADCAST. Removed with the rig.
  // Throws Unavailable when it cannot be made.
  std::string Lonely();
  // Takes host i's interface down or up again (up waits until it is ready).
  void Link(int i, bool up);
  // Runs a command line inside host i; throws std::runtime_error with its
  // output when it fails.
  void Exec(int i, const std::string& command_line);

  template <typename F>
  auto In(int i, F&& f) {
    return rig::In(Ns(i), std::forward<F>(f));
  }
  template <typename F>
  auto Async(int i, F&& f) {
    return rig::AsyncIn(Ns(i), std::forward<F>(f));
  }

 private:
  std::string prefix_;
  int hosts_;
  bool lonely_ = false;
};

// ---- Looking at the namespace the calling thread is in ----------------

// Threads of this process and its open descriptors.
std::size_t ThreadCount();
std::size_t FdCount();
// True once the process has at most most threads. A joined thread can stay
// listed for a moment until the kernel has reaped it, longer on a loaded
// machine, so this waits up to timeout for the count to settle.
bool ThreadsAtMost(std::size_t most, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
// How many sockets have joined group (IPv4 or IPv6 text) on interface
// ifname in the calling thread's namespace.
int GroupUsers(const std::string& group, const std::string& ifname);
// How many UDP sockets of the family are bound to port.
int UdpSockets(int port, bool ipv6);
// The IPv4 / IPv6 addresses of the calling thread's namespace, as the
// kernel lists them (IPv6 ones without zone).
std::vector<std::string> LocalAddresses();

// Polls cond until it holds or timeout passes; returns its last value.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// ---- A plain UDP socket for peers: senders and captures ----------------

struct Datagram {
  std::string src;      // source address text, no zone
  int src_port = 0;
  unsigned src_scope = 0;  // scope identifier reported with the source
  std::string dst;      // the IP header's destination address
  int ttl = -1;         // TTL / hop limit of the IP header
  int ifindex = 0;      // interface it arrived on
  std::vector<std::uint8_t> payload;
  std::chrono::steady_clock::time_point at;
};

class Socket {
 public:
  // A UDP socket bound to the wildcard address and port (0: any), with
  // SO_REUSEADDR when reuse. It asks for TTL / hop limit and destination
  // of every datagram it receives. Throws std::runtime_error on failure.
  Socket(bool ipv6, int port, bool reuse = true);
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), v6_(o.v6_) {}
  Socket& operator=(Socket&&) = delete;

  int Fd() const { return fd_; }
  int Port() const;
  void Join(const std::string& group, int ifindex);
  // Outgoing interface (by index) and TTL for multicast.
  void SetMulticast(int ifindex, int ttl);
  // Sends payload to host:port; scope is the IPv6 scope identifier.
  // Returns false when the send fails.
  bool SendTo(const std::string& host, int port, std::span<const std::uint8_t> payload,
              unsigned scope = 0);
  bool SendTo(const std::string& host, int port, const std::string& payload,
              unsigned scope = 0);
  // The next datagram, or nullopt when none comes within timeout.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout);
  // Every datagram that arrives until quiet has passed without one.
  std::vector<Datagram> Drain(std::chrono::milliseconds quiet);

 private:
  int fd_ = -1;
  bool v6_ = false;
};

std::vector<std::uint8_t> Bytes(const std::string& s);
std::string Text(std::span<const std::uint8_t> b);

}  // namespace rig
