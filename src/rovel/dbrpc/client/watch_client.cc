#include "rovel/dbrpc/client/watch_client.h"

#include <atomic>

#include "rovel/collections/wire/decode.h"
#include "rovel/record.h"

namespace rovel::dbrpc {

bool WireWatchEvents::put(const base::ContextPtr& ctx, WireWatchEvent ev) { return q_.Put(ctx, std::move(ev)); }

void WireWatchEvents::close() { q_.Close(); }

void WireWatchEvents::fail(base::Error err) {
  q_.Close([&] {
    std::lock_guard l(errMu_);
    if (!err_) err_ = std::move(err);
  });
}

std::optional<base::Error> WireWatchEvents::Err() {
  std::lock_guard l(errMu_);
  return err_;
}

base::Error unexpectedWatchReply(std::optional<int32_t> status) {
  if (!status) return base::Error::New("dbrpc: watch: a reply that does not parse");
  return base::Errorf("dbrpc: watch: a reply with status {}, which a watch never sends", *status);
}

bool WireWatchEvents::Next(const base::ContextPtr& ctx, WireWatchEvent& out) { return q_.Next(ctx, out); }

bool deliverWireWatch(const base::ContextPtr& ctx, WireWatchEvents& events, reader body,
                      const std::function<void()>& stop) {
  // A short body keeps the fields that could be read; the server never sends one.
  WireWatchEvent ev;
  ev.Kind = body.u8();
  ev.Key = body.str();
  ev.Ad = body.str();
  ev.Cursor = body.str();
  if (events.put(ctx, std::move(ev))) return true;
  if (ctx && ctx->Done()) {
    stop();
    return false;
  }
  return true;
}

base::Result<std::shared_ptr<Rovel>> DecodeWatchAd(std::string_view bytes) {
  if (bytes.empty()) return std::shared_ptr<Rovel>();
  auto tree = wire::Decode(bytes, nullptr);
  if (!tree) return std::unexpected(tree.error());
  return Rovel::FromAST(std::move(*tree));
}

base::Result<WireWatch> WatchWireTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                       std::string_view table, std::string_view cursor) {
  auto call = c->callStream(ctx, [&](uint64_t id) {
    std::string f = req(id, op::WatchWire);
    putStr(f, table);
    putStr(f, cursor);
    return f;
  });
  if (!call) return std::unexpected(call.error());
  const uint64_t wid = call->id;
  auto entry = call->entry;
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Client> weak = c;
  std::function<void()> stop = [weak, entry, wid, once] {
    if (once->exchange(true)) return;
    auto cl = weak.lock();
    if (!cl) return;
    cl->abandon(entry);
    // Sent without waiting for the reply: the server ends the watch in its
    // reading loop before it reads the connection's next request, and the
    // reply, when it comes, finds no call and is dropped. A caller that stops
    // a watch between statements saves a round trip.
    auto sent = cl->sendSingle(base::Context::Background(), [&](uint64_t id) {
      std::string f = req(id, op::WatchStop);
      putU64(f, wid);
      return f;
    });
    if (sent) cl->cancelPending(sent->id);
  };
  std::string first;
  switch (entry->take(ctx, first)) {
    case pending::Got::Done:
      stop();
      return std::unexpected(ctx->Err().value_or(ErrConnClosed));
    case pending::Got::Closed:
      return std::unexpected(ErrNoWireWatch);
    case pending::Got::Frame:
      break;
  }
  auto h = respHeader(first);
  if (!h) {
    stop();
    return std::unexpected(ErrShortFrame);
  }
  if (h->status == kStatusBadRequest) {
    c->abandon(entry);
    return std::unexpected(ErrNoWireWatch);
  }
  if (h->status == kStatusError) {
    c->abandon(entry);
    return std::unexpected(statusErr(h->status, h->body));
  }
  auto events = std::make_shared<WireWatchEvents>();
  std::thread([ctx, entry, events, stop, first = std::move(first)] {
    struct closer {
      WireWatchEvents& e;
      ~closer() { e.close(); }
    } atEnd{*events};
    // Anything but an item or the server's error is a fault of the stream:
    // it ends with that error rather than going on silently.
    const auto deliverFrame = [&](const std::string& frame) {
      auto fh = respHeader(frame);
      if (!fh) {
        stop();
        events->fail(unexpectedWatchReply(std::nullopt));
        return false;
      }
      if (fh->status == kStatusError || fh->status == kStatusBadRequest) {
        stop();
        events->fail(statusErr(fh->status, fh->body));
        return false;
      }
      if (fh->status != kStatusItem) {
        stop();
        events->fail(unexpectedWatchReply(fh->status));
        return false;
      }
      return deliverWireWatch(ctx, *events, fh->body, stop);
    };
    if (!deliverFrame(first)) return;
    std::string f;
    for (;;) {
      switch (entry->take(ctx, f)) {
        case pending::Got::Done:
          stop();
          return;
        case pending::Got::Closed:
          return;
        case pending::Got::Frame:
          break;
      }
      if (!deliverFrame(f)) return;
    }
  }).detach();
  return WireWatch{events, stop};
}

}  // namespace rovel::dbrpc
