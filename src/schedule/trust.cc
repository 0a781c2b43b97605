#include "schedule/trust.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/hex.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace schedule {

namespace {

// A trust file holds 33 bytes; anything far larger is no token and is not read.
constexpr std::size_t kTrustFileMax = 4096;
// A meta record is a few short attributes; the bound keeps a planted file from
// being read whole.
constexpr std::size_t kHeldFileMax = 1 << 20;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool notFound(const base::Error& err) { return base::Is(err, base::ErrNotFound); }

// The meta record of catalog's schedule_meta, or null when either is missing.
std::shared_ptr<rovel::Rovel> lookupMeta(rovel::db::Catalog& catalog) {
  auto [table, ok] = catalog.Table(kMetaTable);
  if (!ok || !table) return nullptr;
  auto tree = table->LookupRovel(kMetaKey);
  if (!tree || !*tree) return nullptr;
  return rovel::Rovel::FromAST(*tree);
}

}  // namespace

bool IsAdoptionToken(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

TrustStore::TrustStore(const std::string& dir, base::Fs& fs)
    : path_(dir.empty() ? std::string() : dir + "/" + std::string(kTrustFileName)), fs_(fs) {}

std::string TrustStore::heldPath() const {
  if (path_.empty()) return {};
  return base::DirName(path_) + "/" + std::string(kHeldFileName);
}

void TrustStore::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  auto content = base::ReadSmallFile(fs_, path_, kTrustFileMax);
  if (!content) {
    if (notFound(content.error())) {
      problem_ = fmt::format("{} does not exist", path_);
    } else if (fs_.Exists(path_)) {
      // Too large to read is one more way of holding no token.
      auto size = fs_.Stat(path_);
      if (size && size->size > kTrustFileMax && !size->isDir) {
        problem_ = fmt::format("{} does not hold a token (32 hex digits)", path_);
      } else {
        problem_ = fmt::format("{} cannot be read: {}", path_, content.error().message());
      }
    } else {
      problem_ = fmt::format("{} cannot be read: {}", path_, content.error().message());
    }
    return;
  }
  const auto text = trimSpace(*content);
  if (IsAdoptionToken(text)) {
    token_ = std::string(text);
  } else {
    problem_ = fmt::format("{} does not hold a token (32 hex digits)", path_);
  }
}

std::string TrustStore::Token() {
  std::lock_guard lock(mu_);
  loadLocked();
  return token_;
}

std::string TrustStore::Problem() {
  std::lock_guard lock(mu_);
  loadLocked();
  return problem_;
}

std::string TrustStore::held() {
  std::lock_guard lock(mu_);
  return held_;
}

base::Status TrustStore::Set(std::string_view token) {
  if (!IsAdoptionToken(token)) {
    return std::unexpected(base::Errorf("schedule: {} is not an adoption token (32 hex digits)", base::Quote(token)));
  }
  std::lock_guard lock(mu_);
  loadLocked();
  if (token == token_) return {};
  if (!path_.empty()) {
    std::string bytes(token);
    bytes.push_back('\n');
    VELMAR_TRY(writeDurably(path_, bytes));
  }
  token_ = std::string(token);
  problem_.clear();
  return {};
}

bool TrustStore::Trusts(const rovel::Rovel* meta) {
  if (!meta) return false;
  auto token = meta->EvaluateAttrString(kAdoptionTokenAttr);
  if (!token || token->empty()) return false;
  const auto trusted = Token();
  return !trusted.empty() && *token == trusted;
}

base::Status TrustStore::ObserveReplicated(std::string_view table, std::string_view key,
                                           const rovel::Rovel* record) {
  if (table != kMetaTable || key != kMetaKey || !record) return {};
  auto token = record->EvaluateAttrString(kAdoptionTokenAttr);
  if (!token || token->empty()) return {};
  return Set(*token);
}

base::Status TrustStore::SetAsideForRestore(rovel::db::Catalog& catalog) {
  auto [table, ok] = catalog.Table(kMetaTable);
  if (!ok || !table) return {};
  auto tree = table->LookupRovel(kMetaKey);
  if (!tree || !*tree) return {};
  const std::string text = rovel::Rovel::FromAST(*tree)->String();
  auto context = [] { return fmt::format("setting the {} record aside for the restore", kMetaTable); };
  VELMAR_TRY_CTX(rovel::Parse(text), context());
  if (!path_.empty()) VELMAR_TRY(writeDurably(heldPath(), text));
  {
    std::lock_guard lock(mu_);
    held_ = text;
  }
  auto txn = table->Begin();
  txn->DestroyRovel(kMetaKey);
  VELMAR_TRY_CTX(txn->Commit(), context());
  return {};
}

base::Status TrustStore::FinishRestore(rovel::db::Catalog& catalog) {
  auto meta = lookupMeta(catalog);
  if (!meta) return putBackHeld(catalog);
  auto token = meta->EvaluateAttrString(kAdoptionTokenAttr);
  if (token && IsAdoptionToken(*token)) {
    VELMAR_TRY(Set(*token));
  } else {
    auto [table, ok] = catalog.Table(kMetaTable);
    if (!ok || !table) return std::unexpected(base::Errorf("schedule: the {} table went away", kMetaTable));
    VELMAR_TRY(stampMeta(*table, *this, std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now())));
  }
  return dropHeld();
}

base::Status TrustStore::RecoverSetAside(rovel::db::Catalog& catalog) {
  if (path_.empty()) return {};
  const auto held = heldPath();
  auto content = base::ReadSmallFile(fs_, held, kHeldFileMax);
  if (!content) {
    if (notFound(content.error())) return {};
    return std::unexpected(base::Error::Wrap(fmt::format("reading {}", held), content.error()));
  }
  // An empty held file holds nothing to put back; it goes like any other.
  if (content->empty() || lookupMeta(catalog)) return dropHeld();
  {
    std::lock_guard lock(mu_);
    held_ = std::move(*content);
  }
  return putBackHeld(catalog);
}

base::Status TrustStore::putBackHeld(rovel::db::Catalog& catalog) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = held_;
  }
  if (text.empty()) return {};
  auto context = [] { return fmt::format("putting the {} record back after the restore", kMetaTable); };
  VELMAR_ASSIGN_OR_RETURN(auto record, [&]() -> base::Result<std::shared_ptr<rovel::Rovel>> {
    auto parsed = rovel::Parse(text);
    if (!parsed) return std::unexpected(base::Error::Wrap(context(), parsed.error()));
    return parsed;
  }());
  VELMAR_ASSIGN_OR_RETURN(auto table, catalog.CreateTable(kMetaTable));
  auto txn = table->Begin();
  txn->NewRovel(kMetaKey, record->AST());
  VELMAR_TRY_CTX(txn->Commit(), context());
  return dropHeld();
}

base::Status TrustStore::dropHeld() {
  {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  if (path_.empty()) return {};
  auto removed = fs_.Unlink(heldPath());
  if (!removed && !notFound(removed.error())) return removed;
  return {};
}

base::Status TrustStore::writeDurably(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  auto failTmp = [&](const base::Error& err) {
    return std::unexpected(base::Error::Wrap(fmt::format("writing {}", tmp), err));
  };
  // A leftover temporary file would keep its own mode through the truncating open.
  (void)fs_.Unlink(tmp);
  auto fd = fs_.Open(tmp, base::kReadWrite | base::kCreate | base::kTruncate, 0600);
  if (!fd) return failTmp(fd.error());
  auto written = fs_.WriteAt(*fd, 0, bytes);
  if (written) written = fs_.Fsync(*fd);
  auto closed = fs_.Close(*fd);
  if (written && !closed) written = std::move(closed);
  if (!written) {
    (void)fs_.Unlink(tmp);
    return failTmp(written.error());
  }
  if (auto renamed = fs_.Rename(tmp, path); !renamed) {
    (void)fs_.Unlink(tmp);
    return std::unexpected(base::Error::Wrap(fmt::format("writing {}", path), renamed.error()));
  }
  const auto dir = base::DirName(path);
  if (auto synced = fs_.SyncDir(dir); !synced) {
    return std::unexpected(base::Error::Wrap(fmt::format("syncing {}", dir), synced.error()));
  }
  return {};
}

base::Result<std::string> newToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::unexpected(base::Errorf("schedule: the secure random source failed (error {})", ERR_get_error()));
  }
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

base::Status stampMeta(rovel::db::DB& meta, TrustStore& trust, Time now) {
  VELMAR_ASSIGN_OR_RETURN(auto token, newToken());
  VELMAR_TRY_CTX(trust.Set(token), fmt::format("recording the {} token", kMetaTable));
  Meta m{.AdoptionToken = token, .CreatedAt = now};
  if (auto tree = meta.LookupRovel(kMetaKey); tree && *tree) {
    const auto old = metaFromAd(*rovel::Rovel::FromAST(*tree));
    if (!IsZero(old.CreatedAt)) m.CreatedAt = old.CreatedAt;
  }
  auto txn = meta.Begin();
  txn->NewRovel(kMetaKey, metaAd(m)->AST());
  VELMAR_TRY_CTX(txn->Commit(), fmt::format("recording the {} table in {}", kSchedulesTable, kMetaTable));
  return {};
}

}  // namespace schedule
