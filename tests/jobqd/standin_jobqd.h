// A stand-in jobqd on loopback that serves only the history query (command
// 515) from records the test writes: it reads one query record, scans its
// history newest first (the records added last come first), sends each
// match that the query's Requirements admit as its own message, sends a
// filler record (Owner 1) after every few matches, stops at the first
// record for which the query's Since holds (not sent) or at NumJobMatches
// matches, and ends with the final record (Owner 0, NumMatches, AdCount).
// HistoryRecordSource "JOB_EPOCH" reads the epoch history instead.
// Every query record received is kept for the test to look at.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "rovel/record.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"

namespace jobqd_standin {

struct Options {
  std::string listenAddr = "127.0.0.1:0";
  int fillerEvery = 3;  // a filler after every that many matches; 0: none
  // A job history made on the fly instead of held (record i of generated,
  // 1 the oldest), for histories too large to hold.
  std::function<std::shared_ptr<rovel::Rovel>(std::int64_t)> generate;
  std::int64_t generated = 0;
};

// How the next answers end; the defaults end them well.
struct Faults {
  int breakAfter = -1;          // drop the connection after that many matches
  std::optional<std::int64_t> numMatches;  // the final record's NumMatches, when not the count
  std::int64_t errorCode = 0;   // the final record's ErrorCode
  std::string errorString;
  std::chrono::milliseconds perRecord{0};  // a pause before each record sent
};

class StandInJobqd {
 public:
  explicit StandInJobqd(Options opts = {});
  ~StandInJobqd();
  StandInJobqd(const StandInJobqd&) = delete;
  StandInJobqd& operator=(const StandInJobqd&) = delete;

  [[nodiscard]] std::string Addr() const { return listener_->Addr(); }

  // Adds a record as the newest of the job history (or of the epoch history).
  void Add(std::shared_ptr<rovel::Rovel> record);
  void AddEpoch(std::shared_ptr<rovel::Rovel> record);
  void SetFaults(Faults f);

  [[nodiscard]] std::vector<std::shared_ptr<rovel::Rovel>> Queries();
  // Records sent as matches since the start.
  [[nodiscard]] std::int64_t Sent() const { return sent_.load(); }

 private:
  base::Status serve(const base::ContextPtr& ctx, tolvan::server::Conn& c);

  Options opts_;
  std::shared_ptr<tolvan::server::Server> server_;
  std::unique_ptr<tolvan::stream::Listener> listener_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<std::int64_t> sent_{0};

  std::mutex mu_;  // guards the fields below
  std::vector<std::shared_ptr<rovel::Rovel>> history_, epochs_;  // oldest first
  std::vector<std::shared_ptr<rovel::Rovel>> queries_;
  Faults faults_;
};

// A job-history record of cluster.proc with a GlobalJobId and some payload.
[[nodiscard]] std::shared_ptr<rovel::Rovel> HistoryRecord(std::string_view schedd, std::int64_t cluster,
                                                          std::int64_t proc, std::int64_t completion);

}  // namespace jobqd_standin
