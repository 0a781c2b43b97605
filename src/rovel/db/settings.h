// Table settings files: the crash-safe replacement of the table layer's small
// files, the settings-file holder with its lock (configFile), the mutable
// table's settings record kept in "indexcfg.json", and the "basecodec" file
// that fixes how a table's record bodies are stored.
//
// Every file is replaced through a temporary file that is synced and renamed
// over the target, and the directory is synced after, so a crash leaves the
// old bytes or the new ones. A configFile is safe from several threads: its
// mutex serialises every edit and write of its file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/shard/options.h"

namespace rovel::collections {
class Codec;
}

namespace rovel::db {

using NameList = std::vector<std::string>;

// Replaces path with bytes, durably (temporary file synced, renamed, directory
// synced). On failure the old file stays as it was.
[[nodiscard]] base::Status writeAtomic(base::Fs& fs, const std::string& path,
                                       std::string_view bytes, unsigned mode = 0644);

// The settings of a mutable table that outlive it ("indexcfg.json").
struct PersistedIndexConfig {
  NameList Categorical;
  NameList Value;
  NameList Auto;
  NameList Hot;
  NameList AutoHot;
  std::vector<NameList> AutoComposites;
  std::vector<NameList> Text;
  NameList Encrypted;
  NameList SchemaRequire;
  NameList PrimaryKey;
  bool TimeTravel = false;
  std::int64_t TimeTravelMaxSeconds = 0;
  std::int64_t TimeTravelCheckpointSeconds = 0;

  // The time-travel settings the record turns on, or none.
  std::optional<collections::TimeTravelOptions> timeTravelOptions() const;
  bool operator==(const PersistedIndexConfig&) const = default;
};

// The JSON text of the record: two-space indentation, members in declaration
// order, empty ones left out, no trailing line end. Refuses a name that is not
// valid UTF-8 (it could not be read back unchanged).
[[nodiscard]] base::Result<std::string> encodeConfig(const PersistedIndexConfig& cfg);
// False when text does not decode into the record (cfg is then left empty).
// Unknown members are ignored.
bool decodeConfig(std::string_view text, PersistedIndexConfig& cfg);

inline constexpr std::string_view kIndexConfigFile = "indexcfg.json";
inline constexpr std::string_view kBaseCodecFile = "basecodec";

// What readConfigFile found.
template <typename Cfg>
struct ReadConfig {
  Cfg cfg;
  bool present = false;  // the file was read
  bool valid = false;    // and decoded
};

// The settings record of dir/name. A missing or unreadable file gives an
// empty record, neither present nor valid; one that does not decode gives an
// empty record, present but not valid.
template <typename Cfg>
ReadConfig<Cfg> readConfigFile(base::Fs& fs, const std::string& dir, std::string_view name) {
  ReadConfig<Cfg> out;
  if (dir.empty()) return out;
  auto text = base::ReadSmallFile(fs, dir + "/" + std::string(name));
  if (!text) return out;
  out.present = true;
  Cfg cfg;
  if (!decodeConfig(*text, cfg)) return out;
  out.cfg = std::move(cfg);
  out.valid = true;
  return out;
}

// A settings file held in memory; the file is the last written image of cfg.
// An empty dir (an in-memory table) never writes anything.
template <typename Cfg>
class ConfigFile {
 public:
  ConfigFile(base::Fs& fs, std::string dir, std::string name, Cfg cfg = {})
      : fs_(&fs), dir_(std::move(dir)), name_(std::move(name)), cfg_(std::move(cfg)) {}

  // The file's path; none in memory.
  std::optional<std::string> path() const {
    if (dir_.empty()) return std::nullopt;
    return dir_ + "/" + name_;
  }
  // Edits the record, then writes it; the edit stays in memory when the
  // write fails. edit must not call back into this holder.
  [[nodiscard]] base::Status update(const std::function<void(Cfg&)>& edit) {
    std::lock_guard l(mu_);
    edit(cfg_);
    return writeLocked();
  }
  // Reads or edits the record under the lock; writes nothing.
  void with(const std::function<void(Cfg&)>& fn) {
    std::lock_guard l(mu_);
    fn(cfg_);
  }
  [[nodiscard]] base::Status save() {
    std::lock_guard l(mu_);
    return writeLocked();
  }
  // The caller holds the lock (inside update or with).
  [[nodiscard]] base::Status writeLocked() {
    auto p = path();
    if (!p) return {};
    auto text = encodeConfig(cfg_);
    if (!text) return std::unexpected(text.error());
    return writeAtomic(*fs_, *p, *text);
  }
  Cfg snapshot() {
    std::lock_guard l(mu_);
    return cfg_;
  }

 private:
  base::Fs* fs_;
  std::string dir_;
  std::string name_;
  std::mutex mu_;  // guards cfg_ and the file
  Cfg cfg_;
};

// The time-travel settings saved in dir's "indexcfg.json", or none.
std::optional<collections::TimeTravelOptions> readPersistedTimeTravel(base::Fs& fs,
                                                                      const std::string& dir);

// What the table open seals: the effective encrypted list and whether the
// saved list must be rewritten because it grew.
struct SealingSetup {
  NameList encrypt;
  bool rewrite = false;
};
SealingSetup openSealingFor(base::Fs& fs, const std::string& dir, const NameList& encAttrs);

// Whether any of names (any letter case) is one of the indexed names or the
// part before the first dot of one.
bool anyIndexed(const NameList& names, const std::vector<const NameList*>& indexed);

// The hot-set names that are not explicit (compared without regard to case),
// sorted byte-wise.
NameList autoHotNames(const NameList& explicitNames, const NameList& hotSet);

// Whether dir holds shard data (its subdirectory "0").
bool hasShardData(base::Fs& fs, const std::string& dir);

// The base codec of a mutable table in dir: the zstd codec, or null for none.
// Creates dir and its "basecodec" file when missing. Refuses, writing
// nothing, a directory whose file is missing although its segments hold
// compressed records: read as uncompressed they would all be lost.
[[nodiscard]] base::Result<std::shared_ptr<const collections::Codec>> chooseBaseCodec(base::Fs& fs,
                                                                                    const std::string& dir);

}  // namespace rovel::db
