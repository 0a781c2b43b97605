/*
 * Encodes join output straight into record bytes, row by row. The entry point checks and filters
 * the projections first, then wraps the compiled join in a callable that does the work when given
 * a consumer. For a built row, the builder first gathers one body per side and then writes the
 * header and the members. If any side cannot be spliced, the whole row goes through the composite
 * record instead. Bodies and rows are views into the builder's reused buffers, so each holds only
 * until its buffer is written again.
 */
#include "rovel/db/join/join_wire.h"

#include <tuple>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/db/join/join_stream.h"
#include "rovel/private_attrs.h"

namespace rovel::db {

// Low seven bits go first, and the high bit marks that more follow. 200 gives 0xC8 (72 | 0x80) and
// then 0x01; zero gives one 0x00 byte.
void appendUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A list of private names only becomes an empty list, not an absent one. The difference matters:
// an empty list still splices as a member with no entries, while an absent one forces the
// fallback.
NameListOpt publicProjection(const NameListOpt& projection, bool redacted) {
  if (!redacted || !projection) return projection;
  std::vector<std::string> out;
  for (const auto& n : *projection) {
    if (!IsPrivateAttribute(n)) out.push_back(n);
  }
  return out;
}

std::pair<memberBody, bool> memberBodyInto(const joinRow* row, std::string& buffer,
                                           const NameListOpt& projection) {
  // No row means the side is absent, which is a success: the body's own ok stays false.
  if (!row) return {memberBody{}, true};
  if (!projection || row->wire().empty()) return {memberBody{}, false};
  const wire::Ad ad(row->wire());
  const wire::Ad::Split split = ad.SplitBody();
  if (!split.ok || !split.inlineKeys) return {memberBody{}, false};
  buffer.clear();
  int64_t n = 0;
  const auto& names = *projection;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // A name listed twice (in any case) is one attribute, as in the decoded row.
    bool again = false;
    // The first spelling wins and becomes the key. Without this check the count and the entries
    // would both include the repeat.
    for (size_t j = 0; j < i && !again; ++j) again = wire::FoldEqualBytes(names[j], name);
    if (again) continue;
    auto node = ad.LookupByName(name);
    if (!node) continue;
    appendUvarint(buffer, name.size());
    buffer += name;
    buffer += *node;
    ++n;
  }
  return {memberBody{buffer, n, true}, true};
}

void appendMemberEntry(std::string& out, std::string_view alias, std::string_view entries, int64_t n) {
  appendUvarint(out, alias.size());
  out += alias;
  out.push_back(static_cast<char>(wire::TagRecord));
  out.push_back('\0');  // no hot attributes
  appendUvarint(out, static_cast<uint64_t>(n));
  out += entries;
}

bool wireRowBuilder::spliceComposite(const joinPlan& plan, std::string& out, const joinSlots& rows) {
  const size_t n = rows.size();
  // Grown before the loop, because moving a string can move the bytes that a body views.
  if (bodies_.size() < n) bodies_.resize(n);
  if (entBufs_.size() < n) entBufs_.resize(n);
  uint64_t present = 0;
  for (size_t i = 0; i < n; ++i) {
    memberBody body;
    // Side 0 is kept across rows until scanRow(), failure included. entBufs_[0] is not rewritten
    // meanwhile, so the cached view holds.
    if (i == 0 && member0Cached_) {
      if (!member0OK_) return false;
      body = member0_;
    } else {
      bool ok = false;
      std::tie(body, ok) = memberBodyInto(rows[i], entBufs_[i], plan.projects[i]);
      if (i == 0) {
        member0_ = body;
        member0OK_ = ok;
        member0Cached_ = true;
      }
      if (!ok) return false;
    }
    bodies_[i] = body;
    if (body.ok) ++present;
  }
  // Writing starts only after every side has succeeded, which keeps `out` untouched on failure and
  // makes the count known before the members.
  out.push_back(static_cast<char>(wire::kMagic));
  out.push_back(static_cast<char>(wire::kVersion));
  out.push_back(static_cast<char>(wire::FlagInlineNames));
  out.push_back('\0');  // no hot attributes
  appendUvarint(out, present);
  // Sides in the order written, as the composite record lists them.
  for (size_t o = 0; o < n; ++o) {
    // outOrder maps output position to slot: {1, 0} writes slot 1 first.
    const size_t k = plan.outOrder.empty() ? o : plan.outOrder[o];
    if (bodies_[k].ok) appendMemberEntry(out, plan.aliases[k], bodies_[k].entries, bodies_[k].n);
  }
  return true;
}

base::Result<std::string_view> wireRowBuilder::build(const joinPlan& plan, const joinSlots& rows) {
  buf_.clear();
  if (spliceComposite(plan, buf_, rows)) return std::string_view(buf_);
  buf_.clear();
  RovelPtr rec = compositeRow(plan, rows);
  if (!rec || !rec->tree()) return std::unexpected(base::Error::New("join: a joined row has no record to encode"));
  if (auto st = wire::EncodeInline(buf_, rec->tree().get()); !st) {
    return std::unexpected(base::Error::Wrap("join: a joined row cannot be encoded", st.error()));
  }
  return std::string_view(buf_);
}

bool wireSink::build(const joinPlan& plan, const joinSlots& rows) {
  auto r = b_.build(plan, rows);
  if (!r) {
    err_ = r.error();
    return false;
  }
  // The view points into b_'s buffer, so emit() has to run before the next build().
  row_ = *r;
  return true;
}

base::Result<JoinWireSeq> JoinWire(Catalog& cat, JoinSpec spec, JoinLimits limits, bool redacted,
                                   JoinStats* stats) {
  return joinWireTuned(cat, std::move(spec), limits, redacted, stats, {});
}

base::Result<JoinWireSeq> joinWireTuned(Catalog& cat, JoinSpec spec, JoinLimits limits, bool redacted,
                                        JoinStats* stats, joinTuning tuning) {
  VELMAR_ASSIGN_OR_RETURN(JoinChain ch, chain(spec));
  if (redacted) {
    // Side i is brought in by step i - 1; side 0 is the left input and is always checked.
    for (size_t i = 0; i < ch.sides.size(); ++i) {
      // A semi or anti step's side never reaches the output.
      if (i > 0 && i - 1 < ch.steps.size() && !carriesSide(ch.steps[i - 1].Kind)) continue;
      if (!ch.sides[i].Project) return std::unexpected(ErrRedactedWireJoinUnprojected);
    }
  }
  spec.Left.Project = publicProjection(spec.Left.Project, redacted);
  spec.Right.Project = publicProjection(spec.Right.Project, redacted);
  for (auto& st : spec.Steps) st.Side.Project = publicProjection(st.Side.Project, redacted);
  joinStreamOptions opts;
  opts.redacted = redacted;
  opts.tuning = tuning;
  VELMAR_ASSIGN_OR_RETURN(joinRunSeq run,
                          joinStream(cat, std::move(spec), clamp(kDefaultJoinLimits, limits), stats, opts));
  // The output holds a pointer to `consume`, which is valid because the run ends before this call
  // returns.
  return JoinWireSeq([run = std::move(run)](const JoinWireConsumer& consume) {
    joinOutput out;
    out.wire = &consume;
    return run(out);
  });
}

}  // namespace rovel::db
