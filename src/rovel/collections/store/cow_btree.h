// An ordered in-memory B-tree with copy-on-write snapshots: clone() hands out a
// copy that shares every node with the tree and costs one pointer copy; the
// first later change of the tree copies only the nodes on the path it
// changes. A clone is isolated from later changes of the tree it came from,
// and the other way round.
//
// Every node carries the generation of the tree that created it; a tree
// changes a node in place only when the node carries its own generation, and
// clone() gives both trees fresh generations, so no node reachable from one
// tree is ever changed through another. Nodes are shared_ptr-owned: the last
// tree that reaches a node frees it.
//
// Threads: one tree is used by one thread at a time (the owner's lock); a
// clone may be read on another thread, without a lock, while the tree it came
// from changes.
//
// Less must be a strict weak order; items equal under it are one position
// (set replaces the item there).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace rovel::collections {

inline std::uint64_t nextCowGeneration() {
  static std::atomic<std::uint64_t> gen{1};
  return gen.fetch_add(1, std::memory_order_relaxed);
}

template <class T, class Less>
class CowBTree {
 public:
  explicit CowBTree(Less less = Less()) : less_(std::move(less)), gen_(nextCowGeneration()) {}
  CowBTree(CowBTree&&) noexcept = default;
  CowBTree& operator=(CowBTree&&) noexcept = default;
  CowBTree(const CowBTree&) = delete;
  CowBTree& operator=(const CowBTree&) = delete;

  std::size_t size() const { return size_; }

  // An isolated copy sharing all nodes.
  CowBTree clone() {
    CowBTree out(less_);
    out.root_ = root_;
    out.size_ = size_;
    gen_ = nextCowGeneration();
    return out;
  }

  // Puts item in; an equal item is replaced. True when one was replaced.
  bool set(T item) {
    if (!root_) {
      root_ = newNode();
      root_->items.push_back(std::move(item));
      size_++;
      return false;
    }
    Node* r = mut(root_);
    if (r->items.size() >= kMaxItems) {
      auto [mid, second] = split(r, kMaxItems / 2);
      auto top = newNode();
      top->items.push_back(std::move(mid));
      top->children.push_back(std::move(root_));
      top->children.push_back(std::move(second));
      root_ = std::move(top);
    }
    const bool replaced = insert(root_.get(), std::move(item));
    if (!replaced) size_++;
    return replaced;
  }

  // Removes the item equal to item; false when there is none.
  bool erase(const T& item) {
    if (!root_ || root_->items.empty()) return false;
    const bool found = remove(mut(root_), &item);
    if (root_->items.empty() && !root_->children.empty()) {
      std::shared_ptr<Node> child = root_->children[0];
      root_ = std::move(child);
    }
    if (found) size_--;
    return found;
  }

  // Calls visit(item) for every item not below pivot, ascending, until visit
  // answers false. False when stopped.
  template <class F>
  bool ascendFrom(const T& pivot, F&& visit) const {
    if (!root_) return true;
    return ascend(root_.get(), &pivot, visit);
  }
  template <class F>
  bool ascendAll(F&& visit) const {
    if (!root_) return true;
    return ascend(root_.get(), nullptr, visit);
  }

 private:
  static constexpr std::size_t kMaxItems = 31;
  static constexpr std::size_t kMinItems = kMaxItems / 2;

  struct Node {
    std::uint64_t gen = 0;
    std::vector<T> items;
    std::vector<std::shared_ptr<Node>> children;  // empty in a leaf
  };

  std::shared_ptr<Node> newNode() const {
    auto n = std::make_shared<Node>();
    n->gen = gen_;
    n->items.reserve(kMaxItems);
    return n;
  }

  // The node behind p, copied first when another generation made it.
  Node* mut(std::shared_ptr<Node>& p) const {
    if (p->gen != gen_) {
      auto copy = std::make_shared<Node>(*p);
      copy->gen = gen_;
      p = std::move(copy);
    }
    return p.get();
  }

  // Index of the first item not below x, and whether it equals x.
  std::pair<std::size_t, bool> find(const Node* n, const T& x) const {
    std::size_t lo = 0, hi = n->items.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (less_(n->items[mid], x)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    const bool eq = lo < n->items.size() && !less_(x, n->items[lo]);
    return {lo, eq};
  }

  // Splits n at item i: n keeps the items before it, the result holds it and
  // a new node with the items after it.
  std::pair<T, std::shared_ptr<Node>> split(Node* n, std::size_t i) const {
    T mid = std::move(n->items[i]);
    auto next = newNode();
    for (std::size_t k = i + 1; k < n->items.size(); k++) next->items.push_back(std::move(n->items[k]));
    n->items.resize(i);
    if (!n->children.empty()) {
      for (std::size_t k = i + 1; k < n->children.size(); k++)
        next->children.push_back(std::move(n->children[k]));
      n->children.resize(i + 1);
    }
    return {std::move(mid), std::move(next)};
  }

  // n is mutable and not full.
  bool insert(Node* n, T item) const {
    for (;;) {
      auto [i, found] = find(n, item);
      if (found) {
        n->items[i] = std::move(item);
        return true;
      }
      if (n->children.empty()) {
        n->items.insert(n->items.begin() + static_cast<std::ptrdiff_t>(i), std::move(item));
        return false;
      }
      if (n->children[i]->items.size() >= kMaxItems) {
        Node* first = mut(n->children[i]);
        auto [mid, second] = split(first, kMaxItems / 2);
        n->items.insert(n->items.begin() + static_cast<std::ptrdiff_t>(i), std::move(mid));
        n->children.insert(n->children.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           std::move(second));
        if (less_(n->items[i], item)) {
          i++;
        } else if (!less_(item, n->items[i])) {
          n->items[i] = std::move(item);
          return true;
        }
      }
      n = mut(n->children[i]);
    }
  }

  // Removes *item from the mutable node n, or its greatest item when item is
  // null (out receives it). True when something was removed.
  bool remove(Node* n, const T* item, T* out = nullptr) const {
    for (;;) {
      std::size_t i;
      bool found = false;
      if (item == nullptr) {
        if (n->children.empty()) {
          if (n->items.empty()) return false;
          if (out != nullptr) *out = std::move(n->items.back());
          n->items.pop_back();
          return true;
        }
        i = n->items.size();
      } else {
        std::tie(i, found) = find(n, *item);
        if (n->children.empty()) {
          if (!found) return false;
          if (out != nullptr) *out = std::move(n->items[i]);
          n->items.erase(n->items.begin() + static_cast<std::ptrdiff_t>(i));
          return true;
        }
      }
      if (n->children[i]->items.size() <= kMinItems) {
        growChild(n, i);
        continue;  // the items moved: look again in n
      }
      Node* child = mut(n->children[i]);
      if (found) {
        if (out != nullptr) *out = std::move(n->items[i]);
        T pred;
        remove(child, nullptr, &pred);
        n->items[i] = std::move(pred);
        return true;
      }
      n = child;
    }
  }

  // Gives child i of n more than the minimum, from a sibling or by merging.
  void growChild(Node* n, std::size_t i) const {
    if (i > 0 && n->children[i - 1]->items.size() > kMinItems) {
      Node* child = mut(n->children[i]);
      Node* from = mut(n->children[i - 1]);
      child->items.insert(child->items.begin(), std::move(n->items[i - 1]));
      n->items[i - 1] = std::move(from->items.back());
      from->items.pop_back();
      if (!from->children.empty()) {
        child->children.insert(child->children.begin(), std::move(from->children.back()));
        from->children.pop_back();
      }
      return;
    }
    if (i < n->items.size() && n->children[i + 1]->items.size() > kMinItems) {
      Node* child = mut(n->children[i]);
      Node* from = mut(n->children[i + 1]);
      child->items.push_back(std::move(n->items[i]));
      n->items[i] = std::move(from->items.front());
      from->items.erase(from->items.begin());
      if (!from->children.empty()) {
        child->children.push_back(std::move(from->children.front()));
        from->children.erase(from->children.begin());
      }
      return;
    }
    if (i >= n->items.size()) i--;
    Node* child = mut(n->children[i]);
    std::shared_ptr<Node> right = std::move(n->children[i + 1]);
    child->items.push_back(std::move(n->items[i]));
    n->items.erase(n->items.begin() + static_cast<std::ptrdiff_t>(i));
    n->children.erase(n->children.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    // right may be shared with a clone: copied from, never changed.
    for (const T& x : right->items) child->items.push_back(x);
    for (const auto& c : right->children) child->children.push_back(c);
  }

  // Only the subtree where the pivot falls needs a search: every later one
  // lies wholly above it.
  template <class F>
  bool ascend(const Node* n, const T* pivot, F& visit) const {
    const std::size_t start = pivot != nullptr ? find(n, *pivot).first : 0;
    for (std::size_t i = start; i < n->items.size(); i++) {
      if (!n->children.empty() &&
          !ascend(n->children[i].get(), i == start ? pivot : nullptr, visit))
        return false;
      if (!visit(n->items[i])) return false;
    }
    if (!n->children.empty()) {
      const bool first = start == n->items.size();
      return ascend(n->children.back().get(), first ? pivot : nullptr, visit);
    }
    return true;
  }

  Less less_;
  std::uint64_t gen_;
  std::shared_ptr<Node> root_;
  std::size_t size_ = 0;
};

}  // namespace rovel::collections
