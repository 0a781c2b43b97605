/*
 * Gathers a store's sizes, operation timings and compression figures, and renders the timing and
 * compression results as JSON. Sizes and some timings are summed over the shards, while the other
 * timings come from store-wide counters. Compression is measured by decompressing a bounded sample
 * of visible records. The JSON writers append to one string, and the last character already
 * written decides whether a comma is needed.
 */
#include "rovel/collections/store/stats.h"

#include <charconv>
#include <cmath>
#include <shared_mutex>

#include "base/format.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/window.h"

namespace rovel::collections {

// Counts, times and buckets add up, but the maximum is the larger of the two: totals of 30 and 50
// ns with maxima 20 and 50 give 80 and 50. Buckets stay empty until an operand brings some, so a
// default OpStat can start a sum.
void OpStat::add(const OpStat& o) {
  Count += o.Count;
  Nanos += o.Nanos;
  if (o.MaxNanos > MaxNanos) MaxNanos = o.MaxNanos;
  if (o.Buckets.empty()) return;
  if (Buckets.empty()) Buckets.assign(OpCounter::kBuckets, 0);
  for (std::size_t i = 0; i < Buckets.size() && i < o.Buckets.size(); i++) Buckets[i] += o.Buckets[i];
}

// The values are read by separate calls, so nothing here makes them one consistent snapshot while
// the counter is being updated.
OpStat readOpCounter(const OpCounter& c) {
  OpStat s;
  s.Count = static_cast<std::int64_t>(c.count());
  s.Nanos = c.totalNanos();
  s.MaxNanos = c.maxNanos();
  s.Buckets.resize(OpCounter::kBuckets);
  for (std::size_t i = 0; i < OpCounter::kBuckets; i++) s.Buckets[i] = static_cast<std::int64_t>(c.bucket(i));
  return s;
}

namespace {

void appendInt(std::string& out, std::int64_t v) { out += std::to_string(v); }

void appendKey(std::string& out, const char* key) {
  // An opening brace at the end means this is the object's first key; after a value a comma is
  // due. So "{" becomes {"count": and, once 3 is written, the next key follows as ,"nanos":. The
  // string must not be empty, and the key is not escaped, so it has to be plain text.
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void appendOpStat(std::string& out, const OpStat& s) {
  out += '{';
  appendKey(out, "count");
  appendInt(out, s.Count);
  appendKey(out, "nanos");
  appendInt(out, s.Nanos);
  // A zero maximum is left out, as are empty buckets below, so a reader must accept objects
  // without these keys.
  if (s.MaxNanos != 0) {
    appendKey(out, "maxNanos");
    appendInt(out, s.MaxNanos);
  }
  if (!s.Buckets.empty()) {
    appendKey(out, "buckets");
    out += '[';
    for (std::size_t i = 0; i < s.Buckets.size(); i++) {
      if (i) out += ',';
      appendInt(out, s.Buckets[i]);
    }
    out += ']';
  }
  out += '}';
}

// JSON has no text for NaN or infinities; a ratio is never one, but the
// writer must still produce valid JSON, so they are written as 0.
void appendReal(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  // The shortest round-trip form of a double needs at most 24 characters, so the conversion fits.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string ToJSON(const OpStat& s) {
  std::string out;
  appendOpStat(out, s);
  return out;
}

std::string ToJSON(const OpStats& s) {
  // The table fixes the order of the keys in the output; its pointers refer into s and are used
  // only during this call.
  const std::pair<const char*, const OpStat*> fields[] = {
      {"shardWriteWait", &s.ShardWriteWait}, {"shardWriteHold", &s.ShardWriteHold},
      {"segmentAlloc", &s.SegmentAlloc},     {"sync", &s.Sync},
      {"commitSync", &s.CommitSync},         {"compact", &s.Compact},
      {"retrain", &s.Retrain},               {"reindex", &s.Reindex},
      {"indexBackfill", &s.IndexBackfill},   {"columnarize", &s.Columnarize},
      {"rotate", &s.Rotate},                 {"merge", &s.Merge},
  };
  std::string out = "{";
  for (const auto& [key, v] : fields) {
    appendKey(out, key);
    appendOpStat(out, *v);
  }
  out += '}';
  return out;
}

std::string ToJSON(const CodecStats& s) {
  std::string out = "{";
  appendKey(out, "codec");
  base::AppendQuote(out, s.Codec);
  appendKey(out, "dictBytes");
  appendInt(out, s.DictBytes);
  appendKey(out, "lastRetrain");
  // Nanoseconds are split into whole seconds and a remainder: 1'500'000'000 gives 1 and
  // 500'000'000. Zero or less means no retraining is known and is written as the first instant of
  // year 1.
  if (s.LastRetrain > 0) {
    base::AppendQuote(out, base::FormatRFC3339(s.LastRetrain / 1'000'000'000,
                                               static_cast<std::int32_t>(s.LastRetrain % 1'000'000'000)));
  } else {
    out += "\"0001-01-01T00:00:00Z\"";
  }
  appendKey(out, "sampleRecords");
  appendInt(out, s.SampleRecords);
  appendKey(out, "compressedBytes");
  appendInt(out, s.CompressedBytes);
  appendKey(out, "uncompressedBytes");
  appendInt(out, s.UncompressedBytes);
  appendKey(out, "ratio");
  appendReal(out, s.Ratio);
  out += '}';
  return out;
}

collections::Stats Collection::Stats() const {
  // The type is qualified because inside the class the plain name finds this member function.
  collections::Stats st;
  for (const auto& s : shards_) {
    // Held for one shard at a time, so each shard's figures are read under its lock, but the
    // totals need not belong to a single moment.
    std::shared_lock l(s->mu());
    st.Ads += s->count();
    for (const auto& seg : s->segs()) {
      if (!seg) continue;
      st.Segments++;
      st.ArenaBytes += static_cast<std::int64_t>(seg->capacity());
      st.UsedBytes += static_cast<std::int64_t>(seg->used());
      st.DeadBytes += seg->dead();
    }
  }
  return st;
}

collections::OpStats Collection::OpStats() const {
  collections::OpStats o;
  for (const auto& s : shards_) {
    o.ShardWriteWait.add(readOpCounter(s->writeWait));
    o.ShardWriteHold.add(readOpCounter(s->writeHold));
    o.SegmentAlloc.add(readOpCounter(s->segAlloc));
    o.Sync.add(readOpCounter(s->syncOp));
  }
  // Every field carries its nine buckets even on a store without shards.
  for (OpStat* f : {&o.ShardWriteWait, &o.ShardWriteHold, &o.SegmentAlloc, &o.Sync}) {
    if (f->Buckets.empty()) f->Buckets.assign(OpCounter::kBuckets, 0);
  }
  o.CommitSync = readOpCounter(opm.commitSync);
  o.Compact = readOpCounter(opm.compact);
  o.Retrain = readOpCounter(opm.retrain);
  o.Reindex = readOpCounter(opm.reindex);
  o.IndexBackfill = readOpCounter(opm.backfill);
  o.Columnarize = readOpCounter(opm.columnarize);
  o.Rotate = readOpCounter(opm.rotate);
  o.Merge = readOpCounter(opm.merge);
  return o;
}

// Takes up to n records, going through the shards in order, so a small n may sample the first
// shards only. A record that fails to decompress counts neither towards n nor in the byte totals.
collections::CodecStats Collection::CodecStats(std::int64_t n) const {
  if (n <= 0) n = 4096;
  collections::CodecStats cs;
  const Codec* cur = codec();
  // Without a current codec the identity codec's name is reported, in line with the fallback used
  // for records below.
  cs.Codec = std::string(cur ? cur->Name() : IdentityCodec()->Name());
  cs.DictBytes = opm.lastDictBytes.load(std::memory_order_relaxed);
  const std::int64_t retrained = opm.lastRetrainNanos.load(std::memory_order_relaxed);
  if (retrained > 0) cs.LastRetrain = retrained;
  std::string buf;  // reused for every record of the call
  for (const auto& s : shards_) {
    if (cs.SampleRecords >= n) break;
    auto snap = s->snapshot();
    (void)forEachVisible(snap.seq, snap.windows,
                         [&](std::string_view stored, const Codec* c, const SegDictHandle*) {
                           // The codec comes with the record, so older data is decoded by its own
                           // codec and not by the current one.
                           if (!c) c = IdentityCodec();
                           auto body = c->Decompress(buf, stored);
                           if (!body) return true;
                           cs.CompressedBytes += static_cast<std::int64_t>(stored.size());
                           cs.UncompressedBytes += static_cast<std::int64_t>(body->size());
                           cs.SampleRecords++;
                           // Ends this shard's walk once the sample is full; the check at the top
                           // of the loop then ends the others.
                           return cs.SampleRecords < n;
                         });
  }
  // Guards the division when nothing was sampled. The ratio is uncompressed over compressed, so
  // 3000 bytes stored in 1000 give 3.
  if (cs.CompressedBytes > 0) {
    cs.Ratio = static_cast<double>(cs.UncompressedBytes) / static_cast<double>(cs.CompressedBytes);
  }
  return cs;
}

}  // namespace rovel::collections
