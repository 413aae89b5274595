// Sealed announcements: the datagram, the ring's rotation, the opener's
// causes and budget. Keyed runs between hosts: seal_netns_test.cc.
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
UDPAddr From(const IP& ip) { return {ip, kPort, ""}; }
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

TEST(Seal, BudgetBoundsTheLongSealsVerifiedEachSecondAndRepeatsCostNothing) {
  auto ring = Ring({1});
  const Bytes text(1000, 'c');
  const Bytes d = ring->Seal(kA, text);
  const auto t0 = Opener::Clock::time_point{} + std::chrono::hours(1);
  // Room for two verifications of this datagram a second, not three.
  Opener o(ring, 2 * (d.size() - kSealTagBytes + 128) + 10, 16);
  ASSERT_TRUE(o.Open(From(kA), "a", d, nullptr, t0));
  // The node's repeat of its first announcement: no HMAC, no budget.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(o.Open(From(kA), "a", d, &text, t0)) << i;
  const Bytes other = ring->Seal(kB, text);
  EXPECT_TRUE(o.Open(From(kB), "b", other, nullptr, t0));
  EXPECT_FALSE(o.Open(From(kB), "c", other, nullptr, t0 + std::chrono::milliseconds(999)));
  EXPECT_EQ(o.refused().unverified, 1u);
  // Its next announcement, in the budget's next second, is verified.
  EXPECT_TRUE(o.Open(From(kB), "c", other, nullptr, t0 + std::chrono::seconds(1)));
  // A forged repeat (the stored text, another tag) is verified, not waved through.
  Bytes forged = d;
  forged.back() ^= 1;
  Opener fresh(ring, kDefaultMaxVerifyBytes, 16);
  ASSERT_TRUE(fresh.Open(From(kA), "a", d, nullptr, t0));
  EXPECT_FALSE(fresh.Open(From(kA), "a", forged, &text, t0 + std::chrono::seconds(1)));
  EXPECT_EQ(fresh.refused().badTag, 1u);
}

// Forged seals with the ring's key id: short ones are verified whatever was
// spent, and a source's long ones get one verification a second, so a single
// flooding source cannot spend what the others' long seals need.
TEST(Seal, ShortSealsAreAlwaysVerifiedAndEachSourceGetsOneLongVerificationASecond) {
  auto ring = Ring({1});
  const auto t0 = Opener::Clock::time_point{} + std::chrono::hours(1);
  const Bytes longText(kAlwaysVerifiedTextBytes + 1, 'c'), shortText(kAlwaysVerifiedTextBytes, 'c');
  auto forge = [&](const Bytes& text, int n) {
    Bytes d = ring->Seal(kA, text);
    d[d.size() - 1 - n % kSealTagBytes] ^= static_cast<std::uint8_t>(1 + n % 255);
    return d;
  };
  Opener o(ring, kDefaultMaxVerifyBytes, 16);
  for (int n = 0; n < 1000; ++n) EXPECT_FALSE(o.Open(From(kA), "a", forge(longText, n), nullptr, t0));
  EXPECT_EQ(o.refused().badTag, 1u);
  EXPECT_EQ(o.refused().unverified, 999u);
  // The same source, short forgeries: each verified, each refused.
  for (int n = 0; n < 1000; ++n) EXPECT_FALSE(o.Open(From(kA), "a", forge(shortText, n), nullptr, t0));
  EXPECT_EQ(o.refused().badTag, 1001u);
  // The source's genuine long seal waits for the next second, and gets it.
  const Bytes genuine = ring->Seal(kA, longText);
  EXPECT_FALSE(o.Open(From(kA), "a", genuine, nullptr, t0 + std::chrono::milliseconds(500)));
  EXPECT_TRUE(o.Open(From(kA), "a", genuine, nullptr, t0 + std::chrono::milliseconds(1500)));

  // A budget spent to the last byte leaves short seals verified.
  Opener spent(ring, 1, 16);
  EXPECT_FALSE(spent.Open(From(kA), "a", ring->Seal(kA, longText), nullptr, t0));
  EXPECT_EQ(spent.refused().unverified, 1u);
  EXPECT_TRUE(spent.Open(From(kA), "a", ring->Seal(kA, shortText), nullptr, t0));
}

}  // namespace
}  // namespace discovery
