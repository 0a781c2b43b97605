/*
 * Converts aggregate lists, group lists and result rows between memory and the protocol's byte
 * layout. A writer and its reader must agree field by field, because nothing in the bytes names a
 * field. The readers bound each list count before sizing anything by it and rely on the reader
 * staying failed after a short read, so one test can cover several reads. A joined row wraps a
 * plain typed row between a flag byte and optional count pairs. Of the frame writers, only
 * writeAggRows sends the end frame.
 */
#include "rovel/dbrpc/agg_codec.h"

#include <algorithm>
#include <bit>
#include <climits>

#include <fmt/core.h>

#include "rovel/collections/aggregate/group_value.h"
#include "rovel/dbrpc/wire_names.h"
#include "rovel/collections/aggregate/user_agg.h"
#include "rovel/dbrpc/value_batch.h"

namespace rovel::dbrpc {

using collections::AggFunc;
using collections::AggRow;

namespace {

constexpr uint8_t kLastFunc = collections::AggStddev;

// This tests a range of function numbers, so whatever is numbered between the two ends is
// included. A function added after AggStddev needs this bound and kLastFunc moved together.
bool distribution(uint8_t f) { return f >= collections::AggMedian && f <= collections::AggStddev; }

}  // namespace

void putAggSpecs(std::string& buf, const std::vector<collections::AggSpec>& aggs, int width) {
  putU32(buf, static_cast<uint32_t>(aggs.size()));
  for (const auto& a : aggs) {
    putU8(buf, static_cast<uint8_t>(a.Func));
    putStr(buf, a.Arg);
    if (width >= 1) putStr(buf, a.Filter);
    if (width >= 2) putStr(buf, a.UserFunc);
    if (width >= 3) {
      putStr(buf, a.Expr);
      // The flag byte tells the reader whether eight parameter bytes follow. Sending the double's
      // bits keeps the value exact.
      if (collections::TakesParam(a.Func)) {
        putU8(buf, 1);
        putU64(buf, std::bit_cast<uint64_t>(a.Param));
      } else {
        putU8(buf, 0);
      }
    }
  }
}

std::optional<std::vector<collections::AggSpec>> readAggSpecs(reader& r, uint64_t id, const FrameWriter& reply,
                                                              int width) {
  // A count that was cut short is not told apart here. The reader stays failed, so the loop or the
  // test after it ends the request as a bad one.
  const int32_t n = r.i32();
  if (n < 0 || n > kMaxAggListCount) {
    reply(resp(id, kStatusBadRequest));
    return std::nullopt;
  }
  std::vector<collections::AggSpec> out;
  // Each entry takes at least five bytes; a count the payload cannot hold
  // ends as a short frame below, never as a large allocation.
  out.reserve(std::min<size_t>(static_cast<size_t>(n), r.remaining() / 5));
  for (int32_t i = 0; i < n; ++i) {
    collections::AggSpec a;
    const uint8_t f = r.u8();
    a.Func = static_cast<AggFunc>(f);
    a.Arg = r.str();
    if (width >= 1) a.Filter = r.str();
    if (width >= 2) a.UserFunc = r.str();
    if (r.failed()) break;
    // Below width 2 no function name is read, so UserFunc is still empty and AggUser is refused.
    if (f == collections::AggUser && a.UserFunc.empty()) {
      reply(resp(id, kStatusBadRequest));
      return std::nullopt;
    }
    if (width < 3) {
      if (distribution(f)) {
        reply(respErr(id, fmt::format("aggregate function {} rides only the expression opcodes", f)));
        return std::nullopt;
      }
      out.push_back(std::move(a));
      continue;
    }
    a.Expr = r.str();
    if (r.failed()) break;
    if (f > kLastFunc || f == collections::AggList) {
      reply(respErr(id, fmt::format("unknown aggregate function {}", f)));
      return std::nullopt;
    }
    const uint8_t want = collections::TakesParam(a.Func) ? 1 : 0;
    const uint8_t got = r.u8();
    if (r.failed()) break;
    if (got != want) {
      reply(respErr(id, fmt::format("aggregate function {} takes {} parameter(s), not {}", f, want, got)));
      return std::nullopt;
    }
    // A parameter cut short needs no test here: the next entry's test or the one after the loop
    // finds the reader failed, and out is dropped.
    if (got == 1) a.Param = std::bit_cast<double>(r.u64());
    out.push_back(std::move(a));
  }
  if (r.failed()) {
    reply(resp(id, kStatusBadRequest));
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<collections::GroupCol>> readGroupCols(reader& r, bool withWidth, bool withExpr) {
  const int32_t n = r.i32();
  if (r.failed() || n < 0 || n > kMaxAggListCount) return std::nullopt;
  std::vector<collections::GroupCol> out;
  // A count of 1000 with 40 bytes left reserves 10 entries, and the loop then stops at the first
  // failed read.
  out.reserve(std::min<size_t>(static_cast<size_t>(n), r.remaining() / 4));
  for (int32_t i = 0; i < n && !r.failed(); ++i) {
    collections::GroupCol g;
    g.Attr = r.str();
    if (withWidth) g.BucketWidth = static_cast<int64_t>(r.u64());
    if (withExpr) g.Expr = r.str();
    out.push_back(std::move(g));
  }
  return out;
}

void appendAggRow(std::string& buf, bool typed, const AggRow& row) {
  for (size_t i = 0; i < row.Group.size(); ++i) {
    if (!typed) {
      putStr(buf, row.Group[i]);
      continue;
    }
    // Lists, nested records and groups without a matching GroupValues entry travel as the byte 6
    // and their text. readAggRow parses such text back into a value.
    if (i < row.GroupValues.size() && !row.GroupValues[i].IsList() && !row.GroupValues[i].IsRovel()) {
      appendExcValue(buf, row.GroupValues[i]);
    } else {
      putU8(buf, 6);
      putStr(buf, row.Group[i]);
    }
  }
  for (const auto& v : row.Values) putStr(buf, v);
}

base::Result<AggRow> readAggRow(reader& r, size_t groups, size_t aggs, bool typed) {
  // A value cell takes at least four bytes, a group cell one (typed) or four:
  // counts the frame cannot hold are a short frame before anything is sized.
  if (aggs > r.remaining() / 4 || groups > r.remaining() / (typed ? 1 : 4)) return std::unexpected(ErrShortFrame);
  AggRow row;
  row.Group.resize(groups);
  row.GroupValues.resize(groups);
  row.Values.resize(aggs);
  for (size_t i = 0; i < groups; ++i) {
    if (!typed) {
      row.Group[i] = r.str();
      if (r.failed()) return std::unexpected(ErrShortFrame);
      row.GroupValues[i] = collections::ParseGroupValue(row.Group[i]);
      continue;
    }
    ExcValue v = readExcValue(r);
    if (!v.Ok) return std::unexpected(ErrShortFrame);
    // Both halves of the row are filled either way: text is parsed into a value here, and a scalar
    // is rendered to text below.
    if (v.NonScalar) {
      row.Group[i] = std::string(v.Value.StringView());
      row.GroupValues[i] = collections::ParseGroupValue(row.Group[i]);
    } else {
      row.Group[i] = collections::GroupValueText(v.Value);
      row.GroupValues[i] = std::move(v.Value);
    }
  }
  for (size_t j = 0; j < aggs; ++j) row.Values[j] = r.str();
  if (r.failed()) return std::unexpected(ErrShortFrame);
  return row;
}

bool writeAggRowFrames(uint64_t id, const std::vector<AggRow>& rows, bool typed, const FrameWriter& reply,
                       const std::function<bool()>& stop) {
  std::string f = resp(id, kStatusItem);
  for (const auto& row : rows) {
    if (stop && stop()) return false;
    // Cutting back to the head drops the previous row while keeping the buffer, which is why f is
    // not moved into reply.
    f.resize(kRespHeadLen);
    appendAggRow(f, typed, row);
    reply(f);
  }
  return true;
}

void writeAggRows(uint64_t id, const std::vector<AggRow>& rows, bool typed, const FrameWriter& reply) {
  writeAggRowFrames(id, rows, typed, reply, {});
  reply(resp(id, kStatusEnd));
}

std::string aggErrMsg(const base::Error& err) {
  if (base::Is(err, collections::ErrNoSuchAggregate)) return "no such aggregate: " + err.message();
  return err.message();
}

void appendJoinAggRow(std::string& buf, const AggRow& row) {
  int32_t pairs = 0;
  // The pairs are counted first because the flag goes out ahead of the row. Elided {0, 5, 0, 2}
  // gives flag 1, the row, count 2, then (1, 5) and (3, 2).
  for (int64_t e : row.Elided) pairs += e > 0 ? 1 : 0;
  putU8(buf, pairs > 0 ? 1 : 0);
  appendAggRow(buf, true, row);
  if (pairs == 0) return;
  putI32(buf, pairs);
  for (size_t i = 0; i < row.Elided.size(); ++i) {
    if (row.Elided[i] <= 0) continue;
    putI32(buf, static_cast<int32_t>(i));
    putI32(buf, static_cast<int32_t>(std::min<int64_t>(row.Elided[i], INT32_MAX)));
  }
}

base::Result<AggRow> readJoinAggRow(reader& r, size_t groups, size_t aggs) {
  const uint8_t flag = r.u8();
  if (r.failed() || flag > 1) return std::unexpected(ErrShortFrame);
  VELMAR_ASSIGN_OR_RETURN(AggRow row, readAggRow(r, groups, aggs, true));
  if (flag == 0) return row;
  const int32_t pairs = r.i32();
  if (r.failed() || pairs < 1 || static_cast<size_t>(pairs) > aggs) return std::unexpected(ErrShortFrame);
  // Without the flag Elided stays empty; with it there is one slot per aggregate, zero where no
  // pair names it.
  row.Elided.assign(aggs, 0);
  for (int32_t k = 0; k < pairs; ++k) {
    const int32_t idx = r.i32();
    const int32_t n = r.i32();
    if (r.failed() || idx < 0 || static_cast<size_t>(idx) >= aggs || n < 1) return std::unexpected(ErrShortFrame);
    row.Elided[static_cast<size_t>(idx)] = n;
  }
  return row;
}

void writeJoinAggRows(uint64_t id, const std::vector<AggRow>& rows, const FrameWriter& reply) {
  std::string batch;
  int32_t count = 0;
  auto start = [&] {
    batch = resp(id, kStatusItem);
    putI32(batch, 0);
    count = 0;
  };
  auto send = [&] {
    // Fills in the count that start() left as zero, low byte first: 300 becomes 2c 01 00 00. The
    // batch is moved away next, so start() must run before another row is appended.
    for (int i = 0; i < 4; ++i) batch[kRespHeadLen + i] = static_cast<char>((static_cast<uint32_t>(count) >> (8 * i)) & 0xff);
    reply(std::move(batch));
  };
  start();
  for (const auto& row : rows) {
    const size_t before = batch.size();
    appendJoinAggRow(batch, row);
    // The row is appended first and measured afterwards. If it overflows a batch that already
    // holds rows, it is cut off, the batch goes out without it, and it opens the next one. With
    // count at 0 an oversized row stays, and the following row then pushes it out alone.
    if (count > 0 && batch.size() - kWireRowHead > wireBatchBytes) {
      std::string last = batch.substr(before);
      batch.resize(before);
      send();
      start();
      batch += last;
    }
    ++count;
  }
  if (count > 0) send();
}

}  // namespace rovel::dbrpc
