/*
 * Checks base64Encode and base64Decode against fixed tables, one run in both directions, the other
 * feeding the decoder untidy text.
 */
#include "base64.h"

#include <gtest/gtest.h>

namespace rigscout {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  // RFC 4648's test vectors, and bytes that are no text.
  const struct {
    // A view with an explicit length, since the last case begins with a NUL and would read as
    // empty from a C string.
    std::string_view bytes;
    const char* text;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xff\x9e", 3), "AP+e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    std::string back;
    ASSERT_TRUE(base64Decode(c.text, back));
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(Base64, DecodeSkipsWhiteSpaceAndRefusesStrayCharacters) {
  const struct {
    const char* text;
    bool ok;
    const char* bytes;  // what out holds afterwards
  } cases[] = {
      {"Zm9v\nYmFy", true, "foobar"},
      {" Zm 9v\r\n\tYg== ", true, "foob"},
      {"Zm9v!", false, "foo"},
      {"Zg==Zg==", false, "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(base64Decode(c.text, out), c.ok);
    // Compared after a refusal too: bytes decoded before the offending character stay in out, so
    // "Zg==Zg==" fails yet leaves "f".
    EXPECT_EQ(out, c.bytes);
  }
}

}  // namespace
}  // namespace rigscout
