/*
 * Answers a TopKRows request from payload to frames: streamTopKRows decodes and checks the
 * request, resolves the table and passes its sources to topKRowsPerGroupWire, which reads them in
 * turn and keeps up to K encoded records per group. writeTopKRows then packs the finished groups
 * into item frames and closes with an end frame. Records stay in their encoded bytes throughout;
 * wireRow reads only the order and group values out of them. Since the groups are complete before
 * the first item frame, an error from the selection goes out as a single error frame.
 */
#include "rovel/dbrpc/reads/topk_rows.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "base/ascii.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/value_order.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/agg_types.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/reads/read_log.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/value_batch.h"
#include "rovel/dbrpc/wire_names.h"
#include "rovel/db/topk_rows.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::dbrpc {

// Attrs is not part of the check: an empty list is accepted, and the rows then carry just the
// group and order attributes.
base::Status TopKRowsSpec::validate() const {
  return db::validateTopKRows<TopKOrderTerm>(GroupCols, OrderBy, K);
}

namespace {

// One encoded record while its order and group values are read; decoded once,
// on first need.
struct wireRow {
  // A view of the scan's bytes, not a copy, so a wireRow is built and dropped within one callback.
  std::string_view encoded;
  std::shared_ptr<Rovel> decoded;
  // Set even when decoding fails, so a bad record is tried once and its non-literal attributes
  // then read as undefined.
  bool tried = false;

  // A literal is read straight from the bytes; anything else from the decoded record.
  Value value(std::string_view name) {
    const auto node = wire::Ad(encoded).LookupByName(name);
    if (!node) return Value();
    if (const auto lit = wire::ScalarValue(*node)) {
      switch (lit->Kind) {
        case wire::kLitUndefined: return Value();
        case wire::kLitError: return NewErrorValue();
        case wire::kLitBool: return NewBoolValue(lit->Bool);
        case wire::kLitInt: return NewIntValue(lit->Int);
        case wire::kLitReal: return NewRealValue(lit->Real);
        case wire::kLitString: return NewStringValue(lit->Str);
        // A literal kind not listed above falls through to the decoded record.
        default: break;
      }
    }
    // Reached by an attribute such as e = 10 - n, whose value depends on the rest of the record.
    // Several of these in one record share one decode.
    if (!tried) {
      tried = true;
      auto tree = wire::DecodeInline(encoded);
      if (tree) decoded = Rovel::NewView(std::move(*tree));
    }
    return decoded ? decoded->EvaluateAttr(name) : Value();
  }
};

using wireKeep = db::topKRowKeep<std::string>;

}  // namespace

base::Result<std::vector<TopKRowsWireGroup>> topKRowsPerGroupWire(TableReader& source, std::string_view constraint,
                                                                  bool redacted, collections::ScanStats* stats,
                                                                  const TopKRowsSpec& spec) {
  TableReader* const one[] = {&source};
  return topKRowsPerGroupWire(std::span<TableReader* const>(one), constraint, redacted, stats, spec);
}

// With no group columns every record has the empty key, so any match gives one group without
// values; no match gives no groups at all.
base::Result<std::vector<TopKRowsWireGroup>> topKRowsPerGroupWire(std::span<TableReader* const> sources,
                                                                  std::string_view constraint, bool redacted,
                                                                  collections::ScanStats* stats,
                                                                  const TopKRowsSpec& spec) {
  collections::QueryPhases* phases = stats ? stats->Phases : nullptr;
  const auto mark = collections::QueryPhases::Mark(phases);
  // Records the phase from its destructor, so the early error returns below are timed as well.
  struct recordPhase {
    collections::QueryPhases* p;
    collections::PhaseMark m;
    ~recordPhase() {
      if (p) collections::QueryPhases::Record(p, collections::Phase::Aggregate, m);
    }
  } rec{phases, mark};

  if (auto st = spec.validate(); !st) return std::unexpected(st.error());
  // validate() accepts a positive width, but the grouping below uses the plain value and would
  // ignore it.
  for (const auto& g : spec.GroupCols)
    if (g.BucketWidth > 0)
      return std::unexpected(base::Error::New("rovel-db: top-k wire rows cannot bucket a group column (" + g.Attr +
                                         "); use TopKRowsPerGroup"));
  // The requested attributes come first, then group and order attributes not yet named, compared
  // without case: Attrs {n}, group Owner and order N project n, Owner.
  std::vector<std::string> projection = spec.Attrs;
  std::unordered_map<std::string, bool> seen;
  for (const auto& a : projection) seen[base::AsciiLower(a)] = true;
  auto addName = [&](const std::string& a) {
    if (seen.emplace(base::AsciiLower(a), true).second) projection.push_back(a);
  };
  for (const auto& g : spec.GroupCols) addName(g.Attr);
  for (const auto& t : spec.OrderBy) addName(t.Attr);

  // Every source is opened first, so that a bad constraint fails before any row is kept.
  std::vector<WireSeq> seqs;
  sourceStats counts(stats, sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    auto seq = sources[i]->QueryRawWire(constraint, projection, true, redacted, counts.of(i));
    if (!seq) return std::unexpected(seq.error());
    seqs.push_back(std::move(*seq));
  }

  struct groupEntry {
    std::vector<Value> values;
    wireKeep keep;
  };
  // index holds positions rather than pointers because groups reallocates as it grows.
  std::vector<groupEntry> groups;
  std::unordered_map<std::string, size_t> index;
  std::vector<Value> order(spec.OrderBy.size());
  std::string key;
  for (auto& seq : seqs) seq([&](const std::string_view& bytes) {
    wireRow row{bytes, nullptr, false};
    for (size_t i = 0; i < spec.OrderBy.size(); ++i) order[i] = row.value(spec.OrderBy[i].Attr);
    key.clear();
    for (const auto& g : spec.GroupCols) {
      const std::string text = db::GroupValueText(row.value(g.Attr));
      // putStr writes a length before the text, so the value pairs ab, c and a, bc give different
      // keys.
      putStr(key, text);
    }
    // The position stored for a new key is the one the block below fills at once; the two steps
    // must stay together.
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
      groupEntry& e = groups.emplace_back();
      for (const auto& g : spec.GroupCols) e.values.push_back(row.value(g.Attr));
    }
    groups[it->second].keep.offer(std::span<const Value>(order), bytes, spec.K, std::span<const TopKOrderTerm>(spec.OrderBy));
    // The scan goes on after K records are kept, because a later one may still rank higher.
    return true;
  });
  counts.merge();
  std::vector<TopKRowsWireGroup> out;
  out.reserve(groups.size());
  for (auto& g : groups) out.push_back({std::move(g.values), std::move(g.keep).ordered(std::span<const TopKOrderTerm>(spec.OrderBy))});
  return out;
}

void appendTopKGroupEntry(std::string& buf, std::span<const Value> values) {
  putU8(buf, kTopKGroupEntry);
  putU32(buf, static_cast<uint32_t>(values.size()));
  for (const Value& v : values) {
    // Lists and records travel as their text, scalars in the encoding of appendExcValue.
    if (v.IsList() || v.IsRovel()) {
      putU8(buf, 6);
      putStr(buf, db::GroupValueText(v));
    } else {
      appendExcValue(buf, v);
    }
  }
}

namespace {

// The open item frame of writeTopKRows.
class topKFrames {
 public:
  topKFrames(uint64_t id, const FrameWriter& w, WireNameEnc* enc) : id_(id), w_(w), enc_(enc) { start(); }

  void group(std::span<const Value> values) {
    entry_.clear();
    appendTopKGroupEntry(entry_, values);
    // An empty frame is not flushed, so an entry larger than the budget still gets a frame of its
    // own.
    if (entries_ > 0 && budget_ < body() + entry_.size() + nameBlock()) flush();
    frame_.append(entry_);
    ++entries_;
  }

  void row(std::string_view bytes) {
    WireNameEnc::Encoded e{bytes, enc_ ? enc_->trailerBytes() : 0};
    if (enc_) e = enc_->encode(bytes, budget_, 5);
    // The 5 bytes are the entry's kind byte and its u32 length.
    if (entries_ > 0 && budget_ < body() + 5 + e.bytes.size() + e.trailer) flush();
    putU8(frame_, kTopKRowEntry);
    putStr(frame_, e.bytes);
    if (enc_) enc_->accept();
    ++entries_;
  }

  void flush() {
    // Without this an empty result would send an item frame with no entries.
    if (entries_ == 0) return;
    // Overwrites the zero count that start() left, low byte first: 258 entries become the bytes 2,
    // 1, 0, 0.
    for (int i = 0; i < 4; ++i) frame_[kRespHeadLen + i] = static_cast<char>((entries_ >> (8 * i)) & 0xff);
    if (enc_) enc_->appendTrailer(frame_);
    w_(std::move(frame_));
    frame_ = std::string();
    start();
  }

 private:
  void start() {
    frame_ = resp(id_, kStatusItem);
    putU32(frame_, 0);
    entries_ = 0;
  }
  // The budget covers what follows the response head and the entry count.
  size_t body() const { return frame_.size() - kWireRowHead; }
  size_t nameBlock() const { return enc_ ? enc_->trailerBytes() : 0; }

  uint64_t id_;
  const FrameWriter& w_;
  WireNameEnc* enc_;
  const size_t budget_ = std::min(wireBatchBytes, kWireBatchMax);
  std::string frame_;
  std::string entry_;
  uint32_t entries_ = 0;
};

}  // namespace

void writeTopKRows(uint64_t id, const std::vector<TopKRowsWireGroup>& groups, const FrameWriter& w,
                   WireNameEnc* enc) {
  topKFrames frames(id, w, enc);
  for (const auto& g : groups) {
    frames.group(g.Values);
    for (const auto& r : g.Rows) frames.row(r);
  }
  frames.flush();
  w(resp(id, kStatusEnd));
}

namespace {

// A count of names that each take at least minBytes: within 0..max and what
// the rest of the payload can hold, else r is failed.
int32_t readCount(reader& r, int32_t min, int32_t max, size_t minBytes) {
  const int32_t n = r.i32();
  // n is tested against min, which is 0 or 1 here, before the cast, so a negative count cannot
  // turn into a huge size. A count of 1000 names at 4 bytes needs 4000 bytes left.
  if (r.failed() || n < min || n > max || static_cast<size_t>(n) > r.remaining() / minBytes) {
    // Reading from an empty reader marks r as failed, so later reads fail too and the caller needs
    // one check after the last field.
    r = reader(std::string_view());
    (void)r.u8();
    return 0;
  }
  return n;
}

}  // namespace

void ReadOps::streamTopKRows(Request& r, const FrameWriter& w) {
  const auto start = std::chrono::steady_clock::now();
  std::string table = r.payload.str();
  std::string constraint = r.payload.str();
  // A zero byte turns redaction off only when the request has includePrivate.
  const bool redact = r.payload.u8() != 0 || !r.includePrivate;
  TopKRowsSpec spec;
  const int32_t ng = readCount(r.payload, 0, kTopKRowsMaxNames, 4);
  for (int32_t i = 0; i < ng; ++i) spec.GroupCols.push_back(GroupCol{r.payload.str(), 0, ""});
  // A term takes at least 5 bytes, an empty name's length and the direction byte; at least one
  // term is required.
  const int32_t nt = readCount(r.payload, 1, kTopKRowsMaxNames, 5);
  for (int32_t i = 0; i < nt; ++i) {
    TopKOrderTerm t;
    t.Attr = r.payload.str();
    t.Desc = r.payload.u8() != 0;
    spec.OrderBy.push_back(std::move(t));
  }
  spec.K = r.payload.i32();
  const int32_t na = readCount(r.payload, 0, kTopKRowsMaxNames, 4);
  for (int32_t i = 0; i < na; ++i) spec.Attrs.push_back(r.payload.str());
  uint8_t options = 0;
  // The options byte may be absent, which counts as 0; 2 asks for name references.
  if (!r.payload.failed() && r.payload.remaining() > 0) options = r.payload.u8();
  if (r.payload.failed() || (options != 0 && options != 2)) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }

  // A malformed payload has been answered by now and gets no readLog; start was taken earlier so
  // that decoding counts.
  readLog lg(r, false);
  lg.start = start;
  if (r.phases) r.phases->Start = start;
  lg.log.Op = "TopKRows";
  lg.log.Table = table;
  lg.log.Constraint = constraint;
  lg.log.Groups = spec.GroupCols;
  lg.log.Limit = spec.K;
  lg.log.Projection = na;

  // Grouping or ordering by a private attribute would reveal its values even through redacted
  // rows. Private names in Attrs are not refused, since redaction drops them.
  if (!r.includePrivate) {
    if (refusePrivateConstraintTimed(r.phases, r.id, constraint, r.includePrivate, w)) return;
    for (const auto& g : spec.GroupCols)
      if (IsPrivateAttribute(g.Attr)) {
        w(respErr(r.id, "cannot group by private attribute " + g.Attr));
        return;
      }
    for (const auto& t : spec.OrderBy)
      if (IsPrivateAttribute(t.Attr)) {
        w(respErr(r.id, "cannot order by private attribute " + t.Attr));
        return;
      }
  }
  resolved res = resolveTable(table);
  if (res.kind == 0 || !res.reader) {
    w(respErr(r.id, "no such table: " + table));
    return;
  }
  if (res.kind == 3) lg.log.Op = "ArchiveTopKRows";
  // These are plain pointers; res stays in scope and keeps the sealed reader alive through the
  // scan.
  std::vector<TableReader*> sources{res.reader};
  if (res.sealed) sources.push_back(res.sealed.get());
  auto groups = topKRowsPerGroupWire(std::span<TableReader* const>(sources), constraint, redact, lg.scan(), spec);
  if (!groups) {
    w(respErr(r.id, groups.error().message()));
    return;
  }
  // A request cancelled during the scan gets no frames.
  if (r.ctx->Done()) return;
  lg.log.Rows = static_cast<int64_t>(groups->size());
  std::optional<WireNameEnc> enc;
  if (options == 2) enc.emplace(wireNameSeed(spec.Attrs));
  const auto mark = collections::QueryPhases::Mark(r.phases);
  writeTopKRows(r.id, *groups, w, enc ? &*enc : nullptr);
  collections::QueryPhases::Record(r.phases, collections::Phase::Encode, mark);
}

}  // namespace rovel::dbrpc
