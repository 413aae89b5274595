#include <chrono>
#include <cstdlib>
#include <thread>

#include "build_info.h"
#include "config.h"
#include "keyfile.h"
#include "layout.h"
#include "logger.h"
#include "scan.h"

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
  if (auto err = checkPeersAndLinger(decoded.value.Env))
    logger::Fatal(std::string(kConfigPath) + ": " + err.Text());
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

}  // namespace

int main() {
  startUp();
  // Only to report a missing or broken file; the first success writes it.
  (void)rigscout::getConf(rigscout::config.Env.NetcfgPath);
  rigscout::StartErrors startErrors;
  std::string announced;
  while (rigscout::checkNetwork(startErrors, &announced)) std::this_thread::sleep_for(std::chrono::seconds(1));
  // The layout is in place; the exit waits so that nodes still scanning
  // hear this one. A stop signal meanwhile ends the process as before.
  rigscout::lingerAfterLayout(rigscout::config.Env, announced, rigscout::rigKeys);
  return 0;
}
