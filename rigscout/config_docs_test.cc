// The prose that restates the tables: every place that shows an env.toml
// names exactly the [env] keys of kEnvFields, every place that names the
// discovery group and port names the engine's, and every default and range
// that the prose states is the one the code holds. A key added to the table
// and left out of one of them (or one dropped from the table and left in),
// or a default changed in the code alone, fails here, naming the place.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "discover.h"
#include "layout.h"
#include "scan.h"
#include "wire.h"

namespace rigscout {
namespace {

std::string source(const std::string& relative) {
  std::ifstream in(std::string(RIG_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each text between a line that is begin and the next line that is end.
std::vector<std::string> blocks(std::string_view text, std::string_view begin, std::string_view end) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : lines(text)) {
    if (!in) {
      if ((in = line == begin)) out.emplace_back();
    } else if (line == end) {
      in = false;
    } else {
      out.back() += line + "\n";
    }
  }
  if (in) out.pop_back();
  return out;
}

// The first of those blocks that holds marker; empty when none does.
std::string block(std::string_view text, std::string_view begin, std::string_view end, std::string_view marker = {}) {
  for (const std::string& b : blocks(text, begin, end))
    if (b.find(marker) != std::string::npos) return b;
  return {};
}

// The keys set in the [env] table of an env.toml text; with commented, also
// the keys of lines that are a setting commented out ("#min_peers = 6").
std::set<std::string> envKeys(std::string_view toml, bool commented) {
  static const std::regex key(R"(^([A-Za-z0-9_-]+)\s*=)");
  std::set<std::string> keys;
  bool env = false;
  for (std::string line : lines(toml)) {
    if (line.starts_with("[")) {
      env = line.starts_with("[env]");
      continue;
    }
    if (commented && line.starts_with("#")) line.erase(0, 1);
    std::smatch m;
    if (env && std::regex_search(line, m, key)) keys.insert(m[1]);
  }
  return keys;
}

std::set<std::string> tableKeys() {
  std::set<std::string> keys;
  for (const EnvField& field : kEnvFields) keys.emplace(field.key);
  return keys;
}

std::string describe(const std::set<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) out += (out.empty() ? "" : " ") + k;
  return out;
}

TEST(ConfigDocs, EveryEnvTomlShownHasTheKeysOfTheTable) {
  const std::string readme = source("README.md");
  const std::string man = source("packaging/man/rigscout.8");
  struct Place {
    const char* name;
    std::string toml;
    bool commented;
  };
  const Place places[] = {
      {"README.md, its first ```toml example", block(readme, "```toml", "```"), false},
      {"packaging/env.toml (keys commented out count)", source("packaging/env.toml"), true},
      // troff's \- is the minus of a value; keys have none.
      {"packaging/man/rigscout.8, its first .nf example", block(man, ".nf", ".fi"), false},
  };
  const std::set<std::string> want = tableKeys();
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    ASSERT_NE(p.toml.find("[env]"), std::string::npos) << "no [env] table found";
    const std::set<std::string> got = envKeys(p.toml, p.commented);
    std::set<std::string> missing, extra;
    for (const std::string& k : want)
      if (!got.contains(k)) missing.insert(k);
    for (const std::string& k : got)
      if (!want.contains(k)) extra.insert(k);
    EXPECT_TRUE(missing.empty()) << "lacks the key(s) of kEnvFields: " << describe(missing);
    EXPECT_TRUE(extra.empty()) << "names key(s) that kEnvFields lacks: " << describe(extra);
  }
}

// The layout examples (README's first yaml block, the manual's example of
// the file) show every key of the layout's tables and no other: the top
// rows and the camera list, and each camera's rows.
TEST(ConfigDocs, EveryLayoutShownHasTheKeysOfTheTables) {
  static const std::regex top(R"(^([a-z_]+):)"), item(R"(^(?:\\?- |  )([a-z_]+):)");
  const std::string list = std::string(kCameraListKey) + ":";
  struct Place {
    const char* name;
    std::string yaml;
  };
  const Place places[] = {
      {"README.md, its first ```yaml example", block(source("README.md"), "```yaml", "```")},
      {"packaging/man/rigscout.8, its example of the layout", block(source("packaging/man/rigscout.8"), ".nf", ".fi", list)},
  };
  std::set<std::string> want_top{std::string(kCameraListKey)}, want_item;
  for (const auto& field : kLayoutFields) want_top.emplace(field.key);
  for (const auto& field : kCameraFields) want_item.emplace(field.key);
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    std::set<std::string> got_top, got_item;
    for (const std::string& line : lines(p.yaml)) {
      std::smatch m;
      if (std::regex_search(line, m, top)) got_top.insert(m[1]);
      if (std::regex_search(line, m, item)) got_item.insert(m[1]);
    }
    EXPECT_EQ(describe(got_top), describe(want_top)) << p.yaml;
    EXPECT_EQ(describe(got_item), describe(want_item)) << p.yaml;
  }
}

// "GROUP port N", "GROUP:N" and "UDP N" say the engine's group and port
// wherever the prose names them (wrapped lines and troff fonts aside).
TEST(ConfigDocs, TheProseNamesTheEnginesGroupAndPort) {
  static const std::regex group_port(R"(\b((?:\d+\.){3}\d+|ff0\w::\w+)(?: port |:)(\d+))");
  static const std::regex udp_port(R"(\bUDP (\d+)\b)");
  static const std::regex font(R"(\\f[BIRP])");
  const std::string port = std::to_string(discovery::kPort);
  for (const char* path : {"README.md", "HACKING.md", "packaging/man/rigscout.8", "drills/run"}) {
    SCOPED_TRACE(path);
    std::string text = std::regex_replace(source(path), font, "");
    text = std::regex_replace(text, std::regex(R"(\n[#.]?[A-Z]*\s*)"), " ");  // joins wrapped lines
    int named = 0;
    for (std::sregex_iterator m(text.begin(), text.end(), group_port), e; m != e; ++m, ++named) {
      EXPECT_TRUE((*m)[1] == discovery::kGroup4 || (*m)[1] == discovery::kGroup6) << m->str();
      EXPECT_EQ((*m)[2], port) << m->str();
    }
    for (std::sregex_iterator m(text.begin(), text.end(), udp_port), e; m != e; ++m, ++named)
      EXPECT_EQ((*m)[1], port) << m->str();
    EXPECT_GT(named, 0) << "names the group and port nowhere";
  }
}


// The text of a prose file as one line of words: troff's fonts and macros,
// Markdown's marks, comment signs, C++ string quotes and thousands
// separators gone, lines joined.
std::string words(const std::string& path) {
  std::string text = source(path);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"(\\f[BIRP])", ""},
           {R"(\\-)", "-"},
           {R"(\\\(mu)", "x"},
           {R"(\\\(em)", "-"},
           {R"(\\c\n)", ""},
           {R"(\\n"\n\s*")", " "},                // C++ string literals
           {R"((^|\n)\.[A-Z]+ ?)", "$1"},          // troff macros
           {R"((^|\n)\s*(#+|//) ?)", "$1"},        // comment signs
           {R"([`*"])", ""},
           {R"((\d),(\d\d\d)\b)", "$1$2"},
           {R"(\s+)", " "},
       })
    text = std::regex_replace(text, std::regex(from), to);
  return text;
}

int number(const std::string& word) {
  static const std::map<std::string, int> named = {{"one", 1}, {"two", 2},   {"three", 3}, {"four", 4},
                                                   {"five", 5}, {"six", 6},  {"seven", 7}, {"eight", 8},
                                                   {"nine", 9}, {"ten", 10}, {"eleven", 11}, {"twelve", 12}};
  if (auto n = named.find(word); n != named.end()) return n->second;
  return std::stoi(word);
}

std::int64_t lingerOf(const std::string& toml) {
  auto c = decodeConfig(toml, "example");
  EXPECT_FALSE(c.err) << c.err.Text();
  return lingerSeconds(c.value.Env);
}

// Each default, range and budget the prose states, by the phrases that
// state it: every match must say the code's value, and every phrase must
// match somewhere (a phrase that matches nothing has lost its place).
TEST(ConfigDocs, TheProseStatesTheCodesDefaultsAndRanges) {
  const char* files[] = {"README.md",        "packaging/README.md", "packaging/man/rigscout.8",
                         "packaging/doc/rigscout.md", "packaging/env.toml", "rigscout/main.cc"};
  const envInfo defaults;
  const std::string readme = source("README.md");
  // N: the number the phrase states.
  struct Fact {
    const char* name;
    std::int64_t value;
    std::vector<std::string> phrases;
  };
  const Fact facts[] = {
      {"leave_after's default", defaults.LeaveAfter,
       {"leave_after = N", "scans in a row \\(N unless set\\)", "leave_after missed scans, N unless set",
        "at least \\d+; absent: N\\)"}},
      {"leave_after's least", kMinLeaveAfter,
       {"leave_after (?:is )?below N", "before it leaves \\(at least N\\)", "leaves? \\(at least N[;)]"}},
      {"min_peers' default", defaults.MinPeers,
       {"min_peers = N(?: #| Optional)", "min_peers other nodes \\(N (?:unless|by default)", "hear \\(default N\\)",
        "Absent: N \\(a control node", "N \\(the default\\) for a control node", "min_peers N, linger",
        "at least min_peers \\(N by default\\)", "The default, N, suits"}},
      {"min_peers' least", kMinMinPeers, {"min_peers (?:is )?below N", "N to \\d+\\.? ?(?:$|A rig|Optional)"}},
      {"min_peers' largest", kMaxMinPeers,
       {"min_peers (?:is )?below \\d+ or above N", "\\d+ to N\\.? ?(?:$|A rig|Optional)"}},
      {"send_time's default", kDefaultSendTime,
       {"send_time of 0 means N", "in seconds \\(0: N\\)", "send_time = N # seconds one scan listens",
        "send_time N s, send_interval"}},
      {"send_interval's default", kDefaultSendInterval,
       {"send_interval of 0 means N", "milliseconds \\(0: N[;)]", "send_interval = N # milliseconds",
        "send_interval N ms, interfaces"}},
      {"send_interval's least", kMinSendInterval, {"\\(0: \\d+; at least N\\)"}},
      {"send_interval's largest refused", kMinSendInterval - 1, {"interval (?:of )?1 to N ms"}},
      {"linger of the examples", lingerOf(block(readme, "```toml", "```")),
       {"linger = N # optional", "linger N s(?:`?\\)|, watch false)"}},
      {"linger of the packaged settings", lingerOf(source("packaging/env.toml")),
       {"linger = N ?$", "N s with the (?:settings above|packaged (?:scan )?settings)"}},
      {"the identity's largest bytes", static_cast<std::int64_t>(kMaxIdentityBytes),
       {"\\(N bytes without line feeds\\)", "over N bytes without line feeds"}},
      {"the hosts one scan keeps", static_cast<std::int64_t>(discovery::kDefaultMaxHosts),
       {"above N \\(the hosts one scan keeps\\)"}},
  };
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* f : files) texts.emplace_back(f, words(f));
  for (const Fact& fact : facts) {
    SCOPED_TRACE(fact.name);
    for (std::string phrase : fact.phrases) {
      const std::string shown = phrase;
      phrase.replace(phrase.find('N'), 1, "(\\d+|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)");
      const std::regex re(phrase, std::regex::multiline);
      int found = 0;
      for (const auto& [file, text] : texts) {
        for (std::sregex_iterator m(text.begin(), text.end(), re), e; m != e; ++m, ++found)
          EXPECT_EQ(number((*m)[1]), fact.value) << file << ": \"" << m->str() << "\"";
      }
      EXPECT_GT(found, 0) << "no place says \"" << shown << "\" any more";
    }
  }
}

}  // namespace
}  // namespace rigscout
