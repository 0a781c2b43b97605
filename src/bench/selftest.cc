/*
 * Times how fast an archive table yields rows in each row form, first merely counted and then
 * turned into objects. SelfTestArchive applies defaults, samples the escape statistics, then
 * measures one cell per transport and limit. A cell has two sides, each an untimed read followed
 * by a pass in which several threads repeat the same query and add their totals under a mutex.
 * Errors travel as values from the row callbacks up to the sample, so a failing cell does not stop
 * the others. String then turns the samples into the printed report.
 */
#include "bench/selftest.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/collections/query/raw_stream.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "rovel/value.h"

namespace bench {

double SelfTestSample::RowsPerSec() const { return PerSecond(Rows, Elapsed); }

// The unit is 1048576 bytes: 2097152 bytes in 4 s give 0.5.
double SelfTestSample::MBPerSec() const { return PerSecond(Bytes, Elapsed) / 1048576; }

double SelfTestSample::ConsumeRowsPerSec() const { return PerSecond(ConsumedRows, ConsumeElapsed); }

// Takes the producing time as the reading part of the consuming pass and the rest as the
// consumer's, which assumes that both passes read the same rows. With 1 s producing and 4 s
// consuming the share is 3/4. An untimed pass, or a consuming pass that was not slower, gives 0,
// so the division never sees a zero and the result stays below 1.
double SelfTestSample::ConsumerShare() const {
  if (Elapsed.count() <= 0 || ConsumeElapsed.count() <= 0 || Elapsed >= ConsumeElapsed) return 0;
  return Seconds(ConsumeElapsed - Elapsed) / Seconds(ConsumeElapsed);
}

namespace {

using rovel::db::ArchiveTable;

// Bounds the escape sample, so that its cost does not grow with the table.
constexpr std::int64_t kEscapeRows = 5000;

// Where every consumed object goes, so that the consuming work cannot be
// optimized away. Only ever stored to.
std::atomic<std::uintptr_t> consumedSink{0};

// The address is never followed, so it may outlive its object. Relaxed order is enough because no
// other memory depends on this store, and reader threads may overwrite each other's.
void keep(const void* object) {
  consumedSink.store(reinterpret_cast<std::uintptr_t>(object), std::memory_order_relaxed);
}

// Mixes payload, reference and type, so that all three have to be read whatever kind the value
// holds.
void keep(const rovel::Value& v) {
  consumedSink.store(static_cast<std::uintptr_t>(v.intVal) ^ reinterpret_cast<std::uintptr_t>(v.ref.get()) ^
                         static_cast<std::uintptr_t>(v.Type()),
                     std::memory_order_relaxed);
}

struct counted {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
  std::optional<base::Error> err;
};

// Counts a row and decides whether the read goes on: not after a consumer's
// error, nor once the limit is reached.
bool next(counted& c, std::int64_t limit) {
  if (c.err) return false;
  // The count already includes the current row, so a limit of 10 stops at the tenth row, and 0 or
  // less never stops the read.
  return !(limit > 0 && c.rows >= limit);
}

counted failed(counted c, base::Error e) {
  c.err = std::move(e);
  return c;
}

// Counts the lengths of the lines only. The newlines added for parsing stay out of the sum, so a
// row counts the same bytes whether or not it is consumed.
counted readText(base::Result<ArchiveTable::RawSeq> seq, std::int64_t limit, bool consume) {
  counted c;
  if (!seq) return failed(c, seq.error());
  // Declared outside the callback and cleared for each row, so that its buffer is reused and
  // allocation adds little to the parsing cost.
  std::string text;
  (*seq)([&](const rovel::collections::RawAd& ad) {
    c.rows++;
    for (auto line : ad.Exprs) c.bytes += static_cast<std::int64_t>(line.size());
    if (consume) {
      text.clear();
      for (auto line : ad.Exprs) text.append(line).push_back('\n');
      auto rec = rovel::ParseOld(text);
      if (!rec) {
        // The callback can only say whether to go on, so the error is kept in c, where next sees
        // it and ends the read.
        c.err = base::Error::Wrap("parsing a stored-form row", rec.error());
      } else {
        keep(rec->get());
      }
    }
    return next(c, limit);
  });
  return c;
}

// Counts like readText, but a wire row is a single string and its size is the byte count.
counted readWire(base::Result<ArchiveTable::WireSeq> seq, std::int64_t limit, bool consume) {
  counted c;
  if (!seq) return failed(c, seq.error());
  (*seq)([&](std::string_view row) {
    c.rows++;
    c.bytes += static_cast<std::int64_t>(row.size());
    if (consume) {
      auto tree = rovel::wire::DecodeInline(row);
      if (!tree) {
        c.err = base::Error::Wrap("decoding a wire row", tree.error());
      } else {
        // The new object is a temporary that ends with this statement, so releasing it is part of
        // the consuming cost too.
        keep(rovel::Rovel::FromAST(std::move(*tree)).get());
      }
    }
    return next(c, limit);
  });
  return c;
}

// Leaves bytes at 0, since the rows arrive as values and not in a serialized form. Consuming only
// touches the values and cannot fail.
counted readValues(base::Result<rovel::db::Seq<std::vector<rovel::Value>>> seq, std::int64_t limit, bool consume) {
  counted c;
  if (!seq) return failed(c, seq.error());
  (*seq)([&](const std::vector<rovel::Value>& row) {
    c.rows++;
    if (consume) {
      for (const auto& v : row) keep(v);
    }
    return next(c, limit);
  });
  return c;
}

// Picks the query for a transport and opens it anew on each call, so the cost of opening is part
// of every timed read. The whole-text form passes an empty projection, the others the spec's. An
// unknown name becomes an error of the cell.
counted readOnce(ArchiveTable& t, const Transport& tr, std::int64_t limit, const SelfTestSpec& spec, bool consume) {
  const auto& where = spec.Constraint;
  const auto& proj = spec.Projection;
  if (tr == kTextWhole) return readText(t.QueryRawProjected(where, {}, false), limit, consume);
  if (tr == kTextProjected) return readText(t.QueryRawProjectedRefs(where, proj, false), limit, consume);
  if (tr == kWire) return readWire(t.QueryRawWire(where, proj, false), limit, consume);
  if (tr == kWireRefs) return readWire(t.QueryRawWireRefs(where, proj, false), limit, consume);
  if (tr == kValues) return readValues(t.QueryProject(where, proj), limit, consume);
  return failed({}, base::Errorf("unknown transport {}", base::Quote(tr)));
}

struct passResult {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
  std::chrono::nanoseconds elapsed{0};
  std::optional<base::Error> err;
};

// Elapsed is wall time from before the first thread starts until the last has joined, so the rates
// are those of all readers together. Two readers with 3 iterations at a limit of 10 give 60 rows
// if the table has that many per read.
passResult runPass(ArchiveTable& t, const Transport& tr, std::int64_t limit, const SelfTestSpec& spec, bool consume) {
  passResult p;
  std::mutex mu;  // guards p while the tasks run
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> tasks;
  for (std::int64_t i = 0; i < spec.Concurrency; ++i) {
    // Captures by reference, which holds only because all started threads are joined before
    // runPass returns.
    auto task = [&] {
      // Each thread sums on its own and merges once at the end, so that the lock does not slow the
      // reads being timed.
      std::int64_t rows = 0, bytes = 0;
      std::optional<base::Error> err;
      for (std::int64_t n = 0; n < spec.Iterations; ++n) {
        counted r = readOnce(t, tr, limit, spec, consume);
        // The failed read adds nothing to the totals, but iterations finished before it still
        // count.
        if (r.err) {
          err = std::move(r.err);
          break;
        }
        rows += r.rows;
        bytes += r.bytes;
      }
      std::lock_guard l(mu);
      p.rows += rows;
      p.bytes += bytes;
      // The first error to arrive is kept and later ones are dropped.
      if (err && !p.err) p.err = std::move(err);
    };
    // More readers than the system can start end the pass with the ones
    // already running.
    try {
      tasks.emplace_back(task);
    } catch (const std::exception& e) {
      // Readers started earlier may be merging into p at this moment, hence the lock.
      std::lock_guard l(mu);
      if (!p.err) p.err = base::Errorf("bench: starting reader {}: {}", i, e.what());
      break;
    }
  }
  for (auto& th : tasks) th.join();
  p.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return p;
}

// One side of a cell: an untimed read, then the timed pass. A failing
// warm-up ends the side untimed.
passResult measureSide(ArchiveTable& t, const Transport& tr, std::int64_t limit, const SelfTestSpec& spec,
                       bool consume) {
  if (auto warm = readOnce(t, tr, limit, spec, consume); warm.err) return {.err = std::move(warm.err)};
  return runPass(t, tr, limit, spec, consume);
}

// An error on the producing side leaves the consuming fields at zero. One on the consuming side
// goes to ConsumeErr, so the production figures remain usable.
SelfTestSample measureCell(ArchiveTable& t, const Transport& tr, std::int64_t limit, const SelfTestSpec& spec) {
  SelfTestSample s;
  s.Transport = tr;
  s.Limit = limit;
  s.Concurrency = spec.Concurrency;
  passResult produced = measureSide(t, tr, limit, spec, false);
  s.Rows = produced.rows;
  s.Bytes = produced.bytes;
  s.Elapsed = produced.elapsed;
  s.Err = std::move(produced.err);
  if (s.Err) return s;
  passResult consumed = measureSide(t, tr, limit, spec, true);
  s.ConsumedRows = consumed.rows;
  s.ConsumeElapsed = consumed.elapsed;
  s.ConsumeErr = std::move(consumed.err);
  return s;
}

// The stored-form read with reference chasing, over the first rows.
Escape sampleEscape(ArchiveTable& t, const SelfTestSpec& spec) {
  rovel::collections::ScanStats stats;
  auto seq = t.QueryRawProjectedRefsStats(spec.Constraint, spec.Projection, false, &stats);
  // A constraint that does not parse fails the cells as well, so here it only gives an empty
  // sample.
  if (!seq) return {};
  std::int64_t n = 0;
  (*seq)([&](const rovel::collections::RawAd&) { return ++n < kEscapeRows; });
  return Escape::FromStats(stats);
}

std::string limitText(std::int64_t limit) { return limit <= 0 ? "all" : std::to_string(limit); }

}  // namespace

// Limits vary fastest: limits {10, 0} give the first transport at 10, then at 0, then the second
// transport at 10. Iterations and concurrency are raised to at least 1, and an empty limit list
// becomes one read of the whole result.
SelfTestReport SelfTestArchive(ArchiveTable& table, SelfTestSpec spec) {
  spec.Iterations = std::max<std::int64_t>(spec.Iterations, 1);
  spec.Concurrency = std::max<std::int64_t>(spec.Concurrency, 1);
  if (spec.Limits.empty()) spec.Limits = {0};
  SelfTestReport rep;
  rep.Escape = sampleEscape(table, spec);
  // The client's default transports, so that self-test and sweep lines can be
  // set side by side.
  for (const auto& tr : DefaultTransports) {
    for (std::int64_t limit : spec.Limits) rep.Samples.push_back(measureCell(table, tr, limit, spec));
  }
  // Moved only now, because the cells above still read from spec.
  rep.Spec = std::move(spec);
  return rep;
}

std::string SelfTestReport::String() const {
  std::string out = fmt::format(
      "SELF-TEST (in process, no client and no network): table {}, constraint {}, {} reader(s)\n"
      "This is how fast the store PRODUCES rows, not how fast a consumer receives them.\n"
      "Run a client sweep beside it; the gap between the two is serialization and transport.\n",
      Spec.Table, base::Quote(Spec.Constraint), Spec.Concurrency);
  if (Escape.Measured) {
    out += fmt::format("sampled stored-form read: {:.0f}% of {} records rebuilt from the arena\n", 100 * Escape.Rate(),
                       Escape.Visited);
  }
  out +=
      "\n"
      "PRODUCE = rows read, nothing done with them.  CONSUME = the same rows turned into\n"
      "usable objects (text parsed, wire decoded, values read). The gap is the consumer's\n"
      "own cost: a row form that halves production and doubles the parse has moved work.\n";
  for (const auto& s : Samples) {
    const std::string form = Evaluated(s.Transport) ? "evaluated" : "stored";
    const std::string limit = limitText(s.Limit);
    if (s.Err) {
      // Field widths are minimums, so a limit of 123456 overruns its five columns and shifts the
      // rest of the line.
      out += fmt::format("  {:<22} {:<9} limit={:<5} FAILED: {}\n", s.Transport, form, limit, s.Err->message());
      continue;
    }
    // Depends on the byte count alone, so a stored form that yielded no rows gets the note as
    // well.
    const std::string bytes =
        s.Bytes <= 0 ? std::string("  (no serialized bytes)") : fmt::format("  {:8.1f} MB/s", s.MBPerSec());
    out += fmt::format("  {:<22} {:<9} limit={:<5} produce {:9.0f} rows/s{}\n", s.Transport, form, limit,
                       s.RowsPerSec(), bytes);
    // If consuming neither failed nor took time, no second line is printed. The empty arguments
    // are padded to indent the line past the transport, form and limit.
    if (s.ConsumeErr) {
      out += fmt::format("  {:<22} {:<9} {:>12} consume FAILED: {}\n", "", "", "", s.ConsumeErr->message());
    } else if (s.ConsumeElapsed.count() > 0) {
      out += fmt::format("  {:<22} {:<9} {:>12} consume {:9.0f} rows/s  ({:.0f}% of it the consumer's own work)\n", "",
                         "", "", s.ConsumeRowsPerSec(), 100 * s.ConsumerShare());
    }
  }
  return out;
}

}  // namespace bench
