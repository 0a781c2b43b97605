#include "velmarkit/collector/collector.h"

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "base/format.h"
#include "rovel/expr.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/stream.h"
#include "tolvan/watch/watch.h"
#include "velmarkit/collector/internal.h"
#include "velmarkit/config/config.h"
#include "velmarkit/ratelimit/ratelimit.h"
#include "velmarkit/security_config.h"
#include "velmarkit/tracehook/tolvan_connector.h"
#include "velmarkit/tracehook/tracehook.h"

namespace velmarkit::collector {
namespace {

// The context key under which a caller's user name travels.
const char kAuthenticatedUserKey = 0;

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct AdTypeEntry {
  std::string_view name;
  int64_t command;
  std::string_view target;
};

constexpr AdTypeEntry kAdTypes[] = {
    {"Any", 48, "Any"},
    {"HAD", 56, "HAD"},
    {"HADAd", 56, "HAD"},
    {"Grid", 71, "Grid"},
    {"GridAd", 71, "Grid"},
    {"Jobqd", 6, "Scheduler"},
    {"JobqdAd", 6, "Scheduler"},
    {"MachD", 5, "MachD"},
    {"Machd", 5, "Machine"},
    {"MachdAd", 5, "Machine"},
    {"Machine", 5, "Machine"},
    {"Master", 7, "DaemonMaster"},
    {"MasterAd", 7, "DaemonMaster"},
    {"License", 43, "License"},
    {"LicenseAd", 43, "License"},
    {"Storage", 46, "Storage"},
    {"StorageAd", 46, "Storage"},
    {"Submitter", 12, "Submitter"},
    {"SubmitterAd", 12, "Submitter"},
    {"Collector", 20, "Collector"},
    {"CollectorAd", 20, "Collector"},
    {"Accounting", 78, "Accounting"},
    {"AccountingAd", 78, "Accounting"},
    {"CkptServer", 9, "CkptServer"},
    {"CkptServerAd", 9, "CkptServer"},
    {"Negotiator", 50, "Negotiator"},
    {"NegotiatorAd", 50, "Negotiator"},
    {"MachinePrivate", 10, "MachinePrivate"},
    {"MachdPrivateAd", 10, "MachinePrivate"},
};
constexpr int64_t kOtherQueryCommand = 74;

const AdTypeEntry* findAdType(std::string_view adType) {
  for (const auto& e : kAdTypes) {
    if (e.name == adType) return &e;
  }
  return nullptr;
}

using AdList = std::vector<std::shared_ptr<rovel::Rovel>>;

}  // namespace

// ---- Options ----

const std::vector<std::string>& DefaultCollectorProjection() {
  static const std::vector<std::string> kDefault{"Name", "Machine", "MyType", "State", "Activity", "MyAddress"};
  return kDefault;
}

QueryOptions QueryOptions::ApplyDefaults() const {
  QueryOptions o = *this;
  if (o.Limit == 0) o.Limit = kDefaultQueryLimit;
  return o;
}

std::optional<std::vector<std::string>> QueryOptions::GetEffectiveProjection(
    const std::vector<std::string>& defaults) const {
  if (ShouldUseAllAttributes()) return std::nullopt;
  if (!Projection.empty()) return Projection;
  return defaults;
}

StreamOptions StreamOptions::ApplyStreamDefaults() const {
  StreamOptions o = *this;
  if (o.BufferSize <= 0) o.BufferSize = kDefaultStreamBuffer;
  if (o.WriteTimeout <= std::chrono::nanoseconds::zero()) o.WriteTimeout = kDefaultStreamWriteTimeout;
  return o;
}

StreamOptions ApplyStreamDefaults(const StreamOptions* opts) {
  return opts ? opts->ApplyStreamDefaults() : StreamOptions{}.ApplyStreamDefaults();
}

// ---- Tables ----

int64_t getCommandForAdType(std::string_view adType) {
  const auto* e = findAdType(adType);
  return e ? e->command : kOtherQueryCommand;
}

std::string getTargetTypeForAdType(std::string_view adType) {
  const auto* e = findAdType(adType);
  return std::string(e ? e->target : adType);
}

std::string adTypeForDaemon(std::string_view daemonType) {
  if (daemonType == "Master") return "MasterAd";
  if (daemonType == "Jobqd") return "JobqdAd";
  if (daemonType == "Machd") return "MachdAd";
  if (daemonType == "Collector") return "CollectorAd";
  if (daemonType == "Negotiator") return "NegotiatorAd";
  return std::string(daemonType);
}

base::Result<std::shared_ptr<rovel::Rovel>> createQueryAd(std::string_view adType, std::string_view constraint,
                                                          int64_t limit,
                                                          const std::optional<std::vector<std::string>>& projection,
                                                          bool privateAttributes) {
  auto q = rovel::Rovel::New();
  q->InsertAttrString("MyType", "Query");
  q->InsertAttrString("TargetType", getTargetTypeForAdType(adType));
  if (constraint.empty()) {
    q->InsertAttrBool("Requirements", true);
  } else {
    auto e = rovel::ParseExpr(constraint);
    if (!e) return std::unexpected(base::Error::Wrap("failed to parse constraint expression", e.error()));
    q->Insert("Requirements", e->AST());
  }
  if (projection && !projection->empty()) {
    std::string joined;
    for (size_t i = 0; i < projection->size(); i++) {
      if (i > 0) joined += ',';
      joined += (*projection)[i];
    }
    q->InsertAttrString("Projection", std::move(joined));
  }
  if (limit > 0) q->InsertAttr("LimitResults", limit);
  if (privateAttributes) q->InsertAttrBool("SendPrivateAttributes", true);
  return q;
}

// ---- Context user ----

std::string GetAuthenticatedUserFromContext(const base::ContextPtr& ctx) {
  if (!ctx) return {};
  const auto* v = static_cast<const std::string*>(ctx->Value(&kAuthenticatedUserKey));
  return v ? *v : std::string();
}

base::ContextPtr WithAuthenticatedUser(const base::ContextPtr& ctx, std::string user) {
  return base::Context::WithValue(ctx, &kAuthenticatedUserKey, std::make_shared<const std::string>(std::move(user)));
}

// ---- Address file ----

std::string AddressFilePath(const config::Config& cfg, std::string_view subsystem) {
  std::string own = trimmed(cfg.Get(std::string(subsystem) + "_ADDRESS_FILE").value_or(""));
  if (!own.empty()) return own;
  std::string log = trimmed(cfg.Get("LOG").value_or(""));
  if (log.empty()) return {};
  if (!log.ends_with('/')) log += '/';
  return log + "." + lower(subsystem) + "_address";
}

// ---- The collector ----

std::shared_ptr<Collector> Collector::NewCollector(std::string address) {
  auto st = std::make_shared<State>();
  st->address = std::move(address);
  st->addresses = splitCollectorList(st->address);
  if (st->addresses.size() > 1) {
    std::random_device rd;
    std::mt19937_64 rng(rd());
    std::shuffle(st->addresses.begin(), st->addresses.end(), rng);
  }
  return std::make_shared<Collector>(std::move(st));
}

Collector& Collector::WithConfig(std::shared_ptr<const config::Config> cfg) {
  state_->cfg = std::move(cfg);
  return *this;
}

Collector& Collector::WithRaceStagger(std::chrono::nanoseconds d) {
  state_->raceStagger = d < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kDefaultRaceStagger) : d;
  return *this;
}

const std::string& Collector::Address() const { return state_->address; }

std::chrono::nanoseconds Collector::raceStagger() const { return state_->raceStagger; }

std::vector<std::string> Collector::orderedAddrs() const { return state_->orderedAddrs(); }

std::vector<std::string> Collector::State::orderedAddrs() const {
  std::string pref;
  {
    std::lock_guard lock(mu);
    pref = preferred;
  }
  if (pref.empty() || addresses.size() <= 1) return addresses;
  std::vector<std::string> out;
  out.reserve(addresses.size());
  if (std::find(addresses.begin(), addresses.end(), pref) != addresses.end()) out.push_back(pref);
  for (const auto& a : addresses) {
    if (a != pref) out.push_back(a);
  }
  return out;
}

void Collector::State::notePreferred(const std::string& addr) {
  std::lock_guard lock(mu);
  preferred = addr;
}

void Collector::notePreferred(const std::string& addr) { state_->notePreferred(addr); }

std::vector<std::string> Collector::Addresses() const {
  if (!state_->addresses.empty()) return orderedAddrs();
  if (!state_->address.empty()) return {state_->address};
  return {};
}

std::vector<std::string> Collector::advertiseAddrs() const {
  std::vector<std::string> out = state_->addresses;
  if (out.empty()) out = splitCollectorList(state_->address);
  if (out.empty()) out = {state_->address};
  std::sort(out.begin(), out.end());
  return out;
}

base::Status Collector::waitRateLimit(const base::ContextPtr& ctx) const { return state_->waitRateLimit(ctx); }

base::Status Collector::State::waitRateLimit(const base::ContextPtr& ctx) const {
  auto mgr = rateLimitManagerFor(cfg);
  if (!mgr) return {};
  if (auto s = mgr->WaitCollector(ctx, GetAuthenticatedUserFromContext(ctx)); !s) {
    return std::unexpected(base::Error::Wrap("rate limit exceeded", s.error()));
  }
  return {};
}

base::Result<std::unique_ptr<VelmarClient>> Collector::State::connect(const base::ContextPtr& ctx,
                                                                      const std::string& address,
                                                                      int64_t command) const {
  auto sec = GetSecurityConfigOrDefault(ctx, cfg.get(), command, "CLIENT", address);
  if (!sec) return std::unexpected(base::Error::Wrap("failed to create security config", sec.error()));
  tracehook::UseTolvanClientByDefault();
  return tracehook::ConnectAndAuthenticate(ctx, address, std::move(*sec));
}

base::Result<std::unique_ptr<VelmarClient>> Collector::dialAddress(const base::ContextPtr& ctx,
                                                                  const std::string& address, int64_t command) {
  VELMAR_ASSIGN_OR_RETURN(auto c, state_->connect(ctx, address, command));
  notePreferred(address);
  return c;
}

base::Result<std::unique_ptr<VelmarClient>> Collector::dialAndAuthenticate(const base::ContextPtr& ctx,
                                                                          int64_t command) {
  return state_->dialAndAuthenticate(ctx, command);
}

base::Result<std::unique_ptr<VelmarClient>> Collector::State::dialAndAuthenticate(const base::ContextPtr& ctx,
                                                                                 int64_t command) {
  std::vector<std::string> addrs = orderedAddrs();
  if (addrs.empty()) addrs = splitCollectorList(address);
  if (addrs.empty()) addrs = {address};
  if (addrs.size() == 1) {
    VELMAR_ASSIGN_OR_RETURN(auto c, connect(ctx, addrs[0], command));
    notePreferred(addrs[0]);
    return c;
  }
  auto stagger = raceStagger > std::chrono::nanoseconds::zero() ? raceStagger
                                                                 : std::chrono::nanoseconds(kDefaultRaceStagger);
  // The dial holds the state alive: a losing dial may end after its caller.
  auto self = shared_from_this();
  RaceDialFunc<VelmarClient> dial = [self, command](const base::ContextPtr& c, const std::string& a) {
    return self->connect(c, a, command);
  };
  VELMAR_ASSIGN_OR_RETURN(auto win, raceDial<VelmarClient>(ctx, addrs, stagger, std::move(dial)));
  notePreferred(win.address);
  return std::move(win.conn);
}

// ---- Queries ----

namespace internal {

base::Status sendQuery(const base::ContextPtr& ctx, tolvan::stream::Stream& st, const rovel::Rovel& query) {
  auto m = tolvan::message::Message::NewMessageForStream(&st);
  VELMAR_TRY_CTX(tolvan::message::PutRovel(m, ctx, query), "failed to add query Rovel to message");
  VELMAR_TRY_CTX(m.FlushFrame(ctx, true), "failed to send query message");
  return {};
}

AnswerReader::AnswerReader(tolvan::stream::StreamInterface* st, int64_t limit)
    : m_(tolvan::message::Message::NewMessageFromStream(st)), limit_(limit) {
  // The size cap bounds each record, not the whole answer.
  m_.SetMaxMessageSize(int64_t{1} << 62);
}

base::Result<std::shared_ptr<rovel::Rovel>> AnswerReader::Next(const base::ContextPtr& ctx) {
  if (done_) return nullptr;
  if (limit_ > 0 && read_ >= limit_) {
    done_ = true;
    return nullptr;
  }
  auto more = m_.GetInt(ctx);
  if (!more) return std::unexpected(base::Error::Wrap("failed to read 'more' flag", more.error()));
  if (*more == 0) {
    done_ = true;
    return nullptr;
  }
  auto r = tolvan::message::GetRovelWithMaxSize(m_, ctx, static_cast<int64_t>(tolvan::message::kDefaultMaxMessageSize));
  if (!r) return std::unexpected(base::Error::Wrap("failed to read Rovel", r.error()));
  read_++;
  return std::move(*r);
}

base::Result<WatchEvent> readWatchEvent(const base::ContextPtr& ctx, tolvan::message::Message& m) {
  const auto cap = static_cast<int64_t>(tolvan::message::kDefaultMaxMessageSize);
  VELMAR_ASSIGN_OR_RETURN(auto header, tolvan::message::GetRovelWithMaxSize(m, ctx, cap));
  VELMAR_ASSIGN_OR_RETURN(auto h, tolvan::watch::DecodeHeader(*header));
  WatchEvent ev;
  ev.Kind = static_cast<int64_t>(h.kind);
  ev.Key = h.key.value_or("");
  ev.Cursor = h.cursor.value_or("");
  if (h.kind == tolvan::watch::Kind::Upsert) {
    VELMAR_ASSIGN_OR_RETURN(ev.Ad, tolvan::message::GetRovelWithMaxSize(m, ctx, cap));
  }
  return ev;
}

}  // namespace internal

namespace {

// Sends the query and hands each record of the answer to sink until the
// answer ends, the limit is reached, or sink returns false.
base::Status exchangeQuery(const base::ContextPtr& ctx, VelmarClient& client, const rovel::Rovel& query,
                           int64_t limit, const std::function<bool(std::shared_ptr<rovel::Rovel>)>& sink) {
  auto st = client.Stream();
  if (!st) return std::unexpected(base::Error::New("failed to send query message: no stream"));
  VELMAR_TRY(internal::sendQuery(ctx, *st, query));
  internal::AnswerReader reader(st.get(), limit);
  for (;;) {
    if (auto e = ctx->Err()) return std::unexpected(*e);
    VELMAR_ASSIGN_OR_RETURN(auto ad, reader.Next(ctx));
    if (!ad || !sink(std::move(ad))) return {};
  }
}

}  // namespace

Collector::Answer Collector::queryAdsInternal(const base::ContextPtr& ctx, std::string_view adType,
                                              std::string_view constraint, const QueryOptions* options,
                                              const std::optional<std::vector<std::string>>& projection) {
  Answer out;
  if (auto s = waitRateLimit(ctx); !s) {
    out.Err = s.error();
    return out;
  }
  auto client = dialAndAuthenticate(ctx, getCommandForAdType(adType));
  if (!client) {
    out.Err = base::Error::Wrap("failed to connect and authenticate to collector", client.error());
    return out;
  }
  auto run = [&]() -> base::Status {
    int64_t limit = !options || options->Limit < 0 ? 0 : options->Limit;
    VELMAR_ASSIGN_OR_RETURN(auto query, createQueryAd(adType, constraint, limit, projection,
                                                      options && options->PrivateAttributes));
    return exchangeQuery(ctx, **client, *query, limit, [&](std::shared_ptr<rovel::Rovel> ad) {
      out.Ads.push_back(std::move(ad));
      return true;
    });
  };
  auto s = run();
  auto closed = (*client)->Close();
  if (!s) {
    out.Err = s.error();
  } else if (!closed) {
    out.Err = base::Error::Wrap("failed to close connection", closed.error());
  }
  return out;
}

Collector::Answer Collector::QueryAds(const base::ContextPtr& ctx, std::string_view adType,
                                      std::string_view constraint) {
  QueryOptions all;
  all.Limit = -1;
  return queryAdsInternal(ctx, adType, constraint, &all, std::nullopt);
}

Collector::Answer Collector::QueryAdsWithProjection(const base::ContextPtr& ctx, std::string_view adType,
                                                    std::string_view constraint,
                                                    const std::vector<std::string>& projection) {
  QueryOptions all;
  all.Limit = -1;
  return queryAdsInternal(ctx, adType, constraint, &all, projection);
}

base::Result<std::pair<std::vector<std::shared_ptr<rovel::Rovel>>, PageInfo>> Collector::QueryAdsWithOptions(
    const base::ContextPtr& ctx, std::string_view adType, std::string_view constraint, const QueryOptions* options) {
  QueryOptions eff = options ? options->ApplyDefaults() : QueryOptions{}.ApplyDefaults();
  auto answer = queryAdsInternal(ctx, adType, constraint, &eff, eff.GetEffectiveProjection(DefaultCollectorProjection()));
  if (answer.Err) return std::unexpected(*answer.Err);
  PageInfo info;
  info.TotalReturned = static_cast<int64_t>(answer.Ads.size());
  return std::pair{std::move(answer.Ads), info};
}

// ---- Streams ----

namespace {

// Hands results to the queue within the stream's budget of blocked time.
class StreamFeeder {
 public:
  StreamFeeder(std::shared_ptr<Queue<AdResult>> q, base::ContextPtr ctx, std::chrono::nanoseconds budget)
      : q_(std::move(q)), ctx_(std::move(ctx)), budget_(budget) {}

  // True when the record went in; false when the stream must end (its last
  // result already offered).
  bool Offer(std::shared_ptr<rovel::Rovel> ad) {
    AdResult r{std::move(ad), std::nullopt};
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    for (;;) {
      auto waited = Clock::now() - start;
      auto left = budget_ - blocked_ - waited;
      if (left <= std::chrono::nanoseconds::zero()) return timeout(waited);
      auto interval = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(100), left);
      if (q_->pushUntil(r, ctx_, Clock::now() + interval)) {
        blocked_ += Clock::now() - start;
        return true;
      }
      if (ctx_->Done()) {
        Fail(ctx_->Err().value_or(base::ErrCanceled));
        return false;
      }
      if (blocked_ + (Clock::now() - start) >= budget_) return timeout(Clock::now() - start);
    }
  }

  // The last result: handed over only when there is room, since a consumer
  // that stopped reading must not hold the stream open.
  void Fail(base::Error err) {
    if (!q_->tryPush(AdResult{nullptr, err})) q_->setDropped(std::move(err));
  }

 private:
  bool timeout(std::chrono::nanoseconds waited) {
    auto total = blocked_ + waited;
    Fail(base::Errorf("write timeout exceeded: blocked for {} (limit: {})", base::FormatDuration(total),
                      base::FormatDuration(budget_)));
    return false;
  }

  std::shared_ptr<Queue<AdResult>> q_;
  base::ContextPtr ctx_;
  std::chrono::nanoseconds budget_;
  std::chrono::nanoseconds blocked_{0};
};

}  // namespace

base::Result<std::shared_ptr<Queue<AdResult>>> Collector::QueryAdsStream(const base::ContextPtr& ctx,
                                                                          std::string_view adType,
                                                                          std::string_view constraint,
                                                                          const std::vector<std::string>& projection,
                                                                          int64_t limit,
                                                                          const StreamOptions* streamOptions) {
  VELMAR_TRY(waitRateLimit(ctx));
  int64_t command = getCommandForAdType(adType);
  StreamOptions opts = ApplyStreamDefaults(streamOptions);
  std::optional<std::vector<std::string>> proj;
  if (!projection.empty()) proj = projection;
  VELMAR_ASSIGN_OR_RETURN(auto query, createQueryAd(adType, constraint, limit, proj, opts.PrivateAttributes));
  auto q = std::make_shared<Queue<AdResult>>(static_cast<size_t>(opts.BufferSize));
  auto state = state_;
  std::thread([state, q, ctx, command, query, limit, budget = opts.WriteTimeout] {
    StreamFeeder feed(q, ctx, budget);
    {
      auto client = state->dialAndAuthenticate(ctx, command);
      if (!client) {
        feed.Fail(base::Error::Wrap("failed to connect and authenticate to collector", client.error()));
      } else {
        auto s = exchangeQuery(ctx, **client, *query, limit,
                               [&](std::shared_ptr<rovel::Rovel> ad) { return feed.Offer(std::move(ad)); });
        if (!s) feed.Fail(s.error());
        (void)(*client)->Close();
      }
    }
    // The caller may end the program once the queue closes: this thread's
    // handshake state goes first, after its connection.
    tolvan::security::ReleaseThreadCrypto();
    q->close();
  }).detach();
  return q;
}

// ---- Watches ----

base::Result<std::shared_ptr<Queue<WatchEvent>>> Collector::WatchAds(const base::ContextPtr& ctx,
                                                                    std::string_view adType,
                                                                    std::string_view constraint,
                                                                    std::string_view cursor) {
  auto client = dialAndAuthenticate(ctx, kCommandWatch);
  if (!client) return std::unexpected(base::Error::Wrap("watch: connect/authenticate", client.error()));
  auto st = (*client)->Stream();
  auto fail = [&](std::string_view what, base::Error e) -> base::Error {
    (void)(*client)->Close();
    return base::Error::Wrap(what, std::move(e));
  };
  if (!st) return std::unexpected(fail("watch: send request", base::Error::New("no stream")));
  auto request = tolvan::watch::EncodeRequest(adType, constraint, cursor);
  {
    auto m = tolvan::message::Message::NewMessageForStream(st.get());
    if (auto s = tolvan::message::PutRovel(m, ctx, *request); !s) {
      return std::unexpected(fail("watch: send request", s.error()));
    }
    if (auto s = m.FinishMessage(ctx); !s) return std::unexpected(fail("watch: finish request", s.error()));
  }
  // One slot: the reader hands each event over as the consumer takes it.
  auto q = std::make_shared<Queue<WatchEvent>>(1);
  std::shared_ptr<VelmarClient> conn(std::move(*client));
  std::thread([q, ctx, conn] {
    auto st = conn->Stream();
    auto m = tolvan::message::Message::NewMessageFromStream(st.get());
    m.SetMaxMessageSize(int64_t{1} << 62);
    for (;;) {
      auto ev = internal::readWatchEvent(ctx, m);
      if (!ev) break;
      bool given = false;
      while (!given && !ctx->Done()) given = q->pushUntil(*ev, ctx, std::chrono::steady_clock::now() + std::chrono::hours(1));
      if (!given) break;
    }
    (void)conn->Close();
    q->close();
  }).detach();
  return q;
}

// ---- Locating a daemon ----

namespace {

// The text of an attribute's expression without its surrounding quotes.
std::string attrText(const rovel::Rovel& r, std::string_view name) {
  auto e = r.Lookup(name);
  if (!e) return {};
  std::string text = e->String();
  size_t b = 0, end = text.size();
  while (b < end && text[b] == '"') b++;
  while (end > b && text[end - 1] == '"') end--;
  return text.substr(b, end - b);
}

}  // namespace

base::Result<DaemonLocation> Collector::LocateDaemon(const base::ContextPtr& ctx, const DaemonType& daemonType,
                                                     std::string_view name) {
  std::string constraint;
  if (!name.empty()) constraint = "Name == " + base::Quote(name);
  QueryOptions opts;
  opts.Limit = 1;
  opts.Projection = {"Name", "MyAddress"};
  auto r = QueryAdsWithOptions(ctx, adTypeForDaemon(daemonType), constraint, &opts);
  if (!r) {
    return std::unexpected(base::Error::Wrap(fmt::format("failed to query collector for {} daemon", daemonType), r.error()));
  }
  if (r->first.empty()) {
    if (!name.empty()) return std::unexpected(base::Errorf("daemon {} of type {} not found", name, daemonType));
    return std::unexpected(base::Errorf("no daemon of type {} found", daemonType));
  }
  const auto& ad = *r->first.front();
  DaemonLocation loc;
  loc.Name = attrText(ad, "Name");
  loc.Address = attrText(ad, "MyAddress");
  if (loc.Address.empty()) return std::unexpected(base::Error::New("daemon ad missing MyAddress attribute"));
  loc.Pool = state_->address;
  return loc;
}

}  // namespace velmarkit::collector
