/*
 * Checks the codec in both directions against known pairs, and that malformed text fails with the
 * exact message, offset included.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, RfcVectorsRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    auto d = Base64Decode(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, plain);
  }
  // The explicit length keeps the leading zero byte, where a C string would end.
  const std::string bytes("\x00\xff\xfe\x80", 4);
  EXPECT_EQ(*Base64Decode(Base64Encode(bytes)), bytes);
}

TEST(Base64Test, RefusesWhatHasNoOneMeaning) {
  // "Zm9v YmFy" has nine characters, so the length check fails it at 8 before the space at 4 is
  // looked at. In "Zh==" the h is 33, whose low bit falls among the unused ones.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg=", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Zh==", "illegal base64 data at input byte 1"},
      {"Zm9v YmFy", "illegal base64 data at input byte 8"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"=Zm9", "illegal base64 data at input byte 0"},
  };
  for (const auto& [text, msg] : cases) {
    auto d = Base64Decode(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message(), msg) << text;
  }
}

}  // namespace
}  // namespace base
