// The lines of a loop of scan attempts, folded while they repeat.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "logger.h"
#include "run_log.h"

namespace rigscout {

// The retry loop's own lines ("Scanning for ...", "Found 3 devices.",
// "Cannot scan: ..."): a node that retries for hours would say the same
// every second. An attempt that says just what the one before it said,
// and makes nothing else be logged, is not logged at all; once the
// attempts change, or the loop ends, one line counts those left out
// ("The attempt above repeated 57 more times"). Held lines keep the time
// they were said at. Installed as the logger's lead, so that any other
// line makes the attempt news: its held lines go out first.
class RetryLog : public logger::Lead {
 public:
  // One line of the attempt: written, or held while the attempt repeats
  // the last one.
  void Say(const std::string& line, logger::Level level = logger::Level::info);
  // Says "Cannot scan: TEXT", a warning.
  void CannotScan(const discovery::Error& err);
  // The attempt failed; the next one begins. heard: the hosts it heard.
  void Failed(RunLog::Firsts heard = {});
  // No attempt follows: what is held and the count go out.
  void Stop();
  // The hosts the last attempt heard, for the next run's log.
  std::shared_ptr<const RunLog::Firsts> HeardBefore();
  void BeforeLine() override;

 private:
  void newsLocked();
  std::mutex mu_;
  std::vector<std::string> last_, current_;
  std::vector<std::string> held_;  // whole lines, as logger::Line made them
  bool repeating_ = true;          // so far this attempt says what the last one said
  std::uint64_t repeats_ = 0;
  std::string repeatLine_;  // the count's line, as of the last repeat
  std::shared_ptr<const RunLog::Firsts> heard_ = std::make_shared<RunLog::Firsts>();
};

// Why scans cannot start, said when it first comes and whenever its text
// changes instead of at every retry (a watching node's later scans).
class StartErrors {
 public:
  // Logs "Cannot scan: TEXT" unless TEXT is what the last failure said.
  void Failed(const discovery::Error& err);
  // A run started: the next failure is news again.
  void Started() { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

}  // namespace rigscout
