// Record reads, reports and settings of a mutable table: constraints compile
// here with the table's error text, every lazy sequence runs inside the read
// gate, and every change of a saved setting rewrites "indexcfg.json".
#include <optional>

#include "base/ascii.h"
#include "base/format.h"

#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/matchmaking.h"
#include "rovel/collections/store/ordered.h"
#include "rovel/collections/query/projection.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/time_travel.h"
#include "rovel/db/db.h"
#include "rovel/db/internal.h"
#include "rovel/db/watch.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace rovel::db {

// parseTimed does the work and gets the stats pointer, which may be null when nobody wants
// counters. Only the error text is made here: for the constraint v > the message starts with
// rovel-db: bad constraint "v >": and goes on with the parser's message.
base::Result<vm::QueryPtr> internal::compileTimed(std::string_view constraint,
                                                  collections::ScanStats* stats) {
  auto q = parseTimed(constraint, stats);
  if (!q)
    return std::unexpected(
        base::Error::Wrap("rovel-db: bad constraint " + base::Quote(constraint), q.error()));
  return *q;
}

// Lets a caller compile a constraint once and keep the query in a Constraint. Text that does not
// parse comes back as the same wrapped error that the query methods give.
base::Result<DB::Constraint> DB::ParseConstraint(std::string_view text) {
  VELMAR_ASSIGN_OR_RETURN(auto q, internal::compileConstraint(text));
  return Constraint{std::move(q)};
}

// ---- record sequences ----

base::Result<DB::RecordSeq> DB::queryAs(std::string_view constraint, bool redact) {
  // Compiling happens now, so bad text fails the call and no sequence is made. The walk itself
  // waits until the caller runs the sequence.
  VELMAR_ASSIGN_OR_RETURN(auto q, internal::compileConstraint(constraint));
  collections::Walk walk = collections::queryAs(*c_, std::move(q), redact);
  // The lambda owns the walk, so the sequence can be kept and run more than once. Each run enters
  // the gate anew: one made before Close can still be run afterwards and then delivers nothing.
  return gated<ast::RovelPtr>([walk = std::move(walk)](const Consumer<ast::RovelPtr>& consume) {
    // The consumer's answer goes back to the walk unchanged, so a false return stops the scan.
    walk([&](const ast::RovelPtr& ad) { return consume(ad); });
  });
}

// Both callbacks are moved into the walk and may be called long after this method has returned.
// Whatever they capture by reference has to live as long as the returned sequence.
base::Result<Seq<std::string_view>> DB::QueryText(std::string_view constraint, bool redact,
                                                  std::function<std::string(const ast::RovelPtr&)> render,
                                                  std::function<bool(std::string&, std::string_view)> fromBytes) {
  VELMAR_ASSIGN_OR_RETURN(auto q, internal::compileConstraint(constraint));
  collections::TextWalk walk =
      collections::queryTextAs(*c_, std::move(q), redact, std::move(render), std::move(fromBytes));
  return gated<std::string_view>([walk = std::move(walk)](const Consumer<std::string_view>& consume) {
    // The text is a view that the consumer does not own; one that wants to keep it must make a
    // copy.
    walk([&](std::string_view text) { return consume(text); });
  });
}

// The open and the redacted form of a read share one body and differ only in the flag, so a change
// to the shared body reaches both.
base::Result<DB::RecordSeq> DB::Query(std::string_view constraint) {
  return queryAs(constraint, false);
}
base::Result<DB::RecordSeq> DB::QueryRedacted(std::string_view constraint) {
  return queryAs(constraint, true);
}

// Two things can fail before a sequence exists, in this order: the constraint may not compile, and
// the store may refuse the read. With time travel off, for example, the caller gets the store's
// error here and not an empty sequence later.
base::Result<DB::RecordSeq> DB::queryAsOfAs(std::string_view constraint,
                                            std::chrono::system_clock::time_point t, bool redact) {
  VELMAR_ASSIGN_OR_RETURN(auto q, internal::compileConstraint(constraint));
  VELMAR_ASSIGN_OR_RETURN(collections::Walk walk,
                          collections::queryAsOfAs(*c_, std::move(q), t, redact));
  return gated<ast::RovelPtr>([walk = std::move(walk)](const Consumer<ast::RovelPtr>& consume) {
    walk([&](const ast::RovelPtr& ad) { return consume(ad); });
  });
}

base::Result<DB::RecordSeq> DB::QueryAsOf(std::string_view constraint,
                                          std::chrono::system_clock::time_point t) {
  return queryAsOfAs(constraint, t, false);
}
base::Result<DB::RecordSeq> DB::QueryAsOfRedacted(std::string_view constraint,
                                                  std::chrono::system_clock::time_point t) {
  return queryAsOfAs(constraint, t, true);
}

// The stats pointer goes to the compile step and also to the lazy rows, which work after this call
// has returned. A caller that passes one must keep the object alive until the last run of the
// sequence.
base::Result<DB::RowSeq> DB::queryProjectStatsAs(std::string_view constraint,
                                                 const NameList& attrs,
                                                 collections::ScanStats* stats, bool redact) {
  VELMAR_ASSIGN_OR_RETURN(auto q, internal::compileTimed(constraint, stats));
  return gated<std::vector<Value>>(
      internal::projectedRowsSeq(*c_, std::move(q), attrs, stats, redact));
}

// Returns a bare sequence without the gate, so a caller that needs the gate has to wrap it, as
// queryProjectStatsAs does.
DB::RowSeq internal::projectedRowsSeq(const collections::Collection& store, vm::QueryPtr q,
                                      const NameList& attrs, collections::ScanStats* stats,
                                      bool redact) {
  // The store has a separate function for redacted rows. The choice is made once, when the
  // sequence is built, and holds for every later run.
  collections::ProjectSeq rows =
      redact ? collections::QueryProjectStatsRedacted(store, std::move(q), attrs, stats)
             : collections::QueryProjectStats(store, std::move(q), attrs, stats);
  return [rows = std::move(rows)](const Consumer<std::vector<Value>>& consume) {
    // The row is lent by reference for the length of the call; a consumer that keeps rows must
    // copy them.
    rows([&](const std::vector<Value>& row) { return consume(row); });
  };
}

base::Result<DB::RowSeq> DB::QueryProjectStats(std::string_view constraint, const NameList& attrs,
                                               collections::ScanStats* stats) {
  return queryProjectStatsAs(constraint, attrs, stats, false);
}
base::Result<DB::RowSeq> DB::QueryProjectStatsRedacted(std::string_view constraint,
                                                       const NameList& attrs,
                                                       collections::ScanStats* stats) {
  return queryProjectStatsAs(constraint, attrs, stats, true);
}
// The null pointer means that no counters are kept, neither for the compile step nor for the scan.
base::Result<DB::RowSeq> DB::QueryProject(std::string_view constraint, const NameList& attrs) {
  return queryProjectStatsAs(constraint, attrs, nullptr, false);
}
base::Result<DB::RowSeq> DB::QueryProjectRedacted(std::string_view constraint,
                                                  const NameList& attrs) {
  return queryProjectStatsAs(constraint, attrs, nullptr, true);
}

// There is no constraint text to compile, so the result is a plain sequence and not a Result. The
// request is handed over to the match, which the returned sequence owns.
Seq<std::shared_ptr<Rovel>> DB::Match(std::shared_ptr<Rovel> request) {
  collections::MatchSeq m = collections::Match(*c_, std::move(request));
  return gated<std::shared_ptr<Rovel>>(
      [m = std::move(m)](const Consumer<std::shared_ptr<Rovel>>& consume) {
        m([&](const std::shared_ptr<Rovel>& ad) { return consume(ad); });
      });
}

Seq<collections::OrderedAd> DB::orderedAs(int index, std::string_view partition,
                                          const collections::OrderCursor* after, bool redact) {
  // The cursor is the caller's; the sequence keeps its own copy.
  std::optional<collections::OrderCursor> from;
  if (after) from = *after;
  // A plain pointer does not keep the store alive. It is used only inside the gated function
  // below, where the store cannot be torn down during the walk.
  collections::Collection* c = c_.get();
  return gated<collections::OrderedAd>(
      [c, index, redact, from, part = NewStringValue(partition)](
          const Consumer<collections::OrderedAd>& consume) {
        // Points at the copy held by the lambda, so a second run starts from the same place as the
        // first. Null means that the caller gave no cursor.
        const collections::OrderCursor* a = from ? &*from : nullptr;
        // The view is looked up at each run and not when the sequence is made. An index without a
        // view, such as -1 or 5 on a table that has none, is therefore no error but a sequence
        // without rows.
        collections::Collection::OrderedSeq seq;
        if (redact) {
          auto r = c->OrderedRedacted(index, part, a);
          if (!r) return;  // a view the keyless reader may not walk yields nothing
          seq = std::move(*r);
        } else {
          seq = c->Ordered(index, part, a);
        }
        seq([&](const collections::OrderedAd& ad) { return consume(ad); });
      });
}

Seq<collections::OrderedAd> DB::Ordered(int index, std::string_view partition,
                                        const collections::OrderCursor* after) {
  return orderedAs(index, partition, after, false);
}
Seq<collections::OrderedAd> DB::OrderedRedacted(int index, std::string_view partition,
                                                const collections::OrderCursor* after) {
  return orderedAs(index, partition, after, true);
}

// ---- direct reads ----

std::optional<ast::RovelPtr> DB::LookupRovel(std::string_view key) const { return c_->Get(key); }
// The direct reads answer at once and return their own results instead of a sequence. A key that
// is not in the table gives an empty optional.
std::optional<ast::RovelPtr> DB::LookupRovelRedacted(std::string_view key) const {
  return c_->GetRedacted(key);
}
std::vector<std::string> DB::Keys() const { return c_->Keys(); }
std::int64_t DB::Len() const { return c_->Len(); }
std::int64_t DB::StoredLen() const { return c_->StoredLen(); }
std::int64_t DB::TrackedKeys() const { return c_->TrackedKeys(); }

// Inside the gate, so that a Drop cannot tear the store down under the walk.
void DB::ForEach(const std::function<bool(const ast::RovelPtr&)>& fn) {
  // The gated sequence is built and run in one expression, with fn as its consumer. Returning
  // false from fn ends the walk, and on a closed table fn is not called at all. The key is
  // dropped, since fn takes only the record.
  gated<ast::RovelPtr>([this](const Consumer<ast::RovelPtr>& consume) {
    c_->ForEachAd([&](std::string, ast::RovelPtr ad) { return consume(ad); });
  })(fn);
}

void DB::ForEachSystemAd(
    const std::function<bool(const std::string&, const ast::RovelPtr&)>& fn) {
  using Entry = std::pair<std::string, ast::RovelPtr>;
  // A consumer takes a single item, so key and record travel through the gate as a pair and are
  // taken apart again for fn.
  gated<Entry>([this](const Consumer<Entry>& consume) {
    c_->ForEachSystemAd([&](std::string key, ast::RovelPtr ad) {
      return consume(Entry{std::move(key), std::move(ad)});
    });
  })([&](const Entry& e) { return fn(e.first, e.second); });
}

// The sorted matches are worked out before the call returns and come back as a vector. The limit
// goes to the store as given.
std::vector<std::shared_ptr<Rovel>> DB::MatchSorted(std::shared_ptr<Rovel> request,
                                                    std::int64_t limit) {
  return collections::MatchSorted(*c_, std::move(request), limit);
}
std::vector<std::shared_ptr<Rovel>> DB::MatchSortedRedacted(std::shared_ptr<Rovel> request,
                                                            std::int64_t limit) {
  return collections::MatchSortedRedacted(*c_, std::move(request), limit);
}
std::vector<collections::RankedMatch> DB::MatchSortedRanked(std::shared_ptr<Rovel> request,
                                                            std::int64_t limit) {
  return collections::MatchSortedRanked(*c_, std::move(request), limit);
}
// The filter goes to the store as text and is not compiled here, so an error in it does not get
// its wording from compileTimed.
base::Result<std::vector<collections::RankedMatch>> DB::MatchSortedRankedFiltered(
    std::shared_ptr<Rovel> request, std::string_view filter, std::int64_t limit) {
  return collections::MatchSortedRankedFiltered(*c_, std::move(request), filter, limit);
}
base::Result<std::vector<collections::RankedMatch>> DB::MatchSortedRankedFilteredRedacted(
    std::shared_ptr<Rovel> request, std::string_view filter, std::int64_t limit) {
  return collections::MatchSortedRankedFilteredRedacted(*c_, std::move(request), filter, limit);
}

// Demand is only a hint, so nothing is reported back. Empty text returns before compiling, text
// such as a == is dropped silently, and a == 1 passes the probes of its compiled query to the
// store.
void DB::RecordDemand(std::string_view constraint) {
  if (constraint.empty()) return;
  auto q = internal::compileConstraint(constraint);
  if (q) c_->RecordDemand((*q)->Probes());
}

// The pair comes unchanged from the index features. On a table without an index on v, asking for v
// == 1 gives false as the second value.
std::pair<std::int64_t, bool> DB::CountConstraint(std::string_view constraint) const {
  return features_->CountConstraint(constraint, false);
}
std::pair<std::int64_t, bool> DB::CountConstraintRedacted(std::string_view constraint) const {
  return features_->CountConstraint(constraint, true);
}

// ---- reports ----

collections::Stats DB::Stats() const { return c_->Stats(); }
std::int64_t DB::DamagedAtOpen() const { return c_->DamagedAtOpen(); }
collections::CodecStats DB::CodecStats(std::int64_t sample) const { return c_->CodecStats(sample); }
std::pair<std::int64_t, std::int64_t> DB::DeltaStats() const { return c_->DeltaStats(); }
std::pair<NameList, NameList> DB::IndexedAttrs() const { return features_->IndexedAttrs(); }

std::vector<NameList> DB::CompositeAttrs() const {
  std::vector<NameList> out;
  for (const auto& comp : features_->Composites()) out.push_back(comp.names);
  return out;
}

std::vector<NameList> DB::TextIndexes() const {
  std::vector<NameList> out;
  // An index over all attributes is reported as a single star, the same spelling that AddTextIndex
  // and DropTextIndex accept, so a reported list can be passed back to them.
  for (const auto& t : features_->TextIndexes()) out.push_back(t.all ? NameList{"*"} : t.names);
  return out;
}

NameList DB::EncryptedAttrNames() const { return c_->EncryptedAttrNames(); }
bool DB::SealsValues() const { return c_->SealsValues(); }

DB::TimeTravelSettings DB::TimeTravel() const {
  auto tt = c_->timeTravel();
  // With time travel off the caller gets default settings, in which Enabled is false.
  if (!tt) return {};
  return {tt->first, tt->second, true};
}

NameList DB::SchemaRequireAttrs() const { return features_->SchemaRequireAttrs(); }

// ---- settings ----

bool DB::AddIndex(const NameList& categorical, const NameList& value) {
  bool changed = features_->addIndex(categorical, value, false);
  // Saving and rebuilding happen only on a real change: adding index a twice writes the file once,
  // and the second call returns false. The definition is saved before the rebuild, so it is
  // already on file if the process ends during a long rebuild.
  if (changed) {
    saveIndexConfig();
    features_->Reindex();
  }
  return changed;
}

bool DB::DropIndex(const NameList& names) {
  bool changed = features_->DropIndex(names);
  // Same order as in AddIndex. When no index was dropped, neither the file nor the indexes are
  // touched.
  if (changed) {
    saveIndexConfig();
    features_->Reindex();
  }
  return changed;
}

void DB::Reindex() { features_->Reindex(); }

base::Result<bool> DB::AddTextIndex(const NameList& attrs) {
  // An error leaves here before anything is saved or rebuilt. Otherwise the count of new indexes
  // decides: 0 is a success that changed nothing and returns false.
  VELMAR_ASSIGN_OR_RETURN(int added, features_->AddTextIndex(attrs));
  if (added > 0) {
    saveIndexConfig();
    features_->Reindex();
  }
  return added > 0;
}

bool DB::DropTextIndex(const NameList& attrs) {
  bool existed = features_->DropTextIndex(attrs);
  if (existed) {
    saveIndexConfig();
    features_->Reindex();
  }
  return existed;
}

base::Status DB::SetEncryptedAttrs(const NameList& names) {
  // The index definitions live beside the store, so the store cannot see
  // them: the same refusal is made here.
  auto [cat, val] = features_->IndexedAttrs();
  // Every name is checked before the store is touched, so one clash refuses the whole list. With
  // idx indexed, the list secret, IDX passes its first name, fails on the second, and secret is
  // not encrypted either.
  for (const auto& n : names) {
    for (const auto* list : {&cat, &val}) {
      for (const auto& idx : *list) {
        // Attribute names match without regard to ASCII case, and the message quotes the name as
        // the caller wrote it.
        if (base::AsciiEqualFold(n, idx))
          return std::unexpected(base::Error::New("collections: attribute " + base::Quote(n) +
                                                  " cannot be both encrypted and indexed"));
      }
    }
  }
  // The store changes first and the file second. If the file cannot be written, the caller gets
  // that error although the store already uses the new names. Hot and PrimaryKey are carried over
  // from the current file contents, because deriveIndexConfig takes them as arguments.
  VELMAR_TRY(c_->SetEncryptedAttrs(names));
  // A file left behind would unseal these attributes at the next open.
  return cfg_->update([&](PersistedIndexConfig& c) { c = deriveIndexConfig(c.Hot, c.PrimaryKey); });
}

void DB::SetTimeTravel(Duration maxDistance, Duration checkpoint) {
  // Zero or a negative distance switches time travel off, and the checkpoint is then ignored.
  if (maxDistance > Duration::zero()) {
    c_->SetTimeTravel(collections::TimeTravelOptions{maxDistance, checkpoint});
  } else {
    c_->SetTimeTravel(std::nullopt);
  }
  // Runs on every call, without a test for change, so switching off also reaches the file and the
  // old setting does not come back from it.
  saveIndexConfig();
}

// The setters for required attributes save only on a change and need no rebuild. Names are
// compared without regard to case: setting A, b, a leaves a and b, and adding B afterwards returns
// false and writes nothing.
base::Result<bool> DB::SetSchemaRequireAttrs(const NameList& names) {
  bool changed = features_->SetSchemaRequireAttrs(names);
  if (changed) saveIndexConfig();
  return changed;
}
base::Result<bool> DB::AddSchemaRequireAttrs(const NameList& names) {
  bool changed = features_->AddSchemaRequireAttrs(names);
  if (changed) saveIndexConfig();
  return changed;
}
base::Result<bool> DB::DropSchemaRequireAttrs(const NameList& names) {
  bool changed = features_->DropSchemaRequireAttrs(names);
  if (changed) saveIndexConfig();
  return changed;
}

// Unlike the setters above, this does not call saveIndexConfig; the result is whatever the
// features report.
bool DB::EnableSchemaScan(std::int64_t sample, std::int64_t hotTopN) {
  return features_->BuildAndEnableSchemaScan(sample, hotTopN);
}

}  // namespace rovel::db
