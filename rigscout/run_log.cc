/*
 * Turns one scan's events into log lines within fixed budgets, and counts what does not fit. The
 * counters and sets are shared by the threads that report events, so they are read and changed
 * under mu_, and lines are written or held only after it is released. Datagrams go from Datagram
 * to notify; failures, drops and refusals go through say, which writes the line or, in a quiet
 * log, holds it for TakeQuiet. Finish comes after the events, since it reports and clears the
 * counts. Failed joins and the buffer notice keep state for the whole process instead of one run.
 */
#include "run_log.h"

#include <functional>
#include <string_view>

#include "logger.h"
#include "peers.h"

namespace rigscout {

using discovery::Error;
using logger::Printable;

// Both fields pass through Printable, so a newline in a payload cannot begin a log line of its
// own.
void notify(const discovery::Discovered& d) {
  logger::Write("address: " + Printable(d.Address) + ", payload: " + Printable(d.Payload));
}

// Callers must have released mu_: the quiet branch locks it, and a std::mutex cannot be locked
// twice by one thread.
void RunLog::say(std::string cause, std::string line) {
  if (!quiet_) {
    logger::Write(line);
    return;
  }
  std::lock_guard lock(mu_);
  held_.push_back({std::move(cause), std::move(line)});
}

// Swaps in an empty list under the lock, so a held line is handed out once and a second call
// returns only what came since.
std::vector<RunLog::Held> RunLog::TakeQuiet() {
  std::lock_guard lock(mu_);
  return std::exchange(held_, {});
}

void RunLog::Datagram(const discovery::Discovered& d) {
  // Bytes the node cannot open: not shown as a payload, only counted.
  if (unkeyed_ && isSealed(d.Payload)) {
    std::lock_guard lock(mu_);
    ++sealed_;
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Numbers start at 1. Datagrams from A, B, A give A the span {1, 3} and B {2, 2}. The number
    // also advances for a host that finds the map full.
    ++arrived_;
    if (auto it = arrivals_.find(d.Address); it != arrivals_.end())
      it->second.last = arrived_;
    else if (arrivals_.size() < kFirstLines)
      arrivals_.emplace(d.Address, Span{arrived_, arrived_});
  }
  // A quiet run stops before firstPayloads_ is filled, so its FirstPayloads is empty while its
  // Arrivals is not.
  if (quiet_) return;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // The engine keeps a host's first payload; that a later one differs is
    // said once per host, since the layout will not show it.
    const std::string_view bytes(reinterpret_cast<const char*>(d.Payload.data()), d.Payload.size());
    if (auto it = firstPayloads_.find(d.Address); it != firstPayloads_.end()) {
      FirstPayload& first = it->second;
      if (!first.changed && (first.size != bytes.size() || first.hash != std::hash<std::string_view>{}(bytes))) {
        // Counted once per host, however often it changes again.
        first.changed = true;
        // This budget is apart from the one for repeated datagrams: the 17th host to change adds
        // to unloggedChanges_ and gets no warning.
        if (changesSaid_ < kRepeatLines) {
          ++changesSaid_;
          changed = true;
        } else {
          ++unloggedChanges_;
        }
      }
    } else if (firstPayloads_.size() < kFirstLines) {
      firstPayloads_.emplace(d.Address, FirstPayload{bytes.size(), std::hash<std::string_view>{}(bytes)});
    }
  }
  if (changed)
    logger::Warnf("Warning: '%s' sent another payload in this scan, '%s'; its first one is kept",
                   Printable(d.Address), Printable(d.Payload));
  {
    std::lock_guard lock(mu_);
    // A datagram just warned about skips this comparison. Otherwise a host that changed back to
    // what it sent in the attempt before would be dropped here, without its address line.
    if (before_ && !changed) {
      const std::string_view bytes(reinterpret_cast<const char*>(d.Payload.data()), d.Payload.size());
      if (auto it = before_->find(d.Address); it != before_->end() && it->second.size == bytes.size() &&
                                                it->second.hash == std::hash<std::string_view>{}(bytes))
        return;
    }
    // A host beyond kFirstLines never enters hosts_, so each of its datagrams counts as a first
    // one and is only counted. It cannot use up the repeats of the logged hosts.
    const bool first = !hosts_.contains(d.Address);
    if (first && hosts_.size() < kFirstLines) {
      hosts_.insert(d.Address);
    } else if (!first && repeats_ < kRepeatLines) {
      ++repeats_;
    } else {
      ++unloggedDatagrams_;
      unloggedBytes_ += d.Payload.size();
      return;
    }
  }
  notify(d);
}

// The budget's cause leaves out the interface: the same errno on two interfaces gives one line,
// naming the first, and one count.
void RunLog::SendFailed(const discovery::SendFailure& f) {
  const std::string cause =
      f.Err.Errno() ? "errno " + std::to_string(f.Err.Errno()) : "text " + f.Err.Text();
  {
    std::lock_guard lock(mu_);
    if (sendCauses_.contains(cause) || sendCauses_.size() >= kSendCauses) {
      ++unloggedSendFailures_;
      return;
    }
    sendCauses_.insert(cause);
  }
  // The held key does name the interface. The NUL between the parts keeps a name and a cause from
  // running together into another pair's key.
  say("send " + f.Interface + '\0' + cause,
      logger::Format("Announcement failed on %s: %v", {Printable(f.Interface), Printable(f.Err.Text())}));
}

void RunLog::Dropped(const discovery::Dropped& d) {
  if (!d.hosts && !d.datagrams && !d.bytes) return;
  // The inner block ends the lock before say, which may take mu_ itself.
  if (d.hosts) {
    std::lock_guard lock(mu_);
    droppedHosts_ = true;
  }
  say("budget", logger::Format("Budget of this scan full: dropped %d new hosts, %d datagrams, %d bytes",
                               {d.hosts, d.datagrams, d.bytes}));
}

void RunLog::Refused(const discovery::Refused& r) {
  if (r.Total() == 0) return;
  std::string causes;
  // Appends a cause only when its count is not zero, with a comma from the second on: 4000 and 2
  // give "4000 without a seal, 2 with a bad tag".
  auto add = [&](std::uint64_t n, const char* what) {
    if (n == 0) return;
    causes += (causes.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  };
  add(r.noSeal, "without a seal");
  add(r.unknownKey, "with a key not in the ring");
  add(r.badTag, "with a bad tag");
  add(r.wrongAddress, "sealed for another address");
  add(r.unverified, "left unverified (verify budget spent)");
  say("refused", logger::Format("Not from this rig in this scan: %d datagrams (%s)", {r.Total(), causes}));
}

void RunLog::ListenFailed(const discovery::Error& err) {
  say("listen", logger::Format("Listening stopped early in this scan: %v", {Printable(err.Text(), 1024)}));
}

// Returns a copy made under the lock, so the caller can walk it while Datagram goes on changing
// the map.
std::map<std::string, RunLog::Span> RunLog::Arrivals() {
  std::lock_guard lock(mu_);
  return arrivals_;
}

RunLog::Firsts RunLog::FirstPayloads() {
  std::lock_guard lock(mu_);
  return firstPayloads_;
}

std::uint64_t RunLog::SealedDatagrams() {
  std::lock_guard lock(mu_);
  return sealed_;
}

bool RunLog::DroppedHosts() {
  std::lock_guard lock(mu_);
  return droppedHosts_;
}

void RunLog::Finish() {
  // A quiet log's counts would be a line at every scan.
  if (quiet_) return;
  std::uint64_t datagrams, bytes, sends, changes;
  {
    std::lock_guard lock(mu_);
    // Reading and zeroing in one locked step means a second Finish does not report the same
    // datagrams again.
    datagrams = std::exchange(unloggedDatagrams_, 0);
    bytes = std::exchange(unloggedBytes_, 0);
    sends = std::exchange(unloggedSendFailures_, 0);
    changes = std::exchange(unloggedChanges_, 0);
  }
  if (datagrams)
    logger::Printf("Not logged in this scan: %d more datagrams (%d bytes)", datagrams, bytes);
  if (sends) logger::Printf("Not logged in this scan: %d more failed announcements", sends);
  if (changes) logger::Printf("Not logged in this scan: %d more hosts whose payload changed", changes);
  std::uint64_t joins;
  {
    std::lock_guard lock(mu_);
    joins = std::exchange(unloggedJoinFailures_, 0);
  }
  if (joins) logger::Printf("Not logged in this scan: %d more failed group joins", joins);
}

// Takes the static mu first and mu_ inside it; code that took them in the other order could
// deadlock. It writes directly and not through say, so a quiet log reports a new join failure too.
void RunLog::JoinFailed(const discovery::JoinFailure& f) {
  // Process-wide: a join that fails at every scan is said once, not every
  // second.
  static std::mutex mu;
  static std::set<std::string> logged;
  const std::string cause =
      f.Err.Errno() ? "errno " + std::to_string(f.Err.Errno()) : "text " + f.Err.Text();
  {
    std::lock_guard lock(mu);
    const std::string key = f.Interface + '\0' + cause;
    // A key already logged returns before the size check and is not counted; only a key that never
    // fitted adds to the count, at every scan.
    if (logged.contains(key)) return;
    if (logged.size() >= kJoinCauses) {
      std::lock_guard own(mu_);
      ++unloggedJoinFailures_;
      return;
    }
    logged.insert(key);
  }
  logger::Warnf("Cannot join the group on %s, its peers are not heard: %v", Printable(f.Interface),
                 Printable(f.Err.Text()));
}

void BufferNotice::Small(int asked, int got) {
  // test_and_set returns the old value, so exactly one caller sees false and goes on, even when
  // threads race.
  if (said_.test_and_set()) return;
  logger::Warnf("Receive buffer of %d bytes, %d asked: net.core.rmem_max caps it; a burst of "
                 "announcements may be dropped",
                 got, asked);
}

BufferNotice& bufferNotice() {
  // A function's static is built once, on first use, even with several threads calling.
  static BufferNotice notice;
  return notice;
}

}  // namespace rigscout
