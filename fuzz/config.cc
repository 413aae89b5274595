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
#include "config_line.h"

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
  if (decoded.value != again.value)
    fuzz::broken("a comment line changed a decoded value",
                 fuzz::configLine(decoded.value) + "\nbecame\n" + fuzz::configLine(again.value));
  return 0;
}
