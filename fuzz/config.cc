// "./env.toml" text of any bytes: decoded or refused with a message, never
// a crash, a hang or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = rigscout::decodeConfig(text, "./env.toml");
  if (decoded.err) {
    if (decoded.err.Text().empty()) fuzz::broken("a refusal without a message");
    return 0;
  }
  // What start-up does next with whatever was decoded.
  (void)rigscout::checkTimes(decoded.value.Env);
  return 0;
}
