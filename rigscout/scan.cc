#include "scan.h"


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
  s.OnListenError = nullptr;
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
  if (run.err) logger::Warnf("Cannot announce after the layout: %v", Printable(run.err.Text(), 1024));
  if (failed) logger::Printf("Announcements after the layout: %d failed", failed);
}

}  // namespace rigscout
