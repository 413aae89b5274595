#include "discover.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "listener.h"
#include "wire.h"

namespace discovery {

namespace {

using Clock = std::chrono::steady_clock;

// t + d for d >= 0, or the clock's last instant when that lies beyond it.
Clock::time_point SaturatingAdd(Clock::time_point t, Duration d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

// A periodic ticker on the monotonic clock. Ticks fall due one period
// apart from its creation; a tick that falls due while the previous one has
// not been taken is dropped, so a slow announcer never gets a burst. A tick
// that would lie beyond the clock's range never falls due: a wrapped
// deadline would lie in the past and tick without pause.
class Ticker {
 public:
  explicit Ticker(Duration period)
      : period_(period), created_(Clock::now()), next_(SaturatingAdd(created_, period)) {}
  Clock::time_point Next() const { return next_; }
  // Takes the pending tick at time now; the next one is the first due after now.
  void Take(Clock::time_point now) {
    const auto periods = (now - created_) / period_;
    if (periods >= std::numeric_limits<Duration::rep>::max() / period_.count()) {
      next_ = Clock::time_point::max();
      return;
    }
    next_ = SaturatingAdd(created_, period_ * (periods + 1));
  }

 private:
  Duration period_;  // > 0
  Clock::time_point created_;
  Clock::time_point next_;
};

// The interfaces a run announces on: those of the run's family that can
// broadcast, cut to the ones st names; "no multicast interface found" when
// none is left, the enumeration's error when there is no list.
Result<std::vector<Interface>> announcingInterfaces(Network& net, const Settings& st) {
  auto all = net.ListInterfaces();
  if (all.err) return {{}, all.err};
  std::vector<Interface> ifaces = namedInterfaces(filterInterfaces(st.IPVersion == IPv4, all.value), st.Interfaces);
  if (ifaces.empty()) return {{}, Error("no multicast interface found")};
  return {std::move(ifaces), {}};
}

// The sending socket, joined on ifaces; the opening's error, with nothing
// left open.
Result<GroupConn> openSender(Network& net, const Settings& st, const std::string& local, const UDPAddr& group,
                             std::span<const Interface> ifaces) {
  // The sending socket is never read, yet bound to the group's port it gets
  // a copy of every announcement: without this filter it would sit on a
  // full receive buffer of stale datagrams (about 200 KiB of kernel memory)
  // for the whole run. Nothing on the wire changes; a failure costs only
  // that memory.
  const auto dropEverything = [](int fd) -> Error {
    sock_filter drop_all[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog prog{1, drop_all};
    (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
    return {};
  };
  return net.OpenGroupConn("udp" + std::to_string(st.IPVersion), local, group, ifaces, dropEverything);
}

// Calls f, a callback of the caller's; what it throws becomes the error
// "WHAT failed: ...", which ends the run.
template <typename F>
Error guarded(const char* what, F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return Error(std::string(what) + " failed: " + e.what());
  } catch (...) {
    return Error(std::string(what) + " failed");
  }
}

// The end of a run whose listener has ended: the hosts heard, and the
// reports of what the budget dropped, a keyed run refused and the listener
// stopped with.
Result<std::vector<Discovered>> collect(peerDiscovery& pd, const Error& listen_err) {
  const Settings& st = pd.settings;
  // The record is ours alone now: the payloads move into the result instead
  // of being held twice.
  std::vector<Discovered> found;
  found.reserve(pd.received.size());
  for (auto& [host, payload] : pd.received) found.push_back({host, std::move(payload)});
  pd.received.clear();
  const Dropped dropped = pd.dropped;
  if (st.OnDropped && (dropped.hosts | dropped.datagrams | dropped.bytes) != 0) {
    if (Error err = guarded("OnDropped", [&] { st.OnDropped(dropped); })) return {{}, err};
  }
  const Refused refused = pd.refused;
  if (st.OnRefused && refused.Total() != 0) {
    if (Error err = guarded("OnRefused", [&] { st.OnRefused(refused); })) return {{}, err};
  }
  if (st.OnListenError && listen_err) {
    if (Error err = guarded("OnListenError", [&] { st.OnListenError(listen_err); })) return {{}, err};
  }
  return {std::move(found), {}};
}

}  // namespace

std::string localAddressText(const Settings& s) {
  if (s.MulticastAddress.find(':') != std::string::npos) return "[" + s.MulticastAddress + "]:" + s.Port;
  return s.MulticastAddress + ":" + s.Port;
}

std::string Discovered::String() const {
  return "address: " + Address + ", payload: " + std::string(Payload.begin(), Payload.end());
}

Initialized initialize(Settings s) {
  auto pd = std::make_shared<peerDiscovery>();
  std::unique_lock lk(*pd);
  pd->settings = std::move(s);
  Settings& st = pd->settings;
  if (st.Port.empty()) st.Port = std::to_string(kPort);
  if (st.IPVersion == 0) st.IPVersion = IPv4;
  if (st.MulticastAddress.empty()) st.MulticastAddress = st.IPVersion == IPv4 ? kGroup4 : kGroup6;
  if (st.Payload.empty()) st.Payload = {'h', 'i'};
  if (st.Delay.count() == 0) st.Delay = kDefaultDelay;
  if (st.TimeLimit.count() == 0) st.TimeLimit = kDefaultTimeLimit;
  if (!st.StopChan) st.StopChan = StopChan::Make();
  if (st.MaxHosts == 0) st.MaxHosts = kDefaultMaxHosts;
  if (st.MaxPayloadBytes == 0) st.MaxPayloadBytes = kDefaultMaxPayloadBytes;
  if (st.MaxVerifyBytes == 0) st.MaxVerifyBytes = kDefaultMaxVerifyBytes;
  if (!st.Net) st.Net = SystemNetwork();
  pd->received.clear();

  st.multicastAddressNumbers = ParseIP(st.MulticastAddress);
  if (st.multicastAddressNumbers.empty())
    return {pd, Error("Multicast Address " + st.MulticastAddress + " could not be converted to an IP")};
  if (Error err = ParsePort(st.Port, &st.portNum)) return {pd, err};
  // A ticker needs a positive period; a negative one would announce in a
  // tight loop or never, depending on the clock arithmetic.
  if (st.Delay.count() < 0)
    return {pd, Error("Delay must not be negative, got " + std::to_string(st.Delay.count()) + "ns")};
  return {pd, {}};
}

Result<std::vector<Discovered>> Discover(const Settings& s) { return Discover(std::span<const Settings>(&s, 1)); }

Result<std::vector<Discovered>> Discover(std::span<const Settings> list) {
  auto [pd, err] = initialize(list.empty() ? Settings{} : list.front());
  if (err) return {{}, err};

  std::string local;
  int port;
  Duration delay, time_limit;
  {
    std::shared_lock lk(*pd);
    local = localAddressText(pd->settings);
    port = pd->settings.portNum;
    delay = pd->settings.Delay;
    time_limit = pd->settings.TimeLimit;
  }
  const Settings& st = pd->settings;  // read-only from here on

  Network& net = *st.Net;
  auto chosen = announcingInterfaces(net, st);
  if (chosen.err) return {{}, chosen.err};
  const std::vector<Interface>& ifaces = chosen.value;
  // Heard from two addresses of one subnet, one node would count as two.
  const std::vector<Interface> sendOn = announceInterfaces(ifaces);
  const UDPAddr group{st.multicastAddressNumbers, port, ""};
  auto sock = openSender(net, st, local, group, ifaces);
  if (sock.err) return {{}, sock.err};
  NetPacketConn& conn = sock.value.Conn();

  // Declared after the socket so that it is ended first on every way out:
  // the listener never outlives the run, nor calls Notify after it.
  Result<std::unique_ptr<ListenerTask>> listener;
  if (!st.DisableListen) {
    listener = ListenerTask::Start(pd);
    if (listener.err) return {{}, listener.err};
  }

  // A failing PayloadFunc or hook ends the run with its error.
  Error hook_err;
  SendFailed failed;
  if (st.OnSendError) {
    failed = [&](const Interface& ifi, const Error& e) { st.OnSendError(SendFailure{ifi.name, e}); };
  }
  auto send = [&](std::span<const std::uint8_t> payload) {
    if (st.Keys) {
      broadcastSealed(conn, net, *st.Keys, payload, sendOn, group, failed);
    } else {
      broadcast(conn, payload, sendOn, group, failed);
    }
  };
  auto announce = [&]() -> bool {
    if (st.DisableBroadcast) return true;
    if (!st.PayloadFunc) {
      hook_err = guarded("OnSendError", [&] { send(st.Payload); });
      return !hook_err;
    }
    Bytes payload;
    if ((hook_err = guarded("PayloadFunc", [&] { payload = st.PayloadFunc(); }))) return false;
    hook_err = guarded("OnSendError", [&] { send(payload); });
    return !hook_err;
  };
  auto set_exit = [&] {
    std::unique_lock lk(*pd);
    pd->exit = true;
  };

  Ticker ticker(delay);
  const auto start = Clock::now();
  for (;;) {
    size_t heard;
    {
      std::shared_lock lk(*pd);
      heard = pd->received.size();
    }
    if (st.Limit > 0 && heard >= static_cast<size_t>(st.Limit)) set_exit();
    if (!announce()) return {{}, hook_err};
    if (st.StopChan.ReceiveUntil(ticker.Next())) {
      set_exit();
    } else {
      ticker.Take(Clock::now());
    }
    if (pd->exit) break;
    if (time_limit.count() > 0 && Clock::now() - start > time_limit) break;
  }
  if (!announce()) return {{}, hook_err};

  const Error listen_err = listener.value ? listener.value->End() : Error();
  return collect(*pd, listen_err);
}

}  // namespace discovery
