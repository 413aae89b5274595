// Which texts a YAML reader would not read back as a string if they were
// written plain.
#pragma once

#include <string_view>

namespace rigscout {

// True when a plain scalar of this text resolves to another type (null,
// boolean, integer, float, timestamp, merge or value key) under the YAML 1.1
// type repository (as PyYAML and other libyaml-based readers apply it) or
// under the YAML 1.2 core schema. The empty text counts as null.
bool plainReadsAsNonString(std::string_view s);

}  // namespace rigscout
