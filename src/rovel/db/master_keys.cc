/*
 * Finds or mints the master key of one table and derives its two working keys. Control enters at
 * resolveCrypto, which picks loadOrMintMaster when there are pool keys and
 * loadOrMintUnprotectedMaster otherwise, and hands the result to newDBCrypto. For a table on disk,
 * both loaders look at the key files first, then at whether the directory holds data, and mint
 * only after both come up empty; that order must be kept. keyFilesRefusal repeats the checks of
 * the unprotected path without minting or writing. The only state the calls share is the files in
 * the table's directory.
 */
#include "rovel/db/master_keys.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/format.h"
#include "rovel/collections/crypt/key_rows_json.h"
#include "rovel/db/settings.h"

namespace rovel::db {

namespace {

// HKDF info strings of the two working keys; a table can only be read with the
// labels it was written with.
constexpr std::string_view kDataKeyLabel = "velmardb-data-key1";
// Stops the build when an edit changes a label's length; an edit that keeps the length passes, yet
// it would derive other keys all the same.
static_assert(kDataKeyLabel.size() == 18 && kBackupKeyLabel.size() == 21);

base::Result<crypt::Secret> mintMaster() {
  VELMAR_ASSIGN_OR_RETURN(std::string m, crypt::RandomBytes(kMasterSize));
  return crypt::Secret::Take(m);
}

// One failed wrap fails the whole call, so a new table never starts with a key of its pool
// silently left out. No keys give no rows.
base::Result<std::vector<crypt::MasterKeyRow>> wrapAll(std::string_view master,
                                                       const std::vector<crypt::KEK>& keys) {
  std::vector<crypt::MasterKeyRow> rows;
  for (const auto& k : keys) {
    auto row = crypt::WrapMaster(master, k);
    if (!row)
      return std::unexpected(base::Error::Wrap("db: wrapping master under key " + base::Quote(k.ID),
                                               row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Reads the clear master of dir; none when the file is missing.
base::Result<std::optional<crypt::Secret>> readUnprotected(base::Fs& fs, const std::string& dir) {
  const std::string name(kUnprotectedKeyFile);
  auto text = base::ReadSmallFile(fs, dir + "/" + name);
  if (!text) {
    // Only a missing file counts as "no clear master". Any other read error must stay an error, or
    // the callers would go on as if there were no key and could mint one.
    if (base::Is(text.error(), base::ErrNotFound)) return std::nullopt;
    return std::unexpected(base::Error::Wrap("db: reading " + name, text.error()));
  }
  // The file is written with a trailing newline, which has to go before decoding.
  auto master = base::Base64Decode(base::TrimSpace(*text));
  crypt::Wipe(*text);
  if (!master)
    return std::unexpected(base::Error::Wrap("db: " + name + " is unreadable", master.error()));
  // Anything but a whole master would silently derive other keys than the
  // ones the table's sealed values were written with.
  if (master->size() != kMasterSize) {
    // The size is taken before the wipe, because the message below still needs it.
    std::size_t n = master->size();
    crypt::Wipe(*master);
    return std::unexpected(base::Errorf("db: {} is unreadable: the master key is {} bytes, not {}",
                                        name, n, kMasterSize));
  }
  return crypt::Secret::Take(*master);
}

// Always returns an error. Callers with another result type take .error() from it.
base::Status refuseMint(const std::string& dir, std::string_view missing, std::string_view why) {
  return std::unexpected(base::Errorf("db: {}/{} is missing but {}; refusing to make a new master key",
                                      dir, missing, why));
}

}  // namespace

std::string encodeMasterRows(const std::vector<crypt::MasterKeyRow>& rows) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["KeyID"] = r.KeyID;
    // Salt, nonce and wrapped master are raw bytes, which a JSON string cannot hold as they are;
    // hence the Base64.
    o["Salt"] = base::Base64Encode(r.Salt);
    o["Nonce"] = base::Base64Encode(r.Nonce);
    o["Wrapped"] = base::Base64Encode(r.Wrapped);
    j.push_back(std::move(o));
  }
  // Key identifiers that are not UTF-8 are written with replacement characters;
  // their rows then simply match no pool key.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<std::vector<crypt::MasterKeyRow>> decodeMasterRows(std::string_view text) {
  // A file holding JSON null is an empty list, as an older writer left it.
  if (base::TrimSpace(text) == "null") return std::vector<crypt::MasterKeyRow>{};
  auto rows = crypt::ParseMasterKeyRowsJSON(text);
  if (!rows) return std::unexpected(base::Error::Wrap("db: parsing " + std::string(kMasterKeysFile), rows.error()));
  return rows;
}

base::Result<std::vector<crypt::MasterKeyRow>> loadMasterRows(base::Fs& fs, const std::string& path) {
  auto text = base::ReadSmallFile(fs, path);
  if (!text) {
    // An unreadable file must not pass for an empty list: loadOrMintMaster takes no rows as leave
    // to look further and perhaps mint.
    if (base::Is(text.error(), base::ErrNotFound)) return std::vector<crypt::MasterKeyRow>{};
    return std::unexpected(text.error());
  }
  return decodeMasterRows(*text);
}

base::Status saveMasterRows(base::Fs& fs, const std::string& path,
                            const std::vector<crypt::MasterKeyRow>& rows) {
  return writeAtomic(fs, path, encodeMasterRows(rows), 0600);
}

// Rows are matched by KeyID alone, and rows whose key is not in the pool stay. With rows {a} and
// pool {a, b}, b is added and the result is true; a second pool key named b would then find the
// new row and be skipped.
bool addMissingWraps(std::vector<crypt::MasterKeyRow>& rows, std::string_view master,
                     const std::vector<crypt::KEK>& poolKeys) {
  bool added = false;
  for (const auto& k : poolKeys) {
    bool have = false;
    for (const auto& r : rows) have = have || r.KeyID == k.ID;
    if (have) continue;
    auto row = crypt::WrapMaster(master, k);
    // Unlike in wrapAll, a failed wrap is passed over: the master has already been opened through
    // another row, so the table can still serve. The next open tries again.
    if (!row) continue;
    rows.push_back(std::move(*row));
    added = true;
  }
  return added;
}

base::Result<MasterAndRows> loadOrMintMaster(base::Fs& fs, const std::string& dir,
                                             const std::vector<crypt::KEK>& poolKeys) {
  if (dir.empty()) {
    VELMAR_ASSIGN_OR_RETURN(crypt::Secret master, mintMaster());
    VELMAR_ASSIGN_OR_RETURN(auto rows, wrapAll(master.view(), poolKeys));
    return MasterAndRows{std::move(master), std::move(rows)};
  }
  if (auto st = fs.MkdirAll(dir, 0750); !st)
    return std::unexpected(base::Error::Wrap("db: creating database directory", st.error()));
  const std::string path = dir + "/" + std::string(kMasterKeysFile);
  VELMAR_ASSIGN_OR_RETURN(auto rows, loadMasterRows(fs, path));
  // Once there are rows, they decide: if no pool key opens them, the open fails and never falls
  // through to the clear file or to minting. A file with an empty list is treated like a missing
  // one.
  if (!rows.empty()) {
    auto master = crypt::OpenMaster(rows, poolKeys);
    if (!master) return std::unexpected(base::Error::Wrap("db: opening encrypted database", master.error()));
    // The file is rewritten only when a row was added, and a failed write fails the open.
    if (addMissingWraps(rows, master->view(), poolKeys)) VELMAR_TRY(saveMasterRows(fs, path, rows));
    return MasterAndRows{std::move(*master), std::move(rows)};
  }
  // A table kept unprotected until now brings its master along; one that holds
  // data without any key file has lost its master, and a new one would make
  // its sealed values unreadable for good.
  VELMAR_ASSIGN_OR_RETURN(auto clear, readUnprotected(fs, dir));
  crypt::Secret master;
  if (clear) {
    master = std::move(*clear);
  } else if (hasShardData(fs, dir)) {
    return std::unexpected(refuseMint(dir, kMasterKeysFile, "the table already holds data").error());
  } else {
    VELMAR_ASSIGN_OR_RETURN(master, mintMaster());
  }
  VELMAR_ASSIGN_OR_RETURN(rows, wrapAll(master.view(), poolKeys));
  // The rows reach the disk before the master is handed out, so no value can be sealed under a
  // master that was never saved.
  VELMAR_TRY(saveMasterRows(fs, path, rows));
  return MasterAndRows{std::move(master), std::move(rows)};
}

base::Result<crypt::Secret> loadOrMintUnprotectedMaster(base::Fs& fs, const std::string& dir) {
  if (dir.empty()) return mintMaster();
  if (auto st = fs.MkdirAll(dir, 0750); !st)
    return std::unexpected(base::Error::Wrap("db: creating database directory", st.error()));
  VELMAR_ASSIGN_OR_RETURN(auto clear, readUnprotected(fs, dir));
  // A clear master wins even when masterkeys.json is there too; the checks below matter only
  // without one.
  if (clear) return std::move(*clear);
  // The wrapped master cannot be opened without pool keys; a new one would
  // orphan every value sealed under it.
  if (fs.Exists(dir + "/" + std::string(kMasterKeysFile)))
    return std::unexpected(
        refuseMint(dir, kUnprotectedKeyFile,
                   std::string(kMasterKeysFile) + " holds the wrapped master; open with the pool keys")
            .error());
  if (hasShardData(fs, dir))
    return std::unexpected(refuseMint(dir, kUnprotectedKeyFile, "the table already holds data").error());
  VELMAR_ASSIGN_OR_RETURN(crypt::Secret master, mintMaster());
  const std::string name(kUnprotectedKeyFile);
  std::string text = base::Base64Encode(master.view()) + "\n";
  auto st = writeAtomic(fs, dir + "/" + name, text, 0600);
  // Wiped before the status is looked at, so the encoded master is cleared on failure as well as
  // on success.
  crypt::Wipe(text);
  if (!st) return std::unexpected(base::Error::Wrap("db: writing " + name, st.error()));
  return master;
}

std::optional<KeyFileRefusal> keyFilesRefusal(base::Fs& fs, const std::string& dir) {
  const std::string clearPath = dir + "/" + std::string(kUnprotectedKeyFile);
  auto clear = readUnprotected(fs, dir);
  if (!clear) return KeyFileRefusal{clearPath, clear.error()};
  // Two layers: the result above says whether the read worked, the optional here whether the file
  // exists.
  if (*clear) return std::nullopt;
  const std::string wrapped = dir + "/" + std::string(kMasterKeysFile);
  if (fs.Exists(wrapped)) {
    // Without pool keys the rows can be parsed but not opened, so a file that parses is not
    // reported, although loadOrMintUnprotectedMaster would refuse it.
    auto rows = loadMasterRows(fs, wrapped);
    if (!rows) return KeyFileRefusal{wrapped, rows.error()};
    return std::nullopt;
  }
  if (hasShardData(fs, dir))
    return KeyFileRefusal{clearPath, refuseMint(dir, kUnprotectedKeyFile, "the table already holds data").error()};
  return std::nullopt;
}

// The master itself is not kept in the result, only the two derived keys, so the view need only
// live for the call. The same master always gives the same keys, since the salt is empty and the
// labels are fixed.
base::Result<DBCrypto> newDBCrypto(std::string_view master, std::vector<crypt::MasterKeyRow> rows,
                                   std::shared_ptr<const std::vector<crypt::KEK>> poolKeys,
                                   bool atRest) {
  VELMAR_ASSIGN_OR_RETURN(crypt::Secret data, crypt::DeriveKey(master, {}, kDataKeyLabel));
  VELMAR_ASSIGN_OR_RETURN(crypt::Secret backup, crypt::DeriveKey(master, {}, kBackupKeyLabel));
  DBCrypto c;
  c.dataKey = std::make_shared<const crypt::Secret>(std::move(data));
  c.backupKey = std::make_shared<const crypt::Secret>(std::move(backup));
  c.rows = std::move(rows);
  c.poolKeys = std::move(poolKeys);
  c.atRest = atRest;
  return c;
}

base::Result<DBCrypto> resolveCrypto(base::Fs& fs, const std::string& dir,
                                     const std::shared_ptr<const std::vector<crypt::KEK>>& poolKeys) {
  // A null pool and an empty one both mean unprotected, and the result then carries no rows and a
  // null poolKeys.
  if (poolKeys && !poolKeys->empty()) {
    VELMAR_ASSIGN_OR_RETURN(auto mr, loadOrMintMaster(fs, dir, *poolKeys));
    return newDBCrypto(mr.master.view(), std::move(mr.rows), poolKeys, true);
  }
  VELMAR_ASSIGN_OR_RETURN(crypt::Secret master, loadOrMintUnprotectedMaster(fs, dir));
  return newDBCrypto(master.view(), {}, nullptr, false);
}

}  // namespace rovel::db
