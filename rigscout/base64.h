// Base64 (RFC 4648, with padding), as YAML's !!binary carries bytes.
#pragma once

#include <string>
#include <string_view>

namespace rigscout {

// The padded base64 text of in.
std::string base64Encode(std::string_view in);

// Appends the bytes that in spells to out; white space between groups is
// skipped, as readers of !!binary do. False on a character outside the
// alphabet or one after the padding; out then holds what came before it.
bool base64Decode(std::string_view in, std::string& out);

}  // namespace rigscout
