// The data set of the SQL benchmarks: job records of six attributes (Key,
// Owner, Cpus, Mem, Status, Ts), the same rows generated for every side, and
// the loaders that put them into a velmardb table, a PostgreSQL table (primary
// key on key) and a SQLite table (WITHOUT ROWID, primary key on key).
//
// Rows are a pure function of their index, so every side holds exactly the same
// values and a statement's answer can be checked against the generator:
//   Key     "job" and seven digits of the index
//   Owner   one of 1,000 users
//   Cpus    1 to 64
//   Mem     1 to 100,000 (uniform: Mem <= 5000 holds for 5% of the rows)
//   Status  one of idle, running, held, done
//   Ts      2026-01-01T00:00:00Z plus the index in seconds
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pg_server.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"

namespace bench::sqlds {

inline constexpr size_t kRecords = 1'000'000;
inline constexpr int64_t kTsBase = 1767225600;  // 2026-01-01T00:00:00Z
// The filter of the scan benchmarks: 5% of the rows.
inline constexpr int64_t kMemCut = 5000;
inline constexpr const char* kTable = "jobs";

struct Row {
  std::string key;
  std::string owner;
  int64_t cpus = 0;
  int64_t mem = 0;
  std::string status;
  int64_t ts = 0;
};

inline uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

inline std::string KeyOf(size_t i) {
  std::string digits = std::to_string(i);
  return "job" + std::string(digits.size() < 7 ? 7 - digits.size() : 0, '0') + digits;
}

inline Row RowAt(size_t i) {
  static const char* const kStatus[] = {"idle", "running", "held", "done"};
  const uint64_t h = Mix(i);
  Row r;
  r.key = KeyOf(i);
  r.owner = "user" + std::to_string(h % 1000);
  r.cpus = static_cast<int64_t>(1 + (h >> 10) % 64);
  r.mem = static_cast<int64_t>(1 + (h >> 20) % 100000);
  r.status = kStatus[(h >> 40) % 4];
  r.ts = kTsBase + static_cast<int64_t>(i);
  return r;
}

// The rows of [0, n) that the scan filter keeps.
inline size_t FilteredCount(size_t n) {
  size_t c = 0;
  for (size_t i = 0; i < n; i++) c += RowAt(i).mem <= kMemCut ? 1 : 0;
  return c;
}

// The record's attributes, name and value text, in order; the key is an
// attribute of it too, so that a WHERE clause can name it.
inline std::vector<std::pair<std::string, std::string>> RecordAttrs(const Row& r) {
  return {{"Key", "\"" + r.key + "\""},          {"Owner", "\"" + r.owner + "\""},
          {"Cpus", std::to_string(r.cpus)},         {"Mem", std::to_string(r.mem)},
          {"Status", "\"" + r.status + "\""},     {"Ts", std::to_string(r.ts)}};
}

// The record in the bracketed syntax.
inline std::string RecordText(const Row& r) {
  std::string out = "[ ";
  for (const auto& [name, value] : RecordAttrs(r)) out += (out.size() > 2 ? "; " : "") + name + " = " + value;
  return out + " ]";
}

// The same record in the old line syntax: one attribute a line.
inline std::string OldRecordText(const Row& r) {
  std::string out;
  for (const auto& [name, value] : RecordAttrs(r)) out += name + " = " + value + "\n";
  return out;
}

// Rows [0, n) into a velmardb table, committed in chunks. False on failure.
inline bool LoadVelmar(rovel::db::DB& table, size_t n) {
  constexpr size_t kChunk = 10'000;
  for (size_t from = 0; from < n; from += kChunk) {
    auto tx = table.Begin();
    for (size_t i = from; i < std::min(n, from + kChunk); i++) {
      const Row r = RowAt(i);
      auto tree = rovel::parser::ParseRovel(RecordText(r));
      if (!tree) return false;
      tx->NewRovel(r.key, *tree);
    }
    if (!tx->Commit()) return false;
  }
  return true;
}

inline const char* kCreateSQL =
    "CREATE TABLE jobs (key text PRIMARY KEY, owner text NOT NULL, cpus integer NOT NULL, "
    "mem integer NOT NULL, status text NOT NULL, ts bigint NOT NULL)";

// Rows [0, n) into PostgreSQL by COPY, then analysed. False on failure.
inline bool LoadPostgres(PgServer& pg, size_t n) {
  if (!pg.exec(kCreateSQL)) return false;
  constexpr size_t kChunk = 100'000;
  for (size_t from = 0; from < n; from += kChunk) {
    std::string lines;
    for (size_t i = from; i < std::min(n, from + kChunk); i++) {
      const Row r = RowAt(i);
      lines += r.key + "\t" + r.owner + "\t" + std::to_string(r.cpus) + "\t" + std::to_string(r.mem) + "\t" +
               r.status + "\t" + std::to_string(r.ts) + "\n";
    }
    if (!pg.copy("jobs", lines)) return false;
  }
  return pg.exec("VACUUM ANALYZE jobs");
}

// Rows [0, n) into a SQLite database (a file in WAL mode, so that several
// connections can read it at once). False on failure.
inline bool LoadSQLite(sqlite3* db, size_t n) {
  auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL")) return false;
  if (!exec("CREATE TABLE jobs (key TEXT PRIMARY KEY, owner TEXT NOT NULL, cpus INTEGER NOT NULL, "
            "mem INTEGER NOT NULL, status TEXT NOT NULL, ts INTEGER NOT NULL) WITHOUT ROWID"))
    return false;
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO jobs VALUES (?, ?, ?, ?, ?, ?)", -1, &ins, nullptr) != SQLITE_OK)
    return false;
  bool ok = exec("BEGIN");
  for (size_t i = 0; ok && i < n; i++) {
    const Row r = RowAt(i);
    sqlite3_reset(ins);
    sqlite3_bind_text(ins, 1, r.key.c_str(), static_cast<int>(r.key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, r.owner.c_str(), static_cast<int>(r.owner.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 3, r.cpus);
    sqlite3_bind_int64(ins, 4, r.mem);
    sqlite3_bind_text(ins, 5, r.status.c_str(), static_cast<int>(r.status.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 6, r.ts);
    ok = sqlite3_step(ins) == SQLITE_DONE;
  }
  sqlite3_finalize(ins);
  return ok && exec("COMMIT") && exec("ANALYZE");
}

}  // namespace bench::sqlds
