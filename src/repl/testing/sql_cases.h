// Reader of the declarative SQL case files under tests/sql (test code only).
//
// A file holds cases separated by blank lines; "#" starts a comment line. A case is
//   sql: <statement, rest of the line as written>
// or
//   sqlq: <statement as a double-quoted text with \t \n \r \\ \" escapes>
// followed by either
//   error: <the exact error text>
// or the expected statement: the lines of `Dump` (every set field, in field order),
// optionally followed by
//   header: <the headings of the select items, joined by " | ">
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace repl::testing {

struct sqlCase {
  std::string file;
  int line = 0;
  std::string sql;
  bool wantError = false;
  std::string error;
  std::string dump;  // expected Dump text
  bool haveHeader = false;
  std::string header;
};

inline std::string unescapeCase(const std::string& s) {
  std::string out;
  size_t i = 0;
  if (!s.empty() && s[0] == '"') i = 1;
  size_t end = s.size();
  if (end > i && s[end - 1] == '"') end--;
  for (; i < end; i++) {
    if (s[i] == '\\' && i + 1 < end) {
      i++;
      switch (s[i]) {
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        default: out.push_back(s[i]);
      }
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

inline std::vector<sqlCase> readCaseFile(const std::filesystem::path& path) {
  std::vector<sqlCase> cases;
  std::ifstream in(path);
  std::string line;
  int n = 0;
  sqlCase cur;
  bool open = false;
  auto flush = [&] {
    if (open) cases.push_back(cur);
    cur = sqlCase{};
    open = false;
  };
  while (std::getline(in, line)) {
    n++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line.rfind("sql: ", 0) == 0 || line.rfind("sqlq: ", 0) == 0) {
      flush();
      open = true;
      cur.file = path.filename().string();
      cur.line = n;
      cur.sql = line[3] == 'q' ? unescapeCase(line.substr(6)) : line.substr(5);
      continue;
    }
    if (!open) continue;
    if (line.rfind("error: ", 0) == 0) {
      cur.wantError = true;
      cur.error = line.substr(7);
    } else if (line.rfind("errorq: ", 0) == 0) {
      cur.wantError = true;
      cur.error = unescapeCase(line.substr(8));
    } else if (line.rfind("header: ", 0) == 0) {
      cur.haveHeader = true;
      cur.header = line.substr(8);
    } else {
      cur.dump += line;
      cur.dump += '\n';
    }
  }
  flush();
  return cases;
}

inline std::vector<sqlCase> readAllCases(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".test") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<sqlCase> all;
  for (const auto& f : files) {
    auto c = readCaseFile(f);
    all.insert(all.end(), c.begin(), c.end());
  }
  return all;
}

}  // namespace repl::testing
