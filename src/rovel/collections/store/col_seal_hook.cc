/*
 * Holds the registered hooks as process-wide atomic function pointers and forwards each call to
 * the matching one. While a pointer is null its call does nothing, or returns an empty string for
 * the column section.
 */
#include "rovel/collections/store/col_seal_hook.h"

#include <atomic>

namespace rovel::collections {

namespace {
std::atomic<void (*)(Collection&)> gAtSeal{nullptr};
std::atomic<void (*)(Collection&)> gStop{nullptr};
std::atomic<void (*)(Collection&)> gForget{nullptr};
std::atomic<std::string (*)(Collection&, const Segment&)> gColBlob{nullptr};
}  // namespace

void setColSealHooks(colSealHooks h) {
  gAtSeal.store(h.atSeal, std::memory_order_release);
  gStop.store(h.stop, std::memory_order_release);
  gForget.store(h.forget, std::memory_order_release);
  gColBlob.store(h.colBlob, std::memory_order_release);
}

void callColSealHook(Collection& c) {
  // The pointer is loaded once into f, so the null test and the call use the same value.
  if (auto f = gAtSeal.load(std::memory_order_acquire)) f(c);
}

void callColSealStop(Collection& c) {
  if (auto f = gStop.load(std::memory_order_acquire)) f(c);
}

void callColSealForget(Collection& c) {
  if (auto f = gForget.load(std::memory_order_acquire)) f(c);
}

std::string callColBlob(Collection& c, const Segment& seg) {
  if (auto f = gColBlob.load(std::memory_order_acquire)) return f(c, seg);
  return {};
}

}  // namespace rovel::collections
