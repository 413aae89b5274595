// Who the rig's nodes are, from what scans heard: the one rule by which
// the one-shot scan counts and lists its peers and watch mode follows the
// rig. A node is counted once and listed once, at the address it was last
// heard from:
//  - one address is one node, with the first text heard from it;
//  - a text heard from a new address after the stream of a node with that
//    text fell silent (the two streams do not overlap) is that node,
//    moved: a restart with a new lease, a lease renewed under it;
//  - two streams of one text at the same time are two nodes: boards made
//    from one image may all say "camera".
// A node's own announcements go out on one interface per subnet
// (announceInterfaces), so two ports on one switch are one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "discover.h"
#include "layout.h"
#include "run_log.h"

namespace rigscout {

// What one scan heard from one address: its first text, and when it was
// heard as the run numbered its datagrams (RunLog::Arrivals). Unknown,
// the stream overlaps every other.
struct Stream {
  std::string address;
  discovery::Bytes payload;
  std::uint64_t first = 0, last = std::numeric_limits<std::uint64_t>::max();
};
// The streams of a run's peers, timed by its log's arrivals; never fails.
std::vector<Stream> streamsOf(std::vector<discovery::Discovered> peers,
                              const std::map<std::string, RunLog::Span>& arrivals);

// Who the rig is, scan by scan. A node joins in the scan that first hears
// it and leaves once leaveAfter scans in a row have missed it; heard again
// at its address with another text it is one leave and one join. Its text
// from a new address, once its own stream fell silent (or it was missed
// in this scan), is the node moved. Holds at most kMaxMembers nodes, those
// that left forgotten. A one-shot scan is a fresh membership fed once.
class Membership {
 public:
  static constexpr std::size_t kMaxMembers = discovery::kDefaultMaxHosts;
  // The identity texts kept, all together: what one run may keep.
  static constexpr std::size_t kMaxMemberBytes =
      discovery::kDefaultMaxPayloadBytes + kMaxMembers * discovery::kAlwaysFitsPayloadBytes;

  struct Change {
    enum Kind { join, leave, move };
    Kind kind;
    std::string name;     // the identity text, as heard
    std::string address;  // where it is (join, move) or was (leave)
    std::string from;     // move: where it was
    bool operator==(const Change&) const = default;
  };

  // leaveAfter: at least 1 (checkWatch). kNeverLeave, a one-shot node's:
  // no node leaves, nor makes room for another, so what it lists only
  // ever gains nodes.
  static constexpr std::int64_t kNeverLeave = std::numeric_limits<std::int64_t>::max();
  explicit Membership(std::int64_t leaveAfter = kNeverLeave) : leaveAfter_(leaveAfter) {}

  // Takes one scan's streams; returns what changed, in the order it was
  // found (new streams in the order they were first heard). When full, a
  // new node takes the place of the one missed longest, if any was
  // missed; else it is not taken, and counted in Refused.
  std::vector<Change> Scan(std::vector<Stream> heard);
  // The same for peers whose timing is unknown, heard in list order: each
  // address is a node of its own, unless its text is that of a node this
  // scan missed.
  std::vector<Change> Scan(const std::vector<discovery::Discovered>& peers);

  // The members as a scan lists its peers, by address text: what the
  // layout is made of, whatever order they joined in.
  std::vector<discovery::Discovered> Nodes() const;
  // The layout of Nodes() by classify.
  Netconfig Layout() const;
  // The nodes, each counted once, toward min_peers.
  std::size_t Size() const { return members_.size(); }
  // From the next scan on (a reload); at least 1.
  void SetLeaveAfter(std::int64_t leaveAfter) { leaveAfter_ = leaveAfter; }
  // New nodes not taken for want of room (nodes or bytes), since the last call.
  std::uint64_t TakeRefused() { return std::exchange(refused_, 0); }

 private:
  struct Member {
    std::string address;
    discovery::Bytes payload;
    std::int64_t missed = 0;  // scans in a row that did not hear it
    bool heard = false;       // in the scan being taken
    std::uint64_t last = 0;   // heard: its last datagram in that scan
  };
  void leave(std::vector<Member>::iterator it, std::vector<Change>& changes);
  std::int64_t leaveAfter_;
  std::vector<Member> members_;
  std::size_t bytes_ = 0;  // of the members' texts
  std::uint64_t refused_ = 0;
};

}  // namespace rigscout
