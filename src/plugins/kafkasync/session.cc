#include "plugins/kafkasync/session.h"

#include <zstd.h>

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/watchfeed/watchfeed.h"

namespace kafkasync {
namespace {

constexpr std::size_t kMaxPacked = std::size_t{1} << 28;  // bound on the unpacked bytes read

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

bool getVarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto b = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    v |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

std::string bigEndian(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

base::Error packError(std::string_view what) {
  return base::Errorf("kafkasync: decoding state: keyVersionsPacked: {}", what);
}

}  // namespace

struct keyVersionsPacker::cctx {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ~cctx() { ZSTD_freeCCtx(c); }
};

keyVersionsPacker::keyVersionsPacker() : cctx_(std::make_unique<cctx>()) {}
keyVersionsPacker::~keyVersionsPacker() = default;

void keyVersionsPacker::touched(std::string_view key) {
  if (runs_.empty()) return;
  auto it = std::upper_bound(runs_.begin() + 1, runs_.end(), key,
                             [](std::string_view k, const run& r) { return k < r.first; });
  std::prev(it)->dirty = true;
}

std::string keyVersionsPacker::compress(std::string_view raw) {
  if (raw.empty()) return {};
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compressCCtx(cctx_->c, out.data(), out.size(), raw.data(), raw.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

std::string keyVersionsPacker::pack(const KeyVersions& kv) {
  // Each run's entries share prefixes only within the run, so that a run
  // decodes the same after the ones before it changed.
  auto entries = [](std::string& raw, KeyVersions::const_iterator from, KeyVersions::const_iterator to) {
    std::string_view prev;
    for (auto it = from; it != to; ++it) {
      const auto& [k, v] = *it;
      std::size_t shared = 0;
      while (shared < prev.size() && shared < k.size() && prev[shared] == k[shared]) ++shared;
      putVarint(raw, shared);
      putVarint(raw, k.size() - shared);
      raw.append(k, shared);
      putVarint(raw, v);
      prev = k;
    }
  };
  if (runs_.empty()) runs_.push_back(run{});
  std::vector<run> next;
  next.reserve(runs_.size());
  std::string raw;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    run& r = runs_[i];
    if (!r.dirty && i != 0) {
      next.push_back(std::move(r));
      continue;
    }
    auto from = i == 0 ? kv.begin() : kv.lower_bound(r.first);
    auto to = i + 1 < runs_.size() ? kv.lower_bound(runs_[i + 1].first) : kv.end();
    // A run left empty goes; the run before it covers its keys from now on
    // (it holds none of them, so its frame stays right).
    if (from == to && i != 0) continue;
    // A dirty run is compressed again, cut into runs of kRunKeys when it
    // has grown past twice that.
    const auto n = static_cast<std::size_t>(std::distance(from, to));
    const std::size_t cut = n > 2 * kRunKeys ? kRunKeys : n + 1;
    bool firstPiece = true;
    do {
      auto end = from;
      for (std::size_t k = 0; k < cut && end != to; ++k) ++end;
      raw.clear();
      if (i == 0 && firstPiece) putVarint(raw, kv.size());
      entries(raw, from, end);
      run piece;
      piece.first = firstPiece ? r.first : from->first;
      piece.frame = compress(raw);
      piece.dirty = false;
      next.push_back(std::move(piece));
      firstPiece = false;
      from = end;
    } while (from != to);
  }
  runs_ = std::move(next);
  std::size_t size = 0;
  for (const auto& r : runs_) size += r.frame.size();
  std::string out;
  out.reserve(size);
  for (const auto& r : runs_) out += r.frame;
  return out;
}

std::string packKeyVersions(const KeyVersions& kv) {
  keyVersionsPacker p;
  return p.pack(kv);
}

base::Result<KeyVersions> unpackKeyVersions(std::string_view b) {
  // Frames back to back decode as one run of bytes; each frame states its
  // size, and all of them together stay under the bound.
  unsigned long long size = 0;
  for (std::string_view rest = b; !rest.empty();) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    const unsigned long long content =
        ZSTD_isError(frame) ? ZSTD_CONTENTSIZE_ERROR : ZSTD_getFrameContentSize(rest.data(), frame);
    if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN || content > kMaxPacked - size) {
      return std::unexpected(packError("not a bounded zstd frame"));
    }
    size += content;
    rest.remove_prefix(frame);
  }
  std::string raw(static_cast<std::size_t>(size), '\0');
  std::size_t n = ZSTD_decompress(raw.data(), raw.size(), b.data(), b.size());
  if (ZSTD_isError(n) || n != raw.size()) return std::unexpected(packError("does not decompress"));
  std::string_view in(raw);
  std::uint64_t count = 0;
  if (!getVarint(in, count) || count > in.size()) return std::unexpected(packError("bad count"));
  KeyVersions kv;
  std::string prev;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t shared = 0, rest = 0, version = 0;
    if (!getVarint(in, shared) || !getVarint(in, rest) || shared > prev.size() || rest > in.size()) {
      return std::unexpected(packError("cut entry"));
    }
    std::string key = prev.substr(0, shared);
    key.append(in.substr(0, rest));
    in.remove_prefix(rest);
    if (!getVarint(in, version)) return std::unexpected(packError("cut entry"));
    if (!kv.empty() && !(kv.rbegin()->first < key)) return std::unexpected(packError("keys out of order"));
    kv.emplace_hint(kv.end(), key, version);
    prev = std::move(key);
  }
  if (!in.empty()) return std::unexpected(packError("trailing bytes"));
  return kv;
}

base::Result<std::string> State::encode() const {
  keyVersionsPacker p;
  return encode(p);
}

base::Result<std::string> State::encode(keyVersionsPacker& packer) const {
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  plugins::putCursor(head, cursor);
  head["exportSeq"] = exportSeq;
  nlohmann::ordered_json tail = nlohmann::ordered_json::object();
  plugins::putStatus(tail, status);
  // The packed versions (base64, which needs no escaping) go between the
  // two halves as they are, rather than through the JSON writer.
  std::string out = head.dump();
  out.pop_back();
  if (!keyVersions.empty()) {
    out += ",\"keyVersionsPacked\":\"";
    out += base::Base64Encode(packer.pack(keyVersions));
    out += '"';
  }
  out += ',';
  out.append(tail.dump(), 1);
  if (out.size() > kMaxStateBytes) {
    return std::unexpected(base::Errorf(
        "kafkasync: state of {} bytes ({} live keys) is over the {}-byte limit of one protocol frame", out.size(),
        keyVersions.size(), kMaxStateBytes));
  }
  return out;
}

base::Result<State> decodeState(std::string_view bytes) {
  State s;
  if (bytes.empty()) return s;
  auto wrap = [](const base::Error& e) { return base::Error::Wrap("kafkasync: decoding state", e); };
  VELMAR_ASSIGN_OR_RETURN(auto j, plugins::parseStateObject("kafkasync", bytes));
  auto cursor = plugins::readCursor(j);
  if (!cursor) return std::unexpected(wrap(cursor.error()));
  s.cursor = std::move(*cursor);
  auto seq = plugins::readU64(j, "exportSeq");
  if (!seq) return std::unexpected(wrap(seq.error()));
  s.exportSeq = *seq;
  if (auto it = j.find("keyVersions"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(wrap(base::Error::New("\"keyVersions\" is not an object")));
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_number_unsigned() && !(e->is_number_integer() && e->get<std::int64_t>() >= 0)) {
        return std::unexpected(wrap(base::Errorf("version of key {} is not an unsigned integer", e.key())));
      }
      s.keyVersions[e.key()] = e->get<std::uint64_t>();
    }
  }
  if (auto it = j.find("keyVersionsPacked"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(wrap(base::Error::New("\"keyVersionsPacked\" is not a string")));
    auto raw = base::Base64Decode(it->get<std::string>());
    if (!raw) return std::unexpected(wrap(raw.error()));
    VELMAR_ASSIGN_OR_RETURN(auto kv, unpackKeyVersions(*raw));
    s.keyVersions.merge(kv);
  }
  auto st = plugins::readStatus(j);
  if (!st) return std::unexpected(wrap(st.error()));
  s.status = *st;
  return s;
}

plugins::RunnerOptions runnerOptions(std::string name, plugins::Logger* log) {
  plugins::RunnerOptions o;
  o.name = std::move(name);
  o.prefix = "kafkasync";
  o.resync = ErrWatchResync;
  o.log = log;
  return o;
}

base::Status kafkaExporter::loadState(const base::ContextPtr& ctx) {
  VELMAR_ASSIGN_OR_RETURN(std::string bytes, s_.states->Get(ctx, s_.name));
  VELMAR_ASSIGN_OR_RETURN(state_, decodeState(bytes));
  packer_.reset();
  return {};
}

Record kafkaExporter::upsert(const std::string& key, const std::string& text) {
  Record r;
  r.Key = key;
  r.Value = text;
  r.Headers = {{"vyx-version", bigEndian(state_.exportSeq++)},
               {"vyx-source-table", s_.config.table},
               {"content-type", "application/x-rovel"}};
  return r;
}

Record kafkaExporter::tombstone(const std::string& key) {
  Record r;
  r.Key = key;
  r.Headers = {{"vyx-version", bigEndian(state_.exportSeq++)}, {"vyx-source-table", s_.config.table}};
  return r;
}

base::Status kafkaExporter::flush(const base::ContextPtr& ctx) {
  // What a snapshot gathered goes out in batches of the configured size.
  const auto batch = static_cast<std::size_t>(std::max<std::int64_t>(s_.config.batchSize, 1));
  for (std::size_t at = 0; at < pending_.size(); at += batch) {
    if (at == 0 && pending_.size() <= batch) {
      VELMAR_TRY(s_.producer->Produce(ctx, pending_));
      break;
    }
    const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(std::min(pending_.size(), at + batch));
    std::vector<Record> part(std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(at)),
                             std::make_move_iterator(end));
    VELMAR_TRY(s_.producer->Produce(ctx, part));
  }
  for (const auto& [k, v] : pendingVersions_) {
    state_.keyVersions[k] = v;
    packer_.touched(k);
  }
  for (const auto& [k, _] : pendingDeletes_) {
    state_.keyVersions.erase(k);
    packer_.touched(k);
  }
  pending_.clear();
  pendingBytes_ = 0;
  pendingVersions_.clear();
  pendingDeletes_.clear();
  return {};
}

void kafkaExporter::beat() {
  state_.status.beat = plugins::unixNow();
  state_.status.docsIndexed = state_.exportSeq;
  state_.status.docsSkipped = 0;
  state_.status.inFlight = 0;
}

base::Status kafkaExporter::store(const base::ContextPtr& ctx) {
  VELMAR_ASSIGN_OR_RETURN(std::string bytes, state_.encode(packer_));
  return s_.states->Put(ctx, s_.name, bytes);
}

// A key the stored state does not hold yet is stored before its record is
// produced: an exporter that dies after producing and before its next store,
// and resumes with a full snapshot in which the key is gone, must still find
// it in keyVersions to sweep it with a tombstone. A key stored but never
// produced costs at most a needless tombstone.
base::Status kafkaExporter::storeNewKeys(const base::ContextPtr& ctx) {
  bool newKeys = false;
  for (const auto& [k, v] : pendingVersions_) {
    if (state_.keyVersions.try_emplace(k, v).second) {
      packer_.touched(k);
      newKeys = true;
    }
  }
  return newKeys ? store(ctx) : base::Status{};
}

bool kafkaExporter::pendingNewKeys() const {
  for (const auto& [k, _] : pendingVersions_) {
    if (!state_.keyVersions.contains(k)) return true;
  }
  return false;
}

base::Status kafkaExporter::snapshotFlush(const base::ContextPtr& ctx, bool tick) {
  // Every key is stored before its record is produced, a new exporter's
  // first snapshot too: one interrupted before its first tick has put
  // records in the topic, and a key deleted before the next snapshot must
  // be swept then. Storing the whole state at every batch of new keys would
  // cost the square of the table, so records with new keys gather, bounded,
  // until the tick or the bound, and one store covers them all.
  if (!tick && pendingNewKeys() &&
      pending_.size() < s_.snapshotGather * static_cast<std::size_t>(std::max<std::int64_t>(s_.config.batchSize, 1)) &&
      pendingBytes_ < kSnapshotGatherBytes) {
    return {};
  }
  VELMAR_TRY(storeNewKeys(ctx));
  return flush(ctx);
}

base::Status kafkaExporter::checkpoint(const base::ContextPtr& ctx, const std::string& cursor) {
  VELMAR_TRY(storeNewKeys(ctx));
  VELMAR_TRY(flush(ctx));
  if (!cursor.empty()) state_.cursor = cursor;
  beat();
  return store(ctx);
}

base::Status kafkaExporter::session(const base::ContextPtr& ctx) {
  VELMAR_ASSIGN_OR_RETURN(auto w, s_.watches->WatchTable(ctx, s_.config.table, state_.cursor));
  struct stopper {
    std::function<void()>& stop;
    ~stopper() {
      if (stop) stop();
    }
  } stopAtEnd{w.Stop};
  pending_.clear();
  pendingBytes_ = 0;
  pendingVersions_.clear();
  pendingDeletes_.clear();
  bool snapshot = false;
  std::set<std::string, std::less<>> seen;
  std::string lastCursor;
  const auto every = std::chrono::nanoseconds(s_.config.flushInterval);
  auto nextTick = s_.clock->now() + every;
  const auto batch = static_cast<std::size_t>(s_.config.batchSize);

  // One wait, ending at the next tick, serves every event until the tick
  // is due; the clock is read after each event too, so that a stream that
  // never pauses still gets its ticks.
  plugins::TickWait wait(*s_.clock, ctx);
  wait.rearm(nextTick);
  while (true) {
    rovel::dbrpc::WatchEvent ev;
    const bool got = w.Events->Next(wait.ctx(), ev);
    if (ctx->Done()) return {};
    if (!got && w.Events->Closed()) return std::unexpected(ErrWatchResync);
    if (const auto now = s_.clock->now(); now >= nextTick) {
      nextTick += every;
      if (nextTick <= now) nextTick = now + every;
      if (snapshot) {
        VELMAR_TRY(snapshotFlush(ctx, true));
        beat();
        VELMAR_TRY(store(ctx));
      } else {
        VELMAR_TRY(checkpoint(ctx, lastCursor));
      }
      wait.rearm(nextTick);
    }
    if (!got) continue;
    // The store's bookkeeping records (a load's idempotency markers) are no
    // row of the table.
    if (ev.Kind <= 1 && !ev.Key.empty() && ev.Key.front() == '\0') continue;
    switch (ev.Kind) {
      case 0:
      case 1: {
        if (ev.Kind == 0) {
          pendingVersions_[ev.Key] = state_.exportSeq;
          pending_.push_back(upsert(ev.Key, ev.AdText));
          pendingBytes_ += ev.Key.size() + ev.AdText.size();
          pendingDeletes_.erase(ev.Key);
          if (snapshot) seen.insert(ev.Key);
        } else {
          pending_.push_back(tombstone(ev.Key));
          pendingDeletes_[ev.Key] = true;
          pendingVersions_.erase(ev.Key);
        }
        if (!ev.Cursor.empty()) lastCursor = ev.Cursor;
        if (pending_.size() >= batch) {
          if (snapshot) {
            VELMAR_TRY(snapshotFlush(ctx, false));
          } else {
            VELMAR_TRY(checkpoint(ctx, ev.Cursor));
          }
        }
        break;
      }
      case 2:
        seen.clear();
        pending_.clear();
        pendingBytes_ = 0;
        pendingVersions_.clear();
        pendingDeletes_.clear();
        snapshot = true;
        break;
      case 3:
        if (snapshot) {
          for (const auto& [k, _] : state_.keyVersions) {
            if (seen.contains(k) || pendingVersions_.contains(k)) continue;
            pending_.push_back(tombstone(k));
            pendingDeletes_[k] = true;
          }
        }
        VELMAR_TRY(checkpoint(ctx, ev.Cursor));
        snapshot = false;
        seen.clear();
        if (!ev.Cursor.empty()) lastCursor = ev.Cursor;
        break;
      case 4:
        return std::unexpected(ErrWatchResync);
      default:
        break;
    }
  }
}

}  // namespace kafkasync
