#include "watch.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <string_view>
#include <utility>

#include "file_util.h"
#include "keyfile.h"
#include "logger.h"

namespace rigscout {

using logger::Printable;

namespace {

bool startsWith(const discovery::Bytes& b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

std::string text(const discovery::Bytes& b) { return {b.begin(), b.end()}; }

}  // namespace

std::string localTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::vector<Membership::Change> Membership::Scan(const std::vector<discovery::Discovered>& peers) {
  std::vector<Change> changes;
  std::map<std::string_view, const discovery::Discovered*> heard;
  for (const auto& p : peers) heard.emplace(p.Address, &p);

  // Members heard again with their text; a member whose address now sends
  // another text is a node that left, and the text is a new node there.
  std::vector<bool> taken(peers.size(), false);
  auto index = [&](const discovery::Discovered* p) { return static_cast<size_t>(p - peers.data()); };
  for (auto it = members_.begin(); it != members_.end();) {
    auto h = heard.find(it->address);
    if (h == heard.end()) {
      ++it->missed;
      ++it;
    } else if (h->second->Payload == it->payload) {
      it->missed = 0;
      taken[index(h->second)] = true;
      ++it;
    } else {
      changes.push_back({Change::leave, text(it->payload), it->address, {}});
      bytes_ -= it->payload.size();
      it = members_.erase(it);
    }
  }

  for (size_t i = 0; i < peers.size(); ++i) {
    if (taken[i]) continue;
    const auto& p = peers[i];
    // Its text at an address that this scan missed: the node moved.
    auto moved = std::find_if(members_.begin(), members_.end(),
                              [&](const Member& m) { return m.missed > 0 && m.payload == p.Payload; });
    if (moved != members_.end()) {
      changes.push_back({Change::move, text(p.Payload), p.Address, moved->address});
      moved->address = p.Address;
      moved->missed = 0;
      continue;
    }
    // Full: the node missed longest makes room, if any was missed.
    while (members_.size() >= kMaxMembers || bytes_ + p.Payload.size() > kMaxMemberBytes) {
      auto longest = std::max_element(members_.begin(), members_.end(),
                                      [](const Member& a, const Member& b) { return a.missed < b.missed; });
      if (longest == members_.end() || longest->missed == 0) break;
      changes.push_back({Change::leave, text(longest->payload), longest->address, {}});
      bytes_ -= longest->payload.size();
      members_.erase(longest);
    }
    if (members_.size() >= kMaxMembers || bytes_ + p.Payload.size() > kMaxMemberBytes) {
      ++refused_;
      continue;
    }
    bytes_ += p.Payload.size();
    members_.push_back({p.Address, p.Payload, 0});
    changes.push_back({Change::join, text(p.Payload), p.Address, {}});
  }

  for (auto it = members_.begin(); it != members_.end();) {
    if (it->missed >= leaveAfter_) {
      changes.push_back({Change::leave, text(it->payload), it->address, {}});
      bytes_ -= it->payload.size();
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  return changes;
}

Netconfig Membership::Layout() const {
  // In the order of a scan's list, by address text: the layout is the one
  // a one-shot scan of the same nodes writes, whatever order they joined in.
  std::vector<const Member*> sorted;
  for (const Member& m : members_) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->address < b->address; });
  Netconfig nc;
  for (const Member* mp : sorted) {
    const Member& m = *mp;
    if (startsWith(m.payload, "control"))
      nc.Control = m.address;
    else if (startsWith(m.payload, "camera"))
      nc.Camera.push_back({text(m.payload), m.address});
  }
  return nc;
}

Watcher::Watcher(Options options) : opt_(std::move(options)) {}

std::chrono::steady_clock::time_point Watcher::now() const {
  return opt_.now ? opt_.now() : std::chrono::steady_clock::now();
}

void Watcher::status(const std::string& text) {
  // Printable: a line feed in a text from outside would start another
  // assignment, READY=1 for one.
  if (opt_.notify) opt_.notify("STATUS=" + Printable(text, 400));
}

bool Watcher::First(const std::string& identity) {
  logger::Println("Scanning for", sendTimeInForce(opt_.env), "seconds to find LAN peers");
  auto log = std::make_shared<RunLog>(rigKeys == nullptr);
  auto run = runScan(opt_.env, identity, log, opt_.adjust);
  if (run.err) {
    startErrors_.Failed(run.err);
    status("Cannot scan: " + run.err.Text());
    return false;
  }
  startErrors_.Started();
  const auto& peers = run.value;
  warnSharedIdentities(peers);
  // The first layout comes by the one-shot rule.
  const ScanDecision d = decideLayout(peers, log->DroppedHosts(), opt_.env, identity);
  logger::Write(d.found);
  if (d.kind == ScanDecision::overBudget) {
    status("Found " + std::to_string(peers.size()) + " devices, more than a scan keeps");
    return false;
  }
  if (d.kind == ScanDecision::tooFew) {
    status("Found " + std::to_string(peers.size()) + " devices, " + std::to_string(opt_.env.MinPeers) + " needed");
    return false;
  }
  // Logs every peer as the one-shot scan does; the membership's layout of
  // the same list is the same record, so the next scan rewrites nothing.
  for (const std::string& line : d.lines) logger::Write(line);
  members_.emplace(opt_.env.LeaveAfter);
  (void)members_->Scan(peers);
  write(members_->Layout());
  logger::Printf("Watching the rig: %d nodes; a line for each that joins, leaves or moves", members_->Size());
  nextSummary_ = now() + kSummaryEvery;
  return true;
}

void Watcher::write(const Netconfig& nc) {
  if (written_ && *written_ == nc) return;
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
  writtenAt_ = localTimeText(std::chrono::system_clock::now());
  if (!ready_) {
    ready_ = true;
    // The status first, so that the unit shows one as soon as it is started.
    status(std::to_string(members_->Size()) + " nodes; layout unchanged since " + writtenAt_);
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
  logger::Printf("Watching: %d nodes (control %s, %d cameras); layout unchanged since %s; in the last hour "
                 "%d scans, %d joins, %d leaves, %d moves",
                 members_->Size(), nc.Control.empty() ? std::string("none") : Printable(nc.Control, 64),
                 nc.Camera.size(), writtenAt_, scans_, joins_, leaves_, moves_);
  scans_ = joins_ = leaves_ = moves_ = 0;
}

void Watcher::Reload(const envInfo& env) {
  if (env.NetcfgPath != opt_.env.NetcfgPath) {
    written_.reset();
    lastWriteError_.clear();
  }
  if (members_) members_->SetLeaveAfter(env.LeaveAfter);
  opt_.env = env;
}

bool Watcher::Next(const std::string& identity) {
  auto log = std::make_shared<RunLog>(rigKeys == nullptr, nullptr, /*quiet=*/true);
  auto run = runScan(opt_.env, identity, log, opt_.adjust);
  const std::string nodes = std::to_string(members_->Size()) + " nodes; ";
  const std::string since = written_ ? "layout unchanged since " + writtenAt_ : "no layout written yet";
  if (run.err) {
    startErrors_.Failed(run.err);
    status(nodes + "cannot scan: " + run.err.Text() + "; " + since);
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
    status(nodes + "scan over its budget, layout kept; " + since);
    return true;
  }
  logChanges(members_->Scan(run.value));
  if (auto n = members_->TakeRefused())
    logger::Printf("Not taken in this scan: %d new nodes, no room beside the %d kept", n, members_->Size());
  write(members_->Layout());
  const std::string after = written_ ? "layout unchanged since " + writtenAt_ : "no layout written yet";
  status(std::to_string(members_->Size()) + " nodes; " + after);
  if (written_) summary();
  return true;
}

}  // namespace rigscout
