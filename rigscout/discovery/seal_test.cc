// Sealed announcements: the datagram, the ring's rotation, the opener's
// causes and budget, and keyed runs between rig hosts.
#include "seal.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "discover.h"
#include "rig_gtest.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

// A key of 32 bytes all equal to b.
Bytes Key(std::uint8_t b) { return Bytes(kKeyBytes, b); }
Bytes Keys(std::initializer_list<std::uint8_t> bs) {
  Bytes out;
  for (auto b : bs) {
    auto k = Key(b);
    out.insert(out.end(), k.begin(), k.end());
  }
  return out;
}
std::shared_ptr<const KeyRing> Ring(std::initializer_list<std::uint8_t> bs) {
  auto r = KeyRing::Make(Keys(bs));
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value;
}
const IP kA = {10, 0, 0, 1}, kB = {10, 0, 0, 2};
UDPAddr From(const IP& ip) { return {ip, 19999, ""}; }
std::string Str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

TEST(Seal, DatagramBeginsWithALineFeedAndAddsItsOverhead) {
  auto ring = Ring({1});
  const Bytes text = rig::Bytes("camera-07");
  const Bytes d = ring->Seal(kA, text);
  EXPECT_EQ(d.size(), text.size() + SealOverhead(4));
  EXPECT_EQ(SealOverhead(4), 46u);
  EXPECT_EQ(SealOverhead(16), 58u);
  // No identity text begins so: an unkeyed node lists it under no name.
  EXPECT_EQ(d[0], '\n');
  auto v = ParseSealed(d);
  ASSERT_TRUE(v);
  EXPECT_EQ(Str(v->text), "camera-07");
  EXPECT_EQ(v->address, kA);
  EXPECT_EQ(v->keyId, ring->Id(0));
  // IPv4-mapped sources are sealed in their 4-byte form.
  const IP mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_EQ(ring->Seal(mapped, text), d);
  const IP v6 = ParseIP("fe80::1");
  EXPECT_EQ(ring->Seal(v6, text).size(), text.size() + 58);
}

TEST(Seal, KeyIdsDifferAndTellNothingOfTheKey) {
  auto ring = Ring({1, 2});
  EXPECT_NE(ring->Id(0), ring->Id(1));
  const Bytes d = ring->Seal(kA, rig::Bytes("x"));
  const Bytes key = Key(1);
  EXPECT_EQ(std::search(d.begin(), d.end(), key.begin(), key.begin() + 8), d.end());
}

// The smaps flags of the mapping that holds p ("dd": left out of core
// dumps), empty when none does.
std::string VmFlagsOf(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  while (std::getline(smaps, line)) {
    unsigned long lo, hi;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) inside = lo <= at && at < hi;
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return "";
}

TEST(Seal, SecretsLiveOutsideCoreFilesAndAreZeroedWhenFreed) {
  if (const char* emu = rig::Emulator())
    GTEST_SKIP() << "under " << emu << ": /proc/self/smaps shows the emulator's mappings, and qemu-user "
                 << "does not pass madvise through; run natively";
  auto b = SecretBytes::Make(100);
  ASSERT_FALSE(b.err) << b.err.Text();
  ASSERT_EQ(b.value.size(), 100u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.value.data()) % 16, 0u);
  std::fill_n(b.value.data(), 100, 0xAB);
  const std::string flags = VmFlagsOf(b.value.data());
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  // The block, in whole 16-byte units, ends at a guard page: the byte
  // after it is not accessible.
  EXPECT_EQ(VmFlagsOf(b.value.data() + 112).find(" rd"), std::string::npos) << VmFlagsOf(b.value.data() + 112);
  SecretBytes moved = std::move(b.value);
  EXPECT_EQ(b.value.data(), nullptr);
  EXPECT_EQ(moved.data()[99], 0xAB);
}

TEST(Seal, RingSizesOutsideOneToSixteenKeysAreRefused) {
  EXPECT_TRUE(KeyRing::Make({}).err);
  EXPECT_TRUE(KeyRing::Make(Bytes(31, 1)).err);
  EXPECT_TRUE(KeyRing::Make(Bytes(kKeyBytes * (kMaxKeys + 1), 1)).err);
  EXPECT_FALSE(KeyRing::Make(Bytes(kKeyBytes * kMaxKeys, 1)).err);
}

TEST(Seal, ParserRefusesWhatIsNoSeal) {
  auto ring = Ring({1});
  const Bytes good = ring->Seal(kA, rig::Bytes("camera-1"));
  struct Case {
    const char* name;
    Bytes d;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"bare text", rig::Bytes("camera-1")},
      {"magic only", rig::Bytes("\nrsk")},
      {"another version", [&] { Bytes b = good; b[4] = 2; return b; }()},
      {"address length 5", [&] { Bytes b = good; b[9] = 5; return b; }()},
      {"no room for the tag", Bytes(good.begin(), good.begin() + 10 + 4 + 31)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseSealed(c.d)) << c.name;
  // An empty text still parses: the tag sits right after the address.
  EXPECT_TRUE(ParseSealed(ring->Seal(kA, {})));
}

TEST(Seal, OpenerCountsEachCause) {
  auto ring = Ring({1});
  auto other = Ring({2});
  const Bytes text = rig::Bytes("camera-1");
  const Bytes good = ring->Seal(kA, text);
  Bytes flipped = good;
  flipped[15] ^= 1;  // inside the text, after the 14 bytes of header and address
  Bytes badTag = good;
  badTag.back() ^= 0x80;
  struct Case {
    const char* name;
    Bytes d;
    IP src;
    std::uint64_t Refused::* cause;
  };
  const std::vector<Case> cases = {
      {"bare text", text, kA, &Refused::noSeal},
      {"control claim", rig::Bytes("control-x"), kA, &Refused::noSeal},
      {"replayed from another address", good, kB, &Refused::wrongAddress},
      {"another rig's key", other->Seal(kA, text), kA, &Refused::unknownKey},
      {"text changed", flipped, kA, &Refused::badTag},
      {"tag changed", badTag, kA, &Refused::badTag},
  };
  for (const auto& c : cases) {
    Opener o(ring, kDefaultMaxVerifyBytes, 16);
    EXPECT_FALSE(o.Open(From(c.src), "h", c.d, nullptr)) << c.name;
    EXPECT_EQ(o.refused().*c.cause, 1u) << c.name;
    EXPECT_EQ(o.refused().Total(), 1u) << c.name;
  }
  Opener o(ring, kDefaultMaxVerifyBytes, 16);
  auto t = o.Open(From(kA), "10.0.0.1", good, nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ(Str(*t), "camera-1");
  EXPECT_EQ(o.refused().Total(), 0u);
}

// New key second on some nodes, first on others: every node opens every
// other node's announcements; a node that dropped the old key refuses them.
TEST(Seal, RotationKeepsEveryPairTalking) {
  auto oldFirst = Ring({1, 2}), newFirst = Ring({2, 1}), newOnly = Ring({2});
  const Bytes text = rig::Bytes("camera-9");
  for (const auto& sender : {oldFirst, newFirst}) {
    for (const auto& receiver : {oldFirst, newFirst}) {
      Opener o(receiver, kDefaultMaxVerifyBytes, 16);
      EXPECT_TRUE(o.Open(From(kA), "h", sender->Seal(kA, text), nullptr));
    }
  }
  Opener o(newOnly, kDefaultMaxVerifyBytes, 16);
  EXPECT_FALSE(o.Open(From(kA), "h", oldFirst->Seal(kA, text), nullptr));
  EXPECT_EQ(o.refused().unknownKey, 1u);
  EXPECT_TRUE(o.Open(From(kA), "h", newFirst->Seal(kA, text), nullptr));
}

TEST(Seal, BudgetBoundsTheBytesVerifiedAndRepeatsCostNothing) {
  auto ring = Ring({1});
  const Bytes text(1000, 'c');
  const Bytes d = ring->Seal(kA, text);
  // Room for two verifications of this datagram, not three.
  Opener o(ring, 2 * (d.size() - kSealTagBytes + 128) + 10, 16);
  ASSERT_TRUE(o.Open(From(kA), "a", d, nullptr));
  // The node's repeat of its first announcement: no HMAC, no budget.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(o.Open(From(kA), "a", d, &text)) << i;
  const Bytes other = ring->Seal(kB, text);
  EXPECT_TRUE(o.Open(From(kB), "b", other, nullptr));
  EXPECT_FALSE(o.Open(From(kB), "c", other, nullptr));
  EXPECT_EQ(o.refused().unverified, 1u);
  // A forged repeat (the stored text, another tag) is verified, not waved through.
  Bytes forged = d;
  forged.back() ^= 1;
  Opener fresh(ring, kDefaultMaxVerifyBytes, 16);
  ASSERT_TRUE(fresh.Open(From(kA), "a", d, nullptr));
  EXPECT_FALSE(fresh.Open(From(kA), "a", forged, &text));
  EXPECT_EQ(fresh.refused().badTag, 1u);
}

// ---- Keyed runs between rig hosts -------------------------------------

class KeyedRun : public rig::RigTest<5, 'k'> {
 protected:
  rig::Task<Result<std::vector<Discovered>>> Peer(int i, std::string payload, std::shared_ptr<const KeyRing> keys,
                                                  StopChan stop, bool v6 = false) {
    Settings s;
    s.IPVersion = v6 ? IPv6 : IPv4;
    s.Payload = rig::Bytes(payload);
    s.Delay = 50ms;
    s.TimeLimit = 20s;
    s.StopChan = stop;
    s.Keys = std::move(keys);
    return R().Async(i, [s] { return Discover(s); });
  }
  static std::map<std::string, std::string> ByHost(const std::vector<Discovered>& found) {
    std::map<std::string, std::string> m;
    for (const auto& d : found) m[d.Address] = Str(d.Payload);
    return m;
  }
};

// Host 1 keyed, host 2 of its rig, host 3 of another rig, host 4 unkeyed
// claiming control and replaying host 2's sealed announcement from its own
// address. Host 1 hears host 2 alone; host 5, unkeyed, hears the keyed
// hosts under no name and says why they are not its peers.
TEST_F(KeyedRun, OnlyTheRigsOwnNodesAreHeard) {
  RIG_NEEDS_MULTICAST();
  auto ours = Ring({7}), theirs = Ring({8});
  const StopChan stop = StopChan::Make();
  auto p2 = Peer(2, "camera-2", ours, stop);
  auto p3 = Peer(3, "control-other-rig", theirs, stop);
  // Host 4 captures host 2's announcement and sends it, and a control
  // claim, from its own address until stopped.
  std::atomic<bool> done{false};
  auto forger = R().Async(4, [&] {
    rig::Socket s(false, 19999);
    s.Join("239.255.255.250", R().IfIndex(4));
    s.SetMulticast(R().IfIndex(4), 2);
    std::optional<Bytes> captured;
    while (!done) {
      if (auto d = s.Receive(20ms); d && d->src == R().IPv4(2) && !captured) captured = d->payload;
      (void)s.SendTo("239.255.255.250", 19999, "control-forged");
      if (captured) (void)s.SendTo("239.255.255.250", 19999, *captured);
    }
    return captured.has_value();
  });
  Settings s;
  s.Payload = rig::Bytes("camera-1");
  s.Delay = 50ms;
  s.TimeLimit = 1500ms;
  s.Keys = ours;
  Refused refused;
  s.OnRefused = [&](const Refused& r) { refused = r; };
  auto run = R().In(1, [s] { return Discover(s); });
  Settings plain;
  plain.Payload = rig::Bytes("camera-5");
  plain.Delay = 50ms;
  plain.TimeLimit = 1000ms;
  auto unkeyed = R().In(5, [plain] { return Discover(plain); });
  done = true;
  EXPECT_TRUE(forger.Get()) << "host 4 never captured host 2's announcement";
  stop.Close();
  (void)p2.Get();
  (void)p3.Get();

  ASSERT_FALSE(run.err) << run.err.Text();
  const auto heard = ByHost(run.value);
  EXPECT_EQ(heard, (std::map<std::string, std::string>{{R().IPv4(2), "camera-2"}}));
  EXPECT_GE(refused.noSeal, 1u);        // host 4's control claim
  EXPECT_GE(refused.unknownKey, 1u);    // host 3
  EXPECT_GE(refused.wrongAddress, 1u);  // host 4's replay
  EXPECT_EQ(refused.badTag, 0u);

  ASSERT_FALSE(unkeyed.err) << unkeyed.err.Text();
  const auto plainHeard = ByHost(unkeyed.value);
  for (int i : {2, 3}) {
    ASSERT_TRUE(plainHeard.contains(R().IPv4(i))) << i;
    const std::string& p = plainHeard.at(R().IPv4(i));
    EXPECT_EQ(p[0], '\n') << i;
    EXPECT_FALSE(p.starts_with("control") || p.starts_with("camera")) << i;
  }
}

// A verify budget spent on the first host: the second is left unverified,
// gets no entry, and counts as a host the budget dropped, so the scan above
// cannot take the result for the whole rig.
TEST_F(KeyedRun, SpentVerifyBudgetDropsNewHosts) {
  RIG_NEEDS_MULTICAST();
  auto ring = Ring({5});
  const StopChan stop = StopChan::Make();
  const std::string big(4000, 'c');
  auto p2 = Peer(2, "camera-2" + big, ring, stop);
  auto p3 = Peer(3, "camera-3" + big, ring, stop);
  Settings s;
  s.DisableBroadcast = true;
  s.Delay = 50ms;
  s.TimeLimit = 1000ms;
  s.Keys = ring;
  // Room for one HMAC of these datagrams, not two.
  s.MaxVerifyBytes = 4008 + SealOverhead(4) + 128 + 100;
  Refused refused;
  Dropped dropped;
  s.OnRefused = [&](const Refused& r) { refused = r; };
  s.OnDropped = [&](const Dropped& d) { dropped = d; };
  auto run = R().In(1, [s] { return Discover(s); });
  stop.Close();
  (void)p2.Get();
  (void)p3.Get();
  ASSERT_FALSE(run.err) << run.err.Text();
  ASSERT_EQ(run.value.size(), 1u);
  EXPECT_TRUE(Str(run.value[0].Payload).starts_with("camera-"));
  EXPECT_GE(refused.unverified, 1u);
  EXPECT_EQ(refused.badTag + refused.noSeal + refused.unknownKey + refused.wrongAddress, 0u);
  EXPECT_EQ(dropped.hosts, 1u);
}

// The wire of a keyed node: each datagram sealed for the source address the
// receivers see, over IPv6 too (a link-local source).
TEST_F(KeyedRun, AnnouncementsAreSealedForTheirSourceAddress) {
  RIG_NEEDS_MULTICAST();
  for (bool v6 : {false, true}) {
    auto ring = Ring({3});
    const StopChan stop = StopChan::Make();
    auto cap = R().Async(3, [&] {
      rig::Socket s(v6, 19999);
      s.Join(v6 ? "ff02::c" : "239.255.255.250", R().IfIndex(3));
      return s.Receive(3s);
    });
    auto p = Peer(2, "camera-2", ring, stop, v6);
    auto d = cap.Get();
    stop.Close();
    (void)p.Get();
    ASSERT_TRUE(d) << v6;
    auto v = ParseSealed(d->payload);
    ASSERT_TRUE(v) << v6;
    EXPECT_EQ(IPString(v->address), v6 ? R().LinkLocal(2) : R().IPv4(2));
    EXPECT_EQ(d->src, IPString(v->address));
    EXPECT_EQ(Str(v->text), "camera-2");
    EXPECT_EQ(d->payload.size(), 8 + SealOverhead(v6 ? 16 : 4));
    Opener o(ring, kDefaultMaxVerifyBytes, 4);
    EXPECT_TRUE(o.Open({ParseIP(d->src), 19999, ""}, d->src, d->payload, nullptr)) << v6;
  }
}

}  // namespace
}  // namespace discovery
