// List columns against DuckDB's LIST columns: job-like records with an
// integer list, a string list and a repeated expression go into a store
// (zstd, as a server table) whose sealed segments are converted with and
// without moved list bodies. Each repetition reads every block's list
// columns as ListColumn batches on one thread and sums the integer
// elements and counts the string elements, with the decompressed streams
// from a warm block cache and decompressed anew; DuckDB (its node API, one
// thread) runs list_sum and len over the same rows in its own file.
//
// Usage: list_cols_bench [--records=N] [--reps=R]
// Prints medians over R interleaved repetitions with the load average, the
// bytes on disk of both stores and DuckDB's file, and where each store's
// bytes go.
#include <sys/stat.h>
#include <zstd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "duckdb_peer.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/columnar/block_cache.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/list_col.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"

namespace {

namespace fs = std::filesystem;
using namespace rovel::collections;

// Make picks an entry with rng() % 4, so the number of names and that modulus have to change
// together.
const char* const kOwners[] = {"alice", "bob", "carol", "dave"};

// One record in two notations: text goes through the parser into the stores, json is the line
// DuckDB loads. Both must describe the same values, or the two sides would be timed on different
// data.
struct Row {
  std::string text, json;
};

// Builds row i from a generator seeded by i alone, so a row is the same whatever the record count
// or the order of calls. Each random value is drawn once and appended to both notations. Adding,
// removing or reordering a draw changes every value drawn after it in the row.
Row Make(std::uint64_t i) {
  // The product wraps modulo 2^64, which is defined for unsigned integers. Because the multiplier
  // is odd, different i still give different seeds.
  std::mt19937_64 rng(i * 0x9E3779B97F4A7C15ull + 76);
  const std::string owner = kOwners[rng() % 4];
  // Cpus is 1, 2, 4 or 8, and Memory a multiple of 512 from 512 to 32768.
  const std::int64_t cpus = 1 << (rng() % 4), mem = 512 * static_cast<std::int64_t>(1 + rng() % 64);
  std::string ints, hosts, jints, jhosts;
  // Between 2 and 6 integers and between 1 and 3 hosts, so neither list is ever empty.
  const int ni = 2 + static_cast<int>(rng() % 5), nh = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < ni; k++) {
    const std::string v = std::to_string(static_cast<std::int64_t>(rng() % 100000));
    ints += (k ? ", " : "") + v;
    jints += (k ? "," : "") + v;
  }
  for (int k = 0; k < nh; k++) {
    const std::string h = "node" + std::to_string(rng() % 200) + ".example.org";
    hosts += std::string(k ? ", " : "") + "\"" + h + "\"";
    jhosts += std::string(k ? "," : "") + "\"" + h + "\"";
  }
  // The store text takes this bare, as an expression, while the JSON wraps it in quotes as a
  // string. It holds no quote or backslash, so it needs no escaping there.
  const std::string req = "TARGET.Memory >= Memory && TARGET.Cpus >= Cpus";
  Row r;
  r.text = "[ Seq = " + std::to_string(i) + "; Owner = \"" + owner + "\"; Cpus = " + std::to_string(cpus) +
           "; Memory = " + std::to_string(mem) + "; Req = " + req + "; Ints = { " + ints + " }; Hosts = { " + hosts +
           " } ]";
  r.json = "{\"Seq\":" + std::to_string(i) + ",\"Owner\":\"" + owner + "\",\"Cpus\":" + std::to_string(cpus) +
           ",\"Memory\":" + std::to_string(mem) + ",\"Req\":\"" + req + "\",\"Ints\":[" + jints + "],\"Hosts\":[" +
           jhosts + "]}";
  return r;
}

// The options for writing a store and for reopening it, so both opens agree on everything but what
// the caller passes. Only the codec's pointer is kept here, so the codec has to outlive the
// collections opened with it.
Options StoreOptions(const std::string& dir, const Codec* codec, std::int64_t listMoves) {
  Options o;
  o.Dir = dir;
  o.Shards = 4;
  o.Codec = codec;
  o.ColBudget = 1 << 20;
  o.ListMoves = listMoves;
  return o;
}

// Sums allocated space rather than file length: st_blocks counts units of 512 bytes, so a file
// with 8 blocks adds 4096 bytes even if it holds 10, and holes in a sparse file add nothing. A
// file that cannot be stat'ed is left out.
std::uint64_t DiskBytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) n += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return n;
}

// The filled part of the segments, in contrast to DiskBytes, which also sees unused tails and
// sidecar files. Empty segment slots are skipped.
std::uint64_t UsedBytes(const Collection& c) {
  std::uint64_t all = 0;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    for (const auto& seg : c.shard(i).segs()) {
      if (seg != nullptr) all += seg->used();
    }
  }
  return all;
}

// Where a store's bytes go: record frames (their fixed part, keys, padding
// and bodies), columnar payload frames, other marker frames, the unused
// tails of segment files, and the sidecar files.
struct byteSplit {
  // All of these are bytes except frames and rawBodies, which count record frames. For record
  // frames, fixed, keys, pad and bodies add up to the frame lengths.
  std::uint64_t frames = 0, fixed = 0, keys = 0, pad = 0, bodies = 0, rawBodies = 0, payload = 0, other = 0,
                datFiles = 0, idxFiles = 0, otherFiles = 0;
  // The payloads' parts: record offsets, the bit strings, numeric columns,
  // strings and dictionaries, cold tails, list columns, remnant
  // dictionaries, metadata and what is left (schemas, names, headers).
  std::uint64_t offsets = 0, bits = 0, numbers = 0, strings = 0, cold = 0, lists = 0, remDicts = 0, meta = 0;
  // The list streams decompressed, and compressed again at zstd level 19.
  std::uint64_t listsPlain = 0, lists19 = 0;
};

// Walks the frames of each segment in file order and sorts them by their flags, then takes the
// columnar form of the same segment apart by stream, and last adds up the files in dir by
// extension. The frame figures are used bytes and the file figures allocated blocks, so the two
// need not add up to the same total.
byteSplit Split(const Collection& c, const fs::path& dir) {
  byteSplit b;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    for (const auto& seg : c.shard(i).segs()) {
      if (seg == nullptr) continue;
      const char* a = seg->data();
      const std::uint64_t used = seg->used();
      // The condition guarantees that a whole header lies within the used part before its length
      // and flags are loaded.
      for (std::uint64_t off = 0; off + kFrameHeader <= used;) {
        const std::uint32_t len = LoadU32(a + off + kOffFrameLen), flags = LoadU32(a + off + kOffFlags);
        // A zero length would keep off in place and loop forever, and a length past the used part
        // would lead to reads beyond it. Either one ends the walk of this segment. The sum is
        // taken in 64 bits, so it cannot wrap.
        if (len == 0 || off + len > used) break;
        // The whole mask has to be set; a frame with only some of its bits falls through to the
        // tests below.
        if ((flags & kFlagsColPayload) == kFlagsColPayload) {
          b.payload += len;
        } else if (flags & kFlagNotData) {
          b.other += len;
        } else {
          // The low bits of the flags carry the key length, and the body length is a 32-bit value
          // stored right after the key, so the key length has to be known first.
          const std::uint32_t key = flags & kKeyLenMask;
          const std::uint32_t body = LoadU32(a + off + kFrameHeader + key);
          b.frames++;
          b.fixed += kMinFrame;
          b.keys += key;
          b.bodies += body;
          if (flags & kFlagRaw) b.rawBodies++;
          // Padding is whatever the fixed part, key and body leave of the frame length.
          b.pad += len - kMinFrame - key - body;
        }
        off += len;
      }
      // A segment that was not converted has no form and adds only its frames.
      if (auto form = seg->colblk.load()) {
        b.offsets += form->offsB.size();
        for (const auto& blk : form->blocks) {
          b.bits += blk->bitsS.n;
          b.numbers += blk->hotColS.n + blk->coldNumCompS.n;
          b.strings += blk->strCompS.n + blk->strOffS.n + blk->strDictS.n + blk->strDictCompS.n + blk->strCodeCompS.n;
          b.cold += blk->coldCompS.n + blk->coldOffS.n;
          b.remDicts += blk->remDictCompS.n;
          b.meta += blk->zoneS.n + blk->escClassS.n + blk->escExcS.n + blk->escAbsentS.n;
          if (!blk->ext || blk->ext->listComp.empty()) continue;
          b.lists += blk->ext->listComp.size();
          // With no cache passed, the stream is decompressed for this call. The first test covers
          // a failed read, the second an empty pointer.
          if (auto plain = blk->stream(nullptr, kStreamList); plain && *plain) {
            const std::string& p = **plain;
            // ZSTD_compressBound gives the worst-case size, so the output cannot run out of room.
            std::string out(ZSTD_compressBound(p.size()), '\0');
            const std::size_t n = ZSTD_compress(out.data(), out.size(), p.data(), p.size(), 19);
            b.listsPlain += p.size();
            if (!ZSTD_isError(n)) b.lists19 += n;
          }
        }
      }
    }
  }
  // Allocated blocks, counted as in DiskBytes, but split into segments, sidecars and the rest.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (!e.is_regular_file() || ::stat(e.path().c_str(), &st) != 0) continue;
    const auto n = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const std::string ext = e.path().extension().string();
    (ext == ".dat" ? b.datFiles : ext == ".idx" ? b.idxFiles : b.otherFiles) += n;
  }
  return b;
}

// The division needs records above zero, which main checks before any work.
void PrintSplit(const char* name, const byteSplit& b, std::uint64_t records) {
  const double r = static_cast<double>(records);
  std::printf(
      "%s, bytes per record: record frames %.1f (fixed %.1f, key %.1f, padding %.1f, body %.1f; %llu of %llu raw), "
      "payloads %.1f, other frames %.1f; files: segments %.1f, sidecars %.1f, other %.1f\n",
      name, (b.fixed + b.keys + b.pad + b.bodies) / r, b.fixed / r, b.keys / r, b.pad / r, b.bodies / r,
      static_cast<unsigned long long>(b.rawBodies), static_cast<unsigned long long>(b.frames), b.payload / r,
      b.other / r, b.datFiles / r, b.idxFiles / r, b.otherFiles / r);
  // What the named parts do not cover is printed as the rest. The subtraction below is done in
  // double, since an unsigned one would wrap to a huge number if the parts exceeded the payload
  // frames.
  const std::uint64_t parts = b.offsets + b.bits + b.numbers + b.strings + b.cold + b.lists + b.remDicts + b.meta;
  std::printf(
      "  payload parts per record: offsets %.1f, bits %.1f, numbers %.1f, strings %.1f, cold tails %.1f, lists %.1f, "
      "remnant dictionaries %.1f, metadata %.1f, rest %.1f\n",
      b.offsets / r, b.bits / r, b.numbers / r, b.strings / r, b.cold / r, b.lists / r, b.remDicts / r, b.meta / r,
      (static_cast<double>(b.payload) - static_cast<double>(parts)) / r);
  std::printf("  list streams per record: %.1f plain, %.1f stored, %.1f at zstd level 19\n", b.listsPlain / r,
              b.lists / r, b.lists19 / r);
}

// unread counts both whole list streams that could not be had and single columns that could not be
// read as a batch; main accepts only zero.
struct listSums {
  std::int64_t sum = 0, strings = 0, rows = 0, blocks = 0, unread = 0;
};

// Every converted block's "Ints" and "Hosts" columns as ListColumn batches.
listSums ReadLists(const Collection& c, BlockCache* cache) {
  listSums s;
  // The names are resolved to intern ids once, so the loop over the blocks compares integers.
  const std::uint32_t ints = c.internTable().LookupID("Ints").first, hosts = c.internTable().LookupID("Hosts").first;
  // The scratch strings and the batch are reused from block to block, so their buffers need not be
  // allocated anew within the timed loop.
  std::vector<std::string> scratch;
  rovel::vm::ListColumn lc;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    for (const auto& seg : c.shard(i).segs()) {
      if (seg == nullptr) continue;
      auto form = seg->colblk.load();
      if (form == nullptr) continue;
      for (const auto& b : form->blocks) {
        s.blocks++;
        s.rows += b->n;
        // Such a block counts in blocks and rows but has no list columns to read. Lists missed
        // this way show up as totals that are too small in main.
        if (!b->ext) continue;
        auto stream = b->stream(cache, kStreamList);
        if (!stream) {
          s.unread++;
          continue;
        }
        for (std::size_t f = 0; f < b->ext->listIDs.size(); f++) {
          const std::uint32_t id = b->ext->listIDs[f];
          if (id != ints && id != hosts) continue;
          auto r = listColumn(*b, **stream, static_cast<int>(f), lc, scratch);
          // A batch with exceptions does not stand for all its rows, so it is counted as unread
          // instead of being summed in part.
          if (!r.ok || r.exceptions) {
            s.unread++;
            continue;
          }
          // The offsets are 32-bit values with one more entry than rows, and the last is the
          // number of elements in the batch. Two rows of 2 and 3 elements give 0, 2, 5: with N = 2
          // the read is at byte 8 and E is 5.
          std::uint32_t E = 0;
          std::memcpy(&E, lc.Offs.data() + 4 * static_cast<std::size_t>(lc.N), 4);
          if (id == ints) {
            // The elements of all rows lie one after the other, so the sum runs straight over them
            // without looking at row boundaries.
            const auto* p = reinterpret_cast<const std::int64_t*>(lc.Fixed.data());
            std::int64_t sum = 0;
            for (std::uint32_t k = 0; k < E; k++) sum += p[k];
            s.sum += sum;
          } else {
            // The offsets alone give the count; the bytes of the strings are not looked at.
            s.strings += E;
          }
        }
      }
    }
  }
  return s;
}

double Num(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 3);
}

}  // namespace

// Writes the same rows into two stores and a JSON file, converts and reopens the stores, measures
// their sizes, then times the list reads in turn with DuckDB. It returns 2 for unusable arguments
// and 1 for a failed step or wrong totals.
int main(int argc, char** argv) {
  std::uint64_t records = 5'000'000;
  int reps = 5;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.starts_with("--records=")) records = std::strtoull(a.c_str() + 10, nullptr, 10);
    if (a.starts_with("--reps=")) reps = std::atoi(a.c_str() + 7);
  }
  // Text that is not a number parses as 0 and is turned away here too. The medians need at least
  // one repetition and the per-record figures at least one record.
  if (reps < 1 || records == 0) return 2;
  (void)colSealConverted();
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps runs that share a temporary directory apart.
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / ("list_cols_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // Declared before the stores, and so destroyed after them, because their options hold a plain
  // pointer to it.
  auto codec = NewZSTDCodec("");
  if (!codec) return 1;

  // Two stores of the same rows, converted with and without moved lists.
  std::int64_t wantSum = 0, wantStrings = 0;
  const fs::path moved = root / "moved", kept = root / "kept";
  std::vector<std::unique_ptr<Collection>> stores;
  {
    // The block around this stream closes it at its end, which flushes the rows before DuckDB
    // reads the file.
    std::ofstream json(root / "rows.json");
    std::vector<std::unique_ptr<Collection>> open;
    // 0 moves list bodies into columns and -1 keeps them in the remnants. The order matters later:
    // stores[0] is the moved one.
    for (const auto& [dir, lm] : {std::pair{moved, std::int64_t{0}}, std::pair{kept, std::int64_t{-1}}}) {
      auto c = Open(StoreOptions(dir.string(), codec->get(), lm), base::PosixFs());
      if (!c) return 1;
      open.push_back(std::move(*c));
    }
    std::vector<AdUpdate> batch;
    for (std::uint64_t i = 0; i < records; i++) {
      Row r = Make(i);
      json << r.json << "\n";
      auto ad = rovel::parser::ParseRovel(r.text);
      if (!ad) return 1;
      for (const auto& e : (*ad)->Attributes) {
        if (e->Name == "Ints" || e->Name == "Hosts") {
          // The casts rely on Make writing both attributes as list literals and the integers as
          // plain non-negative literals. The totals come from the parsed record, so they check the
          // reads against what the stores were given.
          const auto* l = static_cast<const rovel::ast::ListLiteral*>(e->Value.get());
          for (const auto& x : l->Elements) {
            if (e->Name == "Ints") wantSum += static_cast<const rovel::ast::IntegerLiteral*>(x.get())->Value;
            else wantStrings++;
          }
        }
      }
      // The key holds the row number, so no update replaces an earlier row.
      batch.push_back({"job" + std::to_string(i), *ad});
      // The second condition sends the last, partly filled batch: 25,000 records go out as 10,000,
      // 10,000 and 5,000.
      if (batch.size() == 10'000 || i + 1 == records) {
        for (auto& c : open) {
          if (!c->Update(batch)) return 1;
        }
        batch.clear();
      }
    }
    for (auto& c : open) {
      // Every row in a sealed segment, so that every row converts.
      for (std::size_t i = 0; i < c->shardCount(); i++) {
        Shard& sh = c->shard(i);
        // closeActiveLocked needs the shard's write lock, so it sits between taking and returning
        // it.
        auto t = sh.lockWrite();
        sh.closeActiveLocked();
        sh.unlockWrite(t);
      }
      // The schema is built from records already stored, so this follows the load and precedes the
      // conversion.
      if (!c->BuildAndEnableSchemaScan(kSchemaSamplesDefault, 8)) return 1;
      // One pass may not convert everything, so passes repeat until one reports nothing converted.
      while (c->ColumnarizeSealed() > 0) {
      }
      if (!c->Close()) return 1;
    }
  }
  // The timed stores are opened from their files, with the same list setting they were written
  // with, and take up the schema saved there instead of building one.
  for (const auto& dir : {moved, kept}) {
    auto c = Open(StoreOptions(dir.string(), codec->get(), dir == moved ? 0 : -1), base::PosixFs());
    if (!c) return 1;
    c->get()->adoptPersistedSchemaScan();
    stores.push_back(std::move(*c));
  }
  const std::uint64_t movedDisk = DiskBytes(moved), keptDisk = DiskBytes(kept);
  const std::uint64_t movedUsed = UsedBytes(*stores[0]), keptUsed = UsedBytes(*stores[1]);
  const byteSplit movedSplit = Split(*stores[0], moved), keptSplit = Split(*stores[1], kept);

  // A budget of 4 GiB. The shift is done in 64 bits because the value does not fit a 32-bit int.
  auto cache = BlockCache::New(std::int64_t{4} << 30);
  if (!cache) return 1;
  std::vector<double> warm, cold, loads, duckSum, duckLen;
  std::uint64_t duckBytes = 0;
  bool duck = true;
  listSums got;
  for (int rep = 0; rep < reps; rep++) {
    loads.push_back(bench::loadAverage());
    (void)ReadLists(*stores[0], cache->get());  // warms the cache
    warm.push_back(bench::timeMs([&] { got = ReadLists(*stores[0], cache->get()); }));
    // Without a cache each list stream is decompressed again within the timed part.
    cold.push_back(bench::timeMs([&] { got = ReadLists(*stores[0], nullptr); }));
    // got holds the uncached pass by now. A mismatch with the totals taken while loading ends the
    // run before any summary is printed.
    if (got.sum != wantSum || got.strings != wantStrings || got.unread != 0) {
      std::fprintf(stderr, "lists read %lld / %lld (want %lld / %lld), %lld unread, %lld rows\n",
                   static_cast<long long>(got.sum), static_cast<long long>(got.strings),
                   static_cast<long long>(wantSum), static_cast<long long>(wantStrings),
                   static_cast<long long>(got.unread), static_cast<long long>(got.rows));
      return 1;
    }
    if (duck) {
      // A fresh directory for each repetition, so the size taken below covers only the database
      // this run wrote.
      const fs::path dd = root / "duck";
      fs::remove_all(dd);
      fs::create_directories(dd);
      std::string json;
      // On failure the output string is printed as the reason, and duck stays false, so later
      // repetitions do not try again.
      duck = bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "list_cols_duckdb.mjs", dd.string(),
                                    (root / "rows.json").string() + " " + (dd / "jobs.duckdb").string() + " 5", &json);
      if (duck) {
        duckSum.push_back(bench::duckMs(json, "sum"));
        duckLen.push_back(bench::duckMs(json, "len"));
        duckBytes = DiskBytes(dd);
      } else {
        std::printf("DuckDB skipped: %s\n", json.c_str());
      }
    }
    // The pointer from c_str() refers to a temporary string, which lives until the whole printf
    // call is done.
    std::printf("rep %d: lists warm %.1f ms, cold %.1f ms%s, load %.1f\n", rep, warm.back(), cold.back(),
                duck && !duckSum.empty()
                    ? (", DuckDB list_sum " + std::to_string(duckSum.back()) + " ms, len " + std::to_string(duckLen.back()) + " ms").c_str()
                    : "",
                loads.back());
    std::fflush(stdout);
  }
  std::printf("\nrecords %llu, %lld blocks; medians of %d repetitions, load %.1f to %.1f\n",
              static_cast<unsigned long long>(records), static_cast<long long>(got.blocks), reps,
              *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()));
  std::printf("list reads (both columns, one thread): %.1f ms with the streams cached, %.1f ms decompressing\n",
              bench::median(warm), bench::median(cold));
  if (!duckSum.empty()) {
    // Our pass reads both columns at once, so it is compared with the sum of the two DuckDB
    // medians. With 12 ms and 8 ms there and 30 ms here the ratio is 1.50x; above 1 means ours
    // took longer.
    const double d = bench::median(duckSum) + bench::median(duckLen);
    std::printf("DuckDB list_sum + len: %.1f ms (%.1f + %.1f); ours / DuckDB: %.2fx cached, %.2fx decompressing\n", d,
                bench::median(duckSum), bench::median(duckLen), bench::median(warm) / d, bench::median(cold) / d);
  }
  std::printf("bytes on disk: moved lists %.1f MB (segments %.1f MB), lists kept in remnants %.1f MB (segments %.1f MB)\n",
              movedDisk / 1e6, movedUsed / 1e6, keptDisk / 1e6, keptUsed / 1e6);
  // Still zero if DuckDB never ran, and then there is nothing to divide by.
  if (duckBytes > 0)
    std::printf("DuckDB file %.1f MB; moved / DuckDB %.2fx, kept / DuckDB %.2fx (goal at most 1.1x)\n", duckBytes / 1e6,
                static_cast<double>(movedDisk) / duckBytes, static_cast<double>(keptDisk) / duckBytes);
  PrintSplit("moved lists", movedSplit, records);
  PrintSplit("lists kept", keptSplit, records);
  // The stores are closed before their directory is deleted.
  for (auto& c : stores) (void)c->Close();
  fs::remove_all(root);
  return 0;
}
