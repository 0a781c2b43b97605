// Primary keys and the grouped insert: PrimaryKey, SetPrimaryKey,
// InsertSelect and InsertSelectExpr. Each answers with one reply frame.
#include "rovel/dbrpc/agg_codec.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/reads/read_ops.h"

namespace rovel::dbrpc {

namespace {

constexpr uint32_t kMaxKeyAttrs = 64;
constexpr uint32_t kMaxInsertGroups = 64;
constexpr uint32_t kMaxInsertNames = 1024;

// Names behind a count already checked against its bound; the bytes left
// bound the allocation too.
std::vector<std::string> readNames(reader& r, uint32_t n) {
  std::vector<std::string> out;
  out.reserve(std::min<size_t>(n, r.remaining() / 4));
  for (uint32_t i = 0; i < n && !r.failed(); ++i) out.push_back(r.str());
  return out;
}

std::string notWritable(std::string_view target) {
  return "INSERT ... SELECT target " + std::string(target) +
         " is not a writable table (an archive and a view cannot be inserted into)";
}

}  // namespace

void AnalyticsOps::primaryKey(Request& r, const FrameWriter& w) {
  const std::string name = r.payload.str();
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto ref = tableRefOr(*cat_, r.id, r.code, name, w);
  if (!ref) return;
  auto key = ref->db->PrimaryKey();
  if (!key) {
    w(respErr(r.id, key.error().message()));
    return;
  }
  std::string f = resp(r.id, kStatusOK);
  putU32(f, static_cast<uint32_t>(key->size()));
  for (const auto& k : *key) putStr(f, k);
  w(std::move(f));
}

void AnalyticsOps::setPrimaryKey(Request& r, const FrameWriter& w) {
  const std::string name = r.payload.str();
  const uint32_t n = r.payload.u32();
  if (r.payload.failed() || n > kMaxKeyAttrs) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  std::vector<std::string> names = readNames(r.payload, n);
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto ref = tableRefOr(*cat_, r.id, r.code, name, w);
  if (!ref) return;
  if (auto st = ref->db->SetPrimaryKey(names); !st) {
    w(respErr(r.id, st.error().message()));
    return;
  }
  w(resp(r.id, kStatusOK));
}

void AnalyticsOps::insertSelect(Request& r, const FrameWriter& w, bool exprs) {
  const std::string target = r.payload.str();
  const std::string source = r.payload.str();
  const std::string where = r.payload.str();
  const uint32_t ng = r.payload.u32();
  if (r.payload.failed() || ng > kMaxInsertGroups) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  std::vector<GroupCol> groups;
  groups.reserve(std::min<size_t>(ng, r.payload.remaining() / 12));
  for (uint32_t i = 0; i < ng && !r.payload.failed(); ++i) {
    GroupCol g;
    g.Attr = r.payload.str();
    g.BucketWidth = static_cast<int64_t>(r.payload.u64());
    if (exprs) g.Expr = r.payload.str();
    groups.push_back(std::move(g));
  }
  auto aggs = readAggSpecs(r.payload, r.id, w, exprs ? 3 : 2);
  if (!aggs) return;
  const uint32_t nn = r.payload.u32();
  if (r.payload.failed() || nn > kMaxInsertNames) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  std::vector<std::string> names = readNames(r.payload, nn);
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  // A connection without the right reads as it reads everywhere else; the
  // texts it sends are checked before the catalogue is asked anything.
  if (!r.includePrivate && refusePrivateAggRequest(r.phases, r.id, where, groups, *aggs, w)) return;
  auto into = cat_ ? cat_->Table(target) : nullptr;
  if (!into) {
    w(respErr(r.id, notWritable(target)));
    return;
  }
  ResolvedTable res = resolveTableIn(cat_.get(), source);
  if (res.kind == 0) {
    w(respErr(r.id, "no such table: " + source));
    return;
  }
  const base::ContextPtr ctx = r.ctx;
  AggQuery q{where, &groups, &*aggs, nullptr, [ctx] { return ctx && ctx->Done(); }};
  auto rows = aggregateResolved(res, q, !r.includePrivate);
  if (!rows) {
    w(respErr(r.id, aggErrMsg(rows.error())));
    return;
  }
  if (ctx && ctx->Done()) {
    const auto err = ctx->Err();
    w(respErr(r.id, "INSERT ... SELECT cancelled before its write: " + (err ? err->message() : std::string())));
    return;
  }
  auto n = into->InsertSelectInto(*rows, groups, *aggs, names);
  if (!n) {
    w(respErr(r.id, n.error().message()));
    return;
  }
  std::string f = resp(r.id, kStatusOK);
  putU64(f, static_cast<uint64_t>(*n));
  w(std::move(f));
}

}  // namespace rovel::dbrpc
