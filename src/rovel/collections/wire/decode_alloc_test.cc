// What decoding reserves for hostile counts, measured by the bytes live on the heap.
// A binary of its own, because it replaces the global allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/format.h"

namespace {

// Each block carries its size in front, so that the live total and its peak can be kept.
constexpr size_t kHeader = 16;
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void* Allocate(size_t n) {
  auto* p = static_cast<char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  const int64_t now = live.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p + kHeader;
}

void Release(void* q) {
  if (q == nullptr) return;
  char* p = static_cast<char*>(q) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  live.fetch_sub(static_cast<int64_t>(n));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace rovel::wire {
namespace {

void AppendUvarint(std::string& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<char>(v));
}

// `levels` nested lists, each claiming as many elements as bytes remain after its
// count, over `pad` undefined nodes: the innermost list takes them all and the
// next one out finds nothing left.
std::string NestedClaims(int levels, size_t pad) {
  // Built inside out: a level's count is the size of everything after it.
  size_t rest = pad;
  std::vector<std::string> parts;
  for (int i = 0; i < levels; ++i) {
    std::string p(1, static_cast<char>(TagList));
    AppendUvarint(p, rest);
    rest += p.size();
    parts.push_back(std::move(p));
  }
  std::string out;
  for (size_t i = parts.size(); i-- > 0;) out += parts[i];
  return out + std::string(pad, static_cast<char>(TagUndefined));
}

TEST(DecodeAllocTest, NestedClaimedCountsReserveInProportionToTheInput) {
  const std::string in = NestedClaims(kMaxDepth, 64 << 10);
  const int64_t before = live.load();
  peak.store(before);
  auto r = DecodeNodeInline(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrMalformed));
  EXPECT_EQ(r.error().message(), "wire: malformed encoding: unexpected end of input");
  // Element slots are 16 bytes; 64 per input byte leaves room for the nodes built.
  EXPECT_LT(peak.load() - before, static_cast<int64_t>(64 * in.size()));
}

TEST(DecodeAllocTest, NestedClaimedRecordCountsReserveInProportionToTheInput) {
  // Records nested the same way: TagRecord, hot count 0, then the claimed count.
  std::string in;
  const int levels = 500;
  const size_t pad = 32 << 10;
  std::vector<std::string> parts;
  size_t rest = pad;
  for (int i = 0; i < levels; ++i) {
    std::string p{static_cast<char>(TagRecord), 0};
    AppendUvarint(p, rest);
    p += std::string("\x01" "a", 2);  // the first entry's inline key
    rest += p.size();
    parts.push_back(std::move(p));
  }
  for (size_t i = parts.size(); i-- > 0;) in += parts[i];
  in += std::string(pad, static_cast<char>(TagUndefined));
  const int64_t before = live.load();
  peak.store(before);
  auto r = DecodeNodeInline(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrMalformed));
  EXPECT_LT(peak.load() - before, static_cast<int64_t>(64 * in.size()));
}

}  // namespace
}  // namespace rovel::wire
