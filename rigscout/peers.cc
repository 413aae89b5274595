/*
 * Turns the peers one scan heard into a Netconfig, a verdict and the text that explains both.
 * decideLayout takes one node list from a Membership, settles the budget, then the count against
 * MinPeers, and only then hands that list to classify. It returns its text for the caller to
 * write, while withoutSealed, warnSharedIdentities, sayMoves and the one-argument classify log
 * directly. Peer text goes through Printable on its way into a line, but the layout takes the raw
 * bytes.
 */
#include "peers.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "logger.h"
#include "seal.h"

namespace rigscout {

using discovery::Error;
using logger::Printable;

bool isSealed(const discovery::Bytes& payload) { return discovery::ParseSealed(payload).has_value(); }

std::vector<discovery::Discovered> withoutSealed(std::vector<discovery::Discovered> peers,
                                                 std::uint64_t sealedDatagrams, bool say) {
  const size_t before = peers.size();
  // Removal keeps the order of the remaining peers, which classify depends on when two of them
  // claim control.
  std::erase_if(peers, [](const discovery::Discovered& p) { return isSealed(p.Payload); });
  const size_t hosts = before - peers.size();
  // The larger number is printed so that the datagram count never falls below the host count: 0
  // datagrams with 2 entries removed reads as 2 from 2, 5 datagrams as 5 from 2.
  if (hosts > 0 && say)
    logger::Printf("Heard %d sealed announcements from %d hosts of a keyed rig: not peers of this node, which "
                   "has no key_file",
                   std::max<std::uint64_t>(sealedDatagrams, hosts), hosts);
  return peers;
}

namespace {
// The size test has to come first: std::equal reads as many bytes of b as the prefix has, which
// would run past the end of a shorter payload such as "cam".
bool startsWith(const discovery::Bytes& b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}
}  // namespace

Netconfig classify(const std::vector<discovery::Discovered>& peers, std::vector<std::string>& lines) {
  Netconfig nc;
  // Points into peers, so the list must not change during the loop; null means no control claim so
  // far.
  const discovery::Discovered* control = nullptr;
  // The index is the position in the whole list, so printed numbers skip peers that match neither
  // prefix.
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    const std::string address = Printable(p.Address), payload = Printable(p.Payload);
    lines.push_back(payload);
    if (startsWith(p.Payload, "control")) {
      // Which claim wins stays as it always was; peers and stored layouts
      // may rely on it. Only the silence goes.
      if (control)
        lines.push_back(logger::Format("Warning: two nodes claim control: '%s' with payload '%s' and '%s' with "
                                       "payload '%s'; '%s' is used\n",
                                       {Printable(control->Address), Printable(control->Payload), address, payload,
                                        address}));
      // Moved only after the warning has quoted the earlier claim. Three claims A, B and C thus
      // give two warnings, A with B and then B with C.
      control = &p;
      nc.Control = p.Address;
      lines.push_back(logger::Format("%d) '%s' with server payload '%s'\n", {i, address, payload}));
    } else if (startsWith(p.Payload, "camera")) {
      // The name is copied from the payload and not from the Printable text, which escapes and
      // shortens.
      nc.Camera.push_back({std::string(p.Payload.begin(), p.Payload.end()), p.Address});
      lines.push_back(logger::Format("%d) '%s' with client payload '%s'\n", {i, address, payload}));
    }
  }
  return nc;
}

Netconfig classify(const std::vector<discovery::Discovered>& peers) {
  std::vector<std::string> lines;
  Netconfig nc = classify(peers, lines);
  for (const std::string& line : lines) logger::Write(line);
  return nc;
}

namespace {
// "'A' at X, 'B' at Y and 3 more": nodes named, a few at most.
std::string named(const std::vector<const discovery::Discovered*>& nodes) {
  // Ten nodes give eight names and " and 2 more"; exactly eight give no suffix.
  std::string list;
  for (size_t i = 0; i < nodes.size() && i < kSharedAddressesShown; ++i)
    list += (i ? ", '" : "'") + Printable(nodes[i]->Payload, 64) + "' at " + Printable(nodes[i]->Address, 64);
  if (nodes.size() > kSharedAddressesShown) list += " and " + std::to_string(nodes.size() - kSharedAddressesShown) + " more";
  return list;
}
}  // namespace

ScanDecision decideLayout(const Membership& heard, bool droppedHosts, const envInfo& env,
                          const std::string& identity) {
  // Counting, the unlisted names and classify all use this one copy, and unlisted keeps pointers
  // into it, so it must stay unchanged until the return.
  const std::vector<discovery::Discovered> nodes = heard.Nodes();
  // The budget kept the first hosts it heard: the rig's own nodes may be
  // among those it dropped, so the layout could lack them.
  if (droppedHosts)
    return {ScanDecision::overBudget,
            logger::Format("Found %d devices, more than this scan keeps: no layout from it.\n", {nodes.size()}),
            {},
            {}};
  // Counted by the old rule, so that a rig that boots as it always did
  // still completes; only the silence about them goes.
  std::vector<const discovery::Discovered*> unlisted;
  for (const auto& n : nodes)
    if (!startsWith(n.Payload, "control") && !startsWith(n.Payload, "camera")) unlisted.push_back(&n);
  // Built before the count is judged because both remaining outcomes may need it.
  const std::string unlistedLine =
      unlisted.empty() ? std::string()
                       : logger::Format("Counted toward min_peers, not in the layout (neither control nor camera): %s",
                                        {named(unlisted)});
  // Reaching MinPeers exactly is enough, and a MinPeers of 0 lets even an empty list through to a
  // layout.
  if (nodes.size() < static_cast<std::uint64_t>(env.MinPeers)) {
    ScanDecision d{ScanDecision::tooFew, logger::Format("Found %d devices.\n", {nodes.size()}), {}, {}};
    // The subtraction cannot wrap, since this branch runs only when fewer nodes than MinPeers were
    // heard: 4 wanted and 3 heard gives 1 more.
    d.lines.push_back(logger::Format("A layout needs min_peers %d other nodes: %d more to hear",
                                     {env.MinPeers, static_cast<std::uint64_t>(env.MinPeers) - nodes.size()}));
    if (!unlisted.empty()) d.lines.push_back(unlistedLine);
    return d;
  }
  ScanDecision d{ScanDecision::enough, logger::Format("Found %d other computers\n", {nodes.size()}), {}, {}};
  // classify appends to d.lines, so its lines precede the two that may follow.
  d.layout = classify(nodes, d.lines);
  if (!unlisted.empty()) d.lines.push_back(unlistedLine);
  // Written all the same: the cameras are still worth having, and callers
  // rely on a success leaving a layout.
  if (d.layout.Control.empty() && !identity.starts_with("control"))
    d.lines.push_back("Warning: no control node was heard in this scan; the layout names none");
  return d;
}

ScanDecision decideLayout(const std::vector<discovery::Discovered>& peers, bool droppedHosts, const envInfo& env,
                          const std::string& identity) {
  // A fresh Membership for each call, so nothing from an earlier list affects the count.
  Membership heard;
  (void)heard.Scan(peers);
  return decideLayout(heard, droppedHosts, env, identity);
}

void warnSharedIdentities(const std::vector<discovery::Discovered>& peers) {
  // Views of the payloads, which outlive the map: ordering the byte vectors
  // themselves makes g++ 12 see a memcmp of unbounded length at -O3.
  std::map<std::string_view, std::vector<const std::string*>> by_text;
  // Grouping is by exact payload bytes, and the map later yields the texts in sorted order,
  // whatever order the peers were heard in.
  for (const auto& p : peers)
    by_text[{reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size()}].push_back(&p.Address);
  size_t warned = 0, unsaid = 0;
  for (auto& [text, addresses] : by_text) {
    if (addresses.size() < 2) continue;
    // Tested after the single-address skip, so only shared texts use up the allowance: 19 of them
    // give 16 warnings and 3 in the closing line.
    if (warned == kSharedWarnings) {
      ++unsaid;
      continue;
    }
    ++warned;
    std::sort(addresses.begin(), addresses.end(), [](auto* a, auto* b) { return *a < *b; });
    std::string list;
    for (size_t i = 0; i < addresses.size() && i < kSharedAddressesShown; ++i)
      list += (i ? ", " : "") + Printable(*addresses[i], 64);
    if (addresses.size() > kSharedAddressesShown)
      list += " and " + std::to_string(addresses.size() - kSharedAddressesShown) + " more";
    logger::Warnf("Warning: '%s' is the identity of %d nodes heard at the same time in this scan, each "
                   "counted and listed: %s",
                   Printable(text), addresses.size(), list);
  }
  if (unsaid) logger::Warnf("Warning: %d more identities are shared by nodes heard at the same time", unsaid);
}

void sayMoves(const std::vector<Membership::Change>& changes) {
  size_t said = 0, unsaid = 0;
  for (const auto& c : changes) {
    // Other kinds of change are passed over before the limit is tested and count toward neither
    // total.
    if (c.kind != Membership::Change::move) continue;
    if (said == kSharedWarnings) {
      ++unsaid;
      continue;
    }
    ++said;
    logger::Printf("'%s' moved from %s to %s while this scan heard it: one node, at %s", Printable(c.name),
                   Printable(c.from, 64), Printable(c.address, 64), Printable(c.address, 64));
  }
  if (unsaid) logger::Printf("%d more nodes moved while this scan heard them", unsaid);
}

}  // namespace rigscout
