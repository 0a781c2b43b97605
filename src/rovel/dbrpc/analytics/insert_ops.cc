// Primary keys, the grouped insert and the row copy: PrimaryKey,
// SetPrimaryKey, InsertSelect, InsertSelectExpr and InsertRows. Each answers
// with one reply frame.
#include <map>
#include <optional>

#include "base/ascii.h"
#include "rovel/db/copy_rows.h"
#include "rovel/dbrpc/agg_codec.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/reads/read_ops.h"

namespace rovel::dbrpc {

namespace {

// Upper bounds on the counts a request states. Each is tested before its list is read, so a key of
// 64 attributes passes and one of 65 is a bad request.
constexpr uint32_t kMaxKeyAttrs = 64;
constexpr uint32_t kMaxInsertGroups = 64;
constexpr uint32_t kMaxInsertNames = 1024;
constexpr uint32_t kMaxCopyPairs = 1024;

// Names behind a count already checked against its bound; the bytes left
// bound the allocation too.
std::vector<std::string> readNames(reader& r, uint32_t n) {
  std::vector<std::string> out;
  // A name takes at least four bytes of payload, so with 40 bytes left at most 10 slots are
  // reserved even if n is 1024. A read that fails still pushes its string before the loop ends, so
  // callers test failed() before using the list.
  out.reserve(std::min<size_t>(n, r.remaining() / 4));
  for (uint32_t i = 0; i < n && !r.failed(); ++i) out.push_back(r.str());
  return out;
}

std::string notWritable(std::string_view target) {
  return "INSERT ... SELECT target " + std::string(target) +
         " is not a writable table (an archive and a view cannot be inserted into)";
}

// The source rows of a copy and the names sealed at rest in the stores they
// come from; a refusal already sent when empty.
struct copySource {
  RecordSeqFn rows;
  std::vector<std::string> sealed;
};

// Opens the scan before anything is written, so a constraint that is refused leaves the target
// untouched. An empty result means the reply has gone out through w, and the caller must return
// without sending another.
std::optional<copySource> scanForCopy(Catalog* cat, uint64_t id, const std::string& source,
                                      std::string_view constraint, bool includePrivate, const FrameWriter& w) {
  const ResolvedTable res = resolveTableIn(cat, source);
  if (res.kind == 0 || !res.reader) {
    w(respErr(id, "no such table: " + source));
    return std::nullopt;
  }
  const bool redact = !includePrivate;
  // A blank constraint copies every row, as the other reads take it.
  if (base::TrimSpace(constraint).empty()) constraint = "true";
  auto live = res.reader->Query(constraint, redact);
  if (!live) {
    w(respErr(id, live.error().message()));
    return std::nullopt;
  }
  copySource out{RecordSeqFn(std::move(*live)), res.reader->SealedAttrNames()};
  // With kind 2 and an archive present, both stores are queried with the same constraint and the
  // same redaction. If the archive refuses, the live scan already opened is dropped.
  if (res.kind == 2 && res.sealed) {
    auto archived = res.sealed->Query(constraint, redact);
    if (!archived) {
      w(respErr(id, archived.error().message()));
      return std::nullopt;
    }
    // The live rows first, then the sealed archive's; the consumer's stop
    // ends both.
    out.rows = [first = std::move(out.rows), second = RecordSeqFn(std::move(*archived))](
                   const std::function<bool(const std::shared_ptr<const ast::Rovel>&)>& visit) {
      // Carries the visitor's last answer out of the first scan. It starts true, so a live table
      // with no matching rows still goes on to the archive, while a visitor that returned false on
      // a live row never sees an archived one.
      bool more = true;
      first([&](const std::shared_ptr<const ast::Rovel>& r) { return more = visit(r); });
      if (more) second(visit);
    };
    // The sealed names of both stores are joined, since a name may be sealed in only one of them.
    // A name sealed in both is listed twice.
    for (auto& n : res.sealed->SealedAttrNames()) out.sealed.push_back(std::move(n));
  }
  return out;
}

}  // namespace

// The payload is the target, the source, the constraint and a counted list of attribute and name
// pairs. It is decoded in full before any table is looked up, and the reply is the count of rows
// copied or one refusal.
void AnalyticsOps::insertRows(Request& r, const FrameWriter& w) {
  const std::string target = r.payload.str();
  const std::string source = r.payload.str();
  const std::string where = r.payload.str();
  const uint32_t np = r.payload.u32();
  if (r.payload.failed() || np > kMaxCopyPairs) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  std::vector<std::string> attrs;
  std::vector<std::string> names;
  // A pair is two strings of at least four bytes each, so the bytes left divided by eight bound
  // the pairs that can follow.
  attrs.reserve(std::min<size_t>(np, r.payload.remaining() / 8));
  names.reserve(attrs.capacity());
  for (uint32_t i = 0; i < np && !r.payload.failed(); ++i) {
    attrs.push_back(r.payload.str());
    names.push_back(r.payload.str());
  }
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto into = cat_ ? cat_->Table(target) : nullptr;
  if (!into) {
    w(respErr(r.id, notWritable(target)));
    return;
  }
  // The comparison ignores ASCII case, so "Jobs" into "jobs" is refused as well. It comes before
  // the scan is opened.
  if (base::AsciiEqualFold(target, source)) {
    w(respErr(r.id, "INSERT ... SELECT cannot read and write the same table (" + target + ")"));
    return;
  }
  auto src = scanForCopy(cat_.get(), r.id, source, where, r.includePrivate, w);
  if (!src) return;
  // A caller without the right reads redacted rows, which carry no sealed
  // value to leak.
  if (r.includePrivate) {
    std::multimap<std::string, std::string> colMap;
    // Keys are lowercased so that lookups ignore case, and the multimap keeps an attribute copied
    // under several names: the pairs Owner to A and owner to B give two entries under "owner". A
    // plain map would drop the second, and its target name would go unchecked.
    for (size_t i = 0; i < attrs.size(); ++i) colMap.emplace(base::AsciiLower(attrs[i]), names[i]);
    TableReader* rd = into->Reader();
    const std::vector<std::string> targetSealed = rd ? rd->SealedAttrNames() : std::vector<std::string>{};
    // With no pairs the check gets a null map rather than an empty one, which keeps a copy without
    // renaming apart from a mapping that has no columns.
    if (auto st = db::CheckSealedCopy(src->sealed, targetSealed, attrs.empty() ? nullptr : &colMap); !st) {
      w(respErr(r.id, st.error().message()));
      return;
    }
  }
  const base::ContextPtr ctx = r.ctx;
  // The cancel test holds its own reference to the context. A null context never cancels.
  auto n = into->CopyRowsInto(src->rows, attrs, names, [ctx] { return ctx && ctx->Done(); });
  if (!n) {
    w(respErr(r.id, n.error().message()));
    return;
  }
  std::string f = resp(r.id, kStatusOK);
  putU64(f, static_cast<uint64_t>(*n));
  w(std::move(f));
}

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
  // The reply is a count followed by that many names, so an empty key is a count of zero and not
  // an error.
  std::string f = resp(r.id, kStatusOK);
  putU32(f, static_cast<uint32_t>(key->size()));
  for (const auto& k : *key) putStr(f, k);
  w(std::move(f));
}

// Reads the table name and the counted key names, and refuses a malformed list before the table is
// resolved. A count of zero passes the bound and hands SetPrimaryKey an empty list.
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

// One decoder serves both request forms. With exprs set, each group column carries one more string
// and readAggSpecs is told 3 in place of 2; reading one form with the other's flag would shift
// every later field.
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
  // A group is at least a four-byte string and an eight-byte width, hence 12. The expression text
  // is not counted, which can only make the reservation larger than needed.
  groups.reserve(std::min<size_t>(ng, r.payload.remaining() / 12));
  for (uint32_t i = 0; i < ng && !r.payload.failed(); ++i) {
    GroupCol g;
    g.Attr = r.payload.str();
    g.BucketWidth = static_cast<int64_t>(r.payload.u64());
    if (exprs) g.Expr = r.payload.str();
    groups.push_back(std::move(g));
  }
  auto aggs = readAggSpecs(r.payload, r.id, w, exprs ? 3 : 2);
  // readAggSpecs was given w for its own refusal, so nothing is sent here; a second frame would
  // break the rule of one reply.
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
  // The query points at groups and aggs. Both are used again by the insert below, so they must
  // stay in place and unmoved until then.
  AggQuery q{where, &groups, &*aggs, nullptr, [ctx] { return ctx && ctx->Done(); }};
  auto rows = aggregateResolved(res, q, !r.includePrivate);
  if (!rows) {
    w(respErr(r.id, aggErrMsg(rows.error())));
    return;
  }
  // This is the last point where a cancel stops the request, as the insert below is given no
  // cancel test. Up to here the target has not been written to.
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
