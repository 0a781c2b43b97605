/*
 * Finds the address at which clients reach the velmardb server, either from local settings or by
 * asking a pool's collector. Daemon settles on one source: once either environment variable is set
 * the configuration is not consulted, even when the file named there cannot be read. Both sources
 * go through ReadAddressFile, with a host as the fallback when the file fails. DaemonInPool
 * instead builds a constraint with PoolConstraint, queries the collector and lets pickDaemon
 * accept the answer only when it holds exactly one record. The functions share no mutable state.
 */
#include "locate/locate.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/ascii.h"
#include "base/format.h"
#include "base/read_file.h"
#include "rovel/ast/ast.h"
#include "rovel/record.h"
#include "velmarkit/collector/collector.h"

namespace locate {

namespace {

// An address file holds one short line; anything this large is not one, and
// reading it whole must not cost unbounded memory.
constexpr size_t kMaxAddressFileBytes = size_t{1} << 20;

constexpr std::string_view kAdType = "VelmarDB";
// More than one record is already an error in pickDaemon, so this bounds only how many names that
// error has to list. It must stay above 1, or an ambiguous name would look unique.
constexpr int64_t kPoolQueryLimit = 64;

// Unset and blank variables both come back as "", so callers need only test for empty.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

// The trimmed view may point into the temporary that value_or returns, so it is copied within the
// same expression.
std::string configTrimmed(const velmarkit::config::Config& cfg, std::string_view key) {
  return std::string(base::TrimSpace(cfg.Get(key).value_or("")));
}

// A string attribute that is not blank, trimmed.
std::optional<std::string> nonBlankString(const rovel::Rovel& record, std::string_view name) {
  // A missing attribute and one that is not a string both end here, so an integer Name counts as
  // no name.
  auto v = record.EvaluateAttrString(name);
  if (!v) return std::nullopt;
  std::string_view t = base::TrimSpace(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Only names the file; whether it exists or can be read shows up later, in ReadAddressFile.
std::string AddressFilePath(const velmarkit::config::Config& cfg) {
  std::string path = envTrimmed("VELMARDB_ADDRESS_FILE");
  if (!path.empty()) return path;
  return velmarkit::collector::AddressFilePath(cfg, "VELMARDB");
}

base::Result<std::string> ReadAddressFile(const std::string& path) {
  auto data = base::ReadFile(path, kMaxAddressFileBytes);
  if (!data) return std::unexpected(base::Error::Wrap("reading address file " + path, data.error()));
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // When no newline is left, nl is npos and substr takes the whole remainder. Trimming also
    // drops the carriage return of a CRLF line, so "host7:1\r\n" gives "host7:1".
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) return std::string(line);
    // Needed for a blank last line without a newline: npos + 1 wraps to 0, nothing would be
    // removed and the loop would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::unexpected(base::Error::New("address file " + path + " is empty"));
}

// Opens no file. Success means that a path or a host is configured, not that resolve will find an
// address.
base::Result<LocalDaemon> LocalDaemonAddress(const velmarkit::config::Config& cfg, std::string_view subsystem) {
  const std::string subsys(subsystem);
  std::string path = velmarkit::collector::AddressFilePath(cfg, subsystem);
  std::string host = configTrimmed(cfg, std::string(subsystem) + "_HOST");
  if (path.empty() && host.empty()) {
    return std::unexpected(base::Error::New("cannot locate " + subsys + ": set " + subsys +
                                            "_ADDRESS_FILE or " + subsys + "_HOST (or LOG so $(LOG)/." +
                                            base::AsciiLower(subsystem) + "_address resolves)"));
  }
  LocalDaemon out;
  out.path = path;
  out.host = host;
  if (path.empty()) {
    out.description = host;
  } else {
    out.description = "address file " + path;
    if (!host.empty()) out.description += " (fallback " + host + ")";
  }
  // Captures copies, so resolve outlives the configuration and the LocalDaemon it came in. The
  // file is read at each call, which lets a caller see an address written after this function
  // returned.
  out.resolve = [path, host]() -> base::Result<std::string> {
    if (path.empty()) return host;
    auto addr = ReadAddressFile(path);
    // With a host to fall back on, the read error is dropped; without one it goes to the caller.
    if (addr || host.empty()) return addr;
    return host;
  };
  return out;
}

base::Result<std::string> fromEnvironment(const std::string& path, const std::string& host) {
  if (!path.empty()) {
    auto addr = ReadAddressFile(path);
    if (addr) return addr;
    // An unreadable file is an error only without a host; otherwise control falls through to the
    // host below.
    if (host.empty()) {
      return std::unexpected(base::Error::WithCauses(
          "cannot locate the velmardb daemon via VELMARDB_ADDRESS_FILE from the environment: " +
              addr.error().message() + " (" + std::string(kAdvice) + ")",
          {addr.error()}));
    }
  }
  // Never hand back an empty address as if it were one.
  if (host.empty()) return std::unexpected(base::Error::New("cannot locate the velmardb daemon: " + std::string(kAdvice)));
  return host;
}

base::Result<std::string> Daemon(const velmarkit::config::Config& cfg) {
  std::string envPath = envTrimmed("VELMARDB_ADDRESS_FILE");
  std::string envHost = envTrimmed("VELMARDB_HOST");
  if (!envPath.empty() || !envHost.empty()) return fromEnvironment(envPath, envHost);

  auto local = LocalDaemonAddress(cfg, "VELMARDB");
  // The general error from LocalDaemonAddress is replaced by one carrying kAdvice, which names
  // both places to set the values.
  if (!local) return std::unexpected(base::Error::New("cannot locate the velmardb daemon: " + std::string(kAdvice)));
  auto addr = local->resolve();
  // Reached only with a path and no host, since a host always resolves, so local->path is never
  // empty in this message.
  if (!addr) {
    return std::unexpected(base::Error::WithCauses(
        "cannot locate the velmardb daemon via address file " + local->path + ": " + addr.error().message() + " (" +
            std::string(kAdvice) + ")",
        {addr.error()}));
  }
  return addr;
}

std::string PoolConstraint(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  if (n.empty()) return {};
  using rovel::ast::QuoteString;
  size_t at = n.find('@');
  // Splits at the first '@' and only when text stands on both sides: "a@b@c" gives Name "a" and
  // Machine "b@c", while "@host7" and "slot1@" are compared whole.
  if (at != std::string_view::npos && at > 0 && at + 1 < n.size()) {
    return "Name == " + QuoteString(n) + " || (Name == " + QuoteString(n.substr(0, at)) +
           " && Machine == " + QuoteString(n.substr(at + 1)) + ")";
  }
  std::string q = QuoteString(n);
  return "Name == " + q + " || Machine == " + q;
}

base::Result<std::string> DaemonInPool(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                       std::string_view pool, std::string_view name) {
  std::string collector(base::TrimSpace(pool));
  if (collector.empty()) collector = configTrimmed(cfg, "COLLECTOR_HOST");
  if (collector.empty()) {
    return std::unexpected(base::Error::New(
        "cannot locate the velmardb daemon: no collector to ask (name one, or set COLLECTOR_HOST)"));
  }
  auto client = velmarkit::collector::Collector::NewCollector(collector);
  velmarkit::collector::QueryOptions opts;
  opts.Limit = kPoolQueryLimit;
  // These are the attributes pickDaemon and describeCandidate read; one they start to use must be
  // added here as well.
  opts.Projection = {"Name", "Machine", "MyAddress"};
  auto answer = client->QueryAdsWithOptions(ctx, kAdType, PoolConstraint(name), &opts);
  if (!answer) {
    return std::unexpected(base::Error::Wrap(
        "querying the collector at " + collector + " for " + std::string(kAdType) + " ads", answer.error()));
  }
  // PoolConstraint trims the name for itself; it is trimmed again here so that error texts quote
  // what was searched for.
  return pickDaemon(answer->first, collector, base::TrimSpace(name));
}

base::Result<std::string> pickDaemon(const std::vector<std::shared_ptr<rovel::Rovel>>& records,
                                     std::string_view collector, std::string_view name) {
  std::string at(collector);
  if (records.empty()) {
    if (!name.empty()) {
      return std::unexpected(base::Error::New("no velmardb daemon named " + base::Quote(name) +
                                              " is advertising to the collector at " + at));
    }
    return std::unexpected(base::Error::New("no velmardb daemon is advertising to the collector at " + at));
  }
  // Several matches are refused rather than resolved by order, and the names are listed so the
  // caller can choose one.
  if (records.size() > 1) {
    std::string list = joined(candidateNames(records), ", ");
    std::string count = std::to_string(records.size());
    if (!name.empty()) {
      return std::unexpected(base::Error::New(count + " velmardb daemons match " + base::Quote(name) +
                                              " at the collector " + at + ": " + list));
    }
    return std::unexpected(base::Error::New(count + " velmardb daemons are advertising to the collector at " + at +
                                            "; name one: " + list));
  }
  const auto& only = records.front();
  // A null record is tolerated and ends in the error below as "(unnamed)".
  if (only) {
    if (auto addr = nonBlankString(*only, "MyAddress")) return *addr;
  }
  return std::unexpected(base::Error::New("the " + std::string(kAdType) + " ad for " +
                                          (only ? describeCandidate(*only) : std::string("(unnamed)")) +
                                          " at the collector " + at + " has no MyAddress"));
}

std::vector<std::string> candidateNames(const std::vector<std::shared_ptr<rovel::Rovel>>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r ? describeCandidate(*r) : std::string("(unnamed)"));
  // Sorting keeps the error text the same whatever order the collector answers in. Duplicates
  // stay, so the list has as many entries as the count beside it.
  std::sort(out.begin(), out.end());
  return out;
}

std::string describeCandidate(const rovel::Rovel& record) {
  for (std::string_view attr : {"Name", "Machine", "MyAddress"}) {
    if (auto v = nonBlankString(record, attr)) return *v;
  }
  return "(unnamed)";
}

}  // namespace locate
