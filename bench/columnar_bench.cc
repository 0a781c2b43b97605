// Columnar blocks against DuckDB and the memory limit: cuts job-like records
// into blocks and one payload, sums a numeric column through loadIntBatch,
// counts a string by its dictionary codes, prunes a string probe by block
// dictionaries and reassembles every record; DuckDB (its node API, one
// thread) answers the same sum and count over the same rows from its own
// database file, and a memcpy of the column gives the limit.
//
// Usage: columnar_bench [--records=N] [--reps=R]
// Prints medians over R runs of each measurement, interleaved, with the load
// average; DuckDB is skipped with a note when node or the package is missing
// (scripts/install-deps --bench installs it into build/node).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "duckdb_peer.h"

using namespace rovel::collections;

namespace {

using clk = std::chrono::steady_clock;

double secondsSince(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

// Takes the samples by value, so sorting leaves the caller's vector alone. An even count gives the
// upper of the two middle values: {1, 2, 3, 4} gives 3. The vector must not be empty; main
// guarantees this by raising reps to at least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns -1 when getloadavg yields no sample, so a negative load in the output means unknown.
double loadAvg() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

std::string uv(std::uint64_t v) {
  std::string s;
  rovel::wire::internal::AppendUvarint(s, v);
  return s;
}
// The value is zigzag coded before the varint, which keeps small negative numbers short: 5 becomes
// 10 and -1 becomes 1. The unsigned cast lets the left shift work on negative input.
std::string nInt(std::int64_t v) {
  return std::string(1, '\x04') + uv((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}
std::string nStr(std::string_view t) { return std::string(1, '\x06') + uv(t.size()) + std::string(t); }
// Copies the eight bytes of the double as they lie in memory, so the node has the host's byte
// order.
std::string nReal(double d) {
  std::string s(1, '\x05');
  s.append(reinterpret_cast<const char*>(&d), 8);
  return s;
}
// The value is in the tag byte itself; no payload follows.
std::string nBool(bool b) { return std::string(1, b ? '\x03' : '\x02'); }

// Parallel vectors: index i is the same record in each of them. memory and owner keep the
// generated values outside the encoded records, and main computes the expected sum and count from
// them.
struct corpus {
  std::vector<std::string> recs;      // whole records, interned ids
  std::vector<std::string> remnants;  // what a converted record keeps: its key
  std::vector<std::int64_t> memory;
  std::vector<std::string> owner;
  std::vector<std::string> rows;  // the same records as CSV lines, all columns
};

// The probes in main depend on this list: "carol" must be in it for the count, and "zed" must be
// absent so that every block can be pruned. Six distinct owners also fit dictionary codes of one
// byte, the width the count loop insists on.
const char* kOwners[] = {"alice", "bob", "carol", "dave", "erin", "frank"};

// The generator has a fixed seed, so the same n gives the same records in each run. A braced list
// is evaluated left to right, so adding, removing or moving a draw changes the values that come
// after it.
corpus makeCorpus(std::size_t n, rovel::wire::InternTable& t) {
  std::mt19937_64 rng(42);
  const auto id = [&t](const char* name) { return t.Intern(name); };
  const std::uint32_t key = id("Key"), cluster = id("ClusterId"), proc = id("ProcId"), owner = id("Owner"),
                      status = id("JobStatus"), cpus = id("RequestCpus"), mem = id("RequestMemory"),
                      disk = id("RequestDisk"), image = id("ImageSize"), wall = id("RemoteWallClockTime"),
                      starts = id("NumJobStarts"), exitc = id("ExitCode"), qdate = id("QDate"),
                      univ = id("JobUniverse"), cmd = id("Cmd"), iwd = id("Iwd"), site = id("Site"),
                      notify = id("WantNotification"), reqs = id("Requirements");
  corpus c;
  c.recs.reserve(n);
  for (std::size_t i = 0; i < n; i++) {
    const char* o = kOwners[rng() % 6];
    // A power of two from 128 (shift 0) to 65536 (shift 9). The top value needs more than two
    // bytes, which the 4-byte RequestMemory column has.
    const std::int64_t m = 128 << (rng() % 10);
    // The order here is also the CSV column order and must match the header written in duckdb().
    // Four consecutive records share a cluster: i = 5 gets ClusterId 2 and ProcId 1.
    std::vector<std::pair<std::uint32_t, std::string>> a = {
        {cluster, nInt(static_cast<std::int64_t>(1 + i / 4))},
        {proc, nInt(static_cast<std::int64_t>(i % 4))},
        {owner, nStr(o)},
        {status, nInt(static_cast<std::int64_t>(1 + rng() % 7))},
        {cpus, nInt(static_cast<std::int64_t>(1 << (rng() % 4)))},
        {mem, nInt(m)},
        {disk, nInt(static_cast<std::int64_t>(rng() % 50'000'000))},
        {image, nInt(static_cast<std::int64_t>(rng() % 4'000'000))},
        {wall, nReal(static_cast<double>(rng() % 864000) / 10)},
        {starts, nInt(static_cast<std::int64_t>(rng() % 3))},
        {exitc, nInt(static_cast<std::int64_t>(rng() % 5 == 0 ? 1 : 0))},
        {qdate, nInt(1'700'000'000 + static_cast<std::int64_t>(i))},
        {univ, nInt(5)},
        {cmd, nStr(std::string("/home/") + o + "/bin/analyze_" + std::to_string(rng() % 99) + ".sh")},
        {iwd, nStr(std::string("/home/") + o + "/runs/" + std::to_string(i % 1000))},
        {site, nStr(rng() % 2 ? "submit01.example.org" : "submit02.example.org")},
        {notify, nBool(rng() & 1)},
        // (TARGET.Memory >= RequestMemory): an expression, held in the cold tail.
        {reqs, std::string("\x08\x05", 2) + std::string("\x07\x02", 2) + uv(id("Memory")) +
                   std::string("\x07\x00", 2) + uv(mem)},
    };
    // The two zero bytes are pushed one by one because building a string from a plain literal
    // stops at the first NUL.
    std::string r = "\xCA\x01";
    r.push_back('\0');
    r.push_back('\0');
    // The count covers the 18 attributes in a plus Key, which is written first, so it is 19.
    r += uv(a.size() + 1);
    r += uv(key) + nStr("job" + std::to_string(i));
    for (auto& [k, v] : a) r += uv(k) + v;
    c.recs.push_back(std::move(r));
    // Same header as the whole record but with a count of 1, so the remnant is itself a
    // well-formed record that spliceInto can extend.
    std::string rem = "\xCA\x01";
    rem.push_back('\0');
    rem.push_back('\0');
    rem += uv(1) + uv(key) + nStr("job" + std::to_string(i));
    c.remnants.push_back(std::move(rem));
    c.memory.push_back(m);
    c.owner.emplace_back(o);
    {
      // Decode the scalars back from the nodes, so the CSV holds the same values.
      std::string line = "job" + std::to_string(i);
      for (auto& [k, v] : a) {
        line += ',';
        auto lit = rovel::wire::LiteralValue(v);
        // The expression is tested first and lit is dereferenced only after the null check, so a
        // node that is not a literal also falls back to the fixed text. That text is quoted; the
        // plain strings further down are not, as none of the generated ones holds a comma or a
        // quote.
        if (k == reqs || !lit) {
          line += "\"TARGET.Memory >= RequestMemory\"";
        } else if (lit->Kind == rovel::wire::kLitInt) {
          line += std::to_string(lit->Int);
        } else if (lit->Kind == rovel::wire::kLitReal) {
          // Wall clock values are whole tenths up to 86399.9, so one decimal keeps them and 32
          // bytes are ample.
          char nb[32];
          std::snprintf(nb, sizeof nb, "%.1f", lit->Real);
          line += nb;
        } else if (lit->Kind == rovel::wire::kLitBool) {
          line += lit->Bool ? "true" : "false";
        } else {
          line += lit->Str;
        }
      }
      c.rows.push_back(std::move(line));
    }
  }
  return c;
}

// Runs the DuckDB side; false with a note when it cannot.
bool duckdb(const std::string& dir, const corpus& c, int reps, std::string* json) {
  // Leaves before the CSV is written and with json untouched; main takes an empty json to mean
  // that node or the package is missing.
  if (bench::findNodeDir().empty()) return false;
  const std::string csv = dir + "/rows.csv";
  {
    // The enclosing scope closes the stream, and so flushes the rows, before the script is started
    // on the file.
    std::ofstream f(csv);
    f << "Key,ClusterId,ProcId,Owner,JobStatus,RequestCpus,RequestMemory,RequestDisk,ImageSize,"
         "RemoteWallClockTime,NumJobStarts,ExitCode,QDate,JobUniverse,Cmd,Iwd,Site,WantNotification,"
         "Requirements\n";
    for (const auto& row : c.rows) f << row << '\n';
  }
  return bench::runDuckdbScript(VELMAR_BENCH_SOURCE_DIR, "columnar_duckdb.mjs", dir,
                                csv + " " + dir + "/jobs.duckdb " + std::to_string(reps), json);
}

}  // namespace

// Builds the blocks and payload once, then times seven measurements per repetition against them.
// Answers are checked before any of these timings is printed, and DuckDB runs last, so the early
// error returns come before the temporary directory exists.
int main(int argc, char** argv) {
  std::size_t n = 2'000'000;
  int reps = 5;
  for (int i = 1; i < argc; i++) {
    // Text that is not a number parses as 0 and is raised to 1, which keeps the divisions by n
    // valid. The same floor on reps gives median at least one sample.
    if (std::strncmp(argv[i], "--records=", 10) == 0) n = std::max<std::size_t>(1, std::strtoull(argv[i] + 10, nullptr, 10));
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
  }
  auto t = rovel::wire::NewInternTable();
  std::printf("columnar_bench: %zu records, %d repetitions, load %.2f\n", n, reps, loadAvg());
  corpus c = makeCorpus(n, *t);
  auto zstd = NewZSTDCodec({});
  if (!zstd) return 1;
  // Interning a name again gives the id it got in makeCorpus, which is how the schema's fields
  // match the attributes in the records.
  const auto fid = [&t](const char* name) { return t->Intern(name); };
  std::vector<adField> fields;
  const auto add = [&](const char* name, std::uint8_t kind, std::uint8_t width, bool uns) {
    adField f;
    f.id = fid(name);
    f.kind = kind;
    f.width = width;
    f.isUnsigned = uns;
    fields.push_back(f);
  };
  // Each width must hold the range makeCorpus generates: ProcId is 0 to 3 and fits one byte, while
  // QDate starts at 1,700,000,000 and needs four unsigned ones. Key and Requirements are left out
  // of the schema on purpose: the remnant keeps the first and the cold tail the second.
  add("ClusterId", kFieldInt, 4, true);
  add("ProcId", kFieldInt, 1, true);
  add("JobStatus", kFieldInt, 1, true);
  add("RequestCpus", kFieldInt, 1, true);
  add("RequestMemory", kFieldInt, 4, true);
  add("RequestDisk", kFieldInt, 4, true);
  add("ImageSize", kFieldInt, 4, true);
  add("RemoteWallClockTime", kFieldReal, 8, false);
  add("NumJobStarts", kFieldInt, 1, true);
  add("ExitCode", kFieldInt, 1, true);
  add("QDate", kFieldInt, 4, true);
  add("JobUniverse", kFieldInt, 1, true);
  add("WantNotification", kFieldBool, 0, false);
  add("Owner", kFieldString, 0, false);
  add("Cmd", kFieldString, 0, false);
  add("Iwd", kFieldString, 0, false);
  add("Site", kFieldString, 0, false);
  auto schema = std::make_shared<const adSchema>(layoutStoredSchema(fields));
  // Fields are looked up by id after the layout step instead of by their place in the add calls,
  // because these numbers index schema->fields.
  const int memField = schema->byID(fid("RequestMemory"));
  const int ownerField = schema->byID(fid("Owner"));
  colBuildOptions o;
  o.schema = schema;
  o.hot = {memField, schema->byID(fid("QDate"))};
  o.grouping = {131072, 8192};
  // The builder leaves out what the remnant keeps.
  const std::uint32_t keyID = fid("Key");
  // Rewrites a record without its Key. The attribute count precedes the attributes, so they are
  // gathered in body first; a corpus record goes from 19 to 18. The returned view points into buf
  // and is valid until buf is changed again.
  o.toInterned = [keyID](std::string& buf, std::string_view rec) -> std::optional<std::string_view> {
    buf.assign("\xCA\x01\x00\x00", 4);
    std::string body;
    std::uint64_t count = 0;
    (void)rovel::wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view node) {
      if (id == keyID) return true;
      body += uv(id);
      body += node;
      count++;
      return true;
    });
    buf += uv(count) + body;
    return std::string_view(buf);
  };
  auto t0 = clk::now();
  colBuild b(zstd->get(), o);
  // The first argument rises by 8 per record and stays within 32 bits while n is at most
  // 536,870,912. Feeding in index order makes row i of the segment record i, which the splice with
  // remnants[i] depends on.
  for (std::size_t i = 0; i < n; i++) b.feed(static_cast<std::uint32_t>(i * 8), c.recs[i]);
  colSegment seg = makeColSegment(b.finish(), {});
  const double buildS = secondsSince(t0);
  // Holds the intern table by reference, so t must outlive both this function and the copy stored
  // in nat.
  const colNamer nameOf = [&t](std::uint32_t id) -> std::optional<std::string_view> {
    auto [nm, ok] = t->Name(id);
    return ok ? std::optional<std::string_view>(nm) : std::nullopt;
  };
  t0 = clk::now();
  const std::string payload = marshalColPayload(seg, nameOf);
  const double marshalS = secondsSince(t0);
  // Total length of the stored records; it is printed here and later serves as the expected length
  // of all reassembled ones.
  std::size_t stored = 0;
  for (const auto& r : c.recs) stored += r.size();
  std::printf("build: %.3f s (%.0f records/s), %zu blocks; payload %zu bytes (%.1f per record) in %.3f s; "
              "records as stored %zu bytes\n",
              buildS, n / buildS, seg.blocks.size(), payload.size(), double(payload.size()) / n, marshalS, stored);

  {
    // Where the payload's bytes go, by stream, over all blocks.
    struct part {
      const char* name;
      // A pointer to member, so one loop can add up any of the streams: (*blk.*pt.span).n is the
      // length of that span in the block.
      colSpan columnarBlock::*span;
    };
    const part parts[] = {{"bits", &columnarBlock::bitsS},          {"hot columns", &columnarBlock::hotColS},
                          {"cold numbers", &columnarBlock::coldNumCompS}, {"strings", &columnarBlock::strCompS},
                          {"cold tails", &columnarBlock::coldCompS},   {"string offsets", &columnarBlock::strOffS},
                          {"cold offsets", &columnarBlock::coldOffS},  {"dictionary entries", &columnarBlock::strDictCompS},
                          {"dictionary codes", &columnarBlock::strCodeCompS}};
    std::printf("payload bytes per record by stream:");
    std::size_t streams = 0;
    for (const part& pt : parts) {
      std::size_t sum = 0;
      for (const auto& blk : seg.blocks) sum += (*blk.*pt.span).n;
      streams += sum;
      std::printf(" %s %.2f,", pt.name, double(sum) / n);
    }
    // The rest is what remains of the payload after the listed streams and the record offsets, so
    // a stream missing from parts would be counted here.
    std::printf(" record offsets %.2f, the rest (tables, framing) %.2f\n", double(seg.offsB.size()) / n,
                double(payload.size() - streams - seg.offsB.size()) / n);
  }
  auto cache = BlockCache::New(std::int64_t{4} << 30);
  colNative nat;
  nat.seg = seg;
  nat.nameOf = nameOf;
  nat.cache = cache ? cache->get() : nullptr;
  // Called once seg is set and before the first spliceInto.
  nat.indexBlocks();

  std::vector<double> sumS, memcpyS, countS, pruneS, reassS, copyS, zstdS;
  // buf and raw hold one block at a time: kColMaxRows rows of eight bytes, the widest column in
  // the schema. They are allocated here so that their allocation is not timed.
  std::vector<std::int64_t> buf(kColMaxRows);
  std::vector<char> raw(kColMaxRows * 8);
  // Results live outside the loop so they can be checked at the end; each repetition overwrites
  // them. Using them afterwards also keeps the compiler from dropping the measured work.
  std::int64_t sum = 0, count = 0;
  std::size_t pruned = 0, reassBytes = 0;
  // Stored records compressed the way a zstd store keeps them.
  std::vector<std::string> zrecs;
  zrecs.reserve(n);
  for (const auto& r : c.recs) {
    // Each record is compressed on its own, since case 6 reads them back one by one.
    std::string z;
    (*zstd)->Compress(z, r);
    zrecs.push_back(std::move(z));
  }
  for (int rep = 0; rep < reps; rep++) {
    // The measurements of one repetition run in a shuffled order.
    std::vector<int> order = {0, 1, 2, 3, 4, 5, 6};
    // Seeding with the repetition number gives the same sequence of orders in each run, while slow
    // drift or a warm cache does not always favour the same measurement.
    std::shuffle(order.begin(), order.end(), std::mt19937(rep));
    for (int m : order) {
      // One start time serves all cases. Each case records its time before its local buffers are
      // destroyed, so freeing them is not counted.
      t0 = clk::now();
      switch (m) {
        case 0: {
          std::int64_t s = 0;
          for (const auto& blk : seg.blocks) {
            // Decodes the block's column into 64-bit integers, which the next loop adds up. A
            // block that cannot be read this way ends the program, as a partial sum would make the
            // timing meaningless.
            if (!blk->loadIntBatch(memField, nullptr, buf.data())) return 1;
            for (int r = 0; r < blk->n; r++) s += buf[r];
          }
          sum = s;
          sumS.push_back(secondsSince(t0));
          break;
        }
        case 1: {
          std::size_t moved = 0;
          for (const auto& blk : seg.blocks) {
            BlockCache::Bytes hold;
            auto col = blk->rawColumn(memField, nullptr, &hold);
            std::memcpy(raw.data(), col->data(), col->size());
            // Reading one byte of each copy, and printing below depending on the total, gives the
            // memcpy a visible effect so it cannot be optimized away.
            moved += static_cast<unsigned char>(raw[col->size() / 2]);
          }
          memcpyS.push_back(secondsSince(t0));
          if (moved == 1) std::printf(" ");
          break;
        }
        case 2: {
          std::int64_t k = 0;
          std::vector<std::string_view> scratch;
          for (const auto& blk : seg.blocks) {
            BlockCache::Bytes he, hc;
            auto range = blk->dictRange(ownerField, "carol", nat.cache, scratch, &he);
            auto codes = blk->dictCodes(ownerField, nat.cache, &hc);
            // The loop below reads one byte per code, so any other code width has to stop the run
            // here.
            if (!range || !codes || codes->second != 1) return 1;
            for (unsigned char code : codes->first) {
              // The range is half open and only narrows the candidates; an entry counts if it is
              // exactly "carol". With "carol" at entry 2 and a range of 2 to 3, each code equal to
              // 2 adds one.
              for (int e = range->first; e < range->second; e++) {
                if (scratch[e] == "carol" && code == e) k++;
              }
            }
          }
          count = k;
          countS.push_back(secondsSince(t0));
          break;
        }
        case 3: {
          std::size_t p = 0;
          std::vector<std::string_view> scratch;
          // No record has this owner, so each block's dictionary can rule the probe out, and the
          // final check expects pruned to equal the number of blocks.
          const std::vector<strProbe> probes = {strProbe{ownerField, "==", {"zed"}}};
          for (const auto& blk : seg.blocks) p += blk->dictPrunes(probes, nat.cache, scratch);
          pruned = p;
          pruneS.push_back(secondsSince(t0));
          break;
        }
        case 4: {
          // Into one reused buffer, as a read of stored records does.
          std::string scratch;
          std::size_t bytes = 0;
          for (std::size_t i = 0; i < n; i++) {
            // Joins the Key from remnant i with row i of the blocks. Adding up the lengths gives
            // the figure compared with stored.
            if (!nat.spliceInto(c.remnants[i], static_cast<int>(i), scratch)) return 1;
            bytes += scratch.size();
          }
          reassS.push_back(secondsSince(t0));
          reassBytes = bytes;
          break;
        }
        case 5: {
          std::string scratch;
          std::size_t bytes = 0;
          for (std::size_t i = 0; i < n; i++) {
            auto body = IdentityCodec()->Decompress(scratch, c.recs[i]);
            // The explicit assign makes sure the bytes are really copied, which is the cost this
            // case stands for.
            scratch.assign(*body);
            bytes += scratch.size();
          }
          copyS.push_back(secondsSince(t0));
          break;
        }
        case 6: {
          std::string scratch;
          for (std::size_t i = 0; i < n; i++) {
            auto body = (*zstd)->Decompress(scratch, zrecs[i]);
            if (!body) return 1;
          }
          zstdS.push_back(secondsSince(t0));
          break;
        }
      }
    }
  }
  // The expected answers come from the generator's own values and not from the blocks, so an
  // encoding error cannot hide in both sides of the comparison.
  std::int64_t wantSum = 0, wantCount = 0;
  for (std::size_t i = 0; i < n; i++) {
    wantSum += c.memory[i];
    wantCount += c.owner[i] == "carol";
  }
  // Reassembled records hold the attributes of the stored ones, in another
  // order, so they are as long.
  if (sum != wantSum || count != wantCount || pruned != seg.blocks.size() || reassBytes != stored) {
    std::printf("columnar_bench: wrong answers: sum %lld/%lld, count %lld/%lld, pruned %zu/%zu, "
                "reassembled bytes %zu/%zu\n",
                static_cast<long long>(sum), static_cast<long long>(wantSum), static_cast<long long>(count),
                static_cast<long long>(wantCount), pruned, seg.blocks.size(), reassBytes, stored);
    return 1;
  }
  // Bytes of the column at its stored width: 2,000,000 records of 4 bytes are 8 MB.
  const double colBytes = double(n) * schema->fields[memField].width;
  std::printf("sum of RequestMemory (loadIntBatch, 1 thread): %.2f ms, %.0f Mrows/s\n", median(sumS) * 1e3,
              n / median(sumS) / 1e6);
  // The ratio is one of speeds, so the times are swapped: a memcpy of 1 ms and a sum of 2 ms give
  // 0.50, and 1 would mean summing at memory speed.
  std::printf("memcpy of the column (%.1f MB): %.2f ms, %.0f Mrows/s; sum / memcpy = %.2f\n", colBytes / 1e6,
              median(memcpyS) * 1e3, n / median(memcpyS) / 1e6, median(memcpyS) / median(sumS));
  std::printf("count Owner == \"carol\" by dictionary codes: %.2f ms\n", median(countS) * 1e3);
  std::printf("dictionary pruning of Owner == \"zed\": %zu of %zu blocks pruned in %.3f ms\n", pruned,
              seg.blocks.size(), median(pruneS) * 1e3);
  // These ratios run the same way: above 1 means reassembly took less time than the other read.
  std::printf("reassemble every record: %.3f s (%.0f records/s); read stored records: copy %.3f s, "
              "zstd %.3f s; reassembly / copy = %.2f, / zstd = %.2f\n",
              median(reassS), n / median(reassS), median(copyS), median(zstdS), median(copyS) / median(reassS),
              median(zstdS) / median(reassS));

  // Must be a writable array, because mkdtemp replaces the X's in place; dir then points into it.
  char tmpl[] = "/tmp/columnar_bench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  std::string json;
  // The null test comes first because dir is turned into a std::string for the call.
  if (dir == nullptr || !duckdb(dir, c, reps, &json)) {
    std::printf("duckdb: not run (%s)\n", json.empty() ? "node or @duckdb/node-api missing" : json.c_str());
  } else {
    std::printf("duckdb (1 thread): %s", json.c_str());
    // Finds a number by text search instead of parsing the JSON. The key is passed with its
    // quotes, and the extra 1 skips the colon: in "sumMs":12.5 reading starts at 12.5. A missing
    // key gives 0.
    auto num = [&json](const char* k) {
      auto p = json.find(k);
      return p == std::string::npos ? 0.0 : std::atof(json.c_str() + p + std::strlen(k) + 1);
    };
    // The script's times are in milliseconds and ours in seconds, hence the division; the file
    // size is used as it is.
    const double dSum = num("\"sumMs\"") / 1e3, dCount = num("\"countMs\"") / 1e3, dFile = num("\"fileBytes\"");
    std::printf("ratios: sum duckdb/ours = %.2f, count duckdb/ours = %.2f, payload/duckdb file = %.2f\n",
                dSum / median(sumS), dCount / median(countS), payload.size() / dFile);
  }
  // Removes the CSV and the database file whether or not DuckDB ran.
  if (dir != nullptr) std::filesystem::remove_all(dir);
  std::printf("load %.2f\n", loadAvg());
  return 0;
}
