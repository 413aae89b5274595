// One scan attempt: the identity text, one discovery run, the sorting of the
// peers heard into the control node and the cameras, the layout file.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "discover.h"
#include "layout.h"

namespace rigscout {

inline constexpr const char* kIdentityPath = "/etc/fwissue";
// Fewer peers than this and the attempt fails.
inline constexpr size_t kPeersNeeded = 6;

// The file's content with every line feed removed, or its read error.
discovery::Result<std::string> readIdentity(const std::string& path);
// The identity text of kIdentityPath; ends the process when it cannot be read.
std::string getFWissue();

// Logs one accepted datagram; runs on the engine's listener thread.
void notify(const discovery::Discovered& d);

// The run an attempt asks for: announce identity every SendInterval ms for
// SendTime s, no limit on the peers, everything else the engine's default.
// env must have passed checkTimes.
discovery::Settings scanSettings(const envInfo& env, const std::string& identity);

// Logs every peer and builds the layout: a payload starting with "control"
// names the control node (the last such wins), else one starting with
// "camera" adds a camera; byte for byte, case counts.
Netconfig classify(const std::vector<discovery::Discovered>& peers);

// One attempt with the program-wide config; absent error on success.
discovery::Error checkNetwork();

}  // namespace rigscout
