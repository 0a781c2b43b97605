/*
 * Adapts tolvan::client to the interface the trace hook works with. A connect call copies the
 * address and security settings into the client's own configuration, wraps the caller's
 * TraceCommand so that commands and results are converted between the two sets of types, and
 * returns the client behind VelmarClient. Installation goes through SetConnectorIfNone, so a
 * connector set earlier stays in place.
 */
#include "velmarkit/tracehook/tolvan_connector.h"

#include <utility>

#include "tolvan/client/client.h"

namespace velmarkit::tracehook {
namespace {

DialInfo dialInfo(const tolvan::client::DialInfo& d) {
  return DialInfo{d.Address, std::string(tolvan::client::String(d.Route))};
}

TraceResult traceResult(const tolvan::client::TraceResult& r) {
  TraceResult out;
  out.Class = r.Class;
  out.Err = r.Err;
  out.Dial = dialInfo(r.Dial);
  out.Negotiation = r.Negotiation;
  out.BytesSent = r.BytesSent;
  out.BytesReceived = r.BytesReceived;
  return out;
}

class tolvanClient final : public VelmarClient {
 public:
  explicit tolvanClient(std::unique_ptr<tolvan::client::VelmarClient> c) : c_(std::move(c)) {}
  std::shared_ptr<const SecurityNegotiation> Negotiation() const override { return c_->GetSecurityNegotiation(); }
  DialInfo Dial() const override { return dialInfo(c_->DialInfo()); }
  uint64_t BytesSent() const override { return c_->BytesSent(); }
  uint64_t BytesReceived() const override { return c_->BytesReceived(); }
  std::shared_ptr<tolvan::stream::Stream> Stream() const override { return c_->GetStream(); }
  base::Status Close() override { return c_->Close(); }

 private:
  std::unique_ptr<tolvan::client::VelmarClient> c_;
};

}  // namespace

Connector TolvanConnector() {
  return [](const base::ContextPtr& ctx, const ClientConfig& cfg) -> base::Result<std::unique_ptr<VelmarClient>> {
    tolvan::client::ClientConfig tc;
    tc.Address = cfg.Address;
    tc.Security = cfg.Security;
    if (cfg.TraceCommand) {
      // The hook is copied into the lambda, since cfg is only borrowed for this call while tc is
      // moved on into the client.
      tc.TraceCommand = [hook = cfg.TraceCommand](const base::ContextPtr& c, const tolvan::client::TracedCommand& t)
          -> std::pair<base::ContextPtr, tolvan::client::FinishFunc> {
        auto [traced, finish] = hook(c, TracedCommand{t.Command, t.Address});
        // An empty finish stays empty: a wrapper around it would look callable, and calling an
        // empty std::function throws.
        if (!finish) return {traced, nullptr};
        return {traced, [finish](const tolvan::client::TraceResult& r) { finish(traceResult(r)); }};
      };
    }
    VELMAR_ASSIGN_OR_RETURN(auto client, tolvan::client::ConnectAndAuthenticateWithConfig(ctx, std::move(tc)));
    return std::unique_ptr<VelmarClient>(std::make_unique<tolvanClient>(std::move(client)));
  };
}

void UseTolvanClientByDefault() {
  // A static local is initialised once even under concurrent calls. Later calls do nothing, even
  // if the connector has since been cleared.
  static const bool installed = (SetConnectorIfNone(TolvanConnector()), true);
  (void)installed;
}

}  // namespace velmarkit::tracehook
