#include "wire.h"

#include <cerrno>
#include <string>

namespace discovery {

Error ParsePort(std::string_view text, int* port) {
  const std::string quoted = "parsing \"" + std::string(text) + "\": ";
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return Error(quoted + "invalid syntax", EINVAL);
  // Digits only, so no overflow can hide: stop counting past the largest port.
  long value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > 65535) return Error(quoted + "value out of range", ERANGE);
  }
  *port = static_cast<int>(value);
  return {};
}

}  // namespace discovery
