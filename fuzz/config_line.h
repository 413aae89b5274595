// One line for a decoded "./env.toml", every field of kEnvFields in its
// order, for config_dump (and so tomllib_diff.py) and for the config
// target's failure messages:
//   TITLE FIELD...
// a text in hex ("-" when empty), an integer in decimal ("-" when an
// optional one is absent), a boolean as true or false, a list of texts as
// "[" hex "," hex ... "]".
#pragma once

#include <string>
#include <string_view>

#include "config.h"

namespace fuzz {

inline std::string hex(std::string_view s) {
  if (s.empty()) return "-";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline const char* kindName(rigscout::EnvField::Kind kind) {
  switch (kind) {
    case rigscout::EnvField::text: return "text";
    case rigscout::EnvField::integer: return "integer";
    case rigscout::EnvField::textList: return "text-list";
    case rigscout::EnvField::boolean: return "boolean";
    case rigscout::EnvField::optionalInteger: return "optional-integer";
  }
  return "?";
}

// One field of env in the line's form.
inline std::string fieldText(const rigscout::envInfo& env, const rigscout::EnvField& field) {
  switch (field.kind) {
    case rigscout::EnvField::text: return hex(env.*field.textMember);
    case rigscout::EnvField::integer: return std::to_string(env.*field.integerMember);
    case rigscout::EnvField::boolean: return env.*field.boolMember ? "true" : "false";
    case rigscout::EnvField::optionalInteger: {
      const auto& v = env.*field.optionalMember;
      return v ? std::to_string(*v) : "-";
    }
    case rigscout::EnvField::textList: {
      std::string out = "[";
      const char* sep = "";
      for (const std::string& t : env.*field.listMember) {
        out += sep + hex(t);
        sep = ",";
      }
      return out + ']';
    }
  }
  return "?";
}

inline std::string configLine(const rigscout::tomlConfig& c) {
  std::string out = hex(c.Title);
  for (const rigscout::EnvField& field : rigscout::kEnvFields) out += ' ' + fieldText(c.Env, field);
  return out;
}

}  // namespace fuzz
