/*
 * Converts between UTF-8 and code points one sequence at a time; validUtf8 walks a text by the
 * lengths decodeUtf8 reports.
 */
#include "utf8.h"

namespace rigscout {

// i must be below t.size(), as the first byte is read unchecked. On failure c and len stay
// untouched.
bool decodeUtf8(std::string_view t, size_t i, char32_t* c, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(t[i + k]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return *c = b0, *len = 1, true;
  // 0xC0 and 0xC1 could only begin overlong forms, so they give 0 like stray continuation bytes.
  const size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || i + n > t.size()) return false;
  // Keeps the lead byte's payload bits: for n = 3, 0xE2 & 0x0F is 2.
  char32_t v = b0 & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return false;
    v = v << 6 | (b(k) & 0x3F);
  }
  // Smallest value per length: E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  return *c = v, *len = n, true;
}

void encodeUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  char32_t c;
  size_t len;
  for (size_t i = 0; i < s.size(); i += len)
    if (!decodeUtf8(s, i, &c, &len)) return false;
  return true;
}

}  // namespace rigscout
