/*
 * Keeps the records that satisfy a condition in a tree sorted by partition, key values and
 * first-entry order, and walks one partition of it from a cursor on. compile() must run first: it
 * parses the expressions that evalAd() then evaluates against a record. The result of evalAd() has
 * the values upsertSig() takes. upsertSig(), remove() and clear() change the tree and the key map
 * together under one mutex, so that each key has at most one entry. Reads go through snapshot()
 * and ascendPartition(), which takes no lock.
 */
#include "rovel/collections/store/ordered.h"

#include <absl/container/flat_hash_map.h>

#include <cmath>
#include <cstring>

#include "base/format.h"
#include "rovel/expr.h"
#include "rovel/functions.h"
#include "rovel/record.h"

namespace rovel::collections {

orderVal valueToOrderVal(const Value& v) {
  orderVal o;
  switch (v.Type()) {
    case ValueType::Boolean:
      o.kind = 1;
      o.num = v.intVal != 0 ? 1 : 0;
      break;
    case ValueType::Integer:
      o.kind = 2;
      // Integers and reals share kind 2, so 1 and 1.0 compare equal and fall into one partition.
      // Integers beyond 2^53 can round to the same double; such keys tie and are ordered by seq.
      o.num = static_cast<double>(v.intVal);
      break;
    case ValueType::Real:
      o.kind = 2;
      o.num = v.AsReal();
      break;
    case ValueType::String:
      o.kind = 3;
      o.str = std::string(v.StringView());
      break;
    // Undefined, lists and the remaining types keep kind 0 with no content, so they all compare
    // equal to each other.
    default:
      break;
  }
  return o;
}

int compareVal(const orderVal& a, const orderVal& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case 1:
    case 2: {
      // NaN sits after every number and equals only NaN: comparing it equal
      // to every number would break transitivity, which the tree relies on.
      const bool an = std::isnan(a.num), bn = std::isnan(b.num);
      if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
      if (a.num < b.num) return -1;
      if (a.num > b.num) return 1;
      return 0;
    }
    case 3: {
      const int c = a.str.compare(b.str);  // bytes as unsigned char
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default:
      return 0;
  }
}

bool orderedIndex::entryLess::operator()(const EntryPtr& a, const EntryPtr& b) const {
  if (int c = compareVal(a->part, b->part); c != 0) return c < 0;
  const std::size_t n = std::min(a->keys.size(), b->keys.size());
  for (std::size_t i = 0; i < n; i++) {
    int c = compareVal(a->keys[i], b->keys[i]);
    if (c == 0) continue;
    // Only the key comparison is reversed. The partition above and the seq and key below stay
    // ascending, so records with equal keys keep their first-entry order in a descending view too.
    if (desc != nullptr && i < desc->size() && (*desc)[i]) c = -c;
    return c < 0;
  }
  if (a->keys.size() != b->keys.size()) return a->keys.size() < b->keys.size();
  if (a->seq != b->seq) return a->seq < b->seq;
  // A seq belongs to one key, except across a truncation (seqs start again):
  // the key keeps a cursor from before one apart from a new entry.
  return a->key < b->key;
}

struct orderedIndex::byKeyMap {
  absl::flat_hash_map<std::string, EntryPtr> m;
};

// The comparator stores the address of desc_, not a copy, so filling desc_ in the body is early
// enough as long as the tree is still empty. A tree using this comparator must not outlive the
// view.
orderedIndex::orderedIndex(OrderSpec spec)
    : spec_(std::move(spec)), tree_(entryLess{&desc_}), byKey_(std::make_unique<byKeyMap>()) {
  for (const auto& k : spec_.Keys) desc_.push_back(k.Desc);
}

// Defined here because unique_ptr needs the complete byKeyMap to destroy it, and the header only
// declares that type.
orderedIndex::~orderedIndex() = default;

std::unique_ptr<orderedIndex> newOrderedIndex(const OrderSpec& spec) {
  return std::make_unique<orderedIndex>(spec);
}

namespace {

// The attribute names e reads (any scope) into names; the first call of a
// function that reads the whole record into whole. A selection r.a needs no
// name of its own: a is inside the value of the record r names.
void collectReads(const ast::Node* n, std::vector<std::string>& names, std::string& whole) {
  std::vector<const ast::Node*> stack{n};
  while (!stack.empty()) {
    const ast::Node* cur = stack.back();
    stack.pop_back();
    if (cur == nullptr) continue;
    if (cur->kind() == ast::NodeKind::AttributeReference) {
      names.push_back(ast::As<ast::AttributeReference>(*cur).Name);
    } else if (cur->kind() == ast::NodeKind::FunctionCall) {
      const auto& f = ast::As<ast::FunctionCall>(*cur);
      if (whole.empty() && ReadsWholeAd(f.Name)) whole = f.Name;
    }
    ast::ForEachChild(*cur, [&](const ast::Node* c) { stack.push_back(c); });
  }
}

}  // namespace

// Call it once: a second call would append the key and cluster expressions again. An empty Where
// or Partition leaves its pointer null, which evalAd() takes as "every record" and "one common
// partition".
base::Status orderedIndex::compile() {
  auto parse = [](const std::string& text, const char* what) -> base::Result<ast::ExprPtr> {
    auto e = ParseExpr(text);
    if (!e) {
      return std::unexpected(base::Error::Wrap(
          fmt::format("ordered index {} {}", what, base::Quote(text)), e.error()));
    }
    return e->AST();
  };
  if (!spec_.Where.empty()) {
    VELMAR_ASSIGN_OR_RETURN(where_, parse(spec_.Where, "Where"));
  }
  if (!spec_.Partition.empty()) {
    VELMAR_ASSIGN_OR_RETURN(part_, parse(spec_.Partition, "Partition"));
  }
  for (const auto& k : spec_.Keys) {
    VELMAR_ASSIGN_OR_RETURN(auto e, parse(k.Expr, "Key"));
    keyExprs_.push_back(std::move(e));
  }
  for (const auto& c : spec_.Cluster) {
    VELMAR_ASSIGN_OR_RETURN(auto e, parse(c, "Cluster"));
    clusterExprs_.push_back(std::move(e));
  }
  for (const auto* e : {&where_, &part_}) {
    if (*e) collectReads(e->get(), reads_, wholeCall_);
  }
  for (const auto* list : {&keyExprs_, &clusterExprs_}) {
    for (const auto& e : *list) collectReads(e.get(), reads_, wholeCall_);
  }
  return {};
}

std::uint64_t orderedIndex::signature(const Rovel& ad) const {
  if (clusterExprs_.empty()) return 0;
  constexpr std::uint64_t kPrime = 0x100000001B3ULL;
  std::uint64_t h = 0x14650FB0739D0383ULL;
  std::string text;
  for (const auto& e : clusterExprs_) {
    text.clear();
    Expr(e).Eval(&ad).AppendString(text);
    for (unsigned char b : text) h = (h ^ b) * kPrime;
    // An extra step after each value marks where it ends, so that "ab" followed by "c" does not
    // feed the hash the same sequence as "a" followed by "bc".
    h *= kPrime;
  }
  return h;
}

orderedIndex::Eval orderedIndex::evalAd(const Rovel& ad) const {
  Eval out;
  if (where_) {
    const Value w = Expr(where_).Eval(&ad);
    // Only a boolean true admits the record. Undefined, an error or the number 1 returns with in
    // still false and the other fields at their defaults.
    if (!(w.IsBool() && w.intVal != 0)) return out;
  }
  out.in = true;
  if (part_) out.part = valueToOrderVal(Expr(part_).Eval(&ad));
  out.keys.reserve(keyExprs_.size());
  for (const auto& k : keyExprs_) out.keys.push_back(valueToOrderVal(Expr(k).Eval(&ad)));
  out.sig = signature(ad);
  return out;
}

namespace {

// Uses the tree's own comparison, so "same" means "same place": 1 against 1.0 or NaN against NaN
// is no change.
bool sameValues(const orderEntry& e, const orderVal& part, const std::vector<orderVal>& keys) {
  if (compareVal(e.part, part) != 0 || e.keys.size() != keys.size()) return false;
  for (std::size_t i = 0; i < keys.size(); i++) {
    if (compareVal(e.keys[i], keys[i]) != 0) return false;
  }
  return true;
}

}  // namespace

void orderedIndex::upsertSig(std::string_view key, orderVal part, std::vector<orderVal> keys,
                             std::uint64_t sig) {
  std::lock_guard lock(mu_);
  auto it = byKey_->m.find(std::string(key));
  std::uint64_t seq;
  if (it != byKey_->m.end()) {
    const orderEntry& old = *it->second;
    const bool same = sameValues(old, part, keys);
    if (same && old.sig == sig) return;
    seq = old.seq;
    // The old entry must go while its old values can still find it; otherwise it would stay in the
    // tree with no map entry leading to it. When only sig differs, the new entry compares equal to
    // the old one, because entryLess ignores sig, and set() puts it in the same place.
    if (!same) tree_.erase(it->second);
  } else {
    seq = ++seq_;
  }
  // A changed key gets a new entry instead of an edit in place, since snapshots and cursors may
  // still share the old one.
  auto e = std::make_shared<orderEntry>();
  e->part = std::move(part);
  e->keys = std::move(keys);
  e->seq = seq;
  e->key = std::string(key);
  e->sig = sig;
  EntryPtr ep = std::move(e);
  tree_.set(ep);
  if (it != byKey_->m.end()) {
    it->second = std::move(ep);
  } else {
    byKey_->m.emplace(std::string(key), std::move(ep));
  }
}

// An unknown key is ignored. The seq goes with the entry, so a key that comes back later is placed
// behind the entries it ties with.
void orderedIndex::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = byKey_->m.find(std::string(key));
  if (it == byKey_->m.end()) return;
  tree_.erase(it->second);
  byKey_->m.erase(it);
}

void orderedIndex::clear() {
  std::lock_guard lock(mu_);
  tree_ = Tree(entryLess{&desc_});
  byKey_->m.clear();
  seq_ = 0;
}

orderedIndex::Tree orderedIndex::snapshot() const {
  std::lock_guard lock(mu_);
  return tree_.clone();
}

std::size_t orderedIndex::size() const {
  std::lock_guard lock(mu_);
  return tree_.size();
}

// The cursor's entry must belong to the same partition and stay alive during the walk, as its seq
// and key are read at each step.
void orderedIndex::ascendPartition(const Tree& tree, const orderVal& part,
                                   const orderEntry* after,
                                   const std::function<bool(const EntryPtr&)>& visit) const {
  EntryPtr start;
  if (after != nullptr) {
    start = std::make_shared<orderEntry>(*after);
  } else {
    auto s = std::make_shared<orderEntry>();
    s->part = part;
    // This start sorts before every real entry of the partition. An ascending key gets the lowest
    // kind, 0; a descending key gets 255, which the reversal puts first. Real seqs begin at 1, so
    // the start's seq 0 wins even against keys of kind 0.
    for (bool d : desc_) s->keys.push_back(orderVal{static_cast<std::uint8_t>(d ? 255 : 0), 0, {}});
    start = std::move(s);
  }
  tree.ascendFrom(start, [&](const EntryPtr& e) {
    if (compareVal(e->part, part) != 0) return false;
    // Skips the cursor's own entry, and also its newer version further on if the record moved,
    // because upsertSig() keeps the seq.
    if (after != nullptr && e->seq == after->seq && e->key == after->key) return true;
    return visit(e);
  });
}

}  // namespace rovel::collections
