// The only translation unit that includes toml++: it costs seconds to compile.
#include "config.h"

#include "file_util.h"
#include "utf8.h"

#include <net/if.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>

#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
// Numbers through <charconv>, not string streams: streams would drag the
// locale machinery into a program that links the C++ runtime statically.
#define TOML_FLOAT_CHARCONV 1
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

std::string_view keyOf(std::string_view name) { return name; }
std::string_view keyOf(const EnvField& field) { return field.key; }

// Which field, by its index in fields, a key fills: the exact name first,
// else the first name equal ignoring case; nullopt for none.
template <typename Fields>
std::optional<size_t> fieldFor(std::string_view key, const Fields& fields) {
  size_t i = 0;
  for (const auto& f : fields) {
    if (keyOf(f) == key) return i;
    ++i;
  }
  i = 0;
  for (const auto& f : fields) {
    if (equalFold(keyOf(f), key)) return i;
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

// "source:line:column", without iostreams: they would pull most of the C++
// runtime into a program that links it statically.
std::string where(std::string_view source, const toml::source_position& at) {
  return std::string(source) + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

Error wrongType(std::string_view source, const std::string& path, const toml::node& n,
                const char* want) {
  return Error(where(source, n.source().begin) + ": " + path + ": expected " + want + ", found " +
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

// The type rule of field's kind for node v under key path.
Error checkType(const EnvField& field, std::string_view source, const std::string& path,
                const toml::node& v) {
  switch (field.kind) {
    case EnvField::text:
      if (!v.is_string()) return wrongType(source, path, v, "a string");
      break;
    case EnvField::integer:
      if (!v.is_integer()) return wrongType(source, path, v, "an integer");
      break;
    case EnvField::textList:
      if (!v.is_array()) return wrongType(source, path, v, "an array of strings");
      for (auto&& e : *v.as_array())
        if (!e.is_string()) return wrongType(source, path, e, "a string");
      break;
    case EnvField::boolean:
      if (!v.is_boolean()) return wrongType(source, path, v, "a boolean");
      break;
  }
  return {};
}

// Fills field of env from v, which passed checkType.
void assign(const EnvField& field, const toml::node& v, envInfo& env) {
  switch (field.kind) {
    case EnvField::text:
      env.*field.textMember = v.as_string()->get();
      break;
    case EnvField::integer:
      env.*field.integerMember = v.as_integer()->get();
      break;
    case EnvField::textList: {
      std::vector<std::string> names;
      for (auto&& e : *v.as_array()) names.push_back(e.as_string()->get());
      env.*field.listMember = std::move(names);
      break;
    }
    case EnvField::boolean:
      env.*field.boolMember = v.as_boolean()->get();
      break;
  }
}

Error decodeEnv(const toml::table& t, std::string_view source, const std::string& prefix,
                envInfo& env) {
  Pick picks[std::size(kEnvFields)];
  for (auto&& [k, v] : t) {
    auto f = fieldFor(k.str(), kEnvFields);
    if (!f) continue;
    if (Error err = checkType(kEnvFields[*f], source, prefix + std::string(k.str()), v)) return err;
    picks[*f].offer(&v, k.str() == kEnvFields[*f].key);
  }
  for (size_t i = 0; i < std::size(kEnvFields); ++i)
    if (picks[i].node) assign(kEnvFields[i], *picks[i].node, env);
  return {};
}

// toml++ 3.3 reaches __builtin_unreachable (undefined behaviour) when it
// asks whether a code point in these ranges is white space, which it does
// wherever white space may stand, in malformed files too. Before parsing
// they are swapped for private-use code points that the text does not use,
// and swapped back in every text that comes out.
bool unsafeForToml(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}

constexpr char32_t kPrivateFirst = 0xE000, kPrivateLast = 0xF8FF;

// Rewrites text by the code point map from; code points not in it and bytes
// that are no UTF-8 stay as they are.
std::string mapCodePoints(std::string_view text, const std::map<char32_t, char32_t>& from) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t len;
    if (!decodeUtf8(text, i, &c, &len)) {
      out.push_back(text[i++]);
      continue;
    }
    if (auto it = from.find(c); it != from.end()) {
      encodeUtf8(it->second, &out);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point that "\uXXXX" or "\UXXXXXXXX" at text[i] may spell, if any.
// Whether it stands in a basic string (and so is an escape) does not
// matter: taking one too many only costs a private-use code point.
std::optional<char32_t> escapeAt(std::string_view text, size_t i) {
  if (text[i] != '\\' || i + 1 >= text.size()) return std::nullopt;
  const size_t digits = text[i + 1] == 'u' ? 4 : text[i + 1] == 'U' ? 8 : 0;
  if (digits == 0 || i + 2 + digits > text.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (size_t k = 0; k < digits; ++k) {
    int h = hexValue(text[i + 2 + k]);
    if (h < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned>(h);
  }
  if (v > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(v);
}

// The swap for text: each unsafe code point to a private-use one that text
// does not hold, neither as itself nor through an escape, so that whatever
// swaps back in a decoded value was swapped there; nullopt when the
// private-use area cannot cover them all.
std::optional<std::map<char32_t, char32_t>> safeSwap(std::string_view text) {
  std::set<char32_t> unsafe, used;
  for (size_t i = 0; i < text.size();) {
    if (auto e = escapeAt(text, i)) used.insert(*e);
    char32_t c;
    size_t len;
    if (!decodeUtf8(text, i, &c, &len)) {
      ++i;
      continue;
    }
    if (unsafeForToml(c)) unsafe.insert(c);
    if (c >= kPrivateFirst && c <= kPrivateLast) used.insert(c);
    i += len;
  }
  std::map<char32_t, char32_t> swap;
  char32_t next = kPrivateFirst;
  for (char32_t c : unsafe) {
    while (next <= kPrivateLast && used.contains(next)) ++next;
    if (next > kPrivateLast) return std::nullopt;
    swap[c] = next++;
  }
  return swap;
}

std::map<char32_t, char32_t> inverse(const std::map<char32_t, char32_t>& m) {
  std::map<char32_t, char32_t> r;
  for (auto [a, b] : m) r[b] = a;
  return r;
}

// Decodes text in which no code point is unsafe for toml++.
Result<tomlConfig> decodeSafe(std::string_view text, std::string_view source) {
  Result<tomlConfig> out;
  toml::parse_result parsed = toml::parse(text, source);
  if (!parsed) {
    const auto& e = parsed.error();
    out.err = Error(where(source, e.source().begin) + ": " + std::string(e.description()));
    return out;
  }
  const toml::table& root = parsed.table();
  static constexpr std::string_view kTop[] = {"Title", "Env"};
  Pick picks[2];
  for (auto&& [k, v] : root) {
    auto f = fieldFor(k.str(), kTop);
    if (!f) continue;
    if (*f == 0 && !v.is_string())
      return {{}, wrongType(source, std::string(k.str()), v, "a string")};
    if (*f == 1 && !v.is_table())
      return {{}, wrongType(source, std::string(k.str()), v, "a table")};
    picks[*f].offer(&v, k.str() == kTop[*f]);
  }
  if (picks[0].node) out.value.Title = picks[0].node->as_string()->get();
  // Every table that names Env is checked for types, the chosen one decoded.
  for (auto&& [k, v] : root) {
    auto f = fieldFor(k.str(), kTop);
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

}  // namespace

Result<tomlConfig> decodeConfig(std::string_view text, std::string_view source) {
  const auto swap = safeSwap(text);
  if (!swap) return {{}, Error(std::string(source) + ": too many distinct non-ASCII characters")};
  auto out = decodeSafe(mapCodePoints(text, *swap), source);
  if (swap->empty()) return out;
  const auto back = inverse(*swap);
  if (out.err) return {{}, Error(mapCodePoints(out.err.Text(), back))};
  out.value.Title = mapCodePoints(out.value.Title, back);
  envInfo& env = out.value.Env;
  for (const EnvField& field : kEnvFields) {
    if (field.kind == EnvField::text) env.*field.textMember = mapCodePoints(env.*field.textMember, back);
    if (field.kind == EnvField::textList)
      for (std::string& t : env.*field.listMember) t = mapCodePoints(t, back);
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

Error checkWatch(const envInfo& env) {
  // 0 would drop every node at the first scan that misses it, a negative
  // value at once: neither is a layout that follows the rig.
  if (env.LeaveAfter < 1) return Error("leave_after must be at least 1: " + std::to_string(env.LeaveAfter));
  return {};
}

Error checkInterfaces(const envInfo& env) {
  for (const std::string& name : env.Interfaces) {
    // A name with a NUL or of IFNAMSIZ bytes or more can name no interface.
    if (name.size() >= IF_NAMESIZE || name.find('\0') != std::string::npos ||
        if_nametoindex(name.c_str()) == 0)
      return Error("interfaces: no interface named \"" + name + "\"");
  }
  return {};
}

}  // namespace rigscout
