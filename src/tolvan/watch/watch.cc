/*
 * Builds the record that asks for a watch and reads the header of each event that comes back. Keys
 * and cursors are arbitrary bytes, so they travel as base64 strings: EncodeRequest encodes the
 * cursor, and DecodeHeader decodes key and cursor through bytesAttr.
 */
#include "tolvan/watch/watch.h"

#include <fmt/core.h>

#include "base/base64.h"

namespace tolvan::watch {
namespace {

base::Result<std::optional<std::string>> bytesAttr(const rovel::Rovel& r, std::string_view name) {
  // A missing attribute and an empty string both give nullopt; a value of another type is an
  // error.
  if (!r.Lookup(name)) return std::optional<std::string>();
  auto s = r.EvaluateAttrString(name);
  if (!s) return std::unexpected(base::Errorf("watch: {} does not evaluate to a string", name));
  if (s->empty()) return std::optional<std::string>();
  auto d = decodeBytes(*s);
  if (!d) return std::unexpected(base::Error::Wrap(fmt::format("watch: bad {}", name), d.error()));
  return std::optional<std::string>(std::move(*d));
}

}  // namespace

std::string String(Kind k) {
  switch (k) {
    case Kind::Upsert: return "Upsert";
    case Kind::Delete: return "Delete";
    case Kind::Reset: return "Reset";
    case Kind::Synced: return "Synced";
    case Kind::Resync: return "Resync";
    case Kind::GoingAway: return "GoingAway";
  }
  return fmt::format("Kind({})", static_cast<int64_t>(k));
}

std::string encodeBytes(std::string_view data) { return base::Base64Encode(data); }

base::Result<std::string> decodeBytes(std::string_view text) { return base::Base64Decode(text); }

std::shared_ptr<rovel::Rovel> EncodeRequest(std::string_view adType, std::string_view constraint,
                                            std::string_view cursor) {
  auto r = rovel::Rovel::New();
  r->InsertAttrString(kAttrAdType, std::string(adType));
  if (!constraint.empty()) r->InsertAttrString(kAttrConstraint, std::string(constraint));
  // Unlike the constraint, the cursor attribute is written even when empty.
  r->InsertAttrString(kAttrCursor, cursor.empty() ? std::string() : encodeBytes(cursor));
  return r;
}

base::Result<Header> DecodeHeader(const rovel::Rovel& record) {
  auto kind = record.EvaluateAttrInt(kAttrKind);
  if (!kind) return std::unexpected(base::Errorf("watch: event missing {}", kAttrKind));
  Header h;
  // An unknown number is kept as it is, and String prints it as, say, "Kind(7)".
  h.kind = static_cast<Kind>(*kind);
  // The key is decoded first, so its error is the one reported when both are bad.
  VELMAR_ASSIGN_OR_RETURN(h.key, bytesAttr(record, kAttrKey));
  VELMAR_ASSIGN_OR_RETURN(h.cursor, bytesAttr(record, kAttrCursor));
  return h;
}

}  // namespace tolvan::watch
