// Compaction of 2,000,000 job records after half of them were updated: the
// store rewriting every shard (live records copied into new segments,
// flushed, renamed and the directory synced before the swap), beside
// PostgreSQL 15's VACUUM FULL of the same rows (a table with typed columns
// and a primary key, the form its users would choose) and a sequential write
// of the store's live bytes with one fsync, the limit. Each repetition first
// updates the same half again, untimed, so every side starts from one third
// dead versions; the three sides run in a shuffled order per repetition.
// Reported: the median of the repetitions, the ratios, and the load average.
//
//   compact_bench [--records=N] [--reps=N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "interleaved_main.h"
#include "pg_server.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"
#include "run_stats.h"

namespace {

namespace fs = std::filesystem;
using rovel::collections::AdUpdate;
using rovel::collections::Collection;

const char* const kOwners[] = {"alice", "bob", "carol", "dave", "erin", "frank"};

struct job {
  std::int64_t id;
  int status, exitCode;
  std::int64_t done;
};

std::string owner(std::int64_t i) { return kOwners[i % 6]; }

std::string jobText(const job& j) {
  const std::int64_t i = j.id;
  return fmt::format(
      "[ClusterId = {}; ProcId = {}; Owner = \"{}\"; JobStatus = {}; RequestCpus = {}; RequestMemory = {}; "
      "RequestDisk = {}; Cmd = \"/home/{}/bin/analyze_{}.sh\"; Args = \"-n {} -seed {}\"; QDate = {}; "
      "RemoteHost = \"slot{}@exec{:02}.example.org\"; ExitCode = {}; CompletionDate = {}]",
      i, i % 100, owner(i), j.status, 1 + i % 16, 512 * (1 + i % 8), 1024 * (1 + i % 32), owner(i), i % 97, i,
      i * 7919 % 100000, 1790000000 + i, 1 + i % 8, i % 64, j.exitCode, j.done);
}

std::string copyLine(const job& j) {
  const std::int64_t i = j.id;
  return fmt::format("job{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t/home/{}/bin/analyze_{}.sh\t-n {} -seed {}\t{}\t"
                     "slot{}@exec{:02}.example.org\t{}\t{}\n",
                     i, i, i % 100, owner(i), j.status, 1 + i % 16, 512 * (1 + i % 8), 1024 * (1 + i % 32), owner(i),
                     i % 97, i, i * 7919 % 100000, 1790000000 + i, 1 + i % 8, i % 64, j.exitCode, j.done);
}

// The bytes the store's segments hold (files are sized ahead of their use).
std::uint64_t segBytes(const Collection& c) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    const auto& sh = c.shard(i);
    std::shared_lock l(sh.mu());
    for (const auto& s : sh.segs())
      if (s) n += s->used();
  }
  return n;
}

// Writes the records (or the updated half, with status 4 and round r) in
// batches of 10,000.
void writeStore(Collection& c, std::int64_t records, bool half, int round) {
  std::vector<AdUpdate> batch;
  batch.reserve(10'000);
  for (std::int64_t i = 0; i < records; i += half ? 2 : 1) {
    const job j{i, half ? 4 : 1, half ? round : 0, half ? 1790500000 + round : 0};
    auto rec = rovel::parser::ParseRovel(jobText(j));
    if (!rec) std::abort();
    batch.push_back({"job" + std::to_string(i), *rec});
    if (batch.size() == 10'000) {
      if (!c.Update(batch)) std::abort();
      batch.clear();
    }
  }
  if (!batch.empty() && !c.Update(batch)) std::abort();
}

double compactStore(Collection& c) {
  return bench::timeMs([&] {
    auto lock = c.BeginMaintenance();
    c.compactShards(c.codec());
  });
}

double writeLimit(const fs::path& file, std::uint64_t bytes) {
  std::string buf(1 << 20, 'x');
  const double ms = bench::timeMs([&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    std::uint64_t left = bytes;
    while (left > 0) {
      const std::size_t n = std::min<std::uint64_t>(left, buf.size());
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= n;
    }
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  });
  fs::remove(file);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t records = 2'000'000, reps = 5;
  auto rest = bench::TakeCountFlag(argc, argv, "--records=", &records, 1000);
  rest = bench::TakeCountFlag(static_cast<int>(rest.size()), rest.data(), "--reps=", &reps, 1);
  const auto n = static_cast<std::int64_t>(records);
  const double loadStart = bench::loadAverage();
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / ("compact_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  rovel::collections::Options o;
  o.Dir = (root / "store").string();
  auto opened = rovel::collections::Open(o, base::PosixFs());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Collection> c = std::move(*opened);
  const double loadMs = bench::timeMs([&] { writeStore(*c, n, false, 0); });
  const std::uint64_t loaded = segBytes(*c);
  std::fprintf(stderr, "store: %zu records loaded in %.0f ms, %.1f MB\n", records, loadMs, loaded / 1e6);

  bench::PgServer pg("compact_bench");
  bool havePg = pg.start();
  if (havePg) {
    havePg = pg.exec(
        "CREATE TABLE jobs (key text PRIMARY KEY, cluster_id bigint, proc_id int, owner text, job_status int, "
        "request_cpus int, request_memory bigint, request_disk bigint, cmd text, args text, qdate bigint, "
        "remote_host text, exit_code int, completion_date bigint) WITH (autovacuum_enabled = false)");
    std::string lines;
    for (std::int64_t i = 0; i < n && havePg; i++) {
      lines += copyLine(job{i, 1, 0, 0});
      if (lines.size() > (32 << 20) || i + 1 == n) {
        havePg = pg.copy("jobs", lines);
        lines.clear();
      }
    }
    havePg = havePg && pg.exec("VACUUM ANALYZE jobs");
  }

  std::vector<double> ours, vacuum, limit;
  std::uint64_t live = 0;
  std::int64_t pgBytes = 0;
  std::mt19937 rng(7);
  for (std::size_t r = 0; r < reps; r++) {
    const int round = static_cast<int>(r) + 1;
    // Every side starts from the same half updated once more.
    writeStore(*c, n, true, round);
    if (havePg) {
      havePg = pg.exec(fmt::format("UPDATE jobs SET job_status = 4, exit_code = {}, completion_date = {} "
                                   "WHERE cluster_id % 2 = 0",
                                   round, 1790500000 + round));
    }
    std::vector<int> order = {0, 1, 2};
    // The limit needs the live bytes the first compaction leaves.
    if (r > 0) std::shuffle(order.begin(), order.end(), rng);
    for (int side : order) {
      if (side == 0) {
        const std::uint64_t before = segBytes(*c);
        ours.push_back(compactStore(*c));
        live = segBytes(*c);
        std::fprintf(stderr, "rep %zu: store %.0f ms (%.1f MB -> %.1f MB)\n", r, ours.back(), before / 1e6,
                     live / 1e6);
      } else if (side == 1 && havePg) {
        vacuum.push_back(bench::timeMs([&] { havePg = pg.exec("VACUUM FULL jobs"); }));
        pgBytes = pg.count("SELECT pg_total_relation_size('jobs')");
        std::fprintf(stderr, "rep %zu: VACUUM FULL %.0f ms (%.1f MB after)\n", r, vacuum.back(), pgBytes / 1e6);
      } else if (side == 2 && live > 0) {
        limit.push_back(writeLimit(root / "limit.dat", live));
        std::fprintf(stderr, "rep %zu: write+fsync of %.1f MB %.0f ms\n", r, live / 1e6, limit.back());
      }
    }
  }
  const auto records2 = c->Len();
  (void)c->Close();
  c.reset();
  pg.stop();
  fs::remove_all(root);

  const double mOurs = bench::median(ours), mVac = bench::median(vacuum), mLim = bench::median(limit);
  std::printf("compacting %zu job records after updating half, median of %zu (live records %lld)\n", records, reps,
              static_cast<long long>(records2));
  std::printf("  store compaction        %9.0f ms  %7.1f MB/s of live bytes\n", mOurs,
              mOurs > 0 ? live / 1e3 / mOurs : 0);
  if (!vacuum.empty()) {
    std::printf("  PostgreSQL VACUUM FULL  %9.0f ms  (table and index %.1f MB)\n", mVac, pgBytes / 1e6);
  }
  std::printf("  write+fsync live bytes  %9.0f ms  (%.1f MB)\n", mLim, live / 1e6);
  if (!vacuum.empty() && mOurs > 0) std::printf("  VACUUM FULL / store: %.2fx (goal 3x)\n", mVac / mOurs);
  if (mLim > 0) std::printf("  store / limit: %.2fx (goal within 2x)\n", mOurs / mLim);
  std::printf("  load average %.2f at start, %.2f at end\n", loadStart, bench::loadAverage());
  return 0;
}
