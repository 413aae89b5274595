// The prose that restates the tables: every place that shows an env.toml
// names exactly the [env] keys of kEnvFields, and every place that names
// the discovery group and port names the engine's. A key added to the table
// and left out of one of them (or one dropped from the table and left in)
// fails here, naming the place.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "layout.h"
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
  for (const char* path : {"README.md", "packaging/man/rigscout.8", "drills/run"}) {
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

}  // namespace
}  // namespace rigscout
