// Two small stores beside the cursor file. SkippedDropbox keeps the records
// that the archive append refused as not exactly representable: each jobqd
// import that kept any writes them as one framed batch file (binary records
// with inline names, no hot attributes, private attributes left out) with
// its manifest, in the layout of the exporters' drop box, so that the
// restore tool can replay them. StatusBeater keeps the importer's status
// record and rewrites the status file on a beat and after every cycle; the
// server reads it to tell whether its importer child is alive.
//
// Thread safety: Save calls are serialised; the beater's beat and
// RecordCycle share the status under a lock and each writes its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rovel {
class Rovel;
}

namespace historyimport {

struct Job;
struct Stats;

class SkipStore {
 public:
  virtual ~SkipStore() = default;
  [[nodiscard]] virtual base::Status Save(const Job& job, std::string_view jobqd,
                                          const std::vector<std::shared_ptr<rovel::Rovel>>& records) = 0;
};

class SkippedDropbox final : public SkipStore {
 public:
  explicit SkippedDropbox(std::string dir) : dir_(std::move(dir)) {}
  base::Status Save(const Job& job, std::string_view jobqd,
                    const std::vector<std::shared_ptr<rovel::Rovel>>& records) override;
  std::function<std::int64_t()> now;  // Unix seconds; the wall clock when unset

 private:
  const std::string dir_;
  std::mutex mu_;
};

// The sequence number of a batch file name, nullopt for any other name.
[[nodiscard]] std::optional<std::uint64_t> batchSeq(std::string_view name);
// "batch-%08d-%d.zuvf".
[[nodiscard]] std::string batchName(std::uint64_t seq, std::int64_t unixSeconds);

struct Status {
  std::int64_t Beat = 0;
  std::int64_t LastCycleUnix = 0;
  std::int64_t Jobqds = 0;
  std::int64_t Failures = 0;
  std::uint64_t ImportedTotal = 0;
  std::uint64_t SkippedTooDeepTotal = 0;   // left out of the file when 0
  std::uint64_t SkippedNotExactTotal = 0;  // left out of the file when 0
  std::string LastError;                   // left out of the file when empty
};

[[nodiscard]] std::string encodeStatus(const Status& s);
[[nodiscard]] base::Status WriteStatusFile(const std::string& path, const Status& s);

class StatusBeater {
 public:
  StatusBeater(std::string path, std::function<std::chrono::system_clock::time_point()> now)
      : path_(std::move(path)), now_(std::move(now)) {}
  // Beats at once, then every interval until ctx ends.
  void Run(const base::ContextPtr& ctx, std::chrono::nanoseconds interval);
  void RecordCycle(const Stats& stats, const std::optional<base::Error>& err);
  [[nodiscard]] Status Current();

 private:
  void beat();
  std::int64_t unixNow() const;

  const std::string path_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  std::mutex mu_;
  Status s_;
};

}  // namespace historyimport
