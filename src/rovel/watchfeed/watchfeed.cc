#include "rovel/watchfeed/watchfeed.h"

#include <utility>

#include "base/format.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::watchfeed {

// ---- the event queue ----

template <typename Pred>
bool Events::waitFor(const base::ContextPtr& ctx, std::unique_lock<std::mutex>& l, Pred ready) {
  if (!ctx || !ctx->CanEnd()) {
    cv_.wait(l, ready);
    return true;
  }
  // The context's end must wake the wait: its callback takes the lock first so
  // that the notification cannot fall between the check and the wait.
  l.unlock();
  const auto cb = ctx->AddCallback([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  l.lock();
  cv_.wait(l, [&] { return ready() || ctx->Done(); });
  l.unlock();
  ctx->RemoveCallback(cb);
  l.lock();
  return ready();
}

bool Events::Next(const base::ContextPtr& ctx, Event& out) {
  std::unique_lock l(mu_);
  if (!waitFor(ctx, l, [&] { return !q_.empty() || closed_; }) || q_.empty()) return false;
  out = std::move(q_.front());
  q_.pop_front();
  l.unlock();
  cv_.notify_all();
  return true;
}

bool Events::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

bool Events::put(const base::ContextPtr& ctx, Event ev) {
  std::unique_lock l(mu_);
  if (!waitFor(ctx, l, [&] { return q_.size() < kCap; })) return false;
  q_.push_back(std::move(ev));
  l.unlock();
  cv_.notify_all();
  return true;
}

void Events::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- the real client ----

namespace {

class RPCClientWatches final : public WatchClient {
 public:
  explicit RPCClientWatches(std::shared_ptr<dbrpc::Client> c) : c_(std::move(c)) {}
  base::Result<dbrpc::WireWatch> WatchWireTable(const base::ContextPtr& ctx, std::string_view table,
                                                std::string_view cursor) override {
    return dbrpc::WatchWireTable(c_, ctx, table, cursor);
  }
  base::Result<dbrpc::WatchHandle> WatchTable(const base::ContextPtr& ctx, std::string_view table,
                                              std::string_view cursor) override {
    return dbrpc::WatchTable(c_, ctx, table, cursor);
  }

 private:
  std::shared_ptr<dbrpc::Client> c_;
};

std::string quoted(std::string_view s) {
  std::string out;
  base::AppendQuote(out, s);
  return out;
}

Event fromWire(dbrpc::WireWatchEvent in) {
  Event ev;
  ev.Kind = in.Kind;
  ev.Key = std::move(in.Key);
  ev.Cursor = std::move(in.Cursor);
  auto ad = dbrpc::DecodeWatchAd(in.Ad);
  if (ad)
    ev.Ad = std::move(*ad);
  else
    ev.Err = base::Error::Wrap("decoding the wire ad for " + quoted(ev.Key), ad.error());
  return ev;
}

Event fromText(dbrpc::WatchEvent in) {
  Event ev;
  ev.Kind = in.Kind;
  ev.Key = std::move(in.Key);
  ev.Cursor = std::move(in.Cursor);
  if (!in.AdText.empty()) {
    auto tree = parser::ParseRovel(in.AdText);
    if (tree)
      ev.Ad = Rovel::FromAST(std::move(*tree));
    else
      ev.Err = base::Error::Wrap("parsing the ad for " + quoted(ev.Key), tree.error());
  }
  return ev;
}

// Runs the conversion of one input queue until it closes or ctx ends, then
// closes the output.
template <typename In, typename InEvent, typename Convert>
std::thread converter(base::ContextPtr ctx, std::shared_ptr<In> in, std::shared_ptr<Events> out,
                      Convert convert) {
  return std::thread([ctx = std::move(ctx), in = std::move(in), out = std::move(out), convert] {
    InEvent e;
    while (in->Next(ctx, e)) {
      if (!out->put(ctx, convert(std::move(e)))) break;
      e = InEvent{};
    }
    out->close();
  });
}

}  // namespace

std::shared_ptr<WatchClient> RPCWatches(std::shared_ptr<dbrpc::Client> c) {
  return std::make_shared<RPCClientWatches>(std::move(c));
}

// ---- opening ----

Watching::Watching(std::shared_ptr<watchfeed::Events> events, std::function<void()> stop,
                   bool wire, base::CancelFunc cancel, std::thread converter)
    : Events(std::move(events)),
      Stop(std::move(stop)),
      Wire(wire),
      cancel_(std::move(cancel)),
      converter_(std::move(converter)) {}

Watching::~Watching() {
  if (cancel_) cancel_();
  if (converter_.joinable()) converter_.join();
}

base::Result<std::unique_ptr<Watching>> Watch(const base::ContextPtr& ctx, WatchClient& client,
                                              std::string_view table, std::string_view cursor) {
  const base::ContextPtr parent = ctx ? ctx : base::Context::Background();
  auto out = std::make_shared<Events>();
  auto wire = client.WatchWireTable(parent, table, cursor);
  if (wire) {
    auto [convCtx, cancel] = base::Context::WithCancel(parent);
    auto t = converter<dbrpc::WireWatchEvents, dbrpc::WireWatchEvent>(convCtx, wire->Events, out,
                                                                      fromWire);
    return std::make_unique<Watching>(out, std::move(wire->Stop), true, std::move(cancel),
                                      std::move(t));
  }
  if (!base::Is(wire.error(), dbrpc::ErrNoWireWatch)) return std::unexpected(wire.error());
  auto text = client.WatchTable(parent, table, cursor);
  if (!text) return std::unexpected(text.error());
  auto [convCtx, cancel] = base::Context::WithCancel(parent);
  auto t = converter<dbrpc::WatchEvents, dbrpc::WatchEvent>(convCtx, text->Events, out, fromText);
  return std::make_unique<Watching>(out, std::move(text->Stop), false, std::move(cancel),
                                    std::move(t));
}

base::Result<std::unique_ptr<Watching>> Watch(const base::ContextPtr& ctx,
                                              const std::shared_ptr<dbrpc::Client>& c,
                                              std::string_view table, std::string_view cursor) {
  RPCClientWatches client(c);
  return Watch(ctx, client, table, cursor);
}

}  // namespace rovel::watchfeed
