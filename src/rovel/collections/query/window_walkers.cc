#include <string>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/shard/walk.h"

namespace rovel::collections {

namespace {

template <typename Visit>
bool walkWindow(const Collection& c, std::uint64_t s0, bool keyless, const SegWindow& win,
                Visit&& visit) {
  std::string scratch;
  markChecksums(win, c.VerifyingReads());
  // Keys are read only from the window's filled part.
  const std::string_view filled = win.data.substr(0, std::min<std::uint64_t>(win.used, win.data.size()));
  return forEachVisibleWindowRef(
      s0,
      [&](const SegWindow& w, std::uint32_t off) {
        auto key = recKey(filled, off);
        if (key && !key->empty() && (*key)[0] == '\0') return true;  // system record
        auto b = c.adBytesErr(s0, scratch, keyless, w, off);
        if (!b) {
          countUnreadableRecord(readReasonOf(b.error()));
          return true;
        }
        return visit(key ? *key : std::string_view(), b->bytes, b->codec);
      },
      win);
}

}  // namespace

bool forEachVisibleWindow(const Collection& c, std::uint64_t s0, bool keyless, BodyVisitor visit,
                          const SegWindow& win) {
  return walkWindow(c, s0, keyless, win,
                    [&](std::string_view, std::string_view body, const Codec* codec) {
                      return visit(body, codec);
                    });
}

bool forEachVisibleWindowKeyed(const Collection& c, std::uint64_t s0, bool keyless,
                               KeyedBodyVisitor visit, const SegWindow& win) {
  return walkWindow(c, s0, keyless, win, [&](std::string_view key, std::string_view body,
                                             const Codec* codec) { return visit(key, body, codec); });
}

}  // namespace rovel::collections
