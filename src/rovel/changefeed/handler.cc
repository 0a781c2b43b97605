/*
 * Streams a table's changes as server-sent events and takes the subscribers' acknowledgements.
 * Subscribe checks the request into a Subscription and hands it to httplib's chunked provider; Run
 * then opens the watch, a feeder thread pushes its events into a bounded EventQueue, and the
 * serving thread pops, filters and writes them. Ack records progress in the registry, which Run
 * reads back when a consumer resumes with a cursor, to decide whether a reset must be announced as
 * a gap. Both handlers share the registry and the counts of open subscriptions.
 */
#include "rovel/changefeed/handler.h"

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "rovel/changefeed/event.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/store/watch.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/constraint_refs.h"
#include "rovel/db/db.h"
#include "rovel/db/watch.h"
#include "rovel/record.h"

namespace rovel::changefeed {
namespace {

using db::WatchEvent;
using db::WatchKind;

constexpr std::string_view kSpace = " \t\n\r\v\f";
constexpr std::chrono::seconds kDefaultHeartbeat{15};
// A line that starts with a colon is a comment in the event-stream format, so clients ignore it;
// writing it shows whether the connection still stands.
constexpr std::string_view kHeartbeat = ": hb\n\n";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

void fail(httplib::Response& res, int status, std::string_view msg) {
  res.status = status;
  std::string body(msg);
  body.push_back('\n');
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, "text/plain; charset=utf-8");
}

// A base-10 64-bit integer with an optional sign, nothing else.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: "12x" parses as 12 without an error but stops early, and
  // 9223372036854775808 is out of range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Null marks a kind that consumers are not told of; Run skips it without using up a version.
const char* kindName(WatchKind k) {
  switch (k) {
    case WatchKind::Upsert: return "upsert";
    case WatchKind::Delete: return "delete";
    case WatchKind::Reset: return "reset";
    case WatchKind::Synced: return "synced";
    case WatchKind::Lagged: break;
  }
  return nullptr;
}

// The bounded queue between a subscription's feeding task and its writer.
class EventQueue {
 public:
  // kClosed means the watch ended and the queue is drained; kStopped means the subscription is
  // being torn down, whatever is still queued.
  enum class Pop { kEvent, kClosed, kStopped, kTimeout };

  // Waits for room; false once stopped.
  bool Push(const WatchEvent& e) {
    std::unique_lock lock(mu_);
    // A full queue blocks the feeder, so a slow client holds back the watch instead of growing
    // memory.
    cv_.wait(lock, [&] { return q_.size() < kEventQueueCapacity || stopped_; });
    if (stopped_) return false;
    q_.push_back(e);
    // One producer and one consumer: only a consumer facing an empty queue
    // can be waiting.
    if (q_.size() == 1) cv_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    // Queued events stay; Next hands them out before it reports kClosed.
    closed_ = true;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  Pop Next(WatchEvent& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // The predicate is tested once more at the deadline, so a waiting event is returned even when
    // the deadline has already passed.
    if (!cv_.wait_until(lock, deadline, [&] { return stopped_ || !q_.empty() || closed_; })) {
      return Pop::kTimeout;
    }
    if (stopped_) return Pop::kStopped;
    if (q_.empty()) return Pop::kClosed;
    out = std::move(q_.front());
    q_.pop_front();
    // The queue was full until this pop, the only state in which the producer can be waiting for
    // room.
    if (q_.size() + 1 == kEventQueueCapacity) cv_.notify_all();
    return Pop::kEvent;
  }

 private:
  std::mutex mu_;  // guards q_, closed_ and stopped_
  std::condition_variable cv_;
  std::deque<WatchEvent> q_;
  bool closed_ = false;
  bool stopped_ = false;
};

using WatchOpener =
    std::function<base::Result<db::Seq<WatchEvent>>(base::ContextPtr, std::string_view)>;

// One subscription's settings, fixed by the request's checks.
struct Subscription {
  Grant grant;
  std::string table;
  WatchOpener open;
  std::string cursor;  // raw bytes; empty: full replay
  // Set only for a decoded cursor, not for an absent one or a named position; Run then holds a
  // reset back until it can judge whether data was lost.
  bool cursorGiven = false;
  std::int64_t since = 0;
  vm::QueryPtr query;
  std::vector<std::string> project;
  std::string ageAttr;
  std::shared_ptr<changefeed::Registry> registry;
  std::shared_ptr<OpenSubscriptions> openSubs;
  std::chrono::nanoseconds heartbeat{0};
  // The handler's context, not the request's. Run derives a child from it, so cancelling the
  // handler's context ends its subscriptions.
  base::ContextPtr parent;

  // Runs the event loop; true when the watch ended and the response may be
  // finished, false when the client or the server went away.
  bool Run(httplib::DataSink& sink) const;

 private:
  std::int64_t ageMillis(const rovel::Rovel& r) const;
  std::int64_t liveAck() const;
};

// Reads the age attribute as seconds and returns milliseconds: 1700000000 gives 1700000000000.
// Zero means no usable age: no attribute configured, no integer value, a value of zero or less, or
// a product that overflows.
std::int64_t Subscription::ageMillis(const rovel::Rovel& r) const {
  if (ageAttr.empty()) return 0;
  auto v = r.EvaluateAttrInt(ageAttr);
  std::int64_t ms = 0;
  if (!v || *v <= 0 || __builtin_mul_overflow(*v, std::int64_t{1000}, &ms)) return 0;
  return ms;
}

// Zero covers both a subscriber without a name and one the registry does not list; Run treats it
// as an unknown position and reports a gap.
std::int64_t Subscription::liveAck() const {
  if (grant.Subscriber.empty()) return 0;
  for (const SubStatus& s : registry->Subscribers(table, Clock::now())) {
    if (s.Subscriber == grant.Subscriber) return s.AckMillis;
  }
  return 0;
}

bool Subscription::Run(httplib::DataSink& sink) const {
  // While it runs, the subscriber may acknowledge before its first renewal.
  struct Opened {
    const Subscription& s;
    explicit Opened(const Subscription& x) : s(x) {
      if (s.openSubs) s.openSubs->enter(s.table, s.grant.Subscriber);
    }
    // Runs on every way out of Run, so each enter is matched by one leave.
    ~Opened() {
      if (s.openSubs) s.openSubs->leave(s.table, s.grant.Subscriber);
    }
  } opened(*this);
  const auto write = [&](std::string_view s) { return sink.write(s.data(), s.size()); };
  const auto writeEvent = [&](const Event& e) {
    auto json = MarshalEvent(e);
    // An event that cannot be marshaled counts as a failed write and ends the connection.
    if (!json) return false;
    std::string frame;
    // The 8 are the six characters of "data: " and the two newlines. The blank line ends the
    // event, and since newlines in text are escaped, the JSON fits on one data line.
    frame.reserve(json->size() + 8);
    frame += "data: ";
    frame += *json;
    frame += "\n\n";
    return write(frame);
  };

  auto [ctx, cancel] = base::Context::WithCancel(parent);
  EventQueue queue;
  // Cancelling, whether by finish or through the parent, must wake both sides: a feeder blocked in
  // Push and a writer waiting in Next.
  const auto cb = ctx->AddCallback([&queue] { queue.Stop(); });
  const auto finish = [&] {
    cancel();
    queue.Stop();
    // The callback refers to the local queue, so it has to be gone before Run returns.
    ctx->RemoveCallback(cb);
  };

  auto seq = open(ctx, cursor);
  if (!seq) {
    // A watch that cannot be opened is reported as a gap without details; once that is written,
    // the response ends normally.
    const bool ok = write("data: {\"kind\":\"gap\"}\n\n");
    finish();
    return ok;
  }
  std::thread feeder([&queue, seq = std::move(*seq)] {
    seq([&](const WatchEvent& e) { return queue.Push(e); });
    // Comes after the last event, so the writer sees the end only once it has drained the queue.
    queue.Close();
  });

  // The version an ordinary event takes. Rows that are filtered out use theirs up, so consumers
  // see numbers skipped; the first version is 0, which MarshalEvent leaves out.
  std::uint64_t n = 0;
  bool replaying = false;
  bool catchingUp = true;
  std::optional<WatchEvent> heldReset;
  std::uint64_t heldVer = 0;
  std::int64_t ackAtReset = 0;
  bool finished = false;
  auto nextBeat = std::chrono::steady_clock::now() + heartbeat;
  WatchEvent ev;
  for (;;) {
    const auto r = queue.Next(ev, nextBeat);
    if (r == EventQueue::Pop::kStopped) break;
    if (r == EventQueue::Pop::kClosed) {
      finished = true;
      break;
    }
    if (r == EventQueue::Pop::kTimeout) {
      // An idle stream has to keep its registry entry fresh, since no event does it here except
      // Synced.
      registry->Renew(table, grant.Subscriber, Clock::now());
      if (!write(kHeartbeat)) break;
      nextBeat = std::chrono::steady_clock::now() + heartbeat;
      continue;
    }
    const char* kind = kindName(ev.Kind);
    if (kind == nullptr) continue;
    // The store's bookkeeping records (a load's idempotency markers) are no
    // row of the table.
    if (!ev.Key.empty() && ev.Key.front() == '\0') continue;
    std::uint64_t next = n + 1;

    if (ev.Kind == WatchKind::Reset) {
      replaying = true;
      // Without a cursor the consumer starts from nothing and a reset is no loss. With one, the
      // reset waits for the next event, whose age shows where the replay begins.
      if (cursorGiven) {
        // Read now rather than when the next event arrives, so that an acknowledgement made in
        // between does not count.
        ackAtReset = liveAck();
        heldReset = std::move(ev);
        heldVer = n;
        n = next;
        continue;
      }
    }

    std::shared_ptr<const rovel::Rovel> rec;
    // Stays 0 for anything but an upsert with a record, so a held reset followed by a delete or
    // Synced is reported as a gap.
    std::int64_t ts = 0;
    if (ev.Kind == WatchKind::Upsert && ev.Ad) {
      rec = rovel::Rovel::NewView(ev.Ad);
      ts = ageMillis(*rec);
    }

    if (heldReset) {
      std::uint64_t resetVer = heldVer;
      bool ok = true;
      // The gap is left out only when the reset is not due to retention, both times are known and
      // the acknowledgement reaches the replay's first record. Acknowledged 9000 with a first
      // record at 5000 gives no gap; acknowledged 5000 with a first record at 9000 gives a gap
      // from 5000 to 9000.
      if (heldReset->Reason == db::WatchResetReason::Retention || ackAtReset <= 0 || ts <= 0 ||
          ackAtReset < ts) {
        Event gap;
        gap.Kind = "gap";
        gap.Src = grant.Src;
        gap.Ver = resetVer;
        gap.FromMillis = ackAtReset;
        gap.ToMillis = ts;
        ok = writeEvent(gap);
        resetVer = n + 1;
        next = n + 2;
      }
      if (ok) {
        Event reset;
        reset.Kind = "reset";
        reset.Src = grant.Src;
        reset.Ver = resetVer;
        reset.Cursor = heldReset->Cursor;
        reset.Reason = std::string(collections::String(heldReset->Reason));
        ok = writeEvent(reset);
      }
      heldReset.reset();
      if (!ok) break;
    }

    // Only events with a record are filtered. A delete goes out even for a row the constraint held
    // back, so consumers must accept deletes of keys they never saw.
    if (rec) {
      // Applies to the replay alone: after Synced, old records pass too. With since 5000 a
      // replayed record at 4000 is skipped, while one without a usable age is kept.
      if (since > 0 && catchingUp && replaying && ts > 0 && ts < since) {
        n = next;
        continue;
      }
      // Matched before the projection, so a constraint may use attributes that the consumer does
      // not receive.
      if (query && !query->Matches(rec.get())) {
        n = next;
        continue;
      }
      if (!project.empty()) {
        auto out = rovel::Rovel::New();
        for (const std::string& name : project) {
          // A projected name the record lacks is left out rather than sent as undefined.
          if (auto holder = rec->Lookup(name)) out->InsertExpr(name, &*holder);
        }
        rec = std::move(out);
      }
    }

    Change c;
    c.Kind = kind;
    c.Src = grant.Src;
    c.Ver = n;
    c.Key = ev.Key;
    c.Record = rec;
    c.Cursor = ev.Cursor;
    c.TS = ts;
    if (ev.Kind == WatchKind::Reset) c.Reason = std::string(collections::String(ev.Reason));
    auto e = ToEvent(c);
    if (e) {
      if (!writeEvent(*e)) break;
    }
    if (ev.Kind == WatchKind::Synced) {
      registry->Renew(table, grant.Subscriber, Clock::now());
      // From here on the since filter is off, even if another reset follows.
      catchingUp = false;
    }
    n = next;
  }
  // Must come before the join: the feeder may be blocked in Push on a full queue, and only
  // stopping the queue frees it.
  finish();
  feeder.join();
  return finished;
}

}  // namespace

base::Result<AckRequest> DecodeAck(std::string_view text) {
  const auto bad = [] { return std::unexpected(base::Error::New("changefeed: bad acknowledgement")); };
  // With exceptions turned off, malformed text yields a discarded value, tested next.
  nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return bad();
  AckRequest out;
  // An absent or null member leaves dst empty for Ack to judge; a value of another type refuses
  // the whole body.
  const auto str = [&](const char* key, std::string& dst) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  if (!str("subscriber", out.Subscriber) || !str("table", out.Table)) return bad();
  if (auto it = body.find("ackMillis"); it != body.end() && !it->is_null()) {
    // Tested first because is_number_integer is also true for unsigned values; 9223372036854775808
    // would otherwise turn negative. A fraction such as 1.5 matches neither and is refused.
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return bad();
      out.AckMillis = static_cast<std::int64_t>(v);
    } else if (it->is_number_integer()) {
      out.AckMillis = it->get<std::int64_t>();
    } else {
      return bad();
    }
  }
  return out;
}

std::shared_ptr<Handler> Handler::New(db::Catalog* catalog, ServerOptions options,
                                      base::ContextPtr ctx) {
  // Run and Ack use the registry without a null check, so one has to exist from here on.
  if (!options.Registry) options.Registry = std::make_shared<MemRegistry>();
  if (options.Heartbeat <= std::chrono::nanoseconds::zero()) options.Heartbeat = kDefaultHeartbeat;
  if (!ctx) ctx = base::Context::Background();
  return std::make_shared<Handler>(PassKey{}, catalog, std::move(options), std::move(ctx));
}

Handler::Handler(PassKey, db::Catalog* catalog, ServerOptions options, base::ContextPtr ctx)
    : catalog_(catalog), opts_(std::move(options)), ctx_(std::move(ctx)) {}

void Handler::Mount(httplib::Server& server) {
  // The route lambdas share ownership, so the handler lives as long as the server keeps its
  // routes. shared_from_this needs a shared_ptr owner, which New provides.
  auto self = shared_from_this();
  const auto sub = [self](const httplib::Request& q, httplib::Response& r) { self->Subscribe(q, r); };
  const auto ack = [self](const httplib::Request& q, httplib::Response& r) { self->Ack(q, r); };
  // Both paths answer these methods alike; neither handler looks at the method.
  for (const auto& [path, fn] : {std::pair{std::string(kSubscribePath), httplib::Server::Handler(sub)},
                                 std::pair{std::string(kAckPath), httplib::Server::Handler(ack)}}) {
    server.Get(path, fn);
    server.Post(path, fn);
    server.Put(path, fn);
    server.Patch(path, fn);
    server.Delete(path, fn);
    server.Options(path, fn);
  }
}

// Authorize wins over Auth, and only Authorize can give a privileged grant. With neither set,
// every request is allowed and names itself through its parameters.
std::pair<Grant, bool> Handler::grant(const httplib::Request& req) const {
  if (opts_.Authorize) return opts_.Authorize(req);
  if (opts_.Auth) {
    auto [src, subscriber, allowed] = opts_.Auth(req);
    return {Grant{std::move(src), std::move(subscriber), false}, allowed};
  }
  return {Grant{req.get_param_value("src"), req.get_param_value("subscriber"), false}, true};
}

void Handler::Subscribe(const httplib::Request& req, httplib::Response& res) const {
  auto [g, allowed] = grant(req);
  if (!allowed) return fail(res, 401, "unauthorized");
  auto sub = std::make_shared<Subscription>();
  sub->grant = std::move(g);
  sub->table = req.get_param_value("table");
  if (sub->table.empty()) return fail(res, 400, "table required");
  if (sub->grant.Subscriber.size() > kMaxSubscriberName) {
    return fail(res, 400, "subscriber name longer than " + std::to_string(kMaxSubscriberName) + " bytes");
  }

  const bool privileged = sub->grant.Privileged;
  bool isArchive = false;
  // Archives are looked up first, so a name found in both is served as an archive and may use
  // since.
  if (auto [arch, ok] = catalog_->ArchiveTable(sub->table); ok) {
    isArchive = true;
    sub->open = [arch, privileged](base::ContextPtr ctx, std::string_view cursor) {
      return privileged ? arch->Watch(std::move(ctx), cursor)
                        : arch->WatchRedacted(std::move(ctx), cursor);
    };
  } else if (auto [tbl, found] = catalog_->Table(sub->table); found) {
    sub->open = [tbl, privileged](base::ContextPtr ctx, std::string_view cursor) {
      return privileged ? tbl->Watch(std::move(ctx), cursor)
                        : tbl->WatchRedacted(std::move(ctx), cursor);
    };
  } else {
    return fail(res, 404, "no such table: " + sub->table);
  }

  const std::string cursor = req.get_param_value("cursor");
  if (!cursor.empty() && cursor != "@begin" && cursor != "@now") {
    auto raw = base::Base64Decode(cursor);
    if (!raw) return fail(res, 400, "bad cursor");
    sub->cursor = std::move(*raw);
    sub->cursorGiven = true;
  }

  // Kept in a named string because trim returns a view into it; the same holds for the constraint
  // and the projection below.
  const std::string sinceParam = req.get_param_value("since");
  const std::string_view sinceText = trim(sinceParam);
  if (!sinceText.empty()) {
    auto v = parseInt64(sinceText);
    if (!v) return fail(res, 400, "bad since: not unix milliseconds: " + base::Quote(sinceText));
    if (*v < 0) return fail(res, 400, "bad since: negative: " + std::to_string(*v));
    sub->since = *v;
  }
  if (sub->since > 0 && !isArchive) {
    return fail(res, 400,
                "since is only supported on an append-only (archive) table: dropping records from a "
                "mutable table's replay would leave a half-built state view");
  }
  // Without the attribute ageMillis gives 0 for each record, and the filter would drop nothing.
  if (sub->since > 0 && opts_.AgeAttr.empty()) {
    return fail(res, 400, "since requires the feed to be configured with an age attribute");
  }

  const std::string constraintParam = req.get_param_value("constraint");
  const std::string_view constraint = trim(constraintParam);
  if (!constraint.empty()) {
    // Even with redacted events, a constraint on a private attribute would reveal its value by
    // which rows match. A dynamic reference is refused because its name is not known from the
    // text.
    if (!privileged) {
      const db::PrivateRef ref = db::PrivateConstraintRef(constraint);
      if (!ref.Name.empty()) {
        return fail(res, 403, "cannot reference private attribute " + ref.Name + " in a constraint");
      }
      if (ref.Dynamic) {
        return fail(res, 403, "cannot use a dynamic attribute reference in a constraint");
      }
    }
    auto q = db::parseTimed(constraint, nullptr);
    if (!q) return fail(res, 400, "bad constraint: " + q.error().message());
    sub->query = std::move(*q);
  }

  const std::string projectParam = req.get_param_value("project");
  std::string_view project = trim(projectParam);
  // Empty pieces are dropped: "a, ,b" gives a and b. A list of commas alone leaves project empty,
  // which Run takes as no projection.
  while (!project.empty()) {
    const auto comma = project.find(',');
    const std::string_view piece = trim(project.substr(0, comma));
    if (!piece.empty()) sub->project.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    project.remove_prefix(comma + 1);
  }

  sub->ageAttr = opts_.AgeAttr;
  sub->registry = opts_.Registry;
  sub->openSubs = open_;
  sub->heartbeat = opts_.Heartbeat;
  sub->parent = ctx_;

  // A compressed event stream would sit in the compressor instead of
  // reaching the consumer when written.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  // The provider runs after Subscribe has returned, so the lambda's shared pointer keeps the
  // subscription alive. Run then occupies the serving thread until the stream ends.
  res.set_chunked_content_provider(
      "text/event-stream", [sub](std::size_t, httplib::DataSink& sink) {
        if (!sub->Run(sink)) return false;
        // Completes the chunked body so that the client sees a proper end; returning false instead
        // breaks the response off.
        sink.done();
        return true;
      });
}

// Counted rather than merely marked, because one subscriber may hold two streams on a table;
// closing the first must leave has true for the second.
void OpenSubscriptions::enter(const std::string& table, const std::string& subscriber) {
  std::lock_guard l(mu_);
  ++n_[{table, subscriber}];
}

void OpenSubscriptions::leave(const std::string& table, const std::string& subscriber) {
  std::lock_guard l(mu_);
  auto it = n_.find({table, subscriber});
  // Erased at zero because has tests for presence, not for the count.
  if (it != n_.end() && --it->second <= 0) n_.erase(it);
}

bool OpenSubscriptions::has(const std::string& table, const std::string& subscriber) {
  std::lock_guard l(mu_);
  return n_.contains({table, subscriber});
}

void Handler::Ack(const httplib::Request& req, httplib::Response& res) const {
  auto [g, allowed] = grant(req);
  if (!allowed) return fail(res, 401, "unauthorized");
  if (req.body.size() > kMaxAckBody) return fail(res, 413, "request body too large");

  auto body = DecodeAck(req.body);
  if (!body) return fail(res, 400, "bad request");
  // A granted name overrides the one in the body, so a caller with a fixed identity acknowledges
  // only as itself.
  std::string subscriber = g.Subscriber.empty() ? std::move(body->Subscriber) : g.Subscriber;
  const std::string& table = body->Table;
  const std::int64_t ackMillis = body->AckMillis;
  if (subscriber.empty() || table.empty()) return fail(res, 400, "subscriber and table required");
  if (subscriber.size() > kMaxSubscriberName) {
    return fail(res, 400, "subscriber name longer than " + std::to_string(kMaxSubscriberName) + " bytes");
  }
  // Only a subscriber of a real table acknowledges: names nobody subscribed
  // with would otherwise fill the registry and hold floors no consumer needs.
  if (!catalog_->ArchiveTable(table).second && !catalog_->Table(table).second) {
    // The name comes from the request body, so the reply repeats at most 256 bytes of it.
    return fail(res, 404, "no such table: " + base::Quote(table.substr(0, 256)));
  }
  const auto now = Clock::now();
  // Either is enough: the registry knows subscribers that have been renewed, and open_ covers a
  // stream still in its replay.
  if (!opts_.Registry->Has(table, subscriber, now) && !open_->has(table, subscriber)) {
    return fail(res, 404, "this subscriber has no subscription to the table; subscribe before acknowledging");
  }
  if (!opts_.Registry->Ack(table, subscriber, ackMillis, now)) {
    return fail(res, 503, "the registry holds its most subscribers (VELMARDB_CHANGEFEED_MAX_SUBSCRIBERS); retry once "
                          "idle ones expire");
  }
  // Read after the acknowledgement and with the same now, so the reply already takes it into
  // account.
  const auto [floor, held] = opts_.Registry->Floor(table, now);
  std::string out = "{\"floorMillis\":" + std::to_string(floor) +
                    ",\"held\":" + (held ? "true" : "false") + "}\n";
  res.status = 200;
  res.set_content(out, "application/json");
}

}  // namespace rovel::changefeed
