// The store's side of ordered views (ordered.h): keeping them current on
// writes, refilling them at open, and reading one partition in order.
#include <memory>

#include "base/format.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/ordered.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/record.h"

namespace rovel::collections {

std::size_t Collection::orderedViews() const { return ordered_ ? ordered_->views.size() : 0; }

// Brings every view in line with one record. Expects the key's own record, without inherited
// attributes, as the parent is attached here.
void Collection::maintainOrdered(std::string_view key, const ast::RovelPtr& ad) {
  // A null ad changes nothing; taking a deleted key out of the views is left to refreshOrdered.
  if (!ordered_ || !ad) return;
  auto& views = ordered_->views;
  if (isStructural_ && parentKeyFor_ && isStructural_(key)) {
    // Structural keys never appear in a view, so an entry left from earlier is dropped.
    for (auto& v : views) v->remove(key);
    return;
  }
  auto rec = Rovel::FromAST(ad);
  if (parentKeyFor_) {
    if (auto pk = parentKeyFor_(key)) {
      // With the parent set, view expressions can also read inherited attributes. If the parent
      // cannot be read, the record is evaluated alone.
      if (auto parent = getOwnAs(*pk, false)) rec->SetParent(Rovel::FromAST(*parent));
    }
  }
  for (auto& v : views) {
    orderedIndex::Eval e = v->evalAd(*rec);
    if (e.in) {
      v->upsertSig(key, std::move(e.part), std::move(e.keys), e.sig);
    } else {
      // A record that matched before may have stopped matching, so its old entry must go.
      v->remove(key);
    }
  }
}

// Reads the record back from the store instead of taking it from the caller, so it has to run
// after the write it reflects.
void Collection::refreshOrdered(std::string_view key) {
  if (!ordered_) return;
  // Writers of one key take the same stripe, so the last to enter reads the latest record and an
  // older one cannot overwrite it in the views.
  std::lock_guard lock(ordered_->stripeOf(hash(key)));
  if (auto rec = getOwnAs(key, false)) {
    maintainOrdered(key, *rec);
    return;
  }
  for (auto& v : ordered_->views) v->remove(key);
}

void Collection::clearOrdered() {
  if (!ordered_) return;
  for (auto& v : ordered_->views) v->clear();
}

// Only visits stored keys: entries whose records are gone stay unless clearOrdered ran first.
void Collection::rebuildOrdered() {
  if (!ordered_) return;
  for (auto& s : shards_) {
    Shard::Snapshot snap = s->snapshot();
    forEachVisibleKeyed(snap.seq, snap.windows, false,
                        [&](std::string_view key, std::string_view bytes, const Codec* codec,
                            const SegDictHandle* dict) {
                          auto ad = decodeAdDictAs(dict, bytes, codec, false);
                          if (!ad) {
                            // An unreadable record is counted and passed over; returning true
                            // keeps the walk going, so the others still reach the views.
                            countUnreadableRecord(kReasonDecode);
                            return true;
                          }
                          maintainOrdered(key, *ad);
                          return true;
                        });
  }
}

namespace {

// Nothing is read until the returned sequence is run. It holds the collection by reference and the
// view by plain pointer, so it must not outlive the collection.
Collection::OrderedSeq orderedSeq(const Collection& c, const orderedIndex* view,
                                  const Value& partition,
                                  std::shared_ptr<const orderEntry> from, bool keyless) {
  if (view == nullptr) return [](const Collection::OrderedVisitor&) {};
  // A view without partitions ignores the caller's partition value.
  orderVal part = view->hasPartition() ? valueToOrderVal(partition) : orderVal{};
  return [&c, view, part = std::move(part), from = std::move(from),
          keyless](const Collection::OrderedVisitor& visit) {
    // The snapshot fixes keys, order and signatures for this run, but records are read live. One
    // rewritten meanwhile shows its new content at its old place, with its old signature.
    const orderedIndex::Tree tree = view->snapshot();
    view->ascendPartition(tree, part, from.get(), [&](const orderedIndex::EntryPtr& e) {
      auto rec = c.getAs(e->key, keyless);
      // The record went away or became unreadable after the snapshot; skip it and carry on.
      if (!rec) return true;
      OrderedAd out;
      out.Ad = std::move(*rec);
      // The cursor keeps the entry itself, so a later read can resume from it even if the view has
      // since dropped that entry.
      out.Cursor = OrderCursor(e);
      out.Signature = e->sig;
      return visit(out);
    });
  };
}

}  // namespace

Collection::OrderedSeq Collection::Ordered(int view, const Value& partition,
                                           const OrderCursor* after) const {
  const orderedIndex* v = nullptr;
  // A view number out of range, such as -1, leaves v null and gives an empty sequence, not an
  // error.
  if (view >= 0 && static_cast<std::size_t>(view) < orderedViews())
    v = ordered_->views[static_cast<std::size_t>(view)].get();
  return orderedSeq(*this, v, partition, after ? after->entry : nullptr, false);
}

base::Result<Collection::OrderedSeq> Collection::OrderedRedacted(int view, const Value& partition,
                                                                 const OrderCursor* after) const {
  const orderedIndex* v = nullptr;
  if (view >= 0 && static_cast<std::size_t>(view) < orderedViews())
    v = ordered_->views[static_cast<std::size_t>(view)].get();
  if (v != nullptr && SealsValues()) {
    // The view is ordered, partitioned and signed by the values its
    // expressions read; from sealed ones it would tell them to this reader.
    if (!v->wholeRecordCall().empty()) {
      return std::unexpected(base::Errorf(
          "collections: ordered view {} calls {}, which reads every attribute, sealed ones "
          "included, so its order would reveal sealed values to a reader without the data key; "
          "read it with the data key, or declare the view without {}",
          view, v->wholeRecordCall(), v->wholeRecordCall()));
    }
    // One hidden attribute is enough to refuse the whole view, before any entry is visited.
    for (const auto& name : v->reads()) {
      if (keylessHides(name)) {
        return std::unexpected(base::Errorf(
            "collections: ordered view {} reads the sealed attribute {}, so its order, "
            "partitions or signatures would reveal sealed values to a reader without the data "
            "key; read it with the data key, or declare the view over attributes that are not "
            "sealed",
            view, base::Quote(name)));
      }
    }
  }
  // The checks above cover what the order could tell; the final true makes each record itself be
  // read without the key.
  return orderedSeq(*this, v, partition, after ? after->entry : nullptr, true);
}

}  // namespace rovel::collections
