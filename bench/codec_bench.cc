// Record-body compression on 1,000,000 job-like records of about 1 KB: the
// store's segment writer (each body through storeBody into file-backed segments,
// synced at the end) with plain zstd and with a dictionary trained on the first
// records, against RocksDB with zstd and a trained dictionary (its usual
// dictionary settings: 112 KiB dictionary, 100x training bytes, WriteBatch of
// 1000, flushed and compacted at the end) on the same keys and values.
//
// Each benchmark writes the whole set once per iteration and reports MB/s of
// raw record bytes (bytes_per_second), the bytes on disk (disk_bytes, and
// ratio = disk / raw) and the read-back rate of a full scan that decodes every
// body (read_MBps). Repetitions are interleaved by default.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "job_corpus.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/format/zstd_codec.h"

namespace {

using namespace rovel::collections;
namespace fs = std::filesystem;

constexpr std::size_t kRecords = 1000000;
// kRecords has to stay a multiple of this: Data() asks for whole chunks, 20 of them here, and does
// not trim the last one.
constexpr std::size_t kChunk = 50000;
constexpr std::uint64_t kSegmentSize = 64u << 20;
// 112 KiB (114,688 bytes), also used as RocksDB's max_dict_bytes, so both sides work under the
// same dictionary limit.
constexpr std::size_t kDictSize = 0x1c000;  // the maintenance retrain size
constexpr std::size_t kTrainSamples = 20000;

// keys[i] belongs to values[i]. rawBytes counts keys and values together, so the reported ratio
// and rates cover both.
struct Corpus {
  std::vector<std::string> keys, values;
  std::uint64_t rawBytes = 0;
};

// The function-local static is built on the first call and shared by every later one, so all
// benchmarks write the same records.
const Corpus& Data() {
  static const Corpus c = [] {
    Corpus c;
    c.keys.reserve(kRecords);
    c.values.reserve(kRecords);
    for (std::size_t base = 0; base < kRecords; base += kChunk) {
      // The second argument changes with the chunk (42, 50042, 100042) but not from run to run.
      auto jobs = bench::MakeJobCorpus(kChunk, 42 + base);
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        const std::size_t n = base + i;
        // Record 123456 gets the key submit01.example.org#1012345.6. The number before the dot
        // keeps seven digits for the whole set, so keys are unique and already in byte order when
        // RocksDB receives them.
        c.keys.push_back("submit01.example.org#" + std::to_string(1000000 + n / 10) + "." +
                         std::to_string(n % 10));
        // Sizes are added before the record is moved from on the next line.
        c.rawBytes += c.keys.back().size() + jobs[i].record.size();
        c.values.push_back(std::move(jobs[i].record));
      }
    }
    return c;
  }();
  return c;
}

const std::string& Dict() {
  static const std::string d = [] {
    const Corpus& c = Data();
    std::vector<std::string> samples(c.values.begin(), c.values.begin() + kTrainSamples);
    auto r = TrainDictSize(samples, kDictSize);
    if (!r) {
      std::fprintf(stderr, "train: %s\n", r.error().message().c_str());
      std::abort();
    }
    return *r;
  }();
  return d;
}

std::string TempDir(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string("codec_bench_") + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

// Totals are for one pass over the corpus, which matches the single iteration each benchmark is
// registered with.
void Report(benchmark::State& state, std::uint64_t disk, double readSeconds) {
  const Corpus& c = Data();
  state.SetBytesProcessed(static_cast<std::int64_t>(c.rawBytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(kRecords));
  state.counters["disk_bytes"] = static_cast<double>(disk);
  state.counters["ratio"] = static_cast<double>(disk) / static_cast<double>(c.rawBytes);
  state.counters["read_MBps"] = static_cast<double>(c.rawBytes) / 1e6 / readSeconds;
}

void RunStore(benchmark::State& state, bool withDict) {
  const Corpus& c = Data();
  // Made before the timed loop, so training the store's dictionary is not timed, whereas RocksDB
  // trains its own while writing tables. The segments receive a raw pointer, so the codec has to
  // outlive them.
  std::shared_ptr<const ZstdCodec> codec = *NewZSTDCodec(withDict ? Dict() : "");
  base::Fs& fsys = base::PosixFs();
  for (auto _ : state) {
    const std::string dir = TempDir(withDict ? "store_dict" : "store_plain");
    std::vector<std::shared_ptr<Segment>> segs;
    std::string body;
    // The id and the file name both come from segs.size() before the push, so the first segment is
    // 0 in seg-0.d1.dat.
    auto open = [&] {
      auto s = Segment::NewMmap(fsys, static_cast<std::uint32_t>(segs.size()), kSegmentSize,
                                codec.get(), dir + "/seg-" + std::to_string(segs.size()) + ".d1.dat");
      if (!s) state.SkipWithError(s.error().message().c_str());
      segs.push_back(std::move(*s));
    };
    open();
    for (std::size_t i = 0; i < kRecords; ++i) {
      body.clear();
      std::uint32_t flags = storeBody(codec.get(), body, c.values[i], true);
      // A refused append is taken as a full segment: it is flushed, a new one is opened and the
      // same encoded body is appended again without recompressing. A record lost here shows up in
      // the count check after the scan.
      if (!segs.back()->appendFlagged(i + 1, kNoSeg, 0, c.keys[i], flags, body)) {
        (void)segs.back()->flush();
        open();
        (void)segs.back()->appendFlagged(i + 1, kNoSeg, 0, c.keys[i], flags, body);
      }
    }
    // Runs before the timer pauses, so the cost of syncing is part of the write rate.
    for (auto& s : segs) (void)s->flush();
    state.PauseTiming();
    // Bytes on disk: the frames written (the rest of the last reserved segment is
    // preallocated space, not data).
    std::uint64_t disk = 0;
    for (auto& s : segs) disk += s->used();
    auto t0 = std::chrono::steady_clock::now();
    std::string scratch;
    std::uint64_t sink = 0, n = 0;
    for (auto& s : segs) {
      std::string_view arena(s->data(), s->used());
      // The stored length spans the whole frame, header included: a frame of 400 bytes at offset 0
      // puts the next at 400. The bound keeps the header read inside the used bytes.
      for (std::uint32_t off = 0; off + kFrameHeader <= arena.size();) {
        std::uint32_t len = LoadU32(arena.data() + off + kOffFrameLen);
        // A zero length would leave off unchanged and loop forever.
        if (len == 0) break;
        RecBody b = recBody(arena, off, s->codec());
        auto whole = b.codec->Decompress(scratch, b.body);
        if (whole) sink += whole->size();
        ++n;
        off += len;
      }
    }
    double readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Keeps the compiler from discarding the decoding whose result is otherwise unused.
    benchmark::DoNotOptimize(sink);
    if (n != kRecords) state.SkipWithError("read back a different record count");
    Report(state, disk, readSeconds);
    for (auto& s : segs) (void)s->closeUnmap();
    segs.clear();
    fs::remove_all(dir);
    // The benchmark loop stops the timer itself when it ends, so it must be running again by then.
    state.ResumeTiming();
  }
}

void BM_StoreZstd(benchmark::State& state) { RunStore(state, false); }
void BM_StoreZstdDict(benchmark::State& state) { RunStore(state, true); }

void BM_RocksDBZstdDict(benchmark::State& state) {
  const Corpus& c = Data();
  for (auto _ : state) {
    const std::string dir = TempDir("rocksdb");
    rocksdb::Options opt;
    opt.create_if_missing = true;
    opt.compression = rocksdb::kZSTD;
    opt.bottommost_compression = rocksdb::kZSTD;
    // The bottommost level has its own compression options, which RocksDB ignores unless enabled
    // is set; without them most of the compacted data would miss these dictionary settings.
    for (auto* co : {&opt.compression_opts, &opt.bottommost_compression_opts}) {
      co->max_dict_bytes = kDictSize;
      co->zstd_max_train_bytes = kDictSize * 100;
      co->enabled = true;
    }
    opt.IncreaseParallelism(4);
    rocksdb::DB* raw = nullptr;
    auto st = rocksdb::DB::Open(opt, dir, &raw);
    if (!st.ok()) {
      state.SkipWithError(st.ToString().c_str());
      return;
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::WriteOptions wo;
    rocksdb::WriteBatch batch;
    for (std::size_t i = 0; i < kRecords; ++i) {
      batch.Put(c.keys[i], c.values[i]);
      // The second condition writes a short last batch if kRecords is not a multiple of 1000.
      // Write leaves the batch filled, hence the Clear.
      if (batch.Count() == 1000 || i + 1 == kRecords) {
        (void)db->Write(wo, &batch);
        batch.Clear();
      }
    }
    (void)db->Flush(rocksdb::FlushOptions());
    rocksdb::CompactRangeOptions cro;
    // Without kForce, a manual compaction may leave files already at the bottom level as they are.
    cro.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
    (void)db->CompactRange(cro, nullptr, nullptr);
    state.PauseTiming();
    std::uint64_t sst = 0;
    std::string prop;
    // Counts table files only, leaving out the write-ahead log, much as the store's figure counts
    // only written frames.
    if (db->GetProperty("rocksdb.total-sst-files-size", &prop)) sst = std::stoull(prop);
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t sink = 0, n = 0;
    rocksdb::ReadOptions ro;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      sink += it->value().size();
      ++n;
    }
    double readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(sink);
    if (n != kRecords) state.SkipWithError("read back a different record count");
    Report(state, sst, readSeconds);
    // The iterator must go before the database it reads, and the database before its directory.
    it.reset();
    db.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}

}  // namespace

// Real time is used because syncing and RocksDB's background threads do not show in the calling
// thread's CPU time.
BENCHMARK(BM_StoreZstd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreZstdDict)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RocksDBZstdDict)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  return bench::RunInterleaved(argc, argv, [] {
    const Corpus& c = Data();
    std::fprintf(stderr, "%zu records, %.1f MB raw (%.0f bytes each); dictionary %zu bytes\n",
                 c.keys.size(), static_cast<double>(c.rawBytes) / 1e6,
                 static_cast<double>(c.rawBytes) / static_cast<double>(c.keys.size()), Dict().size());
  });
}
