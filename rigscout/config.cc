// The only translation unit that includes toml++: it costs seconds to compile.
#include "config.h"

#include "file_util.h"
#include "logger.h"
#include "utf8.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
// Numbers through <charconv>, not string streams: streams would drag the
// locale machinery into a program that links the C++ runtime statically.
#define TOML_FLOAT_CHARCONV 1
#include <toml++/toml.h>

#include "fd.h"

namespace rigscout {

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

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (insert, delete, replace, swap of neighbours) from a to b, ignoring
// case; stops counting past limit.
size_t editDistance(std::string_view a, std::string_view b, size_t limit) {
  if (a.size() > b.size() + limit || b.size() > a.size() + limit) return limit + 1;
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The known name that key is most likely a misspelling of: one edit away,
// or two for names of six letters or more; empty for none.
std::string_view resembles(std::string_view key, const std::vector<std::string_view>& known) {
  if (key.size() > 64) return {};
  std::string_view best;
  size_t bestDistance = 3;
  for (std::string_view k : known) {
    const size_t limit = k.size() >= 6 ? 2 : 1;
    const size_t d = editDistance(key, k, limit);
    if (d <= limit && d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

std::vector<std::string_view> envKeys() {
  std::vector<std::string_view> keys;
  for (const EnvField& f : kEnvFields) keys.push_back(f.key);
  return keys;
}

// Collects the lines about keys that fill nothing; Finish hands them out in
// the file's order, up to the limit. toml++ holds a table's keys sorted.
class Unknown {
 public:
  explicit Unknown(std::vector<std::string>* out) : out_(out) {}
  void Say(const toml::node& at, std::string line) {
    if (out_) lines_.push_back({at.source().begin.line, at.source().begin.column, std::move(line)});
  }
  void Finish() {
    if (!out_) return;
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const Line& a, const Line& b) { return std::tie(a.row, a.column) < std::tie(b.row, b.column); });
    for (size_t i = 0; i < lines_.size() && i < kMaxConfigWarnings; ++i) out_->push_back(std::move(lines_[i].text));
    if (lines_.size() > kMaxConfigWarnings)
      out_->push_back(std::to_string(lines_.size() - kMaxConfigWarnings) + " more unknown keys or tables in this file");
  }

 private:
  struct Line {
    toml::source_index row, column;
    std::string text;
  };
  std::vector<std::string>* out_;
  std::vector<Line> lines_;
};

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
    case EnvField::optionalInteger:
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
    case EnvField::optionalInteger:
      env.*field.optionalMember = v.as_integer()->get();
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

// table: the env table's name as written; unknown, when set, hears of the
// keys that fill no field.
Error decodeEnv(const toml::table& t, std::string_view source, std::string_view table, envInfo& env,
                Unknown* unknown) {
  const std::string prefix = std::string(table) + ".";
  Pick picks[std::size(kEnvFields)];
  for (auto&& [k, v] : t) {
    auto f = fieldFor(k.str(), kEnvFields);
    if (!f && unknown) {
      const std::string key(k.str());
      if (v.is_table()) {
        unknown->Say(v, "unknown table [" + prefix + key + "]");
      } else if (equalFold(key, "title")) {
        unknown->Say(v, "unknown key '" + key + "' in [" + std::string(table) + "]; the title belongs at the top, before [" +
                     std::string(table) + "]");
      } else {
        std::string line = "unknown key '" + key + "' in [" + std::string(table) + "]";
        if (auto like = resembles(key, envKeys()); !like.empty()) line += "; did you mean '" + std::string(like) + "'?";
        unknown->Say(v, std::move(line));
      }
    }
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
Result<tomlConfig> decodeSafe(std::string_view text, std::string_view source, std::vector<std::string>* warnings) {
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
  Unknown unknown(warnings);
  for (auto&& [k, v] : root) {
    auto f = fieldFor(k.str(), kTop);
    if (!f) {
      const std::string key(k.str());
      static const std::vector<std::string_view> kTopKeys = {"title", "env"};
      auto like = resembles(key, kTopKeys);
      if (v.is_table()) {
        unknown.Say(v, "unknown table [" + key + "]" + (like == "env" ? "; did you mean [env]?" : ""));
      } else if (fieldFor(key, kEnvFields)) {
        unknown.Say(v, "unknown key '" + key + "' at the top; it belongs in [env]");
      } else {
        unknown.Say(v, "unknown key '" + key + "' at the top" +
                    (like == "title" ? std::string("; did you mean 'title'?") : std::string()));
      }
      continue;
    }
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
    const bool chosen = &v == picks[1].node;
    envInfo& dst = chosen ? out.value.Env : scratch;
    if (Error err = decodeEnv(*v.as_table(), source, k.str(), dst, chosen ? &unknown : nullptr)) {
      out.err = err;
      return out;
    }
  }
  unknown.Finish();
  return out;
}

}  // namespace

Result<tomlConfig> decodeConfig(std::string_view text, std::string_view source, std::vector<std::string>* warnings) {
  const auto swap = safeSwap(text);
  if (!swap) return {{}, Error(std::string(source) + ": too many distinct non-ASCII characters")};
  std::vector<std::string> said;
  auto out = decodeSafe(mapCodePoints(text, *swap), source, &said);
  // Nothing is said of a file that fails: its error ends the start-up.
  if (warnings && !out.err)
    for (std::string& line : said)
      warnings->push_back(swap->empty() ? std::move(line) : mapCodePoints(line, inverse(*swap)));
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

Result<tomlConfig> decodeConfigFile(const std::string& path, std::vector<std::string>* warnings) {
  auto text = readWholeFile(path);
  if (text.err) return {{}, text.err};
  return decodeConfig(text.value, path, warnings);
}

std::int64_t sendTimeInForce(const envInfo& env) { return env.SendTime == 0 ? kDefaultSendTime : env.SendTime; }
std::int64_t sendIntervalInForce(const envInfo& env) {
  return env.SendInterval == 0 ? kDefaultSendInterval : env.SendInterval;
}

Error checkRequired(const envInfo& env) {
  if (env.NetcfgPath.empty())
    return Error("net_path: missing or empty in [env]; name the layout file there (net_path = \"netconfig.yaml\")");
  return {};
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
  if (env.SendInterval > 0 && env.SendInterval < kMinSendInterval)
    return Error("send_interval = " + std::to_string(env.SendInterval) + " is too short: at least " +
                 std::to_string(kMinSendInterval) + " ms (0 means the default, " +
                 std::to_string(kDefaultSendInterval) + " ms)");
  return {};
}

Error checkPeersAndLinger(const envInfo& env) {
  if (env.MinPeers < kMinMinPeers)
    return Error("min_peers must be at least " + std::to_string(kMinMinPeers) + ": " + std::to_string(env.MinPeers));
  // A scan that keeps all it can and needs more could never succeed.
  if (env.MinPeers > kMaxMinPeers)
    return Error("min_peers must be at most " + std::to_string(kMaxMinPeers) +
                 " (the hosts one scan keeps): " + std::to_string(env.MinPeers));
  if (env.Linger && *env.Linger < 0)
    return Error("linger must not be negative: " + std::to_string(*env.Linger));
  if (env.Linger && *env.Linger > std::numeric_limits<std::int64_t>::max() / 1'000'000'000)
    return Error("linger is too large: " + std::to_string(*env.Linger) +
                 " seconds do not fit in a 64-bit count of nanoseconds");
  return {};
}

std::string settingsInForce(const envInfo& env, const std::string& keyPath) {
  std::string out = "Settings in force:";
  const char* sep = " ";
  for (const EnvField& field : kEnvFields) {
    std::string value;
    if (field.key == "linger" && env.Watch) continue;
    if (field.key == "leave_after" && !env.Watch) continue;
    if (field.key == "send_time") {
      value = std::to_string(sendTimeInForce(env)) + " s";
    } else if (field.key == "send_interval") {
      value = std::to_string(sendIntervalInForce(env)) + " ms";
    } else if (field.key == "linger") {
      value = std::to_string(lingerSeconds(env)) + " s";
    } else if (field.key == "leave_after") {
      value = std::to_string(env.LeaveAfter) + (env.LeaveAfter == 1 ? " scan" : " scans");
    } else if (field.key == "key_file") {
      value = keyPath.empty() ? "none" : logger::Printable(keyPath);
    } else {
      switch (field.kind) {
        case EnvField::text: value = logger::Printable(env.*field.textMember); break;
        case EnvField::integer: value = std::to_string(env.*field.integerMember); break;
        case EnvField::boolean: value = env.*field.boolMember ? "true" : "false"; break;
        case EnvField::optionalInteger: {
          const auto& v = env.*field.optionalMember;
          value = v ? std::to_string(*v) : "default";
          break;
        }
        case EnvField::textList: {
          for (const std::string& item : env.*field.listMember) value += (value.empty() ? "" : ", ") + item;
          value = value.empty() ? "all" : logger::Printable(value);
          break;
        }
      }
    }
    out += sep;
    out += field.key;
    out += ' ';
    out += value;
    sep = ", ";
  }
  return out;
}

std::int64_t lingerSeconds(const envInfo& env) {
  if (env.Linger) return *env.Linger;
  // The engine's defaults stand in for zeros, as in a scan.
  const std::int64_t scanMs = (env.SendTime ? env.SendTime : 10) * 1000;
  const std::int64_t intervalMs = env.SendInterval ? env.SendInterval : 1000;
  // Both passed checkTimes, so the sums stay far below the range: a
  // send_time of at most 9.2e9 s is 9.2e12 ms.
  const std::int64_t cycleMs = scanMs + intervalMs + 1000;
  // Beyond what a run's time limit can count it would wrap; clamped, it
  // still outlasts the node.
  return std::min((2 * cycleMs + 999) / 1000, std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
}

Error checkWatch(const envInfo& env) {
  // 0 would drop every node at the first scan that misses it, a negative
  // value at once: neither is a layout that follows the rig.
  if (env.LeaveAfter < kMinLeaveAfter)
    return Error("leave_after must be at least " + std::to_string(kMinLeaveAfter) + ": " +
                 std::to_string(env.LeaveAfter));
  return {};
}


namespace {

// Whether the interface can take part in a scan at all: the listener joins
// only where MULTICAST is set, the announcer sends only where BROADCAST is.
// Up or down does not count: a link may come up later. True when the flags
// cannot be read, so that only a sure "cannot" refuses.
bool canMulticast(const std::string& name) {
  discovery::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return true;
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size() + 1);
  if (::ioctl(sock.Get(), SIOCGIFFLAGS, &req) < 0) return true;
  return (req.ifr_flags & IFF_MULTICAST) != 0 && (req.ifr_flags & IFF_BROADCAST) != 0;
}

}  // namespace

Error checkInterfaces(const envInfo& env, std::string* warning) {
  std::string cannot;
  size_t cannotCount = 0;
  for (const std::string& name : env.Interfaces) {
    // A name with a NUL or of IFNAMSIZ bytes or more can name no interface.
    if (name.size() >= IF_NAMESIZE || name.find('\0') != std::string::npos ||
        if_nametoindex(name.c_str()) == 0)
      return Error("interfaces: no interface named \"" + name + "\"");
    if (!canMulticast(name)) {
      cannot += (cannot.empty() ? "\"" : ", \"") + name + "\"";
      ++cannotCount;
    }
  }
  if (cannotCount > 0 && cannotCount == env.Interfaces.size())
    return Error("interfaces: none of them can multicast (no MULTICAST or BROADCAST flag): " + cannot +
                 "; name the rig's interface, or leave interfaces out to use every one");
  if (cannotCount > 0 && warning)
    *warning = "interfaces: " + cannot + " cannot" +
               " multicast (no MULTICAST or BROADCAST flag) and " + (cannotCount == 1 ? "is" : "are") + " not used";
  return {};
}

ConfigCheck checkConfig(const envInfo& env) {
  for (Error (*check)(const envInfo&) : {checkTimes, checkRequired, checkPeersAndLinger, checkWatch})
    if (Error err = check(env)) return {err, {}};
  std::string unusable;
  // The names come from the file as written.
  if (Error err = checkInterfaces(env, &unusable)) return {Error(logger::Printable(err.Text())), {}};
  ConfigCheck out;
  if (!unusable.empty()) out.warnings.push_back(logger::Printable(unusable));
  return out;
}

}  // namespace rigscout
