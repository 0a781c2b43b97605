// Feeds arbitrary record text to the watch event-header reader and arbitrary
// text to the base64 reader. Nothing may crash; a text the reader accepts must
// be the one the writer would write for its bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/parser/parser.h"
#include "tolvan/watch/watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto tree = rovel::parser::ParseRovel(in)) {
    auto r = rovel::Rovel::FromAST(*tree);
    auto h = tolvan::watch::DecodeHeader(*r);
    if (h) (void)tolvan::watch::String(h->kind);
  }
  if (auto d = tolvan::watch::decodeBytes(in)) {
    if (tolvan::watch::encodeBytes(*d) != in) __builtin_trap();
  }
  return 0;
}
