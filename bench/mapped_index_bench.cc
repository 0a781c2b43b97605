// Mapped against in-memory attribute indexes of sealed segments, in process:
// 1,000,000 job-like records (four categorical attributes: Owner, Site, Arch,
// State; three numeric: RequestMemory, Cpus, QDate; one composite:
// Owner+State) in 16 memory segments of the store's frame format.
// - BM_Rebuild: every segment's postings built from its records (what an
//   open without sidecars would cost before the first indexed answer);
// - BM_OpenMapped: every segment's attribute section checked (CRC-32C) and
//   parsed, plus the first answer of the eq query (what an open with
//   sidecars costs; the section bytes stand for the mapped files);
// - BM_Mem/<query>, BM_Mapped/<query>: the candidate sets of one query over
//   the 16 segments, from the in-memory indexes and from the sections with
//   the decoded-bitmap cache warm;
// - BM_MappedCold/<query>: the same with a cache too small to keep anything,
//   so every bitmap is decoded again (the unflattering case).
// `--records=N` sets a smaller count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/attr_section.h"
#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/parser/parser.h"

namespace {

namespace col = rovel::collections;

// Must be final before Prepare runs: it sizes the segments and the wide QDate range, and
// BM_Rebuild reads it again for its rate.
size_t gRecords = 1'000'000;
constexpr size_t kSegments = 16;
// Prepare picks from these two arrays with rng() % 4 and rng() % 5, so a change in either length
// needs the matching modulus changed too.
const char* const kArch[] = {"X86_64", "ARM64", "PPC64LE", "X86_64_V3"};
const char* const kState[] = {"Idle", "Running", "Held", "Completed", "Removed"};

// The name becomes the suffix of the benchmark names, as in BM_Mem/eq; the probes go to
// candidateOffsets together, as one query.
struct query {
  std::string name;
  col::probeList probes;
};

// Members are destroyed in reverse order: the parsed indexes go before the section bytes they came
// from, and the intern table, whose ids the spec and the encoded records use, goes last.
struct Fixture {
  rovel::wire::InternTable intern;
  col::indexSpec spec;
  std::vector<std::shared_ptr<col::Segment>> segs;
  std::vector<std::unique_ptr<col::segIndex>> mem;
  std::vector<std::string> sections;
  std::vector<std::unique_ptr<col::mmapSegIndex>> mapped;
  std::vector<query> queries;
};

std::unique_ptr<Fixture> gFixture;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mapped_index_bench: %s\n", what);
  std::exit(1);
}

// Sets cat and fills svals; Num leaves cat at its default and fills fvals instead.
col::usableProbe Cat(std::uint32_t id, std::string op, std::vector<std::string> v) {
  col::usableProbe p;
  p.attrID = id;
  p.cat = true;
  p.op = std::move(op);
  p.svals = std::move(v);
  return p;
}

col::usableProbe Num(std::uint32_t id, std::string op, std::vector<double> v) {
  col::usableProbe p;
  p.attrID = id;
  p.op = std::move(op);
  p.fvals = std::move(v);
  return p;
}

void Prepare() {
  auto d = std::make_unique<Fixture>();
  d->spec = col::newIndexSpec(&d->intern, {"Owner", "Site", "Arch", "State"}, {"RequestMemory", "Cpus", "QDate"});
  d->spec.setComposites(&d->intern, {{"Owner", "State"}}, false);
  // Rounded up so that 16 segments hold every record: 1,000,000 gives 62,500 each, and 1,000,001
  // gives 62,501.
  const size_t perSeg = (gRecords + kSegments - 1) / kSegments;
  for (size_t s = 0; s < kSegments; s++) {
    // Room for 256 bytes a record plus 1 MiB of slack, 17,048,576 bytes at 62,500 records. A
    // larger record shape can outgrow this and ends in "segment full" below.
    d->segs.push_back(col::Segment::NewMemory(static_cast<std::uint32_t>(s), perSeg * 256 + (1 << 20),
                                              col::IdentityCodec()));
  }
  // The fixed seed repeats the same records on every run of a build, so timings of two runs
  // compare like with like.
  std::mt19937_64 rng(73);
  std::string body;
  for (size_t i = 0; i < gRecords; i++) {
    const std::string text = "[Owner = \"user" + std::to_string(rng() % 5000) + "\"; Site = \"site" +
                             std::to_string(rng() % 50) + "\"; Arch = \"" + kArch[rng() % 4] + "\"; State = \"" +
                             kState[rng() % 5] + "\"; RequestMemory = " + std::to_string(128 * (1 + rng() % 200)) +
                             "; Cpus = " + std::to_string(1 + rng() % 10) + "; QDate = " +
                             std::to_string(1'700'000'000LL + static_cast<long long>(i)) + "; ClusterId = " +
                             std::to_string(i) + "]";
    auto tree = rovel::parser::ParseRovel(text);
    if (!tree) Fail("generated record does not parse");
    body.clear();
    if (!rovel::wire::Encode(body, tree->get(), d->intern)) Fail("encode failed");
    // Records are dealt round robin, so each segment spans nearly the whole QDate range and a
    // QDate query finds matches spread over the segments instead of packed into one or two.
    if (!d->segs[i % kSegments]->appendFlagged(i + 1, col::kNoSeg, 0, "job" + std::to_string(i), 0, body))
      Fail("segment full");
  }
  for (const auto& s : d->segs) {
    d->mem.push_back(col::buildSegIndex(*s, static_cast<std::uint32_t>(s->used()), d->spec, nullptr, false));
    auto sec = col::buildSidecarIndex(*d->mem.back());
    if (!sec) Fail("section does not build");
    d->sections.push_back(std::move(*sec));
  }
  // A loop of its own, after the last push_back: growing the vector could move the strings while
  // an index parsed from them exists.
  for (const auto& sec : d->sections) {
    auto m = col::parseMmapSidecar(sec);
    if (!m) Fail("section does not parse");
    d->mapped.push_back(std::move(*m));
  }
  // The result is dereferenced unchecked, so ask only for names given to newIndexSpec above.
  auto id = [&](const char* n) { return *d->spec.resolveIndexed(&d->intern, n); };
  const std::uint32_t owner = id("Owner"), state = id("State"), mem = id("RequestMemory"), cpus = id("Cpus"),
                      qdate = id("QDate");
  // RequestMemory is a multiple of 128, so 6400 <= v < 6656 admits just 6400 and 6528: 2 of 200
  // values, about 1% of the records.
  auto range = Num(mem, ">=", {128 * 50});
  range.hiOp = "<";
  range.hiVal = 128 * 52;
  // Starts 40% into the QDate values and spans 1% of them. With 1,000,000 records that is i from
  // 400,000 to 409,999: as many matches as the range query, but over 10,000 distinct values
  // instead of two.
  const double q0 = 1'700'000'000.0 + static_cast<double>(gRecords) * 0.4;
  auto wide = Num(qdate, ">=", {q0});
  wide.hiOp = "<";
  wide.hiVal = q0 + static_cast<double>(gRecords) * 0.01;
  // BM_Rebuild and BM_OpenMapped use queries[0], so eq must stay first. The prefix user4 covers
  // user4, user40 to 49, user400 to 499 and user4000 to 4999: 1,111 of 5,000 owners, about 22% of
  // the records.
  d->queries = {
      {"eq", {Cat(owner, "==", {"user42"})}},
      {"in5", {Cat(owner, "in", {"user1", "user2", "user3", "user4", "user5"})}},
      {"range", {range}},
      {"range_wide", {wide}},
      {"conj", {Cat(owner, "==", {"user7"}), Num(cpus, "==", {3})}},
      {"composite", {Cat(owner, "==", {"user9"}), Cat(state, "==", {"held"})}},
      {"prefix", {Cat(owner, "prefix", {"user4"})}},
      {"absent", {Cat(owner, "==", {"nobody"})}},
  };
  gFixture = std::move(d);
}

// Sums set sizes over the segments, so one number stands for the whole answer. An index that
// returns no set adds nothing.
template <typename Ix>
std::uint64_t Answer(const std::vector<std::unique_ptr<Ix>>& ixs, const col::probeList& probes) {
  std::uint64_t n = 0;
  for (const auto& ix : ixs) {
    auto s = ix->candidateOffsets(probes);
    if (s) n += s->cardinality();
  }
  return n;
}

void BM_Rebuild(benchmark::State& state) {
  const Fixture& d = *gFixture;
  for (auto _ : state) {
    std::uint64_t n = 0;
    for (const auto& s : d.segs) {
      auto idx = col::buildSegIndex(*s, static_cast<std::uint32_t>(s->used()), d.spec, nullptr, false);
      n += idx->candidateOffsets(d.queries[0].probes)->cardinality();
    }
    benchmark::DoNotOptimize(n);
  }
  // The library multiplies an invariant rate by the iteration count and divides by the time: 10
  // passes over 1,000,000 records in 5 s show 2,000,000.
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(gRecords), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OpenMapped(benchmark::State& state) {
  const Fixture& d = *gFixture;
  for (auto _ : state) {
    std::uint64_t n = 0;
    for (const auto& sec : d.sections) {
      if (!col::sidecarCRCValid(sec)) Fail("checksum");
      // Parsed anew for each section in each pass, so the timing includes the parse and the first
      // lookup on a fresh index.
      auto m = col::parseMmapSidecar(sec);
      n += (*m)->candidateOffsets(d.queries[0].probes)->cardinality();
    }
    benchmark::DoNotOptimize(n);
  }
}

void BM_Mem(benchmark::State& state, size_t q) {
  const Fixture& d = *gFixture;
  for (auto _ : state) benchmark::DoNotOptimize(Answer(d.mem, d.queries[q].probes));
}

void BM_Mapped(benchmark::State& state, size_t q) {
  const Fixture& d = *gFixture;
  col::setMappedBitmapCacheBudget(std::int64_t{256} << 20);
  // Runs before the timed loop, so it also warms the bitmap cache. It compares total counts, not
  // the offsets themselves.
  if (Answer(d.mapped, d.queries[q].probes) != Answer(d.mem, d.queries[q].probes)) Fail("answers differ");
  for (auto _ : state) benchmark::DoNotOptimize(Answer(d.mapped, d.queries[q].probes));
}

void BM_MappedCold(benchmark::State& state, size_t q) {
  const Fixture& d = *gFixture;
  col::setMappedBitmapCacheBudget(16);
  for (auto _ : state) benchmark::DoNotOptimize(Answer(d.mapped, d.queries[q].probes));
  // The budget is not part of the fixture and outlasts this call, so it is put back for the
  // benchmarks that follow.
  col::setMappedBitmapCacheBudget(std::int64_t{256} << 20);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    // The flag stays in argv; Initialize takes out only flags it knows, and nothing here reports
    // the rest.
    if (std::strncmp(argv[i], "--records=", 10) == 0) gRecords = std::strtoull(argv[i] + 10, nullptr, 10);
  }
  benchmark::Initialize(&argc, argv);
  // Comes before registration because the names and indexes below are read from gFixture->queries.
  Prepare();
  benchmark::RegisterBenchmark("BM_Rebuild", BM_Rebuild)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_OpenMapped", BM_OpenMapped)->Unit(benchmark::kMillisecond);
  for (size_t q = 0; q < gFixture->queries.size(); q++) {
    const std::string n = gFixture->queries[q].name;
    benchmark::RegisterBenchmark(("BM_Mem/" + n).c_str(), BM_Mem, q)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Mapped/" + n).c_str(), BM_Mapped, q)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_MappedCold/" + n).c_str(), BM_MappedCold, q)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  // Frees the fixture while main still runs, not during static destruction, whose order across
  // translation units is not fixed.
  gFixture.reset();
  benchmark::Shutdown();
  return 0;
}
