// Helpers shared by the bodies of the built-in functions; not for use outside
// src/rovel. A ListWalker belongs to one evaluation on one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "rovel/evaluator.h"
#include "rovel/limits.h"
#include "rovel/value.h"

namespace rovel::builtins_internal {

// Whether a value of `bytes` bytes, about to be built, passes the limit on the
// size of values an evaluation may build (MaxValueBytes). Checked before the
// bytes are allocated.
inline bool TooBig(size_t bytes) { return bytes > static_cast<uint64_t>(MaxValueBytes()); }
inline bool TooBig(size_t have, size_t adding) { return adding > static_cast<uint64_t>(MaxValueBytes()) - std::min<uint64_t>(have, static_cast<uint64_t>(MaxValueBytes())); }

// Walks the elements of a list value without building a vector of them: stored
// values are read in place, lazy elements are evaluated one at a time as
// Evaluator::ListElementAt would (a cyclic element becomes that element's error
// value), with one lazy evaluator made for the whole walk. `ev` may be null (no
// evaluation context: the list's own scope).
class ListWalker {
 public:
  ListWalker(Evaluator* ev, const Value& list) : d_(list.listData()), ev_(ev) {}
  ListWalker(const ListWalker&) = delete;
  ListWalker& operator=(const ListWalker&) = delete;

  int64_t size() const { return d_ ? d_->Len() : 0; }

  // Element i (0 <= i < size()). A lazy element is evaluated into `scratch` and a
  // reference to it returned; a stored one is returned in place.
  const Value& at(int64_t i, Value& scratch) {
    auto idx = static_cast<size_t>(i);
    if (!d_->IsLazy()) return d_->vals[idx];
    if (!lazy_) lazy_.emplace(Evaluator::lazyEvaluator(*d_, ev_));
    scratch = lazy_->evalRecoveringCyclic((*d_->exprs)[idx]);
    return scratch;
  }

 private:
  const ListData* d_;
  Evaluator* ev_;
  std::optional<Evaluator> lazy_;
};

// The bytes [pos, pos + len) of the string value `s` as a string value sharing its
// bytes (no copy). The caller keeps the range inside the string.
inline Value SubstringOf(const Value& s, size_t pos, size_t len) {
  if (len == 0) return NewStringValue(std::string_view());
  if (pos == 0 && len == static_cast<size_t>(s.intVal)) return s;
  return NewSharedStringValue(s.ref, s.StringView().substr(pos, len));
}

}  // namespace rovel::builtins_internal
