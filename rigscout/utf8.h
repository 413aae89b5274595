// Strict UTF-8, as libyaml, Python and toml++ read it: no overlong forms,
// no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rigscout {

// Decodes the sequence at t[i] into c and its length; false when it is no
// well-formed UTF-8.
bool decodeUtf8(std::string_view t, size_t i, char32_t* c, size_t* len);
// Appends c (a valid code point) in UTF-8.
void encodeUtf8(char32_t c, std::string* out);
// True when the whole of s is well-formed UTF-8.
bool validUtf8(std::string_view s);

}  // namespace rigscout
