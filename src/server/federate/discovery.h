// Which jobqds the hub federates and which spoke server it pulls each one's
// tables from. The jobqds come from the pool's collector (by a constraint),
// from static configuration, or both; the spokes come from the collector's
// VelmarDB records, and each jobqd is paired with at most one spoke that runs
// on the jobqd's own host. Discovery also judges a spoke address restored
// from the sources table before the first pass, and gives the summary
// constraint the server advertises.
//
// Threads: Discovery keeps no state between passes; its methods may run on
// any thread, concurrently. The free functions are pure apart from the host
// lookup they are handed. The system resolver may be called from any thread;
// a lookup it gives up on is finished by the C library and reclaimed by a
// later call.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rovel {
class Rovel;
}
namespace velmarkit::config {
class Config;
}

namespace federate {

// The rejection codes the hub counts.
inline constexpr std::string_view kRejectHostMismatch = "host_mismatch";
inline constexpr std::string_view kRejectHATie = "ha_tie";

// The spoke a jobqd's tables are pulled from.
struct Spoke {
  std::string Jobqd;      // the jobqd's name
  std::string Address;    // as advertised, in the batch system's address form
  std::string SpokeName;  // the spoke server's Name; empty for a static spoke
  bool Static = false;
  friend bool operator==(const Spoke&, const Spoke&) = default;
};

// A spoke that claimed a jobqd and was not taken.
struct Rejection {
  std::string Jobqd;
  std::string SpokeName;
  std::string SpokeAddress;
  std::string Reason;  // kRejectHostMismatch or kRejectHATie
  std::string Detail;  // a sentence
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

using NameSet = std::set<std::string, std::less<>>;
using ReasonMap = std::map<std::string, std::string, std::less<>>;

// The result of one pass. Keys are jobqd names as the collector or the
// configuration spells them; the hub folds case.
struct Snapshot {
  NameSet Matched;          // selected by the constraint or the static spokes
  bool MatchKnown = true;   // false after a failed match query
  NameSet Present;          // advertising at all, plus the matched ones
  bool PresentKnown = true; // false after a failed presence query
  std::map<std::string, Spoke, std::less<>> Spokes;  // jobqd -> the chosen spoke
  bool SpokesKnown = true;  // false after a failed or skipped spoke query
  std::vector<Rejection> Rejected;
  ReasonMap Untrusted;  // jobqds whose every claiming spoke failed the host check
  ReasonMap Declined;   // jobqds claimed by several spokes, none preferred
};

// One pass: the snapshot always (possibly partial), and the pass's error
// when it failed. A partial snapshot may come with an error.
struct DiscoverResult {
  Snapshot snapshot;
  std::optional<base::Error> err;
};

// A judgement with its reason (empty when valid).
struct Verdict {
  std::string reason;
  bool valid = false;
};

// Host lookup: the address texts a host name resolves to. Bounded by ctx.
using ResolveFunc =
    std::function<base::Result<std::vector<std::string>>(const base::ContextPtr& ctx, std::string_view host)>;

// The system resolver's lookup of host (IPv4 and IPv6 address texts). It
// returns when ctx ends even while the lookup is blocked; the abandoned
// lookup is cancelled or left to finish inside the C library, and at most a
// fixed number may be outstanding (beyond that a lookup fails at once).
[[nodiscard]] base::Result<std::vector<std::string>> systemResolve(const base::ContextPtr& ctx,
                                                                   std::string_view host);
// How many abandoned lookups are still running inside the C library (those
// done are freed first).
std::size_t AbandonedLookupsRunning();

// Record queries against the pool's collector.
class CollectorQuerier {
 public:
  virtual ~CollectorQuerier() = default;
  // All records of recordType satisfying constraint ("" selects all), with
  // the given projection and no result limit.
  [[nodiscard]] virtual base::Result<std::vector<std::shared_ptr<rovel::Rovel>>> Query(
      const base::ContextPtr& ctx, std::string_view recordType, std::string_view constraint,
      const std::vector<std::string>& projection) = 0;
};

// CollectorQuerier for one COLLECTOR_HOST text (possibly a list). Every query
// makes a fresh collector client; nothing is kept between queries. An answer
// of more than kMaxCollectorRecords records fails the query, so that a
// collector cannot make the hub hold an unbounded answer.
class PoolCollector : public CollectorQuerier {
 public:
  static constexpr std::size_t kMaxCollectorRecords = 100000;

  // cfg gives the client its security settings; null leaves the defaults.
  // maxRecords lowers the cap (for tests).
  explicit PoolCollector(std::string address, std::shared_ptr<const velmarkit::config::Config> cfg = nullptr,
                         std::size_t maxRecords = kMaxCollectorRecords);
  [[nodiscard]] base::Result<std::vector<std::shared_ptr<rovel::Rovel>>> Query(
      const base::ContextPtr& ctx, std::string_view recordType, std::string_view constraint,
      const std::vector<std::string>& projection) override;

 private:
  std::string address_;
  std::shared_ptr<const velmarkit::config::Config> cfg_;
  std::size_t maxRecords_;
};

// The hub's view of discovery.
class Discoverer {
 public:
  virtual ~Discoverer() = default;
  // The summary constraint: every jobqd the hub federates, as a constraint
  // on jobqd records.
  [[nodiscard]] virtual std::string Constraint() const = 0;
  // One pass; ctx bounds every collector query and host lookup.
  [[nodiscard]] virtual DiscoverResult Discover(const base::ContextPtr& ctx) = 0;
};

// Optional second interface: whether a restored spoke address may be used
// again before the first pass.
class RestoreValidator {
 public:
  virtual ~RestoreValidator() = default;
  [[nodiscard]] virtual Verdict ValidateRestored(const base::ContextPtr& ctx, std::string_view jobqd,
                                                 std::string_view address) = 0;
};

// The standard discoverer.
class Discovery : public Discoverer, public RestoreValidator {
 public:
  std::shared_ptr<CollectorQuerier> Collector;  // null when only static spokes are configured
  std::string JobqdConstraint;                  // "" for none
  std::vector<Spoke> Static;                    // in configured order
  ResolveFunc Resolve;                          // empty: systemResolve

  [[nodiscard]] std::string Constraint() const override;
  [[nodiscard]] DiscoverResult Discover(const base::ContextPtr& ctx) override;
  [[nodiscard]] Verdict ValidateRestored(const base::ContextPtr& ctx, std::string_view jobqd,
                                         std::string_view address) override;

 private:
  [[nodiscard]] ResolveFunc resolver() const;
};

// ---- pieces of a pass, exposed for their tests ----

// A matched jobqd: its name as advertised and its MyAddress.
struct jobqdEntry {
  std::string name;
  std::string address;
};
// A claiming spoke from the collector.
struct spokeEntry {
  std::string name;
  std::string address;
  std::string jobqd;  // the mirrored jobqd's name
  bool syncing = false;
  bool caughtUp = false;
};
// What pairing gives a snapshot.
struct pairing {
  std::map<std::string, Spoke, std::less<>> spokes;
  std::vector<Rejection> rejected;
  ReasonMap untrusted;
  ReasonMap declined;
};

// Pairs each jobqd (keyed by its lower-cased name) with at most one of the
// spokes, in the spokes' order. resolve may be empty (no lookups).
[[nodiscard]] pairing pair(const base::ContextPtr& ctx, const std::map<std::string, jobqdEntry, std::less<>>& jobqds,
                           const std::vector<spokeEntry>& spokes, const ResolveFunc& resolve);

// Whether a spoke at address may serve jobqd: its primary host is the
// jobqd's host, or an IP literal the jobqd's host resolves to.
[[nodiscard]] Verdict hostValid(const base::ContextPtr& ctx, std::string_view jobqd, std::string_view address,
                                const ResolveFunc& resolve);
// The host of an address text, lower-cased ("" when it has none).
[[nodiscard]] std::string primaryHost(std::string_view address);
// The part of a jobqd name after its last '@' (all of it without one), lower-cased.
[[nodiscard]] std::string hostPart(std::string_view jobqd);

}  // namespace federate
