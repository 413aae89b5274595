#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <string_view>
#include <utility>

#include "file_util.h"
#include "logger.h"

namespace rigscout {

using logger::Printable;

std::string localTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

Watcher::Watcher(Options options)
    : opt_(std::move(options)), retries_(opt_.retries ? opt_.retries : std::make_shared<RetryLog>()) {}

std::chrono::steady_clock::time_point Watcher::now() const {
  return opt_.now ? opt_.now() : std::chrono::steady_clock::now();
}

void Watcher::status(const std::string& text) {
  // Printable: a line feed in a text from outside would start another
  // assignment, READY=1 for one.
  if (opt_.notify) opt_.notify("STATUS=" + Printable(text, 400));
}

std::string Watcher::nodes() const {
  // This node is one of the rig's too; said, so that nobody takes the count
  // for the rig's size less one.
  const std::size_t others = members_->Size();
  return std::to_string(others + 1) + " nodes (this one and " + std::to_string(others) +
         (others == 1 ? " other)" : " others)");
}

bool Watcher::First(const std::string& identity) {
  // Folded while the attempts repeat, as the one-shot loop's are.
  RetryLog& retries = *retries_;
  retries.Say(logger::Join({"Scanning for", sendTimeInForce(opt_.env), "seconds to find LAN peers"}));
  auto log = std::make_shared<RunLog>(opt_.keys == nullptr, retries.HeardBefore());
  auto run = runScan(opt_.env, opt_.keys, identity, log, opt_.adjust);
  if (run.err) {
    retries.CannotScan(run.err);
    retries.Failed();
    status("Cannot scan: " + run.err.Text());
    return false;
  }
  // The first layout comes by the one-shot rule, from the same membership
  // that the later scans go on with.
  Membership heard(opt_.env.LeaveAfter);
  const auto changes = heard.Scan(streamsOf(std::move(run.value), log->Arrivals()));
  warnSharedIdentities(heard.Nodes());
  sayMoves(changes);
  const ScanDecision d = decideLayout(heard, log->DroppedHosts(), opt_.env, identity);
  if (d.kind != ScanDecision::enough) {
    retries.Say(d.found);
    for (const std::string& line : d.lines) retries.Say(line);
    retries.Failed(log->FirstPayloads());
    status("Found " + std::to_string(heard.Size()) + " devices, " +
           (d.kind == ScanDecision::overBudget ? std::string("more than a scan keeps")
                                               : std::to_string(opt_.env.MinPeers) + " needed"));
    return false;
  }
  retries.Stop();
  logger::Write(d.found);
  for (const std::string& line : d.lines) logger::Write(line);
  members_.emplace(std::move(heard));
  write(members_->Layout());
  logger::Printf("Watching the rig: %s; a line for each that joins, leaves or moves", nodes());
  nextSummary_ = now() + kSummaryEvery;
  return true;
}

void Watcher::write(const Netconfig& nc) {
  if (written_ && *written_ == nc) {
    // What the file holds, not what this node last wrote: someone may have
    // removed or replaced it since.
    auto onDisk = readRegularFile(opt_.env.NetcfgPath, writtenText_.size());
    if (!onDisk.err && onDisk.value == writtenText_) {
      diskCause_.clear();
      return;
    }
    std::string cause = !onDisk.err                    ? std::string("it holds something else")
                        : onDisk.err.Errno() == ENOENT ? std::string("it is gone")
                                                       : onDisk.err.Text();
    if (cause != diskCause_)
      logger::Printf("The layout file is not what this node wrote (%s): writing it again",
                     Printable(cause, 256));
    diskCause_ = std::move(cause);
  }
  auto enc = encodeLayout(nc);
  ReplaceError r;
  if (enc.err) {
    r = {"encode", enc.err};
  } else {
    enc.value += '\n';
    r = replaceFile(opt_.env.NetcfgPath, enc.value);
  }
  if (r) {
    // Reported as the one-shot writer does, but once per cause: it is
    // retried at every scan until it succeeds.
    std::string report = std::string(r.step) + " network config error: " + r.err.Text() + "\n";
    if (report != lastWriteError_) logger::Report(report);
    lastWriteError_ = std::move(report);
    return;
  }
  lastWriteError_.clear();
  written_ = nc;
  writtenText_ = std::move(enc.value);
  writtenAt_ = localTimeText(std::chrono::system_clock::now());
  if (!ready_) {
    ready_ = true;
    // The status first, so that the unit shows one as soon as it is started.
    status(nodes() + "; layout unchanged since " + writtenAt_);
    if (opt_.notify) opt_.notify("READY=1");
  }
}

void Watcher::logChanges(const std::vector<Membership::Change>& changes) {
  size_t said = 0;
  for (const auto& c : changes) {
    switch (c.kind) {
      case Membership::Change::join: ++joins_; break;
      case Membership::Change::leave: ++leaves_; break;
      case Membership::Change::move: ++moves_; break;
    }
    if (said == kChangeLines) continue;
    ++said;
    switch (c.kind) {
      case Membership::Change::join:
        logger::Noticef("Joined: '%s' at %s", Printable(c.name), Printable(c.address, 64));
        break;
      case Membership::Change::leave:
        logger::Noticef("Left: '%s' at %s", Printable(c.name), Printable(c.address, 64));
        break;
      case Membership::Change::move:
        logger::Noticef("Moved: '%s' from %s to %s", Printable(c.name), Printable(c.from, 64),
                       Printable(c.address, 64));
        break;
    }
  }
  if (changes.size() > said)
    logger::Printf("Not logged in this scan: %d more joins, leaves and moves", changes.size() - said);
}

void Watcher::sayHeld(std::vector<RunLog::Held> held) {
  // A cause is said when it comes, not at every scan while it lasts.
  std::set<std::string> causes;
  for (auto& h : held) {
    if (!heldCauses_.contains(h.cause)) logger::Write(h.line);
    causes.insert(std::move(h.cause));
  }
  heldCauses_ = std::move(causes);
}

void Watcher::summary() {
  if (now() < nextSummary_) return;
  nextSummary_ = now() + kSummaryEvery;
  const Netconfig& nc = *written_;
  logger::Printf("Watching: %s; control %s, %d cameras; layout unchanged since %s; in the last hour "
                 "%d scans, %d joins, %d leaves, %d moves",
                 nodes(), nc.Control.empty() ? std::string("none") : Printable(nc.Control, 64),
                 nc.Camera.size(), writtenAt_, scans_, joins_, leaves_, moves_);
  scans_ = joins_ = leaves_ = moves_ = 0;
}

void Watcher::Reload(const envInfo& env, std::shared_ptr<const discovery::KeyRing> keys) {
  if (env.NetcfgPath != opt_.env.NetcfgPath) {
    written_.reset();
    lastWriteError_.clear();
  }
  if (members_) members_->SetLeaveAfter(env.LeaveAfter);
  opt_.env = env;
  opt_.keys = std::move(keys);
}

bool Watcher::Next(const std::string& identity) {
  auto log = std::make_shared<RunLog>(opt_.keys == nullptr, nullptr, /*quiet=*/true);
  auto run = runScan(opt_.env, opt_.keys, identity, log, opt_.adjust);
  const std::string since = written_ ? "layout unchanged since " + writtenAt_ : "no layout written yet";
  if (run.err) {
    startErrors_.Failed(run.err);
    status(nodes() + "; cannot scan: " + run.err.Text() + "; " + since);
    return false;
  }
  startErrors_.Started();
  ++scans_;
  sayHeld(log->TakeQuiet());
  // A scan whose budget dropped hosts may lack nodes of the rig: they
  // would leave for no reason. Nothing of it is taken.
  const bool overBudget = log->DroppedHosts();
  if (overBudget && !overBudget_)
    logger::Write("Layout kept while scans hear more hosts than they keep: nodes could seem gone", logger::Level::warning);
  overBudget_ = overBudget;
  if (overBudget) {
    status(nodes() + "; scan over its budget, layout kept; " + since);
    return true;
  }
  logChanges(members_->Scan(streamsOf(std::move(run.value), log->Arrivals())));
  if (auto n = members_->TakeRefused())
    logger::Printf("Not taken in this scan: %d new nodes, no room beside the %d kept", n, members_->Size());
  write(members_->Layout());
  const std::string after = written_ ? "layout unchanged since " + writtenAt_ : "no layout written yet";
  status(nodes() + "; " + after);
  if (written_) summary();
  return true;
}

}  // namespace rigscout
