// What one discovery run logs from the engine's callbacks, within a fixed
// budget of lines whatever the traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "discover.h"

namespace rigscout {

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
  // Logs that the listener stopped before the run with err: the scan heard
  // only what came until then.
  void ListenFailed(const discovery::Error& err);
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
  // When each host was heard in this run: the numbers of its first and
  // last datagram, counted in the order the run's datagrams came (up to
  // kFirstLines hosts; one beyond has none). A quiet log keeps them too.
  struct Span {
    std::uint64_t first = 0, last = 0;
  };
  std::map<std::string, Span> Arrivals();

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
  std::uint64_t arrived_ = 0;
  std::map<std::string, Span> arrivals_;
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

}  // namespace rigscout
