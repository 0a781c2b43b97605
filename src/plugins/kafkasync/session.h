// One Kafka exporter: its resume state and the session that follows its
// table's text-form watch from the stored cursor, produces an upsert as a
// keyed record and a delete as a tombstone, checkpoints the cursor only after
// the records it covers were acknowledged, and after a full snapshot sends
// tombstones for the keys that vanished while it was away. A key new to the
// stored keyVersions is stored there before its record is produced (but for
// a new exporter's first snapshot), so that a record produced behind a lost
// store is still swept.
//
// keyVersions (every key live in the topic, with the version of its latest
// upsert) is stored packed: the key count, then the keys sorted, each as the
// length it shares with the key before it, the rest, and its version, in
// "keyVersionsPacked". The bytes are zstd frames back to back, each holding
// the entries of a run of about 512 keys (the first run with the count), so
// that a checkpoint compresses again only the runs whose keys changed since
// the last one; the state is still written whole. A state must fit one
// protocol frame; this form holds a million typical keys. The older forms (an
// object of key to version, one frame for all) are still read. A state too
// large for a frame is refused with its size and the limit.
//
// A kafkaExporter is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/kafkasync/config.h"
#include "plugins/kafkasync/producer.h"
#include "plugins/runloop/clock.h"
#include "plugins/runloop/log.h"
#include "plugins/runloop/runner.h"
#include "plugins/runloop/state_store.h"

namespace rovel::watchfeed {
class WatchClient;
}

namespace kafkasync {

inline const base::Error ErrWatchResync = base::Error::Sentinel("kafkasync: watch resync");

// The largest state bytes stored: one protocol frame, less room for the
// request's own fields.
inline constexpr std::size_t kMaxStateBytes = 16776704 - 4096;

using KeyVersions = std::map<std::string, std::uint64_t, std::less<>>;

// Packs one KeyVersions map again and again, keeping each run's frame
// between calls: a run is compressed again only when one of its keys was
// touched (set or erased) since, or it holds the count. Runs that grew past
// twice their size are cut anew. Used by one thread.
class keyVersionsPacker {
 public:
  keyVersionsPacker();
  ~keyVersionsPacker();
  keyVersionsPacker(const keyVersionsPacker&) = delete;
  keyVersionsPacker& operator=(const keyVersionsPacker&) = delete;

  // The map was replaced: the next pack cuts and compresses every run.
  void reset() { runs_.clear(); }
  // key was set or erased in the map.
  void touched(std::string_view key);
  // The packed bytes of kv, which must be the map that every touch since
  // the last pack or reset named.
  [[nodiscard]] std::string pack(const KeyVersions& kv);

  static constexpr std::size_t kRunKeys = 512;

 private:
  struct run {
    std::string first;  // the run's first key ("" for the first run)
    std::string frame;  // its entries compressed
    bool dirty = true;
  };
  std::string compress(std::string_view raw);
  std::vector<run> runs_;
  struct cctx;
  std::unique_ptr<cctx> cctx_;
};

struct State {
  std::string cursor;
  std::uint64_t exportSeq = 0;
  KeyVersions keyVersions;
  plugins::Status status;
  bool operator==(const State&) const = default;

  // Keys cursor, exportSeq, keyVersionsPacked (left out when empty), status;
  // refused when over kMaxStateBytes.
  [[nodiscard]] base::Result<std::string> encode() const;
  // The same, packing keyVersions with packer (which its touches keep
  // current).
  [[nodiscard]] base::Result<std::string> encode(keyVersionsPacker& packer) const;
};
[[nodiscard]] base::Result<State> decodeState(std::string_view bytes);

// The packed keyVersions, and its inverse.
[[nodiscard]] std::string packKeyVersions(const KeyVersions& kv);
[[nodiscard]] base::Result<KeyVersions> unpackKeyVersions(std::string_view b);

struct Settings {
  std::string name;
  Config config;  // validated
  std::shared_ptr<rovel::watchfeed::WatchClient> watches;
  std::shared_ptr<plugins::StateStore> states;
  Producer* producer = nullptr;
  plugins::Logger* log = nullptr;
  plugins::SessionClock* clock = &plugins::steadyClock();  // the flush ticks
  // The batches of records with new keys a snapshot gathers at most before
  // it stores their keys and produces them (one store for all of them).
  std::size_t snapshotGather = 32;
};

class kafkaExporter final : public plugins::Exporter {
 public:
  explicit kafkaExporter(Settings s) : s_(std::move(s)) {}
  base::Status loadState(const base::ContextPtr& ctx) override;
  base::Status session(const base::ContextPtr& ctx) override;
  const State& state() const { return state_; }

 private:
  [[nodiscard]] base::Status flush(const base::ContextPtr& ctx);
  [[nodiscard]] base::Status storeNewKeys(const base::ContextPtr& ctx);
  // During a snapshot: produce what is pending, its new keys stored first;
  // off the tick, records with new keys wait until the gathering bounds.
  [[nodiscard]] base::Status snapshotFlush(const base::ContextPtr& ctx, bool tick);
  bool pendingNewKeys() const;
  [[nodiscard]] base::Status store(const base::ContextPtr& ctx);
  [[nodiscard]] base::Status checkpoint(const base::ContextPtr& ctx, const std::string& cursor);
  void beat();
  Record upsert(const std::string& key, const std::string& text);
  Record tombstone(const std::string& key);

  Settings s_;
  State state_;
  // A snapshot gathers about this many bytes of records at most between two
  // stores of its new keys (and Settings::snapshotGather batches).
  static constexpr std::size_t kSnapshotGatherBytes = std::size_t{32} << 20;

  std::vector<Record> pending_;
  std::size_t pendingBytes_ = 0;  // keys and texts of pending_'s upserts
  std::map<std::string, std::uint64_t, std::less<>> pendingVersions_;
  std::map<std::string, bool, std::less<>> pendingDeletes_;
  keyVersionsPacker packer_;  // for state_.keyVersions
};

[[nodiscard]] plugins::RunnerOptions runnerOptions(std::string name, plugins::Logger* log);

}  // namespace kafkasync
