// What the peers heard in one scan come to: the layout record, the lines
// that tell of them, the peers an unkeyed node keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "discover.h"
#include "layout.h"
#include "members.h"

namespace rigscout {

// Logs every peer and builds the layout: a payload starting with "control"
// names the control node (the last such in the list wins, and a warning
// names the one it replaces), else one starting with "camera" adds a
// camera; byte for byte, case counts.
Netconfig classify(const std::vector<discovery::Discovered>& peers);
// The same, logging nothing: lines gets what classify logs, in order.
Netconfig classify(const std::vector<discovery::Discovered>& peers, std::vector<std::string>& lines);

// What one scan's nodes come to, decided without a network or a log: the
// budget dropped hosts (the layout could lack nodes of the rig), fewer
// than env.MinPeers nodes were heard, or the layout, by classify of the
// nodes (heard: a fresh Membership that took the scan, so a node heard
// from two addresses in turn counts and is listed once). identity: what
// this node announced; the control node itself hears none, so only the
// other nodes are warned that the layout names no control node.
struct ScanDecision {
  enum Kind { overBudget, tooFew, enough };
  Kind kind;
  std::string found;               // the "Found N ..." line
  std::vector<std::string> lines;  // tooFew: what is needed; enough: classify's lines, then the warnings
  Netconfig layout;                // enough: the record to write
};
ScanDecision decideLayout(const Membership& heard, bool droppedHosts, const envInfo& env,
                          const std::string& identity);
// The same for peers whose timing is unknown: each address a node.
ScanDecision decideLayout(const std::vector<discovery::Discovered>& peers, bool droppedHosts, const envInfo& env,
                          const std::string& identity);

// One identity text that several nodes heard at the same time share
// (boards made from one image, or a node that announces on two subnets):
// each is a node of its own and listed. Logs one warning per such text
// naming its addresses (up to kSharedAddressesShown of them, up to
// kSharedWarnings texts a scan; the rest counted in one line). nodes: a
// scan's nodes (Membership::Nodes). The layout is not changed by it.
inline constexpr size_t kSharedAddressesShown = 8;
inline constexpr size_t kSharedWarnings = 16;
void warnSharedIdentities(const std::vector<discovery::Discovered>& nodes);
// Logs the nodes that moved while one scan heard them (up to
// kSharedWarnings; the rest counted in one line): each counted once, at
// its new address.
void sayMoves(const std::vector<Membership::Change>& changes);

// True when the payload is a sealed announcement of a keyed rig, which a
// node without the key cannot open.
bool isSealed(const discovery::Bytes& payload);
// The peers of an unkeyed scan: without the sealed announcements, which
// are said in one line (how many, from how many hosts, and that this node
// has no key_file) when there were any and say is set.
std::vector<discovery::Discovered> withoutSealed(std::vector<discovery::Discovered> peers,
                                                 std::uint64_t sealedDatagrams, bool say = true);

}  // namespace rigscout
