// CPU per datagram of a keyed listener's opener, against an unkeyed
// accept of the same datagram measured in the same run: the host text, the
// look-up in the run's map and the copy of the payload that Notify gets,
// which every accepted datagram costs with or without a key; a forged seal
// (the ring's key id, a bad tag) verified and refused; a long forged seal
// left unverified once the second's budget is spent. No socket:
// the figures are the CPU the seal adds, the same on any network.
//   build/bench/seal/seal_bench [--rounds R] [--millis MS]
// Under qemu-arm (the armhf cross build) the ratios stand for an ARM node;
// the absolute figures are the emulator's.
#include <time.h>

#include <algorithm>
#include <chrono>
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
  // Two keys, as while the rig's key changes: a seal is verified under the
  // one its id names.
  Bytes keys(2 * discovery::kKeyBytes, 0x5a);
  std::fill(keys.begin() + discovery::kKeyBytes, keys.end(), 0xa5);
  auto ring = discovery::KeyRing::Make(keys);
  if (ring.err) { std::fprintf(stderr, "seal_bench: %s\n", ring.err.Text().c_str()); return 1; }
  const discovery::IP ip = {10, 201, 0, 2};
  const discovery::UDPAddr src{ip, discovery::kPort, ""};
  std::printf("seal_bench: CPU ns per datagram, best of %d rounds of %d ms CPU; ratio = against an unkeyed accept\n",
              rounds, ms);
  std::printf("%8s %8s %12s %12s %8s %12s %8s %12s %8s %12s %8s %12s %8s\n", "text", "datagram", "unkeyed ns",
              "verify ns", "ratio", "forged ns", "ratio", "left ns", "ratio", "repeat ns", "ratio", "no-seal ns",
              "ratio");
  for (std::size_t size : {0u, 9u, 256u, 257u, 1024u, 8192u, 60000u, 65000u}) {
    const Bytes text(size, 'c');
    const Bytes sealed = ring.value->Seal(ip, text);
    Bytes forgedSeal = sealed;
    forgedSeal.back() ^= 1;
    const bool isLong = size > discovery::kAlwaysVerifiedTextBytes;
    std::map<std::string, Bytes> received = {{"10.201.0.2", text}};
    // The unkeyed accept: host text, map look-up, the payload copied.
    const double plain = NsPer([&](std::size_t) {
      const std::string host = discovery::HostString(src);
      const auto it = received.find(host);
      Bytes copy(text.begin(), text.end());
      sink = copy.size() + (it != received.end());
    }, rounds, ms);
    // The same plus a full HMAC: a new host's first announcement. Each call
    // a second later, so a long seal always finds the budget renewed.
    const auto t0 = discovery::Opener::Clock::now();
    discovery::Opener o(ring.value, SIZE_MAX, 4);
    const double verify = NsPer([&](std::size_t n) {
      const std::string host = discovery::HostString(src);
      const auto it = received.find(host);
      auto t = o.Open(src, host, sealed, nullptr, t0 + std::chrono::seconds(n));
      if (!t) std::abort();  // a figure of a refusal would be no figure of a verification
      Bytes copy(t->begin(), t->end());
      sink = copy.size() + (it != received.end());
    }, rounds, ms);
    // A forged seal with the ring's key id and a bad tag: verified, refused.
    discovery::Opener f(ring.value, SIZE_MAX, 4);
    const double forged = NsPer([&](std::size_t n) {
      const std::string host = discovery::HostString(src);
      if (f.Open(src, host, forgedSeal, nullptr, t0 + std::chrono::seconds(n))) std::abort();
    }, rounds, ms);
    // A long forged seal once the second's budget is spent: refused unhashed.
    discovery::Opener spent(ring.value, 1, 4);
    const double left = isLong ? NsPer([&](std::size_t) {
      const std::string host = discovery::HostString(src);
      if (spent.Open(src, host, forgedSeal, nullptr, t0)) std::abort();
    }, rounds, ms) : 0;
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
    char leftNs[16] = "-", leftRatio[16] = "-";
    if (isLong) {
      std::snprintf(leftNs, sizeof leftNs, "%.0f", left);
      std::snprintf(leftRatio, sizeof leftRatio, "%.2f", left / plain);
    }
    std::printf("%8zu %8zu %12.0f %12.0f %8.2f %12.0f %8.2f %12s %8s %12.0f %8.2f %12.0f %8.2f\n", size,
                sealed.size(), plain, verify, verify / plain, forged, forged / plain, leftNs, leftRatio, repeat,
                repeat / plain, noSeal, noSeal / plain);
  }
  return 0;
}
