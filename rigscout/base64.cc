/*
 * Converts bytes to base64 text and back through one 64-character table, which the encoder indexes
 * by 6-bit value and the decoder searches for the position.
 */
#include "base64.h"

#include <cstddef>
#include <cstdint>

namespace rigscout {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // By way of unsigned char, so a byte of 0x80 or more is not sign-extended over its neighbours in
  // v.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (std::size_t rest = in.size() - i) {
    // Absent low bytes count as zero: "M" alone becomes "TQ==".
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool base64Decode(std::string_view in, std::string& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (char ch : in) {
    if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
    if (ch == '=') { padded = true; continue; }
    if (padded) return false;
    const char* at = std::char_traits<char>::find(kB64, 64, ch);
    if (!at) return false;
    // Never cleared: spent bits shift out at the top or are masked off below.
    acc = (acc << 6) | static_cast<std::uint32_t>(at - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Fewer than 8 leftover bits are dropped: "TQ==" carries 12, giving "M" and 4 spare.
  return true;
}

}  // namespace rigscout
