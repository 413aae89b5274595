#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "file_util.h"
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
         "layout (the control node and the cameras) as YAML at net_path; a scan that\n"
         "hears too few is repeated a second later. With watch = false it then ends;\n"
         "with watch = true it keeps scanning and rewrites the layout whenever a node\n"
         "joins, leaves or moves, and SIGHUP makes it read ./env.toml and the key file\n"
         "again (a one-shot node ends on SIGHUP, as on SIGTERM).\n"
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
         "trying and does not end; a watching node ends only by a signal.\n"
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

// env.toml and the key file as start-up takes them: what a node runs with,
// or the first problem, which start-up ends with and a reload refuses.
struct Loaded {
  std::string err;                    // empty: usable
  std::vector<std::string> warnings;  // each logged as a warning, problem or not
  rigscout::tomlConfig config;
  std::shared_ptr<const discovery::KeyRing> keys;  // null: no key
  std::string keyPath;
};

Loaded load() {
  using namespace rigscout;
  Loaded l;
  std::vector<std::string> unknown;
  auto decoded = decodeConfigFile(kConfigPath, &unknown);
  if (decoded.err) {
    l.err = decoded.err.Text();
    return l;
  }
  for (const std::string& line : unknown)
    l.warnings.push_back(std::string(kConfigPath) + ": warning: " + logger::Printable(line, 512));
  const ConfigCheck checked = checkConfig(decoded.value.Env);
  if (checked.err) {
    l.err = std::string(kConfigPath) + ": " + checked.err.Text();
    return l;
  }
  for (const std::string& line : checked.warnings) l.warnings.push_back(std::string(kConfigPath) + ": warning: " + line);
  l.config = std::move(decoded.value);
  // Opt-in: without a key the node announces and listens as always.
  l.keyPath = keyFilePath(l.config.Env, std::getenv("CREDENTIALS_DIRECTORY"));
  if (!l.keyPath.empty()) {
    auto ring = readKeyFile(l.keyPath);
    if (ring.err) {
      l.err = ring.err.Text();
      return l;
    }
    l.keys = std::move(ring.value);
  }
  return l;
}

// The lines that say what a node now runs with.
void logInForce(const Loaded& l) {
  using namespace rigscout;
  if (!l.config.Title.empty()) logger::Printf("Title: %s", logger::Printable(l.config.Title));
  logger::Noticef("%s", settingsInForce(l.config.Env, l.keyPath));
  if (l.keys)
    logger::Printf("Rig key: %d %s from %s; only nodes of this rig are peers", l.keys->Size(),
                   l.keys->Size() == 1 ? "key" : "keys", logger::Printable(l.keyPath));
}

// What start-up read, and a reload since: every later step takes it as
// values.
struct Node {
  rigscout::tomlConfig config;
  std::shared_ptr<const discovery::KeyRing> keys;  // null: no key
};

// Banner, then the config and the key ring; any problem ends the process.
Node startUp() {
  using namespace rigscout;
  logger::Printf("\nVersion: %s, Commit: %s, Branch: %s, Built at: %s.\n", Version, GitCommit,
                 GitBranch, BuiltTime);
  Loaded l = load();
  for (const std::string& line : l.warnings) logger::Warnf("%s", line);
  if (!l.err.empty()) logger::Fatal(l.err);
  logInForce(l);
  return Node{std::move(l.config), std::move(l.keys)};
}

// Set by the signal-waiting thread on SIGHUP in watch mode, taken by the
// scan loop between scans.
std::atomic<bool> reloadWanted{false};

// Stopping the node (systemctl stop, the unit's time-out) ends a repetition
// too: a thread of its own waits for TERM, INT and HUP, says the count of
// the attempts not logged, removes a layout's temporary file, and lets the
// signal end the process as before. A watching node takes HUP as the word
// to read its settings again.
void countBeforeStop(const std::shared_ptr<rigscout::RetryLog>& retries, bool watching) {
  static sigset_t stops;
  static std::shared_ptr<rigscout::RetryLog> log;
  static bool hupReloads;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  log = retries;
  hupReloads = watching;
  // Blocked before any other thread starts, so every thread inherits it and
  // only the waiting one takes them.
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return;
  pthread_t waiter;
  auto wait = [](void*) -> void* {
    int sig = 0;
    for (;;) {
      if (sigwait(&stops, &sig) != 0) continue;
      if (sig == SIGHUP && hupReloads) {
        reloadWanted.store(true);
        continue;
      }
      break;
    }
    log->Stop();
    // The handler that replaceFile installs never runs while the signals
    // are blocked: this thread takes its place.
    rigscout::removeTempFileForStop();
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

// The watchdog the unit asks for ($WATCHDOG_USEC), fed by the scan loop
// alone: a scan that never returns stops the feeding, and systemd restarts
// the node. A scan cycle longer than the unit allows for would be taken for
// a stuck one, so the time-out is raised to three cycles then.
class Watchdog {
 public:
  Watchdog() {
#ifdef RIG_SD_NOTIFY
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) usec_ = usec;
#endif
  }
  // Sets the time-out for env's scan cycle (at start-up and on reload).
  void Fit(const rigscout::envInfo& env) {
    if (usec_ == 0) return;
    std::int64_t cycle = rigscout::sendTimeInForce(env) + 1 + (rigscout::sendIntervalInForce(env) + 999) / 1000;
    // A one-shot node's last stretch is its linger, with no scan to feed it.
    if (!env.Watch) cycle = std::max(cycle, rigscout::lingerSeconds(env) + 1);
    const uint64_t needed = static_cast<uint64_t>(3 * cycle) * 1000000;
    const uint64_t want = std::max(usec_, needed);
    if (want == inForce_) return;
    // Once raised, a reload to a shorter cycle brings it back down.
    if (inForce_ != 0 || want != usec_) tellManager("WATCHDOG_USEC=" + std::to_string(want));
    inForce_ = want;
    rigscout::logger::Printf("Watchdog: %d s", want / 1000000);
  }
  // The loop went round once.
  void Feed() {
    if (usec_ != 0) tellManager("WATCHDOG=1");
  }

 private:
  uint64_t usec_ = 0;      // the unit's, 0: no watchdog
  uint64_t inForce_ = 0;
};

// What a HUP asked for, between two scans: settings read anew, or refused
// with the reason, the ones in force going on. ready: the first layout is
// written, so the manager may hear of the reload (before, READY=1 would
// say too early that the layout is there).
void reload(Node& node, rigscout::Watcher& w, Watchdog& dog, bool ready) {
  using namespace rigscout;
  if (!reloadWanted.exchange(false)) return;
  if (ready) tellManager("RELOADING=1");
  Loaded l = load();
  for (const std::string& line : l.warnings) logger::Warnf("%s", line);
  if (l.err.empty() && !l.config.Env.Watch)
    l.err = std::string(kConfigPath) + ": watch = false takes a restart, not a reload";
  if (!l.err.empty()) {
    logger::Warnf("Reload refused, the settings in force stay: %s", l.err);
  } else {
    logger::Write("Reloaded ./env.toml");
    logInForce(l);
    node = Node{std::move(l.config), std::move(l.keys)};
    w.Reload(node.config.Env, node.keys);
    dog.Fit(node.config.Env);
  }
  if (ready) tellManager("READY=1");
}

// Never returns: the node runs until a signal ends it.
[[noreturn]] void watch(Node node, std::shared_ptr<rigscout::RetryLog> retries) {
  using namespace rigscout;
  Watchdog dog;
  dog.Fit(node.config.Env);
  Watcher w({.env = node.config.Env,
             .keys = node.keys,
             .notify = tellManager,
             .adjust = {},
             .now = {},
             .retries = std::move(retries)});
  for (bool ready = false;;) {
    reload(node, w, dog, ready);
    const bool ran = ready ? w.Next(identity(node)) : (ready = w.First(identity(node)));
    dog.Feed();
    if (!ran) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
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
  countBeforeStop(retries, env.Watch);
  if (env.Watch) watch(node, retries);
  Watchdog dog;
  dog.Fit(env);
  std::string announced = identity(node);
  rigscout::Membership nodes;
  while (rigscout::checkNetwork(env, node.keys, *retries, announced, {}, &nodes)) {
    dog.Feed();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    announced = identity(node);
  }
  dog.Feed();
  // A unit of Type=notify that runs a one-shot node is started once the
  // layout is there, and then ends with it.
  tellManager("READY=1");
  // The layout is in place; the exit waits so that nodes still scanning
  // hear this one. A stop signal meanwhile ends the process as before.
  rigscout::lingerAfterLayout(env, announced, node.keys, std::move(nodes));
  return 0;
}
