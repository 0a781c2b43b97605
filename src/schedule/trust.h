// TrustStore: the adoption token this server trusts, kept outside the tables in
// "schedule_meta.trust" of the database directory, so that a `schedules` table
// this server did not write or adopt is never run. It also moves the meta
// record of `schedule_meta` aside around a snapshot restore at start-up, in
// "schedule_meta.restore-held", durably enough that a crash in the middle is
// completed at the next start (RecoverSetAside).
//
// Both files are written to a temporary name with mode 0600, synced, renamed
// and the directory synced, all through a base::Fs so tests can crash it.
//
// Token, Problem, Set, Trusts and ObserveReplicated are safe from several
// threads at once; the restore operations run at start-up before anything
// else uses the store.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "schedule/record.h"

namespace rovel::db {
class Catalog;
class DB;
}  // namespace rovel::db

namespace schedule {

inline constexpr std::string_view kTrustFileName = "schedule_meta.trust";
inline constexpr std::string_view kHeldFileName = "schedule_meta.restore-held";
inline constexpr std::string_view kAdoptionTokenAttr = "AdoptionToken";

// Exactly 32 characters, each a hexadecimal digit of either case.
bool IsAdoptionToken(std::string_view s);

class TrustStore {
 public:
  // The store of the database directory dir; empty dir: no file (a
  // memory-only database). Nothing is read yet. fs must outlive the store.
  explicit TrustStore(const std::string& dir, base::Fs& fs = base::PosixFs());
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The trust file's path; empty without a directory.
  const std::string& Path() const { return path_; }
  // The trusted token; empty when none. Reads the trust file on first use.
  std::string Token();
  // Why the trust file gives no token; empty when it gives one or without a
  // file. Reads the trust file on first use.
  std::string Problem();
  // Trusts token and records it durably; a failure changes nothing.
  [[nodiscard]] base::Status Set(std::string_view token);
  // Whether meta (null: absent) carries the trusted token as AdoptionToken.
  bool Trusts(const rovel::Rovel* meta);
  // Trusts the token of a replicated meta record; every other record is ignored.
  [[nodiscard]] base::Status ObserveReplicated(std::string_view table, std::string_view key,
                                               const rovel::Rovel* record);

  // The restore protocol: the meta record is set aside before a restore,
  // settled after it, and recovered at the next start after a crash.
  [[nodiscard]] base::Status SetAsideForRestore(rovel::db::Catalog& catalog);
  [[nodiscard]] base::Status FinishRestore(rovel::db::Catalog& catalog);
  [[nodiscard]] base::Status RecoverSetAside(rovel::db::Catalog& catalog);

  // ---- internal steps, visible to tests ----
  std::string heldPath() const;
  std::string held();
  [[nodiscard]] base::Status putBackHeld(rovel::db::Catalog& catalog);
  [[nodiscard]] base::Status dropHeld();
  [[nodiscard]] base::Status writeDurably(const std::string& path, std::string_view bytes);

 private:
  void loadLocked();  // mu_ held

  const std::string path_;
  base::Fs& fs_;
  std::mutex mu_;  // guards the fields below
  bool loaded_ = false;
  std::string token_;
  std::string problem_;
  std::string held_;
};

// 32 lower-case hexadecimal digits of 16 bytes from the secure random source.
[[nodiscard]] base::Result<std::string> newToken();

// Writes a new adoption token: trusted first, then stored in the meta record
// of meta (key "schedules", inserted or replaced) in one durable transaction.
// The record's CreatedAt stays when it is already set, else becomes now.
[[nodiscard]] base::Status stampMeta(rovel::db::DB& meta, TrustStore& trust, Time now);

}  // namespace schedule
