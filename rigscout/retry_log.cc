/*
 * Collapses failed attempts that log the same lines into one count. Say holds a line while it
 * matches the same position of the previous attempt, and Failed ends the attempt, counting a full
 * match or letting newsLocked release what was held. RetryLog's state is guarded by mu_;
 * StartErrors only skips an error equal to its last.
 */
#include "retry_log.h"

#include <utility>

namespace rigscout {

using discovery::Error;
using logger::Printable;

void RetryLog::Say(const std::string& line, logger::Level level) {
  std::lock_guard lock(mu_);
  current_.push_back(line);
  if (repeating_ && current_.size() <= last_.size() && last_[current_.size() - 1] == line) {
    held_.push_back(logger::Line(line, level));
    return;
  }
  newsLocked();
  logger::WriteLine(logger::Line(line, level));
}

void RetryLog::CannotScan(const Error& err) {
  Say("Cannot scan: " + Printable(err.Text(), 1024), logger::Level::warning);
}

// The caller must hold mu_. The repeat count goes out before the held lines, which belong to a
// later attempt.
void RetryLog::newsLocked() {
  if (!repeating_) return;
  repeating_ = false;
  // Made when the last repeat ended: written now, it would carry a later
  // time than the held lines of the attempt after it.
  if (repeats_ > 0) logger::WriteLine(repeatLine_);
  repeats_ = 0;
  for (const std::string& line : held_) logger::WriteLine(line);
  held_.clear();
}

void RetryLog::BeforeLine() {
  std::lock_guard lock(mu_);
  newsLocked();
}

void RetryLog::Failed(RunLog::Firsts heard) {
  std::lock_guard lock(mu_);
  // Sizes must agree: an attempt that matched but stopped short is news, and its held lines are
  // written.
  if (repeating_ && !current_.empty() && current_.size() == last_.size()) {
    ++repeats_;
    repeatLine_ = logger::Line(
        logger::Format("The attempt above repeated %d more %s", {repeats_, repeats_ == 1 ? "time" : "times"}));
  } else
    newsLocked();
  held_.clear();
  last_ = std::move(current_);
  current_.clear();
  repeating_ = true;
  heard_ = std::make_shared<const RunLog::Firsts>(std::move(heard));
}

void RetryLog::Stop() {
  std::lock_guard lock(mu_);
  newsLocked();
}

std::shared_ptr<const RunLog::Firsts> RetryLog::HeardBefore() {
  std::lock_guard lock(mu_);
  return heard_;
}

void StartErrors::Failed(const Error& err) {
  if (last_ && *last_ == err.Text()) return;
  last_ = err.Text();
  logger::Warnf("Cannot scan: %v", Printable(err.Text(), 1024));
}

}  // namespace rigscout
