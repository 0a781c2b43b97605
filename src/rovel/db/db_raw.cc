// Stored-form reads of a mutable table (raw records, records in the binary
// format, resumable paged listings, column batches) and writes of records
// given in the old text syntax.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "rovel/collections/colexec/col_export.h"
#include "base/format.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/query/raw_projected.h"
#include "rovel/collections/query/raw_stream.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/seq_pages.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/query/wire_rows.h"
#include "rovel/db/db.h"
#include "rovel/db/internal.h"
#include "rovel/db/raw.h"
#include "rovel/db/watch.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::db {

namespace {

using collections::ScanStats;

// An empty text or "true" in any letter case asks for every record.
bool unconstrained(std::string_view constraint) {
  // Blanks around the text are ignored, so " TRUE " counts as unconstrained. Other conditions that
  // always hold, such as "1 == 1", are not recognised and run as ordinary queries.
  std::string_view t = base::TrimSpace(constraint);
  return t.empty() || base::AsciiEqualFold(t, "true");
}

// Quotes the text as the caller wrote it, not the trimmed form that was parsed, and keeps the
// parser's error as the cause.
base::Error badConstraint(std::string_view constraint, base::Error cause) {
  return base::Error::Wrap("rovel-db: bad constraint " + base::Quote(constraint), std::move(cause));
}

// The compiled constraint, none for an unconstrained one.
base::Result<vm::QueryPtr> compileRaw(std::string_view constraint, ScanStats* stats, bool timed) {
  // An unconstrained text succeeds with a null query, so callers must test the pointer and choose
  // a scan instead of a query. Only a parse failure becomes an error, wrapped here so that the
  // raw, wire and paged reads report it in the same words.
  auto q = internal::compileRawConstraint(constraint, stats, timed);
  if (!q) return std::unexpected(badConstraint(constraint, q.error()));
  return *q;
}

// An unconstrained scan shares only the caller's phase recorder: its timings
// reach the caller, its counters do not.
struct PrivateStats {
  // ptr points into this same object, so an instance must stay where it was built and outlive the
  // scan that is given ptr. Without a caller or a phase recorder ptr stays null, and the scan runs
  // with no stats at all.
  explicit PrivateStats(const ScanStats* caller) {
    if (caller && caller->Phases) {
      own.Phases = caller->Phases;
      ptr = &own;
    }
  }
  ScanStats own;
  ScanStats* ptr = nullptr;
};

}  // namespace

// ---- raw records ----

base::Result<DB::RawSeq> DB::QueryRaw(std::string_view constraint) {
  // A constraint that does not parse is returned here, before any sequence exists; a caller that
  // gets a sequence has a valid query.
  VELMAR_ASSIGN_OR_RETURN(auto q, compileRaw(constraint, nullptr, false));
  collections::RawSeq s = q ? collections::QueryRaw(*c_, std::move(q)) : collections::ScanRaw(*c_);
  return gated<collections::RawAd>(std::move(s));
}

base::Result<DB::RawSeq> DB::QueryRawRedacted(std::string_view constraint) {
  // Differs from QueryRaw only in the store calls. Both branches need the redacted form, since an
  // unconstrained scan would otherwise hand out private attributes.
  VELMAR_ASSIGN_OR_RETURN(auto q, compileRaw(constraint, nullptr, false));
  collections::RawSeq s =
      q ? collections::QueryRawRedacted(*c_, std::move(q)) : collections::ScanRawRedacted(*c_);
  return gated<collections::RawAd>(std::move(s));
}

base::Result<DB::RawSeq> DB::QueryRawStats(std::string_view constraint, bool redact,
                                           ScanStats* stats) {
  // The parse goes through the timed path even when stats is null, as it may be. The unconstrained
  // scan gets the caller's stats directly here, so its counters do reach the caller, unlike in the
  // projected and wire reads.
  VELMAR_ASSIGN_OR_RETURN(auto q, compileRaw(constraint, stats, true));
  collections::RawSeq s = q ? collections::QueryRawStats(*c_, std::move(q), redact, stats)
                            : collections::ScanRawStats(*c_, redact, stats);
  return gated<collections::RawAd>(std::move(s));
}

base::Result<vm::QueryPtr> internal::compileRawConstraint(std::string_view constraint,
                                                         ScanStats* stats, bool timed) {
  // The null query is a success value meaning no constraint, not a failure. The error of a failed
  // parse is left bare, and compileRaw adds the context.
  if (unconstrained(constraint)) return vm::QueryPtr{};
  return timed ? parseTimed(base::TrimSpace(constraint), stats)
               : vm::Parse(base::TrimSpace(constraint));
}

DB::RawSeq internal::rawProjectedSeq(collections::Collection& store, vm::QueryPtr q,
                                     const NameList& attrs, bool chaseRefs, bool redact,
                                     ScanStats* stats, bool timed) {
  // The sequences built here hold a plain pointer to the store and do not own it, so the store
  // must outlive them.
  collections::Collection* c = &store;
  if (q) {
    return timed ? collections::QueryRawProjectedStats(*c, std::move(q), attrs, chaseRefs, redact, stats)
                 : collections::QueryRawProjected(*c, std::move(q), attrs, chaseRefs, redact);
  }
  // The untimed unconstrained scan takes no stats argument, so a stats pointer passed with timed
  // false is not used on this path.
  if (!timed) return collections::ScanRawProjected(*c, attrs, chaseRefs, redact);
  // attrs is captured by value, so the caller's list may be gone when the sequence runs. stats is
  // captured as a pointer and must still be valid then.
  return [c, attrs, chaseRefs, redact, stats](const Consumer<collections::RawAd>& consume) {
    // Built on each run rather than once, so every walk starts with fresh counters and the object
    // lives exactly as long as the scan that uses it.
    PrivateStats own(stats);
    collections::ScanRawProjectedStats(*c, attrs, chaseRefs, redact, own.ptr)(consume);
  };
}

base::Result<DB::RawSeq> DB::rawProjectedAs(std::string_view constraint, const NameList& attrs,
                                            bool chaseRefs, bool redact, ScanStats* stats,
                                            bool timed) {
  // The public projected reads differ only in chaseRefs, timed and stats, and all come through
  // here. timed is its own flag because a Stats variant takes the timed path even with null stats.
  VELMAR_ASSIGN_OR_RETURN(auto q, compileRaw(constraint, stats, timed));
  return gated<collections::RawAd>(
      internal::rawProjectedSeq(*c_, std::move(q), attrs, chaseRefs, redact, stats, timed));
}

base::Result<DB::RawSeq> DB::QueryRawProjected(std::string_view constraint, const NameList& attrs,
                                               bool redact) {
  return rawProjectedAs(constraint, attrs, false, redact, nullptr, false);
}
base::Result<DB::RawSeq> DB::QueryRawProjectedStats(std::string_view constraint,
                                                    const NameList& attrs, bool redact,
                                                    ScanStats* stats) {
  return rawProjectedAs(constraint, attrs, false, redact, stats, true);
}
base::Result<DB::RawSeq> DB::QueryRawProjectedRefs(std::string_view constraint,
                                                   const NameList& attrs, bool redact) {
  return rawProjectedAs(constraint, attrs, true, redact, nullptr, false);
}
base::Result<DB::RawSeq> DB::QueryRawProjectedRefsStats(std::string_view constraint,
                                                        const NameList& attrs, bool redact,
                                                        ScanStats* stats) {
  return rawProjectedAs(constraint, attrs, true, redact, stats, true);
}

// ---- records in the binary format ----

base::Result<DB::WireSeq> DB::rawWireAs(std::string_view constraint, const NameList& attrs,
                                        bool chaseRefs, bool redact, ScanStats* stats) {
  // There is no timed flag as in rawProjectedAs: passing stats is what turns the timing on. The
  // variants with and without stats therefore behave alike when stats is null.
  VELMAR_ASSIGN_OR_RETURN(auto q, compileRaw(constraint, stats, stats != nullptr));
  return gated<std::string_view>(
      internal::rawWireSeq(*c_, std::move(q), attrs, chaseRefs, redact, stats));
}

DB::WireSeq internal::rawWireSeq(collections::Collection& store, vm::QueryPtr q,
                                 const NameList& attrs, bool chaseRefs, bool redact,
                                 ScanStats* stats) {
  collections::Collection* c = &store;
  // The store builds each row from the stored bytes, evaluating the constraint
  // on them and fanning out over shards where the table allows it.
  if (q) {
    // The store's sequence is created now, while the query can be moved into it, and only walked
    // when the returned function is called.
    collections::WireRowSeq s =
        chaseRefs ? collections::QueryRawWireRefsStats(*c, std::move(q), attrs, redact, stats)
                  : collections::QueryRawWireStats(*c, std::move(q), attrs, redact, stats);
    return [s = std::move(s)](const Consumer<std::string_view>& consume) {
      // The consumer's result is passed back, so a consumer that stops early stops the store's
      // walk too.
      s([&](std::string_view row) { return consume(row); });
    };
  }
  // With no constraint the scan is created only when the sequence runs, because the stats object
  // it writes to lives on that run's stack.
  return [c, attrs, chaseRefs, redact, stats](const Consumer<std::string_view>& consume) {
    PrivateStats own(stats);
    auto visit = [&](std::string_view row) { return consume(row); };
    if (chaseRefs)
      collections::ScanRawWireRefsStats(*c, attrs, redact, own.ptr)(visit);
    else
      collections::ScanRawWireStats(*c, attrs, redact, own.ptr)(visit);
  };
}

base::Result<DB::WireSeq> DB::QueryRawWire(std::string_view constraint, const NameList& attrs,
                                           bool redact) {
  return rawWireAs(constraint, attrs, false, redact, nullptr);
}
base::Result<DB::WireSeq> DB::QueryRawWireStats(std::string_view constraint, const NameList& attrs,
                                                bool redact, ScanStats* stats) {
  return rawWireAs(constraint, attrs, false, redact, stats);
}
base::Result<DB::WireSeq> DB::QueryRawWireRefs(std::string_view constraint, const NameList& attrs,
                                               bool redact) {
  return rawWireAs(constraint, attrs, true, redact, nullptr);
}
base::Result<DB::WireSeq> DB::QueryRawWireRefsStats(std::string_view constraint,
                                                    const NameList& attrs, bool redact,
                                                    ScanStats* stats) {
  return rawWireAs(constraint, attrs, true, redact, stats);
}

// ---- paged listing ----

// The store's listing resumes inside a segment from its sparse sequence index
// rather than rescanning the shard for every page; its page is copied into the
// table's once the rows have been walked.
base::Result<DB::PagedRaw> DB::queryRawProjectedFromSeq(std::string_view constraint,
                                                        const NameList& attrs, std::int64_t limit,
                                                        bool redact, const SeqCursor& after) {
  // The query is compiled before anything is shared, so a bad constraint gives an error and no
  // page. Everything that reads the store waits until the rows are walked.
  VELMAR_ASSIGN_OR_RETURN(auto q, compileRaw(constraint, nullptr, false));
  // Shared between the returned PagedRaw and the row function: the walk writes into it and the
  // caller reads it afterwards. Shared ownership keeps it valid whichever of the two goes first.
  auto page = std::make_shared<SeqPage>();
  // Until the rows are walked, Next is the position the caller came with, so resuming from an
  // unwalked page repeats it instead of skipping rows.
  page->Next = after;
  collections::Collection* c = c_.get();
  const collections::SeqCursor from{after.Shard, after.Snapshot, after.Seq, after.Key};
  RawSeq rows = gated<collections::RawAd>(
      [c, q, attrs, redact, from, limit, page](const Consumer<collections::RawAd>& consume) {
        // q is copied into the call, not moved out of the function, so the rows can be walked
        // again from the same starting position.
        collections::SeqListing l = redact ? collections::QueryRawFromSeqRedacted(*c, q, attrs, limit, from)
                                           : collections::QueryRawFromSeq(*c, q, attrs, limit, from);
        // This has to come before the page is read below, since the store's page is complete only
        // once its rows have been walked.
        l.rows([&](const collections::RawAd& ad) { return consume(ad); });
        const collections::SeqPage& got = *l.page;
        page->Next = SeqCursor{got.Next.Shard, got.Next.Snapshot, got.Next.Seq, got.Next.Key};
        page->More = got.More;
        // Clears the error of an earlier walk; otherwise a second walk that went well would still
        // report it.
        page->Err.reset();
        if (got.Err) {
          // A reclaimed snapshot carries both this layer's error and the store's as causes, so a
          // caller can test for either one with base::Is. The message stays the store's, and other
          // errors pass through unchanged.
          page->Err = base::Is(*got.Err, collections::ErrSnapshotReclaimed)
                          ? base::Error::WithCauses(got.Err->message(),
                                                    {ErrSnapshotReclaimed, collections::ErrSnapshotReclaimed})
                          : *got.Err;
        }
      });
  return PagedRaw{std::move(page), std::move(rows)};
}

base::Result<DB::PagedRaw> DB::QueryRawProjectedFromSeq(std::string_view constraint,
                                                        const NameList& attrs,
                                                        const SeqCursor& after,
                                                        std::int64_t limit) {
  // The helper takes limit and the redaction flag ahead of the cursor, while the public reads take
  // the cursor first.
  return queryRawProjectedFromSeq(constraint, attrs, limit, false, after);
}
base::Result<DB::PagedRaw> DB::QueryRawProjectedFromSeqRedacted(std::string_view constraint,
                                                                const NameList& attrs,
                                                                const SeqCursor& after,
                                                                std::int64_t limit) {
  return queryRawProjectedFromSeq(constraint, attrs, limit, true, after);
}

// A table with a directory; in-memory tables keep names inline too.
bool DB::Persistent() const { return !InMemory(); }

// ---- old-text writes ----

base::Status DB::UpdateOld(std::string_view key, std::string_view text) {
  // A single update is a batch of one, so it follows the same locking and the same store call as
  // many.
  return UpdateOldBatch({OldAdText{std::string(key), std::string(text)}});
}

base::Status DB::UpdateOldBatch(const std::vector<OldAdText>& updates) {
  // An empty batch succeeds without touching the lock or the store.
  if (updates.empty()) return {};
  std::vector<collections::OldAdUpdate> items;
  items.reserve(updates.size());
  for (const auto& u : updates) items.push_back({u.Key, u.Text});
  // Taken after the items are built, which keeps that copying outside the locked stretch.
  lockSnapSharedPlain();
  // Releases the lock on every way out, including an exception from the store. It must follow the
  // lock call directly, and it runs only after the store's status has been obtained, so the whole
  // write happens under the lock.
  struct Unlock {
    DB* db;
    ~Unlock() { db->unlockSnapShared(); }
  } unlock{this};
  return c_->UpdateOld(items);
}

// ---- column reads ----

base::Result<DB::ColumnSeq> DB::QueryColumns(std::string_view constraint, const NameList& attrs,
                                             bool redact) {
  return QueryColumnsStats(constraint, attrs, redact, nullptr);
}

base::Result<DB::ColumnSeq> DB::QueryColumnsStats(std::string_view constraint,
                                                  const NameList& attrs, bool redact,
                                                  ScanStats* stats,
                                                  collections::ColumnScanStats* cols) {
  // A refusal, whether for a bad constraint or a table that cannot serve columns, is passed on as
  // it is, so the caller learns of it before asking for any batch.
  VELMAR_ASSIGN_OR_RETURN(ColumnSeq seq, internal::columnSeq(*c_, constraint, attrs, redact, stats, cols));
  return gated<ColumnBatch>(std::move(seq));
}

base::Result<DB::ColumnSeq> internal::columnSeq(collections::Collection& store,
                                                std::string_view constraint,
                                                const NameList& attrs, bool redact,
                                                ScanStats* stats,
                                                collections::ColumnScanStats* cols) {
  // An empty text is compiled as "true" instead of giving a null query as in compileRaw, because
  // the column scan needs a query to evaluate. The error still quotes the text as given.
  std::string_view text = base::TrimSpace(constraint);
  auto q = parseTimed(text.empty() ? std::string_view("true") : text, stats);
  if (!q) return std::unexpected(badConstraint(constraint, q.error()));
  // A column scan needs the columnar schema scan, a constraint the column
  // evaluator handles whole, and at least one attribute; the caller reads
  // another way otherwise.
  if (!collections::columnScanRuns(store, *q, attrs, redact))
    return std::unexpected(base::Error::New("rovel-db: table cannot serve a column scan for this query"));
  // The store is captured by reference, and stats and cols as pointers, so all three must still be
  // alive when the sequence is walked, not just when it is made. q and attrs are copies.
  return DB::ColumnSeq([&store, q = *q, attrs, redact, stats, cols](const Consumer<ColumnBatch>& visit) {
    auto [st, ran] = collections::scanColumns(store, q, attrs, redact, visit);
    // Each walk overwrites *cols, and does so before ran is tested, so it is set even when the
    // scan did not run. The caller's stats are left alone in that case.
    if (cols != nullptr) *cols = st;
    if (stats == nullptr || !ran) return;
    stats->Tier = collections::AggTier::Columnar;
    // The counters add to what the caller already has, while Tier is simply set, so one stats
    // object can gather several scans.
    stats->SegmentsPruned += st.PrunedSegs;
    // Each row counts once as either decided from columns or reassembled from its record: 100 rows
    // with 30 record reads add 70 and 30, and 100 to RowsMatched.
    stats->RecordsColumnDecided += st.Rows - st.RecordReads;
    stats->RecordsReassembled += st.RecordReads;
    stats->RowsMatched += st.Rows;
  });
}

}  // namespace rovel::db
