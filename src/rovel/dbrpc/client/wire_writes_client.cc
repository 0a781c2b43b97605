// The client side of the wire-form writes.
#include <fmt/format.h>

#include "base/format.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/wire_writes.h"
#include "rovel/record.h"

namespace rovel::dbrpc {

namespace {

// The two features are asked about separately, since a server may advertise one without the other.
constexpr std::string_view kWireWrites = "wirewrites";
constexpr std::string_view kArchiveAppendWire = "archiveappendwire";

// A record without a tree is refused here, before any request is sent, because encodeWireAd takes
// the tree by reference.
base::Result<std::string> encodeRecord(const rovel::Rovel& ad) {
  auto tree = ad.AST();
  if (!tree) return std::unexpected(base::Error::New("dbrpc: wire-form write of an empty record"));
  return encodeWireAd(*tree);
}

}  // namespace

base::Status refuseWireWrites(const Client& c, std::string_view feature) {
  // Only a definite No refuses. When the server sent no feature list, the request goes out and
  // wireWriteStatus judges the reply.
  if (c.Supports(feature) != Support::No) return {};
  return std::unexpected(base::Error::WithCauses(
      fmt::format("{}; the server advertised its features and {} was not among them",
                  ErrWireWritesUnsupported.message(), base::Quote(feature)),
      {ErrWireWritesUnsupported}));
}

base::Status wireWriteStatus(const Client& c, std::string_view feature, int32_t status, reader body) {
  if (status == kStatusOK) return {};
  // A bad request counts as a missing feature only while support is unconfirmed. Once the server
  // has advertised the feature, the same status is about this request and is reported as such, so
  // a caller does not fall back wrongly.
  if (status == kStatusBadRequest && c.Supports(feature) != Support::Yes)
    return std::unexpected(ErrWireWritesUnsupported);
  return std::unexpected(statusErr(status, body));
}

base::Status ArchiveAppendWire(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                               std::string_view archive, const rovel::Rovel& ad) {
  // Asked before encoding, so a known refusal costs neither the encoding nor a round trip.
  VELMAR_TRY(refuseWireWrites(*c, kArchiveAppendWire));
  VELMAR_ASSIGN_OR_RETURN(std::string bytes, encodeRecord(ad));
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, op::ArchiveAppendWire);
    putStr(f, archive);
    putStr(f, bytes);
    return f;
  }));
  return wireWriteStatus(*c, kArchiveAppendWire, rep.status, rep.body());
}

base::Status Tx::NewRovelWire(const base::ContextPtr& ctx, std::string_view key, const rovel::Rovel& ad) {
  VELMAR_TRY(refuseWireWrites(*c_, kWireWrites));
  VELMAR_ASSIGN_OR_RETURN(std::string bytes, encodeRecord(ad));
  VELMAR_ASSIGN_OR_RETURN(auto rep, c_->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, op::NewRovelWire);
    // The transaction id comes straight after the request header, ahead of the items, in the
    // single and the batched form alike.
    putU64(f, id_);
    putStr(f, key);
    putStr(f, bytes);
    return f;
  }));
  return wireWriteStatus(*c_, kWireWrites, rep.status, rep.body());
}

// The error speaks for the call as a whole and the list for single records: rejects without an
// error mean that the server answered and refused just those.
std::pair<std::vector<AdReject>, std::optional<base::Error>> Tx::NewRovelBatchWire(const base::ContextPtr& ctx,
                                                                                  const std::vector<AdWire>& ads) {
  // An empty batch succeeds without a request, even where the server lacks the feature.
  if (ads.empty()) return {};
  if (auto st = refuseWireWrites(*c_, kWireWrites); !st) return {{}, st.error()};
  // All items are encoded before the call is made, so one missing or unencodable record fails the
  // batch with nothing sent.
  std::string body;
  for (const auto& a : ads) {
    if (!a.Ad) return {{}, base::Errorf("dbrpc: wire-form batch item {} has no record", base::Quote(a.Key))};
    auto bytes = encodeRecord(*a.Ad);
    if (!bytes) return {{}, bytes.error()};
    putStr(body, a.Key);
    putStr(body, *bytes);
  }
  auto rep = c_->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, op::NewRovelBatchWire);
    putU64(f, id_);
    putU32(f, static_cast<uint32_t>(ads.size()));
    f += body;
    return f;
  });
  if (!rep) return {{}, rep.error()};
  if (auto st = wireWriteStatus(*c_, kWireWrites, rep->status, rep->body()); !st) return {{}, st.error()};
  std::vector<AdReject> rejects;
  reader b = rep->body();
  // If the reply breaks off, the rejects parsed up to then are returned along with the error.
  if (auto st = parseAdBatchReply(b, 0, rejects); !st) return {std::move(rejects), st.error()};
  return {std::move(rejects), std::nullopt};
}

}  // namespace rovel::dbrpc
