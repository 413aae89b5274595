// Keyed runs between rig hosts: who is heard, the verify budget, and what
// goes on the wire.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "discover.h"
#include "rig_gtest.h"
#include "seal.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const KeyRing> Ring(std::initializer_list<std::uint8_t> bs) {
  Bytes keys;
  for (auto b : bs) keys.insert(keys.end(), kKeyBytes, b);
  auto r = KeyRing::Make(keys);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value;
}
std::string Str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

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
    rig::Socket s(false, kPort);
    s.Join(kGroup4, R().IfIndex(4));
    s.SetMulticast(R().IfIndex(4), 2);
    std::optional<Bytes> captured;
    while (!done) {
      if (auto d = s.Receive(20ms); d && d->src == R().IPv4(2) && !captured) captured = d->payload;
      (void)s.SendTo(kGroup4, kPort, "control-forged");
      if (captured) (void)s.SendTo(kGroup4, kPort, *captured);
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

// A verify budget spent on the first host's long seal: the second host's
// is left unverified, gets no entry and is refused, not dropped, so the
// scan above is not voided; a short seal is verified all the same.
TEST_F(KeyedRun, SpentVerifyBudgetLeavesLongSealsUnverifiedAndVoidsNothing) {
  RIG_NEEDS_MULTICAST();
  auto ring = Ring({5});
  const StopChan stop = StopChan::Make();
  const std::string big(4000, 'c');
  auto p2 = Peer(2, "camera-2" + big, ring, stop);
  auto p3 = Peer(3, "camera-3" + big, ring, stop);
  auto p4 = Peer(4, "camera-4", ring, stop);
  Settings s;
  s.DisableBroadcast = true;
  s.Delay = 50ms;
  s.TimeLimit = 700ms;
  s.Keys = ring;
  // Room for one HMAC of the long datagrams a second, not two.
  s.MaxVerifyBytes = 4008 + SealOverhead(4) + 128 + 100;
  Refused refused;
  std::optional<Dropped> dropped;
  s.OnRefused = [&](const Refused& r) { refused = r; };
  s.OnDropped = [&](const Dropped& d) { dropped = d; };
  auto run = R().In(1, [s] { return Discover(s); });
  stop.Close();
  (void)p2.Get();
  (void)p3.Get();
  (void)p4.Get();
  ASSERT_FALSE(run.err) << run.err.Text();
  const auto heard = ByHost(run.value);
  EXPECT_TRUE(heard.contains(R().IPv4(4)));
  // One long one in the first second; a run that lost the processor for a
  // second may have verified the other too.
  EXPECT_GE(heard.size(), 2u);
  EXPECT_GE(refused.unverified, 1u);
  EXPECT_EQ(refused.badTag + refused.noSeal + refused.unknownKey + refused.wrongAddress, 0u);
  EXPECT_FALSE(dropped) << dropped->hosts << " hosts dropped";
}

// The wire of a keyed node: each datagram sealed for the source address the
// receivers see, over IPv6 too (a link-local source).
TEST_F(KeyedRun, AnnouncementsAreSealedForTheirSourceAddress) {
  RIG_NEEDS_MULTICAST();
  for (bool v6 : {false, true}) {
    auto ring = Ring({3});
    const StopChan stop = StopChan::Make();
    auto cap = R().Async(3, [&] {
      rig::Socket s(v6, kPort);
      s.Join(v6 ? kGroup6 : kGroup4, R().IfIndex(3));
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
    EXPECT_TRUE(o.Open({ParseIP(d->src), kPort, ""}, d->src, d->payload, nullptr)) << v6;
  }
}

}  // namespace
}  // namespace discovery
