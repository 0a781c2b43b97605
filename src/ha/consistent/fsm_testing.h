// Test helper: a catalog's mutable tables as plain maps, to compare nodes.
#pragma once

#include <map>
#include <string>

#include "rovel/db/catalog.h"
#include "rovel/db/txn.h"
#include "rovel/text.h"

namespace consistent {

// table -> key -> the record's old-syntax text.
inline std::map<std::string, std::map<std::string, std::string>> DumpCatalog(rovel::db::Catalog& cat) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const std::string& t : cat.Tables()) {
    auto [db, ok] = cat.Table(t);
    if (!ok) continue;
    auto& rows = out[t];
    auto tx = db->Begin();
    auto keys = tx->KeysWhere("true");
    if (!keys) continue;
    std::vector<std::string> ks;
    (*keys)([&](const std::string& k) { return ks.push_back(k), true; });
    for (const std::string& k : ks) {
      auto text = tx->LookupRovelOldText(k, false);
      if (!text) {
        auto rec = tx->LookupRovel(k);
        text = rec ? std::string("<tree>") : std::string("<none>");
      }
      rows[k] = *text;
    }
    tx->Abort();
  }
  return out;
}

}  // namespace consistent
