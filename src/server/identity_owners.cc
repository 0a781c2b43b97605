/*
 * Scans the configuration for owner keys, builds a map from lower-cased table name to identities
 * and passes it to the registry in one claim. A name whose list turns out empty gets no entry, so
 * the registry sees it as not configured.
 */
#include "server/identity_owners.h"

#include <algorithm>
#include <unordered_set>

#include "base/ascii.h"
#include "server/settings.h"
#include "velmarkit/config/config.h"

namespace server {

namespace {

constexpr std::string_view kOwnerKeyPrefix = "VELMARDB_TABLE_";
constexpr std::string_view kOwnerKeySuffix = "_OWNER";

// Owner lists are often pasted from files written on other systems, so a
// carriage return separates items too.
std::vector<std::string> splitOwnerList(std::string_view text) {
  std::string plain(text);
  std::replace(plain.begin(), plain.end(), '\r', ' ');
  return splitAttrList(plain);
}

}  // namespace

std::map<std::string, std::vector<std::string>> identityOwnerTables(const velmarkit::config::Config& cfg) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& defined : cfg.Keys()) {
    std::string key = base::AsciiUpper(defined);
    if (auto dot = key.rfind('.'); dot != std::string::npos) key.erase(0, dot + 1);
    // The length test also protects the subtraction below: VELMARDB_TABLE_OWNER has 20 characters,
    // yet prefix (15) and suffix (6) both match because they share an underscore, and 20 - 21
    // would wrap around.
    if (key.size() <= kOwnerKeyPrefix.size() + kOwnerKeySuffix.size() || !key.starts_with(kOwnerKeyPrefix) ||
        !key.ends_with(kOwnerKeySuffix)) {
      continue;
    }
    std::string_view name =
        std::string_view(key).substr(kOwnerKeyPrefix.size(), key.size() - kOwnerKeyPrefix.size() - kOwnerKeySuffix.size());
    std::string table = base::AsciiLower(name);
    if (out.contains(table)) continue;
    // Asks for the bare key, not the scoped spelling in defined, so that Get decides which scope
    // applies.
    auto value = cfg.Get(key);
    if (!value) continue;
    auto identities = splitOwnerList(*value);
    if (!identities.empty()) out.emplace(std::move(table), std::move(identities));
  }
  return out;
}

base::Status applyIdentityOwners(const TableOwners& owners, const velmarkit::config::Config& cfg) {
  return owners.ClaimIdentities(std::string(kIdentityOwner), identityOwnerTables(cfg));
}

std::vector<std::string> unionTables(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out = first;
  std::unordered_set<std::string> seen;
  for (const auto& name : out) seen.insert(base::AsciiLower(name));
  for (const auto& name : second) {
    // insert reports whether the folded name was new, which also drops repeats within second.
    if (seen.insert(base::AsciiLower(name)).second) out.push_back(name);
  }
  return out;
}

}  // namespace server
