#include "scan.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "file_util.h"
#include "keyfile.h"
#include "logger.h"
#include "seal.h"

namespace rigscout {

using discovery::Error;
using logger::Printable;

discovery::Result<std::string> readIdentity(const std::string& path, size_t maxBytes) {
  auto file = readWholeFile(path);
  if (file.err) return file;
  std::erase(file.value, '\n');
  // Sent anyway, it fails with EMSGSIZE on every interface: the node would
  // hear its peers and report success while none of them hears it.
  if (file.value.size() > maxBytes)
    return {{}, Error(path + ": identity text of " + std::to_string(file.value.size()) +
                      " bytes does not fit in one announcement (limit " +
                      std::to_string(maxBytes) + " bytes)")};
  return file;
}

discovery::Result<std::string> getFWissue() {
  // A keyed scan's datagram also holds the seal around the text.
  return readIdentity(kIdentityPath, rigKeys ? kMaxIdentityBytes - discovery::SealOverhead(4) : kMaxIdentityBytes);
}

void notify(const discovery::Discovered& d) {
  logger::Write("address: " + Printable(d.Address) + ", payload: " + Printable(d.Payload));
}

bool isSealed(const discovery::Bytes& payload) { return discovery::ParseSealed(payload).has_value(); }

void RunLog::say(std::string cause, std::string line) {
  if (!quiet_) {
    logger::Write(line);
    return;
  }
  std::lock_guard lock(mu_);
  held_.push_back({std::move(cause), std::move(line)});
}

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
    logger::Printf("Warning: '%s' sent another payload in this scan, '%s'; its first one is kept",
                   Printable(d.Address), Printable(d.Payload));
  {
    std::lock_guard lock(mu_);
    if (before_ && !changed) {
      const std::string_view bytes(reinterpret_cast<const char*>(d.Payload.data()), d.Payload.size());
      if (auto it = before_->find(d.Address); it != before_->end() && it->second.size == bytes.size() &&
                                                it->second.hash == std::hash<std::string_view>{}(bytes))
        return;
    }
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
  say("send " + f.Interface + '\0' + cause,
      logger::Format("Announcement failed on %s: %v", {Printable(f.Interface), Printable(f.Err.Text())}));
}

void RunLog::Dropped(const discovery::Dropped& d) {
  if (!d.hosts && !d.datagrams && !d.bytes) return;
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

RunLog::Firsts RunLog::FirstPayloads() {
  std::lock_guard lock(mu_);
  return firstPayloads_;
}

std::uint64_t RunLog::SealedDatagrams() {
  std::lock_guard lock(mu_);
  return sealed_;
}

std::vector<discovery::Discovered> withoutSealed(std::vector<discovery::Discovered> peers,
                                                 std::uint64_t sealedDatagrams, bool say) {
  const size_t before = peers.size();
  std::erase_if(peers, [](const discovery::Discovered& p) { return isSealed(p.Payload); });
  const size_t hosts = before - peers.size();
  if (hosts > 0 && say)
    logger::Printf("Heard %d sealed announcements from %d hosts of a keyed rig: not peers of this node, which "
                   "has no key_file",
                   std::max<std::uint64_t>(sealedDatagrams, hosts), hosts);
  return peers;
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
    if (logged.contains(key)) return;
    if (logged.size() >= kJoinCauses) {
      std::lock_guard own(mu_);
      ++unloggedJoinFailures_;
      return;
    }
    logged.insert(key);
  }
  logger::Printf("Cannot join the group on %s, its peers are not heard: %v", Printable(f.Interface),
                 Printable(f.Err.Text()));
}

void BufferNotice::Small(int asked, int got) {
  if (said_.test_and_set()) return;
  logger::Printf("Receive buffer of %d bytes, %d asked: net.core.rmem_max caps it; a burst of "
                 "announcements may be dropped",
                 got, asked);
}

BufferNotice& bufferNotice() {
  static BufferNotice notice;
  return notice;
}

discovery::Settings scanSettings(const envInfo& env, const std::string& identity,
                                 std::shared_ptr<RunLog> log, std::shared_ptr<const discovery::KeyRing> keys) {
  discovery::Settings s;
  s.Limit = -1;
  s.Payload.assign(identity.begin(), identity.end());
  s.Delay = std::chrono::milliseconds(env.SendInterval);
  s.TimeLimit = std::chrono::seconds(env.SendTime);
  s.Notify = [log](const discovery::Discovered& d) { log->Datagram(d); };
  s.OnSendError = [log](const discovery::SendFailure& f) { log->SendFailed(f); };
  s.OnDropped = [log](const discovery::Dropped& d) { log->Dropped(d); };
  s.Interfaces = env.Interfaces;
  s.OnJoinError = [log](const discovery::JoinFailure& f) { log->JoinFailed(f); };
  if (keys) {
    s.Keys = std::move(keys);
    s.OnRefused = [log](const discovery::Refused& r) { log->Refused(r); };
  }
  s.OnSmallReceiveBuffer = [](int asked, int got) { bufferNotice().Small(asked, got); };
  return s;
}

namespace {
bool startsWith(const discovery::Bytes& b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}
}  // namespace

Netconfig classify(const std::vector<discovery::Discovered>& peers, std::vector<std::string>& lines) {
  Netconfig nc;
  const discovery::Discovered* control = nullptr;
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
      control = &p;
      nc.Control = p.Address;
      lines.push_back(logger::Format("%d) '%s' with server payload '%s'\n", {i, address, payload}));
    } else if (startsWith(p.Payload, "camera")) {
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

ScanDecision decideLayout(const std::vector<discovery::Discovered>& peers, bool droppedHosts, const envInfo& env,
                          const std::string& identity) {
  // The budget kept the first hosts it heard: the rig's own nodes may be
  // among those it dropped, so the layout could lack them.
  if (droppedHosts)
    return {ScanDecision::overBudget,
            logger::Format("Found %d devices, more than this scan keeps: no layout from it.\n", {peers.size()}),
            {},
            {}};
  if (peers.size() < static_cast<std::uint64_t>(env.MinPeers))
    return {ScanDecision::tooFew, logger::Format("Found %d devices.\n", {peers.size()}), {}, {}};
  ScanDecision d{ScanDecision::enough, logger::Format("Found %d other computers\n", {peers.size()}), {}, {}};
  d.layout = classify(peers, d.lines);
  // Written all the same: the cameras are still worth having, and callers
  // rely on a success leaving a layout.
  if (d.layout.Control.empty() && !identity.starts_with("control"))
    d.lines.push_back("Warning: no control node was heard in this scan; the layout names none");
  return d;
}

void warnSharedIdentities(const std::vector<discovery::Discovered>& peers) {
  std::map<discovery::Bytes, std::vector<const std::string*>> by_text;
  for (const auto& p : peers) by_text[p.Payload].push_back(&p.Address);
  size_t warned = 0, unsaid = 0;
  for (auto& [text, addresses] : by_text) {
    if (addresses.size() < 2) continue;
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
    logger::Printf("Warning: '%s' was heard from %d addresses in this scan (a node whose address moved, "
                   "or nodes that share an identity): %s",
                   Printable(text), addresses.size(), list);
  }
  if (unsaid) logger::Printf("Warning: %d more identities were heard from several addresses in this scan", unsaid);
}

void RetryLog::Say(const std::string& line) {
  std::lock_guard lock(mu_);
  current_.push_back(line);
  if (repeating_ && current_.size() <= last_.size() && last_[current_.size() - 1] == line) {
    held_.push_back(logger::Line(line));
    return;
  }
  newsLocked();
  logger::WriteLine(logger::Line(line));
}

void RetryLog::CannotScan(const Error& err) { Say("Cannot scan: " + Printable(err.Text(), 1024)); }

void RetryLog::newsLocked() {
  if (!repeating_) return;
  repeating_ = false;
  if (repeats_ > 0)
    logger::WriteLine(logger::Line(logger::Format("The attempt above repeated %d more %s", {repeats_, repeats_ == 1 ? "time" : "times"})));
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
  if (repeating_ && !current_.empty() && current_.size() == last_.size())
    ++repeats_;
  else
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
  logger::Printf("Cannot scan: %v", Printable(err.Text(), 1024));
}

discovery::Result<std::vector<discovery::Discovered>> runScan(
    const envInfo& env, const std::string& identity, const std::shared_ptr<RunLog>& log,
    const std::function<void(discovery::Settings&)>& adjust) {
  discovery::Settings settings = scanSettings(env, identity, log, rigKeys);
  if (adjust) adjust(settings);
  auto run = discovery::Discover(settings);
  if (run.err) return run;
  log->Finish();
  // A keyed rig's nodes are no peers of a node that cannot tell them from
  // forgeries: counted as such, they made an empty layout replace a good one.
  if (!rigKeys) run.value = withoutSealed(std::move(run.value), log->SealedDatagrams(), !log->Quiet());
  return run;
}

Error checkNetwork(RetryLog& retries, const std::string& identity) {
  retries.Say(logger::Join({"Scanning for", sendTimeInForce(config.Env), "seconds to find LAN peers"}));
  auto log = std::make_shared<RunLog>(rigKeys == nullptr, retries.HeardBefore());
  auto run = runScan(config.Env, identity, log);
  if (run.err) {
    retries.CannotScan(run.err);
    retries.Failed();
    return run.err;
  }
  const auto& peers = run.value;
  warnSharedIdentities(peers);
  const ScanDecision d = decideLayout(peers, log->DroppedHosts(), config.Env, identity);
  if (d.kind != ScanDecision::enough) {
    retries.Say(d.found);
    retries.Failed(log->FirstPayloads());
    return Error(d.kind == ScanDecision::overBudget ? "Budget of this scan full." : "No sufiicient devices.");
  }
  retries.Stop();
  logger::Write(d.found);
  for (const std::string& line : d.lines) logger::Write(line);
  // Reported on standard output by the writer; the scan has succeeded anyway.
  (void)writeStruct2File(d.layout, config.Env.NetcfgPath);
  return {};
}

discovery::Settings lingerSettings(const envInfo& env, const std::string& identity, std::int64_t seconds,
                                   std::shared_ptr<RunLog> log, std::shared_ptr<const discovery::KeyRing> keys) {
  discovery::Settings s = scanSettings(env, identity, log, std::move(keys));
  s.TimeLimit = std::chrono::seconds(seconds);
  s.DisableListen = true;
  // Nothing is heard, so nothing is told; only a failed send is news.
  s.Notify = nullptr;
  s.OnDropped = nullptr;
  s.OnRefused = nullptr;
  s.OnJoinError = nullptr;
  s.OnSmallReceiveBuffer = nullptr;
  return s;
}

void lingerAfterLayout(const envInfo& env, const std::string& identity,
                       std::shared_ptr<const discovery::KeyRing> keys) {
  const std::int64_t seconds = lingerSeconds(env);
  if (seconds == 0) return;
  logger::Printf("Layout written; announcing for %d s more so that nodes still scanning find this one", seconds);
  auto settings = lingerSettings(env, identity, seconds, std::make_shared<RunLog>(), std::move(keys));
  // The scan has said why its sends fail; these are only counted.
  std::uint64_t failed = 0;
  settings.OnSendError = [&failed](const discovery::SendFailure&) { ++failed; };
  auto run = discovery::Discover(settings);
  if (run.err) logger::Printf("Cannot announce after the layout: %v", Printable(run.err.Text(), 1024));
  if (failed) logger::Printf("Announcements after the layout: %d failed", failed);
}

}  // namespace rigscout
