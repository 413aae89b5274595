// The decoded "./env.toml" and the program-wide record filled from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discover.h"
#include "error.h"

namespace rigscout {

using discovery::Error;

struct envInfo {
  std::string NetcfgPath{};   // "net_path"
  std::int64_t SendTime = 0;  // "send_time", seconds
  std::int64_t SendInterval = 0;  // "send_interval", milliseconds
  // "interfaces": the only interfaces to announce and listen on; empty
  // (or absent) means all of them.
  std::vector<std::string> Interfaces{};
  std::string KeyFile{};      // "key_file": the rig's key ring; empty: none
  // "min_peers": the other nodes one scan must hear to write the layout.
  std::int64_t MinPeers = 6;
  // "linger", seconds: how long a one-shot node that wrote its layout goes
  // on announcing before it ends (a watching node announces all along and
  // never uses it); absent: lingerSeconds' default.
  std::optional<std::int64_t> Linger{};
  // "watch": keep running after the first layout and keep it following
  // the rig; false: one scan that succeeds, then the process ends.
  bool Watch = false;
  // "leave_after": scans a node may go unheard before a watching node
  // drops it from the layout; at least 1 (checkWatch).
  std::int64_t LeaveAfter = 3;

  bool operator==(const envInfo&) const = default;
};

// One "[env]" key: its name, and the field it fills, whose type says what
// the key must hold. The decoder, the swap-back of code points and the
// dumps all walk kEnvFields, so a new key is one line there.
struct EnvField {
  enum Kind { text, integer, textList, optionalInteger, boolean };
  std::string_view key;
  Kind kind;
  std::string envInfo::*textMember = nullptr;
  std::int64_t envInfo::*integerMember = nullptr;
  std::vector<std::string> envInfo::*listMember = nullptr;
  std::optional<std::int64_t> envInfo::*optionalMember = nullptr;
  bool envInfo::*boolMember = nullptr;

  constexpr EnvField(std::string_view k, std::string envInfo::*m) : key(k), kind(text), textMember(m) {}
  constexpr EnvField(std::string_view k, std::int64_t envInfo::*m)
      : key(k), kind(integer), integerMember(m) {}
  constexpr EnvField(std::string_view k, std::vector<std::string> envInfo::*m)
      : key(k), kind(textList), listMember(m) {}
  // An integer whose absence means something of its own.
  constexpr EnvField(std::string_view k, std::optional<std::int64_t> envInfo::*m)
      : key(k), kind(optionalInteger), optionalMember(m) {}
  constexpr EnvField(std::string_view k, bool envInfo::*m) : key(k), kind(boolean), boolMember(m) {}
};

inline constexpr EnvField kEnvFields[] = {
    {"net_path", &envInfo::NetcfgPath},
    {"send_time", &envInfo::SendTime},
    {"send_interval", &envInfo::SendInterval},
    {"interfaces", &envInfo::Interfaces},
    {"key_file", &envInfo::KeyFile},
    {"min_peers", &envInfo::MinPeers},
    {"linger", &envInfo::Linger},
    {"watch", &envInfo::Watch},
    {"leave_after", &envInfo::LeaveAfter},
};

struct tomlConfig {
  std::string Title;  // "Title", any case
  envInfo Env;        // "Env", any case

  bool operator==(const tomlConfig&) const = default;
};

// Decodes TOML text: for every key the field of that exact name, else the
// first field whose name matches ignoring case; a value of the wrong type
// or a syntax error is an error. source names the text in error messages.
// A key or table that fills no field is no error, since files written for
// other versions must keep working: when warnings is given it gets one
// line per such key, naming it and the known key it resembles, if any
// ("unknown key 'keyfile' in [env]; did you mean 'key_file'?"), up to
// kMaxConfigWarnings lines and then one that counts the rest. The lines
// hold the keys' bytes as written: escape them before they are logged.
inline constexpr std::size_t kMaxConfigWarnings = 32;
discovery::Result<tomlConfig> decodeConfig(std::string_view text, std::string_view source,
                                           std::vector<std::string>* warnings = nullptr);
// Reads and decodes the file at path; the open or read error names the path.
discovery::Result<tomlConfig> decodeConfigFile(const std::string& path,
                                               std::vector<std::string>* warnings = nullptr);

// The engine's defaults, which a send_time or send_interval of 0 stands for.
inline constexpr std::int64_t kDefaultSendTime =  // seconds
    std::chrono::duration_cast<std::chrono::seconds>(discovery::kDefaultTimeLimit).count();
inline constexpr std::int64_t kDefaultSendInterval =  // milliseconds
    std::chrono::duration_cast<std::chrono::milliseconds>(discovery::kDefaultDelay).count();
// Shorter intervals make one node a flood (1 ms: some 1,000 datagrams a
// second on every interface) for nothing a scan needs.
inline constexpr std::int64_t kMinSendInterval = 10;  // milliseconds
// The scan time and the interval a run uses: the value, or the default for 0.
std::int64_t sendTimeInForce(const envInfo& env);
std::int64_t sendIntervalInForce(const envInfo& env);

// Refuses a missing or empty net_path: the scan's result would have nowhere
// to go. "net_path: missing or empty in [env]; ..." naming the key.
Error checkRequired(const envInfo& env);

// Refuses what the engine would turn into a run that never ends or a
// silent retry loop: negative values, and values whose nanosecond count
// leaves the signed 64-bit range; and a send_interval of 1 to 9 ms
// ("send_interval = 5 is too short: ...").
Error checkTimes(const envInfo& env);

// The smallest min_peers, and the largest: one scan keeps no more hosts
// than this.
inline constexpr std::int64_t kMinMinPeers = 1;
inline constexpr std::int64_t kMaxMinPeers = 1024;
// Refuses a min_peers below 1 or above kMaxMinPeers, and a negative linger
// or one too large to count in nanoseconds; the message names the key.
Error checkPeersAndLinger(const envInfo& env);

// The seconds a node announces after writing its layout: linger when
// given, else two whole scan cycles (a scan of send_time, at most one
// interval more, the pause of a second), rounded up, with the engine's
// defaults for send_time and send_interval at 0. env must have passed
// checkTimes.
std::int64_t lingerSeconds(const envInfo& env);
// The smallest leave_after: a node heard in no scan leaves after one.
inline constexpr std::int64_t kMinLeaveAfter = 1;
// "Settings in force: KEY VALUE, ..." for every [env] key the running mode
// uses, in the table's order, with the value a run uses (defaults in place
// of 0, "all" for no interfaces, keyPath or "none" for key_file): a
// watching node has no linger, a one-shot node no leave_after. Texts from
// the file are made printable. env must have passed checkConfig.
std::string settingsInForce(const envInfo& env, const std::string& keyPath);

// Refuses a "leave_after" below 1: "leave_after must be at least 1: N".
Error checkWatch(const envInfo& env);

// Refuses an "interfaces" entry that names no interface of this host:
// "interfaces: no interface named NAME" (NAME in double quotes, as given);
// and a list whose every interface cannot multicast (no MULTICAST or no
// BROADCAST flag, as lo), naming them: "interfaces: none of them can
// multicast: "lo"". Where only some cannot, warning (when given) gets one
// line naming those.
Error checkInterfaces(const envInfo& env, std::string* warning = nullptr);

// What start-up makes of env: every check above, in this order (times,
// net_path, min_peers and linger, leave_after, interfaces). A new key's
// check goes here, where start-up cannot miss it.
struct ConfigCheck {
  Error err;  // the first refusal (absent: none), as start-up logs it after "PATH: "
  // Lines start-up logs after "PATH: warning: " when nothing is refused.
  std::vector<std::string> warnings;
};
// The texts hold no raw byte of the file: interface names are made printable.
ConfigCheck checkConfig(const envInfo& env);

}  // namespace rigscout
