/*
 * Walks the records of one segment window visible at s0 through the collection's own window walk,
 * giving the visitor each body with its codec, or the key as well, and returning that walk's
 * result unchanged.
 */
#include "rovel/collections/query/scan.h"

namespace rovel::collections {

bool forEachVisibleWindow(const Collection& c, std::uint64_t s0, bool keyless, BodyVisitor visit,
                          const SegWindow& win) {
  return c.forEachVisibleWindowRecord(
      s0, win, keyless, false,
      [&](std::string_view, std::string_view body, const Codec* codec) { return visit(body, codec); });
}

bool forEachVisibleWindowKeyed(const Collection& c, std::uint64_t s0, bool keyless,
                               KeyedBodyVisitor visit, const SegWindow& win) {
  return c.forEachVisibleWindowRecord(s0, win, keyless, false, visit);
}

}  // namespace rovel::collections
