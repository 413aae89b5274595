#include "scan.h"

#include <algorithm>
#include <string_view>

#include "file_util.h"
#include "logger.h"

namespace rigscout {

using discovery::Error;
using logger::Printable;

discovery::Result<std::string> readIdentity(const std::string& path) {
  auto file = readWholeFile(path);
  if (file.err) return file;
  std::erase(file.value, '\n');
  // Sent anyway, it fails with EMSGSIZE on every interface: the node would
  // hear its peers and report success while none of them hears it.
  if (file.value.size() > kMaxIdentityBytes)
    return {{}, Error(path + ": identity text of " + std::to_string(file.value.size()) +
                      " bytes does not fit in one announcement (limit " +
                      std::to_string(kMaxIdentityBytes) + " bytes)")};
  return file;
}

std::string getFWissue() {
  auto id = readIdentity(kIdentityPath);
  if (id.err) logger::Fatal(id.err.Text());
  return std::move(id.value);
}

void notify(const discovery::Discovered& d) {
  logger::Write("address: " + Printable(d.Address) + ", payload: " + Printable(d.Payload));
}

void RunLog::Datagram(const discovery::Discovered& d) {
  {
    std::lock_guard lock(mu_);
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
  logger::Printf("Announcement failed on %s: %v", Printable(f.Interface), Printable(f.Err.Text()));
}

void RunLog::Dropped(const discovery::Dropped& d) {
  if (!d.hosts && !d.datagrams && !d.bytes) return;
  logger::Printf("Budget of this scan full: dropped %d new hosts, %d datagrams, %d bytes", d.hosts,
                 d.datagrams, d.bytes);
}

void RunLog::Finish() {
  std::uint64_t datagrams, bytes, sends;
  {
    std::lock_guard lock(mu_);
    datagrams = std::exchange(unloggedDatagrams_, 0);
    bytes = std::exchange(unloggedBytes_, 0);
    sends = std::exchange(unloggedSendFailures_, 0);
  }
  if (datagrams)
    logger::Printf("Not logged in this scan: %d more datagrams (%d bytes)", datagrams, bytes);
  if (sends) logger::Printf("Not logged in this scan: %d more failed announcements", sends);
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
                                 std::shared_ptr<RunLog> log) {
  discovery::Settings s;
  s.Limit = -1;
  s.Payload.assign(identity.begin(), identity.end());
  s.Delay = std::chrono::milliseconds(env.SendInterval);
  s.TimeLimit = std::chrono::seconds(env.SendTime);
  s.Notify = [log](const discovery::Discovered& d) { log->Datagram(d); };
  s.OnSendError = [log](const discovery::SendFailure& f) { log->SendFailed(f); };
  s.OnDropped = [log](const discovery::Dropped& d) { log->Dropped(d); };
  s.OnSmallReceiveBuffer = [](int asked, int got) { bufferNotice().Small(asked, got); };
  return s;
}

namespace {
bool startsWith(const discovery::Bytes& b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}
}  // namespace

Netconfig classify(const std::vector<discovery::Discovered>& peers) {
  Netconfig nc;
  const discovery::Discovered* control = nullptr;
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    const std::string address = Printable(p.Address), payload = Printable(p.Payload);
    logger::Println(payload);
    if (startsWith(p.Payload, "control")) {
      // Which claim wins stays as it always was; peers and stored layouts
      // may rely on it. Only the silence goes.
      if (control)
        logger::Printf("Warning: two nodes claim control: '%s' with payload '%s' and '%s' with "
                       "payload '%s'; '%s' is used\n",
                       Printable(control->Address), Printable(control->Payload), address, payload,
                       address);
      control = &p;
      nc.Control = p.Address;
      logger::Printf("%d) '%s' with server payload '%s'\n", i, address, payload);
    } else if (startsWith(p.Payload, "camera")) {
      nc.Camera.push_back({std::string(p.Payload.begin(), p.Payload.end()), p.Address});
      logger::Printf("%d) '%s' with client payload '%s'\n", i, address, payload);
    }
  }
  return nc;
}

void StartErrors::Failed(const Error& err) {
  if (last_ && *last_ == err.Text()) return;
  last_ = err.Text();
  logger::Printf("Cannot scan: %v", Printable(err.Text(), 1024));
}

Error checkNetwork(StartErrors& startErrors) {
  std::string identity = getFWissue();
  logger::Println("Scanning for", config.Env.SendTime, "seconds to find LAN peers");
  auto log = std::make_shared<RunLog>();
  auto run = discovery::Discover(scanSettings(config.Env, identity, log));
  if (run.err) {
    startErrors.Failed(run.err);
    return run.err;
  }
  startErrors.Started();
  log->Finish();
  const auto& peers = run.value;
  if (peers.size() < kPeersNeeded) {
    logger::Printf("Found %d devices.\n", peers.size());
    return Error("No sufiicient devices.");
  }
  logger::Printf("Found %d other computers\n", peers.size());
  Netconfig nc = classify(peers);
  // Reported on standard output by the writer; the scan has succeeded anyway.
  (void)writeStruct2File(nc, config.Env.NetcfgPath);
  return {};
}

}  // namespace rigscout
