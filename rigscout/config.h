// The decoded "./env.toml" and the program-wide record filled from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  enum Kind { text, integer, textList, boolean };
  std::string_view key;
  Kind kind;
  std::string envInfo::*textMember = nullptr;
  std::int64_t envInfo::*integerMember = nullptr;
  std::vector<std::string> envInfo::*listMember = nullptr;
  bool envInfo::*boolMember = nullptr;

  constexpr EnvField(std::string_view k, std::string envInfo::*m) : key(k), kind(text), textMember(m) {}
  constexpr EnvField(std::string_view k, std::int64_t envInfo::*m)
      : key(k), kind(integer), integerMember(m) {}
  constexpr EnvField(std::string_view k, std::vector<std::string> envInfo::*m)
      : key(k), kind(textList), listMember(m) {}
  constexpr EnvField(std::string_view k, bool envInfo::*m) : key(k), kind(boolean), boolMember(m) {}
};

inline constexpr EnvField kEnvFields[] = {
    {"net_path", &envInfo::NetcfgPath},
    {"send_time", &envInfo::SendTime},
    {"send_interval", &envInfo::SendInterval},
    {"interfaces", &envInfo::Interfaces},
    {"key_file", &envInfo::KeyFile},
    {"watch", &envInfo::Watch},
    {"leave_after", &envInfo::LeaveAfter},
};

struct tomlConfig {
  std::string Title;  // "Title", any case
  envInfo Env;        // "Env", any case

  bool operator==(const tomlConfig&) const = default;
};

// Filled once by the start-up step, read-only afterwards.
extern tomlConfig config;

// Decodes TOML text: for every key the field of that exact name, else the
// first field whose name matches ignoring case; unknown keys are ignored;
// a value of the wrong type or a syntax error is an error. source names
// the text in error messages.
discovery::Result<tomlConfig> decodeConfig(std::string_view text, std::string_view source);
// Reads and decodes the file at path; the open or read error names the path.
discovery::Result<tomlConfig> decodeConfigFile(const std::string& path);

// Refuses what the engine would turn into a run that never ends or a
// silent retry loop: negative values, and values whose nanosecond count
// leaves the signed 64-bit range.
Error checkTimes(const envInfo& env);

// Refuses a "leave_after" below 1: "leave_after must be at least 1: N".
Error checkWatch(const envInfo& env);

// Refuses an "interfaces" entry that names no interface of this host:
// "interfaces: no interface named NAME" (NAME in double quotes, as given).
Error checkInterfaces(const envInfo& env);

}  // namespace rigscout
