// A table's rows as a test reads them through the watch protocol: each
// row's attributes (names lower-cased) as value texts, by key.
#pragma once

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "rovel/ast/ast.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/watchfeed/watchfeed.h"

namespace watched_rows {

using Attrs = std::map<std::string, std::string>;  // attribute (lower case) -> value text
using Rows = std::map<std::string, Attrs>;         // key -> attributes

inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline Attrs AttrsOf(const rovel::ast::Rovel& r) {
  Attrs out;
  for (const auto& a : r.Attributes) out[Lower(a->Name)] = a->Value ? a->Value->String() : "";
  return out;
}

// Applies a watch of table from cursor to rows until its synced marker;
// false (with *err) when the watch could not be opened or ended first.
inline bool CatchUp(const std::shared_ptr<rovel::dbrpc::Client>& c, const std::string& table,
                    const std::string& cursor, Rows& rows, std::string* err) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
  auto w = rovel::watchfeed::Watch(ctx, c, table, cursor);
  if (!w) {
    *err = table + ": " + w.error().message();
    cancel();
    return false;
  }
  bool synced = false;
  rovel::watchfeed::Event ev;
  while (!synced && (*w)->Events->Next(ctx, ev)) {
    switch (ev.Kind) {
      case 0:
        if (ev.Ad) {
          auto tree = ev.Ad->tree() ? ev.Ad->tree() : ev.Ad->AST();
          rows[ev.Key] = AttrsOf(*tree);
        }
        break;
      case 1: rows.erase(ev.Key); break;
      case 2: rows.clear(); break;
      case 3: synced = true; break;
      default: break;
    }
  }
  (*w)->Stop();
  w->reset();
  cancel();
  if (!synced) *err = "the watch of " + table + " ended before it was synced";
  return synced;
}

}  // namespace watched_rows
