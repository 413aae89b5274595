// What every target needs: a failed property ends the run with the input
// that broke it, as a sanitizer finding would.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "layout.h"

namespace fuzz {

[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "PROPERTY BROKEN: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The writer's output must read back, through the reader, as exactly nc.
inline void roundTrip(const rigscout::Netconfig& nc) {
  auto text = rigscout::encodeLayout(nc);
  if (text.err) broken("encodeLayout failed", text.err.Text());
  const std::string& y = text.value;
  // A line of each row at the top level, the first row first and the camera
  // list after them, each camera led by its first row.
  const std::string doc = "\n" + y;
  for (const auto& field : rigscout::kLayoutFields)
    if (doc.find("\n" + std::string(field.key) + ": ") == std::string::npos) broken("layout lines", y);
  const std::string list = "\n" + std::string(rigscout::kCameraListKey);
  const std::string first = "- " + std::string(rigscout::kCameraFields[0].key) + ": ";
  if (!y.starts_with(std::string(rigscout::kLayoutFields[0].key) + ": ") ||
      y.find(nc.Camera.empty() ? list + ": []\n" : list + ":\n" + first) == std::string::npos || !y.ends_with("\n"))
    broken("layout lines", y);
  auto back = rigscout::parseLayout(y);
  if (back.err) broken("the written layout does not parse", back.err.Text() + "\n" + y);
  if (back.value != nc) broken("the written layout reads back differently", y);
}

}  // namespace fuzz
