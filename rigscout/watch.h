// Watch mode: after its first layout the node keeps announcing and
// scanning, and the layout file follows the rig as nodes come, go and move.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "config.h"
#include "discover.h"
#include "layout.h"
#include "scan.h"

namespace rigscout {

// Who the rig is, scan by scan. A node is an address with the identity
// text first heard from it in a scan. It joins in the scan that first hears
// it and leaves once leaveAfter scans in a row have missed it; heard again
// with another text it is one leave and one join. A text heard from a new
// address while the member that had it was missed in this scan has moved.
// Holds at most kMaxMembers nodes, those that left forgotten.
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

  // leaveAfter: at least 1 (checkWatch).
  explicit Membership(std::int64_t leaveAfter) : leaveAfter_(leaveAfter) {}

  // Takes one scan's peers (one entry per address, as a run returns them);
  // returns what changed, in the order it was found. When full, a new node
  // takes the place of the one missed longest, if any was missed; else it
  // is not taken, and counted in Refused.
  std::vector<Change> Scan(const std::vector<discovery::Discovered>& peers);

  // The layout of the members by the one-shot rule (classify), in the
  // order of a scan's list (by address text): "control" first (the last
  // such wins), then "camera".
  Netconfig Layout() const;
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
  };
  std::int64_t leaveAfter_;
  std::vector<Member> members_;
  std::size_t bytes_ = 0;  // of the members' texts
  std::uint64_t refused_ = 0;
};

// The watch loop, one scan per call, so that a test can drive it scan by
// scan through the engine's seam.
class Watcher {
 public:
  // One log line per change up to this many a scan; the rest in one line.
  static constexpr std::size_t kChangeLines = 64;
  static constexpr std::chrono::hours kSummaryEvery{1};

  struct Options {
    envInfo env;
    // Hands a text to the service manager (sd_notify); may be unset.
    std::function<void(const std::string&)> notify;
    // Changes each run's settings before it starts: a test's network.
    std::function<void(discovery::Settings&)> adjust;
    // The clock that paces the summary; steady_clock when unset.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  explicit Watcher(Options options);

  // Each scan announces identity, the text read for it (getFWissue).
  // One scan toward the first layout, by the one-shot rule and with its
  // log. True once the first layout is written; READY=1 goes out then, once.
  bool First(const std::string& identity);
  // One later scan: the layout file is replaced when the rig changed, and
  // only then; a line per change; otherwise silent but for a summary at
  // most once per kSummaryEvery. False when the scan could not run (said
  // once per cause; the caller pauses): the last layout stays.
  bool Next(const std::string& identity);

  // Settings read anew (a reload), for the next scan on: the members stay,
  // and leave by env's leave_after from now on; a new net_path gets the
  // layout at the next scan. env must have passed checkConfig.
  void Reload(const envInfo& env);

  const Membership& Members() const { return *members_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  // Writes nc when it differs from what the file holds; a failure is
  // reported once per cause and retried at the next scan.
  void write(const Netconfig& nc);
  void logChanges(const std::vector<Membership::Change>& changes);
  void sayHeld(std::vector<RunLog::Held> held);
  void status(const std::string& text);
  void summary();

  Options opt_;
  StartErrors startErrors_;
  std::optional<Membership> members_;
  std::optional<Netconfig> written_;  // what the file holds, once written
  std::string writtenAt_;             // local time of the last write
  std::string lastWriteError_;
  bool ready_ = false;
  bool overBudget_ = false;  // the last scan's budget dropped hosts
  std::set<std::string> heldCauses_;  // said in the last scan
  std::chrono::steady_clock::time_point nextSummary_{};
  std::uint64_t scans_ = 0, joins_ = 0, leaves_ = 0, moves_ = 0;  // since the last summary
};

// The local time as "YYYY/MM/DD HH:MM:SS", as the log prefixes it.
std::string localTimeText(std::chrono::system_clock::time_point t);

}  // namespace rigscout
