// What the streamed reads need of a table: record, key and ordered-view
// sequences, ranked matches, raw record text and watches, each as the full
// reader or as one without private and sealed values (redacted). A catalogue
// table offers it through CatalogTable::Reader; a catalogue with views offers
// their sealed archives through ViewSealer.
//
// Sequences are walked on the caller's thread and stop when the visitor
// answers false; a table that is closing yields nothing. Every method may be
// called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}
namespace rovel::db {
struct SeqCursor;
struct SeqPage;
}  // namespace rovel::db
namespace rovel::collections {
struct ScanStats;
struct RawAd;
struct RankedMatch;
class WatchSeq;
}  // namespace rovel::collections

namespace rovel::dbrpc {

// One ranked match as a key text.
struct RankedKey {
  std::string Key;
  double Rank = 0;  // 0 when HasRank is false
  bool HasRank = false;
};

using RecordVisit = std::function<bool(const ast::RovelPtr& ad)>;
using RecordSeq = std::function<void(const RecordVisit& visit)>;
using TextVisit = std::function<bool(std::string_view text)>;
using TextSeq = std::function<void(const TextVisit& visit)>;
using KeyVisit = std::function<bool(const std::string& key)>;
using KeySeq = std::function<void(const KeyVisit& visit)>;

struct OrderedItem {
  uint64_t Signature = 0;
  ast::RovelPtr Ad;
};
using OrderedSeq = std::function<void(const std::function<bool(const OrderedItem&)>& visit)>;

using RawVisit = std::function<bool(const collections::RawAd& ad)>;
using RawSeq = std::function<void(const RawVisit& visit)>;
using ValueRowVisit = std::function<bool(const std::vector<Value>& row)>;
using ValueRowSeq = std::function<void(const ValueRowVisit& visit)>;

// One page of a resumable listing: its rows, and the page (next cursor, more,
// error) that walking them fills in.
struct PagedRows {
  std::shared_ptr<db::SeqPage> Page;
  RawSeq Rows;
};

// Inline-names encoded records; a row's bytes live only during the visit.
using WireVisit = std::function<bool(const std::string_view& row)>;
using WireSeq = std::function<void(const WireVisit& visit)>;

inline const base::Error ErrNoWireForm = base::Error::Sentinel("rovel-db: table does not support wire-form rows");

// A record as the text a connection is sent: private attributes only with
// includePrivate.
std::string adString(const ast::RovelPtr& ad, bool includePrivate);
// Each record of seq as adString writes it.
TextSeq renderedText(RecordSeq seq, bool includePrivate);

class TableReader {
 public:
  virtual ~TableReader() = default;
  // Constraint errors read "rovel-db: bad constraint %q: " and the cause.
  virtual base::Result<RecordSeq> Query(std::string_view constraint, bool redacted) = 0;
  // The matches of Query as the record texts a connection is sent (private
  // attributes only with includePrivate). A table that scans on parallel
  // workers renders there.
  virtual base::Result<TextSeq> QueryText(std::string_view constraint, bool redacted, bool includePrivate);
  virtual base::Result<RecordSeq> QueryAsOf(std::string_view constraint, std::chrono::system_clock::time_point t,
                                            bool redacted) = 0;
  virtual base::Result<KeySeq> KeysWhere(std::string_view constraint, bool redacted) = 0;
  // Best first, at most limit when it is positive.
  virtual std::vector<std::shared_ptr<Rovel>> MatchSorted(const std::shared_ptr<Rovel>& request, int64_t limit,
                                                          bool redacted) = 0;
  // Every record that matches request both ways and satisfies filter (blank:
  // no filter), ranked as MatchSorted orders them, each with the request's
  // rank of it. The default reader serves none.
  virtual base::Result<std::vector<collections::RankedMatch>> MatchRankedFiltered(
      const std::shared_ptr<Rovel>& request, std::string_view filter, bool redacted);
  // The same matches in the same order, each as the text of its keyAttr
  // (db::ValueText of the attribute's value) with its rank. The default
  // decodes every match through MatchRankedFiltered; a store reads the key of
  // a match decided on its stored bytes in place.
  virtual base::Result<std::vector<RankedKey>> MatchRankedKeys(const std::shared_ptr<Rovel>& request,
                                                               std::string_view filter, std::string_view keyAttr,
                                                               bool redacted);
  // Whether text compiles as a constraint; the error reads
  // "rovel-db: bad constraint %q: " and the cause.
  virtual base::Status ParseConstraint(std::string_view text);
  // The records a match tests against each request: the table's live
  // records, or -1 when the table cannot say cheaply.
  virtual int64_t RecordCount() { return -1; }
  virtual base::Result<OrderedSeq> Ordered(int view, std::string_view partition, bool redacted) = 0;
  // The table seals values at rest and keeps its records in a directory.
  virtual bool SealsAtRest() = 0;
  // The attributes its store seals at rest (encrypted), sorted; none by default.
  virtual std::vector<std::string> SealedAttrNames() { return {}; }
  // Whole records in the old line syntax; an empty constraint matches all.
  // stats, when given, receives the scan counters.
  virtual base::Result<RawSeq> QueryRaw(std::string_view constraint, bool redacted,
                                        collections::ScanStats* stats) = 0;
  // Projected records in the old line syntax (names as given), with reference
  // chasing when asked.
  virtual base::Result<RawSeq> QueryRawProject(std::string_view constraint, const std::vector<std::string>& names,
                                               bool chaseRefs, bool redacted, collections::ScanStats* stats) = 0;
  // One page of projected records after the cursor, at most limit of them (0
  // or less: no limit), each shard read at the snapshot the cursor carries or
  // chooses. A table without resumable listings refuses.
  virtual base::Result<PagedRows> QueryRawProjectedFromSeq(std::string_view constraint,
                                                           const std::vector<std::string>& names, int64_t limit,
                                                           bool redacted, const db::SeqCursor& after);
  // The evaluated values of the named attributes of every match, one row a
  // record in name order. The default reader serves none.
  virtual base::Result<ValueRowSeq> QueryProject(std::string_view constraint, const std::vector<std::string>& names,
                                                 bool redacted, collections::ScanStats* stats);
  // Matching records as inline-names encoded records, cut down to names
  // (whole records when empty), with reference chasing when asked. A table
  // that cannot give them fails with ErrNoWireForm.
  // Top-k by the table's own strategies (rows projected to attrs, best
  // first); none: the reader has none and the caller keeps the best k of
  // QueryProject.
  virtual std::optional<base::Result<std::vector<std::vector<Value>>>> TopK(std::string_view, const std::vector<std::string>&,
                                                                            std::string_view, bool, int64_t, bool,
                                                                            collections::ScanStats*) {
    return std::nullopt;
  }
  virtual base::Result<WireSeq> QueryRawWire(std::string_view, const std::vector<std::string>&, bool, bool,
                                             collections::ScanStats*) {
    return std::unexpected(ErrNoWireForm);
  }
  // A watch from cursor (empty: every current record first).
  virtual base::Result<collections::WatchSeq> Watch(base::ContextPtr ctx, std::string_view cursor,
                                                    bool redacted) = 0;
};

// The sealed archive of a view, read like a table; null when the name is not
// a view or the view has none.
class ViewSealer {
 public:
  virtual ~ViewSealer() = default;
  virtual std::shared_ptr<TableReader> SealedArchive(std::string_view view) = 0;
};

}  // namespace rovel::dbrpc
