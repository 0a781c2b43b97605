// Holds the point SELECT's direct reading against the parser: a text the
// recognizer accepts is parsed on this thread after another literal of the
// same head taught it the head, and by a thread that never saw the head; the
// two statements (or errors) must be the same, else the run aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "repl/parse/point.h"
#include "repl/parse/sql.h"

namespace {

std::string dumpOf(const base::Result<std::unique_ptr<repl::Statement>>& r) {
  if (!r) return "error: " + r.error().message();
  return repl::Dump(**r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096 || size == 0) return 0;
  const bool ansi = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  repl::pointText t;
  if (!repl::readPointText(text, &t)) return 0;
  auto parse = [ansi](const std::string& s) { return ansi ? repl::ParseANSI(s) : repl::Parse(s); };
  std::string fresh;
  std::thread([&] { fresh = dumpOf(parse(text)); }).join();
  (void)parse(std::string(t.head) + "'teach'");
  if (dumpOf(parse(text)) != fresh) std::abort();
  return 0;
}
