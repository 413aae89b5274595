#include "scan.h"

#include <algorithm>
#include <thread>

#include "file_util.h"
#include "logger.h"
#include "seal.h"

namespace rigscout {

using discovery::Error;
using namespace std::chrono_literals;
using logger::Printable;

discovery::Result<std::string> readIdentity(const std::string& path, size_t maxBytes) {
  auto file = readWholeFile(path);
  if (file.err) return file;
  // Removed before the size check, so a file of 65508 bytes that ends in its only line feed still
  // fits a limit of 65507. Carriage returns stay in the text.
  std::erase(file.value, '\n');
  // Sent anyway, it fails with EMSGSIZE on every interface: the node would
  // hear its peers and report success while none of them hears it.
  if (file.value.size() > maxBytes)
    return {{}, Error(path + ": identity text of " + std::to_string(file.value.size()) +
                      " bytes does not fit in one announcement (limit " +
                      std::to_string(maxBytes) + " bytes)")};
  return file;
}

discovery::Result<std::string> getFWissue(const std::shared_ptr<const discovery::KeyRing>& keys) {
  // A keyed scan's datagram also holds the seal around the text.
  return readIdentity(kIdentityPath, keys ? kMaxIdentityBytes - discovery::SealOverhead(4) : kMaxIdentityBytes);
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
  s.OnListenError = [log](const Error& err) { log->ListenFailed(err); };
  return s;
}

discovery::Result<std::vector<discovery::Discovered>> runScan(
    const envInfo& env, const std::shared_ptr<const discovery::KeyRing>& keys, const std::string& identity,
    const std::shared_ptr<RunLog>& log, const std::function<void(discovery::Settings&)>& adjust) {
  discovery::Settings settings = scanSettings(env, identity, log, keys);
  if (adjust) adjust(settings);
  auto run = discovery::Discover(settings);
  if (run.err) return run;
  log->Finish();
  // A keyed rig's nodes are no peers of a node that cannot tell them from
  // forgeries: counted as such, they made an empty layout replace a good one.
  if (!keys) run.value = withoutSealed(std::move(run.value), log->SealedDatagrams(), !log->Quiet());
  return run;
}

Error checkNetwork(const envInfo& env, const std::shared_ptr<const discovery::KeyRing>& keys, RetryLog& retries,
                   const std::string& identity, const std::function<void(discovery::Settings&)>& adjust,
                   Membership* nodes) {
  retries.Say(logger::Join({"Scanning for", sendTimeInForce(env), "seconds to find LAN peers"}));
  auto log = std::make_shared<RunLog>(keys == nullptr, retries.HeardBefore());
  auto run = runScan(env, keys, identity, log, adjust);
  if (run.err) {
    retries.CannotScan(run.err);
    retries.Failed();
    return run.err;
  }
  Membership heard;
  const auto changes = heard.Scan(streamsOf(std::move(run.value), log->Arrivals()));
  warnSharedIdentities(heard.Nodes());
  sayMoves(changes);
  const ScanDecision d = decideLayout(heard, log->DroppedHosts(), env, identity);
  if (d.kind != ScanDecision::enough) {
    retries.Say(d.found);
    for (const std::string& line : d.lines) retries.Say(line);
    retries.Failed(log->FirstPayloads());
    return Error(d.kind == ScanDecision::overBudget ? "Budget of this scan full." : "No sufiicient devices.");
  }
  retries.Stop();
  logger::Write(d.found);
  for (const std::string& line : d.lines) logger::Write(line);
  // Reported on standard output by the writer; the scan has succeeded anyway.
  (void)writeStruct2File(d.layout, env.NetcfgPath);
  if (nodes) *nodes = std::move(heard);
  return {};
}

discovery::Settings lingerSettings(const envInfo& env, const std::string& identity, std::int64_t seconds,
                                   std::shared_ptr<RunLog> log, std::shared_ptr<const discovery::KeyRing> keys,
                                   bool listen) {
  discovery::Settings s = scanSettings(env, identity, log, std::move(keys));
  s.TimeLimit = std::chrono::seconds(seconds);
  s.DisableListen = !listen;
  // What is heard only counts (a quiet log); only a failed send is news.
  if (!listen) {
    s.Notify = nullptr;
    s.OnDropped = nullptr;
  }
  s.OnRefused = nullptr;
  s.OnJoinError = nullptr;
  s.OnSmallReceiveBuffer = nullptr;
  s.OnListenError = nullptr;
  return s;
}

namespace {
// Sleeps a second, or until the deadline when that comes first.
void pauseUntil(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline) std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(1s, deadline - now));
}
}  // namespace

void lingerAfterLayout(const envInfo& env, const std::string& identity,
                       std::shared_ptr<const discovery::KeyRing> keys, std::optional<Membership> layout,
                       const std::function<void(discovery::Settings&)>& adjust) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t seconds = lingerSeconds(env);
  if (seconds == 0) return;
  logger::Printf("Layout written; announcing for %d s more so that nodes still scanning find this one", seconds);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  // The scan has said why its sends fail; these are only counted.
  std::uint64_t failed = 0;
  std::string cannot;  // why the last run could not start, as said
  std::size_t added = 0;
  // What the file lists: the layout's nodes and those heard since. A move
  // the membership sees is not taken into it: of two boards with one text,
  // one that ended its linger and one heard after it, neither may go.
  std::vector<discovery::Discovered> listed;
  if (layout) listed = layout->Nodes();
  // In runs of a scan's length, so that a node heard meanwhile is in the
  // file soon, and a run that cannot start (the address gone for a
  // moment) is tried again each second until the linger is over: nodes
  // still scanning wait for this one.
  for (bool first = true; Clock::now() < deadline; first = false) {
    // A run ends with an announcement and the next begins with one: one
    // interval between them keeps the node's pace.
    if (!first && cannot.empty()) {
      const auto pause = std::min<Clock::duration>(std::chrono::milliseconds(sendIntervalInForce(env)),
                                                   deadline - Clock::now());
      if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto log = std::make_shared<RunLog>(keys == nullptr, nullptr, /*quiet=*/true);
    auto settings = lingerSettings(env, identity, seconds, log, keys, layout.has_value());
    settings.TimeLimit = std::max<discovery::Duration>(
        std::chrono::duration_cast<discovery::Duration>(layout ? std::min<Clock::duration>(left, std::chrono::seconds(sendTimeInForce(env))) : left),
        std::chrono::milliseconds(1));
    settings.OnSendError = [&failed](const discovery::SendFailure&) { ++failed; };
    if (adjust) adjust(settings);
    auto run = discovery::Discover(settings);
    if (run.err) {
      if (run.err.Text() != cannot)
        logger::Warnf("Cannot announce after the layout: %v; trying again each second for the linger",
                       Printable(run.err.Text(), 1024));
      cannot = run.err.Text();
      pauseUntil(deadline);
      continue;
    }
    if (!cannot.empty()) logger::Write("Announcing again after the layout");
    cannot.clear();
    // A run whose budget dropped hosts tells nothing sure; its repeats of
    // the layout's own nodes change nothing.
    if (!layout || log->DroppedHosts()) continue;
    auto peers = keys ? std::move(run.value) : withoutSealed(std::move(run.value), 0, false);
    const auto changes = layout->Scan(streamsOf(std::move(peers), log->Arrivals()));
    std::size_t joined = 0;
    for (const auto& c : changes) {
      if (c.kind != Membership::Change::join) continue;
      discovery::Discovered node{c.address, discovery::Bytes(c.name.begin(), c.name.end())};
      // Back at an address it was listed at: listed already.
      if (std::any_of(listed.begin(), listed.end(),
                      [&](const auto& l) { return l.Address == node.Address && l.Payload == node.Payload; }))
        continue;
      ++joined;
      listed.push_back(std::move(node));
      if (++added <= 64) logger::Printf("Heard after the layout was written: '%s' at %s; added to it",
                                        Printable(c.name), Printable(c.address, 64));
    }
    if (joined == 0) continue;
    const std::size_t rig = listed.size() + 1;
    logger::Printf("The rig has %d nodes at least: min_peers %d would have given each node all of them in its "
                   "first layout (it is %d)",
                   rig, rig - 1, env.MinPeers);
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.Address < b.Address; });
    std::vector<std::string> unsaid;
    (void)writeStruct2File(classify(listed, unsaid), env.NetcfgPath);
  }
  if (added > 64) logger::Printf("Not logged: %d more nodes added after the layout", added - 64);
  if (failed) logger::Printf("Announcements after the layout: %d failed", failed);
}

}  // namespace rigscout
