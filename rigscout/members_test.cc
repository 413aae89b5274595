// The membership rule: who the nodes are, scan by scan, from what the
// scans heard; first as records, then through the engine over a network
// of the test's own, keyed and unkeyed.
#include "members.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_network.h"
#include "scan.h"

namespace rigscout {
namespace {

using namespace std::chrono_literals;
using discovery::Discovered;
using Change = Membership::Change;

// Copies the characters alone, with no terminating null, so a payload built here compares equal to
// the bytes that a scan keeps for the same text.
discovery::Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

// The order of the list is part of the test input: Scan numbers untimed peers by their index, and
// joins are reported in that order.
std::vector<Discovered> Peers(std::vector<std::pair<std::string, std::string>> list) {
  std::vector<Discovered> v;
  for (auto& [address, payload] : list) v.push_back({address, B(payload)});
  return v;
}

Change Join(std::string name, std::string at) { return {Change::join, std::move(name), std::move(at), {}}; }
Change Leave(std::string name, std::string at) { return {Change::leave, std::move(name), std::move(at), {}}; }
// The arguments read from old to new, while Change holds the new address before the old one, so
// the two swap places in the initializer.
Change Move(std::string name, std::string from, std::string to) {
  return {Change::move, std::move(name), std::move(to), std::move(from)};
}

std::string Shown(const std::vector<Change>& changes) {
  std::string out;
  for (const auto& c : changes)
    out += std::string(c.kind == Change::join ? "join " : c.kind == Change::leave ? "leave " : "move ") + c.name +
           " " + c.from + ">" + c.address + "; ";
  return out;
}

// The join, leave and move rule, scan by scan: what each scan heard, what
// it changed, and the layout after it.
TEST(Membership, JoinsLeavesAndMovesScanByScan) {
  struct Step {
    std::vector<std::pair<std::string, std::string>> heard;
    // Compared as a whole vector, so the order of the changes counts as well as their content: a
    // leave caused by a new text at an address comes before the join that replaces it.
    std::vector<Change> changes;
    // The control node's address first, then the cameras as name and address. An empty first
    // member means that no control node is known.
    Netconfig layout;
  };
  struct Case {
    const char* name;
    std::int64_t leaveAfter;
    std::vector<Step> steps;
  };
  const Netconfig empty;
  // In the leave_after 3 case camera-3 is heard once and then missed in scans 2, 3 and 4. Its
  // count goes 1, 2, 3, and the leave comes with the third miss. The empty fifth scan brings
  // camera-2 only to 1, so it stays. With leave_after 2, a scan that hears the node between two
  // misses sets the count back to 0, so two further misses are needed.
  const Case cases[] = {
      {"joins in the scan that hears it, in the order heard",
       3,
       {{{{"10.0.0.2", "camera-2"}, {"10.0.0.9", "control"}, {"10.0.0.3", "camera-3"}},
         {Join("camera-2", "10.0.0.2"), Join("control", "10.0.0.9"), Join("camera-3", "10.0.0.3")},
         {"10.0.0.9", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}},
        {{{"10.0.0.3", "camera-3"}, {"10.0.0.9", "control"}, {"10.0.0.2", "camera-2"}},
         {},
         {"10.0.0.9", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}}}},
      {"leaves after leave_after missed scans in a row, not before",
       3,
       {{{{"10.0.0.2", "camera-2"}, {"10.0.0.3", "camera-3"}}, {Join("camera-2", "10.0.0.2"), Join("camera-3", "10.0.0.3")},
         {"", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}},
        {{{"10.0.0.2", "camera-2"}}, {}, {"", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}},
        {{{"10.0.0.2", "camera-2"}}, {}, {"", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}},
        {{{"10.0.0.2", "camera-2"}}, {Leave("camera-3", "10.0.0.3")}, {"", {{"camera-2", "10.0.0.2"}}}},
        {{}, {}, {"", {{"camera-2", "10.0.0.2"}}}}}},
      {"heard again before leave_after: the count starts over",
       2,
       {{{{"10.0.0.2", "camera-2"}}, {Join("camera-2", "10.0.0.2")}, {"", {{"camera-2", "10.0.0.2"}}}},
        {{}, {}, {"", {{"camera-2", "10.0.0.2"}}}},
        {{{"10.0.0.2", "camera-2"}}, {}, {"", {{"camera-2", "10.0.0.2"}}}},
        {{}, {}, {"", {{"camera-2", "10.0.0.2"}}}},
        {{}, {Leave("camera-2", "10.0.0.2")}, empty}}},
      {"leave_after 1: gone at the first scan that misses it; a node that left joins anew",
       1,
       {{{{"10.0.0.9", "control-a"}}, {Join("control-a", "10.0.0.9")}, {"10.0.0.9", {}}},
        {{}, {Leave("control-a", "10.0.0.9")}, empty},
        {{{"10.0.0.9", "control-a"}}, {Join("control-a", "10.0.0.9")}, {"10.0.0.9", {}}}}},
      {"a text heard from a new address while its old one was missed: moved, in place",
       3,
       {{{{"10.0.0.2", "camera-2"}, {"10.0.0.3", "camera-3"}}, {Join("camera-2", "10.0.0.2"), Join("camera-3", "10.0.0.3")},
         {"", {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}}},
        {{{"10.0.0.3", "camera-3"}, {"10.0.0.7", "camera-2"}},
         {Move("camera-2", "10.0.0.2", "10.0.0.7")},
         {"", {{"camera-3", "10.0.0.3"}, {"camera-2", "10.0.0.7"}}}}}},
      {"one text from two addresses both heard: two nodes, as the one-shot layout lists them",
       3,
       {{{{"10.0.0.2", "camera-x"}}, {Join("camera-x", "10.0.0.2")}, {"", {{"camera-x", "10.0.0.2"}}}},
        {{{"10.0.0.2", "camera-x"}, {"10.0.0.8", "camera-x"}},
         {Join("camera-x", "10.0.0.8")},
         {"", {{"camera-x", "10.0.0.2"}, {"camera-x", "10.0.0.8"}}}}}},
      {"another text from the same address: one leave and one join",
       3,
       {{{{"10.0.0.2", "camera-old"}}, {Join("camera-old", "10.0.0.2")}, {"", {{"camera-old", "10.0.0.2"}}}},
        {{{"10.0.0.2", "camera-new"}},
         {Leave("camera-old", "10.0.0.2"), Join("camera-new", "10.0.0.2")},
         {"", {{"camera-new", "10.0.0.2"}}}}}},
      {"nodes neither control nor camera are members outside the layout",
       1,
       {{{{"10.0.0.4", "printer"}}, {Join("printer", "10.0.0.4")}, empty}, {{}, {Leave("printer", "10.0.0.4")}, empty}}},
      {"two control nodes: as in a one-shot scan, the address that sorts last as text wins",
       3,
       {{{{"10.0.0.10", "control-a"}}, {Join("control-a", "10.0.0.10")}, {"10.0.0.10", {}}},
        {{{"10.0.0.10", "control-a"}, {"10.0.0.8", "control-b"}}, {Join("control-b", "10.0.0.8")}, {"10.0.0.8", {}}},
        {{{"10.0.0.10", "control-a"}, {"10.0.0.8", "control-b"}, {"10.0.0.9", "control-c"}},
         {Join("control-c", "10.0.0.9")},
         {"10.0.0.9", {}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One membership lives through all steps of a case, since missed counts and addresses carry
    // over from scan to scan; a new case starts from nothing.
    Membership m(c.leaveAfter);
    int scan = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("scan " + std::to_string(++scan));
      // Peers without timing get a last of the largest number, so a member heard in this scan
      // never counts as fallen silent. A move in these cases can therefore come only from a member
      // that the scan missed.
      const auto got = m.Scan(Peers(s.heard));
      EXPECT_EQ(got, s.changes) << Shown(got);
      EXPECT_EQ(m.Layout(), s.layout);
    }
  }
}

// A rig that keeps changing stays within the budget: nodes that left are
// forgotten, and when full the node missed longest makes room; when none
// was missed a newcomer is refused and counted.
TEST(Membership, BoundedWhateverTheChurn) {
  // Far more than the scans below, so no node leaves by its count. It must not be kNeverLeave,
  // which also turns off making room and would have newcomers refused instead.
  Membership m(1000000);
  auto addr = [](size_t i) { return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); };
  // Runs on through the whole test and is never set back, so each use of addr gives an address not
  // used before.
  size_t next = 0;
  // Many scans of whole new sets of addresses: none of them ever leaves by
  // the count, so only the bound keeps the record small.
  for (int scan = 0; scan < 6; ++scan) {
    std::vector<Discovered> peers;
    for (size_t i = 0; i < Membership::kMaxMembers; ++i) peers.push_back({addr(next++), B("camera-" + std::to_string(next))});
    const auto changes = m.Scan(peers);
    EXPECT_LE(m.Size(), Membership::kMaxMembers);
    // When the newcomers are placed, the members of the previous scan stand at one miss and those
    // just added at none, so the search for the longest missed finds an old one each time.
    EXPECT_EQ(m.TakeRefused(), 0u) << "older nodes, missed, make room";
    if (scan > 0) {
      // The first scan fills an empty membership and yields joins alone. After that each newcomer
      // yields a leave for the node it displaces and a join for itself.
      EXPECT_EQ(changes.size(), 2 * Membership::kMaxMembers) << "each newcomer evicts one";
    }
  }
  // All heard in this scan: a newcomer has no room.
  std::vector<Discovered> full;
  // One text for all is fine here: the streams overlap, so each address is a node of its own, and
  // no older member has this text to be moved from.
  for (size_t i = 0; i < Membership::kMaxMembers; ++i) full.push_back({addr(next++), B("camera-full")});
  (void)m.Scan(full);
  // The addresses already in the list are heard again with their text and stand at zero misses,
  // which leaves nobody to evict for the one added at the end.
  full.push_back({addr(next++), B("camera-late")});
  const auto changes = m.Scan(full);
  // A refusal is not a change; it shows only in the counter.
  EXPECT_TRUE(changes.empty()) << Shown(changes);
  // The counter was last taken in the loop above, so this 1 also shows that the scan which filled
  // the membership refused nobody.
  EXPECT_EQ(m.TakeRefused(), 1u);
  EXPECT_EQ(m.Size(), Membership::kMaxMembers);

  // Large texts: the bytes kept are bounded as well as the nodes.
  Membership big(1000000);
  // With "camera" in front each text is 60006 bytes, so one scan of 30 peers offers 1800180 bytes.
  const std::string large(60000, 'c');
  for (int scan = 0; scan < 4; ++scan) {
    std::vector<Discovered> peers;
    // All peers share one text, so from the second scan on a newcomer takes over a missed member
    // as a move, which adds no bytes. Once no missed member is left, a newcomer needs room of its
    // own or is refused.
    for (int i = 0; i < 30; ++i) peers.push_back({addr(next++), B("camera" + large)});
    (void)big.Scan(peers);
    // The texts are equally long, so the number of nodes times 60006 is exactly the sum of bytes
    // kept; the 6 stands for "camera".
    EXPECT_LE(big.Size() * (large.size() + 6), Membership::kMaxMemberBytes);
  }
}


// first and last are the numbers of the stream's first and last datagram within one scan, both
// inclusive. They are compared only with streams of the same scan.
Stream At(std::string address, std::string text, std::uint64_t first, std::uint64_t last) {
  return {std::move(address), B(text), first, last};
}

// Streams of one text told apart by their timing: one that begins after
// another fell silent is that node moved; two at the same time are two
// nodes, however alike their texts.
TEST(Membership, StreamsOfOneTextByTheirTiming) {
  struct Step {
    std::vector<Stream> heard;
    std::vector<Change> changes;
    std::vector<std::pair<std::string, std::string>> nodes;  // address, text
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A move needs the old stream's last to be strictly below the new one's first. With 1 to 4 and
  // then 6 to 9, 4 < 6 holds and the node moved; with 1 to 5 and 5 to 9, 5 < 5 fails and there are
  // two. The case that moves twice is listed out of order on purpose: Scan sorts by first, so 2 <
  // 4 gives the first move and 5 < 7 the second.
  const Case cases[] = {
      {"one after the other in one scan: one node, moved, at the later address",
       {{{At("10.0.0.5", "camera-1", 1, 4), At("10.0.0.25", "camera-1", 6, 9)},
         {Join("camera-1", "10.0.0.5"), Move("camera-1", "10.0.0.5", "10.0.0.25")},
         {{"10.0.0.25", "camera-1"}}}}},
      {"at the same time: two nodes, both listed (two boards that say camera)",
       {{{At("10.0.0.5", "camera", 1, 8), At("10.0.0.6", "camera", 2, 9)},
         {Join("camera", "10.0.0.5"), Join("camera", "10.0.0.6")},
         {{"10.0.0.5", "camera"}, {"10.0.0.6", "camera"}}},
        {{At("10.0.0.6", "camera", 1, 9), At("10.0.0.5", "camera", 2, 8)}, {}, {{"10.0.0.5", "camera"}, {"10.0.0.6", "camera"}}}}},
      {"the later begins one datagram before the earlier ends: two nodes",
       {{{At("10.0.0.5", "camera-1", 1, 5), At("10.0.0.25", "camera-1", 5, 9)},
         {Join("camera-1", "10.0.0.5"), Join("camera-1", "10.0.0.25")},
         {{"10.0.0.25", "camera-1"}, {"10.0.0.5", "camera-1"}}}}},
      {"moved twice in one scan: one move each time, one node",
       {{{At("10.0.0.7", "camera-1", 7, 9), At("10.0.0.5", "camera-1", 1, 2), At("10.0.0.6", "camera-1", 4, 5)},
         {Join("camera-1", "10.0.0.5"), Move("camera-1", "10.0.0.5", "10.0.0.6"), Move("camera-1", "10.0.0.6", "10.0.0.7")},
         {{"10.0.0.7", "camera-1"}}}}},
      {"a watched node restarted at a new address within a scan: one move, never listed twice",
       {{{At("10.0.0.5", "camera-1", 1, 9), At("10.0.0.9", "control", 2, 9)},
         {Join("camera-1", "10.0.0.5"), Join("control", "10.0.0.9")},
         {{"10.0.0.5", "camera-1"}, {"10.0.0.9", "control"}}},
        {{At("10.0.0.5", "camera-1", 1, 3), At("10.0.0.9", "control", 2, 9), At("10.0.0.25", "camera-1", 6, 9)},
         {Move("camera-1", "10.0.0.5", "10.0.0.25")},
         {{"10.0.0.25", "camera-1"}, {"10.0.0.9", "control"}}},
        {{At("10.0.0.25", "camera-1", 1, 9), At("10.0.0.9", "control", 2, 9)}, {}, {{"10.0.0.25", "camera-1"}, {"10.0.0.9", "control"}}}}},
      {"a lease renewed between two scans: the new address in the next scan is a move",
       {{{At("10.0.0.5", "camera-1", 1, 9)}, {Join("camera-1", "10.0.0.5")}, {{"10.0.0.5", "camera-1"}}},
        {{At("10.0.0.50", "camera-1", 1, 9)}, {Move("camera-1", "10.0.0.5", "10.0.0.50")}, {{"10.0.0.50", "camera-1"}}}}},
      {"of two boards that say camera one stops, the other goes on: the one that stopped leaves",
       {{{At("10.0.0.5", "camera", 1, 9), At("10.0.0.6", "camera", 1, 9)},
         {Join("camera", "10.0.0.5"), Join("camera", "10.0.0.6")},
         {{"10.0.0.5", "camera"}, {"10.0.0.6", "camera"}}},
        {{At("10.0.0.5", "camera", 1, 3), At("10.0.0.6", "camera", 1, 9)}, {}, {{"10.0.0.5", "camera"}, {"10.0.0.6", "camera"}}},
        {{At("10.0.0.6", "camera", 1, 9)}, {}, {{"10.0.0.5", "camera"}, {"10.0.0.6", "camera"}}},
        {{At("10.0.0.6", "camera", 1, 9)}, {Leave("camera", "10.0.0.5")}, {{"10.0.0.6", "camera"}}}}},
      {"two boards that say camera, one moves while the other sends: still two",
       {{{At("10.0.0.5", "camera", 1, 9), At("10.0.0.6", "camera", 1, 9)},
         {Join("camera", "10.0.0.5"), Join("camera", "10.0.0.6")},
         {{"10.0.0.5", "camera"}, {"10.0.0.6", "camera"}}},
        {{At("10.0.0.5", "camera", 1, 3), At("10.0.0.6", "camera", 1, 9), At("10.0.0.7", "camera", 5, 9)},
         {Move("camera", "10.0.0.5", "10.0.0.7")},
         {{"10.0.0.6", "camera"}, {"10.0.0.7", "camera"}}}}},
      {"several texts in turn at one address: one node, with the first",
       {{{At("10.0.0.5", "camera-1", 1, 9)}, {Join("camera-1", "10.0.0.5")}, {{"10.0.0.5", "camera-1"}}}}},
      {"another text after one fell silent: another node",
       {{{At("10.0.0.5", "camera-1", 1, 3), At("10.0.0.6", "camera-2", 5, 9)},
         {Join("camera-1", "10.0.0.5"), Join("camera-2", "10.0.0.6")},
         {{"10.0.0.5", "camera-1"}, {"10.0.0.6", "camera-2"}}}}},
      {"timing unknown: each address a node, as before",
       {{{{"10.0.0.5", B("camera-1")}, {"10.0.0.6", B("camera-1")}},
         {Join("camera-1", "10.0.0.5"), Join("camera-1", "10.0.0.6")},
         {{"10.0.0.5", "camera-1"}, {"10.0.0.6", "camera-1"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two misses in a row make a node leave. The board that stops partway through its second scan
    // was still heard there, so its misses are the third and fourth scans, and it leaves in the
    // fourth.
    Membership m(2);
    int scan = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("scan " + std::to_string(++scan));
      // Takes the overload for timed streams, which keeps the given first and last instead of
      // numbering by list position.
      const auto got = m.Scan(s.heard);
      EXPECT_EQ(got, s.changes) << Shown(got);
      std::vector<std::pair<std::string, std::string>> nodes;
      for (const auto& n : m.Nodes()) nodes.push_back({n.Address, std::string(n.Payload.begin(), n.Payload.end())});
      EXPECT_EQ(nodes, s.nodes);
      EXPECT_EQ(m.Size(), s.nodes.size()) << "each node counted once";
    }
  }
}

// ---- through the engine, over a network of the test's own -------------

std::vector<discovery::Interface> Host() {
  // The test's senders, 10.0.0.x, lie in the /24 of eth0; lo carries no multicast flag.
  constexpr unsigned kEther = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
  return {{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {{discovery::ParseIP("127.0.0.1"), 8}}},
          {2, "eth0", kEther, {{discovery::ParseIP("10.0.0.1"), 24}}}};
}

// One scan that hears the datagrams in the order given, as a one-shot
// node takes it: its nodes (address, text) by address.
std::vector<std::pair<std::string, std::string>> NodesHeard(
    const std::vector<std::pair<std::string, std::string>>& datagrams,
    std::shared_ptr<const discovery::KeyRing> ring) {
  auto net = discovery::FakeNetwork::Make(Host());
  auto stop = discovery::StopChan::Make();
  // Counted up in the run's callback and read by this thread, hence atomic; the callback holds its
  // own share of it.
  auto heard = std::make_shared<std::atomic<size_t>>(0);
  auto log = std::make_shared<RunLog>(ring == nullptr, nullptr, /*quiet=*/true);
  // runScan returns only when the run is over, so it gets a thread of its own while this one
  // delivers. The lambda refers to locals by reference. That holds because run is declared after
  // them: it is destroyed first, and a future from std::async waits for its task.
  auto run = std::async(std::launch::async, [&] {
    return runScan({.NetcfgPath = "", .SendTime = 1, .SendInterval = 500}, ring, "camera-self", log,
                   [&](discovery::Settings& s) {
                     s.Net = net;
                     s.StopChan = stop;
                     s.Delay = 1h;
                     s.TimeLimit = -1ns;
                     // The callback already set is kept and called first. The count goes up only
                     // after it returns, so once the count is complete every datagram has been
                     // through it.
                     auto inner = s.Notify;
                     s.Notify = [inner, heard](const Discovered& d) {
                       inner(d);
                       ++*heard;
                     };
                   });
  });
  EXPECT_TRUE(net->WaitListening());
  for (const auto& [from, text] : datagrams) {
    // Sealing takes the sender's address as well as the text, so each datagram is sealed for the
    // address it is delivered from.
    const auto bytes = ring ? ring->Seal(discovery::ParseIP(from), B(text)) : B(text);
    EXPECT_TRUE(net->Deliver(from, bytes, 2)) << from;
  }
  // Waits in steps of 1 ms, 10000 at most. Stopping earlier could end the run before the last
  // datagrams are taken, and their streams would look shorter than they were.
  for (int i = 0; i < 10000 && *heard < datagrams.size(); ++i) std::this_thread::sleep_for(1ms);
  // Repeats from one address count too, so the callback must come once per datagram and not once
  // per node. A mismatch does not end the function here, so the run is still stopped below.
  EXPECT_EQ(*heard, datagrams.size());
  // Has to come before get, which blocks until the run has ended.
  stop.Send();
  auto peers = run.get();
  EXPECT_FALSE(peers.err) << peers.err.Text();
  // A fresh membership that nobody leaves, fed one scan, as for a one-shot node. The arrivals are
  // read from the log only after get, when the run no longer adds to them.
  Membership m;
  (void)m.Scan(streamsOf(std::move(peers.value), log->Arrivals()));
  std::vector<std::pair<std::string, std::string>> nodes;
  for (const auto& n : m.Nodes()) nodes.push_back({n.Address, std::string(n.Payload.begin(), n.Payload.end())});
  return nodes;
}

// The rule as a node meets it: the order in which the listener took the
// datagrams tells the streams apart, sealed or bare.
TEST(Membership, ThroughTheEngineKeyedAndUnkeyed) {
  using Heard = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    Heard datagrams;
    Heard nodes;
  } cases[] = {
      {"one text, one stream after the other: one node, at the later address",
       {{"10.0.0.5", "camera-1"}, {"10.0.0.5", "camera-1"}, {"10.0.0.25", "camera-1"}, {"10.0.0.25", "camera-1"}},
       {{"10.0.0.25", "camera-1"}}},
      {"one text, overlapping streams: two nodes",
       {{"10.0.0.5", "camera"}, {"10.0.0.6", "camera"}, {"10.0.0.5", "camera"}, {"10.0.0.6", "camera"}},
       {{"10.0.0.5", "camera"}, {"10.0.0.6", "camera"}}},
      {"several texts at one address: one node, the first text",
       {{"10.0.0.5", "camera-1"}, {"10.0.0.5", "camera-2"}, {"10.0.0.5", "camera-1"}},
       {{"10.0.0.5", "camera-1"}}},
      {"several texts at one address, the second also elsewhere later: two nodes",
       {{"10.0.0.5", "camera-1"}, {"10.0.0.5", "camera-2"}, {"10.0.0.6", "camera-2"}},
       {{"10.0.0.5", "camera-1"}, {"10.0.0.6", "camera-2"}}},
  };
  std::vector<std::uint8_t> key(discovery::kKeyBytes, 7);
  auto ring = discovery::KeyRing::Make(key);
  // Ends the test at once on failure, as the loop below uses the ring's value.
  ASSERT_FALSE(ring.err) << ring.err.Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same expected nodes serve both runs, so sealing must change neither which text is kept
    // nor the order in which streams are told apart.
    EXPECT_EQ(NodesHeard(c.datagrams, nullptr), c.nodes) << "unkeyed";
    EXPECT_EQ(NodesHeard(c.datagrams, ring.value), c.nodes) << "keyed";
  }
}

}  // namespace
}  // namespace rigscout
