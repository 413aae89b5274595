// One line for a decoded "./env.toml", every field of kEnvFields in its
// order, for config_dump (and so tomllib_diff.py) and for the config
// target's failure messages:
//   TITLE FIELD...
// a text in hex ("-" when empty), an integer in decimal ("-" when an
// optional one is absent), a list of texts as "[" hex "," hex ... "]".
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
    case rigscout::EnvField::optionalInteger: return "optional-integer";
  }
  return "?";
}

inline std::string configLine(const rigscout::tomlConfig& c) {
  std::string out = hex(c.Title);
  for (const rigscout::EnvField& field : rigscout::kEnvFields) {
    out += ' ';
    switch (field.kind) {
      case rigscout::EnvField::text: out += hex(c.Env.*field.textMember); break;
      case rigscout::EnvField::integer: out += std::to_string(c.Env.*field.integerMember); break;
      case rigscout::EnvField::optionalInteger: {
        const auto& v = c.Env.*field.optionalMember;
        out += v ? std::to_string(*v) : "-";
        break;
      }
      case rigscout::EnvField::textList: {
        out += '[';
        const char* sep = "";
        for (const std::string& t : c.Env.*field.listMember) {
          out += sep + hex(t);
          sep = ",";
        }
        out += ']';
        break;
      }
    }
  }
  return out;
}

}  // namespace fuzz
