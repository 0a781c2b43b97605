/*
 * Stores session records in an SQLite file with each record's bytes sealed by AES-256-GCM, while
 * id and expiration stay in plain columns. Keys form a chain: each signing key derives a key that
 * wraps one random master key, and the master key derives the session key that seals the rows.
 * Open has to succeed first, since it prepares the file, migrates the schema and sets up the keys.
 * Load and Save then hold runMu for their whole run and share a map of fingerprints, from which
 * Save works out the rows to write or delete.
 */
#include "velmarkit/sessioncache/sqlite/store.h"

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "base/format.h"
#include "velmarkit/privatefile/privatefile.h"

namespace velmarkit::sessioncache::sqlite {
namespace {

// AES-256 takes a 32 byte key. Twelve bytes is the GCM nonce length OpenSSL assumes by default, so
// no call has to set it.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kSaltSize = 16;
// Fixed for the life of every file: changing either makes old files unreadable.
constexpr std::string_view kSessionKeyLabel = "sessions v1.0";
constexpr std::string_view kKEKLabel = "velmarkit session cache kek";
// The labels feed the key derivation, so an accidental edit that changes a length stops the build.
static_assert(kSessionKeyLabel.size() == 13 && kKEKLabel.size() == 27);

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Error dbError(::sqlite3* db) { return base::Error::New(::sqlite3_errmsg(db)); }

// A key that is wiped when it goes.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  // Copying is off so that a key does not spread into a second place by accident. Handing one on
  // takes an explicit move.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes(std::move(o.bytes)) {}
  Secret& operator=(Secret&& o) noexcept {
    // The old key must be wiped before the new one replaces it, since the destructor will only see
    // the new bytes.
    wipe();
    bytes = std::move(o.bytes);
    return *this;
  }
  ~Secret() { wipe(); }
  void wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Derives a 32 byte key from ikm, with salt and info mixed in. The info label keeps keys from the
// same input apart, so a wrapping key and a session key cannot coincide by construction.
base::Result<Secret> hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  Secret out(std::string(kKeySize, '\0'));
  size_t len = kKeySize;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The chain stops at the first call that fails, a null context included. An empty salt is simply
  // not set, which is how the session key is derived.
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) == 1 &&
            (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(c, u8(salt), static_cast<int>(salt.size())) == 1) &&
            EVP_PKEY_CTX_set1_hkdf_key(c, u8(ikm), static_cast<int>(ikm.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(c, u8(info), static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(out.bytes.data()), &len) == 1 && len == kKeySize;
  // This runs after a failure too, and a null context is accepted.
  EVP_PKEY_CTX_free(c);
  if (!ok) return std::unexpected(base::Error::New("HKDF-SHA256 failed"));
  return out;
}

base::Result<std::string> randomBytes(size_t n) {
  std::string b(n, '\0');
  // A failure has to be reported, as the buffer would otherwise go on as a key or nonce made of
  // zeros.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(base::Error::New("secure random source failed"));
  }
  return b;
}

// AES-256-GCM under one key; one cipher context reused across calls, so a
// load or save of many rows keys the cipher once.
class Aead {
 public:
  // The key is kept as a view, so its owner must outlive this object. A cipher context that could
  // not be allocated is not reported here but by the first seal or open.
  explicit Aead(std::string_view key) : key_(key), ctx_(EVP_CIPHER_CTX_new()) {}
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // The result is the ciphertext followed by the 16 byte tag, so 100 bytes become 116. GCM must
  // not see the same nonce twice under one key, so callers draw a new one for each call.
  base::Result<std::string> seal(std::string_view nonce, std::string_view plain) {
    std::string out(plain.size() + kTagSize, '\0');
    int n = 0, f = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The sizes are tested before the cipher starts, because OpenSSL gets bare pointers and would
    // read past a short key or nonce.
    bool ok = ctx_ && key_.size() == kKeySize && nonce.size() == kNonceSize &&
              EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, u8(key_), u8(nonce)) == 1 &&
              EVP_EncryptUpdate(ctx_, o, &n, u8(plain), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx_, o + n, &f) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, o + plain.size()) == 1;
    if (!ok) return std::unexpected(base::Error::New("AES-256-GCM seal failed"));
    return out;
  }
  // Fails when the tag does not authenticate the ciphertext.
  base::Result<std::string> open(std::string_view nonce, std::string_view sealed) {
    if (nonce.size() != kNonceSize) return std::unexpected(base::Errorf("bad nonce size {}", nonce.size()));
    if (sealed.size() < kTagSize) return std::unexpected(base::Error::New("ciphertext too short"));
    // What stands before the tag is ciphertext. Exactly 16 bytes is valid and means an empty
    // plaintext.
    size_t plen = sealed.size() - kTagSize;
    std::string out(plen, '\0');
    int n = 0, f = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The tag is copied because the control call takes a pointer to non-const data.
    std::string tag(sealed.substr(plen));
    // The tag must be set before the final call, which is the one that compares it.
    bool ok = ctx_ && key_.size() == kKeySize &&
              EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, u8(key_), u8(nonce)) == 1 &&
              EVP_DecryptUpdate(ctx_, o, &n, u8(sealed), static_cast<int>(plen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx_, o + n, &f) == 1;
    if (!ok) {
      // Decryption writes its output before the tag is checked, so the buffer already holds
      // unverified plaintext that must not stay in memory.
      OPENSSL_cleanse(out.data(), out.size());
      return std::unexpected(base::Error::New("message authentication failed"));
    }
    return out;
  }

 private:
  std::string_view key_;
  EVP_CIPHER_CTX* ctx_;
};

// Owns one prepared statement and finalizes it at the end of its scope. Callers must test ok()
// before binding or stepping, since a statement that failed to prepare is null.
class Stmt {
 public:
  Stmt(::sqlite3* db, std::string_view sql) : db_(db) {
    // The length is passed because a string_view need not end in a zero byte.
    if (::sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { ::sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  ::sqlite3_stmt* get() const { return s_; }
  // SQLITE_TRANSIENT makes SQLite copy the value, so the caller's buffer may go away before the
  // statement runs. Bound parameters count from one, result columns from zero.
  void text(int i, std::string_view v) { ::sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void blob(int i, std::string_view v) { ::sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void i64(int i, int64_t v) { ::sqlite3_bind_int64(s_, i, v); }
  std::string col(int i) const {
    // The pointer is fetched before the size, the order SQLite advises, since a conversion could
    // change the size. NULL and empty values both come back as an empty string.
    const void* p = ::sqlite3_column_blob(s_, i);
    int n = ::sqlite3_column_bytes(s_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  // One step of a statement that returns no row, then ready for the next binding.
  base::Status run() {
    // The reset and the clearing happen before the result is judged, so the statement can be
    // reused after a failure and keeps no value from the last row.
    int rc = ::sqlite3_step(s_);
    ::sqlite3_reset(s_);
    ::sqlite3_clear_bindings(s_);
    if (rc != SQLITE_DONE) return std::unexpected(dbError(db_));
    return {};
  }

 private:
  ::sqlite3* db_;
  ::sqlite3_stmt* s_ = nullptr;
};

base::Status exec(::sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (::sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message belongs to SQLite and is freed next, so its text is copied first.
    std::string text = msg ? msg : ::sqlite3_errmsg(db);
    ::sqlite3_free(msg);
    return std::unexpected(base::Error::New(text));
  }
  return {};
}

// ---- Schema migrations ----

struct Migration {
  int64_t version;
  const char* up;
  const char* down;
};

// Versions must ascend without gaps. Open takes the last element as its target, the steps up run
// in array order, and currentVersion subtracts one after a step down.
constexpr Migration kMigrations[] = {
    {1,
     "CREATE TABLE master_key (key_id TEXT PRIMARY KEY, salt BLOB NOT NULL, nonce BLOB NOT NULL, "
     "wrapped BLOB NOT NULL);"
     "CREATE TABLE session (id TEXT PRIMARY KEY, expiration INTEGER NOT NULL, nonce BLOB NOT NULL, "
     "ciphertext BLOB NOT NULL);",
     "DROP TABLE session; DROP TABLE master_key;"},
};

// The newest applied version: the version of the last bookkeeping row, less
// one when that row records a step down.
base::Result<int64_t> currentVersion(::sqlite3* db) {
  // Bookkeeping rows are only ever added here, so the highest id is the latest step. A table
  // without rows means version 0.
  Stmt q(db, "SELECT version_id, is_applied FROM session_cache_db_version ORDER BY id DESC LIMIT 1");
  if (!q.ok()) return std::unexpected(dbError(db));
  int rc = ::sqlite3_step(q.get());
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return std::unexpected(dbError(db));
  int64_t v = ::sqlite3_column_int64(q.get(), 0);
  // A last row with version 1 and applied 1 means 1. The same version with applied 0 means that
  // step was taken back, so the schema is at 0.
  return ::sqlite3_column_int64(q.get(), 1) != 0 ? v : v - 1;
}

// Moves the schema to `target`, up or down, in one transaction; each step is
// recorded, so every step runs once per file.
base::Status migrateTo(::sqlite3* db, int64_t target) {
  VELMAR_TRY(exec(db,
                  "CREATE TABLE IF NOT EXISTS session_cache_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "version_id INTEGER NOT NULL, is_applied INTEGER NOT NULL, "
                  "tstamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP)"));
  // IMMEDIATE takes the write lock before the version is read. Otherwise two processes could both
  // read version 0 and both try to create the tables.
  VELMAR_TRY(exec(db, "BEGIN IMMEDIATE"));
  // The work sits in a lambda so that each early error return ends at the single rollback below.
  auto body = [&]() -> base::Status {
    VELMAR_ASSIGN_OR_RETURN(int64_t cur, currentVersion(db));
    Stmt rec(db, "INSERT INTO session_cache_db_version (version_id, is_applied) VALUES (?, ?)");
    if (!rec.ok()) return std::unexpected(dbError(db));
    for (const auto& m : kMigrations) {
      // With the file at 0 and target 1, version 1 is applied. With both at 1, neither loop does
      // anything and only the commit runs.
      if (m.version <= cur || m.version > target) continue;
      VELMAR_TRY_CTX(exec(db, m.up), fmt::format("applying migration {}", m.version));
      rec.i64(1, m.version);
      rec.i64(2, 1);
      VELMAR_TRY(rec.run());
    }
    // Steps down run newest first, since a later version may build on an earlier one.
    for (auto it = std::rbegin(kMigrations); it != std::rend(kMigrations); ++it) {
      if (it->version > cur || it->version <= target) continue;
      VELMAR_TRY_CTX(exec(db, it->down), fmt::format("reverting migration {}", it->version));
      rec.i64(1, it->version);
      rec.i64(2, 0);
      VELMAR_TRY(rec.run());
    }
    return exec(db, "COMMIT");
  };
  auto s = body();
  // The rollback's own result is dropped, so the caller sees the error that caused it.
  if (!s) (void)exec(db, "ROLLBACK");
  return s;
}

}  // namespace

// A quick 64-bit hash, without a key, that tells Save whether a record changed. The multiplication
// wraps modulo 2^64, which is defined for unsigned types, and empty input gives the starting
// value.
uint64_t fingerprint(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

struct Store::Impl {
  ::sqlite3* db = nullptr;
  LogFunc log;
  mutable std::mutex mu;  // guards the envelope's presence and serialises Load/Save
  std::mutex runMu;       // held by Load and Save for their whole run
  // Set by initEnvelope, and must be set before wrapForKeys, which reads it without a test.
  std::optional<Secret> master;
  std::optional<Secret> sessionKey;
  // Maps a session id to the hash of its plain encoding as last loaded or saved. Save treats it as
  // the picture of what the table holds.
  std::unordered_map<std::string, uint64_t> fingerprints;  // guarded by runMu

  void warn(std::string msg, std::vector<base::LogAttr> attrs) {
    if (log) {
      log(base::LogRecord{base::LogLevel::kWarn, std::move(msg), std::move(attrs)});
    } else {
      base::LogWarn(std::move(msg), std::move(attrs));
    }
  }

  base::Status wrapForKeys(const std::vector<SigningKey>& keys, const std::unordered_set<std::string>& skip);
  base::Status initEnvelope(const std::vector<SigningKey>& keys);
};

// Adds a row with the wrapped master key for each signing key not in skip, so that each of them
// can open the file alone. It runs inside the transaction begun by Open, so an error here leaves
// no partial set of rows.
base::Status Store::Impl::wrapForKeys(const std::vector<SigningKey>& keys,
                                      const std::unordered_set<std::string>& skip) {
  Stmt ins(db, "INSERT OR REPLACE INTO master_key (key_id, salt, nonce, wrapped) VALUES (?, ?, ?, ?)");
  if (!ins.ok()) return std::unexpected(base::Error::Wrap("writing master key row", dbError(db)));
  for (const auto& k : keys) {
    if (skip.contains(k.ID)) continue;
    // The salt is stored in the row, so a key derived from empty material would have no secret
    // part.
    if (k.Material.empty()) return std::unexpected(base::Errorf("signing key {} has no material", base::Quote(k.ID)));
    // Salt and nonce are new for each row and stored beside the wrapped key, because initEnvelope
    // needs both to open it again.
    VELMAR_ASSIGN_OR_RETURN_CTX(std::string salt, randomBytes(kSaltSize), "deriving KEK");
    VELMAR_ASSIGN_OR_RETURN_CTX(Secret kek, hkdf(k.Material, salt, kKEKLabel), "deriving KEK");
    VELMAR_ASSIGN_OR_RETURN_CTX(std::string nonce, randomBytes(kNonceSize), "writing master key row");
    Aead a(kek.bytes);
    VELMAR_ASSIGN_OR_RETURN_CTX(std::string wrapped, a.seal(nonce, master->bytes), "writing master key row");
    ins.text(1, k.ID);
    ins.blob(2, salt);
    ins.blob(3, nonce);
    ins.blob(4, wrapped);
    VELMAR_TRY_CTX(ins.run(), "writing master key row");
  }
  return {};
}

// Recovers the master key with a known signing key or makes a new one, then derives the session
// key and adds rows for signing keys that have none. With a row for A and the keys A and B, A
// opens it and B gets its own row, so a later start with B alone still works.
base::Status Store::Impl::initEnvelope(const std::vector<SigningKey>& keys) {
  struct Row {
    std::string keyID, salt, nonce, wrapped;
  };
  std::vector<Row> rows;
  {
    // The rows are read in full within this block, so the query is finalized before the tables are
    // changed below.
    Stmt q(db, "SELECT key_id, salt, nonce, wrapped FROM master_key");
    if (!q.ok()) return std::unexpected(dbError(db));
    int rc;
    while ((rc = ::sqlite3_step(q.get())) == SQLITE_ROW) rows.push_back({q.col(0), q.col(1), q.col(2), q.col(3)});
    if (rc != SQLITE_DONE) return std::unexpected(dbError(db));
  }
  std::unordered_set<std::string> existing;
  for (const auto& r : rows) existing.insert(r.keyID);
  std::optional<base::Error> openErr;
  for (const auto& r : rows) {
    const SigningKey* k = nullptr;
    for (const auto& c : keys) {
      // The loop does not stop at a match, so the last of several keys with one ID is used. INSERT
      // OR REPLACE in wrapForKeys also leaves the last one.
      if (c.ID == r.keyID) k = &c;
    }
    if (!k) continue;
    if (r.nonce.size() != kNonceSize) {
      openErr = base::Errorf("bad nonce size {}", r.nonce.size());
      continue;
    }
    auto kek = hkdf(k->Material, r.salt, kKEKLabel);
    if (!kek) continue;
    Aead a(kek->bytes);
    auto m = a.open(r.nonce, r.wrapped);
    // A row that does not open is passed over, as another signing key may still recover the master
    // key. One success is enough, because the rows wrap the same master key.
    if (!m || m->size() != kKeySize) continue;
    master.emplace(std::move(*m));
    break;
  }
  if (!master) {
    // Rows that cannot be opened mean the stored sessions are lost, so both tables are emptied. A
    // new file has no rows and gets its master key without the warning.
    if (!rows.empty()) {
      warn("session cache: cannot recover the master key from any available signing key; flushing the cache and "
           "re-initializing",
           {});
      VELMAR_TRY(exec(db, "DELETE FROM session"));
      VELMAR_TRY(exec(db, "DELETE FROM master_key"));
      // The old rows are gone, so no signing key may be skipped when the new master key is
      // wrapped.
      existing.clear();
    }
    VELMAR_ASSIGN_OR_RETURN_CTX(std::string m, randomBytes(kKeySize), "generating master key");
    master.emplace(std::move(m));
  }
  // No salt is used, so the same master key gives the same session key each time the file is
  // opened, and rows from earlier runs stay readable.
  auto sk = hkdf(master->bytes, "", kSessionKeyLabel);
  if (!sk) return std::unexpected(base::Error::Wrap(fmt::format("deriving {} subkey", base::Quote(kSessionKeyLabel)), sk.error()));
  sessionKey.emplace(std::move(*sk));
  return wrapForKeys(keys, existing);
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() { Close(); }

void Store::Close() {
  // Taking both locks together avoids a deadlock and waits for a running Load or Save. A second
  // call finds a null handle and does nothing, which the destructor needs after an explicit Close.
  std::scoped_lock lock(impl_->runMu, impl_->mu);
  if (impl_->db) ::sqlite3_close_v2(impl_->db);
  impl_->db = nullptr;
}

::sqlite3* Store::SharedDB() const { return impl_->db; }

base::Result<std::unique_ptr<Store>> Open(const std::string& path, const std::vector<SigningKey>& signingKeys,
                                          LogFunc logger) {
  // Without a signing key nothing could wrap the master key, and the next start could not read the
  // file.
  if (signingKeys.empty()) {
    return std::unexpected(
        base::Error::New("sessioncache: persistence requires at least one signing key (SEC_PASSWORD_DIRECTORY)"));
  }
  auto impl = std::make_unique<Store::Impl>();
  impl->log = std::move(logger);
  // The mode is asked for before SQLite opens the path. Failures other than a non-regular file
  // only give a warning, and opening goes on.
  if (auto s = privatefile::EnsureSQLite(path, 0600); !s) {
    // A link or a non-regular file at the path is never opened as the database.
    if (base::Is(s.error(), privatefile::ErrNotRegular)) {
      return std::unexpected(base::Error::Wrap("opening session db", s.error()));
    }
    impl->warn("could not restrict session database permissions", {{"path", path}, {"err", s.error().message()}});
  }
  int rc = ::sqlite3_open_v2(path.c_str(), &impl->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Store>> {
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must be closed as
    // well.
    if (impl->db) ::sqlite3_close_v2(impl->db);
    impl->db = nullptr;
    return std::unexpected(std::move(e));
  };
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it, and then only the result code can
    // supply a message.
    return fail(base::Error::Wrap("opening session db",
                                  base::Error::New(impl->db ? ::sqlite3_errmsg(impl->db) : ::sqlite3_errstr(rc))));
  }
  ::sqlite3_busy_timeout(impl->db, 5000);
  if (auto s = exec(impl->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !s) {
    return fail(base::Error::Wrap("opening session db", s.error()));
  }
  // The schema must be in place before initEnvelope, which reads master_key. The migration commits
  // its own transaction first, since SQLite does not nest them.
  if (auto s = migrateTo(impl->db, kMigrations[std::size(kMigrations) - 1].version); !s) {
    return fail(base::Error::Wrap("sessioncache: migrate schema", s.error()));
  }
  // One IMMEDIATE transaction: two processes opening a new file at once agree
  // on one master key.
  if (auto s = exec(impl->db, "BEGIN IMMEDIATE"); !s) return fail(s.error());
  auto env = impl->initEnvelope(signingKeys);
  if (!env) {
    (void)exec(impl->db, "ROLLBACK");
    return fail(env.error());
  }
  if (auto s = exec(impl->db, "COMMIT"); !s) return fail(s.error());
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

// Returns nonce, ciphertext and tag in one string, so 100 bytes become 12 + 100 + 16 = 128. Unseal
// splits it at the same place.
base::Result<std::string> Store::Seal(std::string_view plaintext) const {
  std::string key;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->sessionKey) return std::unexpected(base::Error::New("sessioncache: store not initialized"));
    // The key is copied under the lock and used outside it, so concurrent calls do not wait for
    // each other's encryption. The copy is moved into a Secret below, which wipes it on return.
    key = impl_->sessionKey->bytes;
  }
  Secret k(std::move(key));
  VELMAR_ASSIGN_OR_RETURN(std::string nonce, randomBytes(kNonceSize));
  Aead a(k.bytes);
  VELMAR_ASSIGN_OR_RETURN(std::string sealed, a.seal(nonce, plaintext));
  return nonce + sealed;
}

base::Result<std::string> Store::Unseal(std::string_view blob) const {
  std::string key;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->sessionKey) return std::unexpected(base::Error::New("sessioncache: store not initialized"));
    key = impl_->sessionKey->bytes;
  }
  Secret k(std::move(key));
  // Guards the split below. A blob of 12 to 27 bytes passes here and is refused by open, which
  // needs room for the tag.
  if (blob.size() < kNonceSize) {
    return std::unexpected(base::Errorf("sessioncache: sealed blob too short ({} bytes)", blob.size()));
  }
  Aead a(k.bytes);
  return a.open(blob.substr(0, kNonceSize), blob.substr(kNonceSize));
}

base::Result<std::vector<SessionRecord>> Store::Load(const base::ContextPtr& ctx) {
  std::lock_guard run(impl_->runMu);
  // A null context is accepted and means the call cannot be cancelled.
  if (ctx) {
    if (auto e = ctx->Err()) return std::unexpected(*e);
  }
  if (!impl_->db || !impl_->sessionKey) return std::unexpected(base::Error::New("sessioncache: store not initialized"));
  ::sqlite3* db = impl_->db;
  Stmt q(db, "SELECT id, expiration, nonce, ciphertext FROM session");
  if (!q.ok()) return std::unexpected(dbError(db));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Aead a(impl_->sessionKey->bytes);
  std::vector<SessionRecord> out;
  int rc;
  while ((rc = ::sqlite3_step(q.get())) == SQLITE_ROW) {
    std::string id = q.col(0);
    int64_t exp = ::sqlite3_column_int64(q.get(), 1);
    // Zero stands for no expiration. Expirations are stored in whole seconds, and a row is still
    // loaded during the second in which it ends.
    if (exp != 0 && now > exp) continue;
    // These views point into memory that SQLite owns and that the next step invalidates, so the
    // row is decrypted before the loop moves on.
    auto nonce = std::string_view(static_cast<const char*>(::sqlite3_column_blob(q.get(), 2)),
                                  static_cast<size_t>(::sqlite3_column_bytes(q.get(), 2)));
    auto ct = std::string_view(static_cast<const char*>(::sqlite3_column_blob(q.get(), 3)),
                               static_cast<size_t>(::sqlite3_column_bytes(q.get(), 3)));
    // An empty or NULL column gives a null pointer. The empty view then fails the size checks in
    // open, and the row is skipped like other unreadable ones.
    if (nonce.data() == nullptr) nonce = {};
    if (ct.data() == nullptr) ct = {};
    auto plain = a.open(nonce, ct);
    if (!plain) {
      impl_->warn("session cache: failed to decrypt a session record; skipping", {{"id", id}});
      continue;
    }
    // The plain bytes contain the session key data, so they are wiped at the end of the iteration.
    Secret p(std::move(*plain));
    auto rec = DecodeRecord(p.bytes);
    if (!rec) {
      impl_->warn("session cache: failed to decode a session record; skipping",
                  {{"id", id}, {"error", rec.error().message()}});
      continue;
    }
    // The hash covers the plain bytes, which Save gets again from EncodeRecord for an unchanged
    // record. The ciphertext could not serve, because its nonce differs with each write.
    impl_->fingerprints[id] = fingerprint(p.bytes);
    out.push_back(std::move(*rec));
  }
  // The loop also ends on a read error, and a partial list must not pass for the whole set.
  if (rc != SQLITE_DONE) return std::unexpected(dbError(db));
  return out;
}

// Writes only the differences from the fingerprint map, in one transaction. If the map knows a and
// b, and the records are an unchanged a and a new c, then c is written, b is deleted and a is left
// alone.
base::Status Store::Save(const base::ContextPtr& ctx, const std::vector<SessionRecord>& records) {
  std::lock_guard run(impl_->runMu);
  if (!impl_->db || !impl_->sessionKey) return std::unexpected(base::Error::New("sessioncache: store not initialized"));
  ::sqlite3* db = impl_->db;
  struct Upsert {
    // Points into records, which outlives the call. The pointers in deletes lead into the
    // fingerprint map, which is therefore not replaced until the writes are done.
    const std::string* id;
    int64_t expiration;
    Secret plain;
  };
  std::vector<Upsert> upserts;
  std::unordered_map<std::string, uint64_t> next;
  next.reserve(records.size());
  for (const auto& r : records) {
    auto enc = EncodeRecord(r);
    if (!enc) return std::unexpected(base::Error::Wrap(fmt::format("encoding session {}", r.ID), enc.error()));
    uint64_t fp = fingerprint(*enc);
    next[r.ID] = fp;
    auto it = impl_->fingerprints.find(r.ID);
    if (it != impl_->fingerprints.end() && it->second == fp) {
      // An unchanged record is not put into a Secret, so its plain bytes are wiped by hand.
      OPENSSL_cleanse(enc->data(), enc->size());
      continue;
    }
    int64_t exp = 0;
    // The epoch means no expiration and is stored as 0, the value Load tests for. Other times are
    // rounded down to whole seconds, as EncodeRecord does.
    if (r.Expiration != std::chrono::system_clock::time_point{}) {
      exp = std::chrono::floor<std::chrono::seconds>(r.Expiration.time_since_epoch()).count();
    }
    upserts.push_back({&r.ID, exp, Secret(std::move(*enc))});
  }
  std::vector<const std::string*> deletes;
  for (const auto& [id, fp] : impl_->fingerprints) {
    if (!next.contains(id)) deletes.push_back(&id);
  }
  // With nothing to change, no transaction is begun and other processes are not kept from writing.
  if (upserts.empty() && deletes.empty()) {
    impl_->fingerprints = std::move(next);
    return {};
  }
  VELMAR_TRY(exec(db, "BEGIN IMMEDIATE"));
  auto body = [&]() -> base::Status {
    Stmt ins(db, "INSERT OR REPLACE INTO session (id, expiration, nonce, ciphertext) VALUES (?, ?, ?, ?)");
    Stmt del(db, "DELETE FROM session WHERE id = ?");
    if (!ins.ok() || !del.ok()) return std::unexpected(dbError(db));
    Aead a(impl_->sessionKey->bytes);
    size_t n = 0;
    for (auto& u : upserts) {
      // The context is checked on each 256th row, so a long save can be cancelled without a test
      // for every row.
      if (ctx && (++n % 256) == 0) {
        if (auto e = ctx->Err()) return std::unexpected(*e);
      }
      // Each row needs its own nonce, since all of them are sealed under the same session key.
      auto nonce = randomBytes(kNonceSize);
      if (!nonce) return std::unexpected(base::Error::Wrap(fmt::format("encrypting session {}", *u.id), nonce.error()));
      auto ct = a.seal(*nonce, u.plain.bytes);
      if (!ct) return std::unexpected(base::Error::Wrap(fmt::format("encrypting session {}", *u.id), ct.error()));
      ins.text(1, *u.id);
      ins.i64(2, u.expiration);
      ins.blob(3, *nonce);
      ins.blob(4, *ct);
      if (auto s = ins.run(); !s) return std::unexpected(base::Error::Wrap(fmt::format("writing session {}", *u.id), s.error()));
    }
    for (const auto* id : deletes) {
      del.text(1, *id);
      if (auto s = del.run(); !s) return std::unexpected(base::Error::Wrap(fmt::format("deleting session {}", *id), s.error()));
    }
    // The last chance to cancel: a cancellation after this point no longer stops the commit.
    if (ctx) {
      if (auto e = ctx->Err()) return std::unexpected(*e);
    }
    return {};
  };
  if (auto s = body(); !s) {
    (void)exec(db, "ROLLBACK");
    return s;
  }
  // A commit can fail and leave the transaction open, which would make the next BEGIN fail, so it
  // is rolled back.
  if (auto s = exec(db, "COMMIT"); !s) {
    (void)exec(db, "ROLLBACK");
    return s;
  }
  // Only a committed save replaces the map. After a failure it still describes the old rows, so
  // the next Save finds the same differences and tries them again.
  impl_->fingerprints = std::move(next);
  return {};
}

}  // namespace velmarkit::sessioncache::sqlite
