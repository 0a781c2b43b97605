// Replaying a whole drop-box directory into one archive table: every batch
// checked against its manifest, every record that can be read appended in
// batch order unless the table already holds an equal one, and a report for
// an operator of what was done and of what the drop box itself says is
// missing. Damage never stops a run: failed manifest checks, unreadable
// parts of batches, count differences and records the append cannot carry
// exactly are counted and described, and the readable records still go in.
//
// A record counts as already present only when the table holds one equal to
// it, private attributes aside, not merely one with its GlobalJobId: a drop
// box may hold a job's successive versions (or an epoch history, many
// records per job), and each of them is restored once. Running again over
// the same drop box therefore appends nothing.
//
// One thread reads and appends, one record at a time in batch order, and
// looks at the context before each batch. With ProbeThreads above 1 the
// presence checks of a batch are asked ahead of its appends, that many at
// once; a record whose GlobalJobId this run has already appended is checked
// again, alone, just before its turn, so the answers stay exact.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dropboxrestore/listing.h"

namespace rovel {
class Rovel;
}

namespace dropboxrestore {

class Writer {
 public:
  virtual ~Writer() = default;
  // Appends one record; one the append cannot carry exactly is refused with
  // an error wrapping oldad::ErrInexact.
  [[nodiscard]] virtual base::Status Append(const base::ContextPtr& ctx, std::string_view table,
                                            const rovel::Rovel& record) = 0;
  // Whether the table holds a record whose GlobalJobId is id and that equals
  // record, private attributes aside.
  [[nodiscard]] virtual base::Result<bool> Has(const base::ContextPtr& ctx, std::string_view table,
                                               std::string_view id, const rovel::Rovel& record) = 0;
};

struct Result {
  std::int64_t BatchCount = 0;
  std::int64_t RecordsRead = 0;
  std::int64_t Appended = 0;
  std::int64_t AlreadyPresent = 0;
  std::vector<std::string> DamagedBatches;
  std::vector<std::uint64_t> MissingSeqs;
  std::uint64_t MissingMore = 0;  // missing numbers past those listed
  std::vector<LossReport> Losses;
  std::chrono::nanoseconds Elapsed{0};
  std::vector<std::string> ShortReads;
  std::int64_t Unverified = 0;
  std::int64_t Verified = 0;
  std::int64_t NotRestored = 0;
  std::vector<std::string> NotRestoredSamples;
  std::vector<std::string> NotFiles;       // skipped: named like a batch, but no regular file
  std::vector<std::string> DuplicateSeqs;  // more than one batch claims the number
  bool DryRun = false;
};

struct Options {
  std::string Dir;
  std::string Table;
  bool SkipDedup = false;
  bool DryRun = false;  // read, check and count; the writer is never called
  std::function<void(const Result&)> Progress;  // after each batch
  // How many presence checks of a batch run at once, ahead of its appends
  // (1: one at a time, in order). Above 1 the writer's Has must be safe
  // from that many threads.
  int ProbeThreads = 1;
};

// Fills out as it goes; the error is set only when the run was cut short
// (the listing failed, the context ended, a presence check failed, or an
// append failed other than as inexact), and out tells how far it got.
[[nodiscard]] base::Status Restore(const base::ContextPtr& ctx, Writer* writer, const Options& opts, Result& out);

// The report for an operator.
void Report(const Result& r, std::FILE* out);
[[nodiscard]] std::string ReportText(const Result& r);

}  // namespace dropboxrestore
