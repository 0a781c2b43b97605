/*
 * Builds the raw read requests and hands them to the client's streaming calls, which either
 * collect the texts or pass them to a callback. The five record operations share one frame builder
 * and differ in the operation code and in whether a name list follows; the key query has a shorter
 * frame of its own. The reference-chasing calls also translate a bad request into
 * ErrNoRefsProjection, so that callers can tell a missing feature from other failures.
 */
#include "rovel/dbrpc/client/raw_reads.h"

namespace rovel::dbrpc {
namespace {

// A null names pointer and an empty list give different frames. With null the frame ends after the
// constraint, as QueryRaw needs; with an empty list a count of 0 still follows; with two names it
// is 2 and then both strings. The operation passed must therefore agree with the pointer.
FrameFn rawFrame(op o, std::string_view table, int32_t limit, std::string_view constraint, const Names* names) {
  return [o, table = std::string(table), limit, constraint = std::string(constraint),
          names = names ? *names : Names{}, projected = names != nullptr](uint64_t id) {
    std::string f = req(id, o);
    putStr(f, table);
    putI32(f, limit);
    putStr(f, constraint);
    if (projected) {
      putI32(f, static_cast<int32_t>(names.size()));
      for (const auto& n : names) putStr(f, n);
    }
    return f;
  };
}

// A server that does not know the reference-chasing operations answers -4.
base::Error refsErr(base::Error e) {
  if (base::Is(e, ErrBadRequest)) return ErrNoRefsProjection;
  return e;
}

}  // namespace

base::Result<std::vector<std::string>> QueryRawTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                     std::string_view table, std::string_view constraint,
                                                     int32_t limit, std::vector<std::string>* partial) {
  return c->streamCtx(ctx, rawFrame(op::QueryRaw, table, limit, constraint, nullptr), partial);
}

// The scan statistics status is named as the trailer so that the closing counters are not taken
// for a row; no handler is given, so they are dropped.
base::Status QueryRawTableStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                 std::string_view table, std::string_view constraint, int32_t limit,
                                 const RowFn& onRow) {
  return c->streamEachTrailer(ctx, rawFrame(op::QueryRaw, table, limit, constraint, nullptr), onRow,
                              kStatusScanStats);
}

base::Result<std::vector<std::string>> QueryRawProject(const std::shared_ptr<Client>& c,
                                                       const base::ContextPtr& ctx, std::string_view table,
                                                       std::string_view constraint, int32_t limit,
                                                       const Names& names, std::vector<std::string>* partial) {
  return c->streamCtx(ctx, rawFrame(op::QueryRawProj, table, limit, constraint, &names), partial);
}

base::Status QueryRawProjectStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                   std::string_view table, std::string_view constraint, int32_t limit,
                                   const RowFn& onRow, const Names& names) {
  return c->streamEachTrailer(ctx, rawFrame(op::QueryRawProj, table, limit, constraint, &names), onRow,
                              kStatusScanStats);
}

base::Result<std::vector<std::string>> QueryRawProjectRefs(const std::shared_ptr<Client>& c,
                                                           const base::ContextPtr& ctx, std::string_view table,
                                                           std::string_view constraint, int32_t limit,
                                                           const Names& names, std::vector<std::string>* partial) {
  // Texts that arrived before an error stay in *partial, since only the error is rewritten here.
  auto got = c->streamCtx(ctx, rawFrame(op::QueryRawProjectRefs, table, limit, constraint, &names), partial);
  if (!got) return std::unexpected(refsErr(std::move(got).error()));
  return got;
}

base::Status QueryRawProjectRefsStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                       std::string_view table, std::string_view constraint, int32_t limit,
                                       const RowFn& onRow, const Names& names) {
  auto st = c->streamEachTrailer(ctx, rawFrame(op::QueryRawProjectRefs, table, limit, constraint, &names), onRow,
                                 kStatusScanStats);
  if (!st) return std::unexpected(refsErr(std::move(st).error()));
  return st;
}

base::Status QueryRawProjectRefsStreamStats(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                            std::string_view table, std::string_view constraint, int32_t limit,
                                            const RowFn& onRow, const Names& names,
                                            collections::ScanStats* stats) {
  // Stays empty when stats is null, and the request is sent in the same form either way; the
  // caller's pointer decides only whether the trailer is read. The handler keeps that pointer, so
  // *stats must live until the stream call returns.
  std::function<void(reader&)> onTrailer;
  if (stats)
    onTrailer = [stats](reader& r) {
      // Decoding starts from a fresh value, so counters left in *stats by an earlier query cannot
      // mix with the new ones. If no trailer arrives, *stats keeps what it held before.
      collections::ScanStats s;
      readScanStats(r, s);
      *stats = s;
    };
  // This operation differs from the one QueryRawProjectRefsStream sends, so a server may know one
  // and not the other; ErrNoRefsProjection here speaks only for the variant with statistics.
  auto st = c->streamEachTrailer(ctx, rawFrame(op::QueryRawProjRefsStats, table, limit, constraint, &names), onRow,
                                 kStatusScanStats, onTrailer);
  if (!st) return std::unexpected(refsErr(std::move(st).error()));
  return st;
}

// The frame carries no limit, unlike the record reads, so a caller who wants only some of the keys
// stops by returning false from onKey.
base::Status QueryKeysTableStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                  std::string_view table, std::string_view constraint, const RowFn& onKey) {
  return c->streamEachTrailer(
      ctx,
      [table = std::string(table), constraint = std::string(constraint)](uint64_t id) {
        std::string f = req(id, op::QueryKeys);
        putStr(f, table);
        putStr(f, constraint);
        return f;
      },
      onKey, kStatusScanStats);
}

base::Result<std::vector<std::string>> QueryKeysTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                      std::string_view table, std::string_view constraint) {
  std::vector<std::string> keys;
  // An error returns from here at once and drops the keys gathered so far; there is no partial
  // output as in the record reads. The callback copies each view into an owned string and never
  // asks to stop.
  VELMAR_TRY(QueryKeysTableStream(c, ctx, table, constraint, [&](std::string_view k) {
    keys.emplace_back(k);
    return true;
  }));
  return keys;
}

}  // namespace rovel::dbrpc
