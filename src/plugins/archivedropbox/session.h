// One drop-box exporter: its resume state, and the session that follows its
// table from the stored cursor and turns records into batches. Records move
// from the watch to a pending list, from there into a batch file, and only
// then is the cursor that covers them stored, so the stored cursor never runs
// ahead of the drop box; every way out that leaves records unwritten leaves
// them to be read again. The session pauses while the drop box is over its
// ceiling, beating its status, and writes a loss report when a resumed watch
// had to start over from a full snapshot that cannot show everything
// committed since the stored cursor.
//
// A dropboxExporter is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/archivedropbox/config.h"
#include "plugins/archivedropbox/writer.h"
#include "plugins/runloop/clock.h"
#include "plugins/runloop/log.h"
#include "plugins/runloop/runner.h"
#include "plugins/runloop/state_store.h"

namespace rovel::watchfeed {
class WatchClient;
}

namespace archivedropbox {

inline const base::Error ErrWatchResync = base::Error::Sentinel("archivedropbox: watch resync");

struct State {
  std::string WireCursor;
  std::uint64_t TarballSeq = 0;
  std::int64_t LastRecordUnix = 0;
  plugins::Status Status;
  bool operator==(const State&) const = default;

  // Keys cursor, tarballSeq, lastRecordUnix (left out when 0), status.
  [[nodiscard]] std::string encode() const;
};
// An empty text gives a fresh state.
[[nodiscard]] base::Result<State> decodeState(std::string_view bytes);

struct Settings {
  std::string name;
  Config config;
  std::shared_ptr<rovel::watchfeed::WatchClient> watches;
  std::shared_ptr<plugins::StateStore> states;
  Writer* writer = nullptr;
  plugins::Logger* log = nullptr;
  std::chrono::nanoseconds spacePoll = std::chrono::seconds(2);
  plugins::SessionClock* clock = &plugins::steadyClock();  // the roll and beat ticks
};

class dropboxExporter final : public plugins::Exporter {
 public:
  explicit dropboxExporter(Settings s) : s_(std::move(s)) {}
  base::Status loadState(const base::ContextPtr& ctx) override;
  base::Status session(const base::ContextPtr& ctx) override;
  const State& state() const { return state_; }

 private:
  [[nodiscard]] base::Status checkpoint(const base::ContextPtr& ctx, const std::string& cursor);
  [[nodiscard]] base::Status rollBatch(const base::ContextPtr& ctx, const std::string& cursor);
  [[nodiscard]] base::Status awaitDropboxSpace(const base::ContextPtr& ctx);
  [[nodiscard]] base::Status emitLoss(std::int64_t lossStart, std::int64_t lossEnd);
  void log(plugins::Level l, std::string_view msg, plugins::Fields f);
  // Ends a suspected loss; the held last record time is stored from now on.
  void settleLoss();

  Settings s_;
  State state_;
  std::vector<record> pending_;
  std::uint64_t written_ = 0;
  std::uint64_t skipped_ = 0;
  // A loss is suspected and undecided: batches are written, but the stored
  // cursor and last record time wait for the decision.
  bool lossPending_ = false;
  std::int64_t heldLastRecord_ = 0;
};

// The Runner options of a drop-box exporter.
[[nodiscard]] plugins::RunnerOptions runnerOptions(std::string name, plugins::Logger* log);

}  // namespace archivedropbox
