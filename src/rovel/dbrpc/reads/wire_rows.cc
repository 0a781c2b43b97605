/*
 * Batches encoded rows into reply frames and serves the raw wire-form query that fills them. The
 * query decodes its request, refuses what it cannot serve and hands each row to one frame builder,
 * which sends a frame when the next row would pass the budget. The last partial frame and the end
 * frame go out after the scan, unless the request ended during it. An optional name table lives as
 * long as the stream and is shared by its frames.
 */
#include "rovel/dbrpc/reads/wire_rows.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "rovel/collections/query/query_phases.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/reads/read_log.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/client/wire_rows_client.h"

namespace rovel::dbrpc {

WireRowFrames::WireRowFrames(uint64_t id, WireNameEnc* enc, const FrameWriter& w, size_t budget)
    : id_(id), enc_(enc), w_(w), budget_(budget) {
  start();
}

void WireRowFrames::start() {
  // Room grows with the rows: a full budget reserved up front would be a
  // large allocation per request, most of it unused by a reply of a few rows.
  frame_.clear();
  frame_.append(resp(id_, kStatusItem));
  putU32(frame_, 0);
  rows_ = 0;
}

// The row is encoded before the budget test because its encoded size and trailer decide whether it
// fits. It is accepted after any flush, so names new in this row go into the trailer of the frame
// that holds it.
void WireRowFrames::add(std::string_view row) {
  WireNameEnc::Encoded e{row, 0};
  if (enc_) e = enc_->encode(row, budget_, 4);
  if (rows_ > 0 && budget_ < frame_.size() - kWireRowHead + 4 + e.bytes.size() + e.trailer) flush();
  const size_t need = frame_.size() + 4 + e.bytes.size() + e.trailer;
  if (frame_.capacity() < need) frame_.reserve(std::min(budget_ + 76, std::max<size_t>(4096, 2 * need)));
  putStr(frame_, e.bytes);
  if (enc_) enc_->accept();
  ++rows_;
}

void WireRowFrames::flush() {
  if (rows_ == 0) return;
  // Fills in the count that start left as zero, low byte first: 630 rows is 0x276, giving 76 02 00
  // 00.
  for (int i = 0; i < 4; ++i) frame_[kRespHeadLen + i] = static_cast<char>((rows_ >> (8 * i)) & 0xff);
  if (enc_) enc_->appendTrailer(frame_);
  w_(std::move(frame_));
  ++frames_;
  frame_ = std::string();
  start();
}

void ReadOps::streamQueryRawWireOpt(Request& r, const FrameWriter& w, bool hasOpts) {
  readLog lg(r, false);
  std::string table = r.payload.str();
  const int32_t limit = r.payload.i32();
  uint32_t options = 0;
  if (hasOpts) {
    options = r.payload.u32();
    if (options > static_cast<uint32_t>(kWireOptRefs | kWireOptNames)) {
      lg.drop = true;
      w(resp(r.id, kStatusBadRequest));
      return;
    }
  }
  const bool chaseRefs = (options & kWireOptRefs) != 0;
  // A client may ask for redaction but cannot switch it off on a connection without private
  // access.
  const bool redact = r.payload.u8() != 0 || !r.includePrivate;
  std::string constraint = r.payload.str();
  std::vector<std::string> names = readAttrNames(r.payload);
  lg.log.Op = chaseRefs ? "QueryRawWireRefs" : "QueryRawWire";
  lg.log.Table = table;
  lg.log.Constraint = constraint;
  lg.log.Limit = limit;
  lg.log.Projection = static_cast<int64_t>(names.size());
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  if (refusePrivateConstraintTimed(r.phases, r.id, constraint, r.includePrivate, w)) return;
  resolved res = resolveTable(table);
  if (res.sealed) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  if (res.kind == 0 || !res.reader) {
    w(respErr(r.id, "no such table: " + table));
    return;
  }
  auto seq = res.reader->QueryRawWire(constraint, names, chaseRefs, redact, lg.stats ? &*lg.stats : nullptr);
  if (!seq) {
    w(base::Is(seq.error(), ErrNoWireForm) ? resp(r.id, kStatusBadRequest) : respErr(r.id, seq.error().message()));
    return;
  }
  std::optional<WireNameEnc> enc;
  if (options & kWireOptNames) enc.emplace(names);
  WireRowFrames frames(r.id, enc ? &*enc : nullptr, w);
  bool aborted = false;
  int64_t& rows = lg.log.Rows;
  (*seq)([&](const std::string_view& row) {
    if (r.ctx->Done()) {
      aborted = true;
      return false;
    }
    frames.add(row);
    ++rows;
    // The row that reaches the limit is still sent; a limit of zero or less means none.
    return !(limit > 0 && rows >= limit);
  });
  if (aborted) return;
  // The last rows and the end leave in one write.
  CorkedFrames last(r);
  frames.flush();
  w(resp(r.id, kStatusEnd));
}

}  // namespace rovel::dbrpc
