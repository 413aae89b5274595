// Watch mode: after its first layout the node keeps announcing and
// scanning, and the layout file follows the rig as nodes come, go and move.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "config.h"
#include "discover.h"
#include "layout.h"
#include "members.h"
#include "retry_log.h"
#include "scan.h"

namespace rigscout {

// The watch loop, one scan per call, so that a test can drive it scan by
// scan through the engine's seam.
class Watcher {
 public:
  // One log line per change up to this many a scan; the rest in one line.
  static constexpr std::size_t kChangeLines = 64;
  static constexpr std::chrono::hours kSummaryEvery{1};

  struct Options {
    envInfo env;
    // The rig's keys, as start-up read them; null: none.
    std::shared_ptr<const discovery::KeyRing> keys;
    // Hands a text to the service manager (sd_notify); may be unset.
    std::function<void(const std::string&)> notify;
    // Changes each run's settings before it starts: a test's network.
    std::function<void(discovery::Settings&)> adjust;
    // The clock that paces the summary; steady_clock when unset.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Folds the lines of repeated first attempts; the process's, which is
    // the logger's lead, or one of the watcher's own when unset.
    std::shared_ptr<RetryLog> retries;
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

  // Settings and keys read anew (a reload), for the next scan on: the
  // members stay, and leave by env's leave_after from now on; a new
  // net_path gets the layout at the next scan. env must have passed
  // checkConfig; keys null: none.
  void Reload(const envInfo& env, std::shared_ptr<const discovery::KeyRing> keys);

  const Membership& Members() const { return *members_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  // Writes nc when it differs from what was written, or the file on disk
  // is no longer that (removed, replaced: said once per cause); a failure
  // is reported once per cause and retried at the next scan.
  void write(const Netconfig& nc);
  void logChanges(const std::vector<Membership::Change>& changes);
  void sayHeld(std::vector<RunLog::Held> held);
  void status(const std::string& text);
  // "N nodes (this one and N-1 others)": the rig as this node sees it.
  std::string nodes() const;
  void summary();

  Options opt_;
  std::shared_ptr<RetryLog> retries_;
  StartErrors startErrors_;
  std::optional<Membership> members_;
  std::optional<Netconfig> written_;  // what the file holds, once written
  std::string writtenText_;           // its bytes
  std::string diskCause_;             // why the file was not them, as last said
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
