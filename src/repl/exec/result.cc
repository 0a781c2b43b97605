/*
 * Keeps records either in v_ or in a pending lazy_, which makes them once, on the first get. A
 * mutable get then moves them into v_. Assignment and reset clear lazy_, because get looks there
 * first and would go on answering with the old records.
 */
#include "repl/exec/result.h"

#include <utility>

namespace repl {

RowRecords::RowRecords(const RowRecords& o) {
  if (o.has_value()) v_ = o.get();
}

RowRecords& RowRecords::operator=(const RowRecords& o) {
  if (this == &o) return *this;
  // Making the copy can throw, so it is finished before the old records are touched.
  std::optional<Records> copy;
  if (o.has_value()) copy = o.get();
  v_ = std::move(copy);
  lazy_.reset();
  return *this;
}

RowRecords& RowRecords::operator=(Records v) {
  v_ = std::move(v);
  lazy_.reset();
  return *this;
}

RowRecords& RowRecords::operator=(std::nullopt_t) {
  reset();
  return *this;
}

RowRecords RowRecords::Later(MakeFn make) {
  RowRecords r;
  r.lazy_ = std::make_shared<pending>();
  r.lazy_->make = std::move(make);
  return r;
}

RowRecords RowRecords::Later(MakeFn make, size_t n, AtFn at) {
  RowRecords r = Later(std::move(make));
  r.lazy_->n = n;
  r.lazy_->at = std::move(at);
  return r;
}

void RowRecords::Walk(const std::function<void(const rovel::RovelPtr&)>& fn) const {
  if (lazy_ && lazy_->at && !lazy_->isMade.load(std::memory_order_acquire)) {
    for (size_t i = 0; i < lazy_->n; ++i) fn(lazy_->at(i));
    return;
  }
  for (const auto& rec : get()) fn(rec);
}

void RowRecords::Drain(const std::function<void(const rovel::RovelPtr&)>& fn) {
  if (lazy_ && lazy_->at && !lazy_->isMade.load(std::memory_order_acquire)) {
    Walk(fn);
    return;
  }
  for (auto& rec : get()) {
    fn(rec);
    rec.reset();
  }
}

RowRecords::Records& RowRecords::emplace() {
  lazy_.reset();
  return v_.emplace();
}

void RowRecords::reset() {
  v_.reset();
  lazy_.reset();
}

const RowRecords::Records& RowRecords::get() const {
  if (lazy_) {
    pending& p = *lazy_;
    std::call_once(p.once, [&p] {
      // If make throws, call_once stays open and the next get tries again.
      p.made = p.make();
      p.make = nullptr;
      p.isMade.store(true, std::memory_order_release);
    });
    return p.made;
  }
  // Asked for absent records, as std::optional would fail: an empty list instead.
  static const Records kNone;
  return v_ ? *v_ : kNone;
}

RowRecords::Records& RowRecords::get() {
  if (lazy_) {
    // Alone with this object: the made records move into it.
    std::as_const(*this).get();
    // The vector leaves lazy_, so references from an earlier const get end here.
    v_ = std::move(lazy_->made);
    lazy_.reset();
  }
  if (!v_) v_.emplace();
  return *v_;
}

}  // namespace repl
