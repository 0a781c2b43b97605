// The owners table of the SQL benchmarks: one record for each of the 1,000 users
// the job generator names (sql_dataset.h), with a department and a manager (another
// owner), and the loaders for a velmardb table, PostgreSQL (COPY lines) and SQLite.
//   Name     "user<i>"
//   Dept     "dept<i mod 20>"   (50 owners each)
//   Manager  "user<(7i + 3) mod 1000>"
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>

#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"

namespace bench::sqlowners {

inline constexpr size_t kOwners = 1000;
inline constexpr size_t kDepts = 20;

struct Owner {
  std::string name;
  std::string dept;
  std::string manager;
};

inline Owner OwnerAt(size_t i) {
  return Owner{"user" + std::to_string(i), "dept" + std::to_string(i % kDepts),
               "user" + std::to_string((i * 7 + 3) % kOwners)};
}

// The owners into a velmardb table in one transaction. False on failure.
inline bool LoadVelmar(rovel::db::DB& table) {
  auto tx = table.Begin();
  for (size_t i = 0; i < kOwners; i++) {
    const Owner o = OwnerAt(i);
    auto tree = rovel::parser::ParseRovel("[ Key = \"" + o.name + "\"; Name = \"" + o.name + "\"; Dept = \"" +
                                          o.dept + "\"; Manager = \"" + o.manager + "\" ]");
    if (!tree) return false;
    tx->NewRovel(o.name, *tree);
  }
  return static_cast<bool>(tx->Commit());
}

// The owners as COPY lines for a table (name, dept, manager).
inline std::string CopyLines() {
  std::string lines;
  for (size_t i = 0; i < kOwners; i++) {
    const Owner o = OwnerAt(i);
    lines += o.name + "\t" + o.dept + "\t" + o.manager + "\n";
  }
  return lines;
}

inline const char* kCreatePostgres =
    "CREATE TABLE owners (name text PRIMARY KEY, dept text NOT NULL, manager text NOT NULL)";

// The owners into a SQLite database, keyed by name. False on failure.
inline bool LoadSQLite(sqlite3* db) {
  std::string sql =
      "CREATE TABLE owners (name TEXT PRIMARY KEY, dept TEXT NOT NULL, manager TEXT NOT NULL) WITHOUT ROWID; "
      "BEGIN; ";
  for (size_t i = 0; i < kOwners; i++) {
    const Owner o = OwnerAt(i);
    sql += "INSERT INTO owners VALUES ('" + o.name + "', '" + o.dept + "', '" + o.manager + "'); ";
  }
  sql += "COMMIT";
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace bench::sqlowners
