// Whole discovery runs between rig hosts: the engine on both ends, and a
// plain capture socket on a third host to see what went on the wire.
#include "discover.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "notify_log_test.h"
#include "rig_gtest.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


class Run : public rig::RigTest<6, 'd'> {
 protected:
  std::string Group(bool v6) const { return v6 ? kGroup6 : kGroup4; }
  // The text a host is known by to the other hosts.
  std::string Host(int i, bool v6, int seen_from = 1) {
    return v6 ? R().LinkLocal(i) + "%" + R().IfName(seen_from) : R().IPv4(i);
  }

  // Every group datagram a host receives from its start until Stop (and a
  // short quiet time after that).
  class Capture {
   public:
    Capture(Run& t, int i, bool v6) : task_(Start(t, i, v6, *stop_)) {}
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // Unblocks the host even when a failed check leaves the test early.
    ~Capture() { *stop_ = true; }
    std::vector<rig::Datagram> Stop() {
      *stop_ = true;
      return task_.Get();
    }

   private:
    static rig::Task<std::vector<rig::Datagram>> Start(Run& t, int i, bool v6, std::atomic<bool>& stop) {
      std::atomic<bool> ready{false};
      auto task = t.R().Async(i, [&t, i, v6, &stop, &ready] {
        rig::Socket s(v6, kPort);
        s.Join(t.Group(v6), t.R().IfIndex(i));
        ready = true;
        std::vector<rig::Datagram> got;
        while (!stop)
          if (auto d = s.Receive(20ms)) got.push_back(std::move(*d));
        auto rest = s.Drain(100ms);
        got.insert(got.end(), rest.begin(), rest.end());
        return got;
      });
      EXPECT_TRUE(rig::WaitFor([&] { return ready.load(); }));
      return task;
    }
    // Declared first: the host's loop reads it until the task is joined.
    std::unique_ptr<std::atomic<bool>> stop_ = std::make_unique<std::atomic<bool>>(false);
    rig::Task<std::vector<rig::Datagram>> task_;
  };

  // Another engine announcing from host i until stopped.
  rig::Task<Result<std::vector<Discovered>>> Peer(int i, bool v6, std::string payload, StopChan stop) {
    Settings s;
    s.IPVersion = v6 ? IPv6 : IPv4;
    s.Payload = rig::Bytes(payload);
    s.Delay = 50ms;
    s.TimeLimit = 10s;
    s.StopChan = stop;
    return R().Async(i, [s] { return Discover(s); });
  }

  // Engines announcing "peer I" from hosts first..last until stopped.
  class Peers {
   public:
    Peers(Run& t, int first, int last) {
      for (int i = first; i <= last; ++i) {
        stops_.push_back(StopChan::Make());
        tasks_.push_back(t.Peer(i, false, "peer " + std::to_string(i), stops_.back()));
      }
    }
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;
    ~Peers() { Stop(); }
    void Stop() {
      for (const auto& st : stops_) st.Close();
      tasks_.clear();
    }

   private:
    std::vector<StopChan> stops_;
    std::vector<rig::Task<Result<std::vector<Discovered>>>> tasks_;
  };
};

// Settings whose announcements are numbered: prefix and how many came
// before, counted in calls.
Settings Numbered(std::atomic<int>& calls, const std::string& prefix) {
  Settings s;
  s.PayloadFunc = [&calls, prefix] { return rig::Bytes(prefix + std::to_string(calls++)); };
  return s;
}

// The payloads of the datagrams from src, in order.
std::vector<std::string> PayloadsFrom(const std::vector<rig::Datagram>& wire, const std::string& src) {
  std::vector<std::string> out;
  for (const auto& d : wire)
    if (d.src == src) out.push_back(rig::Text(d.payload));
  return out;
}

// How many datagrams came from src; each must be an announcement of
// payload as a run sends it: both ports the run's, to the group, TTL 2.
int AnnouncementsFrom(const std::vector<rig::Datagram>& wire, const std::string& src, const std::string& payload,
                      const std::string& group) {
  int n = 0;
  for (const auto& d : wire) {
    if (d.src != src) continue;
    ++n;
    EXPECT_EQ(rig::Text(d.payload), payload);
    EXPECT_EQ(d.src_port, kPort);
    EXPECT_EQ(d.dst, group);
    EXPECT_EQ(d.ttl, 2);
  }
  return n;
}

std::map<std::string, std::string> AsMap(const std::vector<Discovered>& v) {
  std::map<std::string, std::string> m;
  for (const auto& d : v) EXPECT_TRUE(m.emplace(d.Address, rig::Text(d.Payload)).second) << d.Address;
  return m;
}


// ---- runs between hosts ---------------------------------------------------

// Alike runs: host 1 runs with the case's settings, host 2 runs another
// engine, host 3 captures the group. Each checks the result, what host 1 put
// on the wire, Notify, and that the caller's Settings is untouched.
TEST_F(Run, HearsItsPeersAndAnnouncesAsTold) {
  RIG_NEEDS_MULTICAST();
  struct Case {
    const char* name;
    bool v6, allow_self, disable_broadcast;
  };
  for (const Case& c : {Case{"IPv4", false, false, false}, Case{"IPv6", true, false, false},
                        Case{"IPv4 allow self", false, true, false}, Case{"IPv6 allow self", true, true, false},
                        Case{"IPv4 listen only", false, false, true}, Case{"IPv6 listen only", true, false, true}}) {
    SCOPED_TRACE(c.name);
    Capture capture(*this, 3, c.v6);
    const StopChan peer_stop = StopChan::Make();
    auto peer = Peer(2, c.v6, "from 2", peer_stop);

    NotifyLog seen;
    Settings s;
    s.IPVersion = c.v6 ? IPv6 : 0;
    s.Payload = rig::Bytes("from 1");
    s.Delay = 50ms;
    s.TimeLimit = 500ms;
    s.AllowSelf = c.allow_self;
    s.DisableBroadcast = c.disable_broadcast;
    s.Notify = seen.Notify();
    const Settings before = s;
    auto r = R().In(1, [&] { return Discover(s); });
    seen.over = true;
    peer_stop.Close();
    const auto peer_result = peer.Get();
    const auto wire = capture.Stop();

    ASSERT_FALSE(r.err) << r.err.Text();
    std::map<std::string, std::string> want = {{Host(2, c.v6), "from 2"}};
    if (c.allow_self) want[Host(1, c.v6)] = "from 1";
    EXPECT_EQ(AsMap(r.value), want);

    // The peer heard host 1 unless host 1 only listened.
    ASSERT_FALSE(peer_result.err) << peer_result.err.Text();
    EXPECT_EQ(AsMap(peer_result.value).count(Host(1, c.v6, 2)), c.disable_broadcast ? 0u : 1u);

    const int from1 = AnnouncementsFrom(wire, c.v6 ? R().LinkLocal(1) : R().IPv4(1), "from 1", Group(c.v6));
    if (c.disable_broadcast)
      EXPECT_EQ(from1, 0);
    else
      EXPECT_GE(from1, 5);  // at once, about every 50 ms for 500 ms, and last

    {
      std::lock_guard lk(seen.mu);
      EXPECT_GE(seen.all.size(), want.size());
      for (const auto& d : seen.all) EXPECT_TRUE(want.contains(d.Address)) << d.Address;
    }
    EXPECT_EQ(seen.late, 0);

    EXPECT_EQ(s.Port, before.Port);
    EXPECT_EQ(s.MulticastAddress, before.MulticastAddress);
    EXPECT_EQ(s.IPVersion, before.IPVersion);
    EXPECT_EQ(s.Payload, before.Payload);
    EXPECT_EQ(s.Delay, before.Delay);
    EXPECT_EQ(s.TimeLimit, before.TimeLimit);
    EXPECT_FALSE(s.StopChan);
    EXPECT_EQ(s.portNum, 0);
    EXPECT_TRUE(s.multicastAddressNumbers.empty());
  }
}

// No Settings at all: group, port kPort, "hi" once a second for about ten
// seconds, own datagrams dropped.
TEST_F(Run, WithoutSettingsEveryDefaultApplies) {
  RIG_NEEDS_MULTICAST();
  Capture capture(*this, 3, false);
  const StopChan peer_stop = StopChan::Make();
  auto peer = Peer(2, false, "from 2", peer_stop);
  const auto t0 = Clock::now();
  auto r = R().In(1, [] { return Discover(); });
  const auto took = Clock::now() - t0;
  peer_stop.Close();
  (void)peer.Get();
  const auto wire = capture.Stop();

  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(AsMap(r.value), (std::map<std::string, std::string>{{R().IPv4(2), "from 2"}}));
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 12s);
  const int from1 = AnnouncementsFrom(wire, R().IPv4(1), "hi", kGroup4);
  // At once, after each of the ten ticks but the last, and a final one.
  EXPECT_GE(from1, 10);
  EXPECT_LE(from1, 12);
}

TEST_F(Run, WithALimitReturnsExactlyThatManyHostsEarly) {
  RIG_NEEDS_MULTICAST();
  Peers peers(*this, 2, 6);
  Settings s;
  s.Limit = 3;
  s.Delay = 50ms;
  s.TimeLimit = 5s;
  const auto t0 = Clock::now();
  auto r = R().In(1, [&] { return Discover(s); });
  const auto took = Clock::now() - t0;
  peers.Stop();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.size(), 3u);
  for (const auto& [host, payload] : AsMap(r.value)) {
    const int i = std::stoi(host.substr(host.rfind('.') + 1));
    EXPECT_TRUE(i >= 2 && i <= 6) << host;
    EXPECT_EQ(payload, "peer " + std::to_string(i));
  }
  EXPECT_LT(took, 4s);
}

// A stop signal during a wait ends the run right after it, with one final
// announcement: Delay is long, so only the first and the final one go out.
TEST_F(Run, AStopSignalEndsTheRunAfterTheCurrentWait) {
  RIG_NEEDS_MULTICAST();
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "sent");
    Capture capture(*this, 2, false);
    std::atomic<int> calls{0};
    Settings s = Numbered(calls, "n");
    s.Delay = 2s;
    s.TimeLimit = -1ns;
    s.StopChan = StopChan::Make();
    auto run = R().Async(1, [&] { return Discover(s); });
    ASSERT_TRUE(rig::WaitFor([&] { return calls == 1; }));
    std::this_thread::sleep_for(100ms);
    const auto stopped = Clock::now();
    if (close)
      s.StopChan.Close();
    else
      EXPECT_TRUE(s.StopChan.Send());
    auto r = run.Get();
    const auto ended = Clock::now();
    const auto wire = capture.Stop();
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_LT(ended - stopped, 1s);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(PayloadsFrom(wire, R().IPv4(1)), (std::vector<std::string>{"n0", "n1"}));
    if (wire.size() == 2) {
      EXPECT_GE(wire[1].at, stopped);
    }
  }
}

// PayloadFunc is called before every announcement, the final one included,
// and its result is what goes out; Payload never does.
TEST_F(Run, PayloadFuncMakesEveryAnnouncement) {
  RIG_NEEDS_MULTICAST();
  struct Case {
    const char* name;
    Duration delay, time_limit;
    bool disable_broadcast;
    int calls;  // -1: as many as went out, at least 4
  };
  for (const Case& c : {Case{"time limit shorter than delay", 300ms, 100ms, false, 2},
                        Case{"several ticks", 50ms, 300ms, false, -1},
                        Case{"listen only", 50ms, 200ms, true, 0}}) {
    SCOPED_TRACE(c.name);
    Capture capture(*this, 2, false);
    std::atomic<int> calls{0};
    Settings s = Numbered(calls, "c");
    s.Delay = c.delay;
    s.TimeLimit = c.time_limit;
    s.DisableBroadcast = c.disable_broadcast;
    s.Payload = rig::Bytes("never");
    const auto t0 = Clock::now();
    auto r = R().In(1, [&] { return Discover(s); });
    const auto took = Clock::now() - t0;
    const auto wire = capture.Stop();
    ASSERT_FALSE(r.err) << r.err.Text();
    // Even a time limit shorter than Delay waits one full tick.
    EXPECT_GE(took, std::max(c.delay, c.time_limit));
    std::vector<std::string> want;
    for (int i = 0; i < calls; ++i) want.push_back("c" + std::to_string(i));
    EXPECT_EQ(PayloadsFrom(wire, R().IPv4(1)), want);
    if (c.calls >= 0)
      EXPECT_EQ(calls, c.calls);
    else
      EXPECT_GE(calls, 4);
  }
}

// Later announcements of a known host are reported but do not replace its
// first payload.
TEST_F(Run, TheFirstPayloadOfAHostStays) {
  RIG_NEEDS_MULTICAST();
  NotifyLog seen;
  Settings s;
  s.Delay = 50ms;
  s.TimeLimit = -1ns;
  s.StopChan = StopChan::Make();
  s.Notify = seen.Notify();
  auto run = R().Async(1, [&] { return Discover(s); });
  // Both sockets of the run have joined: the sending one and the listener's.
  ASSERT_TRUE(R().In(1, [&] { return rig::WaitFor([&] { return rig::GroupUsers(kGroup4, R().IfName(1)) == 2; }); }));
  R().In(2, [&] {
    rig::Socket sock(false, kPort);
    sock.SetMulticast(R().IfIndex(2), 2);
    const std::vector<std::string> payloads = {"first", "second", "third"};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_TRUE(sock.SendTo(kGroup4, kPort, payloads[i]));
      EXPECT_TRUE(rig::WaitFor([&] { return seen.Count() == i + 1; }));
    }
  });
  s.StopChan.Close();
  auto r = run.Get();
  seen.over = true;
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(AsMap(r.value), (std::map<std::string, std::string>{{R().IPv4(2), "first"}}));
  std::lock_guard lk(seen.mu);
  std::vector<std::string> reported;
  for (const auto& d : seen.all) reported.push_back(d.Address + " " + rig::Text(d.Payload));
  const std::string h2 = R().IPv4(2) + " ";
  EXPECT_EQ(reported, (std::vector<std::string>{h2 + "first", h2 + "second", h2 + "third"}));
}

// Runs that cannot start return their error, open nothing, start no
// listener and send nothing.
TEST_F(Run, ARunThatCannotStartOpensNothing) {
  RIG_NEEDS_MULTICAST();
  struct Case {
    const char* name;
    Settings s;
    std::string text;  // empty: any text
    bool lonely = false;
    bool hold_port = false;
  };
  auto with = [](auto f) {
    Settings s;
    s.Delay = 50ms;
    s.TimeLimit = 300ms;
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"bad address", with([](Settings& s) { s.MulticastAddress = "example.com"; }),
       "Multicast Address example.com could not be converted to an IP"},
      {"bad port", with([](Settings& s) { s.Port = "abc"; }), ""},
      {"negative delay", with([](Settings& s) { s.Delay = -50ms; }), ""},
      {"no network for the version", with([](Settings& s) { s.IPVersion = 5; }), ""},
      {"port held", with([](Settings&) {}), "", false, true},
      {"port held, IPv6", with([](Settings& s) { s.IPVersion = IPv6; }), "", false, true},
      {"no broadcast interface", with([](Settings&) {}), "no multicast interface found", true},
      {"no broadcast interface, IPv6", with([](Settings& s) { s.IPVersion = IPv6; }),
       "no multicast interface found", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool v6 = c.s.IPVersion != 0 && c.s.IPVersion != IPv4;
    Capture capture(*this, 2, v6);
    NotifyLog seen;
    Settings s = c.s;
    s.Notify = seen.Notify();
    auto attempt = [&] {
      std::optional<rig::Socket> holder;
      if (c.hold_port) holder.emplace(v6, kPort, /*reuse=*/false);
      const auto threads = rig::ThreadCount();
      const auto fds = rig::FdCount();
      auto r = Discover(s);
      EXPECT_TRUE(rig::ThreadsAtMost(threads)) << rig::ThreadCount() << " threads, " << threads << " before";
      EXPECT_EQ(rig::FdCount(), fds);
      EXPECT_EQ(rig::UdpSockets(kPort, v6), c.hold_port ? 1 : 0);
      return r;
    };
    auto r = c.lonely ? rig::In(R().Lonely(), attempt) : R().In(1, attempt);
    const auto wire = capture.Stop();
    ASSERT_TRUE(r.err);
    if (!c.text.empty()) {
      EXPECT_EQ(r.err.Text(), c.text);
    }
    EXPECT_FALSE(r.err.Text().empty());
    EXPECT_TRUE(r.value.empty());
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(seen.Count(), 0u);
  }
}

// A process that repeats runs, as the survey application does, keeps no
// listener, thread or descriptor of an earlier run, and no Notify comes
// after its run has returned, whether the host hears nothing or a chatty
// peer.
TEST_F(Run, RepeatedRunsLeaveNothingBehind) {
  RIG_NEEDS_MULTICAST();
  struct Case {
    const char* name;
    bool chatty_peer;
    int runs;
  };
  for (const Case& c : {Case{"quiet", false, 50}, Case{"chatty peer", true, 20}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop_peer{false};
    std::optional<rig::Task<void>> peer;
    if (c.chatty_peer) {
      peer.emplace(R().Async(2, [&] {
        rig::Socket sock(false, kPort);
        sock.SetMulticast(R().IfIndex(2), 2);
        while (!stop_peer) {
          sock.SendTo(kGroup4, kPort, "chatty");
          std::this_thread::sleep_for(1ms);
        }
      }));
    }
    std::atomic<int> late{0};
    std::atomic<int> heard{0};
    R().In(1, [&] {
      auto once = [&] {
        auto returned = std::make_shared<std::atomic<bool>>(false);
        Settings s;
        s.Delay = 20ms;
        s.TimeLimit = 100ms;
        s.Notify = [&, returned](const Discovered&) {
          if (*returned) ++late;
          ++heard;
        };
        auto r = Discover(s);
        *returned = true;
        EXPECT_FALSE(r.err) << r.err.Text();
      };
      once();  // lets any lazily made process-wide state exist first
      const auto threads = rig::ThreadCount();
      const auto fds = rig::FdCount();
      for (int i = 0; i < c.runs; ++i) {
        once();
        EXPECT_TRUE(rig::ThreadsAtMost(threads)) << rig::ThreadCount() << " threads after run " << i << ", " << threads << " before";
        EXPECT_LE(rig::FdCount(), fds) << "after run " << i;
        EXPECT_EQ(rig::UdpSockets(kPort, false), 0) << "after run " << i;
      }
    });
    if (c.chatty_peer) {
      // Late calls would come now, while the peer still talks.
      std::this_thread::sleep_for(200ms);
      stop_peer = true;
      peer.reset();
      EXPECT_GT(heard, 0);
    }
    EXPECT_EQ(late, 0);
  }
}

// However large the period, the next tick never wraps into the past: a run
// with a Delay near the clock's range announces at once and, after the stop
// signal, a final time; nothing in between. A huge time limit is no limit.
TEST_F(Run, NoDurationMakesARunSendFasterThanItsPeriod) {
  RIG_NEEDS_MULTICAST();
  constexpr auto kMax = Duration::max();
  struct Case {
    const char* name;
    Duration delay, time_limit;
    int most;  // announcements in the case's 400 ms, the final one included
  };
  for (const Case& c : {
           Case{"largest Delay", kMax, 10ms, 2},
           Case{"largest Delay but one", kMax - 1ns, 10ms, 2},
           Case{"send_interval 9223372036854 ms", std::chrono::milliseconds(9223372036854), 10ms, 2},
           Case{"half the range", Duration(std::int64_t{1} << 62), 10ms, 2},
           Case{"largest time limit", 100ms, kMax, 2 + 4 + 1},
           Case{"largest both", kMax, kMax, 2},
       }) {
    SCOPED_TRACE(c.name);
    Capture capture(*this, 2, false);
    std::atomic<int> calls{0};
    Settings s = Numbered(calls, "n");
    s.Delay = c.delay;
    s.TimeLimit = c.time_limit;
    s.StopChan = StopChan::Make();
    auto run = R().Async(1, [&] { return Discover(s); });
    ASSERT_TRUE(rig::WaitFor([&] { return calls >= 1; }));
    std::this_thread::sleep_for(400ms);
    s.StopChan.Close();
    auto r = run.Get();
    const auto wire = capture.Stop();
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(PayloadsFrom(wire, R().IPv4(1)).size(), static_cast<std::size_t>(calls.load()));
    EXPECT_GE(calls, 2);
    EXPECT_LE(calls, c.most);
  }
}

// Every announcement that does not go out is reported on the caller's task
// with its interface and the system's error; the run goes on and still
// returns what it heard. A hook that throws ends the run with its error.
TEST_F(Run, EveryFailedSendIsReported) {
  RIG_NEEDS_MULTICAST();
  const StopChan peer_stop = StopChan::Make();
  auto peer = Peer(2, false, "from 2", peer_stop);
  struct Failure {
    std::string iface;
    int err;
    std::thread::id on;
  };
  std::vector<Failure> failures;
  int announcements = 0;
  Bytes payload(70000, 'x');
  Settings s;
  s.Delay = 50ms;
  s.TimeLimit = 500ms;
  s.PayloadFunc = [&] {
    ++announcements;
    return payload;
  };
  s.OnSendError = [&](const SendFailure& f) {
    failures.push_back({f.Interface, f.Err.Errno(), std::this_thread::get_id()});
  };
  auto r = R().In(1, [&] { return std::pair(Discover(s), std::this_thread::get_id()); });
  ASSERT_FALSE(r.first.err) << r.first.err.Text();
  EXPECT_EQ(AsMap(r.first.value), (std::map<std::string, std::string>{{R().IPv4(2), "from 2"}}));
  // One per announcement and interface: none is folded into another.
  EXPECT_GE(announcements, 2);
  EXPECT_EQ(failures.size(), static_cast<std::size_t>(announcements));
  for (const Failure& f : failures) {
    EXPECT_EQ(f.iface, R().IfName(1));
    EXPECT_EQ(f.err, EMSGSIZE);
    EXPECT_EQ(f.on, r.second);
  }

  // A payload that fits is never reported.
  payload = rig::Bytes("fits");
  failures.clear();
  EXPECT_FALSE(R().In(1, [&] { return Discover(s); }).err);
  EXPECT_TRUE(failures.empty());

  payload = Bytes(70000, 'x');
  s.OnSendError = [](const SendFailure&) { throw std::runtime_error("full"); };
  auto thrown = R().In(1, [&] { return Discover(s); });
  EXPECT_EQ(thrown.err.Text(), "OnSendError failed: full");
  peer_stop.Close();
  (void)peer.Get();
}

// What the budget refused reaches OnDropped once, on the caller's task,
// after the run; a run that refused nothing never calls it.
TEST_F(Run, WhatTheBudgetDroppedIsReportedOnce) {
  RIG_NEEDS_MULTICAST();
  Peers peers(*this, 2, 4);
  struct Case {
    const char* name;
    std::size_t max_hosts;
    std::size_t hosts, dropped_hosts;
  };
  for (const Case& c : {Case{"room for all", 0, 3, 0}, Case{"room for one", 1, 1, 2}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<Dropped, std::thread::id>> calls;
    NotifyLog seen;
    Settings s;
    s.Delay = 50ms;
    s.TimeLimit = 500ms;
    s.MaxHosts = c.max_hosts;
    s.Notify = seen.Notify();
    s.OnDropped = [&](const Dropped& d) { calls.emplace_back(d, std::this_thread::get_id()); };
    auto r = R().In(1, [&] { return std::pair(Discover(s), std::this_thread::get_id()); });
    ASSERT_FALSE(r.first.err) << r.first.err.Text();
    EXPECT_EQ(r.first.value.size(), c.hosts);
    {
      std::lock_guard lk(seen.mu);
      std::set<std::string> notified;
      for (const auto& d : seen.all) notified.insert(d.Address);
      EXPECT_EQ(notified.size(), c.hosts);
    }
    if (c.dropped_hosts == 0) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    const Dropped& d = calls[0].first;
    EXPECT_EQ(calls[0].second, r.second);
    EXPECT_EQ(d.hosts, c.dropped_hosts);
    EXPECT_GE(d.datagrams, d.hosts);
    EXPECT_EQ(d.bytes, d.datagrams * std::string("peer 2").size());
  }
}

// A node whose address changes or goes away during a run hears its own
// announcements from an address it did not have at the start, or from
// 0.0.0.0; neither is a peer. Its peers are all it returns.
TEST_F(Run, ANodeWhoseAddressChangesNeverCountsItself) {
  RIG_NEEDS_MULTICAST();
  const std::string dev = R().IfName(1);
  const std::string a = R().IPv4(1) + "/16";
  const std::string b = "10.201.200.1/16", c2 = "10.201.201.1/16";
  struct Case {
    const char* name;
    std::vector<std::string> changes;  // command lines, each once the node announced after the last
    std::string restore;
    std::size_t sources;  // the node's source addresses a peer sees
  };
  const std::vector<Case> cases = {
      {"changed", {"ip addr add " + b + " dev " + dev + " && ip addr del " + a + " dev " + dev},
       "ip addr flush dev " + dev + " scope global && ip addr add " + a + " dev " + dev, 2},
      {"changed twice",
       {"ip addr add " + b + " dev " + dev + " && ip addr del " + a + " dev " + dev,
        "ip addr add " + c2 + " dev " + dev + " && ip addr del " + b + " dev " + dev},
       "ip addr flush dev " + dev + " scope global && ip addr add " + a + " dev " + dev, 3},
      {"removed", {"ip -4 addr flush dev " + dev}, "ip addr add " + a + " dev " + dev, 1},
  };
  // Else deleting the first address of the subnet takes the added one with it.
  R().Exec(1, "sysctl -qw net.ipv4.conf." + dev + ".promote_secondaries=1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers(*this, 2, 3);
    Capture capture(*this, 4, false);
    NotifyLog seen;
    // Paced by the node's own announcements, not by the clock: each change
    // waits until the node has announced a few times since the last one, so
    // a loaded machine cannot leave an address unused on the wire.
    std::atomic<int> announced{0};
    const auto announcedAgain = [&announced] {
      const int from = announced.load();
      return rig::WaitFor([&] { return announced.load() >= from + 3; }, 20000ms);
    };
    const StopChan stop = StopChan::Make();
    Settings s;
    s.Delay = 30ms;
    s.TimeLimit = 60s;
    s.StopChan = stop;
    s.PayloadFunc = [&announced] {
      ++announced;
      return rig::Bytes("node 1");
    };
    s.Notify = seen.Notify();
    auto run = R().Async(1, [&] { return Discover(s); });
    EXPECT_TRUE(rig::WaitFor(
        [&] {
          std::lock_guard lk(seen.mu);
          std::set<std::string> from;
          for (const auto& d : seen.all) from.insert(d.Address);
          return from.size() >= 2;
        },
        20000ms))
        << "the node never heard both peers";
    for (const std::string& change : c.changes) {
      R().Exec(1, change);
      EXPECT_TRUE(announcedAgain()) << "the node stopped announcing after: " << change;
    }
    stop.Close();
    auto r = run.Get();
    R().Exec(1, c.restore);
    peers.Stop();
    const auto wire = capture.Stop();
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(AsMap(r.value), (std::map<std::string, std::string>{{R().IPv4(2), "peer 2"}, {R().IPv4(3), "peer 3"}}));
    {
      std::lock_guard lk(seen.mu);
      for (const auto& d : seen.all) EXPECT_NE(rig::Text(d.Payload), "node 1") << d.Address;
    }
    // The node did announce from the addresses it had after each change.
    std::set<std::string> from_node;
    for (const auto& d : wire)
      if (rig::Text(d.payload) == "node 1") from_node.insert(d.src);
    EXPECT_EQ(from_node.size(), c.sources) << "a change never showed on the wire";
  }
}

// Bytes waiting on the sockets bound to the group's port in the calling
// thread's namespace (the largest queue).
long QueuedOnPort() {
  std::ifstream in("/proc/thread-self/net/udp");
  std::string line;
  std::getline(in, line);
  long most = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string slot, local, remote, state, queues;
    ls >> slot >> local >> remote >> state >> queues;
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", kPort);
    if (!local.ends_with(port)) continue;
    most = std::max(most, std::stol(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return most;
}

// A listener that fell behind (here: held in Notify) when its run is over
// still takes in the announcements that arrived during the run.
TEST_F(Run, AnnouncementsQueuedWhenTheRunEndsAreStillHeard) {
  RIG_NEEDS_MULTICAST();
  std::atomic<int> calls{0};
  std::atomic<bool> holding{false};
  NotifyLog seen;
  auto record = seen.Notify();
  Settings s;
  // Only the first and the final announcement, so the second PayloadFunc
  // call tells that the run has been stopped.
  s.Delay = 1h;
  s.TimeLimit = -1ns;
  s.StopChan = StopChan::Make();
  s.PayloadFunc = [&] {
    ++calls;
    return rig::Bytes("node 1");
  };
  s.Notify = [&](const Discovered& d) {
    if (!holding.exchange(true)) {
      // Holds the listener until the run is over.
      EXPECT_TRUE(rig::WaitFor([&] { return calls == 2; }, 10s));
    }
    record(d);
  };
  auto run = R().Async(1, [&] { return Discover(s); });
  ASSERT_TRUE(R().In(1, [&] { return rig::WaitFor([&] { return rig::GroupUsers(kGroup4, R().IfName(1)) == 2; }); }));
  auto send = [&](int i) {
    R().In(i, [&] {
      rig::Socket sock(false, 0);
      sock.SetMulticast(R().IfIndex(i), 2);
      EXPECT_TRUE(sock.SendTo(kGroup4, kPort, "peer " + std::to_string(i)));
    });
  };
  send(2);
  ASSERT_TRUE(rig::WaitFor([&] { return holding.load(); }));
  long queued = 0;
  for (int i = 3; i <= 5; ++i) {
    send(i);
    ASSERT_TRUE(R().In(1, [&] { return rig::WaitFor([&] { return QueuedOnPort() > queued; }); })) << "host " << i;
    queued = R().In(1, QueuedOnPort);
  }
  s.StopChan.Close();
  auto r = run.Get();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(AsMap(r.value), (std::map<std::string, std::string>{{R().IPv4(2), "peer 2"},
                                                                 {R().IPv4(3), "peer 3"},
                                                                 {R().IPv4(4), "peer 4"},
                                                                 {R().IPv4(5), "peer 5"}}));
  EXPECT_EQ(seen.Count(), 4u);
}

// The sending socket is never read: datagrams that reach it must not pile
// up in its receive buffer while the listener takes its own copies.
TEST_F(Run, TheSendingSocketHoldsNoDatagrams) {
  RIG_NEEDS_MULTICAST();
  std::atomic<bool> flooded{false};
  auto run = R().Async(1, [&] {
    Settings s;
    s.Delay = 50ms;
    s.TimeLimit = 800ms;
    return Discover(s);
  });
  // Both sockets of the run must exist and have joined before the flood.
  ASSERT_TRUE(R().In(1, [&] { return rig::WaitFor([&] { return rig::GroupUsers(kGroup4, R().IfName(1)) >= 2; }); }));
  R().In(2, [&] {
    rig::Socket sock(false, 0);
    sock.SetMulticast(R().IfIndex(2), 2);
    for (int i = 0; i < 300; ++i) sock.SendTo(kGroup4, kPort, std::string(100, 'x'));
    flooded = true;
  });
  // Each held datagram costs a kernel buffer of about a kilobyte; the
  // listener drains its own socket as fast as they come.
  std::this_thread::sleep_for(300ms);
  const long queued = R().In(1, QueuedOnPort);
  EXPECT_TRUE(flooded);
  EXPECT_LT(queued, 16 * 1024) << "bytes waiting on a socket bound to the group's port";
  auto r = run.Get();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(AsMap(r.value).count(R().IPv4(2)), 1u);
}

}  // namespace
}  // namespace discovery
