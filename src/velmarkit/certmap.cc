/*
 * Maps the issuer and subject of a token to a local user name through a map file. SciTokensMapper
 * returns a function that, at each call, takes the current configuration, derives the cache key
 * from it and asks loadCertificateMapFile for the map, which is parsed again only if the file or
 * the reconfiguration counter has changed. A failure on that path ends in an empty name and false.
 */
#include "velmarkit/certmap.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include <re2/re2.h>

#include "base/ascii.h"
#include "velmarkit/config/config.h"
#include "velmarkit/logging/logger.h"
#include "velmarkit/mapfile/mapfile.h"

namespace velmarkit {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::atomic<std::uint64_t> reconfigGeneration{0};

struct CacheEntry {
  std::mutex mu;  // guards the fields below
  bool loaded = false;
  std::uint64_t generation = 0;
  std::int64_t mtimeNanos = 0;
  std::int64_t size = 0;
  std::shared_ptr<const mapfile::MapFile> map;
};

using CacheKey = std::tuple<std::string, bool, std::string>;

struct Cache {
  std::mutex mu;  // guards entries (entries themselves are never removed)
  std::map<CacheKey, std::shared_ptr<CacheEntry>> entries;
};

// Allocated once and never destroyed, so a mapper still running while the process exits does not
// meet a dead map.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// Matches no text at all: a character that is neither blank nor anything else.
const std::shared_ptr<const re2::RE2>& neverMatches() {
  static const std::shared_ptr<const re2::RE2> re = std::make_shared<const re2::RE2>(R"([^\s\S])");
  return re;
}

void logAt(int level, std::string_view msg, std::initializer_list<logging::Arg> pairs) {
  logging::EmitDefault(level, msg, std::span<const logging::Arg>(pairs.begin(), pairs.size()));
}

}  // namespace

std::optional<CertificateMapSettings> certificateMapFileKey(const config::Config& cfg) {
  std::string path = trimmed(cfg.Get("CERTIFICATE_MAPFILE").value_or(""));
  if (path.empty()) return std::nullopt;
  // The option is negated: when it is unset, keys are regular expressions.
  return CertificateMapSettings{std::move(path), !cfg.GetBool("CERTIFICATE_MAPFILE_ASSUME_HASH_KEYS", false),
                                trimmed(cfg.Get("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP").value_or(""))};
}

std::shared_ptr<const mapfile::MapFile> readCertificateMapFile(const std::string& path, bool regexKeys,
                                                               const std::string& exclude) {
  std::shared_ptr<const re2::RE2> excludeRe = neverMatches();
  if (!exclude.empty()) {
    auto re = std::make_shared<const re2::RE2>(exclude, re2::RE2::Quiet);
    // Loading without the filter would read files the setting is there to leave out, so a bad
    // pattern yields no map at all. Quiet keeps RE2 from logging the same error itself.
    if (!re->ok()) {
      logAt(logging::kLevelError,
            "LOCAL_CONFIG_DIR_EXCLUDE_REGEXP is not a valid regular expression; not reading CERTIFICATE_MAPFILE",
            {"file", path, "error", re->error()});
      return nullptr;
    }
    excludeRe = std::move(re);
  }
  mapfile::Options opts;
  opts.RegexKeys = regexKeys;
  opts.ExcludeFiles = excludeRe;
  auto map = opts.Load(path);
  if (!map) {
    logAt(logging::kLevelError, "reading CERTIFICATE_MAPFILE failed; no SciToken will be mapped",
          {"file", path, "error", map.error()});
    return nullptr;
  }
  auto out = std::make_shared<const mapfile::MapFile>(std::move(*map));
  logAt(logging::kLevelDebug, "read CERTIFICATE_MAPFILE",
        {"file", path, "lines", static_cast<std::uint64_t>(out->Len()), "regex_keys", regexKeys});
  return out;
}

std::shared_ptr<const mapfile::MapFile> loadCertificateMapFile(const std::string& path, bool regexKeys,
                                                               const std::string& exclude) {
  std::shared_ptr<CacheEntry> entry;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    // The cache lock covers only finding the slot. The slow read runs under the entry's own lock,
    // so callers with the same key wait for one read while other keys go on.
    auto& slot = c.entries[CacheKey{path, regexKeys, exclude}];
    if (!slot) slot = std::make_shared<CacheEntry>();
    entry = slot;
  }
  // Counter and file state are sampled before the read. If either changes during parsing, the
  // entry keeps the older value and the next call reads again; sampling afterwards would hide the
  // change.
  std::uint64_t gen = reconfigGeneration.load();
  std::int64_t mtime = 0, size = 0;
  struct stat st {};
  // A failed stat leaves time and size at 0, so a file that appears later differs from the stored
  // state and is read.
  if (::stat(path.c_str(), &st) == 0) {
    mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    size = static_cast<std::int64_t>(st.st_size);
  }
  std::lock_guard lock(entry->mu);
  if (entry->loaded && entry->generation == gen && entry->mtimeNanos == mtime && entry->size == size) {
    return entry->map;
  }
  // A null result is stored too, so a broken file is reported once per change and not for each
  // token.
  entry->map = readCertificateMapFile(path, regexKeys, exclude);
  entry->generation = gen;
  entry->mtimeNanos = mtime;
  entry->size = size;
  entry->loaded = true;
  return entry->map;
}

tolvan::security::SciTokensMapperFunc SciTokensMapper(ConfigSource source) {
  return [source = std::move(source)](std::string_view principal) -> std::pair<std::string, bool> {
    std::shared_ptr<const config::Config> cfg = source ? source() : nullptr;
    if (!cfg) return {"", false};
    auto settings = certificateMapFileKey(*cfg);
    if (!settings) return {"", false};
    auto map = loadCertificateMapFile(settings->path, settings->regexKeys, settings->exclude);
    if (!map) return {"", false};
    auto name = map->Map("SCITOKENS", principal);
    if (!name || name->empty()) return {"", false};
    if (name->starts_with("PLUGIN:")) {
      logAt(logging::kLevelWarn,
            "CERTIFICATE_MAPFILE maps a SciToken to a plugin, which is not supported; refusing it",
            {"name", principal, "mapping", *name});
      return {"", false};
    }
    return {std::move(*name), true};
  };
}

// Reads nothing itself: entries holding an older count are read again when next asked for, and
// maps already handed out stay valid through their shared pointers.
void ReloadCertificateMapFile() { reconfigGeneration.fetch_add(1); }

}  // namespace velmarkit
