// One scan attempt: the identity text, one discovery run, the sorting of the
// peers heard into the control node and the cameras, the layout file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "discover.h"
#include "layout.h"
#include "logger.h"

namespace rigscout {

inline constexpr const char* kIdentityPath = "/etc/fwissue";
// The identity text goes out as one IPv4 UDP datagram: 65535 less the IP
// and UDP headers.
inline constexpr size_t kMaxIdentityBytes = 65507;

// The file's content with every line feed removed, or its read error, or
// "PATH: identity text of N bytes does not fit in one announcement (limit
// 65507 bytes)".
// maxBytes: what one announcement carries, less a seal when keyed.
discovery::Result<std::string> readIdentity(const std::string& path, size_t maxBytes = kMaxIdentityBytes);
// The identity text of kIdentityPath, or readIdentity's error when it
// cannot be read or is too large to announce (sealed, when rigKeys is
// set): the node cannot go on, and its caller ends with that text.
discovery::Result<std::string> getFWissue();

// Logs one accepted datagram, its bytes made printable.
void notify(const discovery::Discovered& d);

// What one discovery run logs from the engine's callbacks. The volume is
// bounded whatever the traffic: the first datagram of each host is logged
// (up to kFirstLines hosts), repeats only while kRepeatLines last; a failed
// announcement once per cause (errno, else text; up to kSendCauses). What
// was not logged is counted and said in one line by Finish. Safe to call
// from the listener and the attempt at once.
class RunLog {
 public:
  // The size and hash of a host's first payload in a run.
  struct FirstPayload {
    size_t size, hash;
    bool changed = false;  // a later payload differed: said, or counted, once
  };
  using Firsts = std::map<std::string, FirstPayload>;
  // unkeyed: the run has no rig key, so sealed announcements are no peers
  // of it; they are counted, not logged. before: the hosts the attempt
  // before this one heard; those that send the same first payload again
  // are news no longer, and are neither logged nor counted. quiet: for a
  // node that already has its layout, whose steady log must not grow by
  // every scan: no datagram lines, nothing counted for them, and the lines
  // of failed announcements, the budget and refusals kept for TakeQuiet
  // instead of logged.
  explicit RunLog(bool unkeyed = false, std::shared_ptr<const Firsts> before = nullptr, bool quiet = false)
      : unkeyed_(unkeyed), quiet_(quiet), before_(std::move(before)) {}
  static constexpr size_t kFirstLines = 1024;
  static constexpr size_t kRepeatLines = 16;
  static constexpr size_t kSendCauses = 8;

  void Datagram(const discovery::Discovered& d);
  void SendFailed(const discovery::SendFailure& f);
  // Logs what the engine's budget refused; nothing when it refused nothing.
  void Dropped(const discovery::Dropped& d);
  // Logs what a keyed run refused, per cause, in one line.
  void Refused(const discovery::Refused& r);
  // One line for the datagrams and send failures not logged, if any.
  void Finish();
  // Logs a failed group join once per interface and cause for the life of
  // the process (up to kJoinCauses of them), not at every scan; the rest is
  // counted and said by Finish.
  void JoinFailed(const discovery::JoinFailure& f);
  static constexpr size_t kJoinCauses = 64;
  // True once the engine's budget dropped a host in this run: the layout
  // could lack nodes of the rig.
  bool DroppedHosts();
  // The sealed announcements an unkeyed run heard.
  std::uint64_t SealedDatagrams();
  // Each host's first payload so far (up to kFirstLines hosts).
  Firsts FirstPayloads();
  // A quiet log's held lines, each with its cause (the same cause gives the
  // same key at every scan); at most kSendCauses + 2 of them a scan.
  struct Held {
    std::string cause, line;
  };
  std::vector<Held> TakeQuiet();
  bool Quiet() const { return quiet_; }

 private:
  // Logs line now, or holds it under cause when quiet.
  void say(std::string cause, std::string line);
  const bool unkeyed_;
  const bool quiet_;
  const std::shared_ptr<const Firsts> before_;
  std::uint64_t sealed_ = 0;
  std::vector<Held> held_;
  std::mutex mu_;
  std::set<std::string> hosts_;  // those whose first datagram was logged
  size_t repeats_ = 0;
  std::uint64_t unloggedDatagrams_ = 0, unloggedBytes_ = 0;
  std::set<std::string> sendCauses_;
  std::uint64_t unloggedSendFailures_ = 0;
  std::uint64_t unloggedJoinFailures_ = 0;
  bool droppedHosts_ = false;
  // Each host's first payload, to tell once per host (up to kRepeatLines
  // hosts) that a later one differs.
  Firsts firstPayloads_;
  size_t changesSaid_ = 0;
  std::uint64_t unloggedChanges_ = 0;
};

// Says once that the listener got a smaller receive buffer than it asks
// for: every later scan of the process gets the same one, and a node that
// retries for minutes would say it every second.
class BufferNotice {
 public:
  void Small(int asked, int got);

 private:
  std::atomic_flag said_;
};
// The process's one BufferNotice, which scanSettings hands the engine.
BufferNotice& bufferNotice();

// The run an attempt asks for: announce identity every SendInterval ms for
// SendTime s, no limit on the peers, the engine's callbacks into log,
// everything else the engine's default. env must have passed checkTimes.
// keys: the rig's ring, or null for bare announcements.
discovery::Settings scanSettings(const envInfo& env, const std::string& identity,
                                 std::shared_ptr<RunLog> log = std::make_shared<RunLog>(),
                                 std::shared_ptr<const discovery::KeyRing> keys = nullptr);

// Logs every peer and builds the layout: a payload starting with "control"
// names the control node (the last such in the list wins, and a warning
// names the one it replaces), else one starting with "camera" adds a
// camera; byte for byte, case counts.
Netconfig classify(const std::vector<discovery::Discovered>& peers);
// The same, logging nothing: lines gets what classify logs, in order.
Netconfig classify(const std::vector<discovery::Discovered>& peers, std::vector<std::string>& lines);

// What one scan's peers come to, decided without a network or a log: the
// budget dropped hosts (the layout could lack nodes of the rig), fewer
// than env.MinPeers were heard, or the layout, by classify. identity: what
// this node announced; the control node itself hears none, so only the
// other nodes are warned that the layout names no control node.
struct ScanDecision {
  enum Kind { overBudget, tooFew, enough };
  Kind kind;
  std::string found;               // the "Found N ..." line
  std::vector<std::string> lines;  // enough: classify's lines, then the warning
  Netconfig layout;                // enough: the record to write
};
ScanDecision decideLayout(const std::vector<discovery::Discovered>& peers, bool droppedHosts, const envInfo& env,
                          const std::string& identity);

// One identity text heard from several addresses in one scan: a node whose
// address moved, or two nodes that share a text by mistake, which cannot be
// told apart. Logs one warning per such text naming its addresses (up to
// kSharedAddressesShown of them, up to kSharedWarnings texts a scan; the
// rest counted in one line). The layout is not changed by it.
inline constexpr size_t kSharedAddressesShown = 8;
inline constexpr size_t kSharedWarnings = 16;
void warnSharedIdentities(const std::vector<discovery::Discovered>& peers);

// True when the payload is a sealed announcement of a keyed rig, which a
// node without the key cannot open.
bool isSealed(const discovery::Bytes& payload);
// The peers of an unkeyed scan: without the sealed announcements, which
// are said in one line (how many, from how many hosts, and that this node
// has no key_file) when there were any and say is set.
std::vector<discovery::Discovered> withoutSealed(std::vector<discovery::Discovered> peers,
                                                 std::uint64_t sealedDatagrams, bool say = true);

// The retry loop's own lines ("Scanning for ...", "Found 3 devices.",
// "Cannot scan: ..."): a node that retries for hours would say the same
// every second. An attempt that says just what the one before it said,
// and makes nothing else be logged, is not logged at all; once the
// attempts change, or the loop ends, one line counts those left out
// ("The attempt above repeated 57 more times"). Held lines keep the time
// they were said at. Installed as the logger's lead, so that any other
// line makes the attempt news: its held lines go out first.
class RetryLog : public logger::Lead {
 public:
  // One line of the attempt: written, or held while the attempt repeats
  // the last one.
  void Say(const std::string& line);
  // Says "Cannot scan: TEXT".
  void CannotScan(const discovery::Error& err);
  // The attempt failed; the next one begins. heard: the hosts it heard.
  void Failed(RunLog::Firsts heard = {});
  // No attempt follows: what is held and the count go out.
  void Stop();
  // The hosts the last attempt heard, for the next run's log.
  std::shared_ptr<const RunLog::Firsts> HeardBefore();
  void BeforeLine() override;

 private:
  void newsLocked();
  std::mutex mu_;
  std::vector<std::string> last_, current_;
  std::vector<std::string> held_;  // whole lines, as logger::Line made them
  bool repeating_ = true;          // so far this attempt says what the last one said
  std::uint64_t repeats_ = 0;
  std::shared_ptr<const RunLog::Firsts> heard_ = std::make_shared<RunLog::Firsts>();
};

// Why scans cannot start, said when it first comes and whenever its text
// changes instead of at every retry (a watching node's later scans).
class StartErrors {
 public:
  // Logs "Cannot scan: TEXT" unless TEXT is what the last failure said.
  void Failed(const discovery::Error& err);
  // A run started: the next failure is news again.
  void Started() { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

// One discovery run with env's settings and the rig's keys: the peers
// heard (without the sealed announcements when the node has no key), or
// the error that kept the run from starting, for the caller to say. log
// takes the engine's callbacks and is finished. adjust, when set, changes
// the run's settings before it starts (a test's network).
discovery::Result<std::vector<discovery::Discovered>> runScan(
    const envInfo& env, const std::string& identity, const std::shared_ptr<RunLog>& log,
    const std::function<void(discovery::Settings&)>& adjust = {});

// One attempt with the program-wide config, announcing identity (what
// getFWissue read for it); absent error on success. It succeeds once it
// heard config.Env.MinPeers other nodes.
discovery::Error checkNetwork(RetryLog& retries, const std::string& identity);

// The run that keeps a node audible after its layout: identity announced
// as the scans did (interval, interfaces, seal), for seconds, with no
// listener, so that nothing received meanwhile costs memory or log.
discovery::Settings lingerSettings(const envInfo& env, const std::string& identity, std::int64_t seconds,
                                   std::shared_ptr<RunLog> log,
                                   std::shared_ptr<const discovery::KeyRing> keys = nullptr);
// After a one-shot node wrote its layout: one line, then lingerSeconds(env)
// of announcements (none for 0), so that nodes still scanning hear this
// one. A run that cannot start is logged; the node ends as it would have.
void lingerAfterLayout(const envInfo& env, const std::string& identity,
                       std::shared_ptr<const discovery::KeyRing> keys = nullptr);

}  // namespace rigscout
