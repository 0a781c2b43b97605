/*
 * Turns the payload of an insert request into checked records and then into one reply.
 * readWireItems parses and checks the items without a transaction, leaving on each either a record
 * or a refusal text; applyWireItems then hands the accepted ones to a sink and reports the
 * refusals. A refused item does not hold back those after it, while a malformed payload makes the
 * whole reply a bad request.
 */
#include "rovel/dbrpc/client/wire_writes.h"

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::dbrpc {

namespace {

// Accepts an ASCII letter or underscore followed by letters, digits and underscores: _a1 passes,
// 1a does not. It reads name[0], so the caller must have ruled out an empty name.
bool plainName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

bool oldTextName(std::string_view name) {
  if (name.empty()) return false;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  if (plainName(name)) return true;
  // Any other name is tried out in a round trip: it must parse as the left side of one assignment
  // and come back as a single attribute with exactly the same name. That catches a name the parser
  // would trim, split or read differently.
  auto rec = rovel::ParseOld(std::string(name) + " = 0");
  if (!rec) return false;
  auto tree = (*rec)->AST();
  return tree && tree->Attributes.size() == 1 && tree->Attributes[0]->Name == name;
}

base::Result<ast::RovelPtr> decodeWireWrite(std::string_view opName, std::string_view key, std::string_view bytes) {
  auto tree = wire::DecodeInline(bytes);
  if (!tree) return std::unexpected(base::Error::Wrap(fmt::format("{} {}: decoding the wire ad", opName, key), tree.error()));
  for (const auto& a : (*tree)->Attributes)
    if (!oldTextName(a->Name))
      return std::unexpected(base::Errorf("{} {}: attribute name {} cannot be written as old-Rovel text", opName, key,
                                          base::Quote(a->Name)));
  auto rec = rovel::Rovel::FromAST(std::move(*tree));
  ast::RovelPtr ad = rec->AST();
  // The depth is measured on the tree taken back from the record, which is the one returned.
  if (auto st = wire::CheckDepth(ad.get()); !st)
    return std::unexpected(base::Error::Wrap(fmt::format("{} {}", opName, key), st.error()));
  return ad;
}

namespace {

WireItem checkWireItem(std::string_view key, std::string_view bytes) {
  WireItem it{key, bytes, nullptr, {}};
  // The key is tested first, so a refused system key costs no decoding.
  if (auto refusal = systemKeyRefusal(op::NewRovel, key); !refusal.empty()) {
    it.refusal = std::move(refusal);
    return it;
  }
  auto ad = decodeWireWrite("NewRovel", key, bytes);
  if (ad) {
    it.ad = std::move(*ad);
  } else {
    it.refusal = refusalMsg(ad.error());
  }
  return it;
}

}  // namespace

WireItems readWireItems(reader payload, bool batch) {
  WireItems out;
  int32_t count = 1;
  if (batch) {
    // With 20 bytes left after the count, at most 20 / 8 = 2 items fit, so a count of 3 is refused
    // before the loop. A count of 0 is valid and gives no items.
    count = payload.i32();
    // The count is a claim: every item takes at least its two length words,
    // and nothing is sized by it.
    if (payload.failed() || count < 0 || static_cast<uint64_t>(count) > payload.remaining() / 8) {
      out.bad = true;
      return out;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    std::string_view key = payload.strView();
    std::string_view bytes = payload.strView();
    if (payload.failed()) {
      out.bad = true;
      return out;
    }
    out.items.push_back(checkWireItem(key, bytes));
  }
  return out;
}

std::string applyWireItems(uint64_t reqID, WireItems& items, bool batch, const WireAdSink& buffer) {
  std::vector<std::pair<int32_t, std::string>> rejects;
  for (size_t i = 0; i < items.items.size(); ++i) {
    WireItem& it = items.items[i];
    if (it.ad) {
      // The sink can still refuse a record that passed the checks; its text then joins the
      // refusals made while reading.
      if (auto refusal = buffer(it.key, std::move(it.ad), it.bytes)) it.refusal = std::move(*refusal);
    }
    if (!it.refusal.empty()) rejects.emplace_back(static_cast<int32_t>(i), std::move(it.refusal));
  }
  // A batch cut short keeps the items before the cut in the transaction.
  if (items.bad) return resp(reqID, kStatusBadRequest);
  if (!batch) return rejects.empty() ? resp(reqID, kStatusOK) : respErr(reqID, rejects[0].second);
  // A batch answers OK even when items were refused. If only the second of three was, the body is
  // the count 1, then the zero-based index 1 and its text.
  std::string f = resp(reqID, kStatusOK);
  putU32(f, static_cast<uint32_t>(rejects.size()));
  for (const auto& [i, why] : rejects) {
    putI32(f, i);
    putStr(f, why);
  }
  return f;
}

base::Result<std::string> encodeWireAd(const ast::Rovel& ad) {
  std::string out;
  if (auto st = wire::EncodeInline(out, &ad); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace rovel::dbrpc
