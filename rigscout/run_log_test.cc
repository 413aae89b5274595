/*
 * Checks the exact lines a RunLog and the buffer notice write for made-up traffic. Each test
 * captures descriptor 2, feeds events in, and compares the line bodies with the texts and counts
 * that follow from the budgets. The expected sums are mostly built from the RunLog constants, so
 * they follow a change of budget, though some are plain numbers. The tests of the buffer notice
 * and of failed joins rely on state that lasts for the process, so they need it untouched when
 * they start.
 */
#include "run_log.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger.h"
#include "peers.h"
#include "scan.h"
#include "scan_test_util.h"
#include "test_util.h"

namespace rigscout {
namespace {

using namespace testing;  // bodies, Capture, hostN, peer

// The engine says at every scan that the buffer is small; the log says it
// once per process, with the figures, however many scans and threads ask.
TEST(ScanBufferNotice, SmallReceiveBufferLoggedOncePerProcess) {
  // The notice can be said only once per process, so this test fails if something earlier in the
  // same process has already set it off.
  auto s = scanSettings({"net.yaml", 2, 150}, "camera-3");
  ASSERT_TRUE(s.OnSmallReceiveBuffer);
  Capture err(2);
  // Both threads pass the same figures, so the expected line is the same whichever of them wins.
  std::thread other([&] { s.OnSmallReceiveBuffer(1048576, 212992); });
  s.OnSmallReceiveBuffer(1048576, 212992);
  other.join();
  // New settings and another size still add no line: the flag belongs to the process, not to the
  // settings or the figures.
  scanSettings({"net.yaml", 2, 150}, "camera-3").OnSmallReceiveBuffer(1048576, 4096);
  EXPECT_EQ(bodies(err.Take()),
            std::vector<std::string>{"Receive buffer of 212992 bytes, 1048576 asked: "
                                     "net.core.rmem_max caps it; a burst of announcements may "
                                     "be dropped"});
}

TEST(ScanNotify, LogsTheDiscoveredText) {
  Capture err(2);
  notify(peer("fe80::2%rig1", "camera-2"));
  EXPECT_EQ(bodies(err.Take()), std::vector<std::string>{"address: fe80::2%rig1, payload: camera-2"});
}

// The payload holds a newline followed by text shaped like a log line of its own. It must stay
// inside one body, with the newline, the escape byte and the lone 0x9b byte spelled out.
TEST(ScanNotify, ForgedLinesAndEscapesAreShownEscaped) {
  Capture err(2);
  notify(peer("10.0.0.9", "x\n2026/12/20 10:00:00 Found 6 other computers\x1b[31m\x9b"));
  EXPECT_EQ(bodies(err.Take()),
            std::vector<std::string>{"address: 10.0.0.9, payload: x\\n2026/12/20 10:00:00 Found 6 other "
                                     "computers\\x1b[31m\\x9b"});
}

// With six hosts sending ten times, 60 datagrams give 6 first lines and 16 repeats; the other 38,
// of 9 bytes each, are summed up as 342 bytes. In the flood, 476 of the 1500 hosts find no room,
// and 1040 of 4500 datagrams are logged.
TEST(ScanRunLog, FirstDatagramOfEachHostThenASmallBudgetOfRepeats) {
  struct Case {
    const char* name;
    int hosts, perHost;
    size_t payload;
    size_t wantLines;        // datagram lines
    std::string wantSummary;  // the last line, empty: none
  };
  const std::string big = "Not logged in this scan: ";
  const std::vector<Case> cases = {
      {"one datagram each", 6, 1, 9, 6, ""},
      {"a rig announcing ten times", 6, 10, 9, 6 + RunLog::kRepeatLines,
       big + std::to_string(60 - 6 - RunLog::kRepeatLines) + " more datagrams (" +
           std::to_string((60 - 6 - RunLog::kRepeatLines) * 9) + " bytes)"},
      {"250 nodes", 250, 2, 9, 250 + RunLog::kRepeatLines,
       big + std::to_string(250 - RunLog::kRepeatLines) + " more datagrams (" +
           std::to_string((250 - RunLog::kRepeatLines) * 9) + " bytes)"},
      // More hosts than the engine keeps, each with the largest datagram.
      {"flood", 1500, 3, 65507, RunLog::kFirstLines + RunLog::kRepeatLines,
       big + std::to_string(4500 - RunLog::kFirstLines - RunLog::kRepeatLines) + " more datagrams (" +
           std::to_string((4500 - RunLog::kFirstLines - RunLog::kRepeatLines) * 65507ull) + " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog log;
    Capture err(2);
    // Rounds are the outer loop, so each host's first datagram comes before any repeat. The check
    // of line h against host h below depends on that order. The payload's fixed part is 8 bytes,
    // so c.payload must be at least 8.
    for (int round = 0; round < c.perHost; ++round)
      for (int h = 0; h < c.hosts; ++h) log.Datagram(hostN(h, "camera-\n" + std::string(c.payload - 8, 'z')));
    log.Finish();
    std::string text = err.Take();
    auto lines = bodies(text);
    std::string summary;
    // The summary is taken off first, so that lines holds only datagram lines for the count.
    if (!lines.empty() && lines.back().starts_with("Not logged")) {
      summary = lines.back();
      lines.pop_back();
    }
    EXPECT_EQ(lines.size(), c.wantLines);
    EXPECT_EQ(summary, c.wantSummary);
    // Every host's first datagram, in arrival order, each line bounded.
    const size_t firsts = std::min<size_t>(c.hosts, RunLog::kFirstLines);
    for (size_t h = 0; h < firsts && h < lines.size(); ++h)
      ASSERT_TRUE(lines[h].starts_with("address: " + hostN(static_cast<int>(h), "").Address + ", payload: camera-\\nz"))
          << lines[h].substr(0, 80);
    // A payload of 65507 bytes must be cut to the shown length; 60 and 30 leave room for the words
    // and the address around it.
    for (const auto& l : lines) ASSERT_LE(l.size(), 60 + logger::kShownBytes + 30) << l.substr(0, 80);
    // At most 1041 lines can come out: 1024 firsts, 16 repeats and one summary.
    EXPECT_LE(text.size(), (RunLog::kFirstLines + RunLog::kRepeatLines + 1) * (20 + 60 + logger::kShownBytes + 30));
  }
}

// The totals hold however the threads interleave: 1600 datagrams less 1024 firsts and 16 repeats
// leave 560, at 6 bytes each 3360. The two ranges share hosts 400 to 799, which gives far more
// repeats than the budget takes.
TEST(ScanRunLog, ListenerAndAttemptAtOnce) {
  RunLog log;
  Capture err(2);
  auto feed = [&](int from) {
    for (int h = from; h < from + 800; ++h) log.Datagram(hostN(h, "camera"));
  };
  std::thread a(feed, 0), b(feed, 400);
  // Sent from a third thread while the feeds run: one of the 50 is logged and 49 are counted.
  for (int i = 0; i < 50; ++i) log.SendFailed({"rig1", discovery::Error("sendto: x", 90)});
  a.join();
  b.join();
  log.Finish();
  auto lines = bodies(err.Take());
  // 1200 hosts: 1024 first lines, then 16 of the 400 repeats and 160 new
  // hosts beyond the budget not logged; the send failure once.
  EXPECT_EQ(lines.size(), 1024u + 16u + 1u + 2u);
  // Searched for by count and not by position, since the line can fall anywhere among the datagram
  // lines.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Announcement failed on rig1: sendto: x"), 1);
  EXPECT_EQ(lines[lines.size() - 2], "Not logged in this scan: 560 more datagrams (3360 bytes)");
  EXPECT_EQ(lines.back(), "Not logged in this scan: 49 more failed announcements");
}

// Each tick sends six failures with four causes, as the oversized message counts once for its
// three interfaces. The errno loop then fills the last four of eight places, so "errno 5" and
// later are only counted. That makes 140 failures, 8 said and 132 left.
TEST(ScanRunLog, FailedAnnouncementsOncePerCauseAndTheBudgetsDrops) {
  RunLog log;
  Capture err(2);
  for (int tick = 0; tick < 20; ++tick) {
    // The literal is split after \x1b because a hex escape takes in every hex digit that follows,
    // the 3 included.
    for (const char* ifname : {"rig1", "rig2", "rig\x1b" "3"})
      log.SendFailed({ifname, discovery::Error("sendto: Message too long", EMSGSIZE)});
    log.SendFailed({"rig2", discovery::Error("sendto: Network is unreachable", ENETUNREACH)});
    log.SendFailed({"rig1", discovery::Error("no errno, one text")});
    log.SendFailed({"rig1", discovery::Error("no errno, another text")});
  }
  // Each code from 201 to 220 is a cause of its own; the text plays no part when an errno is set.
  for (int e = 1; e <= 20; ++e) log.SendFailed({"rig1", discovery::Error("errno " + std::to_string(e), 200 + e)});
  // An empty report must write nothing: the comparison with want covers the whole log.
  log.Dropped({});
  log.Dropped({2976, 3200, 209622400});
  log.Finish();
  const std::vector<std::string> want = {
      "Announcement failed on rig1: sendto: Message too long",
      "Announcement failed on rig2: sendto: Network is unreachable",
      "Announcement failed on rig1: no errno, one text",
      "Announcement failed on rig1: no errno, another text",
      "Announcement failed on rig1: errno 1",
      "Announcement failed on rig1: errno 2",
      "Announcement failed on rig1: errno 3",
      "Announcement failed on rig1: errno 4",
      "Budget of this scan full: dropped 2976 new hosts, 3200 datagrams, 209622400 bytes",
      "Not logged in this scan: " + std::to_string(20 * 6 + 20 - 8) + " more failed announcements",
  };
  EXPECT_EQ(bodies(err.Take()), want);
}

// Each scan reports 72 joins: 3 named ones and 69 numbered. The first scan logs 64 of them and
// counts 8. The later scans find those 64 already said and count the same 8 again, so 64 lines and
// 3 summaries come out. The set of said joins is shared by the process, so a join logged by an
// earlier test would shift these numbers.
TEST(ScanRunLog, AFailedJoinIsSaidOnceForTheProcessPerInterfaceAndCause) {
  Capture err(2);
  for (int scan = 0; scan < 3; ++scan) {
    // A new log for each scan shows that what was said is remembered outside the RunLog, while the
    // count starts at zero.
    RunLog log;
    log.JoinFailed({"veth\x1b" "1", discovery::Error("setsockopt MCAST_JOIN_GROUP veth1: No buffer space available", ENOBUFS)});
    log.JoinFailed({"veth2", discovery::Error("setsockopt MCAST_JOIN_GROUP veth2: No buffer space available", ENOBUFS)});
    log.JoinFailed({"veth2", discovery::Error("setsockopt MCAST_JOIN_GROUP veth2: No such device", ENODEV)});
    for (size_t k = 0; k < RunLog::kJoinCauses + 5; ++k)
      log.JoinFailed({"many" + std::to_string(k), discovery::Error("x", ENOBUFS)});
    log.Finish();
  }
  const auto lines = bodies(err.Take());
  // The order of lines is fixed too: the 64 joins come first, because the first scan's Finish
  // writes its summary after them.
  ASSERT_EQ(lines.size(), RunLog::kJoinCauses + 3u);  // each scan counts what it did not say
  EXPECT_EQ(lines[0], "Cannot join the group on veth\\x1b1, its peers are not heard: "
                      "setsockopt MCAST_JOIN_GROUP veth1: No buffer space available");
  EXPECT_EQ(lines[2], "Cannot join the group on veth2, its peers are not heard: "
                      "setsockopt MCAST_JOIN_GROUP veth2: No such device");
  // What was said once stays unsaid; what never fitted is counted at every scan.
  for (size_t i = RunLog::kJoinCauses; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "Not logged in this scan: 8 more failed group joins");
}

// An address whose payload changes keeps its first in the layout: said
// once per address (for up to kRepeatLines addresses), the rest counted.
TEST(ScanRunLog, ChangedPayloadWarnedOncePerAddress) {
  // The two named hosts use 2 of the 16 warnings, so 14 of the 20 numbered hosts are warned about
  // and 6 are counted.
  RunLog log;
  Capture err(2);
  for (int round = 0; round < 3; ++round) {
    log.Datagram(peer("10.0.0.9", round == 0 ? "camera-a" : round == 1 ? "camera-b" : "control-x"));
    log.Datagram(peer("10.0.0.8", "camera-same"));
  }
  // Same size, other bytes: a change too.
  log.Datagram(peer("10.0.0.8", "camera-samf"));
  // This round only sets the first payloads; the change comes with the next one.
  for (int h = 0; h < 20; ++h) log.Datagram(hostN(h, "camera-1"));
  for (int h = 0; h < 20; ++h) log.Datagram(hostN(h, "camera-2"));
  // A host that goes on changing is still one host.
  for (int h = 0; h < 20; ++h) log.Datagram(hostN(h, "camera-3"));
  log.Finish();
  auto lines = bodies(err.Take());
  std::vector<std::string> warnings;
  for (const auto& l : lines)
    if (l.starts_with("Warning: ")) warnings.push_back(l);
  ASSERT_EQ(warnings.size(), RunLog::kRepeatLines);
  EXPECT_EQ(warnings[0], "Warning: '10.0.0.9' sent another payload in this scan, 'camera-b'; its first one is kept");
  EXPECT_EQ(warnings[1], "Warning: '10.0.0.8' sent another payload in this scan, 'camera-samf'; its first one is kept");
  // Finish writes the count of changed hosts after that of datagrams, so it is the last line here.
  EXPECT_EQ(lines.back(), "Not logged in this scan: " + std::to_string(20 - (RunLog::kRepeatLines - 2)) +
                              " more hosts whose payload changed");
  EXPECT_FALSE(log.DroppedHosts());
}

// The five refusal counts are, in order, no seal, unknown key, bad tag, wrong address and
// unverified. 4000, 2 and 7 add up to 4009, and the two zero causes are left out of the text.
TEST(ScanRunLog, RefusalsInOneLineAndDroppedHostsFailTheScan) {
  RunLog log;
  Capture err(2);
  log.Refused({});
  log.Refused({4000, 0, 2, 7, 0});
  log.Dropped({0, 0, 0});
  EXPECT_FALSE(log.DroppedHosts());
  // The flag follows the count of hosts alone: this report does write a line, yet leaves
  // DroppedHosts false.
  log.Dropped({0, 3, 30});  // repeats of hosts already refused: no host lost
  EXPECT_FALSE(log.DroppedHosts());
  log.Dropped({1, 1, 10});
  EXPECT_TRUE(log.DroppedHosts());
  auto lines = bodies(err.Take());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Not from this rig in this scan: 4009 datagrams (4000 without a seal, 2 with a bad tag, "
                      "7 sealed for another address)");
}

// A keyed rig's announcements as an unkeyed node hears them: counted, never
// shown as payloads, and no peers, however many.
TEST(ScanRunLog, SealedAnnouncementsAreNoPeersOfAnUnkeyedNode) {
  const discovery::Bytes key(discovery::kKeyBytes, 7);
  auto ring = discovery::KeyRing::Make(key);
  ASSERT_FALSE(ring.err);
  // Only the low byte of n goes into the sealed address. That is enough here, since RunLog does
  // not open a payload; an unkeyed one only asks whether it is sealed.
  auto sealedFrom = [&](int n, const std::string& text) {
    discovery::Discovered d = hostN(n, "");
    d.Payload = ring.value->Seal({10, 201, 0, static_cast<std::uint8_t>(n)},
                                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return d;
  };
  struct Case {
    const char* name;
    int sealedHosts, plainHosts, rounds;
    std::string wantLine;  // empty: none
  };
  const Case cases[] = {
      {"plain peers alone", 0, 6, 2, ""},
      {"a keyed rig and one plain node", 6, 1, 3,
       "Heard 18 sealed announcements from 6 hosts of a keyed rig: not peers of this node, which has no key_file"},
      {"a flood of them", 1000, 0, 5,
       "Heard 5000 sealed announcements from 1000 hosts of a keyed rig: not peers of this node, which has no key_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag makes this log unkeyed, so sealed datagrams are counted apart and take none of the
    // line budgets.
    RunLog log(true);
    std::vector<discovery::Discovered> heard;
    Capture err(2);
    for (int r = 0; r < c.rounds; ++r) {
      for (int h = 0; h < c.sealedHosts; ++h) {
        auto d = sealedFrom(h, "camera-" + std::to_string(h));
        log.Datagram(d);
        // One entry per host, while the log sees each round: that is how 6 hosts over 3 rounds
        // become "18 sealed announcements from 6 hosts".
        if (r == 0) heard.push_back(d);
      }
      for (int h = 0; h < c.plainHosts; ++h) {
        // Numbers from 2000 on keep the plain hosts apart from the sealed ones, which go up to
        // 999.
        auto d = hostN(2000 + h, "camera-p");
        log.Datagram(d);
        if (r == 0) heard.push_back(d);
      }
    }
    // This call must fall within the capture: the "Heard ..." line comes from it, as Finish writes
    // no such line.
    auto peers = withoutSealed(heard, log.SealedDatagrams());
    log.Finish();
    auto lines = bodies(err.Take());
    EXPECT_EQ(peers.size(), static_cast<size_t>(c.plainHosts));
    for (const auto& p : peers) EXPECT_FALSE(isSealed(p.Payload));
    for (const auto& l : lines) EXPECT_EQ(l.find("rsk"), std::string::npos) << l;
    const auto said = std::count(lines.begin(), lines.end(), c.wantLine);
    EXPECT_EQ(said, c.wantLine.empty() ? 0 : 1);
  }
  // A keyed run's log takes whatever the engine accepted.
  RunLog keyed;
  Capture err(2);
  keyed.Datagram(sealedFrom(1, "camera-1"));
  EXPECT_EQ(bodies(err.Take()).size(), 1u);
}

// The hosts of the attempt before are news no longer while their first
// payload stays: a retrying node logs what changed, not the rig each time.
TEST(ScanRunLog, HostsHeardAsBeforeAreNotLoggedAgain) {
  RunLog first;
  Capture err1(2);
  for (int round = 0; round < 3; ++round)
    for (int h = 0; h < 4; ++h) first.Datagram(hostN(h, "camera-" + std::to_string(h)));
  first.Finish();
  // 12 datagrams from 4 hosts: 4 firsts and 8 repeats, which fit in the budget of 16, so Finish
  // adds no summary.
  EXPECT_EQ(bodies(err1.Take()).size(), 4u + 8u);
  // The second run gets a copy of what the first heard, as a retry would.
  RunLog second(false, std::make_shared<const RunLog::Firsts>(first.FirstPayloads()));
  Capture err2(2);
  for (int round = 0; round < 30; ++round) {
    for (int h = 0; h < 3; ++h) second.Datagram(hostN(h, "camera-" + std::to_string(h)));
    // Another payload than in the first run, but the same through this one, so it is logged as a
    // first datagram and brings no "sent another payload" warning.
    second.Datagram(hostN(3, "camera-changed"));
    second.Datagram(hostN(7, "camera-new"));
  }
  second.Finish();
  const auto lines = bodies(err2.Take());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "address: 10.201.0.3, payload: camera-changed");
  EXPECT_EQ(lines[1], "address: 10.201.0.7, payload: camera-new");
  for (const auto& l : lines) EXPECT_EQ(l.find("payload: camera-0"), std::string::npos) << l;
  // Only the datagrams of the two new ones are counted.
  EXPECT_EQ(lines.back(), "Not logged in this scan: " + std::to_string(60 - 2 - RunLog::kRepeatLines) + " more datagrams (" +
                              std::to_string(30 * 14 + 30 * 10 - 14 - 10 - 8 * 14 - 8 * 10) + " bytes)");
}

}  // namespace
}  // namespace rigscout
