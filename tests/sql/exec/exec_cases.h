// Reader of the executor case files (*.case beside this header). A file is a
// list of steps run in order against one server; steps are separated by blank
// lines, and a line starting with "#" before a step is a comment (inside a
// step's block it is part of the block).
//
//   load: <table>              records into the table (made when missing), one
//   <key> <record>             a line: the key, one blank, then the record in the
//   ...                        bracketed syntax exactly as the record language
//                              reads it (escapes inside strings are the record
//                              language's own), committed as one transaction
//   admin: <table> <action> [<argument>...]
//                              an administration action on the table (made
//                              when missing), words split at blanks
//   restart                    stops the server with SIGTERM and starts it again
//                              on the same directory, with fresh connections
//   kill                       as restart, but with SIGKILL: nothing is shut down
//                              in order, and an open transaction is lost
//   session: <name> [batch <table>]
//                              the cases that follow run on the named session
//                              (made when missing, over a connection of its own;
//                              the first session is "main"); with batch, its
//                              executor's apply-batch callback writes each batch
//                              into the table in one server transaction
//   batches                    the writes handed to every apply-batch callback
//   <write lines>              since the last such step, one line a write:
//                              "new", "set" or "destroy", the key, for set the
//                              attribute name, then the value double-quoted with
//                              backslash escapes (\n, \t, \", \\, \xNN); "--" ends
//                              each batch
//   format: <name>             output format of the cases that follow (table
//                              until set), any name the shell's -format takes
//   sql: <statement>           a case: the statement, rest of the line as written,
//   sqlq: "<statement>"        or double-quoted with \n \t \r \\ \" escapes,
//   error: <text>              then either the exact error text (errorq: for a
//   errorq: "<text>"           quoted one), or the lines the format prints
//   <output lines>             for the result, its duration left out
//
// Output lines are compared without their trailing blanks (the table format
// pads every column); a line holding only "." stands for an empty line, and an
// expected line "~ <text>" matches any line that begins with <text> (for lines
// that carry timings).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sqlexec {

struct Step {
  enum Kind { Load, Admin, Restart, Kill, SetSession, Batches, SetFormat, Case };
  Kind kind = Case;
  int line = 0;
  std::string arg;  // table of Load and Admin, name of SetFormat and SetSession, statement of Case
  std::vector<std::string> words;  // Admin: the action and its arguments; SetSession: the rest
  // Load: key and record text of each line.
  std::vector<std::pair<std::string, std::string>> records;
  bool wantError = false;
  std::string expect;  // error text, or the expected output with its line breaks
};

inline std::string Unquote(const std::string& s) {
  std::string out;
  size_t i = 0, end = s.size();
  if (end >= 2 && s.front() == '"' && s.back() == '"') {
    i = 1;
    end--;
  }
  for (; i < end; i++) {
    if (s[i] != '\\' || i + 1 >= end) {
      out.push_back(s[i]);
      continue;
    }
    switch (s[++i]) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      default: out.push_back(s[i]);
    }
  }
  return out;
}

// The text with trailing blanks removed from every line.
inline std::string TrimLines(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string::npos;
    if (last) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    if (!last) out += '\n';
    pos = nl + 1;
  }
  return out;
}

// Whether the output matches the expected lines, both with trailing blanks
// removed; an expected "~ <text>" line matches a line beginning with <text>.
inline bool MatchLines(const std::string& got, const std::string& want) {
  std::istringstream g(TrimLines(got)), w(TrimLines(want));
  std::string gl, wl;
  while (true) {
    const bool moreG = static_cast<bool>(std::getline(g, gl));
    const bool moreW = static_cast<bool>(std::getline(w, wl));
    if (!moreG || !moreW) return moreG == moreW;
    if (wl.starts_with("~ ") ? !gl.starts_with(std::string_view(wl).substr(2)) : gl != wl) return false;
  }
}

// The steps of a file; error names the first malformed line, if any.
inline std::vector<Step> ReadSteps(const std::filesystem::path& path, std::string* error) {
  std::vector<Step> steps;
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path.string();
    return steps;
  }
  std::vector<std::pair<int, std::string>> lines;
  std::string l;
  for (int n = 1; std::getline(in, l); n++) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.emplace_back(n, l);
  }
  auto bad = [&](int n, const std::string& why) {
    if (error->empty()) *error = path.filename().string() + ":" + std::to_string(n) + ": " + why;
  };
  size_t i = 0;
  while (i < lines.size()) {
    const auto& [n, line] = lines[i];
    if (line.empty() || line[0] == '#') {
      i++;
      continue;
    }
    Step st;
    st.line = n;
    i++;
    // The block: lines up to the next blank line, taken as they are.
    std::vector<std::pair<int, std::string>> body;
    for (; i < lines.size() && !lines[i].second.empty(); i++) body.push_back(lines[i]);
    if (line.starts_with("load: ")) {
      st.kind = Step::Load;
      st.arg = line.substr(6);
      for (const auto& [bn, b] : body) {
        const size_t sp = b.find(' ');
        if (sp == std::string::npos || sp == 0) {
          bad(bn, "want a key, a blank and a record");
          continue;
        }
        st.records.emplace_back(b.substr(0, sp), b.substr(sp + 1));
      }
    } else if (line == "batches") {
      st.kind = Step::Batches;
      for (const auto& [bn, b] : body) st.expect += b + "\n";
    } else if (line == "restart" || line == "kill" || line.starts_with("format: ") || line.starts_with("admin: ") ||
               line.starts_with("session: ")) {
      if (line == "restart") {
        st.kind = Step::Restart;
      } else if (line == "kill") {
        st.kind = Step::Kill;
      } else if (line.starts_with("session: ")) {
        st.kind = Step::SetSession;
      } else {
        st.kind = line[0] == 'f' ? Step::SetFormat : Step::Admin;
      }
      if (st.kind == Step::SetFormat) st.arg = line.substr(8);
      if (st.kind == Step::Admin || st.kind == Step::SetSession) {
        std::istringstream words(line.substr(st.kind == Step::Admin ? 7 : 9));
        words >> st.arg;
        for (std::string w; words >> w;) st.words.push_back(w);
        if (st.kind == Step::Admin && st.words.empty()) bad(n, "want a table and an action");
        if (st.kind == Step::SetSession &&
            (st.arg.empty() || (!st.words.empty() && (st.words.size() != 2 || st.words[0] != "batch"))))
          bad(n, "want a session name, optionally followed by batch and a table");
      }
      if (!body.empty()) bad(body[0].first, "a directive stands alone; end it with a blank line");
    } else if (line.starts_with("sql: ") || line.starts_with("sqlq: ")) {
      st.kind = Step::Case;
      st.arg = line[3] == 'q' ? Unquote(line.substr(6)) : line.substr(5);
      if (!body.empty() && (body[0].second.starts_with("error: ") || body[0].second.starts_with("errorq: "))) {
        const std::string& e = body[0].second;
        st.wantError = true;
        st.expect = e[5] == 'q' ? Unquote(e.substr(8)) : e.substr(7);
        if (body.size() > 1) bad(body[1].first, "nothing may follow an error line");
      } else {
        for (const auto& [bn, b] : body) st.expect += (b == "." ? "" : b) + "\n";
      }
    } else {
      bad(n, "unknown step " + line);
      continue;
    }
    steps.push_back(std::move(st));
  }
  return steps;
}

}  // namespace sqlexec
