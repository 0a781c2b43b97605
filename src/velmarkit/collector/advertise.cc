// Sending a daemon's records to every collector of the pool.
#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/core.h>

#include "base/typed_error.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/collector/collector.h"
#include "velmarkit/collector/internal.h"
#include "velmarkit/tracehook/tracehook.h"

namespace velmarkit::collector {
namespace {

struct UpdateEntry {
  std::string_view type;
  int64_t command;
};
constexpr UpdateEntry kUpdateCommands[] = {
    {"MACHD", 0},      {"MACHINE", 0},    {"JOBQD", 1},    {"SCHEDULER", 1},  {"MASTER", 2},
    {"DAEMONMASTER", 2}, {"SUBMITTER", 11}, {"COLLECTOR", 19}, {"LICENSE", 42}, {"STORAGE", 45},
    {"NEGOTIATOR", 49}, {"HAD", 55},       {"GENERIC", 58}, {"GRID", 70},      {"ACCOUNTING", 77},
};
constexpr int64_t kGenericUpdate = 58;

base::Error nilAd() { return base::Error::New("ad cannot be nil"); }

base::Error withConnectContext(base::Error e) {
  return base::Error::Wrap("failed to connect and authenticate to collector", std::move(e));
}

}  // namespace

int64_t getCommandForAdvertise(const rovel::Rovel& record) {
  auto t = record.EvaluateAttrString("MyType");
  if (!t) return kGenericUpdate;
  std::string up = *t;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& e : kUpdateCommands) {
    if (e.type == up) return e.command;
  }
  return kGenericUpdate;
}

// ---- AdvertiseError ----

std::string AdvertiseError::Error() const {
  std::string out;
  if (!Succeeded.empty()) {
    std::string ok;
    for (size_t i = 0; i < Succeeded.size(); i++) {
      if (i > 0) ok += ", ";
      ok += Succeeded[i];
    }
    out = fmt::format("advertisement reached {} of {} collectors ({} ok):", Succeeded.size(),
                      Succeeded.size() + Failed.size(), ok);
  } else {
    out = fmt::format("advertisement reached no collector ({} failed):", Failed.size());
  }
  for (const auto& [addr, err] : Failed) out += fmt::format(" {}: {};", addr, err.message());
  if (auto last = out.rfind(';'); last != std::string::npos) out.erase(last, 1);
  return out;
}

std::vector<base::Error> AdvertiseError::Unwrap() const {
  std::vector<base::Error> out;
  for (const auto& [addr, err] : Failed) out.push_back(err);
  return out;
}

base::Error MakeAdvertiseError(AdvertiseError e) {
  std::string text = e.Error();
  // The detail is attached over an error that holds every cause, so both
  // As<AdvertiseError> and Is(cause) work on the result.
  auto causes = base::Error::WithCauses(text, e.Unwrap());
  return base::MakeTypedError(std::move(e), std::move(text), {causes});
}

// ---- Preparing records ----

base::Status ensureMyAddress(rovel::Rovel& record) {
  if (record.Lookup("MyAddress")) return {};
  record.InsertAttrString("MyAddress", "<127.0.0.1:0>");
  return {};
}

base::Status copyMyAddressToPrivateAd(const rovel::Rovel& pub, rovel::Rovel* priv) {
  if (!priv || priv->Lookup("MyAddress")) return {};
  if (auto a = pub.EvaluateAttrString("MyAddress")) priv->InsertAttrString("MyAddress", *a);
  return {};
}

namespace {

base::Status putAdvertiseAds(const base::ContextPtr& ctx, tolvan::message::Message& m, const rovel::Rovel& pub,
                             rovel::Rovel* priv) {
  VELMAR_TRY_CTX(tolvan::message::PutRovel(m, ctx, pub), "failed to send Rovel");
  if (priv) {
    VELMAR_TRY_CTX(copyMyAddressToPrivateAd(pub, priv), "failed to copy MyAddress into private ad");
    tolvan::message::PutRovelOptions o;
    o.Flags = tolvan::message::PutIncludePrivate;
    VELMAR_TRY_CTX(tolvan::message::PutRovelWithOptions(m, ctx, *priv, &o), "failed to send private Rovel");
  }
  return {};
}

base::Status readAck(const base::ContextPtr& ctx, tolvan::stream::Stream& st) {
  auto in = tolvan::message::Message::NewMessageFromStream(&st);
  auto ack = in.GetInt(ctx);
  if (!ack) return std::unexpected(base::Error::Wrap("failed to read acknowledgment", ack.error()));
  if (*ack == 0) return std::unexpected(base::Error::New("collector rejected advertisement"));
  return {};
}

}  // namespace

// ---- One collector ----

base::Status Collector::advertiseTo(const base::ContextPtr& ctx, const std::string& address, int64_t command,
                                    const rovel::Rovel& record, const AdvertiseOptions& options) {
  auto client = dialAddress(ctx, address, command);
  if (!client) return std::unexpected(withConnectContext(client.error()));
  auto run = [&]() -> base::Status {
    auto st = (*client)->Stream();
    if (!st) return std::unexpected(base::Error::New("failed to send Rovel: no stream"));
    auto m = tolvan::message::Message::NewMessageForStream(st.get());
    VELMAR_TRY(putAdvertiseAds(ctx, m, record, options.PrivateAd.get()));
    VELMAR_TRY_CTX(m.FinishMessage(ctx), "failed to finish message");
    if (options.WithAck) VELMAR_TRY(readAck(ctx, *st));
    return {};
  };
  auto s = run();
  (void)(*client)->Close();
  return s;
}

base::Status Collector::Advertise(const base::ContextPtr& ctx, const std::shared_ptr<rovel::Rovel>& record,
                                  AdvertiseOptions* options) {
  if (!record) return std::unexpected(nilAd());
  AdvertiseOptions none;
  AdvertiseOptions& opts = options ? *options : none;
  opts.UseTCP = true;
  int64_t command = opts.Command != 0 ? opts.Command : getCommandForAdvertise(*record);
  VELMAR_TRY(waitRateLimit(ctx));
  VELMAR_TRY_CTX(ensureMyAddress(*record), "failed to set MyAddress");
  VELMAR_TRY_CTX(copyMyAddressToPrivateAd(*record, opts.PrivateAd.get()), "failed to copy MyAddress into private ad");
  auto addrs = advertiseAddrs();
  if (addrs.size() == 1) return advertiseTo(ctx, addrs[0], command, *record, opts);

  std::mutex mu;  // guards result
  AdvertiseError result;
  std::vector<std::thread> tasks;
  tasks.reserve(addrs.size());
  for (const auto& addr : addrs) {
    tasks.emplace_back([&, addr] {
      auto s = advertiseTo(ctx, addr, command, *record, opts);
      std::lock_guard lock(mu);
      if (s) {
        result.Succeeded.push_back(addr);
      } else {
        result.Failed.insert_or_assign(addr, s.error());
      }
    });
  }
  for (auto& t : tasks) t.join();
  if (result.Failed.empty()) return {};
  std::sort(result.Succeeded.begin(), result.Succeeded.end());
  return std::unexpected(MakeAdvertiseError(std::move(result)));
}

// ---- Several records ----

std::vector<std::optional<base::Error>> Collector::advertiseMultipleTo(
    const base::ContextPtr& ctx, const std::string& address, const std::vector<std::shared_ptr<rovel::Rovel>>& records,
    const AdvertiseOptions* options) {
  std::vector<std::optional<base::Error>> out(records.size());
  if (records.empty()) return out;
  AdvertiseOptions opts = options ? *options : AdvertiseOptions{};
  if (opts.PrivateAd) {
    auto e = base::Error::New("AdvertiseMultiple does not support opts.PrivateAd; use Advertise for public+private ad pairs");
    for (auto& o : out) o = e;
    return out;
  }
  std::unique_ptr<VelmarClient> conn;
  bool carried = false;  // the connection has carried a record already
  auto drop = [&] {
    if (conn) (void)conn->Close();
    conn.reset();
    carried = false;
  };
  for (size_t i = 0; i < records.size(); i++) {
    const auto& rec = records[i];
    if (!rec) {
      out[i] = nilAd();
      continue;
    }
    int64_t command = opts.Command != 0 ? opts.Command : getCommandForAdvertise(*rec);
    if (auto s = ensureMyAddress(*rec); !s) {
      out[i] = s.error();
      continue;
    }
    if (auto s = waitRateLimit(ctx); !s) {
      out[i] = s.error();
      continue;
    }
    if (!conn) {
      auto c = dialAddress(ctx, address, command);
      if (!c) {
        out[i] = withConnectContext(c.error());
        continue;
      }
      conn = std::move(*c);
      carried = false;
    }
    auto send = [&]() -> base::Status {
      auto st = conn->Stream();
      if (!st) return std::unexpected(base::Error::New("failed to send Rovel: no stream"));
      auto m = tolvan::message::Message::NewMessageForStream(st.get());
      if (carried) VELMAR_TRY_CTX(m.PutInt(ctx, command), "failed to send command");
      VELMAR_TRY_CTX(tolvan::message::PutRovel(m, ctx, *rec), "failed to send Rovel");
      VELMAR_TRY_CTX(m.FinishMessage(ctx), "failed to finish message");
      carried = true;
      if (opts.WithAck) {
        auto in = tolvan::message::Message::NewMessageFromStream(st.get());
        auto ack = in.GetInt(ctx);
        if (!ack) return std::unexpected(base::Error::Wrap("failed to read acknowledgment", ack.error()));
        // A refusal is this record's alone: the connection stays for the next.
        if (*ack == 0) out[i] = base::Error::New("collector rejected advertisement");
      }
      return {};
    };
    if (auto s = send(); !s) {
      out[i] = s.error();
      drop();
    }
  }
  drop();
  return out;
}

std::vector<std::optional<base::Error>> Collector::AdvertiseMultiple(
    const base::ContextPtr& ctx, const std::vector<std::shared_ptr<rovel::Rovel>>& records,
    const AdvertiseOptions* options) {
  if (records.empty()) return {};
  auto addrs = advertiseAddrs();
  if (addrs.size() == 1) return advertiseMultipleTo(ctx, addrs[0], records, options);

  std::vector<std::optional<base::Error>> checks(records.size());
  for (size_t i = 0; i < records.size(); i++) {
    if (!records[i]) {
      checks[i] = nilAd();
    } else if (auto s = ensureMyAddress(*records[i]); !s) {
      checks[i] = s.error();
    }
  }
  std::vector<std::vector<std::optional<base::Error>>> delivered(addrs.size());
  std::vector<std::thread> tasks;
  tasks.reserve(addrs.size());
  for (size_t a = 0; a < addrs.size(); a++) {
    tasks.emplace_back([&, a] { delivered[a] = advertiseMultipleTo(ctx, addrs[a], records, options); });
  }
  for (auto& t : tasks) t.join();

  std::vector<std::optional<base::Error>> out(records.size());
  for (size_t i = 0; i < records.size(); i++) {
    if (checks[i]) {
      out[i] = checks[i];
      continue;
    }
    AdvertiseError e;
    for (size_t a = 0; a < addrs.size(); a++) {
      const auto& d = delivered[a];
      if (i < d.size() && d[i]) {
        e.Failed.insert_or_assign(addrs[a], *d[i]);
      } else {
        e.Succeeded.push_back(addrs[a]);
      }
    }
    if (!e.Failed.empty()) {
      std::sort(e.Succeeded.begin(), e.Succeeded.end());
      out[i] = MakeAdvertiseError(std::move(e));
    }
  }
  return out;
}

}  // namespace velmarkit::collector
