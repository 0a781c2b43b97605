// The master key of a table and the working keys derived from it. With pool
// keys the master is kept only wrapped under each of them ("masterkeys.json");
// without, in clear ("masterkey.unprotected"). An in-memory table gets a fresh
// master at every open and writes nothing.
//
// A master is never minted for a directory that already holds data: a lost key
// file would otherwise make every sealed value unreadable. The calls run on the
// opening thread; different directories may be opened side by side.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/crypt/crypt.h"
#include "rovel/collections/crypt/secret.h"

namespace rovel::db {

inline constexpr std::string_view kMasterKeysFile = "masterkeys.json";
inline constexpr std::string_view kUnprotectedKeyFile = "masterkey.unprotected";
inline constexpr std::size_t kMasterSize = 32;
// HKDF info of the backup key; snapshots derive it from a master key.
inline constexpr std::string_view kBackupKeyLabel = "velmardb-backup-key-1";

// The keys of one open table.
struct DBCrypto {
  std::shared_ptr<const crypt::Secret> dataKey;    // seals encrypted attributes
  std::shared_ptr<const crypt::Secret> backupKey;  // table snapshots
  std::vector<crypt::MasterKeyRow> rows;           // empty when unprotected
  std::shared_ptr<const std::vector<crypt::KEK>> poolKeys;  // null when unprotected
  bool atRest = false;
};

// The keys of the table in dir (empty: in memory) under the pool keys (none:
// the unprotected mode).
[[nodiscard]] base::Result<DBCrypto> resolveCrypto(
    base::Fs& fs, const std::string& dir,
    const std::shared_ptr<const std::vector<crypt::KEK>>& poolKeys);
// Derives the working keys from master.
[[nodiscard]] base::Result<DBCrypto> newDBCrypto(
    std::string_view master, std::vector<crypt::MasterKeyRow> rows,
    std::shared_ptr<const std::vector<crypt::KEK>> poolKeys, bool atRest);

struct MasterAndRows {
  crypt::Secret master;
  std::vector<crypt::MasterKeyRow> rows;
};
[[nodiscard]] base::Result<MasterAndRows> loadOrMintMaster(base::Fs& fs, const std::string& dir,
                                                           const std::vector<crypt::KEK>& poolKeys);
// Wraps master under every pool key no row names yet; true when a row was added.
bool addMissingWraps(std::vector<crypt::MasterKeyRow>& rows, std::string_view master,
                     const std::vector<crypt::KEK>& poolKeys);
// No rows when the file is missing.
[[nodiscard]] base::Result<std::vector<crypt::MasterKeyRow>> loadMasterRows(base::Fs& fs,
                                                                          const std::string& path);
[[nodiscard]] base::Status saveMasterRows(base::Fs& fs, const std::string& path,
                                          const std::vector<crypt::MasterKeyRow>& rows);
[[nodiscard]] base::Result<crypt::Secret> loadOrMintUnprotectedMaster(base::Fs& fs,
                                                                      const std::string& dir);

// Why an open of the table in dir without pool keys would refuse its key
// files, found the way the open finds it but writing nothing; none when they
// serve, when a new table would get a new master, or when only the pool keys
// can tell (masterkeys.json whose rows parse).
struct KeyFileRefusal {
  std::string Path;  // the key file at fault
  base::Error Err;   // what the open says
};
[[nodiscard]] std::optional<KeyFileRefusal> keyFilesRefusal(base::Fs& fs, const std::string& dir);

// The JSON text of masterkeys.json, and its reader.
[[nodiscard]] std::string encodeMasterRows(const std::vector<crypt::MasterKeyRow>& rows);
[[nodiscard]] base::Result<std::vector<crypt::MasterKeyRow>> decodeMasterRows(std::string_view text);

}  // namespace rovel::db
