// Runs every case of the SQL case files: each statement must parse to the expected
// dump, or fail with the expected text.
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "repl/parse/sql.h"
#include "repl/testing/sql_cases.h"

namespace repl {
namespace {

std::string headers(const Statement& s) {
  std::string h;
  for (size_t i = 0; i < s.Items.size(); i++) {
    if (i > 0) h += " | ";
    h += s.Items[i].Header();
  }
  return h;
}

TEST(SQLCases, AllFiles) {
  const auto cases = testing::readAllCases(VELMAR_SQL_CASES_DIR);
  ASSERT_GT(cases.size(), 1u);
  // With VELMAR_SQL_CASES_PRINT set, the actual outcome of each case is printed, which
  // is how a new case's expectation is drafted before it is checked by hand.
  const bool print = std::getenv("VELMAR_SQL_CASES_PRINT") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + ": " + c.sql);
    auto r = Parse(c.sql);
    if (print) {
      std::cout << "sql: " << c.sql << "\n";
      if (!r && r.error().message().find('\n') != std::string::npos) {
        std::string e;
        for (char ch : r.error().message()) {
          if (ch == '\n') e += "\\n";
          else if (ch == '"' || ch == '\\') (e += '\\') += ch;
          else e += ch;
        }
        std::cout << "errorq: \"" << e << "\"\n\n";
      } else if (!r) std::cout << "error: " << r.error().message() << "\n\n";
      else std::cout << Dump(**r) << "header: " << headers(**r) << "\n\n";
    }
    if (c.wantError) {
      if (r.has_value()) {
        ADD_FAILURE() << "parsed, but expected the error " << c.error << "\n" << Dump(**r);
        continue;
      }
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    if (!r.has_value()) {
      ADD_FAILURE() << "failed: " << r.error().message();
      continue;
    }
    EXPECT_EQ(Dump(**r), c.dump);
    if (c.haveHeader) {
      EXPECT_EQ(headers(**r), c.header);
    }
  }
}

}  // namespace
}  // namespace repl
