// CPU per datagram of a keyed listener's opener, against an unkeyed
// accept of the same datagram measured in the same run: the host text, the
// look-up in the run's map and the copy of the payload that Notify gets,
// which every accepted datagram costs with or without a key. No socket:
// the figures are the CPU the seal adds, the same on any network.
//   build/bench/seal/seal_bench [--rounds R] [--millis MS]
// Under qemu-arm (the armhf cross build) the ratios stand for an ARM node;
// the absolute figures are the emulator's.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "discover.h"
#include "seal.h"

namespace {

using discovery::Bytes;

volatile std::size_t sink;

// The calling thread's CPU time in ns: on a loaded machine (or under an
// emulator) wall time would count what other processes took.
double CpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// CPU ns per call of f over about ms milliseconds of CPU, the best of rounds.
template <typename F>
double NsPer(F&& f, int rounds, int ms) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    std::size_t n = 0;
    const double start = CpuNs();
    double now = start;
    do {
      for (int i = 0; i < 16; ++i) f(n++);
      now = CpuNs();
    } while (now - start < ms * 1e6);
    best = std::min(best, (now - start) / static_cast<double>(n));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, ms = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--millis")) ms = std::atoi(argv[i + 1]);
    else { std::fprintf(stderr, "usage: seal_bench [--rounds R] [--millis MS]\n"); return 2; }
  }
  auto ring = discovery::KeyRing::Make(Bytes(2 * discovery::kKeyBytes, 0x5a));
  if (ring.err) { std::fprintf(stderr, "seal_bench: %s\n", ring.err.Text().c_str()); return 1; }
  const discovery::IP ip = {10, 201, 0, 2};
  const discovery::UDPAddr src{ip, 19999, ""};
  std::printf("seal_bench: CPU ns per datagram, best of %d rounds of %d ms CPU; ratio = against an unkeyed accept\n",
              rounds, ms);
  std::printf("%8s %12s %12s %8s %12s %8s %12s %8s\n", "text", "unkeyed ns", "verify ns", "ratio", "repeat ns",
              "ratio", "no-seal ns", "ratio");
  for (std::size_t size : {9u, 256u, 8192u, 65000u}) {
    const Bytes text(size, 'c');
    const Bytes sealed = ring.value->Seal(ip, text);
    std::map<std::string, Bytes> received = {{"10.201.0.2", text}};
    // The unkeyed accept: host text, map look-up, the payload copied.
    const double plain = NsPer([&](std::size_t) {
      const std::string host = discovery::HostString(src);
      const auto it = received.find(host);
      Bytes copy(text.begin(), text.end());
      sink = copy.size() + (it != received.end());
    }, rounds, ms);
    // The same plus a full HMAC: a new host's first announcement.
    const double verify = NsPer([&](std::size_t) {
      const std::string host = discovery::HostString(src);
      const auto it = received.find(host);
      discovery::Opener o(ring.value, SIZE_MAX, 4);
      auto t = o.Open(src, host, sealed, nullptr);
      if (!t) std::abort();  // a figure of a refusal would be no figure of a verification
      Bytes copy(t->begin(), t->end());
      sink = copy.size() + (it != received.end());
    }, rounds, ms);
    // A node's repeat of its first announcement: compared, not hashed.
    discovery::Opener keep(ring.value, SIZE_MAX, 4);
    (void)keep.Open(src, "10.201.0.2", sealed, nullptr);
    const double repeat = NsPer([&](std::size_t) {
      const std::string host = discovery::HostString(src);
      const auto it = received.find(host);
      auto t = keep.Open(src, host, sealed, &it->second);
      if (!t) std::abort();
      Bytes copy(t->begin(), t->end());
      sink = copy.size();
    }, rounds, ms);
    // A forged unsealed datagram: refused at its first byte.
    const double noSeal = NsPer([&](std::size_t) {
      const std::string host = discovery::HostString(src);
      sink = keep.Open(src, host, text, nullptr).has_value();
    }, rounds, ms);
    std::printf("%8zu %12.0f %12.0f %8.2f %12.0f %8.2f %12.0f %8.2f\n", size, plain, verify, verify / plain, repeat,
                repeat / plain, noSeal, noSeal / plain);
  }
  return 0;
}
