/*
 * Turns bytes into padded base64 text and back, three bytes to four characters at a time. Both
 * directions pack a group into a 24-bit word, first byte highest, and cut it up again by shifting.
 * Decoding stops at the first fault it meets.
 */
#include "base/base64.h"

#include <cstdint>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. '=' gives -1 like any foreign character, which is how the decoder
// refuses padding out of place.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // By way of unsigned char, since plain char may be signed: 0xff would widen to 0xffffffff and
  // overwrite its neighbours in v.
  auto byte = [&](size_t j) { return static_cast<uint32_t>(static_cast<unsigned char>(data[j])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  size_t left = data.size() - i;
  if (left == 1) {
    uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (left == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Reports where the incomplete group starts: 9 characters give 9 / 4 * 4 = 8.
  if (text.size() % 4 != 0) return std::unexpected(Errorf("illegal base64 data at input byte {}", text.size() / 4 * 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Once a '=' was seen only another may follow, so "Zg=x" fails at byte 3.
      v[j] = pad > 0 ? -1 : sextet(c);
      if (v[j] < 0) return std::unexpected(Errorf("illegal base64 data at input byte {}", i + j));
    }
    uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                 static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    // Bits below the last kept byte must be zero, so each text has one meaning.
    if ((pad == 1 && (w & 0xff)) || (pad == 2 && (w & 0xffff)))
      return std::unexpected(Errorf("illegal base64 data at input byte {}", i + 3 - pad));
    out.push_back(static_cast<char>(w >> 16));
    // One '=' leaves two bytes of the group, two leave one.
    if (pad < 2) out.push_back(static_cast<char>(w >> 8));
    if (pad < 1) out.push_back(static_cast<char>(w));
  }
  return out;
}

}  // namespace base
