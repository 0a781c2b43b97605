// Feeds arbitrary text to the daemon address readers and the parameter editor.
// Nothing may crash; a parameter set by WithParam on an address without
// brackets or a query must read back unchanged, whatever bytes its key and
// value hold. Input: address, NUL, key, NUL, value.
#include <cstdint>
#include <string>
#include <string_view>

#include "tolvan/addresses/addresses.h"

using namespace tolvan::addresses;

namespace {

bool isKnownKey(std::string key) {
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return key == "sock" || key == "qrbid" || key == "privaddr" || key == "privnet" || key == "alias" ||
         key == "noudp" || key == "addrs";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseAddress(in);
  for (const auto& c : parsed.info.QRBContacts) (void)SplitQRBContact(c.Raw);
  (void)ParseVelmarAddress(in);
  (void)EncodeParamValue(in);

  size_t a = in.find('\0');
  if (a == std::string_view::npos) return 0;
  size_t b = in.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  std::string addr(in.substr(0, a)), key(in.substr(a + 1, b - a - 1)), value(in.substr(b + 1));
  std::string edited = WithParam(addr, key, value);
  if (addr.find_first_of("<>?") != std::string::npos || isKnownKey(key)) return 0;
  auto back = ParseAddress(edited);
  if (back.err) __builtin_trap();
  auto it = back.info.Params.find(key);
  if (it == back.info.Params.end() || it->second != value) __builtin_trap();
  return 0;
}
