/*
 * Keeps a record as a tree of name/value entries plus an index from lower-case name to entry, and
 * answers lookups, changes, listings and comparisons from the two. An insert or delete on a tree
 * the record does not own first goes through own(), which copies the entries; later changes happen
 * in place. Tree, index and the sorted listing cached in ordered_ must then change together. Names
 * compare without regard to case, and a repeated name yields its last value, whether found by
 * index or by scan. Expression walks use explicit stacks, so nesting depth costs no call frames.
 */
#include "rovel/record.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>

#include "rovel/internal.h"
#include "rovel/operators.h"

namespace rovel {

namespace {

inline char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

int Sign(int c) { return (c > 0) - (c < 0); }

// Whether `name` lower-cased equals `lower` (already a lower-case form).
bool FoldEqualsLower(std::string_view name, std::string_view lower) {
  // Equal lengths allow a byte-by-byte test without allocating. The first byte beyond ASCII on
  // either side ends it, and the full lower-case form below decides instead.
  if (name.size() == lower.size()) {
    size_t i = 0;
    for (; i < name.size(); i++) {
      auto c = static_cast<unsigned char>(name[i]);
      if (c >= 0x80 || static_cast<unsigned char>(lower[i]) >= 0x80) break;
      if (FoldASCII(name[i]) != lower[i]) return false;
    }
    if (i == name.size()) return true;
  } else {
    // Lengths differ: only a non-ASCII name can lower-case to another length.
    bool ascii = true;
    for (unsigned char c : name) ascii = ascii && c < 0x80;
    if (ascii) return false;
  }
  return ast::LowerName(name) == lower;
}

}  // namespace

std::string normalizeName(std::string_view name) { return ast::LowerName(name); }

namespace internal {

uint64_t DrawNameSeed() {
  uint64_t seed = 0;
  try {
    std::random_device rd;
    seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  } catch (const std::exception&) {
    // No random device: the address below still varies between processes.
  }
  // Mixed with an address, which differs between processes even where the
  // device gives little.
  seed ^= reinterpret_cast<uintptr_t>(&seed) * 0x9E3779B97F4A7C15ULL;
  // Setting the lowest bit means the seed is never zero, whatever the device and the address gave.
  return seed | 1;
}

}  // namespace internal

namespace internal {

// One node serves the whole process; Insert stores it in place of a null expression. It is built
// on first use, and the language makes that initialization thread-safe.
const ast::ExprPtr& AbsentExpr() {
  static const ast::ExprPtr absent = std::make_shared<ast::UndefinedLiteral>();
  return absent;
}

}  // namespace internal

// The result views buf and is good only as long as the caller's array. Empty names, names over 128
// bytes and names with a byte beyond ASCII give nullopt, and callers then fall back to the
// allocating LowerName.
std::optional<std::string_view> foldIntoScratch(std::string_view name, char (&buf)[128]) {
  if (name.empty() || name.size() > sizeof buf) return std::nullopt;
  for (size_t i = 0; i < name.size(); i++) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return std::nullopt;
    buf[i] = FoldASCII(name[i]);
  }
  return std::string_view(buf, name.size());
}

// Gives -1, 0 or 1, ordering names by their lower-case bytes taken as unsigned. For example "Ab"
// against "aC" ties on the first letter and gives -1 on the second, while "ab" against "ABC" runs
// out of letters and gives -1 by length. StrictlyAscending and the order check in insertNew rely
// on this being the same order that establish finds by comparing index keys.
int foldCompare(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca >= 0x80 || cb >= 0x80) {
      // Characters beyond ASCII may lower-case to other lengths: compare the forms.
      std::string la = ast::LowerName(a), lb = ast::LowerName(b);
      return Sign(std::string_view(la).compare(lb));
    }
    ca = static_cast<unsigned char>(FoldASCII(static_cast<char>(ca)));
    cb = static_cast<unsigned char>(FoldASCII(static_cast<char>(cb)));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // One is a prefix of the other; lower-casing a non-empty tail never empties it.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

bool HasDuplicateNames(const std::vector<ast::AssignmentPtr>& list) {
  // Up to 16 entries are compared pairwise, at most 120 comparisons, which for ASCII names needs
  // no allocation. Longer lists pay for a hash set of lower-case names to avoid quadratic work.
  if (list.size() <= 16) {
    for (size_t i = 0; i < list.size(); i++) {
      for (size_t j = i + 1; j < list.size(); j++) {
        if (foldCompare(list[i]->Name, list[j]->Name) == 0) return true;
      }
    }
    return false;
  }
  absl::flat_hash_set<std::string> seen;
  seen.reserve(list.size());
  for (const auto& a : list) {
    if (!seen.insert(ast::LowerName(a->Name)).second) return true;
  }
  return false;
}

// Canonical order: lower-case names ascending, equal ones by their written bytes.
bool CanonicalLess(const ast::AssignmentPtr& x, const ast::AssignmentPtr& y) {
  int c = foldCompare(x->Name, y->Name);
  if (c != 0) return c < 0;
  return x->Name < y->Name;
}

// Equal neighbours count as a failure, so a true result proves both that the list is sorted and
// that no name occurs twice.
bool StrictlyAscending(const std::vector<ast::AssignmentPtr>& list) {
  for (size_t i = 1; i < list.size(); i++) {
    if (foldCompare(list[i - 1]->Name, list[i]->Name) >= 0) return false;
  }
  return true;
}

std::shared_ptr<ast::AttributeAssignment> CopyEntry(const ast::AttributeAssignment& a) {
  return std::make_shared<ast::AttributeAssignment>(a.Name, a.Value);
}

}  // namespace

// A repeated name keeps the position and spelling of its first entry and takes the value of its
// last: A=1, b=2, a=3 becomes A=3, b=2. The result then consists of new entries, so setting a
// value here does not touch the input. Without duplicates the returned list shares the input's
// entries, and callers that mean to change them must copy.
std::vector<ast::AssignmentPtr> dedupAssignments(const std::vector<ast::AssignmentPtr>& list) {
  if (!HasDuplicateNames(list)) return list;
  std::vector<std::shared_ptr<ast::AttributeAssignment>> out;
  absl::flat_hash_map<std::string, size_t> pos;
  for (const auto& a : list) {
    auto [it, inserted] = pos.try_emplace(ast::LowerName(a->Name), out.size());
    if (inserted) {
      out.push_back(CopyEntry(*a));
    } else {
      out[it->second]->Value = a->Value;
    }
  }
  return {out.begin(), out.end()};
}

// ---- Construction ----

Rovel::Rovel(PassKey) {}

// Moving the links out first leaves both members empty, so the member destructors that run after
// this body have no chain left to release.
Rovel::~Rovel() {
  // Long parent chains are released in a loop rather than one frame per link.
  std::shared_ptr<const void> p = std::move(parent_);
  std::shared_ptr<const void> t = std::move(target_);
  internal::ReleaseLater(p);
  internal::ReleaseLater(t);
  internal::DrainReleases();
}

std::shared_ptr<Rovel> Rovel::New() {
  auto r = std::make_shared<Rovel>(PassKey{});
  auto tree = std::make_shared<ast::Rovel>();
  // The raw pointer is taken before the tree is moved into ad_. A non-null mutableTree_ marks the
  // tree as the record's own, and it points to the same object as ad_.
  r->mutableTree_ = tree.get();
  r->ad_ = std::move(tree);
  r->establish();
  return r;
}

// The given tree is used without copying, and mutableTree_ stays null, so the first insert or
// delete copies it. If establish finds a repeated name, the record gets a deduplicated tree of its
// own at once. A null tree gives an empty record.
std::shared_ptr<Rovel> Rovel::FromAST(ast::RovelPtr tree) {
  if (!tree) return New();
  auto r = std::make_shared<Rovel>(PassKey{});
  r->ad_ = std::move(tree);
  r->establish();
  return r;
}

// No index is built, so creation costs the same for a tree of any size, and lookups scan the list
// instead. The tree may be null; the reading methods test ad_ for that.
std::shared_ptr<Rovel> Rovel::NewView(ast::RovelPtr tree) {
  auto r = std::make_shared<Rovel>(PassKey{});
  r->ad_ = std::move(tree);
  return r;
}

std::shared_ptr<const Rovel> Rovel::selectionView(RovelPtr parent) const {
  auto v = std::make_shared<Rovel>(PassKey{});
  // Tree and index are shared, but mutableTree_ stays null in the view, so an insert or delete
  // through the view copies the tree first and leaves this record unchanged.
  v->ad_ = ad_;
  v->index_ = index_;
  v->target_ = target_;
  v->parent_ = std::move(parent);
  v->lexicalParent_ = true;
  return v;
}

// Builds a fresh index over ad_ (which the record may or may not own). A list with
// duplicate names is replaced by its deduplicated list, in a tree of the record's own.
void Rovel::establish() {
  auto idx = std::make_shared<Index>();
  const auto& list = ad_->Attributes;
  idx->map.Reserve(list.size());
  bool ascending = true;
  bool duplicate = false;
  std::string_view prev;
  for (size_t i = 0; i < list.size(); i++) {
    std::string_view key = idx->KeyFor(list[i]->Name);
    // Insert returns false when the key is already present. The half-built index is then given up,
    // since its keys and entry pointers belong to a list that is about to be replaced.
    if (!idx->Insert(key, list[i].get())) {
      duplicate = true;
      break;
    }
    // Keys are already in lower case, so plain comparison gives canonical order. If it holds
    // throughout, the tree can serve as its own sorted listing and canonical() has nothing to
    // sort.
    if (i > 0 && !(prev < key)) ascending = false;
    prev = key;
  }
  if (duplicate) {
    // The list reference still points into the current tree, so deduplication must finish before
    // that tree is changed or let go below.
    auto deduped = dedupAssignments(list);  // all new entries
    if (mutableTree_) {
      mutableTree_->Attributes = std::move(deduped);
    } else {
      auto t = std::make_shared<ast::Rovel>(std::move(deduped));
      mutableTree_ = t.get();
      ad_ = std::move(t);
    }
    idx = std::make_shared<Index>();
    for (const auto& a : ad_->Attributes) idx->Insert(idx->KeyFor(a->Name), a.get());
    ordered_.store(nullptr);
  } else {
    ordered_.store(ascending ? ad_ : nullptr);
  }
  index_ = std::move(idx);
}

// Gives the record a tree of its own: fresh entries, a fresh index. The tree held
// before is left as it was (views and nested record literals keep seeing it).
void Rovel::retree() {
  auto t = std::make_shared<ast::Rovel>();
  if (ad_) {
    if (HasDuplicateNames(ad_->Attributes)) {
      // Deduplication makes new entries only when it finds a repeated name. That is why this
      // branch needs no copying while the other one copies entry by entry; a shared entry here
      // would let later changes leak into the old tree.
      t->Attributes = dedupAssignments(ad_->Attributes);  // entries already fresh
    } else {
      t->Attributes.reserve(ad_->Attributes.size());
      for (const auto& a : ad_->Attributes) t->Attributes.push_back(CopyEntry(*a));
    }
  }
  mutableTree_ = t.get();
  ad_ = std::move(t);
  establish();
}

// In-place changes need both an index and a tree of the record's own. With either missing, as in a
// view or a record over a borrowed tree, everything is rebuilt. Pointers to entries taken before
// this call may belong to the old tree, so callers search for their entry afterwards.
void Rovel::own() {
  if (index_ && mutableTree_) return;
  retree();
}

// ---- Lookup ----

const ast::AttributeAssignment* Rovel::findEntry(std::string_view name) const {
  if (!ad_) return nullptr;
  if (index_) {
    char buf[128];
    if (auto key = foldIntoScratch(name, buf)) return index_->map.Find(*key);
    return index_->map.Find(ast::LowerName(name));
  }
  const auto& list = ad_->Attributes;
  // Scanning from the back makes the last of several equal names win, the same value that
  // deduplication would keep.
  for (size_t i = list.size(); i-- > 0;) {
    if (foldCompare(list[i]->Name, name) == 0) return list[i].get();
  }
  return nullptr;
}

// The name must already be in lower case, since it is used as the index key unchanged. The
// returned pointer leads into the entry itself, so it is good only while that entry lives and
// shows later changes to its value.
const ast::ExprPtr* Rovel::lookupNorm(std::string_view lowerName) const {
  if (!ad_) return nullptr;
  const ast::AttributeAssignment* e = nullptr;
  if (index_) {
    e = index_->map.Find(lowerName);
  } else {
    const auto& list = ad_->Attributes;
    for (size_t i = list.size(); i-- > 0;) {
      if (FoldEqualsLower(list[i]->Name, lowerName)) {
        e = list[i].get();
        break;
      }
    }
  }
  return internal::Present(e) ? &e->Value : nullptr;
}

ast::ExprPtr Rovel::lookupInternal(std::string_view name) const {
  const ast::AttributeAssignment* e = findEntry(name);
  return internal::Present(e) ? e->Value : nullptr;
}

std::optional<Expr> Rovel::Lookup(std::string_view name) const {
  ast::ExprPtr e = lookupInternal(name);
  if (!e) return std::nullopt;
  return Expr(std::move(e));
}

// ---- Listing ----

ast::RovelPtr Rovel::canonical() const {
  if (auto o = ordered_.load()) return o;
  const auto& list = ad_->Attributes;
  ast::RovelPtr result;
  if (StrictlyAscending(list)) {
    result = ad_;
  } else {
    // An indexed record has no repeated names, because establish removed them, so its list is only
    // copied. A view may still have some and is deduplicated before sorting.
    std::vector<ast::AssignmentPtr> sorted = index_ ? list : dedupAssignments(list);
    std::stable_sort(sorted.begin(), sorted.end(), CanonicalLess);
    result = std::make_shared<const ast::Rovel>(std::move(sorted));
  }
  ordered_.store(result);
  return result;
}

ast::RovelPtr Rovel::AST() const { return ad_ ? canonical() : nullptr; }

// An indexed record lists its entries in sorted order, whereas a view keeps the written order and
// only loses repeated names. AST() sorts in both cases.
ast::RovelPtr Rovel::attrs() const {
  if (!ad_) return nullptr;
  if (index_) return canonical();
  if (!HasDuplicateNames(ad_->Attributes)) return ad_;
  return std::make_shared<const ast::Rovel>(dedupAssignments(ad_->Attributes));
}

// The index guarantees distinct names, so the list length is the answer. A view has to be
// deduplicated first: a=1, A=2 counts as one.
size_t Rovel::Size() const {
  if (!ad_) return 0;
  if (index_) return ad_->Attributes.size();
  return attrs()->Attributes.size();
}

std::vector<std::string> Rovel::GetAttributes() const {
  std::vector<std::string> out;
  if (ast::RovelPtr l = attrs()) {
    out.reserve(l->Attributes.size());
    for (const auto& a : l->Attributes) out.push_back(a->Name);
  }
  return out;
}

// ---- Changing ----

ast::AttributeAssignment* Rovel::mutableEntry(std::string_view name) {
  // Entries of a tree this record made were created non-const by it.
  return const_cast<ast::AttributeAssignment*>(findEntry(name));
}

void Rovel::insertNew(std::string_view name, ast::ExprPtr expr) {
  auto entry = std::make_shared<ast::AttributeAssignment>(std::string(name), std::move(expr));
  auto& list = mutableTree_->Attributes;
  // The cached listing survives only if it is the tree itself and the new name sorts after the
  // last one, as when c is appended to a, b. Otherwise it lacks the new entry or is out of order
  // and is dropped below. The test has to run before push_back changes the last entry.
  bool keepsOrder = ordered_.load().get() == ad_.get() &&
                    (list.empty() || foldCompare(list.back()->Name, name) < 0);
  index_->Insert(index_->KeyFor(entry->Name), entry.get());
  list.push_back(std::move(entry));
  if (!keepsOrder) ordered_.store(nullptr);
}

// Whether `e` reaches this record's tree or one of its entries: storing it would make
// the record contain itself.
bool Rovel::reachesSelf(const ast::Expr* e) const {
  if (!e || isLiteralExpr(e)) return false;
  std::vector<const ast::Node*> stack{e};
  // Subtrees may be shared between expressions; remembering visited nodes keeps each from being
  // walked more than once.
  absl::flat_hash_set<const ast::Node*> seen;
  auto push = [&](const ast::Node* n) {
    if (n && seen.insert(n).second) stack.push_back(n);
  };
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (n->kind() == ast::NodeKind::Rovel) {
      if (n == ad_.get()) return true;
      for (const auto& entry : ast::As<ast::Rovel>(*n).Attributes) {
        // A tree other than the record's own can still hold its entries, as the separately sorted
        // listing from canonical() does. Comparing entry addresses catches that case.
        if (entry.get() == findEntry(entry->Name)) return true;
      }
    }
    ast::ForEachChild(*n, push);
  }
  return false;
}

void Rovel::Insert(std::string_view name, ast::ExprPtr expr) {
  if (!expr) expr = internal::AbsentExpr();  // trees never hold a null expression
  // Taken before own(), because afterwards the condition always holds. When own() has just built a
  // new tree, the expression predates it and cannot reach it, so the walk is skipped.
  bool fresh = !(index_ && mutableTree_);
  own();
  // Inserting a record {a=1} into itself as b finds the record's own tree inside the literal. The
  // record then moves to a copy, while the literal keeps the old tree, giving {a=1, b=[a=1]}
  // rather than a cycle. This must come before the search for the entry, since the copy has new
  // entries.
  if (!fresh && reachesSelf(expr.get())) retree();  // the inserted value becomes a snapshot
  if (ast::AttributeAssignment* e = mutableEntry(name)) {
    replaceValue(e, std::move(expr));
    return;
  }
  insertNew(name, std::move(expr));
}

// The entry object stays and only its value changes, so a sorted listing that shares the entry
// remains correct and ordered_ need not be cleared. The index is refreshed under the entry's
// lower-case name once the new value is in place.
void Rovel::replaceValue(ast::AttributeAssignment* e, ast::ExprPtr expr) {
  e->Value = std::move(expr);
  char buf[128];
  if (auto key = foldIntoScratch(e->Name, buf)) {
    index_->Refresh(*key);
  } else {
    index_->Refresh(ast::LowerName(e->Name));
  }
}

// A null holder leaves the record unchanged, whereas a holder whose expression is null reaches
// Insert and is stored as the absent marker.
void Rovel::InsertExpr(std::string_view name, const Expr* holder) {
  if (!holder) return;
  Insert(name, holder->AST());
}

void Rovel::InsertAttr(std::string_view name, int64_t v) {
  Insert(name, std::make_shared<ast::IntegerLiteral>(v));
}

void Rovel::InsertAttrFloat(std::string_view name, double v) {
  Insert(name, std::make_shared<ast::RealLiteral>(v));
}

void Rovel::InsertAttrString(std::string_view name, std::string v) {
  Insert(name, std::make_shared<ast::StringLiteral>(std::move(v)));
}

void Rovel::InsertAttrBool(std::string_view name, bool v) {
  Insert(name, std::make_shared<ast::BooleanLiteral>(v));
}

void Rovel::InsertValue(std::string_view name, const Value& v) { Insert(name, valueToExpr(v)); }

// The literal holds the other record's tree itself, not a copy. A null record, or one without a
// tree, is stored as an empty record. Passing this record is allowed, since Insert detects the
// cycle.
void Rovel::InsertAttrRovel(std::string_view name, const Rovel* other) {
  ast::RovelPtr tree = other && other->ad_ ? other->ad_ : std::make_shared<const ast::Rovel>();
  Insert(name, std::make_shared<ast::RecordLiteral>(std::move(tree)));
}

void Rovel::InsertListElement(std::string_view name, const Expr* holder) {
  // A missing element becomes an undefined literal, so the list still grows by one.
  ast::ExprPtr elem = holder && holder->AST() ? holder->AST() : ast::Undefined();
  bool fresh = !(index_ && mutableTree_);
  own();
  if (!fresh && reachesSelf(elem.get())) retree();
  ast::AttributeAssignment* e = mutableEntry(name);
  if (e && e->Value && e->Value->kind() == ast::NodeKind::ListLiteral) {
    // The list node may be shared with other holders, so it is not changed: its element pointers
    // are copied into a new node. Appending 3 to {1, 2} stores a new {1, 2, 3}.
    std::vector<ast::ExprPtr> elems = ast::As<ast::ListLiteral>(*e->Value).Elements;
    elems.push_back(std::move(elem));
    replaceValue(e, std::make_shared<ast::ListLiteral>(std::move(elems)));
    return;
  }
  auto list = std::make_shared<ast::ListLiteral>(std::vector<ast::ExprPtr>{std::move(elem)});
  // A value that is not a list literal is replaced, not wrapped: appending 6 to an attribute
  // holding 5 leaves {6}.
  if (e) {
    replaceValue(e, std::move(list));
  } else {
    insertNew(name, std::move(list));
  }
}

bool Rovel::Delete(std::string_view name) {
  if (!ad_) return false;
  // Runs before the search so that the entry found belongs to the record's own tree. The tree is
  // therefore copied even when the name turns out to be missing.
  own();
  const ast::AttributeAssignment* e = findEntry(name);
  if (!e) return false;
  // Removing an entry from a sorted tree leaves it sorted, so a cache that is the tree itself
  // stays good. A separate listing would still hold the removed entry and is dropped.
  if (ordered_.load().get() != ad_.get()) ordered_.store(nullptr);
  // The key may view the entry's own name: drop it before the entry.
  std::string lower = ast::LowerName(name);
  index_->map.Erase(lower);
  auto& list = mutableTree_->Attributes;
  auto it = std::find_if(list.begin(), list.end(), [&](const ast::AssignmentPtr& a) { return a.get() == e; });
  if (it != list.end()) list.erase(it);
  return true;
}

void Rovel::Clear() {
  if (index_ && mutableTree_) {
    // In place: views share this tree and index and must see both emptied together.
    index_->map.Clear();
    index_->lowered.clear();
    mutableTree_->Attributes.clear();
    ordered_.store(ad_);
    return;
  }
  // The current tree belongs to someone else or has no index here, so the record switches to a new
  // empty tree and leaves the old one as it was.
  auto t = std::make_shared<ast::Rovel>();
  mutableTree_ = t.get();
  ad_ = std::move(t);
  establish();
}

// Walks up from the proposed parent and refuses if it meets this record. With a already below b,
// making a the parent of b reaches b through a and returns false, with the old parent kept. This
// check keeps chains free of cycles, which the walk itself needs in order to end. A null parent
// detaches the record.
bool Rovel::SetParent(RovelPtr parent) {
  for (const Rovel* p = parent.get(); p; p = p->parent_.get()) {
    if (p == this) return false;
  }
  parent_ = std::move(parent);
  return true;
}

void Rovel::SetTarget(RovelPtr target) { target_ = std::move(target); }

// ---- Equality ----

bool floatEqual(double x, double y) {
  // NaN equals NaN here, unlike in IEEE comparison, so a record holding one still equals itself.
  // Infinities are settled before the subtraction, because the difference of two equal infinities
  // is NaN.
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  if (std::isinf(x) || std::isinf(y)) return x == y;
  double d = std::fabs(x - y);
  // The tolerance is relative to the larger magnitude. 1000000000 and 1000000000.5 differ by 0.5,
  // within a limit of about 1, and are equal; 0 and 1e-12 are not, as the limit is only 1e-21.
  // Equality is thus not transitive.
  return d == 0 || d <= 1e-9 * std::max(std::fabs(x), std::fabs(y));
}

namespace {

// An expression with parentheses stripped and a minus over a literal read as the
// negative literal.
struct Norm {
  const ast::Expr* e = nullptr;
  bool negInt = false;
  bool negReal = false;
  int64_t i = 0;
  double f = 0;
};

Norm Normalize(const ast::Expr* e) {
  while (e && e->kind() == ast::NodeKind::ParenExpr) e = ast::As<ast::ParenExpr>(*e).Inner.get();
  Norm n{e};
  if (e && e->kind() == ast::NodeKind::UnaryOp) {
    const auto& u = ast::As<ast::UnaryOp>(*e);
    if (u.Op == ast::UnaryOperator::Neg && u.Operand) {
      if (u.Operand->kind() == ast::NodeKind::IntegerLiteral) {
        int64_t v = ast::As<ast::IntegerLiteral>(*u.Operand).Value;
        // Only non-negative literals are folded, so the negation cannot overflow. A minus over 5
        // reads as -5 and equals a literal holding -5, while a minus over a literal holding -5
        // stays a unary operation.
        if (v >= 0) {
          n.negInt = true;
          n.i = -v;
        }
      } else if (u.Operand->kind() == ast::NodeKind::RealLiteral) {
        double v = ast::As<ast::RealLiteral>(*u.Operand).Value;
        if (!std::signbit(v)) {
          n.negReal = true;
          n.f = -v;
        }
      }
    }
  }
  return n;
}

ast::NodeKind NormKind(const Norm& n) {
  if (n.negInt) return ast::NodeKind::IntegerLiteral;
  if (n.negReal) return ast::NodeKind::RealLiteral;
  return n.e->kind();
}

int64_t NormInt(const Norm& n) { return n.negInt ? n.i : ast::As<ast::IntegerLiteral>(*n.e).Value; }
double NormReal(const Norm& n) { return n.negReal ? n.f : ast::As<ast::RealLiteral>(*n.e).Value; }

// Pairwise structural comparison with an explicit stack: trees may be of any depth.
class EqualWalk {
 public:
  bool Run() {
    while (!pairs_.empty()) {
      auto [a, b] = pairs_.back();
      pairs_.pop_back();
      if (!Step(a, b)) return false;
    }
    return true;
  }

  // Compares the canonical lists of two records; pushes their value pairs.
  bool PushRecords(const Rovel* x, const Rovel* y) {
    ast::RovelPtr cx = x ? x->AST() : nullptr;
    ast::RovelPtr cy = y ? y->AST() : nullptr;
    static const std::vector<ast::AssignmentPtr> kEmpty;
    const auto& lx = cx ? cx->Attributes : kEmpty;
    const auto& ly = cy ? cy->Attributes : kEmpty;
    if (lx.size() != ly.size()) return false;
    // All names are compared before any value is pushed, so records with different names are
    // rejected without walking their expressions. Sorted listings without duplicates make position
    // i on both sides the same attribute.
    for (size_t i = 0; i < lx.size(); i++) {
      if (foldCompare(lx[i]->Name, ly[i]->Name) != 0) return false;
    }
    for (size_t i = 0; i < lx.size(); i++) pairs_.emplace_back(lx[i]->Value.get(), ly[i]->Value.get());
    keep_.push_back(std::move(cx));
    keep_.push_back(std::move(cy));
    return true;
  }

  void Push(const ast::Expr* a, const ast::Expr* b) { pairs_.emplace_back(a, b); }

 private:
  // Decides one pair from the node itself and pushes the children for Run to compare later; true
  // means only that no difference has been found so far.
  bool Step(const ast::Expr* ra, const ast::Expr* rb) {
    Norm a = Normalize(ra), b = Normalize(rb);
    if (!a.e || !b.e) return !a.e && !b.e;
    ast::NodeKind k = NormKind(a);
    if (k != NormKind(b)) return false;
    using ast::As;
    switch (k) {
      case ast::NodeKind::StringLiteral:
        return As<ast::StringLiteral>(*a.e).Value == As<ast::StringLiteral>(*b.e).Value;
      case ast::NodeKind::IntegerLiteral:
        return NormInt(a) == NormInt(b);
      case ast::NodeKind::RealLiteral:
        return floatEqual(NormReal(a), NormReal(b));
      case ast::NodeKind::BooleanLiteral:
        return As<ast::BooleanLiteral>(*a.e).Value == As<ast::BooleanLiteral>(*b.e).Value;
      case ast::NodeKind::UndefinedLiteral:
      case ast::NodeKind::ErrorLiteral:
        return true;
      case ast::NodeKind::AttributeReference: {
        const auto& x = As<ast::AttributeReference>(*a.e);
        const auto& y = As<ast::AttributeReference>(*b.e);
        return x.Scope == y.Scope && foldCompare(x.Name, y.Name) == 0;
      }
      case ast::NodeKind::SelectExpr: {
        const auto& x = As<ast::SelectExpr>(*a.e);
        const auto& y = As<ast::SelectExpr>(*b.e);
        if (foldCompare(x.Attr, y.Attr) != 0) return false;
        Push(x.Record.get(), y.Record.get());
        return true;
      }
      case ast::NodeKind::RecordLiteral: {
        // A view accepts a null tree, which then compares as an empty record. The views end with
        // this case, but the listings that own the pushed values stay alive in keep_.
        auto vx = Rovel::NewView(As<ast::RecordLiteral>(*a.e).Record);
        auto vy = Rovel::NewView(As<ast::RecordLiteral>(*b.e).Record);
        return PushRecords(vx.get(), vy.get());
      }
      case ast::NodeKind::ListLiteral: {
        const auto& x = As<ast::ListLiteral>(*a.e).Elements;
        const auto& y = As<ast::ListLiteral>(*b.e).Elements;
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); i++) Push(x[i].get(), y[i].get());
        return true;
      }
      case ast::NodeKind::FunctionCall: {
        const auto& x = As<ast::FunctionCall>(*a.e);
        const auto& y = As<ast::FunctionCall>(*b.e);
        if (foldCompare(x.Name, y.Name) != 0 || x.Args.size() != y.Args.size()) return false;
        for (size_t i = 0; i < x.Args.size(); i++) Push(x.Args[i].get(), y.Args[i].get());
        return true;
      }
      case ast::NodeKind::UnaryOp: {
        const auto& x = As<ast::UnaryOp>(*a.e);
        const auto& y = As<ast::UnaryOp>(*b.e);
        // The same Op is not enough: nodes whose Text() differs compare as unequal.
        if (x.Op != y.Op || x.Text() != y.Text()) return false;
        Push(x.Operand.get(), y.Operand.get());
        return true;
      }
      case ast::NodeKind::BinaryOp: {
        const auto& x = As<ast::BinaryOp>(*a.e);
        const auto& y = As<ast::BinaryOp>(*b.e);
        if (x.Op != y.Op || x.Text() != y.Text()) return false;
        Push(x.Left.get(), y.Left.get());
        Push(x.Right.get(), y.Right.get());
        return true;
      }
      case ast::NodeKind::ConditionalExpr: {
        const auto& x = As<ast::ConditionalExpr>(*a.e);
        const auto& y = As<ast::ConditionalExpr>(*b.e);
        Push(x.Condition.get(), y.Condition.get());
        Push(x.TrueExpr.get(), y.TrueExpr.get());
        Push(x.FalseExpr.get(), y.FalseExpr.get());
        return true;
      }
      case ast::NodeKind::ElvisExpr: {
        const auto& x = As<ast::ElvisExpr>(*a.e);
        const auto& y = As<ast::ElvisExpr>(*b.e);
        Push(x.Left.get(), y.Left.get());
        Push(x.Right.get(), y.Right.get());
        return true;
      }
      case ast::NodeKind::SubscriptExpr: {
        const auto& x = As<ast::SubscriptExpr>(*a.e);
        const auto& y = As<ast::SubscriptExpr>(*b.e);
        Push(x.Container.get(), y.Container.get());
        Push(x.Index.get(), y.Index.get());
        return true;
      }
      default:  // a bare tree record never equals anything
        return false;
    }
  }

  std::vector<std::pair<const ast::Expr*, const ast::Expr*>> pairs_;
  std::vector<ast::RovelPtr> keep_;  // canonical lists whose entries are on the stack
};

}  // namespace

bool exprEqual(const ast::Expr* a, const ast::Expr* b) {
  EqualWalk w;
  w.Push(a, b);
  return w.Run();
}

// Only names and values count; parent and target take no part, nor does the written order of the
// attributes.
bool Rovel::Equal(const Rovel& other) const {
  EqualWalk w;
  return w.PushRecords(this, &other) && w.Run();
}

bool Rovel::Equal(const Rovel* a, const Rovel* b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

// ---- References ----

namespace {

void CollectRefs(const ast::Expr* root, absl::flat_hash_set<std::string>& out) {
  std::vector<const ast::Node*> stack;
  if (root) stack.push_back(root);
  auto push = [&](const ast::Node* n) {
    if (n) stack.push_back(n);
  };
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (n->kind() == ast::NodeKind::AttributeReference) {
      const auto& r = ast::As<ast::AttributeReference>(*n);
      // Names are collected as spelled, so Foo and foo are two results. A reference with an
      // explicit scope is left out.
      if (r.Scope == ast::ScopeNone) out.insert(r.Name);
      continue;
    }
    // A nested record literal resolves its names in its own scope.
    if (n->kind() == ast::NodeKind::RecordLiteral) continue;
    ast::ForEachChild(*n, push);
  }
}

}  // namespace

std::vector<std::string> Rovel::ExternalRefs(const Expr* e) const {
  std::vector<std::string> out;
  if (!e) return out;
  absl::flat_hash_set<std::string> names;
  CollectRefs(e->AST().get(), names);
  // The set has no fixed iteration order, so callers must not rely on the order of the result.
  for (const auto& n : names) {
    // Lookup searches this record alone, so a name defined only in a parent counts as external.
    if (!Lookup(n)) out.push_back(n);
  }
  return out;
}

std::vector<std::string> Rovel::InternalRefs(const Expr* e) const {
  std::vector<std::string> out;
  if (!e) return out;
  absl::flat_hash_set<std::string> names;
  CollectRefs(e->AST().get(), names);
  for (const auto& n : names) {
    if (Lookup(n)) out.push_back(n);
  }
  return out;
}

// ---- Values and literals ----

bool isLiteralExpr(const ast::Expr* e) {
  if (!e) return false;
  switch (e->kind()) {
    case ast::NodeKind::StringLiteral:
    case ast::NodeKind::ErrorLiteral:
    case ast::NodeKind::BooleanLiteral:
    case ast::NodeKind::UndefinedLiteral:
    case ast::NodeKind::IntegerLiteral:
    case ast::NodeKind::RealLiteral:
      return true;
    default:
      return false;
  }
}

// Reads literals without evaluating anything. Other expressions, including a minus applied to a
// literal, come out as undefined, as does null.
Value exprToValue(const ast::ExprPtr& e) {
  if (!e) return NewUndefinedValue();
  switch (e->kind()) {
    case ast::NodeKind::StringLiteral:
      return NewSharedStringValue(e, ast::As<ast::StringLiteral>(*e).Value);
    case ast::NodeKind::ErrorLiteral:
      return NewErrorValue();
    case ast::NodeKind::BooleanLiteral:
      return NewBoolValue(ast::As<ast::BooleanLiteral>(*e).Value);
    case ast::NodeKind::IntegerLiteral:
      return NewIntValue(ast::As<ast::IntegerLiteral>(*e).Value);
    case ast::NodeKind::RealLiteral:
      return NewRealValue(ast::As<ast::RealLiteral>(*e).Value);
    default:
      return NewUndefinedValue();
  }
}

namespace {

ast::ExprPtr ScalarToExpr(const Value& v) {
  switch (v.valueType) {
    case ValueType::Undefined:
      return ast::Undefined();
    case ValueType::Error:
      return ast::Error();
    case ValueType::Boolean:
      return std::make_shared<ast::BooleanLiteral>(v.intVal != 0);
    case ValueType::Integer:
      return std::make_shared<ast::IntegerLiteral>(v.intVal);
    case ValueType::Real:
      return std::make_shared<ast::RealLiteral>(v.AsReal());
    case ValueType::String:
      return std::make_shared<ast::StringLiteral>(std::string(v.StringView()));
    case ValueType::Rovel: {
      const Rovel* r = v.rovel();
      if (!r) return ast::Undefined();
      // The record's tree is shared with the literal, and a record without a tree becomes an empty
      // one. A null record pointer gives undefined instead.
      ast::RovelPtr t = r->tree() ? r->tree() : std::make_shared<const ast::Rovel>();
      return std::make_shared<ast::RecordLiteral>(std::move(t));
    }
    default:
      return ast::Undefined();
  }
}

}  // namespace

ast::ExprPtr valueToExpr(const Value& v) {
  if (!v.IsList()) return ScalarToExpr(v);
  // Nested lists are converted with an explicit stack.
  struct Frame {
    std::vector<Value> elems;
    std::vector<ast::ExprPtr> out;
  };
  std::vector<Frame> stack;
  stack.push_back({internal::listValueIn(v, nullptr), {}});
  ast::ExprPtr done;
  while (true) {
    Frame& f = stack.back();
    if (done) {
      f.out.push_back(std::move(done));
      done = nullptr;
    }
    if (f.out.size() == f.elems.size()) {
      done = std::make_shared<ast::ListLiteral>(std::move(f.out));
      stack.pop_back();
      if (stack.empty()) return done;
      continue;
    }
    const Value& e = f.elems[f.out.size()];
    if (e.IsList()) {
      std::vector<Value> inner = internal::listValueIn(e, nullptr);
      // The push may move the frames, so f must not be used after it; the loop takes it anew at
      // the top. The outer frame's out has not grown, so the finished inner list lands in this
      // element's place.
      stack.push_back({std::move(inner), {}});
    } else {
      f.out.push_back(ScalarToExpr(e));
    }
  }
}

}  // namespace rovel
