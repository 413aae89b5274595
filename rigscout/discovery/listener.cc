#include "listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace discovery {

namespace {

// Larger than any UDP payload, so no datagram is ever cut.
constexpr size_t kReceiveBufferSize = 66507;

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
  {
    std::shared_lock lk(*this);
    local = localAddressText(settings);
    port = settings.portNum;
    allow_self = settings.AllowSelf;
    time_limit = settings.TimeLimit;
    notify = settings.Notify;
  }
  const std::int32_t limit = settings.Limit;
  const discovery::IPVersion version = settings.IPVersion;

  const std::set<std::string> own = getLocalIPs();
  // Every interface, not only the ones the run announces on: a join that
  // fails on an unsuitable interface costs nothing.
  auto ifaces = Interfaces();
  if (ifaces.err) return ifaces.err;
  auto sock = openGroupSocket("udp" + std::to_string(version), local);
  if (sock.err) return sock.err;
  // The socket is only read after poll() says so; non-blocking keeps a
  // datagram that vanished in between (a bad checksum) from wedging the task.
  const int fl = fcntl(sock.value.Get(), F_GETFL);
  if (fl < 0 || fcntl(sock.value.Get(), F_SETFL, fl | O_NONBLOCK) < 0) return SystemError("fcntl O_NONBLOCK", errno);

  PacketConn4 conn4(sock.value.Get());
  PacketConn6 conn6(sock.value.Get());
  NetPacketConn& conn = version == IPv4 ? static_cast<NetPacketConn&>(conn4) : conn6;
  const UDPAddr group{settings.multicastAddressNumbers, port, ""};
  for (const Interface& ifi : ifaces.value) (void)conn.JoinGroup(ifi, group);

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    pollfd fds[2] = {{sock.value.Get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    if (fds[1].revents != 0) return {};  // the run is over
    if (fds[0].revents == 0) continue;

    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize);
    auto r = conn.ReadFrom({buf.get(), kReceiveBufferSize});
    if (r.err) {
      if (r.err.Errno() == EAGAIN || r.err.Errno() == EWOULDBLOCK || r.err.Errno() == EINTR) continue;
      return r.err;
    }
    std::string host = HostString(r.src);
    if (!allow_self && own.contains(host)) continue;

    Bytes payload(buf.get(), buf.get() + r.n);
    {
      std::unique_lock lk(*this);
      received.try_emplace(host, payload);
    }
    if (notify) {
      try {
        notify(Discovered{std::move(host), std::move(payload)});
      } catch (const std::exception& e) {
        return Error(std::string("Notify failed: ") + e.what());
      } catch (...) {
        return Error("Notify failed");
      }
    }

    std::shared_lock lk(*this);
    if (limit > 0 && received.size() >= static_cast<size_t>(limit)) return {};
    if (exit) return {};
    if (time_limit.count() > 0 && std::chrono::steady_clock::now() - start > time_limit) return {};
  }
}

Result<std::unique_ptr<ListenerTask>> ListenerTask::Start(std::shared_ptr<peerDiscovery> pd) {
  Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel) return {nullptr, SystemError("eventfd", errno)};
  auto task = std::make_unique<ListenerTask>(std::move(cancel));
  try {
    task->thread_ = std::thread([pd = std::move(pd), fd = task->cancel_.Get()] { (void)pd->listen(fd); });
  } catch (const std::exception& e) {
    return {nullptr, Error(std::string("start listener: ") + e.what())};
  }
  return {std::move(task), {}};
}

void ListenerTask::End() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot block or fail short of overflow.
  (void)!::write(cancel_.Get(), &one, sizeof one);
  thread_.join();
}

}  // namespace discovery
