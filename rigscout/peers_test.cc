/*
 * Pins down the layouts, verdicts and exact log text that come out of hand-made peer lists, with
 * no network involved. The classify and shared-identity tests capture the log and compare its
 * lines, while the decideLayout table compares the returned lines and also requires that nothing
 * was logged. Expected lines are mostly compared as whole vectors, so a missing, extra or
 * reordered line fails as well as a changed one.
 */
#include "peers.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger.h"
#include "scan_test_util.h"
#include "test_util.h"

namespace rigscout {
namespace {

using namespace testing;  // bodies, Capture, peer

// Mixes payloads that match a prefix with near misses in case, length and leading space, so that a
// looser comparison would add a camera or change the control node.
TEST(ScanClassify, PrefixesByteForByteControlFirst) {
  // The position numbers matter: the log prints them, and peers 2, 3, 6 and 7 use up a number
  // without getting a numbered line.
  const std::vector<discovery::Discovered> peers = {
      peer("10.0.0.1", "control"),         // 0
      peer("10.0.0.2", "camera"),          // 1
      peer("10.0.0.3", "Camera-x"),        // 2: case counts
      peer("10.0.0.4", "cam"),             // 3: too short
      peer("10.0.0.5", "controlcamera"),   // 4: control first
      peer("10.0.0.6", "camera-6\r"),      // 5
      peer("10.0.0.7", "contro"),          // 6
      peer("10.0.0.8", " camera"),         // 7
  };
  // Must exist before the call, since this overload of classify writes its lines before it
  // returns.
  Capture err(2);
  Netconfig nc = classify(peers);
  auto lines = bodies(err.Take());
  EXPECT_EQ(nc.Control, "10.0.0.5") << "the later control node in list order";
  ASSERT_EQ(nc.Camera.size(), 2u);
  EXPECT_EQ(nc.Camera[0].Name, "camera");
  EXPECT_EQ(nc.Camera[0].IP, "10.0.0.2");
  // The carriage return stays in the name; only the logged form below shows it escaped.
  EXPECT_EQ(nc.Camera[1].Name, "camera-6\r");
  EXPECT_EQ(nc.Camera[1].IP, "10.0.0.6");
  // Thirteen lines: eight payloads, four numbered lines for peers 0, 1, 4 and 5, and one warning.
  // The warning falls between the payload and the numbered line of peer 4, because the clash is
  // noticed before the new claim is recorded.
  const std::vector<std::string> want = {
      "control",
      "0) '10.0.0.1' with server payload 'control'",
      "camera",
      "1) '10.0.0.2' with client payload 'camera'",
      "Camera-x",
      "cam",
      "controlcamera",
      "Warning: two nodes claim control: '10.0.0.1' with payload 'control' and '10.0.0.5' with "
      "payload 'controlcamera'; '10.0.0.5' is used",
      "4) '10.0.0.5' with server payload 'controlcamera'",
      "camera-6\\r",
      "5) '10.0.0.6' with client payload 'camera-6\\r'",
      "contro",
      " camera",
  };
  EXPECT_EQ(lines, want);
}

TEST(ScanClassify, PeerBytesAreEscapedInTheLogAndKeptInTheLayout) {
  // Holds a line break followed by text that looks like a log line of its own. Unescaped, it would
  // split into two lines and the second would read as a genuine count.
  const std::string forged = "camera-1\n2026/12/20 10:00:00 Found 6 other computers\x1b[2J";
  // The third payload is 8 + 70000 = 70008 bytes long and is also the second control claim, so
  // both the shortening and the warning are exercised with it.
  const std::vector<discovery::Discovered> peers = {
      peer("10.0.0.1", "control\r\x1b]0;x\x07"),
      peer("10.0.0.2", forged),
      peer("10.0.0.3", "control-" + std::string(70000, 'x')),
  };
  Capture err(2);
  Netconfig nc = classify(peers);
  auto lines = bodies(err.Take());
  ASSERT_EQ(nc.Camera.size(), 1u);
  EXPECT_EQ(nc.Camera[0].Name, forged) << "the layout keeps the exact bytes";
  EXPECT_EQ(nc.Control, "10.0.0.3");
  // What is shown of the long payload is 8 + 192 = 200 characters, then an ellipsis in UTF-8 and
  // the full size in bytes.
  const std::string longShown = "control-" + std::string(192, 'x') + "\xe2\x80\xa6 (70008 bytes)";
  // The doubled backslashes stand for one literal backslash in the log, so each payload stays on a
  // single line. The long one is shortened in all three lines that quote it.
  const std::vector<std::string> want = {
      "control\\r\\x1b]0;x\\x07",
      "0) '10.0.0.1' with server payload 'control\\r\\x1b]0;x\\x07'",
      "camera-1\\n2026/12/20 10:00:00 Found 6 other computers\\x1b[2J",
      "1) '10.0.0.2' with client payload 'camera-1\\n2026/12/20 10:00:00 Found 6 other computers\\x1b[2J'",
      longShown,
      "Warning: two nodes claim control: '10.0.0.1' with payload 'control\\r\\x1b]0;x\\x07' and "
      "'10.0.0.3' with payload '" + longShown + "'; '10.0.0.3' is used",
      "2) '10.0.0.3' with server payload '" + longShown + "'",
  };
  EXPECT_EQ(lines, want);
}

// Covers the empty payload too, which the length test in startsWith turns away.
TEST(ScanClassify, NoneMatchingGivesEmptyLayout) {
  Capture err(2);
  Netconfig nc = classify({peer("a", "x"), peer("b", "y"), peer("c", "")});
  // Drains the captured log; its text is not what this test checks.
  err.Take();
  EXPECT_EQ(nc.Control, "");
  EXPECT_TRUE(nc.Camera.empty());
  // An empty layout still encodes with both keys present.
  EXPECT_EQ(encodeLayout(nc).value, "control: \"\"\ncamera: []\n");
}

// What a scan's peers come to, without a network: the budget before the
// count, the count against min_peers, then the layout and its lines.
TEST(ScanDecideLayout, BudgetThenMinPeersThenTheLayout) {
  const std::vector<discovery::Discovered> rig = {peer("10.0.0.1", "control-1"), peer("10.0.0.2", "camera-2"),
                                                  peer("10.0.0.3", "camera-3")};
  // "other" counts as a node but has no place in the layout, so this list reaches a minimum of 2
  // while giving only one camera.
  const std::vector<discovery::Discovered> cameras = {peer("10.0.0.2", "camera-2"), peer("10.0.0.3", "other")};
  const Netconfig rigLayout{.Control = "10.0.0.1", .Camera = {{"camera-2", "10.0.0.2"}, {"camera-3", "10.0.0.3"}}};
  // The numbered lines keep their newline here, as they are compared before the logger has handled
  // them.
  const std::vector<std::string> rigLines = {"control-1", "0) '10.0.0.1' with server payload 'control-1'\n",
                                             "camera-2",  "1) '10.0.0.2' with client payload 'camera-2'\n",
                                             "camera-3",  "2) '10.0.0.3' with client payload 'camera-3'\n"};
  const std::vector<std::string> cameraLines = {
      "camera-2", "0) '10.0.0.2' with client payload 'camera-2'\n", "other",
      "Counted toward min_peers, not in the layout (neither control nor camera): 'other' at 10.0.0.3",
      "Warning: no control node was heard in this scan; the layout names none"};
  const std::string noLayout = "more than this scan keeps: no layout from it.\n";
  // Rows that leave out lines and layout expect both to be empty, so a verdict without a layout is
  // also checked for not returning a partial one.
  struct Case {
    const char* name;
    std::vector<discovery::Discovered> peers;
    bool dropped;
    std::int64_t minPeers;
    std::string identity;
    ScanDecision::Kind kind;
    std::string found;
    std::vector<std::string> lines = {};
    Netconfig layout = {};
  };
  // The rows sit on the boundaries: 3 nodes satisfy a minimum of 3, while a minimum of 4 asks for
  // 1 more. With dropped hosts the verdict stays overBudget whether the minimum is 1 or 6, which
  // shows that the budget is judged before the count. The last row expects every camera line but
  // the final warning, because its identity starts with "control".
  const Case cases[] = {
      {"enough", rig, false, 3, "camera-9", ScanDecision::enough, "Found 3 other computers\n", rigLines, rigLayout},
      {"more than enough", rig, false, 1, "camera-9", ScanDecision::enough, "Found 3 other computers\n", rigLines,
       rigLayout},
      {"one too few: says what is needed", rig, false, 4, "camera-9", ScanDecision::tooFew, "Found 3 devices.\n",
       {"A layout needs min_peers 4 other nodes: 1 more to hear"}},
      {"none heard", {}, false, 1, "camera-9", ScanDecision::tooFew, "Found 0 devices.\n",
       {"A layout needs min_peers 1 other nodes: 1 more to hear"}},
      {"too few, one of them unlisted: named", cameras, false, 3, "camera-9", ScanDecision::tooFew,
       "Found 2 devices.\n",
       {"A layout needs min_peers 3 other nodes: 1 more to hear", cameraLines[3]}},
      {"dropped hosts, though enough", rig, true, 1, "camera-9", ScanDecision::overBudget, "Found 3 devices, " + noLayout},
      {"dropped hosts and too few", rig, true, 6, "camera-9", ScanDecision::overBudget, "Found 3 devices, " + noLayout},
      {"no control: warned", cameras, false, 2, "camera-9", ScanDecision::enough, "Found 2 other computers\n",
       cameraLines, {.Control = "", .Camera = {{"camera-2", "10.0.0.2"}}}},
      {"no control, and this node is it: not warned", cameras, false, 2, "control-0", ScanDecision::enough,
       "Found 2 other computers\n", std::vector<std::string>(cameraLines.begin(), cameraLines.end() - 1),
       {.Control = "", .Camera = {{"camera-2", "10.0.0.2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture err(2);
    // Goes through the overload for a plain list; the addresses within each list differ, so every
    // entry is a node of its own.
    const ScanDecision d = decideLayout(c.peers, c.dropped, {.MinPeers = c.minPeers}, c.identity);
    EXPECT_EQ(err.Take(), "") << "it logs nothing itself";
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.found, c.found);
    EXPECT_EQ(d.lines, c.lines);
    EXPECT_EQ(d.layout, c.layout);
  }
}

TEST(ScanSharedIdentities, OneWarningPerTextHeardFromSeveralAddresses) {
  // camera-07 is given with .9 before .7, and the ctl pair is also reversed, so the sorted
  // addresses expected below cannot come from input order. camera-02 and camera-03 have one
  // address each and must stay unmentioned.
  std::vector<discovery::Discovered> peers = {
      peer("10.0.0.2", "camera-02"), peer("10.0.0.9", "camera-07"),
      peer("10.0.0.3", "camera-03"), peer("10.0.0.7", "camera-07"),
      peer("fe80::1%rig\x1b", "ctl\x1b[2J"), peer("10.0.0.1", "ctl\x1b[2J"),
  };
  // One text from many addresses: the first few named, the rest counted.
  for (int k = 0; k < 20; ++k) peers.push_back(peer("10.1.0." + std::to_string(10 + k), "moving"));
  // More texts than one scan warns about.
  for (size_t k = 0; k < kSharedWarnings; ++k)
    for (const char* a : {"10.2.0.1", "10.2.0.2"}) peers.push_back(peer(a + std::string("/") + std::to_string(k), "twin " + std::to_string(k)));
  Capture err(2);
  warnSharedIdentities(peers);
  const auto lines = bodies(err.Take());
  // There are 19 shared texts: camera-07, ctl, moving and 16 twins. Sixteen get a warning of their
  // own and the last line counts the other 3.
  ASSERT_EQ(lines.size(), kSharedWarnings + 1);
  const std::string why = " nodes heard at the same time in this scan, each counted and listed: ";
  EXPECT_EQ(lines[0], "Warning: 'camera-07' is the identity of 2" + why + "10.0.0.7, 10.0.0.9");
  EXPECT_EQ(lines[1], "Warning: 'ctl\\x1b[2J' is the identity of 2" + why + "10.0.0.1, fe80::1%rig\\x1b");
  // Twenty addresses, eight named and 12 counted; the named ones are the lowest in string order.
  EXPECT_EQ(lines[2], "Warning: 'moving' is the identity of 20" + why +
                          "10.1.0.10, 10.1.0.11, 10.1.0.12, 10.1.0.13, 10.1.0.14, 10.1.0.15, 10.1.0.16, 10.1.0.17 and 12 more");
  EXPECT_EQ(lines.back(), "Warning: 3 more identities are shared by nodes heard at the same time");
  // The list itself is what the layout is built from, unchanged.
  Capture quiet(2);
  // Two different texts with one address each share nothing, so not even the closing count is
  // logged.
  warnSharedIdentities({peer("10.0.0.2", "camera-02"), peer("10.0.0.3", "camera-03")});
  EXPECT_TRUE(bodies(quiet.Take()).empty());
}

}  // namespace
}  // namespace rigscout
