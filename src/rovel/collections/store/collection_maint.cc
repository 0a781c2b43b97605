// Progress of maintenance passes: each pass publishes a fresh record at its
// begin and at every step, and puts back the record it found when it ends,
// so readers see the innermost running pass without taking a lock.
#include <string_view>

#include "rovel/collections/store/collection.h"

namespace rovel::collections {

std::chrono::nanoseconds MaintProgress::Elapsed() const {
  if (!Active || Started == std::chrono::system_clock::time_point{}) return std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - Started);
}

maintPass& maintPass::operator=(maintPass&& o) noexcept {
  if (this != &o) {
    finish();
    c_ = o.c_;
    prev_ = std::move(o.prev_);
    cur_ = std::move(o.cur_);
    start_ = o.start_;
    o.c_ = nullptr;
  }
  return *this;
}

void maintPass::step() {
  if (c_ == nullptr) return;
  cur_.Done++;
  c_->publishMaint(std::make_shared<const MaintProgress>(cur_));
}

void maintPass::setTotal(std::int64_t total) {
  if (c_ == nullptr || total == cur_.Total) return;
  cur_.Total = total;
  c_->publishMaint(std::make_shared<const MaintProgress>(cur_));
}

void maintPass::finish() {
  if (c_ == nullptr) return;
  Collection* c = c_;
  c_ = nullptr;
  const auto took = std::chrono::steady_clock::now() - start_;
  OpCounter* counter = nullptr;
  const std::string_view ph = cur_.Phase;
  if (ph == "merge") counter = &c->opm.merge;
  else if (ph == "rotate") counter = &c->opm.rotate;
  else if (ph == "compact") counter = &c->opm.compact;
  else if (ph == "reindex") counter = &c->opm.reindex;
  else if (ph == "retrain") counter = &c->opm.retrain;
  else if (ph == "columnarize") counter = &c->opm.columnarize;
  // Backfill times itself.
  if (counter != nullptr) counter->observe(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  c->publishMaint(std::move(prev_));
}

maintPass Collection::beginMaint(std::string phase, std::int64_t total) {
  // Dictionary faults go to the store's fault callback, never to the pass.
  maybeVerifyDictFiles();
  maybeEnsureDictReplicas();
  maintPass p;
  p.c_ = this;
  p.prev_ = maintProg_.load(std::memory_order_acquire);
  p.start_ = std::chrono::steady_clock::now();
  p.cur_.Phase = std::move(phase);
  p.cur_.Active = true;
  p.cur_.Started = std::chrono::system_clock::now();
  p.cur_.Total = total;
  publishMaint(std::make_shared<const collections::MaintProgress>(p.cur_));
  return p;
}

collections::MaintProgress Collection::MaintProgress() const {
  auto p = maintProg_.load(std::memory_order_acquire);
  return p ? *p : collections::MaintProgress{};
}

}  // namespace rovel::collections
