// "./env.toml" text of any bytes: decoded or refused with a message, never
// a crash, a hang or undefined behaviour. And a comment cannot change what
// a file says: an accepted text with a comment line of non-ASCII appended
// (the characters that make the decoder swap code points for toml++) must
// decode to the same values. fuzz/run then holds the decoded values of the
// whole corpus against Python's tomllib.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "config.h"

namespace {

bool same(const rigscout::tomlConfig& a, const rigscout::tomlConfig& b) {
  return a.Title == b.Title && a.Env.NetcfgPath == b.Env.NetcfgPath &&
         a.Env.SendTime == b.Env.SendTime && a.Env.SendInterval == b.Env.SendInterval;
}

std::string shown(const rigscout::tomlConfig& c) {
  return "title '" + c.Title + "' net_path '" + c.Env.NetcfgPath + "' send_time " +
         std::to_string(c.Env.SendTime) + " send_interval " + std::to_string(c.Env.SendInterval);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = rigscout::decodeConfig(text, "./env.toml");
  if (decoded.err) {
    if (decoded.err.Text().empty()) fuzz::broken("a refusal without a message");
    return 0;
  }
  // What start-up does next with whatever was decoded.
  (void)rigscout::checkTimes(decoded.value.Env);

  // é, ж, 、 and ﻀ: one from each range the decoder swaps.
  const std::string commented =
      std::string(text) + "\n# \xc3\xa9 \xd0\xb6 \xe3\x80\x81 \xef\xbb\x80\n";
  auto again = rigscout::decodeConfig(commented, "./env.toml");
  if (again.err) fuzz::broken("a comment line made an accepted file fail", again.err.Text());
  if (!same(decoded.value, again.value))
    fuzz::broken("a comment line changed a decoded value",
                 shown(decoded.value) + "\nbecame\n" + shown(again.value));
  return 0;
}
