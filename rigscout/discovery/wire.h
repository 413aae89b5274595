// What the rig's nodes agree on over the wire: the discovery port, the
// groups and how far an announcement travels. Everything else reads them from here: the engine's defaults, the
// tests, and (through rig_wire.env, which the build writes from this file)
// the shell and Python helpers. Keep each a plain literal on its own line:
// the build reads them with a pattern.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.h"

namespace discovery {

inline constexpr std::uint16_t kPort = 19999;
inline constexpr char kGroup4[] = "239.255.255.250";
inline constexpr char kGroup6[] = "ff02::c";
// The multicast TTL (IPv4) and hop limit (IPv6) of every announcement: one
// router further than the system's default of 1.
inline constexpr int kMulticastTTL = 2;

// A port as text: decimal digits only (no sign, no blanks), 0 to 65535.
// Sets *port and returns no error; else leaves *port as it was and returns
// 'parsing "TEXT": invalid syntax' (EINVAL) or '...: value out of range'
// (ERANGE, digits beyond 65535).
Error ParsePort(std::string_view text, int* port);

}  // namespace discovery
