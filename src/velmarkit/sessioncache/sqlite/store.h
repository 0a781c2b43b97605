// The session store on one SQLite file. Each session row is sealed with
// AES-256-GCM under a session key derived from a random master key; the
// master key is kept once per pool signing key, sealed under a key derived
// from that signing key, so any one available signing key with a row opens
// the file. The file and its side files are owner-only.
//
// Load and Save hold the store's mutex for their whole run; Seal and Unseal
// may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "velmarkit/sessioncache/session_record.h"

struct sqlite3;

namespace velmarkit::sessioncache::sqlite {

struct SigningKey {
  std::string ID;
  std::string Material;  // a secret
};

// Where the store's warnings go; empty: the process logger (base::Log).
using LogFunc = std::function<void(const base::LogRecord&)>;

class Store : public SessionStore {
 public:
  ~Store() override;
  base::Result<std::vector<SessionRecord>> Load(const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx, const std::vector<SessionRecord>& records) override;
  void Close() override;

  // 12 nonce bytes, then the ciphertext and tag under the session key.
  [[nodiscard]] base::Result<std::string> Seal(std::string_view plaintext) const;
  [[nodiscard]] base::Result<std::string> Unseal(std::string_view blob) const;
  // The open handle, for a user keeping its own sealed data in the same file.
  ::sqlite3* SharedDB() const;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Store>> Open(const std::string&, const std::vector<SigningKey>&, LogFunc);
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                        const std::vector<SigningKey>& signingKeys,
                                                        LogFunc logger = {});

// The 64-bit FNV-1a of the bytes.
[[nodiscard]] uint64_t fingerprint(std::string_view bytes);

}  // namespace velmarkit::sessioncache::sqlite
