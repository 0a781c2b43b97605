/*
 * Opens a table watch, in the wire form if the server has it and otherwise as text, and turns
 * either into one queue of decoded events. Watch picks the form and passes the matching conversion
 * function to startConverter, whose thread reads the input queue, converts, filters and writes the
 * output queue. The returned Watching holds the output queue, the stop function, the cancel
 * function and the thread.
 */
#include "rovel/watchfeed/watchfeed.h"

#include <utility>

#include "base/format.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::watchfeed {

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

// Kind and Cursor pass through unchecked. The key is moved before decoding, so the error text has
// to take it from ev, not from in.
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
  // Events such as deletes can come without text. Parsing an empty string would give them a
  // misleading Err, so they keep neither Ad nor Err.
  if (!in.AdText.empty()) {
    auto tree = parser::ParseRovel(in.AdText);
    if (tree)
      ev.Ad = Rovel::FromAST(std::move(*tree));
    else
      ev.Err = base::Error::Wrap("parsing the ad for " + quoted(ev.Key), tree.error());
  }
  return ev;
}

// Starts the conversion of one input queue, which runs until the input
// closes or the context ends and then closes the output.
// Upserts and deletes of system records (keys beginning with the byte 0,
// such as a load's idempotency markers) are left out unless asked for.
template <typename InEvent, typename In, typename Convert>
std::unique_ptr<Watching> startConverter(const base::ContextPtr& parent, std::shared_ptr<In> in,
                                         std::function<void()> stop, bool wire, Convert convert, bool system) {
  auto out = std::make_shared<Events>();
  // A child context lets the Watching end its own converter without cancelling the caller's
  // context.
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  // The thread owns references to both queues, so they stay valid for it whatever the caller
  // releases.
  std::thread t([ctx = ctx, in = std::move(in), out, convert, system] {
    InEvent e;
    while (in->Next(ctx, e)) {
      Event ev = convert(std::move(e));
      e = InEvent{};
      // Kinds above 1 pass whatever their key, and the empty test guards front(). A skipped event
      // takes its cursor along; the reader moves on with the cursor of the next event delivered.
      if (!system && ev.Kind <= 1 && !ev.Key.empty() && ev.Key.front() == '\0') continue;
      if (!out->Put(ctx, std::move(ev))) break;
    }
    // Reached after the input ends, after a cancel and after a refused Put. Both branches close
    // the output, so a reader is never left waiting.
    if (auto err = in->Err()) {
      out->Fail(*std::move(err));
    } else {
      out->Close();
    }
  });
  return std::make_unique<Watching>(std::move(out), std::move(stop), wire, std::move(cancel),
                                    std::move(t));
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

// The order matters: the converter may be blocked on an empty input or a full output, and join
// would hang without the cancel. A thread destroyed while still joinable would terminate the
// program.
Watching::~Watching() {
  if (cancel_) cancel_();
  if (converter_.joinable()) converter_.join();
}

base::Result<std::unique_ptr<Watching>> Watch(const base::ContextPtr& ctx, WatchClient& client,
                                              std::string_view table, std::string_view cursor, bool systemRecords) {
  const base::ContextPtr parent = ctx ? ctx : base::Context::Background();
  auto wire = client.WatchWireTable(parent, table, cursor);
  if (wire)
    return startConverter<dbrpc::WireWatchEvent>(parent, std::move(wire->Events),
                                                 std::move(wire->Stop), true, fromWire, systemRecords);
  // Any other error, a cancelled context included, is returned without trying the text form.
  if (!base::Is(wire.error(), dbrpc::ErrNoWireWatch)) return std::unexpected(wire.error());
  auto text = client.WatchTable(parent, table, cursor);
  if (!text) return std::unexpected(text.error());
  return startConverter<dbrpc::WatchEvent>(parent, std::move(text->Events), std::move(text->Stop),
                                           false, fromText, systemRecords);
}

base::Result<std::unique_ptr<Watching>> Watch(const base::ContextPtr& ctx,
                                              const std::shared_ptr<dbrpc::Client>& c,
                                              std::string_view table, std::string_view cursor) {
  // A local adapter is enough, since it is used just for opening; the converter works on the queue
  // and stop function that came back.
  RPCClientWatches client(c);
  return Watch(ctx, client, table, cursor);
}

}  // namespace rovel::watchfeed
