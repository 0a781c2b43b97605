// Test helpers for executor tests: run one SQL text, read a result column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "repl/exec.h"
#include "repl/sql.h"

namespace repl::testing {

inline base::Result<Result> run(Executor& e, std::string_view sql) {
  auto s = Parse(sql);
  if (!s) return std::unexpected(s.error());
  return e.Exec(**s);
}

// The error text of a statement, "(no error)" when it ran.
inline std::string errOf(const base::Result<Result>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

// The cells of column i, "<none>" for a row too short.
inline std::vector<std::string> column(const Result& r, size_t i = 0) {
  std::vector<std::string> out;
  for (const auto& row : r.Rows) out.push_back(i < row.size() ? row[i] : "<none>");
  return out;
}

}  // namespace repl::testing
