// Test helpers for executor tests: run one SQL text, read a result column.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "rovel/dbrpc/features.h"

namespace repl::testing {

inline base::Result<Result> run(Executor& e, std::string_view sql) {
  auto s = Parse(sql);
  if (!s) return std::unexpected(s.error());
  return e.Exec(**s);
}

// The statement the text parses to; a text that does not parse fails the test and
// gives an empty SELECT.
inline std::unique_ptr<Statement> parsed(std::string_view sql) {
  auto s = Parse(sql);
  EXPECT_TRUE(s.has_value()) << sql << ": " << (s ? "" : s.error().message());
  return s ? std::move(*s) : std::make_unique<Statement>();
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

// Every feature the server offers except the named ones.
inline std::vector<rovel::dbrpc::Feature> featuresWithout(std::initializer_list<std::string_view> drop) {
  std::vector<rovel::dbrpc::Feature> out;
  for (const auto& f : rovel::dbrpc::ServerFeatures()) {
    bool keep = true;
    for (auto d : drop) keep = keep && f != d;
    if (keep) out.push_back(f);
  }
  return out;
}

}  // namespace repl::testing
