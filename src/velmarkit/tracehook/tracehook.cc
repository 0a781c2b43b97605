/*
 * Keeps the process-wide hooks and connector in two atomic slots and opens connections through
 * them. With a tracer installed, Connect puts a commandTrace into its copy of the configuration,
 * so that the client's start of the command runs the tracer and receives the finish function.
 * Without one the call goes straight to the connector. The trace is shared between Connect and the
 * client's callbacks, which may run after Connect has returned.
 */
#include "velmarkit/tracehook/tracehook.h"

#include <atomic>
#include <mutex>

namespace velmarkit::tracehook {

namespace {

std::atomic<std::shared_ptr<const Hooks>>& hooksSlot() {
  static std::atomic<std::shared_ptr<const Hooks>> slot;
  return slot;
}
std::atomic<std::shared_ptr<const Connector>>& connectorSlot() {
  static std::atomic<std::shared_ptr<const Connector>> slot;
  return slot;
}

base::Result<std::unique_ptr<VelmarClient>> connectDirect(const base::ContextPtr& ctx, const ClientConfig& config) {
  // The local reference keeps the connector alive for the whole call even if another thread
  // replaces it meanwhile.
  auto c = connectorSlot().load();
  if (!c || !*c) return std::unexpected(ErrNoConnector);
  return (*c)(ctx, config);
}

// One traced command.
class commandTrace : public std::enable_shared_from_this<commandTrace> {
 public:
  commandTrace(TraceCommandFunc hook, base::ContextPtr parent, bool handshakeOnly)
      : hook_(std::move(hook)), parent_(std::move(parent)), handshakeOnly_(handshakeOnly) {}

  std::pair<base::ContextPtr, FinishFunc> start(const base::ContextPtr& ctx, const TracedCommand& tc) {
    auto [traced, finish] = hook_(ctx, tc);
    // A tracer that returns a null context leaves the command in the context the client passed.
    base::ContextPtr parent = traced ? traced : ctx;
    {
      std::lock_guard lock(mu_);
      parent_ = parent;
    }
    if (!finish) return {parent, nullptr};
    if (!handshakeOnly_) return {parent, finish};
    {
      std::lock_guard lock(mu_);
      finish_ = std::move(finish);
    }
    auto self = shared_from_this();
    return {parent, [self](const TraceResult& r) { self->report(r); }};
  }

  // Passes on the first report and drops later ones: if Connect reports 120 bytes sent after the
  // handshake, the client's own report of 500 at close is ignored. finish_ is copied out so that
  // the hook runs without the lock held. It is empty unless the trace is handshake-only.
  void report(const TraceResult& r) {
    FinishFunc f;
    {
      std::lock_guard lock(mu_);
      f = finish_;
    }
    if (!f) return;
    if (reported_.exchange(true)) return;
    f(r);
  }

  base::ContextPtr parent() {
    std::lock_guard lock(mu_);
    return parent_;
  }

 private:
  TraceCommandFunc hook_;
  std::mutex mu_;  // guards parent_ and finish_
  base::ContextPtr parent_;
  bool handshakeOnly_;
  FinishFunc finish_;
  std::atomic<bool> reported_{false};
};

}  // namespace

void InstallHooks(Hooks hooks) { hooksSlot().store(std::make_shared<const Hooks>(std::move(hooks))); }

void SetConnector(Connector connector) {
  connectorSlot().store(std::make_shared<const Connector>(std::move(connector)));
}

bool SetConnectorIfNone(Connector connector) {
  auto next = std::make_shared<const Connector>(std::move(connector));
  auto current = connectorSlot().load();
  // An installed empty connector counts as none.
  while (!current || !*current) {
    // A failed exchange, spurious or lost to another thread, reloads current and the loop tests it
    // again, so a connector installed meanwhile is kept.
    if (connectorSlot().compare_exchange_weak(current, next)) return true;
  }
  return false;
}

base::Result<std::unique_ptr<VelmarClient>> ConnectAndAuthenticate(const base::ContextPtr& ctx, std::string address,
                                                                   SecurityConfig security) {
  ClientConfig cfg;
  cfg.Address = std::move(address);
  cfg.Security = std::move(security);
  auto hooks = hooksSlot().load();
  if (!hooks || !hooks->CommandTracer) return connectDirect(ctx, cfg);
  VELMAR_ASSIGN_OR_RETURN(Connection conn, Connect(ctx, std::move(cfg), false));
  return std::move(conn.Client);
}

base::Result<Connection> Connect(const base::ContextPtr& ctx, ClientConfig config, bool handshakeOnly) {
  auto hooks = hooksSlot().load();
  // A configuration with its own TraceCommand bypasses the process tracer, and handshakeOnly then
  // has no effect.
  if (!hooks || !hooks->CommandTracer || config.TraceCommand) {
    VELMAR_ASSIGN_OR_RETURN(auto client, connectDirect(ctx, config));
    return Connection{std::move(client), ctx};
  }
  auto trace = std::make_shared<commandTrace>(hooks->CommandTracer, ctx, handshakeOnly);
  ClientConfig copy = std::move(config);
  copy.TraceCommand = [trace](const base::ContextPtr& c, const TracedCommand& tc) { return trace->start(c, tc); };
  if (hooks->TraceContextProvider && copy.Security && !copy.Security->TraceContext) {
    copy.Security->TraceContext = hooks->TraceContextProvider;
  }
  auto client = connectDirect(ctx, copy);
  // Connect makes no report of its own on failure; the tracer hears only what the client passes to
  // the finish function.
  if (!client) return std::unexpected(client.error());
  if (handshakeOnly) {
    TraceResult r;
    r.Dial = (*client)->Dial();
    r.Negotiation = (*client)->Negotiation();
    r.BytesSent = (*client)->BytesSent();
    r.BytesReceived = (*client)->BytesReceived();
    trace->report(r);
  }
  return Connection{std::move(*client), trace->parent()};
}

}  // namespace velmarkit::tracehook
