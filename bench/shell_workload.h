// The statements the shell benchmark pipes through each command-line client,
// one per line, each ending in a semicolon, the same text for every side:
//
//  - mixed: 10,000 statements in blocks of ten (INSERT, SELECT, INSERT,
//    SELECT, UPDATE, INSERT, SELECT, INSERT, SELECT, DELETE), so 4,000 INSERTs
//    of new keys, 4,000 point SELECTs, 1,000 UPDATEs and 1,000 DELETEs, all by
//    key, on the preloaded rows;
//  - reads: 10,000 point SELECTs.
//
// The preloaded rows are keys k00000 to k09999. SELECTs and UPDATEs pick keys
// below kKeepRows, DELETEs take every key from kKeepRows up once, so each
// SELECT finds one row whatever ran before it and each write changes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench::shell {

inline constexpr int kRows = 10'000;      // preloaded
inline constexpr int kKeepRows = 9'000;   // never deleted
inline constexpr int kStatements = 10'000;
inline constexpr char kTable[] = "items";

struct Row {
  std::string key, owner;
  int64_t cpus = 0, mem = 0;
};

inline std::string KeyOf(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%05d", i);
  return b;
}

inline Row RowOf(int i) {
  return Row{KeyOf(i), "user" + std::to_string(i % 50), 1 + i % 16, 512 * (1 + i % 8)};
}

// A fixed sequence of key numbers below bound, the same on every run.
class KeyPicker {
 public:
  explicit KeyPicker(uint64_t seed) : s_(seed) {}
  int next(int bound) {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((s_ >> 33) % static_cast<uint64_t>(bound));
  }

 private:
  uint64_t s_;
};

struct Workload {
  std::string input;  // the statements, one per line
  int writes = 0;     // INSERT, UPDATE and DELETE statements
  int selects = 0;
  int rowsAfter = 0;  // rows in the table once every statement has run
};

inline std::string SelectOf(const std::string& key) {
  return std::string("SELECT Key, Owner, Cpus, Mem FROM ") + kTable + " WHERE Key = '" + key + "';\n";
}

inline Workload MixedWorkload() {
  Workload w;
  KeyPicker pick(17);
  int inserted = 0, deleted = 0;
  for (int block = 0; block < kStatements / 10; block++) {
    for (const char kind : std::string_view("ISISUISISD")) {
      switch (kind) {
        case 'I': {
          const Row r = RowOf(kRows + inserted++);
          w.input += std::string("INSERT INTO ") + kTable + " (Key, Owner, Cpus, Mem) VALUES ('" + r.key + "', '" +
                     r.owner + "', " + std::to_string(r.cpus) + ", " + std::to_string(r.mem) + ");\n";
          w.writes++;
          break;
        }
        case 'S':
          w.input += SelectOf(KeyOf(pick.next(kKeepRows)));
          w.selects++;
          break;
        case 'U':
          w.input += std::string("UPDATE ") + kTable + " SET Cpus = " + std::to_string(1 + pick.next(64)) +
                     " WHERE Key = '" + KeyOf(pick.next(kKeepRows)) + "';\n";
          w.writes++;
          break;
        default:
          w.input += std::string("DELETE FROM ") + kTable + " WHERE Key = '" + KeyOf(kKeepRows + deleted++) + "';\n";
          w.writes++;
      }
    }
  }
  w.rowsAfter = kRows + inserted - deleted;
  return w;
}

inline Workload ReadWorkload() {
  Workload w;
  KeyPicker pick(29);
  for (int i = 0; i < kStatements; i++) w.input += SelectOf(KeyOf(pick.next(kRows)));
  w.selects = kStatements;
  w.rowsAfter = kRows;
  return w;
}

// Whether an output line is a row of the table: its first text after blanks
// is a key ("k" and five digits), which no header, note or count line is.
inline bool IsRowLine(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line.size() < 6 || line[0] != 'k') return false;
  for (size_t i = 1; i < 6; i++)
    if (line[i] < '0' || line[i] > '9') return false;
  return line.size() == 6 || line[6] == ' ' || line[6] == '|';
}

// Whether an output line reports a failed statement, in any of the three
// clients' spellings ("error: ...", "psql:<stdin>:3: ERROR: ...", "Parse error
// near line 3: ...", "Runtime error near line 3: ...", "Error: ...").
inline bool IsErrorLine(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  };
  const std::string l = lower(line.substr(0, 64));
  return l.starts_with("error") || l.starts_with("psql:") || l.find("error near line") != std::string::npos;
}

}  // namespace bench::shell
