/*
 * Tests how the settings file is decoded, checked and turned into the values a run uses. Rows of
 * TOML text go through decodeConfig, and the resulting record is compared with an expected one, or
 * the error with an expected fragment. The range checks (times, peers and linger, watch,
 * interfaces, required path) are called on hand-built records, because decoding accepts
 * out-of-range integers and leaves refusing them to those checks. checkConfig is then tested for
 * the order in which it runs them, and settingsInForce for the line it makes. Several tests walk
 * kEnvFields, so a new row there is covered without editing them. The interface tests depend on
 * the host they run on.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <map>

namespace rigscout {
namespace {

// The host's interfaces and their flags.
std::map<std::string, unsigned> interfaceFlags() {
  // Keyed by name because getifaddrs gives an entry per address, so one interface can appear
  // several times; the later entries only write its flags again.
  std::map<std::string, unsigned> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty map, which callers take as a host with no interface that can
  // multicast: their host-dependent cases are skipped and do not fail.
  if (::getifaddrs(&list) != 0) return out;
  // The name is copied into the map's key, so the result stays valid after the list is freed
  // below.
  for (ifaddrs* i = list; i; i = i->ifa_next) out[i->ifa_name] = i->ifa_flags;
  ::freeifaddrs(list);
  return out;
}

// A decoded record, field by field, for a failure message.
std::string shown(const tomlConfig& c) {
  // The title is written by hand because it lies outside [env] and has no row in kEnvFields; the
  // other fields come from the table, in its order.
  std::string out = "Title \"" + c.Title + "\"";
  for (const EnvField& field : kEnvFields) {
    out += " " + std::string(field.key) + " ";
    // The row's kind says which of its member pointers applies, and only that one is used to reach
    // into the record.
    switch (field.kind) {
      case EnvField::text: out += "\"" + c.Env.*field.textMember + "\""; break;
      case EnvField::integer: out += std::to_string(c.Env.*field.integerMember); break;
      case EnvField::optionalInteger:
        // Absent and 0 must read differently: a linger of 0 is a setting, while no linger means
        // that one is derived.
        out += c.Env.*field.optionalMember ? std::to_string(*(c.Env.*field.optionalMember)) : "absent";
        break;
      case EnvField::boolean: out += c.Env.*field.boolMember ? "true" : "false"; break;
      case EnvField::textList:
        out += "[";
        // Each item is quoted, so an empty name or one with spaces stays visible in the message;
        // two names read ["eth0" "wlan0" ].
        for (const std::string& t : c.Env.*field.listMember) out += "\"" + t + "\" ";
        out += "]";
        break;
    }
  }
  return out;
}

}  // namespace

// How a failed comparison shows a decoded record.
void PrintTo(const tomlConfig& c, std::ostream* os) { *os << shown(c); }

namespace {

// The record toml decodes to; or, when error is not empty, nothing, after
// checking that decoding fails with a message holding error.
std::optional<tomlConfig> decodeExpecting(const char* toml, const char* error) {
  // The path given here is what syntax errors are prefixed with, so rows that expect "env.toml:2:"
  // depend on it.
  auto r = decodeConfig(toml, "./env.toml");
  // An empty error string marks a row that must decode. The checks here are EXPECT and not ASSERT,
  // since ASSERT returns without a value and this function has one to return.
  if (*error) {
    EXPECT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find(error), std::string::npos) << r.err.Text();
    return std::nullopt;
  }
  EXPECT_FALSE(r.err) << r.err.Text();
  // After a failure already reported above, the caller gets nothing and skips its comparison, so
  // that one fault is not reported twice.
  if (r.err) return std::nullopt;
  // The value is a member of a local, which a plain return would copy; the move is therefore
  // spelled out.
  return std::move(r.value);
}

// One row of the test below. The four expected fields are compared only when error is empty, so
// failing rows fill them with placeholders. error comes last with a default, so that succeeding
// rows can leave it out.
struct DecodeCase {
  const char* name;
  const char* toml;
  // Expected fields when no error is expected.
  const char* title;
  const char* net_path;
  // 0 is also what an absent key leaves in the record, so a row expecting 0 may mean either "set
  // to 0" or "not set".
  std::int64_t send_time;
  std::int64_t send_interval;
  // Non-empty: decoding must fail with a text containing this.
  const char* error = "";
};

// Runs each row through decodeExpecting and compares whole records. The rows fix the matching of
// keys: case is ignored, but the exact spelling wins, so SEND_TIME = 9, send_time = 1, Send_Time =
// 8 gives 1 whatever the order. A losing spelling still has its type checked, as the row with
// SEND_TIME = "x" shows.
TEST(ConfigDecode, KeysTypesAndErrors) {
  // Bytes above ASCII are written as hex escapes, so the rows do not depend on the encoding of
  // this source: \xc3\xa9 is é, and \xee\x80\x80 is U+E000, the first private-use code point.
  const DecodeCase cases[] = {
      {"usual file", "title = \"rig\"\n[env]\nnet_path = \"net.yaml\"\nsend_time = 2\nsend_interval = 200\n",
       "rig", "net.yaml", 2, 200},
      {"keys in other cases", "TITLE = \"T\"\n[ENV]\nNET_PATH = \"p\"\nSEND_TIME = 3\nSend_Interval = 4\n",
       "T", "p", 3, 4},
      {"field name instead of key fills nothing", "[env]\nSendTime = 5\nNetcfgPath = \"x\"\nsend_interval = 1\n",
       "", "", 0, 1},
      {"unknown keys and tables ignored", "other = 1.5\n[env]\nsend_time = 1\nextra = [1]\n[more]\nx = true\n",
       "", "", 1, 0},
      {"missing net_path and env", "title = \"t\"\n", "t", "", 0, 0},
      {"empty file", "", "", "", 0, 0},
      {"exact key wins over another case", "[env]\nSEND_TIME = 9\nsend_time = 1\nSend_Time = 8\n",
       "", "", 1, 0},
      {"inline table", "env = { send_time = 7, net_path = \"i\" }\n", "", "i", 7, 0},
      {"negative values decode (refused later)", "[env]\nsend_time = -1\n", "", "", -1, 0},
      {"float", "[env]\nsend_time = 1.5\n", "", "", 0, 0, "env.send_time: expected an integer, found a float"},
      {"quoted number", "[env]\nsend_interval = \"200\"\n", "", "", 0, 0,
       "env.send_interval: expected an integer, found a string"},
      {"boolean", "[env]\nsend_time = true\n", "", "", 0, 0, "found a boolean"},
      {"array", "[env]\nsend_time = [1]\n", "", "", 0, 0, "found an array"},
      {"date", "[env]\nsend_time = 1979-05-27\n", "", "", 0, 0, "found a date"},
      {"net_path number", "[env]\nnet_path = 5\n", "", "", 0, 0, "env.net_path: expected a string"},
      {"title table", "[title]\n", "", "", 0, 0, "title: expected a string, found a table"},
      {"env not a table", "env = 5\n", "", "", 0, 0, "env: expected a table, found an integer"},
      {"array of env tables", "[[env]]\nsend_time = 1\n", "", "", 0, 0, "env: expected a table, found an array"},
      {"wrong type under a second spelling", "[env]\nsend_time = 1\nSEND_TIME = \"x\"\n", "", "", 0, 0,
       "SEND_TIME: expected an integer"},
      {"syntax error", "[env]\nsend_time = \n", "", "", 0, 0, "env.toml:2:"},
      {"duplicate key", "[env]\nsend_time = 1\nsend_time = 2\n", "", "", 0, 0, "env.toml:3:"},
      // toml++ 3.3 hits an unreachable branch when it tests these for white
      // space; each must come back as a plain syntax error.
      {"non-ASCII where white space may stand", "\xcd\xa0", "", "", 0, 0, "env.toml:1:1:"},
      {"non-ASCII after a value", "title = \"x\"\xc3\xa9\n", "", "", 0, 0, "env.toml:1:"},
      {"non-ASCII after a date", "[env]\nsend_time = 1958-05-27\"n:\xc2\xa3\\\n", "", "", 0, 0, "env.toml:2:"},
      {"each unsafe range", "t = 1 \xe3\x80\x81 \xef\xbb\x80\n", "", "", 0, 0, "env.toml:1:"},
      {"non-ASCII in strings and comments is text",
       "# caf\xc3\xa9\ntitle = \"\xc3\xa9\\\"\xc3\xa9\" # \xc3\xa9\n[env]\nnet_path = '\xc3\xa9'\n"
       "\"k\xc3\xa9\" = 1\nx = \"\"\"\xc3\xa9\n\xc3\xa9\"\"\"\"\ny = '''\xc3\xa9'''''\nz = \"\xc3\xa9\"\n",
       "\xc3\xa9\"\xc3\xa9", "\xc3\xa9", 0, 0},
      {"private-use text keeps its code points", "title = \"\xee\x80\x80\xc3\xa9\"\n[env]\nnet_path = \"\xd0\xb6\xee\x80\x81\"\n",
       "\xee\x80\x80\xc3\xa9", "\xd0\xb6\xee\x80\x81", 0, 0},
      // An escape spells the code point a swap would pick first; the é
      // elsewhere makes a swap happen.
      {"escaped private-use beside a swapped character",
       "title = \"\xc3\xa9\"\n[env]\nnet_path = \"out-\\uE000.yaml\"\n", "\xc3\xa9", "out-\xee\x80\x80.yaml", 0, 0},
      {"escapes in every form", "# \xc3\xa9 \xd0\xb6\ntitle = \"\\ue000\\U0000E001\\uE002\"\n[env]\nnet_path = \"\\u00e9\\uE003\"\n",
       "\xee\x80\x80\xee\x80\x81\xee\x80\x82", "\xc3\xa9\xee\x80\x83", 0, 0},
      {"escape-like text in a literal string", "title = 'a\\uE000'\n[env]\nnet_path = \"\xc3\xa9\\\\uE000\"\n",
       "a\\uE000", "\xc3\xa9\\uE000", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeExpecting(c.toml, c.error);
    // Nothing came back: either the expected error was checked in decodeExpecting, or an
    // unexpected one was reported there.
    if (!got) continue;
    // The whole record, so that a key filling a field it should not fails.
    const tomlConfig want{c.title, {.NetcfgPath = c.net_path, .SendTime = c.send_time,
                                    .SendInterval = c.send_interval}};
    EXPECT_EQ(*got, want);
  }
}

// Every text the decoder hands out must come back as written, also when
// toml++ was given it with code points swapped: é is one the decoder
// swaps, so a text field that the swap-back misses reads a private-use
// code point here.
TEST(ConfigDecode, EveryTextFieldKeepsNonAsciiText) {
  // "bré" in UTF-8: ASCII before the é shows that the rest of the text is left alone too.
  const std::string bre = "br\xc3\xa9";
  for (const EnvField& field : kEnvFields) {
    // Integers and booleans hold no text, so there is nothing in them to swap back.
    if (field.kind == EnvField::integer || field.kind == EnvField::optionalInteger ||
        field.kind == EnvField::boolean)
      continue;
    const std::string key(field.key);
    SCOPED_TRACE(key);
    const std::string value = "\"" + bre + "\"";
    // For net_path this gives net_path = "bré", and for interfaces it gives interfaces = ["bré",
    // "x"]. The title carries the same text each time, so the one field outside the table is
    // tested as well.
    const std::string toml = "title = " + value + "\n[env]\n" + key + " = " +
                             (field.kind == EnvField::text ? value : "[" + value + ", \"x\"]") + "\n";
    auto r = decodeConfig(toml, "./env.toml");
    ASSERT_FALSE(r.err) << r.err.Text();
    // The fields not named in the text stay at their defaults in want, so the comparison also
    // fails if the text lands in a second field.
    tomlConfig want{bre, {}};
    if (field.kind == EnvField::text) want.Env.*field.textMember = bre;
    if (field.kind == EnvField::textList) want.Env.*field.listMember = {bre, "x"};
    EXPECT_EQ(r.value, want);
  }
}

// A field of the record without its row in kEnvFields is never decoded,
// swapped back or dumped, and no test that walks the table would see it.
static_assert(testing::fieldCount<envInfo>() == std::size(kEnvFields),
              "every field of envInfo has its row in kEnvFields (config.h)");

// The record tests above and the fuzz properties judge by the records'
// comparison: a field that it leaves out lets every fault in that field,
// a swap-back missed among them, pass them all.
TEST(ConfigDecode, EveryFieldTakesPartInTheComparison) {
  // Changes one field at a time in an otherwise default record; if the comparison skipped that
  // field, the two records would compare equal and the check below would fail.
  for (const EnvField& field : kEnvFields) {
    SCOPED_TRACE(std::string(field.key));
    tomlConfig one{};
    switch (field.kind) {
      case EnvField::text: one.Env.*field.textMember = "x"; break;
      // Adds to the default and does not assign a fixed number, because the defaults differ
      // (min_peers 6, leave_after 3) and a fixed number could equal one of them.
      case EnvField::integer: one.Env.*field.integerMember += 1; break;
      // Flipped for the same reason: the result differs from the default whichever value that is.
      case EnvField::boolean: one.Env.*field.boolMember = !(one.Env.*field.boolMember); break;
      case EnvField::textList: one.Env.*field.listMember = {"x"}; break;
      // The default is absent, so a present value of any size is a difference.
      case EnvField::optionalInteger: one.Env.*field.optionalMember = 1; break;
    }
    EXPECT_NE(one, tomlConfig{});
  }
  // The title has no row in the table, so the loop above does not reach it.
  EXPECT_NE((tomlConfig{"x", {}}), tomlConfig{});
}

// An absent key and an empty list both decode to an empty vector, so later code cannot tell them
// apart and both mean all interfaces. Order is kept as written. One wrong element refuses the
// whole list, with the error naming the key and not the element's position.
TEST(ConfigDecode, InterfacesAreAnOptionalListOfNames) {
  struct Case {
    const char* name;
    const char* toml;
    std::vector<std::string> interfaces;
    const char* error = "";
  };
  const Case cases[] = {
      {"absent means all", "[env]\nsend_time = 1\n", {}},
      {"empty list means all", "[env]\ninterfaces = []\n", {}},
      {"names in order", "[env]\ninterfaces = [\"eth0\", \"wlan0\"]\n", {"eth0", "wlan0"}},
      {"another case of the key", "[env]\nINTERFACES = [\"eth0\"]\n", {"eth0"}},
      {"non-ASCII name comes back as written", "[env]\ninterfaces = [\"\xc3\xa9th\"]\n", {"\xc3\xa9th"}},
      {"one name, not a list", "[env]\ninterfaces = \"eth0\"\n", {},
       "env.interfaces: expected an array of strings, found a string"},
      {"a number among the names", "[env]\ninterfaces = [\"eth0\", 5]\n", {},
       "env.interfaces: expected a string, found an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (const auto got = decodeExpecting(c.toml, c.error)) {
      EXPECT_EQ(got->Env.Interfaces, c.interfaces);
    }
  }
}

// Tests checkInterfaces against the real interfaces of the host. An unknown name is refused; known
// names are refused only when none of them can multicast; and a mix of usable and unusable ones is
// accepted with a warning.
TEST(ConfigCheckInterfaces, EveryNameMustBeAnInterfaceOfTheHost) {
  // lo is in every network namespace, and can neither multicast nor
  // broadcast.
  envInfo env;
  // An empty list means all interfaces, so there is no name to check.
  EXPECT_FALSE(checkInterfaces(env));
  env.Interfaces = {"lo"};
  Error err = checkInterfaces(env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "interfaces: none of them can multicast (no MULTICAST or BROADCAST flag): \"lo\"; name "
                        "the rig's interface, or leave interfaces out to use every one");
  // A repeated name is listed twice in the message: the list is reported as written, not reduced
  // to distinct names.
  env.Interfaces = {"lo", "lo"};
  EXPECT_NE(checkInterfaces(env).Text().find(": \"lo\", \"lo\"; "), std::string::npos) << checkInterfaces(env).Text();
  // Beside one that can, lo is only warned about.
  for (const auto& [name, flags] : interfaceFlags()) {
    // Requires both flags, so the partner for lo is plainly able to multicast. On a host without
    // such an interface the loop ends having checked nothing.
    if ((flags & IFF_MULTICAST) == 0 || (flags & IFF_BROADCAST) == 0) continue;
    env.Interfaces = {"lo", name};
    std::string warning;
    EXPECT_FALSE(checkInterfaces(env, &warning)) << name;
    EXPECT_EQ(warning, "interfaces: \"lo\" cannot multicast (no MULTICAST or BROADCAST flag) and is not used");
    // One capable interface is enough to show the warning.
    break;
  }
  // The name with a NUL inside needs the explicit length 4, or the string would stop at "lo". It
  // checks that the whole name is looked up: cut at the NUL it would match the real lo. The last
  // name, at 27 characters, is longer than an interface name can be on Linux.
  for (const std::string& bad : std::vector<std::string>{"no-such-if0", "", std::string("lo\0x", 4), "a-name-longer-than-ifnamsiz"}) {
    // With lo first, an unusable name stands before the unknown one, and the error must still be
    // about the unknown one.
    env.Interfaces = {"lo", bad};
    const Error err = checkInterfaces(env);
    ASSERT_TRUE(err) << bad;
    // The name appears here byte for byte, NUL included; checkConfig is the one expected to make
    // such names printable, as its own test below shows.
    EXPECT_EQ(err.Text(), "interfaces: no interface named \"" + bad + "\"");
  }
}

// An absent key_file reads as an empty text, so the record makes no difference between leaving it
// out and setting it to "". As with the other keys, case is ignored and a wrong type is an error.
TEST(ConfigDecode, KeyFileIsAnOptionalText) {
  auto r = decodeConfig("[env]\nnet_path = \"n\"\nkey_file = \"keys/rig.key\"\n", "t");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.Env.KeyFile, "keys/rig.key");
  r = decodeConfig("[env]\nKEY_FILE = \"k\"\n", "t");
  EXPECT_EQ(r.value.Env.KeyFile, "k");
  EXPECT_EQ(decodeConfig("[env]\nnet_path = \"n\"\n", "t").value.Env.KeyFile, "");
  r = decodeConfig("[env]\nkey_file = 5\n", "t");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("env.key_file: expected a string, found an integer"), std::string::npos) << r.err.Text();
}

// The two keys treat absence differently. min_peers is a plain integer holding its default of 6,
// so a file that says 6 and one that says nothing decode alike; linger is optional, so that 0 can
// be told from no value.
TEST(ConfigDecode, MinPeersAndLingerAreOptionalIntegers) {
  struct Case {
    const char* name;
    const char* toml;
    std::int64_t min_peers;
    std::optional<std::int64_t> linger;
    const char* error = "";
  };
  const Case cases[] = {
      {"absent: six peers, the linger derived", "[env]\nsend_time = 1\n", 6, std::nullopt},
      {"given", "[env]\nmin_peers = 11\nlinger = 30\n", 11, 30},
      {"linger 0 is a value, not an absence", "[env]\nlinger = 0\n", 6, 0},
      {"another case of the keys", "[env]\nMIN_PEERS = 3\nLinger = 4\n", 3, 4},
      // Refused later, by checkPeersAndLinger, with the key's name.
      {"zero and negative decode", "[env]\nmin_peers = 0\nlinger = -1\n", 0, -1},
      {"min_peers quoted", "[env]\nmin_peers = \"11\"\n", 0, {}, "env.min_peers: expected an integer, found a string"},
      {"linger with a fraction", "[env]\nlinger = 1.5\n", 0, {}, "env.linger: expected an integer, found a float"},
      {"linger as a boolean", "[env]\nlinger = false\n", 0, {}, "env.linger: expected an integer, found a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (const auto got = decodeExpecting(c.toml, c.error)) {
      EXPECT_EQ(got->Env.MinPeers, c.min_peers);
      EXPECT_EQ(got->Env.Linger, c.linger);
    }
  }
}

// Tries each limit on both sides: 1 and 1024 peers pass while 0 and 1025 are refused, and a linger
// of 0 passes while -1 is refused. An absent linger passes, as there is nothing to check.
TEST(ConfigCheckPeersAndLinger, RefusesWhatNoScanOrRunCanMeet) {
  // kMax / 1'000'000'000 is 9223372036, the most whole seconds whose nanoseconds still fit in 64
  // signed bits; one second more would overflow, and must be refused as too large.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t min_peers;
    std::optional<std::int64_t> linger;
    const char* error;  // empty: accepted
  } cases[] = {
      {6, std::nullopt, ""},
      {1, 0, ""},
      {kMaxMinPeers, kMax / 1'000'000'000, ""},
      {0, std::nullopt, "min_peers must be at least 1: 0"},
      {-3, std::nullopt, "min_peers must be at least 1: -3"},
      {kMaxMinPeers + 1, std::nullopt, "min_peers must be at most 1024 (the hosts one scan keeps): 1025"},
      {6, -1, "linger must not be negative: -1"},
      {6, kMax / 1'000'000'000 + 1, "linger is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min_peers) + "/" + (c.linger ? std::to_string(*c.linger) : "absent"));
    // Fields left out of the braces take the defaults of envInfo, so the outcome rests on these
    // two alone.
    Error err = checkPeersAndLinger({.MinPeers = c.min_peers, .Linger = c.linger});
    // Tests the first character: an empty string marks an accepted row.
    if (!*c.error) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
  }
}

// Without linger a node outlasts two whole scan cycles of its own settings,
// so that a node one failed scan behind still hears it in a full scan.
TEST(ConfigLingerSeconds, GivenOrTwoScanCycles) {
  // Used in the last row, where both times are the largest that checkTimes accepts. Two cycles of
  // them would not fit as nanoseconds, so the result must stop at 9223372036 seconds and not wrap
  // to a negative or small number.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t send_time, send_interval;
    std::optional<std::int64_t> linger;
    // The whole seconds expected. A cycle is send_time plus send_interval plus one second, doubled
    // and rounded up: for 1 s and 100 ms that is 2 x 2.1 = 4.2, so 5. A linger that is given is
    // returned as it is, 0 included.
    std::int64_t want;
  } cases[] = {
      {5, 500, std::nullopt, 13},  // the packaged settings: 2 x (5 + 0.5 + 1)
      {10, 1000, std::nullopt, 24},
      {0, 0, std::nullopt, 24},    // the engine's 10 s and 1 s
      {1, 100, std::nullopt, 5},   // 4.2, rounded up
      {5, 500, 0, 0},
      {5, 500, 7, 7},
      {kMax / 1'000'000'000, kMax / 1'000'000, std::nullopt, kMax / 1'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.send_time) + "/" + std::to_string(c.send_interval));
    EXPECT_EQ(lingerSeconds({.SendTime = c.send_time, .SendInterval = c.send_interval, .Linger = c.linger}), c.want);
  }
}

// Both fields are plain values with defaults, so absent keys read as false and 3. A boolean must
// be written as one: neither "true" in quotes nor 1 is converted.
TEST(ConfigDecode, WatchAndLeaveAfter) {
  struct Case {
    const char* name;
    const char* toml;
    bool watch;
    std::int64_t leaveAfter;
    const char* error = "";
  };
  const Case cases[] = {
      {"absent: one-shot, three scans", "[env]\nnet_path = \"n\"\n", false, 3},
      {"given", "[env]\nwatch = true\nleave_after = 5\n", true, 5},
      {"another case of the keys", "[env]\nWATCH = true\nLeave_After = 1\n", true, 1},
      {"watch false", "[env]\nwatch = false\n", false, 3},
      {"zero decodes (refused later)", "[env]\nleave_after = 0\n", false, 0},
      {"watch as a string", "[env]\nwatch = \"true\"\n", false, 3, "env.watch: expected a boolean, found a string"},
      {"watch as a number", "[env]\nwatch = 1\n", false, 3, "env.watch: expected a boolean, found an integer"},
      {"leave_after as a float", "[env]\nleave_after = 2.5\n", false, 3,
       "env.leave_after: expected an integer, found a float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (const auto got = decodeExpecting(c.toml, c.error)) {
      EXPECT_EQ(got->Env.Watch, c.watch);
      EXPECT_EQ(got->Env.LeaveAfter, c.leaveAfter);
    }
  }
}

// There is a lower limit only: the largest 64-bit value is accepted, unlike the settings in
// seconds or milliseconds, which are limited by their conversion to nanoseconds.
TEST(ConfigCheckWatch, LeaveAfterAtLeastOne) {
  for (std::int64_t ok : {std::int64_t{1}, std::int64_t{3}, std::numeric_limits<std::int64_t>::max()})
    EXPECT_FALSE(checkWatch({.LeaveAfter = ok})) << ok;
  // The most negative value is included because it has no positive counterpart, so code that
  // negated it would overflow.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    const Error err = checkWatch({.LeaveAfter = bad});
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text(), "leave_after must be at least 1: " + std::to_string(bad));
  }
}

TEST(ConfigDecode, FileErrorsNameThePath) {
  testing::TempDir dir;
  // Must run before the file is written below, since it relies on the new directory being empty.
  auto missing = decodeConfigFile(dir / "env.toml");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Text(), "open " + (dir / "env.toml") + ": No such file or directory");

  // On Linux a directory can be opened for reading and fails only when read, so this reaches the
  // second error, "read", where the missing file gave "open".
  auto isDir = decodeConfigFile(dir.path());
  ASSERT_TRUE(isDir.err);
  EXPECT_EQ(isDir.err.Text(), "read " + dir.path() + ": Is a directory");

  testing::writeFile(dir / "env.toml", "[env]\nsend_time = 2\n");
  auto ok = decodeConfigFile(dir / "env.toml");
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.value.Env.SendTime, 2);
}

// Tests the range of each time by itself, with the other at an accepted value. send_interval has a
// gap in its range: 0 stands for the default and is accepted, 1 to 9 are refused as too short, and
// 10 is accepted again.
TEST(ConfigCheckTimes, RefusesNegativeAndOverflowingValues) {
  // The limits differ by unit: 9223372036 for send_time in seconds and 9223372036854 for
  // send_interval in milliseconds, each the last value whose nanoseconds fit. Both are accepted,
  // and one more is refused.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t send_time, send_interval;
    const char* error;  // empty: accepted
  } cases[] = {
      {0, 0, ""},
      {2, 200, ""},
      {kMax / 1'000'000'000, kMax / 1'000'000, ""},
      {-1, 0, "send_time must not be negative"},
      {0, -1, "send_interval must not be negative"},
      {std::numeric_limits<std::int64_t>::min(), 0, "send_time must not be negative"},
      {kMax / 1'000'000'000 + 1, 0, "send_time is too large"},
      {kMax, 0, "send_time is too large"},
      {0, kMax / 1'000'000 + 1, "send_interval is too large"},
      {0, 1, "send_interval = 1 is too short: at least 10 ms (0 means the default, 1000 ms)"},
      {0, 9, "send_interval = 9 is too short"},
      {0, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.send_time) + "/" + std::to_string(c.send_interval));
    Error err = checkTimes({.SendTime = c.send_time, .SendInterval = c.send_interval});
    if (!*c.error) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
  }
}

// A record holds 0 for a time that was not set, and these functions replace it with the engine's
// default: 10 seconds and 1000 milliseconds. Code that read the field directly would see the 0.
TEST(ConfigInForce, ZeroMeansTheEnginesDefault) {
  EXPECT_EQ(sendTimeInForce({}), 10);
  EXPECT_EQ(sendIntervalInForce({}), 1000);
  EXPECT_EQ(sendTimeInForce({.SendTime = 3}), 3);
  EXPECT_EQ(sendIntervalInForce({.SendInterval = 250}), 250);
}

TEST(ConfigCheckRequired, NetPathMustNameAFile) {
  EXPECT_FALSE(checkRequired({.NetcfgPath = "net.yaml"}));
  const Error err = checkRequired({});
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this checks the beginning of the message
  // and leaves the rest free to change.
  EXPECT_EQ(err.Text().rfind("net_path: missing or empty in [env]", 0), 0u) << err.Text();
}

// Keys and tables that fill nothing: decoded as before, one line each.
TEST(ConfigDecode, UnknownKeysAreNamedWithTheKeyTheyResemble) {
  struct Case {
    const char* name;
    const char* toml;
    // The exact warnings in the order of the file; empty when each key is known.
    std::vector<std::string> want;
  };
  // Warnings quote the key or table as the file spells it but suggest the table's own spelling, so
  // SEND_INTERVALS is answered with 'send_interval'. In the row with odd bytes the expected text
  // is split after \x1b because a hex escape takes in all the hex digits that follow, and the b
  // would become part of it.
  const Case cases[] = {
      {"known keys in any case", "TITLE = \"t\"\n[ENV]\nNet_Path = \"n\"\nsend_time = 1\n", {}},
      {"misspelt keys of [env], in the file's order",
       "[env]\nkeyfile = \"rig.key\"\nsend_tme = 2\ninterface = [\"eth0\"]\nnetpath = \"x\"\nSEND_INTERVALS = 3\n",
       {"unknown key 'keyfile' in [env]; did you mean 'key_file'?",
        "unknown key 'send_tme' in [env]; did you mean 'send_time'?",
        "unknown key 'interface' in [env]; did you mean 'interfaces'?",
        "unknown key 'netpath' in [env]; did you mean 'net_path'?",
        "unknown key 'SEND_INTERVALS' in [env]; did you mean 'send_interval'?"}},
      {"nothing close", "[env]\ncolour = \"red\"\n", {"unknown key 'colour' in [env]"}},
      {"the table as written", "[Env]\nsend_tim = 1\n", {"unknown key 'send_tim' in [Env]; did you mean 'send_time'?"}},
      {"a misspelt table", "[evn]\nnet_path = \"n\"\n", {"unknown table [evn]; did you mean [env]?"}},
      {"an unknown table", "[more]\nx = true\n", {"unknown table [more]"}},
      {"a table inside [env]", "[env]\n[env.extra]\nx = 1\n", {"unknown table [env.extra]"}},
      {"an [env] key at the top", "net_path = \"n\"\n[env]\n", {"unknown key 'net_path' at the top; it belongs in [env]"}},
      {"the title inside [env]", "[env]\ntitle = \"t\"\n",
       {"unknown key 'title' in [env]; the title belongs at the top, before [env]"}},
      {"a misspelt title", "titel = \"t\"\n", {"unknown key 'titel' at the top; did you mean 'title'?"}},
      {"a quoted key with odd bytes, as written", "[env]\n\"a\\u001bb\" = 1\n", {"unknown key 'a\x1b" "b' in [env]"}},
      {"non-ASCII keys come back as written", "[env]\n\"caf\xc3\xa9\" = 1\n", {"unknown key 'caf\xc3\xa9' in [env]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    auto r = decodeConfig(c.toml, "./env.toml", &got);
    // An unknown key is only a warning: decoding must still succeed.
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(got, c.want);
  }
  // Many: a bounded number of lines, the rest counted.
  std::string many = "[env]\n";
  // The names k0 to k99 must differ, since a repeated key is a syntax error and would end the
  // decoding.
  for (int i = 0; i < 100; ++i) many += "k" + std::to_string(i) + " = 1\n";
  std::vector<std::string> got;
  ASSERT_FALSE(decodeConfig(many, "./env.toml", &got).err);
  // The extra line is the count of what was left out, so the named keys and that count add up to
  // 100.
  ASSERT_EQ(got.size(), kMaxConfigWarnings + 1);
  EXPECT_EQ(got.back(), std::to_string(100 - kMaxConfigWarnings) + " more unknown keys or tables in this file");
  // A file that fails says only its error.
  got.clear();
  // This text has both an unknown key and a wrong type. got was emptied first, so whatever it
  // holds afterwards comes from this call.
  EXPECT_TRUE(decodeConfig("[env]\nkeyfile = 1\nsend_time = 1.5\n", "./env.toml", &got).err);
  EXPECT_TRUE(got.empty());
}

// Start-up's one call: the first refusal in the order the checks run, and
// the warning only when nothing is refused.
TEST(ConfigCheckConfig, FirstRefusalInOrderThenWarnings) {
  // Only net_path is set, as it is the one setting without an acceptable default; a row then has
  // just the faults that its own change adds.
  const envInfo good{.NetcfgPath = "net.yaml"};
  // Gives a changed copy, so no row affects good or another row.
  auto with = [&](auto change) {
    envInfo env = good;
    change(env);
    return env;
  };
  std::string multicast;  // an interface of this host that can multicast
  // Any such interface will do; the last one in name order is kept. It stays empty when there is
  // none.
  for (const auto& [name, flags] : interfaceFlags())
    if ((flags & IFF_MULTICAST) && (flags & IFF_BROADCAST)) multicast = name;
  struct Case {
    const char* name;
    envInfo env;
    // Compared as the start of the message, so a row may give just its beginning.
    std::string error;  // empty: accepted
    std::vector<std::string> warnings = {};
  };
  // The rows with two faults fix the order of the checks: times, net_path, min_peers and linger,
  // leave_after, interfaces. For example, a send_time of -1 with no net_path must report
  // send_time. Moving a check changes which fault the user is told of first, and fails here.
  std::vector<Case> cases = {
      {"accepted", good, ""},
      {"times", with([](envInfo& e) { e.SendInterval = 5; }),
       "send_interval = 5 is too short: at least 10 ms (0 means the default, 1000 ms)"},
      {"net_path", with([](envInfo& e) { e.NetcfgPath.clear(); }), checkRequired({}).Text()},
      {"min_peers", with([](envInfo& e) { e.MinPeers = 0; }), "min_peers must be at least 1: 0"},
      {"linger", with([](envInfo& e) { e.Linger = -1; }), "linger must not be negative: -1"},
      {"leave_after", with([](envInfo& e) { e.LeaveAfter = 0; }), "leave_after must be at least 1: 0"},
      {"no such interface, its name made printable", with([](envInfo& e) { e.Interfaces = {"no\x1b"}; }),
       "interfaces: no interface named \"no\\x1b\""},
      {"only lo", with([](envInfo& e) { e.Interfaces = {"lo"}; }),
       "interfaces: none of them can multicast (no MULTICAST or BROADCAST flag): \"lo\"; name the rig's "
       "interface, or leave interfaces out to use every one"},
      // Several faults: the one whose check runs first.
      {"times before net_path", with([](envInfo& e) { e.SendTime = -1, e.NetcfgPath.clear(); }),
       "send_time must not be negative"},
      {"net_path before min_peers", with([](envInfo& e) { e.NetcfgPath.clear(), e.MinPeers = 0; }),
       checkRequired({}).Text()},
      {"min_peers before leave_after", with([](envInfo& e) { e.MinPeers = 0, e.LeaveAfter = 0; }),
       "min_peers must be at least 1: 0"},
      {"leave_after before interfaces", with([](envInfo& e) { e.LeaveAfter = 0, e.Interfaces = {"lo"}; }),
       "leave_after must be at least 1: 0"},
      {"a refusal says no warning", with([](envInfo& e) { e.MinPeers = 0, e.Interfaces = {"lo", "eth-none"}; }),
       "min_peers must be at least 1: 0"},
  };
  // The expected warning needs a real interface beside lo, so the row is added only where the host
  // has one; otherwise a line on stderr tells that it did not run.
  if (!multicast.empty())
    cases.push_back({"lo beside one that can: a warning",
                     with([&](envInfo& e) { e.Interfaces = {"lo", multicast}; }),
                     "",
                     {"interfaces: \"lo\" cannot multicast (no MULTICAST or BROADCAST flag) and is not used"}});
  else
    std::fprintf(stderr, "no interface here can multicast: the warning's case is not run\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigCheck got = checkConfig(c.env);
    if (c.error.empty()) {
      EXPECT_FALSE(got.err) << got.err.Text();
    } else {
      ASSERT_TRUE(got.err);
      // If the real message is shorter than expected, substr returns all of it and the comparison
      // fails, as it should.
      EXPECT_EQ(got.err.Text().substr(0, c.error.size()), c.error);
    }
    // Compared for refused rows as well, whose expected list is empty: a refusal must come without
    // warnings.
    EXPECT_EQ(got.warnings, c.warnings);
  }
}

// Checks the one-line summary of the settings in effect. It shows the values a run will use and
// not those of the record: zero times appear as the defaults, an empty interface list as "all",
// and an absent linger as the derived one.
TEST(SettingsInForce, EveryKeyTheModeUsesInTableOrder) {
  struct Case {
    const char* name;
    envInfo env;
    // The key file's path is passed apart from the record, and this argument is what the line
    // shows; an empty one reads "none".
    std::string keyPath;
    std::string want;
  };
  // With both times 0 the line must show 10 s and 1000 ms, and a linger of 2 x (10 + 1 + 1) = 24
  // s.
  envInfo oneShot{.NetcfgPath = "n.yaml"};
  // leave_after is 1 here to get the singular "1 scan".
  envInfo watching{.NetcfgPath = "/var/lib/rigscout/netconfig.yaml", .SendTime = 3, .SendInterval = 200,
                   .Interfaces = {"eth0", "eth1"}, .MinPeers = 2, .Watch = true, .LeaveAfter = 1};
  // The path holds an escape character, which must come out as the visible text \x1b and not act
  // on a terminal. linger is set to 0, so the line must say 0 s and not the derived 24 s.
  envInfo odd{.NetcfgPath = "a\x1b[2Jb", .Linger = 0};
  const std::vector<Case> cases = {
      {"one-shot, defaults", oneShot, "",
       "Settings in force: net_path n.yaml, send_time 10 s, send_interval 1000 ms, interfaces all, "
       "key_file none, min_peers 6, linger 24 s, watch false"},
      {"watching: leave_after instead of linger", watching, "/run/credentials/rigscout.service/rigscout.key",
       "Settings in force: net_path /var/lib/rigscout/netconfig.yaml, send_time 3 s, send_interval 200 ms, "
       "interfaces eth0, eth1, key_file /run/credentials/rigscout.service/rigscout.key, min_peers 2, "
       "watch true, leave_after 1 scan"},
      {"a text from the file is made printable", odd, "",
       "Settings in force: net_path a\\x1b[2Jb, send_time 10 s, send_interval 1000 ms, interfaces all, "
       "key_file none, min_peers 6, linger 0 s, watch false"},
  };
  for (const auto& c : cases) EXPECT_EQ(settingsInForce(c.env, c.keyPath), c.want) << c.name;
  // Every key of the table that the mode uses is named: a new key shows up.
  const std::string one = settingsInForce(oneShot, ""), watch = settingsInForce(watching, "k");
  for (const EnvField& f : kEnvFields) {
    // The spaces on both sides make this match a whole key and not a part of a longer word.
    const std::string named = " " + std::string(f.key) + " ";
    // A one-shot run must name each key but leave_after, and the next line expects a watching run
    // to name each key but linger. A new key used in just one mode needs its exception added here.
    EXPECT_EQ(one.find(named) != std::string::npos, f.key != "leave_after") << f.key;
    EXPECT_EQ(watch.find(named) != std::string::npos, f.key != "linger") << f.key;
  }
}

}  // namespace
}  // namespace rigscout
