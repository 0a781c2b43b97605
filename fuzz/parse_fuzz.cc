// Feeds arbitrary bytes to the record and expression parsers and the byte lexer.
// Anything may fail to parse; nothing may crash, hang or leak, and a tree that
// parses must print.
#include <cstdint>
#include <string_view>

#include "rovel/parser/byte_lexer.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto r = rovel::parser::Parse(text)) {
    std::string printed = (*r)->String();
    (void)printed;
  }
  if (auto e = rovel::parser::ParseExpr(text)) {
    std::string printed = (*e)->String();
    (void)printed;
  }
  auto old = rovel::parser::parseExprAt(text, true);
  (void)old;
  if (auto r = rovel::parser::ParseOldRovel(text)) {
    std::string printed = (*r)->String();
    (void)printed;
  }

  auto lx = rovel::parser::NewByteLexer(text);
  for (int i = 0; i < 100000; i++) {
    auto tok = lx.Next();
    if (!tok || tok->Kind == 0) break;
  }
  return 0;
}
