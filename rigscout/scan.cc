#include "scan.h"

#include <algorithm>
#include <string_view>

#include "file_util.h"
#include "logger.h"

namespace rigscout {

using discovery::Error;

discovery::Result<std::string> readIdentity(const std::string& path) {
  auto file = readWholeFile(path);
  if (file.err) return file;
  std::erase(file.value, '\n');
  return file;
}

std::string getFWissue() {
  auto id = readIdentity(kIdentityPath);
  if (id.err) logger::Fatal(id.err.Text());
  return std::move(id.value);
}

// The plain form of a single operand is the operand itself.
void notify(const discovery::Discovered& d) { logger::Write(d.String()); }

discovery::Settings scanSettings(const envInfo& env, const std::string& identity) {
  discovery::Settings s;
  s.Limit = -1;
  s.Payload.assign(identity.begin(), identity.end());
  s.Delay = std::chrono::milliseconds(env.SendInterval);
  s.TimeLimit = std::chrono::seconds(env.SendTime);
  s.Notify = notify;
  return s;
}

namespace {
bool startsWith(const discovery::Bytes& b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}
}  // namespace

Netconfig classify(const std::vector<discovery::Discovered>& peers) {
  Netconfig nc;
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    logger::Println(p.Payload);
    if (startsWith(p.Payload, "control")) {
      nc.Control = p.Address;
      logger::Printf("%d) '%s' with server payload '%s'\n", i, p.Address, p.Payload);
    } else if (startsWith(p.Payload, "camera")) {
      nc.Camera.push_back({std::string(p.Payload.begin(), p.Payload.end()), p.Address});
      logger::Printf("%d) '%s' with client payload '%s'\n", i, p.Address, p.Payload);
    }
  }
  return nc;
}

Error checkNetwork() {
  std::string identity = getFWissue();
  logger::Println("Scanning for", config.Env.SendTime, "seconds to find LAN peers");
  auto run = discovery::Discover(scanSettings(config.Env, identity));
  if (run.err) return run.err;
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
