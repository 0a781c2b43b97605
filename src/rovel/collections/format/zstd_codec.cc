#include "rovel/collections/format/zstd_codec.h"

#define ZDICT_STATIC_LINKING_ONLY
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "rovel/collections/format/frame.h"

namespace rovel::collections {
namespace {

base::Error ZstdError(std::size_t code) { return base::Error::New(ZSTD_getErrorName(code)); }

constexpr int kMostCompressing = 4;

int CompressConcurrency() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, static_cast<unsigned>(kMostCompressing)));
}

// The compression state of one codec: the prepared dictionary and the
// contexts not in use; at most CompressConcurrency() compressions run at once.
// A slot and a context are taken with atomics alone: a load of many small
// bodies compresses from many threads at once, and a lock around both made
// those threads queue on it (and sleep and wake in the kernel) for every
// body. The lock is only for a thread that waits for a slot.
// (A mutex and condition variable rather than std::counting_semaphore:
// libstdc++ 12's semaphore can miss a wake-up and leave a waiter asleep with
// slots free.)
struct Encoder {
  explicit Encoder(std::string_view dict) : limit(CompressConcurrency()) {
    if (!dict.empty()) {
      cdict = ZSTD_createCDict(dict.data(), dict.size(), ZSTD_CLEVEL_DEFAULT);
    }
  }
  ~Encoder() {
    for (auto& c : idle) ZSTD_freeCCtx(c.load());
    ZSTD_freeCDict(cdict);
  }
  // A context for one compression, waiting while limit are running.
  ZSTD_CCtx* take() {
    int b = busy.load();
    for (;;) {
      if (b < limit) {
        if (busy.compare_exchange_weak(b, b + 1)) break;
        continue;
      }
      std::unique_lock lock(mu);
      ++waiters;
      freed.wait(lock, [&] { return (b = busy.load()) < limit; });
      --waiters;
    }
    // Holding a slot: at most limit contexts are out, so any idle one is ours to take.
    for (auto& c : idle)
      if (ZSTD_CCtx* got = c.exchange(nullptr)) return got;
    return ZSTD_createCCtx();
  }
  void give(ZSTD_CCtx* c) {
    for (auto& slot : idle) {
      ZSTD_CCtx* none = nullptr;
      if (c != nullptr && slot.compare_exchange_strong(none, c)) c = nullptr;
    }
    ZSTD_freeCCtx(c);  // null once a slot kept it, as one always does: at most limit are out
    busy.fetch_sub(1);
    // Seen with busy's order: a waiter counts itself before it looks at busy,
    // and this reads the count after lowering busy, so one of the two sees
    // the other. Taking the lock puts the wake-up after the waiter's wait.
    if (waiters.load() > 0) {
      { std::lock_guard lock(mu); }
      freed.notify_one();
    }
  }
  ZSTD_CDict* cdict = nullptr;
  const int limit;
  std::atomic<int> busy{0};
  std::array<std::atomic<ZSTD_CCtx*>, kMostCompressing> idle{};
  // For the threads that wait for a slot.
  std::mutex mu;
  std::condition_variable freed;
  std::atomic<int> waiters{0};
};

void FreeDCtx(ZSTD_DCtx* d) { ZSTD_freeDCtx(d); }
void FreeDStream(ZSTD_DStream* d) { ZSTD_freeDStream(d); }

// One decoding context a thread keeps for itself, so that workers decoding
// records side by side do not meet on a shared lock for every record. A
// context holds no dictionary between calls, so any codec may use it.
template <typename T, void (*Free)(T*)>
struct threadSlot {
  T* item = nullptr;
  ~threadSlot() {
    if (item != nullptr) Free(item);
  }
};

// Decoding contexts, each used by one call at a time: the calling thread's
// own first, then the shared ones.
template <typename T, void (*Free)(T*)>
class Pool {
 public:
  ~Pool() {
    for (T* t : items_) Free(t);
  }
  T* take() {
    threadSlot<T, Free>& own = slot();
    if (own.item != nullptr) return std::exchange(own.item, nullptr);
    std::lock_guard lock(mu_);
    if (items_.empty()) return nullptr;
    T* t = items_.back();
    items_.pop_back();
    return t;
  }
  void give(T* t) {
    threadSlot<T, Free>& own = slot();
    if (own.item == nullptr) {
      own.item = t;
      return;
    }
    std::lock_guard lock(mu_);
    items_.push_back(t);
  }

 private:
  static threadSlot<T, Free>& slot() {
    thread_local threadSlot<T, Free> s;
    return s;
  }

  // Guards items_.
  std::mutex mu_;
  std::vector<T*> items_;
};

}  // namespace

// Every codec's own number, never reused, for the threads' encoder caches.
std::atomic<std::uint64_t> gCodecSerial{0};

struct ZstdCodec::Impl {
  ZSTD_DDict* ddict = nullptr;
  const std::uint64_t serial = gCodecSerial.fetch_add(1, std::memory_order_relaxed) + 1;
  std::atomic<std::shared_ptr<Encoder>> enc;
  // Moves on at every publication of enc (a build or a release): a thread's
  // cached encoder is current while the count it saw still stands.
  std::atomic<std::uint64_t> encGen{0};
  // Serialises building enc.
  std::mutex encMu;
  Pool<ZSTD_DCtx, FreeDCtx> dpool;
  Pool<ZSTD_DStream, FreeDStream> spool;
  ~Impl() { ZSTD_freeDDict(ddict); }
};

ZstdCodec::ZstdCodec(std::string dict) : dict_(std::move(dict)), impl_(std::make_unique<Impl>()) {}
ZstdCodec::~ZstdCodec() = default;

std::string_view ZstdCodec::Name() const { return dict_.empty() ? "zstd" : "zstd+dict"; }

base::Result<std::shared_ptr<const ZstdCodec>> NewZSTDCodec(std::string_view dict) {
  std::shared_ptr<ZstdCodec> c(new ZstdCodec(std::string(dict)));
  if (!dict.empty()) {
    // Validate both directions now so that a bad dictionary fails here, not on
    // the first write.
    ZSTD_CDict* cd = ZSTD_createCDict(dict.data(), dict.size(), ZSTD_CLEVEL_DEFAULT);
    if (cd == nullptr) return std::unexpected(base::Error::New("zstd: invalid dictionary"));
    ZSTD_freeCDict(cd);
    c->impl_->ddict = ZSTD_createDDict(dict.data(), dict.size());
    if (c->impl_->ddict == nullptr) {
      return std::unexpected(base::Error::New("zstd: invalid dictionary"));
    }
  }
  return std::shared_ptr<const ZstdCodec>(std::move(c));
}

namespace {

// The codec's shared encoder, built on first use.
std::shared_ptr<Encoder> sharedEncoder(ZstdCodec::Impl& impl, const std::string& dict) {
  std::shared_ptr<Encoder> e = impl.enc.load(std::memory_order_acquire);
  if (e) return e;
  std::lock_guard lock(impl.encMu);
  e = impl.enc.load(std::memory_order_acquire);
  if (!e) {
    e = std::make_shared<Encoder>(dict);
    if (!dict.empty() && e->cdict == nullptr) {
      throw std::logic_error("collections: build zstd encoder from validated options: cannot prepare dictionary");
    }
    impl.enc.store(e, std::memory_order_release);
    impl.encGen.fetch_add(1, std::memory_order_acq_rel);
  }
  return e;
}

}  // namespace

void ZstdCodec::Compress(std::string& dst, std::string_view body) const { compressAt(dst, body, ZSTD_CLEVEL_DEFAULT); }

void ZstdCodec::CompressBulk(std::string& dst, std::string_view body) const { compressAt(dst, body, kBulkLevel); }

void ZstdCodec::compressAt(std::string& dst, std::string_view body, int level) const {
  // Loading the shared encoder is a spin lock in libstdc++ 12, on one cache
  // line for every writer: with many compressing at once it was most of this
  // function's own time. Each thread keeps the encoder it last used and takes
  // it again while no build or release came between. A thread may so keep a
  // released encoder alive until it next compresses (one per thread at most).
  thread_local struct {
    std::uint64_t serial = 0, gen = 0;
    std::shared_ptr<Encoder> enc;
  } mine;
  const std::uint64_t gen = impl_->encGen.load(std::memory_order_acquire);
  if (mine.serial != impl_->serial || mine.gen != gen || !mine.enc) {
    mine.enc = sharedEncoder(*impl_, dict_);
    mine.serial = impl_->serial;
    // The count read before the load: a publication after it makes the next
    // call look again.
    mine.gen = gen;
  }
  Encoder* e = mine.enc.get();
  struct lease {
    Encoder& e;
    ZSTD_CCtx* cctx;
    ~lease() { e.give(cctx); }
  } held{*e, e->take()};
  ZSTD_CCtx* cctx = held.cctx;
  std::size_t base = dst.size();
  std::size_t bound = ZSTD_compressBound(body.size());
  dst.resize(base + bound);
  std::size_t n = e->cdict != nullptr
                      ? ZSTD_compress_usingCDict(cctx, dst.data() + base, bound, body.data(),
                                                 body.size(), e->cdict)
                      : ZSTD_compressCCtx(cctx, dst.data() + base, bound, body.data(), body.size(), level);
  if (ZSTD_isError(n)) {
    // Cannot happen with a bound-sized buffer; never leave a half frame behind.
    throw std::logic_error(std::string("collections: zstd compress: ") + ZSTD_getErrorName(n));
  }
  dst.resize(base + n);
}

void ZstdCodec::ReleaseEncoder() const {
  impl_->enc.store(nullptr, std::memory_order_release);
  impl_->encGen.fetch_add(1, std::memory_order_acq_rel);
}

base::Result<std::string_view> ZstdCodec::Decompress(std::string& dst,
                                                     std::string_view bytes) const {
  return DecompressLimit(dst, bytes, kMaxDecodedBody);
}

namespace {

constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// One call of the one-shot decoder into room bytes at p; its result code.
std::size_t decodeOnce(ZSTD_DCtx* d, const ZSTD_DDict* ddict, char* p, std::size_t room,
                       std::string_view bytes) {
  return ddict != nullptr ? ZSTD_decompress_usingDDict(d, p, room, bytes.data(), bytes.size(), ddict)
                          : ZSTD_decompressDCtx(d, p, room, bytes.data(), bytes.size());
}

}  // namespace

base::Result<std::string_view> ZstdCodec::DecompressLimit(std::string& dst, std::string_view bytes,
                                                          std::uint64_t limit) const {
  dst.clear();
  const auto tooBig = [limit] {
    return base::Errorf("zstd: decoded body exceeds {} bytes", limit);
  };
  ZSTD_DCtx* d = impl_->dpool.take();
  if (d == nullptr) d = ZSTD_createDCtx();
  if (d == nullptr) return std::unexpected(base::Error::New("zstd: cannot create decoder"));
  // A scan decodes record after record into one buffer, which soon has room
  // for any of them: the body is decoded straight into that room, and the
  // decoder reads the frame's header itself. The room is no more than the
  // limit and is there already, so no frame can make this allocate. Any
  // failure (a body longer than the room among them) is decided by the
  // paths below, as if this had not been tried: they give each its error.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(dst.capacity(), limit));
  if (room >= bytes.size() && bytes.size() >= sizeof kZstdMagic &&
      std::memcmp(bytes.data(), kZstdMagic, sizeof kZstdMagic) == 0) {
    bool ok = false;
    dst.resize_and_overwrite(room, [&](char* p, std::size_t) {
      const std::size_t n = decodeOnce(d, impl_->ddict, p, room, bytes);
      ok = !ZSTD_isError(n);
      return ok ? n : 0;
    });
    if (ok) {
      impl_->dpool.give(d);
      return std::string_view(dst);
    }
  }
  // Trust the stated size only within what a frame of this length can plausibly
  // hold; otherwise decode in bounded steps.
  unsigned long long claim = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  const unsigned long long plausible = 64ull * bytes.size() + (1u << 20);
  const bool stated = claim != ZSTD_CONTENTSIZE_ERROR && claim != ZSTD_CONTENTSIZE_UNKNOWN;
  base::Status st;
  if (stated && claim > limit) {
    impl_->dpool.give(d);
    return std::unexpected(tooBig());
  }
  // A stored body is one frame stating its size, decoded in one call. Walking
  // the frame's blocks first to learn whether it is alone costs a scan as much
  // as a fifth of the decoding, so that is asked only when the one call fails:
  // then input that is more than one frame goes to the bounded steps below, as
  // it always did, and a lone frame's failure is its own. The room is written
  // by the decoder only, so it is not zeroed first.
  bool stepwise = !stated || claim > plausible;
  if (!stepwise) {
    std::size_t n = 0;
    dst.resize_and_overwrite(static_cast<std::size_t>(claim), [&](char* p, std::size_t m) {
      n = decodeOnce(d, impl_->ddict, p, m, bytes);
      return ZSTD_isError(n) ? 0 : n;
    });
    if (!ZSTD_isError(n)) {
      // dst holds the body.
    } else if (ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()) == bytes.size()) {
      st = std::unexpected(ZstdError(n));
      dst.clear();
    } else {
      dst.clear();
      stepwise = true;
    }
  }
  if (stepwise) {
    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    ZSTD_DCtx_refDDict(d, impl_->ddict);
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    std::size_t step = std::max<std::size_t>(bytes.size() * 4, 4096);
    std::size_t last = 1;
    while (in.pos < in.size || last != 0) {
      std::size_t base = dst.size();
      if (base >= limit) {
        // More output is pending (or the stream goes on) past the cap.
        st = std::unexpected(tooBig());
        break;
      }
      step = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - base + 1));
      std::size_t got = 0;
      dst.resize_and_overwrite(base + step, [&](char* p, std::size_t) {
        ZSTD_outBuffer out{p + base, step, 0};
        last = ZSTD_decompressStream(d, &out, &in);
        got = out.pos;
        return base + out.pos;
      });
      if (ZSTD_isError(last)) {
        st = std::unexpected(ZstdError(last));
        break;
      }
      if (in.pos == in.size && got < step) {
        if (last != 0) st = std::unexpected(base::Error::New("zstd: truncated frame"));
        break;
      }
    }
    ZSTD_DCtx_refDDict(d, nullptr);
    if (st && dst.size() > limit) st = std::unexpected(tooBig());
    // The one-call decoders begin afresh; only a stream leaves state behind.
    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  }
  impl_->dpool.give(d);
  if (!st) return std::unexpected(st.error());
  return std::string_view(dst);
}

base::Status ZstdCodec::DecompressPrefix(std::string& dst, std::string_view bytes,
                                         std::size_t n) const {
  ZSTD_DStream* s = impl_->spool.take();
  if (s == nullptr) s = ZSTD_createDStream();
  if (s == nullptr) return std::unexpected(base::Error::New("zstd: cannot create decoder"));
  ZSTD_DCtx_reset(s, ZSTD_reset_session_only);
  ZSTD_DCtx_refDDict(s, impl_->ddict);
  const std::size_t base = dst.size();
  base::Status st;
  // The room is written by the decoder only, so it is not zeroed first: a
  // scan asks for a prefix far longer than most records, once per record.
  dst.resize_and_overwrite(base + n, [&](char* p, std::size_t) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    ZSTD_outBuffer out{p + base, n, 0};
    while (out.pos < out.size) {
      std::size_t before = out.pos, inBefore = in.pos;
      std::size_t r = ZSTD_decompressStream(s, &out, &in);
      if (ZSTD_isError(r)) {
        st = std::unexpected(ZstdError(r));
        break;
      }
      if (r == 0 && in.pos == in.size) break;           // clean end of the stream
      if (out.pos == before && in.pos == inBefore) break;  // input ran out early
    }
    return base + out.pos;
  });
  ZSTD_DCtx_refDDict(s, nullptr);
  impl_->spool.give(s);
  return st;
}

const ZstdCodec* AsZstd(const Codec* c) { return dynamic_cast<const ZstdCodec*>(c); }

std::uint32_t storeBody(const Codec* codec, std::string& dst, std::string_view src, bool allowRaw) {
  if (!allowRaw || AsZstd(codec) == nullptr) {
    codec->Compress(dst, src);
    return 0;
  }
  if (src.size() < 16) {
    dst.append(src);
    return kFlagRaw;
  }
  std::size_t base = dst.size();
  codec->Compress(dst, src);
  if (dst.size() - base < src.size()) return 0;
  dst.resize(base);
  dst.append(src);
  return kFlagRaw;
}

base::Result<std::string> TrainDictSize(const std::vector<std::string>& samples, std::size_t size) {
  if (samples.empty()) return std::unexpected(base::Error::New("no samples"));
  std::string content;
  std::unordered_set<std::string_view> seen;
  for (const std::string& s : samples) {
    if (content.size() >= size) break;
    if (s.empty() || !seen.insert(s).second) continue;
    content.append(s);
  }
  if (content.size() > size) content.resize(size);
  if (content.size() < 8) {
    return std::unexpected(
        base::Errorf("insufficient distinct sample data ({} bytes)", content.size()));
  }
  std::string all;
  std::vector<std::size_t> sizes;
  sizes.reserve(samples.size());
  for (const std::string& s : samples) {
    all.append(s);
    sizes.push_back(s.size());
  }
  // Room for the header and entropy tables beside the content.
  std::string dict(content.size() + (1u << 16), '\0');
  ZDICT_params_t params{};
  params.compressionLevel = 0;
  params.notificationLevel = 0;
  params.dictID = 1;
  std::size_t n = ZDICT_finalizeDictionary(dict.data(), dict.size(), content.data(),
                                           content.size(), all.data(), sizes.data(),
                                           static_cast<unsigned>(sizes.size()), params);
  if (ZDICT_isError(n)) {
    return std::unexpected(base::Error::New(ZDICT_getErrorName(n)));
  }
  dict.resize(n);
  return dict;
}

}  // namespace rovel::collections
