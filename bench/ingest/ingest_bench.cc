// Ingest benchmark between two rig hosts. Senders on host 2 flood the group;
// on host 1 we count, in alternating rounds,
//   bare:     a plain recvfrom loop on a group socket opened as the engine
//             opens it, with a second joined socket beside it (as a run has
//             its sending socket), and
//   listener: datagrams accepted by a real run (Discover with DisableBroadcast,
//             AllowSelf false, Notify counting),
// and print both rates and their ratio. The figures are only ever compared
// with each other, never with a fixed number.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "discover.h"
#include "rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr const char* kGroup = discovery::kGroup4;
constexpr int kPort = discovery::kPort;

struct Options {
  double seconds = 1.0;
  int rounds = 5;
  int senders = 4;
  int payload = 32;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Group sockets on host 1 as a run has them; reads from the first only.
double BareRate(const Options& o) {
  using namespace discovery;
  const UDPAddr group{ParseIP(kGroup), kPort, ""};
  auto ifs = Interfaces();
  auto a = openGroupConn("udp4", std::string(kGroup) + ":" + std::to_string(kPort), group, ifs.value);
  auto b = openGroupConn("udp4", std::string(kGroup) + ":" + std::to_string(kPort), group, ifs.value);
  if (a.err || b.err) {
    std::fprintf(stderr, "ingest: %s%s\n", a.err.Text().c_str(), b.err.Text().c_str());
    std::exit(1);
  }
  timeval tv{0, 100000};
  setsockopt(a.value.Descriptor(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::uint8_t> buf(66507);
  long count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  while (Clock::now() < end) {
    if (::recvfrom(a.value.Descriptor(), buf.data(), buf.size(), 0, nullptr, nullptr) >= 0) ++count;
  }
  return static_cast<double>(count) / Seconds(Clock::now() - start);
}

double ListenerRate(const Options& o) {
  using namespace discovery;
  std::atomic<long> count{0};
  Settings s;
  s.DisableBroadcast = true;
  s.AllowSelf = false;
  s.Delay = 50ms;
  s.TimeLimit = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(o.seconds));
  s.Notify = [&](const Discovered&) { count.fetch_add(1, std::memory_order_relaxed); };
  const auto start = Clock::now();
  auto r = Discover(s);
  const double took = Seconds(Clock::now() - start);
  if (r.err) {
    std::fprintf(stderr, "ingest: %s\n", r.err.Text().c_str());
    std::exit(1);
  }
  return static_cast<double>(count.load()) / took;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--seconds") o.seconds = std::atof(argv[i + 1]);
    else if (k == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    else if (k == "--senders") o.senders = std::atoi(argv[i + 1]);
    else if (k == "--payload") o.payload = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: ingest_bench [--seconds S] [--rounds R] [--senders K] [--payload BYTES]\n");
      return 2;
    }
  }
  if (o.seconds <= 0 || o.rounds < 1 || o.senders < 1 || o.payload < 0 || o.payload > 1400) {
    std::fprintf(stderr, "ingest: bad option value\n");
    return 2;
  }

  std::optional<rig::Rig> r;
  try {
    r.emplace(2, 'b');
  } catch (const rig::Unavailable& e) {
    std::printf("ingest: skipped: %s\n", e.what());
    return 77;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<rig::Task<void>> senders;
  for (int k = 0; k < o.senders; ++k) {
    senders.push_back(r->Async(2, [&] {
      rig::Socket sock(false, 0);
      sock.SetMulticast(r->IfIndex(2), 2);
      const std::vector<std::uint8_t> payload(static_cast<std::size_t>(o.payload), 'x');
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (sock.SendTo(kGroup, kPort, payload) && ++n == 256) {
          sent.fetch_add(n, std::memory_order_relaxed);
          n = 0;
        }
      }
    }));
  }

  std::vector<double> bare, listener, offered_bare, offered_listener;
  // The offered rate during one phase, so a reader can tell whether the
  // receiver or the senders set the pace.
  auto phase = [&](auto f, std::vector<double>& rate, std::vector<double>& offered) {
    const long before = sent.load();
    const auto t = Clock::now();
    rate.push_back(r->In(1, f));
    offered.push_back(static_cast<double>(sent.load() - before) / Seconds(Clock::now() - t));
  };
  const auto t0 = Clock::now();
  for (int i = 0; i < o.rounds; ++i) {
    phase([&] { return BareRate(o); }, bare, offered_bare);
    phase([&] { return ListenerRate(o); }, listener, offered_listener);
  }
  const double elapsed = Seconds(Clock::now() - t0);
  stop = true;
  senders.clear();

  for (int i = 0; i < o.rounds; ++i)
    std::printf("ingest: round %d: bare %.0f/s (offered %.0f/s), listener %.0f/s (offered %.0f/s), ratio %.3f\n",
                i + 1, bare[i], offered_bare[i], listener[i], offered_listener[i], listener[i] / bare[i]);
  const double mb = Median(bare), ml = Median(listener);
  std::printf(
      "ingest: bare %.0f dgram/s, listener %.0f dgram/s, ratio %.3f (goal >= 0.8); "
      "offered %.0f dgram/s by %d senders, %d-byte payloads, %d rounds of %.1f s\n",
      mb, ml, ml / mb, static_cast<double>(sent.load()) / elapsed, o.senders, o.payload, o.rounds, o.seconds);
  return 0;
}
