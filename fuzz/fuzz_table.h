// A small in-memory table for the protocol fuzz targets: the records are
// parsed and put under keys k0, k1, ...; any failure traps, since a target
// without its fixture would test nothing.
#pragma once

#include <initializer_list>
#include <string>

#include "rovel/db/db.h"
#include "rovel/dbrpc/txn_ops.h"
#include "rovel/parser/parser.h"

namespace fuzz {

inline void AddTable(rovel::dbrpc::MapCatalog& cat, const char* name, std::initializer_list<const char*> recs) {
  auto d = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  if (!d) __builtin_trap();
  int i = 0;
  for (const char* r : recs) {
    auto ad = rovel::parser::ParseRovel(r);
    if (!ad || !(*d)->Put("k" + std::to_string(i++), *ad)) __builtin_trap();
  }
  cat.Add(name, *d);
}

}  // namespace fuzz
