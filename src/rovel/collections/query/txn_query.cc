// Transaction queries: committed records at the transaction's snapshots merged
// with its buffered writes (see txn.h).
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/vm/query.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

bool isSystemKey(std::string_view key) { return !key.empty() && key[0] == '\0'; }

bool matches(const vm::Query* q, const ast::RovelPtr& ad) {
  if (q == nullptr) return true;
  auto rec = Rovel::FromAST(ad);
  return q->Matches(rec.get());
}

}  // namespace

bool Txn::scanCommitted(const vm::Query* q, MatchConsumer consume) {
  return c_->forEachAdAtAs(
      [&](std::size_t shard) { return snapOf(shard); }, redact_,
      [&](std::string key, ast::RovelPtr ad) {
        // The buffered write stands in for the committed version.
        if (writes_.contains(key)) return true;
        if (!matches(q, ad)) return true;
        return consume(key, ad);
      });
}

void Txn::forEachBufferedMatch(const vm::Query* q, MatchConsumer consume) {
  // The map is in byte order already; Get below may not change it, but the
  // keys are copied so that nothing depends on that.
  std::vector<std::string> keys;
  for (const auto& [key, b] : writes_) {
    if (b.del || !(b.ad || b.patch) || isSystemKey(key)) continue;
    keys.push_back(key);
  }
  for (const std::string& key : keys) {
    auto ad = Get(key);
    if (!ad || !*ad || !matches(q, *ad)) continue;
    if (!consume(key, *ad)) return;
  }
}

Txn::RecordSeq Txn::Query(std::shared_ptr<const vm::Query> q) {
  return [this, q = std::move(q)](const RecordConsumer& consume) {
    auto each = [&](std::string_view, const ast::RovelPtr& ad) { return consume(ad); };
    if (!scanCommitted(q.get(), each)) return;
    forEachBufferedMatch(q.get(), each);
  };
}

Txn::KeySeq Txn::KeysWhere(std::shared_ptr<const vm::Query> q) {
  return [this, q = std::move(q)](const KeyConsumer& consume) {
    auto each = [&](std::string_view key, const ast::RovelPtr&) { return consume(key); };
    if (!scanCommitted(q.get(), each)) return;
    forEachBufferedMatch(q.get(), each);
  };
}

}  // namespace rovel::collections
