// Identity map files: per authentication method, principals (exact texts or
// regular expressions in RE2 syntax) and the canonical user each maps to,
// with \N references to the matched groups. The earliest rule of the file
// that matches, literal or expression, wins. A MapFile is immutable after
// parsing and may be queried from any number of threads.
//
// File syntax, one rule per line:
//   METHOD  PRINCIPAL  CANONICALIZATION
// with "#" comments, double-quoted fields, /regex/ principals with the flags
// i and U, and "@include file-or-directory" in the top-level file.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace velmarkit::logging {
class Logger;
}

namespace velmarkit::mapfile {

// Constructs that PCRE accepts and RE2 does not (lookaround, back-references,
// atomic groups, ...): refusing one stops the whole parse.
inline const base::Error ErrUnsupportedRegex =
    base::Error::Sentinel("mapfile: regular expression construct not supported by RE2");

struct Entry {
  std::string Method;
  std::string Principal;
  bool Regex = false;
  bool IgnoreCase = false;
  bool Ungreedy = false;
  std::string Canonicalization;
  std::string File;
  int Line = 0;
};

// A bad line, or the stop of a parse.
struct ParseError {
  std::string File;
  int Line = 0;
  base::Error Err;
  // "file:line: cause", or "line N: cause" without a file name; the cause
  // stays reachable with base::Is.
  [[nodiscard]] base::Error ToError() const;
};

struct Match {
  Entry entry;
  std::vector<std::string> groups;  // groups[0] is the whole match
};

class MapFile {
 public:
  // The canonical name for principal under method.
  [[nodiscard]] std::optional<std::string> Map(std::string_view method, std::string_view principal) const;
  [[nodiscard]] std::optional<Match> MapEntry(std::string_view method, std::string_view principal) const;
  [[nodiscard]] std::vector<Entry> Entries(std::string_view method) const;
  // Method names in order of first appearance, spelled as first written.
  [[nodiscard]] std::vector<std::string> Methods() const;
  [[nodiscard]] std::size_t Len() const;

 private:
  friend class Parser;
  struct Rule {
    Entry entry;
    std::shared_ptr<const re2::RE2> re;  // null for a literal rule
  };
  struct Table {
    std::vector<Rule> rules;
    std::vector<std::size_t> regexes;
    std::unordered_map<std::string, std::size_t> literals;
  };
  void add(Entry e, std::shared_ptr<const re2::RE2> re);

  std::map<std::string, Table, std::less<>> methods_;
  std::vector<std::string> order_;
};

struct Options {
  bool RegexKeys = false;        // every principal is an expression; no slashes, no flags
  bool DisallowInclude = false;  // refuse @include everywhere
  // Directory entries that @include skips (whole-name match); null: hidden,
  // backup and package-manager files.
  std::shared_ptr<const re2::RE2> ExcludeFiles;
  // Decides about a bad line: nullopt goes on, an error stops the parse.
  std::function<std::optional<base::Error>(const ParseError&)> OnError;
  // Where skipped lines are reported without OnError; null: the default log.
  std::shared_ptr<logging::Logger> Logger;

  [[nodiscard]] base::Result<MapFile> Load(const std::string& path) const;
  [[nodiscard]] base::Result<MapFile> Parse(std::istream& in, const std::string& fileName) const;
};

// The regular-expression checks, for tests and tools.
[[nodiscard]] base::Status checkPCREOnly(std::string_view source);
[[nodiscard]] base::Result<std::shared_ptr<const re2::RE2>> compileRegex(std::string_view source, bool ignoreCase,
                                                                         bool ungreedy);
[[nodiscard]] std::string substitute(std::string_view canonicalization, const std::vector<std::string>& groups);

}  // namespace velmarkit::mapfile
