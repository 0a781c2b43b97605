/*
 * Finds the jobqds a federation should cover and the one spoke that may serve each of them.
 * Discover queries the collector for jobqd and spoke records, pairs them by claimed name, and
 * accepts a spoke when its address host is the jobqd's own host or an address that host resolves
 * to. Configured static spokes are laid over the result last and win. Name lookups run
 * asynchronously so that a context can end them; those that cannot be stopped go into a
 * process-wide, mutex-guarded list. ValidateRestored applies the same host rule to a pairing that
 * already exists.
 */
#include "server/federate/discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/record.h"
#include "server/federate/literals.h"
#include "velmarkit/collector/collector.h"
#include "velmarkit/config/config.h"

namespace federate {

// ---- the system resolver ----

namespace {

// One asynchronous lookup. Its gaicb and the texts it points to must stay put
// until the C library has finished with them, so a lookup given up on while
// still running is parked and freed by a later call once it has completed.
struct asyncLookup {
  // Owns the bytes that cb.ar_name points to; the caller's string_view may lack a terminator and
  // may be gone before an abandoned lookup ends.
  std::string host;
  addrinfo hints{};
  gaicb cb{};
};

// At most this many abandoned lookups may still be running; a resolver that
// hangs on every name must not grow memory without bound.
constexpr size_t kMaxAbandonedLookups = 32;
// How often a waiting lookup looks at its context.
constexpr std::chrono::milliseconds kLookupPoll{50};

struct abandonedLookups {
  std::mutex mu;  // guards list
  std::vector<std::unique_ptr<asyncLookup>> list;
};

// Never destroyed: a lookup still running at exit writes into its parked
// record, which must not have been freed by a static destructor.
abandonedLookups& parked() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls share one
  // list.
  static auto* p = new abandonedLookups;
  return *p;
}

void freeResult(asyncLookup& l) {
  if (l.cb.ar_result != nullptr) {
    freeaddrinfo(l.cb.ar_result);
    // Clearing the pointer makes a second call harmless.
    l.cb.ar_result = nullptr;
  }
}

// Frees the parked lookups that have finished; the number still running.
size_t reapParked() {
  auto& p = parked();
  std::lock_guard lock(p.mu);
  // Anything but EAI_INPROGRESS means the C library is done with the record, whether it succeeded,
  // failed or was cancelled. Only then may the results, and the record with them, be freed.
  std::erase_if(p.list, [](const std::unique_ptr<asyncLookup>& l) {
    if (gai_error(&l->cb) == EAI_INPROGRESS) return false;
    freeResult(*l);
    return true;
  });
  return p.list.size();
}

void park(std::unique_ptr<asyncLookup> l) {
  auto& p = parked();
  std::lock_guard lock(p.mu);
  // The list holds pointers, so when the vector grows the records themselves stay at the addresses
  // the C library was given.
  p.list.push_back(std::move(l));
}

// Keeps the resolver's order, drops repeated addresses and skips entries that are neither IPv4 nor
// IPv6, so the list can be empty even after a successful lookup.
std::vector<std::string> addressTexts(const addrinfo* ai) {
  std::vector<std::string> out;
  for (; ai != nullptr; ai = ai->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> buf{};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr) {
      src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    // The null test comes first because inet_ntop would read through src.
    if (src == nullptr || inet_ntop(ai->ai_family, src, buf.data(), buf.size()) == nullptr) continue;
    std::string text(buf.data());
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

base::Error lookupError(std::string_view host, std::string_view why) {
  return base::Error::New(fmt::format("federate: looking up {}: {}", base::Quote(host), why));
}

}  // namespace

// Starts one asynchronous lookup, then alternates between waiting for it and checking the context.
// Every exit must either free the results or park the record; a success carries at least one
// address.
base::Result<std::vector<std::string>> systemResolve(const base::ContextPtr& ctx, std::string_view host) {
  if (auto e = ctx->Err()) return std::unexpected(base::Error::Wrap(fmt::format("federate: looking up {}", base::Quote(host)), *e));
  // The name is handed over as a C string, so an embedded NUL would cut it short: "a\0b" would be
  // looked up as "a".
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::unexpected(lookupError(host, "no such host"));
  // Finished lookups are freed first and make room. With 32 still running, a new one is refused at
  // once instead of being started.
  if (reapParked() >= kMaxAbandonedLookups) {
    return std::unexpected(lookupError(host, "too many earlier lookups are still in progress"));
  }
  // On the heap so that the record can be parked without moving.
  auto l = std::make_unique<asyncLookup>();
  l->host = std::string(host);
  // Asks for IPv4 and IPv6 alike, because hostValid may have to match either kind of address.
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_request = &l->hints;
  std::array<gaicb*, 1> list{&l->cb};
  // GAI_NOWAIT returns as soon as the request is queued. On an error this single request was not
  // queued, so the record can simply be destroyed.
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list.data(), 1, nullptr); rc != 0) {
    return std::unexpected(lookupError(host, gai_strerror(rc)));
  }
  for (;;) {
    const int state = gai_error(&l->cb);
    if (state != EAI_INPROGRESS) break;
    if (auto e = ctx->Err()) {
      const int c = gai_cancel(&l->cb);
      // EAI_NOTCANCELED means that the library is still working on the request and will write into
      // the record, so destroying it here would corrupt memory. Otherwise the lookup was cancelled
      // or has just finished, possibly with results to free.
      if (c == EAI_NOTCANCELED) {
        park(std::move(l));
      } else {
        freeResult(*l);
      }
      return std::unexpected(base::Error::Wrap(fmt::format("federate: looking up {}", base::Quote(host)), *e));
    }
    // gai_suspend cannot watch a context, hence the short waits. With 20 ms left the wait is 20
    // ms, not 50, so a deadline is noticed promptly; a lookup that completes ends the wait early.
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kLookupPoll);
    if (auto left = ctx->TimeLeft()) wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(*left));
    timespec ts{};
    // tv_nsec has to stay below one second's worth, so whole seconds are split off: 50 ms becomes
    // 0 s and 50,000,000 ns.
    ts.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
    // The outcome of the wait is ignored: completion, timeout and interruption all lead back to
    // gai_error at the top of the loop.
    const gaicb* const waitList[1] = {&l->cb};
    (void)gai_suspend(waitList, 1, &ts);
  }
  const int rc = gai_error(&l->cb);
  if (rc != 0) {
    freeResult(*l);
    return std::unexpected(lookupError(host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  // The texts are copies, so the result list can be freed right after.
  auto out = addressTexts(l->cb.ar_result);
  freeResult(*l);
  if (out.empty()) return std::unexpected(lookupError(host, "no addresses"));
  return out;
}

// More than a read: counting also frees the parked lookups that have finished.
std::size_t AbandonedLookupsRunning() { return reapParked(); }

// ---- the pool collector ----

PoolCollector::PoolCollector(std::string address, std::shared_ptr<const velmarkit::config::Config> cfg,
                             std::size_t maxRecords)
    : address_(std::move(address)), cfg_(std::move(cfg)), maxRecords_(maxRecords) {}

// Makes a new client for each call. A query error is passed on unchanged.
base::Result<std::vector<std::shared_ptr<rovel::Rovel>>> PoolCollector::Query(
    const base::ContextPtr& ctx, std::string_view recordType, std::string_view constraint,
    const std::vector<std::string>& projection) {
  auto client = velmarkit::collector::Collector::NewCollector(address_);
  if (cfg_) client->WithConfig(cfg_);
  velmarkit::collector::QueryOptions opts;
  // One past the cap, so that an answer beyond it is seen and refused rather
  // than cut short: a partial presence or match set would read as jobqds
  // that left.
  const std::size_t cap = std::min(maxRecords_, kMaxCollectorRecords);
  // With a cap of 100 this asks for 101: 100 records are accepted, while 101 show that there are
  // more and fail the query. kMaxCollectorRecords bounds the cap however large maxRecords_ is.
  opts.Limit = static_cast<std::int64_t>(cap) + 1;
  opts.Projection = projection;
  auto got = client->QueryAdsWithOptions(ctx, recordType, constraint, &opts);
  if (!got) return std::unexpected(std::move(got).error());
  if (got->first.size() > cap) {
    return std::unexpected(
        base::Error::New(fmt::format("federate: the collector answered more than {} {} records", cap, recordType)));
  }
  return std::move(got->first);
}

// ---- addresses and hosts ----

namespace {

// The host and port of "host:port" or "[host]:port"; nullopt when the text
// is not of that form.
std::optional<std::string_view> splitHost(std::string_view hp) {
  // The last colon separates the port. The port's text is not checked, and ":9618" gives an empty
  // host rather than nullopt.
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t from = 0;
  size_t closeFrom = 0;
  if (!hp.empty() && hp.front() == '[') {
    const size_t end = hp.find(']');
    // The closing bracket must sit right before the last colon. "[::1]:9618" passes with end 4 and
    // colon 5; a bare "[::1]" fails, as its last colon lies inside the brackets.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    from = 1;
    closeFrom = end + 1;
  } else {
    host = hp.substr(0, colon);
    // An unbracketed host with a colon, such as the IPv6 text "::1", is ambiguous and refused;
    // primaryHost then uses the whole text as the host.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // The searches start past the one bracket pair already accepted, so any further bracket makes
  // the text invalid.
  if (hp.find('[', from) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', closeFrom) != std::string_view::npos) return std::nullopt;
  return host;
}

// An IP address literal as 16 bytes, IPv4 in its IPv4-mapped form.
std::optional<std::array<unsigned char, 16>> parseIP(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminator, so a text of that length or more cannot be a valid
  // literal.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) { return base::AsciiLower(s); }

}  // namespace

// Reduces an address to its lower-cased host: "<[FE80::1]:9618?x=1>" gives "fe80::1". The part
// from '?' on is cut before the split because a colon in it would be mistaken for the one before
// the port.
std::string primaryHost(std::string_view address) {
  std::string_view s = base::TrimSpace(address);
  if (!s.empty() && s.front() == '<') s.remove_prefix(1);
  if (!s.empty() && s.back() == '>') s.remove_suffix(1);
  if (const size_t q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  if (auto host = splitHost(s)) return lower(*host);
  return lower(trimBrackets(s));
}

// Takes what follows the last '@', or the whole name if there is none. A name ending in '@' gives
// an empty host, which hostValid never accepts.
std::string hostPart(std::string_view jobqd) {
  if (const size_t at = jobqd.rfind('@'); at != std::string_view::npos) return lower(jobqd.substr(at + 1));
  return lower(jobqd);
}

// Equal host names pass without a lookup. Otherwise the spoke's host must be an IP literal found
// among the addresses of the jobqd's own host; the spoke's claim itself is never resolved. A
// failed lookup counts as a mismatch, not as an error.
Verdict hostValid(const base::ContextPtr& ctx, std::string_view jobqd, std::string_view address,
                  const ResolveFunc& resolve) {
  const std::string want = hostPart(jobqd);
  const std::string got = primaryHost(address);
  if (got.empty()) return {fmt::format("spoke address {} has no host", base::Quote(address)), false};
  if (!want.empty() && want == got) return {"", true};
  if (auto ip = parseIP(got); ip && resolve && !want.empty()) {
    if (auto addrs = resolve(ctx, want)) {
      for (const auto& a : *addrs) {
        // Comparing parsed bytes ignores differences in spelling. ip holds a value here, so an
        // address that does not parse yields nullopt and cannot match.
        if (parseIP(a) == ip) return {"", true};
      }
    }
  }
  return {fmt::format("the spoke's primary address host {} is not {} or an address it resolves to", base::Quote(got),
                      base::Quote(want)),
          false};
}

// ---- pairing ----

pairing pair(const base::ContextPtr& ctx, const std::map<std::string, jobqdEntry, std::less<>>& jobqds,
             const std::vector<spokeEntry>& spokes, const ResolveFunc& resolve) {
  // A jobqd claimed by at least one spoke ends up in exactly one of spokes, untrusted or declined;
  // rejected lists the single spokes turned away.
  pairing out;
  // Per jobqd key: the candidates (indexes into spokes) and host failures.
  std::map<std::string, std::vector<size_t>, std::less<>> candidates;
  std::map<std::string, int, std::less<>> hostFailures;
  for (size_t i = 0; i < spokes.size(); ++i) {
    const auto& s = spokes[i];
    const std::string key = lower(s.jobqd);
    auto j = jobqds.find(key);
    // Claims on a jobqd outside the matched set are dropped without a rejection.
    if (j == jobqds.end()) continue;
    Verdict v = hostValid(ctx, j->second.name, s.address, resolve);
    if (v.valid) {
      candidates[key].push_back(i);
    } else {
      out.rejected.push_back({j->second.name, s.name, s.address, std::string(kRejectHostMismatch), v.reason});
      ++hostFailures[key];
    }
  }
  for (const auto& [key, n] : hostFailures) {
    // Failed claims make a jobqd untrusted only if no spoke passed. With one valid and two failing
    // claims the valid one is used, and the other two appear just in rejected.
    if (candidates.contains(key)) continue;
    out.untrusted[jobqds.at(key).name] = fmt::format("{} spoke(s) claim this jobqd from another host", n);
  }
  for (const auto& [key, idx] : candidates) {
    const std::string& name = jobqds.at(key).name;
    std::optional<size_t> chosen;
    if (idx.size() == 1) {
      chosen = idx.front();
    } else {
      std::vector<size_t> preferred;
      // Among several valid spokes, one wins if it alone is both syncing and caught up. With three
      // candidates, one such spoke is chosen; with none or two, all three are rejected and the
      // jobqd is declined.
      for (size_t i : idx) {
        if (spokes[i].syncing && spokes[i].caughtUp) preferred.push_back(i);
      }
      if (preferred.size() == 1) {
        chosen = preferred.front();
      } else {
        const std::string detail = fmt::format("{} spokes claim this jobqd and {} are syncing and caught up",
                                               idx.size(), preferred.size());
        std::vector<std::string> listed;
        for (size_t i : idx) {
          out.rejected.push_back({name, spokes[i].name, spokes[i].address, std::string(kRejectHATie), detail});
          listed.push_back(spokes[i].name + " " + spokes[i].address);
        }
        // Sorting keeps the reason text the same when the collector returns the spokes in another
        // order.
        std::sort(listed.begin(), listed.end());
        std::string reason = "several spokes claim this jobqd and none can be preferred: ";
        for (size_t k = 0; k < listed.size(); ++k) {
          if (k > 0) reason += ", ";
          reason += listed[k];
        }
        out.declined[name] = std::move(reason);
      }
    }
    if (chosen) out.spokes[name] = Spoke{name, spokes[*chosen].address, spokes[*chosen].name, false};
  }
  return out;
}

// ---- Discovery ----

namespace {

// A missing attribute and one that is not a string both become "", which callers treat as absent.
std::string stringAttr(const rovel::Rovel& r, std::string_view attr) {
  return r.EvaluateAttrString(attr).value_or("");
}

// True when at least one of the flags evaluates to a boolean and every one
// that does is true.
bool caughtUp(const rovel::Rovel& r) {
  // One true flag with the other undefined counts as caught up; two undefined flags do not.
  bool any = false;
  for (std::string_view attr : {"JobQueueCaughtUp", "HistoryCaughtUp"}) {
    if (auto b = r.EvaluateAttrBool(attr)) {
      if (!*b) return false;
      any = true;
    }
  }
  return any;
}

}  // namespace

ResolveFunc Discovery::resolver() const { return Resolve ? Resolve : ResolveFunc(systemResolve); }

// A failed query clears a "known" flag in the snapshot, so that a reader can tell an empty set
// from one that could not be read. Most failures therefore do not appear in res.err.
DiscoverResult Discovery::Discover(const base::ContextPtr& ctx) {
  DiscoverResult res;
  Snapshot& snap = res.snapshot;
  std::optional<base::Error> passErr;
  const std::string_view constraint = base::TrimSpace(JobqdConstraint);
  if (!constraint.empty()) {
    if (!Collector) {
      res.err = base::Error::New("federate: a jobqd constraint needs a collector");
      return res;
    }
    if (auto present = Collector->Query(ctx, "Jobqd", "", {"Name"})) {
      for (const auto& r : *present) {
        if (!r) continue;
        if (std::string name = stringAttr(*r, "Name"); !name.empty()) snap.Present.insert(std::move(name));
      }
    } else {
      // Not recorded in passErr: Present still receives the matched and static names below, and
      // the flag marks it as incomplete.
      snap.PresentKnown = false;
    }
    auto matched = Collector->Query(ctx, "Jobqd", JobqdConstraint, {"Name", "MyAddress"});
    if (!matched) {
      passErr = base::Error::Wrap("querying jobqd ads", std::move(matched).error());
      snap.MatchKnown = false;
      // Without the matched jobqds there is nothing to pair, so the spoke query is not made and
      // its set is unknown too.
      snap.SpokesKnown = false;
    } else {
      std::vector<std::shared_ptr<rovel::Rovel>> spokeAds;
      auto ads = Collector->Query(ctx, "VelmarDB", "MirroredJobqdName =!= undefined",
                                  {"Name", "MyAddress", "MirroredJobqdName", "Syncing", "JobQueueCaughtUp",
                                   "HistoryCaughtUp"});
      if (ads) {
        spokeAds = std::move(*ads);
      } else {
        passErr = base::Error::Wrap("querying VelmarDB ads", std::move(ads).error());
        // Pairing goes on with no spokes, so the matched jobqds are still reported.
        snap.SpokesKnown = false;
      }
      std::map<std::string, jobqdEntry, std::less<>> jobqds;
      for (const auto& r : *matched) {
        if (!r) continue;
        std::string name = stringAttr(*r, "Name");
        if (name.empty()) continue;
        snap.Matched.insert(name);
        // The two queries run at different moments and the first may have failed; adding the name
        // here keeps Matched a subset of Present.
        snap.Present.insert(name);
        // Keyed by the lower-cased name, as pair looks it up. Of two records whose names differ
        // only in case, the later one supplies the name and address.
        jobqds[lower(name)] = jobqdEntry{name, stringAttr(*r, "MyAddress")};
      }
      std::vector<spokeEntry> spokes;
      for (const auto& r : spokeAds) {
        if (!r) continue;
        spokeEntry e{stringAttr(*r, "Name"), stringAttr(*r, "MyAddress"), stringAttr(*r, "MirroredJobqdName"),
                     r->EvaluateAttrBool("Syncing").value_or(false), caughtUp(*r)};
        // A spoke without a claimed jobqd or an address cannot be paired; one without a name is
        // kept.
        if (e.jobqd.empty() || e.address.empty()) continue;
        spokes.push_back(std::move(e));
      }
      pairing p = federate::pair(ctx, jobqds, spokes, resolver());
      snap.Spokes = std::move(p.spokes);
      snap.Rejected = std::move(p.rejected);
      snap.Untrusted = std::move(p.untrusted);
      snap.Declined = std::move(p.declined);
    }
  }
  // Runs after pairing so that configuration overrides discovery: a static spoke replaces a
  // discovered one, needs no host check, and clears an untrusted or declined mark on the same
  // name.
  for (const auto& s : Static) {
    snap.Matched.insert(s.Jobqd);
    snap.Present.insert(s.Jobqd);
    Spoke spoke = s;
    spoke.Static = true;
    snap.Spokes.insert_or_assign(s.Jobqd, std::move(spoke));
    snap.Untrusted.erase(s.Jobqd);
    snap.Declined.erase(s.Jobqd);
  }
  // An error is returned only when the match query failed and no static spokes exist; otherwise
  // the snapshot is still usable and its flags show what is missing.
  if (!snap.MatchKnown && Static.empty()) res.err = std::move(passErr);
  return res;
}

std::string Discovery::Constraint() const {
  std::vector<std::string> parts;
  // The parentheses keep the configured expression whole when it is joined: "A && B" becomes "(A
  // && B) || Name == ...". With no constraint and no static spokes the result is empty.
  if (const auto c = base::TrimSpace(JobqdConstraint); !c.empty()) parts.push_back("(" + std::string(c) + ")");
  for (const auto& s : Static) parts.push_back("Name == " + stringLit(s.Jobqd));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " || ";
    out += parts[i];
  }
  return out;
}

Verdict Discovery::ValidateRestored(const base::ContextPtr& ctx, std::string_view jobqd, std::string_view address) {
  for (const auto& s : Static) {
    // The first static entry with this name, ignoring case, decides alone: its address must equal
    // the given text exactly, and no host check follows.
    if (!base::AsciiEqualFold(s.Jobqd, jobqd)) continue;
    if (s.Address == address) return {"", true};
    return {fmt::format("the configured static spoke for this jobqd is {}, not {}", s.Address, address), false};
  }
  // With no constraint, discovery could never yield this jobqd, so a pairing for it is refused.
  if (base::TrimSpace(JobqdConstraint).empty()) {
    return {"not a configured static spoke, and there is no constraint to discover it by", false};
  }
  return hostValid(ctx, jobqd, address, resolver());
}

}  // namespace federate
