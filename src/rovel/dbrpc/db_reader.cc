/*
 * Puts live tables and archives behind one reading interface, TableReader. The base class supplies
 * fallbacks, some built on another virtual method and the others plain refusals, so a reader
 * overrides what it can serve itself. The two adapters choose the redacted or the open form of a
 * read from a flag, return an error from opening it to the caller, and otherwise wrap the sequence
 * they got in the interface's type. Matching done directly on a table's store holds the table's
 * read gate while it runs, and the ordered walk is wrapped in that gate.
 */
#include "rovel/dbrpc/db_reader.h"

#include <algorithm>

#include "rovel/collections/match/matchmaking.h"
#include "rovel/collections/query/old_lines.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/ordered.h"
#include "rovel/collections/store/watch.h"
#include "base/ascii.h"
#include "rovel/db/agg_rows.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/db/raw.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace rovel::dbrpc {

// Text of one record, or the empty string for a null tree. Private attributes are rendered only
// when includePrivate is set.
std::string adString(const ast::RovelPtr& ad, bool includePrivate) {
  if (!ad) return "";
  auto rec = Rovel::FromAST(ad);
  return includePrivate ? rec->StringWithPrivate() : rec->String();
}

// Nothing is rendered until the result is walked, and then one record at a time. The visitor's
// answer is handed back to the record sequence, so stopping early ends the walk beneath as well.
TextSeq renderedText(RecordSeq seq, bool includePrivate) {
  return [seq = std::move(seq), includePrivate](const TextVisit& visit) {
    // The rendered string is a temporary that lives for one visit, so a visitor that keeps the
    // text has to copy it.
    seq([&](const ast::RovelPtr& ad) { return visit(adString(ad, includePrivate)); });
  };
}

// Fallback for a reader without a text path of its own, such as the archive reader: it runs Query
// and renders the records. An error from Query is returned here, before any walk starts.
base::Result<TextSeq> TableReader::QueryText(std::string_view constraint, bool redacted, bool includePrivate) {
  VELMAR_ASSIGN_OR_RETURN(RecordSeq seq, Query(constraint, redacted));
  return renderedText(std::move(seq), includePrivate);
}
base::Result<PagedRows> TableReader::QueryRawProjectedFromSeq(std::string_view, const std::vector<std::string>&,
                                                             int64_t, bool, const db::SeqCursor&) {
  // A reader that does not override this cannot list in pages; the archive reader is one.
  return std::unexpected(base::Error::New("rovel-db: table cannot list in pages"));
}

base::Result<std::vector<collections::RankedMatch>> TableReader::MatchRankedFiltered(const std::shared_ptr<Rovel>&,
                                                                                    std::string_view, bool) {
  // MatchRankedKeys below calls this method, so a reader that overrides neither refuses both.
  return std::unexpected(base::Error::New("dbrpc: the table serves no ranked matches"));
}
// Fallback that ranks whole records and then keeps one attribute of each, in the order the matches
// came. The attribute is evaluated, so one defined by an expression yields its value.
base::Result<std::vector<RankedKey>> TableReader::MatchRankedKeys(const std::shared_ptr<Rovel>& request,
                                                                  std::string_view filter, std::string_view keyAttr,
                                                                  bool redacted) {
  VELMAR_ASSIGN_OR_RETURN(auto ms, MatchRankedFiltered(request, filter, redacted));
  std::vector<RankedKey> out;
  out.reserve(ms.size());
  for (const auto& m : ms) {
    // A match without a record is left out, so the list can be shorter than the list of matches.
    if (m.Ad) out.push_back({db::ValueText(m.Ad->EvaluateAttr(keyAttr)), m.Rank, m.HasRank});
  }
  return out;
}
base::Status TableReader::ParseConstraint(std::string_view) {
  // The archive reader keeps this answer; the table reader asks its table instead.
  return std::unexpected(base::Error::New("dbrpc: the table compiles no constraints"));
}

base::Result<ValueRowSeq> TableReader::QueryProject(std::string_view, const std::vector<std::string>&, bool,
                                                   collections::ScanStats*) {
  return std::unexpected(base::Error::New("dbrpc: the table serves no projected values"));
}

namespace {

// Reads go through the table's own where it has them, and to the store
// otherwise; each walk holds the table's read gate, so a closing table yields
// nothing.
class dbReader final : public TableReader {
 public:
  explicit dbReader(std::shared_ptr<db::DB> d) : db_(std::move(d)) {}

  base::Result<RecordSeq> Query(std::string_view constraint, bool redacted) override {
    auto s = redacted ? db_->QueryRedacted(constraint) : db_->Query(constraint);
    if (!s) return std::unexpected(s.error());
    return RecordSeq(std::move(*s));
  }

  base::Result<TextSeq> QueryText(std::string_view constraint, bool redacted, bool includePrivate) override {
    // The intern table pointer taken below refers into this store and is kept by the renderer, so
    // the table has to outlive the text sequence.
    const collections::Collection& c = db_->store();
    // Names resolve as the store's own reader resolves them: through its
    // intern table in memory, inline in a persistent store.
    const wire::InternTable* table = !c.Persistent() && c.hasIntern() ? &c.internTable() : nullptr;
    // Two renderers are handed over, one for decoded records and one that appends text straight
    // from a record's wire bytes. Both get the same includePrivate, so that private attributes do
    // not depend on the path a record takes.
    auto s = db_->QueryText(
        constraint, redacted, [includePrivate](const ast::RovelPtr& ad) { return adString(ad, includePrivate); },
        [table, includePrivate](std::string& out, std::string_view rec) {
          return collections::AppendRecordTextWire(out, rec, table, includePrivate);
        });
    if (!s) return std::unexpected(s.error());
    // This lambda only adapts the visitor's type. The sequence is moved into it and so outlives
    // this call.
    return TextSeq([s = std::move(*s)](const TextVisit& visit) {
      s([&](const std::string_view& text) { return visit(text); });
    });
  }

  base::Result<RecordSeq> QueryAsOf(std::string_view constraint, std::chrono::system_clock::time_point t,
                                    bool redacted) override {
    auto s = redacted ? db_->QueryAsOfRedacted(constraint, t) : db_->QueryAsOf(constraint, t);
    if (!s) return std::unexpected(s.error());
    return RecordSeq(std::move(*s));
  }

  base::Result<KeySeq> KeysWhere(std::string_view constraint, bool redacted) override {
    auto s = redacted ? db_->KeysWhereRedacted(constraint) : db_->KeysWhere(constraint);
    if (!s) return std::unexpected(s.error());
    return KeySeq(std::move(*s));
  }

  std::vector<std::shared_ptr<Rovel>> MatchSorted(const std::shared_ptr<Rovel>& request, int64_t limit,
                                                  bool redacted) override {
    // If the gate cannot be taken, the answer is an empty list, as this signature has no place for
    // an error.
    if (!db_->AcquireRead()) return {};
    // The guard comes after the check because a failed acquire must not be paired with a release.
    // From here on, every way out of the method gives the gate back.
    struct release {
      db::DB* d;
      ~release() { d->ReleaseRead(); }
    } rel{db_.get()};
    // The returned list is built before the guard's destructor runs, so the whole match happens
    // under the gate.
    return redacted ? collections::MatchSortedRedacted(db_->store(), request, limit)
                    : collections::MatchSorted(db_->store(), request, limit);
  }

  base::Result<std::vector<collections::RankedMatch>> MatchRankedFiltered(const std::shared_ptr<Rovel>& request,
                                                                          std::string_view filter,
                                                                          bool redacted) override {
    // A gate that cannot be taken counts as success with no matches, in line with MatchSorted.
    if (!db_->AcquireRead()) return std::vector<collections::RankedMatch>{};
    struct release {
      db::DB* d;
      ~release() { d->ReleaseRead(); }
    } rel{db_.get()};
    return redacted ? db_->MatchSortedRankedFilteredRedacted(request, filter, 0)
                    : db_->MatchSortedRankedFiltered(request, filter, 0);
  }

  // The table's own top-k: a cutoff from the value index or the columns
  // narrows the read to about k records where it can.
  std::optional<base::Result<std::vector<std::vector<Value>>>> TopK(std::string_view constraint,
                                                                    const std::vector<std::string>& attrs,
                                                                    std::string_view orderAttr, bool desc, int64_t k,
                                                                    bool redacted,
                                                                    collections::ScanStats* stats) override {
    return db::topKRun(*db_, constraint, attrs, orderAttr, desc, k, stats, redacted);
  }

  int64_t RecordCount() override { return db_->Len(); }

  // Ranks in the store and evaluates only keyAttr for each survivor, where the base class goes
  // through a list of whole matched records.
  base::Result<std::vector<RankedKey>> MatchRankedKeys(const std::shared_ptr<Rovel>& request,
                                                       std::string_view filter, std::string_view keyAttr,
                                                       bool redacted) override {
    // A filter is judged on decoded records: that path decodes anyway.
    if (!base::TrimSpace(filter).empty())
      return TableReader::MatchRankedKeys(request, filter, keyAttr, redacted);
    // The gate is taken on this path only. With a filter, the base method calls back into
    // MatchRankedFiltered above, which takes the gate itself.
    if (!db_->AcquireRead()) return std::vector<RankedKey>{};
    struct release {
      db::DB* d;
      ~release() { d->ReleaseRead(); }
    } rel{db_.get()};
    const collections::Collection& c = db_->store();
    auto survivors = collections::matchSurvivorsRankedAs(c, request, redacted);
    std::vector<RankedKey> out;
    out.reserve(survivors.size());
    for (auto& s : survivors) {
      // A survivor without a rank reports 0, and the flag beside it tells that from a real rank of
      // 0. The key has to be read first, because the record is dropped in the next steps.
      out.push_back({db::ValueText(collections::survivorAttr(s, c, keyAttr)), s.hasRank ? s.rank : 0, s.hasRank});
      // The bytes are done with; a long list need not hold them all.
      std::string().swap(s.wire);
      // The swap above hands the buffer back at once, where clear() could keep its capacity; the
      // decoded record goes the same way.
      s.ad.reset();
    }
    return out;
  }

  base::Status ParseConstraint(std::string_view text) override {
    // Only the verdict is passed on: the parsed form is dropped, and an error goes back as it
    // came.
    VELMAR_TRY(db_->ParseConstraint(text));
    return {};
  }

  // The walk is opened on the store and not through a query of the table, so the read gate has to
  // be added here.
  base::Result<OrderedSeq> Ordered(int view, std::string_view partition, bool redacted) override {
    const Value part = NewStringValue(partition);
    collections::Collection::OrderedSeq seq;
    // Only the redacted form reports an error on opening; the other one hands back its sequence
    // directly.
    if (redacted) {
      auto s = db_->store().OrderedRedacted(view, part, nullptr);
      if (!s) return std::unexpected(s.error());
      seq = std::move(*s);
    } else {
      seq = db_->store().Ordered(view, part, nullptr);
    }
    // The store's sequence is wrapped in the table layer's sequence type first, as that is what
    // gated is given.
    db::Seq<collections::OrderedAd> inner = [seq](const db::Consumer<collections::OrderedAd>& c) { seq(c); };
    auto gated = db_->gated(std::move(inner));
    // The gated sequence is captured by value, so the result can be walked after this call has
    // returned. The visitor's answer goes back through the gate to the store's walk.
    return OrderedSeq([gated](const std::function<bool(const OrderedItem&)>& visit) {
      gated([&](const collections::OrderedAd& a) { return visit(OrderedItem{a.Signature, a.Ad}); });
    });
  }

  // Sealed values in a table that lives in memory are not at rest, so both conditions are needed.
  bool SealsAtRest() override { return db_->store().SealsValues() && !db_->InMemory(); }
  std::vector<std::string> SealedAttrNames() override { return db_->EncryptedAttrNames(); }

  base::Result<RawSeq> QueryRaw(std::string_view constraint, bool redacted, collections::ScanStats* stats) override {
    auto s = db_->QueryRawStats(constraint, redacted, stats);
    if (!s) return std::unexpected(s.error());
    return RawSeq(std::move(*s));
  }

  base::Result<RawSeq> QueryRawProject(std::string_view constraint, const std::vector<std::string>& names,
                                       bool chaseRefs, bool redacted, collections::ScanStats* stats) override {
    // The raw reads take redaction as an argument, so only chaseRefs decides between methods here.
    auto s = chaseRefs ? db_->QueryRawProjectedRefsStats(constraint, names, redacted, stats)
                       : db_->QueryRawProjectedStats(constraint, names, redacted, stats);
    if (!s) return std::unexpected(s.error());
    return RawSeq(std::move(*s));
  }

  base::Result<PagedRows> QueryRawProjectedFromSeq(std::string_view constraint, const std::vector<std::string>& names,
                                                   int64_t limit, bool redacted, const db::SeqCursor& after) override {
    // Mind the order of the last arguments: this method has the limit before the cursor, and the
    // table's methods have it after.
    auto p = redacted ? db_->QueryRawProjectedFromSeqRedacted(constraint, names, after, limit)
                      : db_->QueryRawProjectedFromSeq(constraint, names, after, limit);
    if (!p) return std::unexpected(p.error());
    return PagedRows{std::move(p->Page), RawSeq(std::move(p->Rows))};
  }

  base::Result<ValueRowSeq> QueryProject(std::string_view constraint, const std::vector<std::string>& names,
                                         bool redacted, collections::ScanStats* stats) override {
    // Readers of the protocol ask for every record with an empty constraint.
    if (base::TrimSpace(constraint).empty()) constraint = "true";
    auto s = redacted ? db_->QueryProjectStatsRedacted(constraint, names, stats)
                      : db_->QueryProjectStats(constraint, names, stats);
    if (!s) return std::unexpected(s.error());
    return ValueRowSeq(std::move(*s));
  }

  base::Result<WireSeq> QueryRawWire(std::string_view constraint, const std::vector<std::string>& names,
                                     bool chaseRefs, bool redacted, collections::ScanStats* stats) override {
    // Following references is decided first, with or without stats. Otherwise a caller that passes
    // no stats gets the plain read, and one that does gets the counting read.
    auto s = chaseRefs ? db_->QueryRawWireRefsStats(constraint, names, redacted, stats)
             : stats   ? db_->QueryRawWireStats(constraint, names, redacted, stats)
                       : db_->QueryRawWire(constraint, names, redacted);
    if (!s) return std::unexpected(s.error());
    return WireSeq(std::move(*s));
  }

  base::Result<collections::WatchSeq> Watch(base::ContextPtr ctx, std::string_view cursor, bool redacted) override {
    // Only one branch of the conditional runs, so the context is moved once.
    return redacted ? db_->store().WatchRedacted(std::move(ctx), cursor) : db_->store().Watch(std::move(ctx), cursor);
  }

 private:
  // Shared ownership keeps the table object alive as long as a reader refers to it.
  std::shared_ptr<db::DB> db_;
};

// An archive serves its records, projections and watches; what needs keys,
// versions or an ordering over live records it does not keep, and the
// connection server refuses those reads before they get here.
class archiveReader final : public TableReader {
 public:
  explicit archiveReader(std::shared_ptr<db::ArchiveTable> a) : a_(std::move(a)) {}

  base::Result<RecordSeq> Query(std::string_view constraint, bool redacted) override {
    // The interface has no limit for this read, so 0 goes in its place. The constraint passes
    // through all() because a blank one means every record.
    auto s = redacted ? a_->QueryLimitRedacted(all(constraint), 0) : a_->QueryLimit(all(constraint), 0);
    if (!s) return std::unexpected(s.error());
    return RecordSeq(std::move(*s));
  }

  base::Result<RecordSeq> QueryAsOf(std::string_view, std::chrono::system_clock::time_point, bool) override {
    return std::unexpected(notServed("reading as of an instant"));
  }

  base::Result<KeySeq> KeysWhere(std::string_view, bool) override {
    return std::unexpected(notServed("reading keys"));
  }

  std::vector<std::shared_ptr<Rovel>> MatchSorted(const std::shared_ptr<Rovel>&, int64_t, bool) override {
    // This signature cannot carry the error that the neighbouring methods return, so the refusal
    // shows as no matches.
    return {};
  }

  base::Result<OrderedSeq> Ordered(int, std::string_view, bool) override {
    return std::unexpected(notServed("an ordered view"));
  }

  bool SealsAtRest() override { return a_->SealsValues(); }
  std::vector<std::string> SealedAttrNames() override { return a_->EncryptedAttrNames(); }

  base::Result<RawSeq> QueryRaw(std::string_view constraint, bool redacted, collections::ScanStats* stats) override {
    // A full raw read is a projection with an empty name list. The blank constraint is dealt with
    // there, so all() is not applied here.
    return QueryRawProject(constraint, {}, false, redacted, stats);
  }

  base::Result<RawSeq> QueryRawProject(std::string_view constraint, const std::vector<std::string>& names,
                                       bool chaseRefs, bool redacted, collections::ScanStats* stats) override {
    auto s = chaseRefs ? a_->QueryRawProjectedRefsStats(all(constraint), names, redacted, stats)
                       : a_->QueryRawProjectedStats(all(constraint), names, redacted, stats);
    if (!s) return std::unexpected(s.error());
    return RawSeq(std::move(*s));
  }

  base::Result<ValueRowSeq> QueryProject(std::string_view constraint, const std::vector<std::string>& names,
                                         bool redacted, collections::ScanStats* stats) override {
    auto s = redacted ? a_->QueryProjectStatsRedacted(all(constraint), names, stats)
                      : a_->QueryProjectStats(all(constraint), names, stats);
    if (!s) return std::unexpected(s.error());
    return ValueRowSeq(std::move(*s));
  }

  base::Result<WireSeq> QueryRawWire(std::string_view constraint, const std::vector<std::string>& names,
                                     bool chaseRefs, bool redacted, collections::ScanStats* stats) override {
    // The counting form serves both cases here: stats is handed on even when it is null, unlike in
    // the table reader.
    auto s = chaseRefs ? a_->QueryRawWireRefsStats(all(constraint), names, redacted, stats)
                       : a_->QueryRawWireStats(all(constraint), names, redacted, stats);
    if (!s) return std::unexpected(s.error());
    return WireSeq(std::move(*s));
  }

  std::optional<base::Result<std::vector<std::vector<Value>>>> TopK(std::string_view constraint,
                                                                    const std::vector<std::string>& attrs,
                                                                    std::string_view orderAttr, bool desc, int64_t k,
                                                                    bool redacted,
                                                                    collections::ScanStats* stats) override {
    // A blank constraint goes through all() here too, so the top k is then taken over every
    // record.
    return redacted ? a_->TopKWithStatsRedacted(all(constraint), attrs, orderAttr, desc, k, stats)
                    : a_->TopKWithStats(all(constraint), attrs, orderAttr, desc, k, stats);
  }

  base::Result<collections::WatchSeq> Watch(base::ContextPtr ctx, std::string_view cursor, bool redacted) override {
    return redacted ? a_->store().WatchRedacted(std::move(ctx), cursor) : a_->store().Watch(std::move(ctx), cursor);
  }

 private:
  // Readers of the protocol ask for every record with an empty constraint.
  static std::string_view all(std::string_view constraint) {
    // Trimming serves the test only: "  " becomes "true", while " A > 1 " is passed on with its
    // blanks. The literal lives for the whole program, so the returned view stays valid.
    return base::TrimSpace(constraint).empty() ? std::string_view("true") : constraint;
  }
  // Builds one wording for the refused reads: "reading keys" gives "archive: reading keys is not
  // served from an archive".
  static base::Error notServed(std::string_view what) {
    return base::Error::New("archive: " + std::string(what) + " is not served from an archive");
  }

  std::shared_ptr<db::ArchiveTable> a_;
};

}  // namespace

// The adapter classes are local to this source file, so other code can make one only through this
// function and the one after it.
std::unique_ptr<TableReader> newArchiveReader(std::shared_ptr<db::ArchiveTable> a) {
  return std::make_unique<archiveReader>(std::move(a));
}

std::unique_ptr<TableReader> newDBReader(std::shared_ptr<db::DB> d) { return std::make_unique<dbReader>(std::move(d)); }

}  // namespace rovel::dbrpc
