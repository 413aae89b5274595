#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_info.h"
#include "config.h"
#include "keyfile.h"
#include "layout.h"
#include "logger.h"
#include "scan.h"
#include "watch.h"
#include "wire.h"

#ifdef RIG_SD_NOTIFY
#include <systemd/sd-daemon.h>
#endif

namespace {

constexpr const char* kConfigPath = "./env.toml";

const char* kindName(rigscout::EnvField::Kind kind) {
  switch (kind) {
    case rigscout::EnvField::text: return "text";
    case rigscout::EnvField::integer: return "integer";
    case rigscout::EnvField::textList: return "list of texts";
    case rigscout::EnvField::optionalInteger: return "integer";
    case rigscout::EnvField::boolean: return "true or false";
  }
  return "";
}

// What --help prints, the [env] keys from the decoder's own table.
std::string usage() {
  std::string keys;
  for (const rigscout::EnvField& field : rigscout::kEnvFields)
    keys += "  " + std::string(field.key) + " (" + kindName(field.kind) + ")\n";
  return std::string("Usage: rigscout [--help | --version]\n"
                     "\n"
                     "Finds the other nodes of the rig on the local network: announces this node's\n"
                     "identity (/etc/fwissue) by UDP multicast to ") +
         discovery::kGroup4 + " port " + std::to_string(discovery::kPort) +
         " and\n"
         "listens for theirs. Once a scan has heard enough of them it writes the network\n"
         "layout (the control node and the cameras) as YAML at net_path, and ends; a\n"
         "scan that hears too few is repeated a second later.\n"
         "\n"
         "It takes no other arguments. It reads ./env.toml in its working directory: a\n"
         "top-level title, and in [env] the keys\n" +
         keys +
         "net_path is required. send_time is in seconds (0: 10), send_interval in\n"
         "milliseconds (0: 1000; at least 10).\n"
         "\n"
         "Exit status: 0 a scan succeeded (also when the layout could then not be\n"
         "written, which standard output says); 1 ./env.toml, the key file or\n"
         "/etc/fwissue cannot be used, or a bad command line. While scans fail it keeps\n"
         "trying and does not end.\n"
         "\n"
         "Manual: man 8 rigscout\n";
}

// One line: the version, with the commit beside it.
std::string versionLine() {
  std::string line = "rigscout ";
  line += *rigscout::Version ? rigscout::Version : "(no version stamp)";
  if (*rigscout::GitCommit) line += std::string(" (commit ") + rigscout::GitCommit + ")";
  return line + "\n";
}

void writeOut(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Answers the command line before anything else happens; returns the
// status to end with, or -1 to go on with the survey.
int commandLine(int argc, char** argv) {
  if (argc <= 1) return -1;
  const std::string arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    writeOut(STDOUT_FILENO, usage());
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    writeOut(STDOUT_FILENO, versionLine());
    return 0;
  }
  // A stray argument would otherwise start a real survey and replace the
  // layout.
  const bool known = arg == "--help" || arg == "-h" || arg == "--version";
  const std::string stray = known ? argv[2] : arg;
  writeOut(STDERR_FILENO, std::string("rigscout: ") + (known ? "unexpected" : "unknown") + " argument '" +
                              rigscout::logger::Printable(stray, 64) + "'\n" + usage());
  return 1;
}

// What start-up read, once: every later step takes it as values.
struct Node {
  rigscout::tomlConfig config;
  std::shared_ptr<const discovery::KeyRing> keys;  // null: no key
};

// Banner, then the config and the key ring; any problem ends the process.
Node startUp() {
  using namespace rigscout;
  logger::Printf("\nVersion: %s, Commit: %s, Branch: %s, Built at: %s.\n", Version, GitCommit,
                 GitBranch, BuiltTime);
  std::vector<std::string> unknown;
  auto decoded = decodeConfigFile(kConfigPath, &unknown);
  if (decoded.err) logger::Fatal(decoded.err.Text());
  for (const std::string& line : unknown)
    logger::Printf("%s: warning: %s", kConfigPath, logger::Printable(line, 512));
  const ConfigCheck checked = checkConfig(decoded.value.Env);
  if (checked.err) logger::Fatal(std::string(kConfigPath) + ": " + checked.err.Text());
  for (const std::string& line : checked.warnings) logger::Printf("%s: warning: %s", kConfigPath, line);
  Node node{std::move(decoded.value), nullptr};
  const tomlConfig& config = node.config;
  if (!config.Title.empty()) logger::Printf("Title: %s", logger::Printable(config.Title));
  const envInfo& env = config.Env;
  std::string interfaces;
  for (const std::string& name : env.Interfaces) interfaces += (interfaces.empty() ? "" : ", ") + name;
  logger::Printf("Settings in force: net_path %s, send_time %d s, send_interval %d ms, interfaces %s, "
                 "min_peers %d, linger %d s",
                 logger::Printable(env.NetcfgPath), sendTimeInForce(env), sendIntervalInForce(env),
                 interfaces.empty() ? std::string("all") : logger::Printable(interfaces), env.MinPeers,
                 lingerSeconds(env));
  // Opt-in: without a key the node announces and listens as always.
  const std::string keyPath = keyFilePath(config.Env, std::getenv("CREDENTIALS_DIRECTORY"));
  if (!keyPath.empty()) {
    auto ring = readKeyFile(keyPath);
    if (ring.err) logger::Fatal(ring.err.Text());
    node.keys = std::move(ring.value);
    logger::Printf("Rig key: %d %s from %s; only nodes of this rig are peers", node.keys->Size(),
                   node.keys->Size() == 1 ? "key" : "keys", logger::Printable(keyPath));
  }
  return node;
}

// Stopping the node (systemctl stop, the unit's time-out) ends a repetition
// too: a thread of its own waits for TERM, INT and HUP, says the count of
// the attempts not logged, and lets the signal end the process as before.
void countBeforeStop(const std::shared_ptr<rigscout::RetryLog>& retries) {
  static sigset_t stops;
  static std::shared_ptr<rigscout::RetryLog> log;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  log = retries;
  // Blocked before any other thread starts, so every thread inherits it and
  // only the waiting one takes them.
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return;
  pthread_t waiter;
  auto wait = [](void*) -> void* {
    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    log->Stop();
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    return nullptr;
  };
  // Like the listeners, it is never joined: the process's end ends it.
  if (pthread_create(&waiter, nullptr, wait, nullptr) == 0)
    pthread_detach(waiter);
  else
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

// To the service manager, when it gave a socket ($NOTIFY_SOCKET); nothing
// otherwise.
void tellManager([[maybe_unused]] const std::string& text) {
#ifdef RIG_SD_NOTIFY
  (void)sd_notify(0, text.c_str());
#endif
}

// The identity text for the next scan; a node that cannot announce one
// ends with its reason.
std::string identity(const Node& node) {
  auto id = rigscout::getFWissue(node.keys);
  if (id.err) rigscout::logger::Fatal(id.err.Text());
  return std::move(id.value);
}

// Never returns: the node runs until a signal ends it.
[[noreturn]] void watch(const Node& node, std::shared_ptr<rigscout::RetryLog> retries) {
  using namespace rigscout;
  Watcher w({.env = node.config.Env,
             .keys = node.keys,
             .notify = tellManager,
             .adjust = {},
             .now = {},
             .retries = std::move(retries)});
  while (!w.First(identity(node))) std::this_thread::sleep_for(std::chrono::seconds(1));
  for (;;)
    if (!w.Next(identity(node))) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = commandLine(argc, argv); status >= 0) return status;
  const Node node = startUp();
  const rigscout::envInfo& env = node.config.Env;
  // Only to report a missing or broken file; the first success writes it.
  (void)rigscout::getConf(env.NetcfgPath);
  auto retries = std::make_shared<rigscout::RetryLog>();
  rigscout::logger::SetLead(retries);
  countBeforeStop(retries);
  if (env.Watch) watch(node, retries);
  std::string announced = identity(node);
  rigscout::Membership nodes;
  while (rigscout::checkNetwork(env, node.keys, *retries, announced, {}, &nodes)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    announced = identity(node);
  }
  // A unit of Type=notify that runs a one-shot node is started once the
  // layout is there, and then ends with it.
  tellManager("READY=1");
  // The layout is in place; the exit waits so that nodes still scanning
  // hear this one. A stop signal meanwhile ends the process as before.
  rigscout::lingerAfterLayout(env, announced, node.keys, std::move(nodes));
  return 0;
}
