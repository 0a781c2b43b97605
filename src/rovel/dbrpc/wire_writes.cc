/*
 * Accepts records written in wire form, singly or in a batch, and hands them to the caller's
 * buffer sink. Each item passes the key check, then decodeWireWrite, which decodes it, requires
 * names that old-Rovel text can carry and checks the tree's depth, and only then reaches the sink.
 * Single writes answer with the refusal itself, while a batch collects refusals by item index and
 * still answers OK.
 */
#include "rovel/dbrpc/wire_writes.h"

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/dbrpc/client.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::dbrpc {

namespace {

// Expects a non-empty name, since it reads name[0]; oldTextName tests for that first.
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
  // Taken as unsigned, bytes from 0x80 up pass this test, while control characters and DEL do not.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  if (plainName(name)) return true;
  // Other names are tried out: the name must parse back as exactly one attribute with the very
  // same spelling. Plain identifiers skip the cost of this parse.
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
  // The depth check runs on the tree the record gives back, which is also the one returned.
  ast::RovelPtr ad = rec->AST();
  if (auto st = wire::CheckDepth(ad.get()); !st)
    return std::unexpected(base::Error::Wrap(fmt::format("{} {}", opName, key), st.error()));
  return ad;
}

std::string newAdWire(uint64_t reqID, reader& payload, const WireAdSink& buffer) {
  std::string_view key = payload.strView();
  std::string_view bytes = payload.strView();
  // One test covers both reads, and neither view is used before it.
  if (payload.failed()) return resp(reqID, kStatusBadRequest);
  // The key is judged before the bytes are decoded, so a refused key costs no decoding.
  if (auto refusal = systemKeyRefusal(op::NewRovel, key); !refusal.empty()) return respErr(reqID, refusal);
  auto ad = decodeWireWrite("NewRovel", key, bytes);
  if (!ad) return respErr(reqID, refusalMsg(ad.error()));
  if (auto refusal = buffer(key, std::move(*ad), bytes)) return respErr(reqID, *refusal);
  return resp(reqID, kStatusOK);
}

std::string newAdBatchWire(uint64_t reqID, reader& payload, const WireAdSink& buffer) {
  const int32_t count = payload.i32();
  // The count is a claim: every item takes at least its two length words,
  // and nothing is sized by it.
  if (payload.failed() || count < 0 || static_cast<uint64_t>(count) > payload.remaining() / 8)
    return resp(reqID, kStatusBadRequest);
  std::vector<std::pair<int32_t, std::string>> rejects;
  for (int32_t i = 0; i < count; ++i) {
    std::string_view key = payload.strView();
    std::string_view bytes = payload.strView();
    // The items before stay buffered in the transaction.
    if (payload.failed()) return resp(reqID, kStatusBadRequest);
    if (auto refusal = systemKeyRefusal(op::NewRovel, key); !refusal.empty()) {
      rejects.emplace_back(i, std::move(refusal));
      continue;
    }
    auto ad = decodeWireWrite("NewRovel", key, bytes);
    if (!ad) {
      rejects.emplace_back(i, refusalMsg(ad.error()));
      continue;
    }
    if (auto refusal = buffer(key, std::move(*ad), bytes)) rejects.emplace_back(i, std::move(*refusal));
  }
  std::string f = resp(reqID, kStatusOK);
  putU32(f, static_cast<uint32_t>(rejects.size()));
  // Three items with only the second refused give a count of 1, then index 1 and its reason.
  for (const auto& [i, why] : rejects) {
    putI32(f, i);
    putStr(f, why);
  }
  return f;
}

base::Result<std::string> encodeWireAd(const ast::Rovel& ad) {
  std::string out;
  // On failure the partly filled string is dropped and only the error is returned.
  if (auto st = wire::EncodeInline(out, &ad); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace rovel::dbrpc
