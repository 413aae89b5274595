// The only translation unit that includes toml++: it costs seconds to compile.
#include "config.h"

#include "file_util.h"

#include <limits>
#include <optional>
#include <sstream>

#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace rigscout {

tomlConfig config;

namespace {

using discovery::Result;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Which field, by its index in names, a key fills: the exact name first,
// else the first name equal ignoring case; nullopt for none.
std::optional<size_t> fieldFor(std::string_view key, std::initializer_list<std::string_view> names) {
  size_t i = 0;
  for (auto n : names) {
    if (n == key) return i;
    ++i;
  }
  i = 0;
  for (auto n : names) {
    if (equalFold(n, key)) return i;
    ++i;
  }
  return std::nullopt;
}

const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

std::string where(std::string_view source, const toml::node& n) {
  std::ostringstream s;
  s << source << ":" << n.source().begin.line << ":" << n.source().begin.column;
  return s.str();
}

Error wrongType(std::string_view source, const std::string& path, const toml::node& n,
                const char* want) {
  return Error(where(source, n) + ": " + path + ": expected " + want + ", found " +
               typeName(n.type()));
}

// Each field may be named by several keys (exact and other cases): all must
// have the right type, and an exact key decides the value over the others.
struct Pick {
  const toml::node* node = nullptr;
  bool exact = false;
  void offer(const toml::node* n, bool isExact) {
    if (!node || (isExact && !exact)) {
      node = n;
      exact = isExact;
    }
  }
};

Error decodeEnv(const toml::table& t, std::string_view source, const std::string& prefix,
                envInfo& env) {
  static constexpr std::string_view kNames[] = {"net_path", "send_time", "send_interval"};
  Pick picks[3];
  for (auto&& [k, v] : t) {
    auto f = fieldFor(k.str(), {kNames[0], kNames[1], kNames[2]});
    if (!f) continue;
    std::string path = prefix + std::string(k.str());
    if (*f == 0 && !v.is_string()) return wrongType(source, path, v, "a string");
    if (*f != 0 && !v.is_integer()) return wrongType(source, path, v, "an integer");
    picks[*f].offer(&v, k.str() == kNames[*f]);
  }
  if (picks[0].node) env.NetcfgPath = picks[0].node->as_string()->get();
  if (picks[1].node) env.SendTime = picks[1].node->as_integer()->get();
  if (picks[2].node) env.SendInterval = picks[2].node->as_integer()->get();
  return {};
}

}  // namespace

Result<tomlConfig> decodeConfig(std::string_view text, std::string_view source) {
  Result<tomlConfig> out;
  toml::parse_result parsed = toml::parse(text, source);
  if (!parsed) {
    const auto& e = parsed.error();
    std::ostringstream s;
    s << source << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
      << e.description();
    out.err = Error(s.str());
    return out;
  }
  const toml::table& root = parsed.table();
  Pick picks[2];
  for (auto&& [k, v] : root) {
    auto f = fieldFor(k.str(), {"Title", "Env"});
    if (!f) continue;
    if (*f == 0 && !v.is_string())
      return {{}, wrongType(source, std::string(k.str()), v, "a string")};
    if (*f == 1 && !v.is_table())
      return {{}, wrongType(source, std::string(k.str()), v, "a table")};
    picks[*f].offer(&v, k.str() == (*f == 0 ? "Title" : "Env"));
  }
  if (picks[0].node) out.value.Title = picks[0].node->as_string()->get();
  // Every table that names Env is checked for types, the chosen one decoded.
  for (auto&& [k, v] : root) {
    auto f = fieldFor(k.str(), {"Title", "Env"});
    if (!f || *f != 1) continue;
    envInfo scratch;
    envInfo& dst = (&v == picks[1].node) ? out.value.Env : scratch;
    if (Error err = decodeEnv(*v.as_table(), source, std::string(k.str()) + ".", dst)) {
      out.err = err;
      return out;
    }
  }
  return out;
}

Result<tomlConfig> decodeConfigFile(const std::string& path) {
  auto text = readWholeFile(path);
  if (text.err) return {{}, text.err};
  return decodeConfig(text.value, path);
}

Error checkTimes(const envInfo& env) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (env.SendTime < 0)
    return Error("send_time must not be negative: " + std::to_string(env.SendTime));
  if (env.SendInterval < 0)
    return Error("send_interval must not be negative: " + std::to_string(env.SendInterval));
  if (env.SendTime > kMax / 1'000'000'000)
    return Error("send_time is too large: " + std::to_string(env.SendTime) +
                 " seconds do not fit in a 64-bit count of nanoseconds");
  if (env.SendInterval > kMax / 1'000'000)
    return Error("send_interval is too large: " + std::to_string(env.SendInterval) +
                 " milliseconds do not fit in a 64-bit count of nanoseconds");
  return {};
}

}  // namespace rigscout
