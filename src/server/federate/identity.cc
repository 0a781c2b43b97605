/*
 * Works out which attribute values identify an archived record and turns them into digests and
 * query text. identityParts picks the list for a table; archiveIdentity and identityFromValues
 * fill it from a record or a row of values, and the resulting recordIdentity can be hashed or
 * written as a constraint. twinKey joins that digest with the retention term, so it needs both.
 * The retention check and the size estimates at the end stand apart from this path.
 */
#include "server/federate/identity.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstring>

#include "rovel/builtins/builtins_case.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/archive.h"
#include "rovel/record.h"
#include "rovel/value.h"
#include "server/federate/literals.h"

namespace federate {

namespace {

// The flags say whether a part is an integer and whether it is required. The order is part of the
// contract: digests hash the parts in it and identityFromValues expects its values in it, so
// reordering changes existing digests. The lists are static because identities keep a pointer to
// them.
const std::vector<idPart> kNoParts;
const std::vector<idPart> kHistoryParts = {{"GlobalJobId", false, true}};
const std::vector<idPart> kEpochParts = {
    {"GlobalJobId", false, true}, {"RunInstanceID", true, true}, {"EpochAdType", false, false}};
const std::vector<idPart> kMetricsParts = {
    {"Key", false, true},           {"RunInstanceID", true, true}, {"SampleTime", true, true},
    {"SampleTrigger", false, false}, {"LogSeq", true, false},       {"LogOffset", true, false}};

// A SHA-256 hash fed piece by piece; the digests here are small and few per
// record, so the one-shot EVP context per hash costs little.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  void add(std::string_view s) { add(s.data(), s.size()); }
  // Writes the low byte first whatever the host's byte order, so digests agree between machines:
  // 258 becomes 2, 1 and six zeros.
  void addLE64(std::uint64_t v) {
    unsigned char b[8];
    for (int k = 0; k < 8; k++) b[k] = static_cast<unsigned char>(v >> (8 * k));
    add(b, 8);
  }
  // Finalizes the context, so call it once and add nothing afterwards. SHA-256 gives 32 bytes, of
  // which only the leading ones that fit a Digest are kept.
  Digest first16() {
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, full, &n);
    Digest d{};
    std::memcpy(d.data(), full, d.size());
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool foldEqual(std::string_view a, std::string_view b) { return rovel::foldCompare(a, b) == 0; }

}  // namespace

const std::vector<idPart>& identityParts(std::string_view table) {
  if (table == "history") return kHistoryParts;
  if (table == "epoch_history") return kEpochParts;
  if (table == "job_metrics") return kMetricsParts;
  return kNoParts;
}

std::string_view retentionAttr(std::string_view table) {
  if (table == "job_metrics") return "SampleTime";
  if (table == "epoch_history") return "EpochWriteDate";
  // Also the answer for an unknown table name, not only for history.
  return "EnteredHistoryTime";
}

Digest recordIdentity::digest() const {
  Sha256 h;
  for (std::size_t k = 0; k < vals.size() && parts && k < parts->size(); k++) {
    const idVal& v = vals[k];
    if ((*parts)[k].integer) {
      if (v.set) {
        // The leading byte keeps an integer 0 apart from a missing one: 1 and eight zero bytes
        // against a single 0.
        unsigned char one = 1;
        h.add(&one, 1);
        h.addLE64(static_cast<std::uint64_t>(v.i));
      } else {
        unsigned char zero = 0;
        h.add(&zero, 1);
      }
      continue;
    }
    if (!v.set) {
      h.addLE64(0);
      continue;
    }
    // Lower-casing makes spellings that differ only in case hash alike, and the length in front
    // marks where the value ends: AB#1 is hashed as 4 followed by ab#1.
    std::string lower = rovel::toLowerKeepBytes(v.s);
    h.addLE64(lower.size());
    h.add(lower);
  }
  return h.first16();
}

bool recordIdentity::pins(std::string_view attr) const {
  if (!parts) return false;
  // A part without a value does not count as pinned, even though probeConstraint still tests it
  // for being undefined.
  for (std::size_t k = 0; k < parts->size() && k < vals.size(); k++)
    if (vals[k].set && foldEqual((*parts)[k].attr, attr)) return true;
  return false;
}

// Joins extra, the integer parts, JobqdName and the string parts, in that order. For epoch_history
// with RunInstanceID 3 and no extra, it begins RunInstanceID == 3 && JobqdName == and goes on with
// GlobalJobId. Without a parts list it returns extra alone, with no JobqdName test.
std::string recordIdentity::probeConstraint(std::string_view jobqd, std::string_view extra) const {
  std::string out(extra);
  if (!parts) return out;
  for (std::size_t k = 0; k < parts->size() && k < vals.size(); k++) {
    const idPart& p = (*parts)[k];
    if (!p.integer) continue;
    if (!out.empty()) out.append(" && ");
    out.append(p.attr);
    if (vals[k].set) {
      out.append(" == ");
      out.append(std::to_string(vals[k].i));
    } else {
      out.append(" is undefined");
    }
  }
  if (!out.empty()) out.append(" && ");
  out.append("JobqdName == ");
  out.append(stringLit(jobqd));
  for (std::size_t k = 0; k < parts->size() && k < vals.size(); k++) {
    const idPart& p = (*parts)[k];
    if (p.integer) continue;
    if (vals[k].set) {
      out.append(" && ").append(p.attr).append(" == ").append(stringLit(vals[k].s));
    } else {
      // archiveIdentity treats an empty string as missing, so the query has to accept both forms
      // or it would overlook a record with the same identity.
      out.append(" && (").append(p.attr).append(" is undefined || ").append(p.attr).append(" == \"\")");
    }
  }
  return out;
}

std::optional<recordIdentity> archiveIdentity(std::string_view table, const rovel::Rovel* record) {
  const auto& parts = identityParts(table);
  if (parts.empty() || !record) return std::nullopt;
  recordIdentity id{&parts, std::vector<idVal>(parts.size())};
  for (std::size_t k = 0; k < parts.size(); k++) {
    idVal& v = id.vals[k];
    if (parts[k].integer) {
      if (auto i = record->EvaluateAttrInt(parts[k].attr)) {
        v.set = true;
        v.i = *i;
      }
    } else if (auto s = record->EvaluateAttrString(parts[k].attr); s && !s->empty()) {
      v.set = true;
      v.s = std::move(*s);
    }
    // A missing optional part just stays unset; a missing required one means the record has no
    // identity at all.
    if (parts[k].required && !v.set) return std::nullopt;
  }
  return id;
}

std::optional<recordIdentity> identityFromValues(std::string_view table,
                                                 std::span<const rovel::Value> values) {
  const auto& parts = identityParts(table);
  // Values are matched by position, in the order of identityParts. Extra ones at the end are
  // ignored; too few give no identity.
  if (parts.empty() || values.size() < parts.size()) return std::nullopt;
  recordIdentity id{&parts, std::vector<idVal>(parts.size())};
  for (std::size_t k = 0; k < parts.size(); k++) {
    idVal& v = id.vals[k];
    if (parts[k].integer) {
      if (auto i = values[k].IntValue()) {
        v.set = true;
        v.i = *i;
      }
    } else if (auto s = values[k].StringValue(); s && !s->empty()) {
      v.set = true;
      v.s = std::string(*s);
    }
    if (parts[k].required && !v.set) return std::nullopt;
  }
  return id;
}

std::optional<std::string> retentionTerm(std::string_view table, const rovel::Rovel* record) {
  if (!record) return std::nullopt;
  std::string_view attr = retentionAttr(table);
  auto x = record->EvaluateAttrNumber(attr);
  // An infinity or NaN has no literal a constraint compares equal to.
  if (!x || !std::isfinite(*x)) return std::nullopt;
  std::string term(attr);
  term.append(" == ");
  term.append(numberLit(*x));
  return term;
}

bool probeable(std::string_view table, const rovel::Rovel* record) {
  return record && archiveIdentity(table, record) && retentionTerm(table, record);
}

Digest twinKeyOf(const Digest& identity, std::string_view term) {
  Sha256 h;
  // The digest has a fixed size, so the term can follow without a length in front.
  h.add(identity.data(), identity.size());
  h.add(term);
  return h.first16();
}

std::optional<TwinKey> twinKey(std::string_view table, const rovel::Rovel* record) {
  if (!record) return std::nullopt;
  auto id = archiveIdentity(table, record);
  if (!id) return std::nullopt;
  auto term = retentionTerm(table, record);
  if (!term) return std::nullopt;
  TwinKey k;
  // The key has to be computed before the next line moves the term away.
  k.key = twinKeyOf(id->digest(), *term);
  k.term = std::move(*term);
  return k;
}

// Tells whether retention may already have removed records or is close to it, so true is the
// cautious answer. An age limit alone is enough.
bool retentionDropped(rovel::db::ArchiveTable& archive) {
  rovel::collections::Retention r = archive.Retention();
  if (r.MaxAge.count() > 0) return true;
  rovel::collections::Stats st = archive.Stats();
  // An empty archive has lost nothing to the size limits, and leaving here also keeps the division
  // below from dividing by zero.
  if (st.Segments <= 0) return false;
  if (r.MaxSegments > 0 && st.Segments >= r.MaxSegments) return true;
  std::int64_t cap = r.MaxBytes;
  if (cap <= 0) return false;
  if (r.TargetBytes > 0 && r.TargetBytes <= cap) cap = r.TargetBytes;
  // Asks whether one more segment of average size would pass the limit. With a cap of 1000 and 4
  // segments, 800 used bytes give exactly 1000 and false; 801 give 1001 and true.
  return cap < st.UsedBytes + st.UsedBytes / st.Segments;
}

std::int64_t approxAdBytes(const rovel::Rovel* record) {
  if (!record) return 0;
  rovel::ast::RovelPtr tree = record->AST();
  if (!tree) return 0;
  // An estimate, not a measurement. A record with the single attribute A holding the string xyz
  // counts 512 + 1 + 27 + 96 = 636.
  return 512 + approxAttrBytes(tree.get(), 0);
}

std::int64_t approxAttrBytes(const rovel::ast::Rovel* tree, int depth) {
  if (!tree) return 0;
  std::int64_t n = 0;
  for (const auto& a : tree->Attributes) {
    if (!a) continue;
    n += static_cast<std::int64_t>(a->Name.size()) + approxExprBytes(a->Value.get(), depth) + 96;
  }
  return n;
}

std::int64_t approxExprBytes(const rovel::ast::Expr* e, int depth) {
  using rovel::ast::NodeKind;
  if (!e) return 0;
  // Depth grows by one for each nested record or list; from 8 on a flat 64 is charged, which
  // bounds the recursion.
  if (depth >= 8) return 64;
  switch (e->kind()) {
    case NodeKind::RecordLiteral:
      return 24 + approxAttrBytes(static_cast<const rovel::ast::RecordLiteral*>(e)->Record.get(), depth + 1);
    case NodeKind::Rovel:
      return 24 + approxAttrBytes(static_cast<const rovel::ast::Rovel*>(e), depth + 1);
    case NodeKind::BooleanLiteral:
    case NodeKind::UndefinedLiteral:
    case NodeKind::IntegerLiteral:
    case NodeKind::RealLiteral:
    case NodeKind::ErrorLiteral:
      return 24;
    case NodeKind::StringLiteral:
      return 24 + static_cast<std::int64_t>(static_cast<const rovel::ast::StringLiteral*>(e)->Value.size());
    case NodeKind::ListLiteral: {
      std::int64_t n = 24;
      for (const auto& el : static_cast<const rovel::ast::ListLiteral*>(e)->Elements)
        n += approxExprBytes(el.get(), depth + 1);
      return n;
    }
    default:
      // Other expressions cost the same whatever their size, since their operands are not visited.
      return 64;
  }
}

}  // namespace federate
