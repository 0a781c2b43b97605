// Helpers of the protocol fuzz targets. PutRecords: the records parsed and put
// into a table under keys k0, k1, ...; AddTable: a small in-memory table
// holding them. Any failure traps, since a target without its fixture would
// test nothing. StreamFrames: one streamed request built from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/context.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/parser/parser.h"

namespace fuzz {

inline void PutRecords(rovel::db::DB& d, std::initializer_list<const char*> recs) {
  int i = 0;
  for (const char* r : recs) {
    auto ad = rovel::parser::ParseRovel(r);
    if (!ad || !d.Put("k" + std::to_string(i++), *ad)) __builtin_trap();
  }
}

inline void AddTable(rovel::dbrpc::MapCatalog& cat, const char* name, std::initializer_list<const char*> recs) {
  auto d = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  if (!d) __builtin_trap();
  PutRecords(**d, recs);
  cat.Add(name, *d);
}

// Calls handle(request, writer) for a request of code whose payload is the
// input after its first byte; that byte's low bit asks for private
// attributes. Every frame written must hold a response header. Returns the
// number of frames; size must be at least 1.
template <class Handle>
size_t StreamFrames(uint8_t code, const uint8_t* data, size_t size, Handle&& handle) {
  using namespace rovel::dbrpc;
  size_t frames = 0;
  FrameWriter write = [&](std::string f) {
    if (f.size() < kRespHeadLen) __builtin_trap();
    ++frames;
  };
  Request r;
  r.ctx = ::base::Context::Background();
  r.id = 7;
  r.code = code;
  r.payload = reader(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  r.includePrivate = (data[0] & 1) != 0;
  handle(r, write);
  return frames;
}

}  // namespace fuzz
