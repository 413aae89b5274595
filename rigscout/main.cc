#include <chrono>
#include <cstdlib>
#include <thread>

#include "build_info.h"
#include "config.h"
#include "keyfile.h"
#include "layout.h"
#include "logger.h"
#include "scan.h"
#include "watch.h"

#ifdef RIG_SD_NOTIFY
#include <systemd/sd-daemon.h>
#endif

namespace {

constexpr const char* kConfigPath = "./env.toml";

// Banner, then the program-wide config; any problem ends the process.
void startUp() {
  using namespace rigscout;
  logger::Printf("\nVersion: %s, Commit: %s, Branch: %s, Built at: %s.\n", Version, GitCommit,
                 GitBranch, BuiltTime);
  auto decoded = decodeConfigFile(kConfigPath);
  if (decoded.err) logger::Fatal(decoded.err.Text());
  if (auto err = checkTimes(decoded.value.Env)) logger::Fatal(std::string(kConfigPath) + ": " + err.Text());
  if (auto err = checkWatch(decoded.value.Env)) logger::Fatal(std::string(kConfigPath) + ": " + err.Text());
  if (auto err = checkInterfaces(decoded.value.Env))
    logger::Fatal(std::string(kConfigPath) + ": " + logger::Printable(err.Text()));
  config = std::move(decoded.value);
  // Opt-in: without a key the node announces and listens as always.
  const std::string keyPath = keyFilePath(config.Env, std::getenv("CREDENTIALS_DIRECTORY"));
  if (!keyPath.empty()) {
    auto ring = readKeyFile(keyPath);
    if (ring.err) logger::Fatal(ring.err.Text());
    rigKeys = std::move(ring.value);
    logger::Printf("Rig key: %d %s from %s; only nodes of this rig are peers", rigKeys->Size(),
                   rigKeys->Size() == 1 ? "key" : "keys", logger::Printable(keyPath));
  }
}

// To the service manager, when it gave a socket ($NOTIFY_SOCKET); nothing
// otherwise.
void tellManager([[maybe_unused]] const std::string& text) {
#ifdef RIG_SD_NOTIFY
  (void)sd_notify(0, text.c_str());
#endif
}

// Never returns: the node runs until a signal ends it.
[[noreturn]] void watch() {
  using namespace rigscout;
  Watcher w({.env = config.Env, .identity = getFWissue, .notify = tellManager, .adjust = {}, .now = {}});
  while (!w.First()) std::this_thread::sleep_for(std::chrono::seconds(1));
  for (;;)
    if (!w.Next()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main() {
  startUp();
  // Only to report a missing or broken file; the first success writes it.
  (void)rigscout::getConf(rigscout::config.Env.NetcfgPath);
  if (rigscout::config.Env.Watch) watch();
  rigscout::StartErrors startErrors;
  while (rigscout::checkNetwork(startErrors)) std::this_thread::sleep_for(std::chrono::seconds(1));
  // A unit of Type=notify that runs a one-shot node is started once the
  // layout is there, and then ends with it.
  tellManager("READY=1");
  return 0;
}
