/*
 * Sends read requests through a Client and turns the reply frames into results. Each call supplies
 * a function that receives the request id and writes the op and its arguments, whose order is the
 * wire layout. Plain record streams are left to the client's own helpers, while ordered reads and
 * watches take frames from the call's entry themselves. A watch hands its entry to a detached
 * thread that feeds WatchEvents until the stream ends, its context ends or a frame makes no sense.
 * Single-reply calls check the status first, then whether the body was long enough.
 */
#include "rovel/dbrpc/client/reads.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "rovel/dbrpc/client/watch_client.h"
#include "rovel/private_attrs.h"

namespace rovel::dbrpc {
namespace {

// Builds the frame shared by constraint queries and matchmaking: table, limit, then the constraint
// or request text. The views are copied into strings, so the returned function does not depend on
// the caller's buffers.
FrameFn tableLimitText(op o, std::string_view table, int32_t limit, std::string_view text) {
  return [o, table = std::string(table), limit, text = std::string(text)](uint64_t id) {
    std::string f = req(id, o);
    putStr(f, table);
    putI32(f, limit);
    putStr(f, text);
    return f;
  };
}

// Lenient by design of its checks: a key that is missing or of the wrong type leaves the field at
// its default. An "ints" of "5" or 2.5, for instance, leaves Ints at 0.
AttrValueCounts countsFrom(const nlohmann::json& j) {
  AttrValueCounts c;
  auto num = [&](const char* k, int64_t& out) {
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  auto real = [&](const char* k, double& out) {
    // Accepts integers too, so a realMin sent as 3 is read as 3.0.
    if (auto it = j.find(k); it != j.end() && it->is_number()) out = it->get<double>();
  };
  // Kept as JSON text rather than decoded; null and a missing key both leave it empty.
  if (auto it = j.find("classes"); it != j.end() && !it->is_null()) c.Classes = it->dump();
  if (auto it = j.find("dominant"); it != j.end() && it->is_string()) c.Dominant = it->get<std::string>();
  num("ints", c.Ints);
  num("intMin", c.IntMin);
  num("intMax", c.IntMax);
  num("intsLossyAsFloat", c.IntsLossyAsFloat);
  num("reals", c.Reals);
  num("realNaNs", c.RealNaNs);
  real("realMin", c.RealMin);
  real("realMax", c.RealMax);
  return c;
}

}  // namespace

base::Result<AttrTypeReport> decodeAttrTypeReport(std::string_view text) {
  // The last argument turns parse exceptions off, so bad input comes back as a discarded value,
  // tested next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(base::Error::New("attribute type report: invalid JSON"));
  AttrTypeReport r;
  if (auto it = j.find("sampled"); it != j.end() && it->is_number_integer()) r.Sampled = it->get<int64_t>();
  if (auto it = j.find("profiles"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      // One profile that is not an object fails the whole report, whereas a wrongly typed field
      // inside a profile is just left at its default.
      if (!p.is_object()) return std::unexpected(base::Error::New("attribute type report: a profile is not an object"));
      AttrTypeProfile prof;
      if (auto n = p.find("name"); n != p.end() && n->is_string()) prof.Name = n->get<std::string>();
      if (auto n = p.find("present"); n != p.end() && n->is_number_integer()) prof.Present = n->get<int64_t>();
      // The plain counts sit beside name and present in the profile itself; the evaluated ones are
      // a nested object with the same keys.
      prof.Counts = countsFrom(p);
      // Even an empty object sets Evaluated, to all defaults. AttrTypeProfilesEvaluated relies on
      // this presence, not on the counts.
      if (auto e = p.find("evaluated"); e != p.end() && e->is_object()) prof.Evaluated = countsFrom(*e);
      r.Profiles.push_back(std::move(prof));
    }
  }
  return r;
}

// Takes the list by value so that kept profiles can be moved out, and keeps their order.
std::vector<AttrTypeProfile> filterPrivateProfiles(std::vector<AttrTypeProfile> profiles, bool includePrivate) {
  if (includePrivate) return profiles;
  std::vector<AttrTypeProfile> out;
  for (auto& p : profiles)
    if (!rovel::IsPrivateAttribute(p.Name)) out.push_back(std::move(p));
  return out;
}

bool WatchEvents::Next(const base::ContextPtr& ctx, WatchEvent& out) { return q_.Next(ctx, out); }

std::optional<base::Error> WatchEvents::Err() {
  std::lock_guard l(errMu_);
  return err_;
}

bool WatchEvents::Closed() { return q_.Closed(); }

bool WatchEvents::put(const base::ContextPtr& ctx, WatchEvent ev) { return q_.Put(ctx, std::move(ev)); }

void WatchEvents::close(std::optional<base::Error> err) {
  // The error is stored from within the queue's close, so errMu_ is taken inside the queue's lock.
  // Err takes errMu_ alone; calling into q_ while holding errMu_ would reverse the order and could
  // deadlock.
  q_.Close([&] {
    std::lock_guard l(errMu_);
    err_ = std::move(err);
  });
}

base::Result<std::vector<std::string>> QueryTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                  std::string_view table, std::string_view constraint,
                                                  int32_t limit) {
  return c->streamCtx(ctx, tableLimitText(op::Query, table, limit, constraint));
}

base::Status QueryTableStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view table,
                              std::string_view constraint, int32_t limit,
                              const std::function<bool(std::string_view)>& onItem) {
  // Names kStatusScanStats as the trailer status; the counters go no further, since this call has
  // no place to return them.
  return c->streamEachTrailer(ctx, tableLimitText(op::Query, table, limit, constraint), onItem, kStatusScanStats);
}

base::Result<std::vector<std::string>> QueryAsOfTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                      std::string_view table, std::string_view constraint,
                                                      int32_t limit, std::chrono::system_clock::time_point at) {
  // Signed nanoseconds since 1970, which in 64 bits reach about 292 years either way. Earlier
  // times are negative and keep their bit pattern in the unsigned field: -1 travels as the largest
  // 64-bit value.
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return c->streamCtx(ctx, [table = std::string(table), limit, nanos, text = std::string(constraint)](uint64_t id) {
    std::string f = req(id, op::QueryAsOf);
    putStr(f, table);
    putI32(f, limit);
    putU64(f, static_cast<uint64_t>(nanos));
    putStr(f, text);
    return f;
  });
}

base::Result<std::vector<std::string>> MatchSortedTable(const std::shared_ptr<Client>& c,
                                                        const base::ContextPtr& ctx, std::string_view table,
                                                        std::string_view request, int32_t limit) {
  // Same layout as a query, with the request record's text in the place of the constraint.
  return c->streamCtx(ctx, tableLimitText(op::MatchSorted, table, limit, request));
}

// Reads frames itself because each item holds a signature ahead of its text, which a plain list of
// strings could not carry.
base::Result<std::vector<OrderedRow>> OrderedTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                   std::string_view table, int32_t view,
                                                   std::string_view partition) {
  VELMAR_ASSIGN_OR_RETURN(auto call, c->callStream(ctx, [table = std::string(table), view,
                                                          part = std::string(partition)](uint64_t id) {
    std::string f = req(id, op::Ordered);
    putStr(f, table);
    putI32(f, view);
    putStr(f, part);
    return f;
  }, true));
  std::vector<OrderedRow> rows;
  std::string frame;
  for (;;) {
    const auto got = call.entry->take(ctx, frame);
    // The context ended first: the entry is given up, and the rows read so far are dropped in
    // favour of the context's error.
    if (got == pending::Got::Done) {
      c->abandon(call.entry);
      return std::unexpected(*ctx->Err());
    }
    if (got == pending::Got::Closed) {
      // A closed entry alone does not prove a complete answer; streamEnd has the last word, and
      // rows are returned only if it reports no error.
      VELMAR_TRY(c->streamEnd(call.entry));
      return rows;
    }
    auto head = respHeader(frame);
    if (!head) {
      c->abandon(call.entry);
      return std::unexpected(head.error());
    }
    // An item adds a row, an error status ends the read without rows, and a frame of another
    // status is passed over.
    if (head->status == kStatusItem) {
      OrderedRow row;
      row.Signature = head->body.u64();
      row.AdText = head->body.str();
      // One check after both reads covers a body too short for either field.
      if (head->body.failed()) {
        c->abandon(call.entry);
        return std::unexpected(ErrShortFrame);
      }
      rows.push_back(std::move(row));
    } else if (head->status == kStatusError || head->status == kStatusBadRequest) {
      return std::unexpected(statusErr(head->status, head->body));
    }
  }
}

base::Result<WatchHandle> WatchTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                     std::string_view table, std::string_view cursor) {
  VELMAR_ASSIGN_OR_RETURN(auto call, c->callStream(ctx, [table = std::string(table),
                                                          cur = std::string(cursor)](uint64_t id) {
    std::string f = req(id, op::Watch);
    putStr(f, table);
    putStr(f, cur);
    return f;
  }));
  // Shared by the delivery thread and the handle, so the events outlive whichever lets go first.
  auto events = std::make_shared<WatchEvents>();
  // The stop function is copied into both the thread and the handle, and a once_flag cannot be
  // copied; sharing it makes all copies count as one.
  auto once = std::make_shared<std::once_flag>();
  auto entry = call.entry;
  // The stop request has an id of its own, so the id of the watch to end travels in its body.
  const uint64_t watchID = call.id;
  std::function<void()> stop = [c, entry, watchID, once] {
    // A caller that arrives while another is stopping the watch waits here until that one
    // finishes.
    std::call_once(*once, [&] {
      // Whatever the server still sends before it ends the stream is dropped.
      c->drain(entry);
      // Starts from the background context because the watch's own may already have ended, as it
      // has when the thread stops after Done. The five seconds bound the wait for the reply.
      auto [stopCtx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      (void)c->callCtx(stopCtx, [watchID](uint64_t id) {
        std::string f = req(id, op::WatchStop);
        putU64(f, watchID);
        return f;
      });
      cancel();
    });
  };
  // Detached, so it owns copies of all it uses; the client stays alive through stop. Each way out
  // closes the events exactly once, and calls stop first where the server may still be sending.
  std::thread([ctx, entry, events, stop] {
    std::string frame;
    for (;;) {
      const auto got = entry->take(ctx, frame);
      // The end of the context is an ordinary end, so the server is told to stop and no error is
      // recorded.
      if (got == pending::Got::Done) {
        stop();
        events->close(std::nullopt);
        return;
      }
      // The entry is already closed, so there is no stream left to stop.
      if (got == pending::Got::Closed) {
        events->close(std::nullopt);
        return;
      }
      auto head = respHeader(frame);
      // No status could be read from the frame, so the error is built without one.
      if (!head) {
        stop();
        events->close(unexpectedWatchReply(std::nullopt));
        return;
      }
      if (head->status == kStatusError || head->status == kStatusBadRequest) {
        // A refused watch: its stream ends with this frame.
        events->close(statusErr(head->status, head->body));
        return;
      }
      if (head->status != kStatusItem) {
        // No status but these comes on a watch: the stream is not to be trusted.
        stop();
        events->close(unexpectedWatchReply(head->status));
        return;
      }
      // Fields are read in wire order, kind, key, record text and cursor, and checked together, so
      // a truncated event is never delivered.
      WatchEvent ev;
      ev.Kind = head->body.u8();
      ev.Key = head->body.str();
      ev.AdText = head->body.str();
      ev.Cursor = head->body.str();
      if (head->body.failed()) {
        stop();
        events->close(unexpectedWatchReply(std::nullopt));
        return;
      }
      // Waits while the queue is full, and no further frame is taken meanwhile, so a slow reader
      // holds back this thread. False means the context ended during the wait.
      if (!events->put(ctx, std::move(ev))) {
        stop();
        events->close(std::nullopt);
        return;
      }
    }
  }).detach();
  return WatchHandle{std::move(events), std::move(stop)};
}

namespace {

// Used by both WatchHead and SendWatchHead, so the waiting and the split form send the same
// request.
FrameFn watchHeadFrame(std::string_view table) {
  return [table = std::string(table)](uint64_t id) {
    std::string f = req(id, op::WatchHead);
    putStr(f, table);
    return f;
  };
}

// Has three outcomes: an error, no cursor when the server sent an empty one, or the cursor itself.
base::Result<std::optional<std::string>> watchHeadAnswer(int32_t status, reader b) {
  if (status != kStatusOK) return std::unexpected(statusErr(status, b));
  std::string cur = b.str();
  // Tested before the empty check, so that a truncated reply is reported instead of passing for a
  // table without a head.
  if (b.failed()) return std::unexpected(ErrShortFrame);
  if (cur.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(cur));
}

}  // namespace

base::Result<std::optional<std::string>> WatchHead(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                   std::string_view table) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, watchHeadFrame(table)));
  return watchHeadAnswer(rep.status, rep.body());
}

base::Result<StreamCall> SendWatchHead(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                       std::string_view table) {
  // Its caller's next call waits at once.
  return c->sendSingle(ctx, watchHeadFrame(table), true);
}

base::Result<std::optional<std::string>> WatchHeadReplyOf(const std::shared_ptr<Client>& c,
                                                          const base::ContextPtr& ctx, const StreamCall& call) {
  std::string frame;
  const pending::Got got = call.entry->take(ctx, frame);
  // Done straight after the take and before looking at its outcome, so the pending id is released
  // on every path out.
  c->cancelPending(call.id);
  // An ended context reports its own error; otherwise the reason the client closed is returned.
  if (got != pending::Got::Frame)
    return std::unexpected(got == pending::Got::Done && ctx->Err() ? *ctx->Err() : c->closeErr());
  VELMAR_ASSIGN_OR_RETURN(auto h, respHeader(frame));
  return watchHeadAnswer(h.status, h.body);
}

namespace {

// The plain and the evaluated report differ on the wire only in the last field, 1 or 0.
base::Result<AttrTypeReport> attrTypeProfiles(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                              std::string_view table, uint32_t sample, bool evaluated) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [table = std::string(table), sample, evaluated](uint64_t id) {
    std::string f = req(id, op::AttrTypes);
    putStr(f, table);
    putU32(f, sample);
    putU32(f, evaluated ? 1 : 0);
    return f;
  }));
  // Made before the status check because a refusal's details are read from the same body.
  reader b = rep.body();
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, b));
  std::string text = b.str();
  if (b.failed()) return std::unexpected(ErrShortFrame);
  return decodeAttrTypeReport(text);
}

}  // namespace

base::Result<AttrTypeReport> AttrTypeProfiles(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                              std::string_view table, uint32_t sample) {
  return attrTypeProfiles(c, ctx, table, sample, false);
}

base::Result<AttrTypeReport> AttrTypeProfilesEvaluated(const std::shared_ptr<Client>& c,
                                                       const base::ContextPtr& ctx, std::string_view table,
                                                       uint32_t sample) {
  // Only a definite No is refused without asking; when support is not known, the request is sent
  // and the reply decides.
  if (c->Supports("evaltypes") == Support::No) return std::unexpected(ErrEvalTypesUnavailable);
  VELMAR_ASSIGN_OR_RETURN(auto rep, attrTypeProfiles(c, ctx, table, sample, true));
  // With no profiles there is nothing to tell evaluated from plain, so the empty report counts as
  // a success.
  if (rep.Profiles.empty()) return rep;
  // One profile with evaluated counts is enough: a report with three profiles, one of them
  // evaluated, is returned whole. If none has them, the answer holds plain counts alone and is
  // refused rather than passed off as evaluated.
  for (const auto& p : rep.Profiles)
    if (p.Evaluated) return rep;
  return std::unexpected(ErrEvalTypesUnavailable);
}

}  // namespace rovel::dbrpc
