/*
 * Turns the text of a map into per-method rule tables and answers lookups against them.
 * Options::Load reads a file and passes it to Options::Parse, whose Parser cuts each line into
 * fields, compiles expression principals with RE2 and adds the rule to the MapFile. An @include
 * sends another file through the same Parser into the same map, so its rules take their place in
 * the order at that point. Errors go two ways: a bad line goes to fail, whose handler may let the
 * parse go on, while a construct that RE2 lacks ends it.
 */
#include "velmarkit/mapfile/mapfile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <re2/re2.h>

#include "base/ascii.h"
#include "base/format.h"
#include "base/read_file.h"
#include "velmarkit/logging/logger.h"

namespace velmarkit::mapfile {
namespace {

// A line longer than this is a bad line; it keeps one hostile line from
// holding the whole file in memory twice.
constexpr std::size_t kMaxLine = 1 << 20;

// Compiled on the first call and shared afterwards; C++ makes the initialization of a local static
// thread-safe.
const re2::RE2& DefaultExclude() {
  static const re2::RE2 re(
      R"(^((\..*)|(#.*)|(.*\.pl)|(.*\.py)|(.*\.sh)|(.*~)|(.*\.rpmsave)|(.*\.rpmnew)|(.*\.dpkg-old)|(.*\.dpkg-dist)|(.*\.cfsaved))$)");
  return re;
}

bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

enum class FieldKind { None, Bare, Quoted, Regex };

// An absent field and a quoted empty one both leave text empty; parseLine tests text, so it treats
// them alike.
struct Field {
  FieldKind kind = FieldKind::None;
  std::string text;
  bool ignoreCase = false;
  bool ungreedy = false;
};

// Reads a delimited field from just after its opening delimiter: a backslash
// before the delimiter gives the delimiter, two backslashes give one, any
// other backslash stays with the character after it.
std::string Delimited(std::string_view line, std::size_t& pos, char delim) {
  std::string out;
  while (pos < line.size()) {
    char c = line[pos];
    if (c == delim) {
      ++pos;
      return out;
    }
    if (c == '\\') {
      if (pos + 1 >= line.size()) {  // a lone final backslash is dropped
        ++pos;
        return out;
      }
      char n = line[pos + 1];
      if (n == delim || n == '\\') {
        out.push_back(n);
      } else {
        out.push_back('\\');
        out.push_back(n);
      }
      pos += 2;
      continue;
    }
    out.push_back(c);
    ++pos;
  }
  // The line ended before the closing delimiter: what was gathered is the field, and no error is
  // raised.
  return out;
}

// Leaves pos just after the field, so successive calls walk the line. No blank is needed after a
// closing delimiter: "q"next gives the two fields q and next.
Field parseField(std::string_view line, std::size_t& pos, bool allowRegex) {
  while (pos < line.size() && isFieldSpace(line[pos])) ++pos;
  Field f;
  if (pos >= line.size()) return f;
  if (line[pos] == '"') {
    ++pos;
    f.kind = FieldKind::Quoted;
    f.text = Delimited(line, pos, '"');
    return f;
  }
  if (allowRegex && line[pos] == '/') {
    ++pos;
    f.kind = FieldKind::Regex;
    f.text = Delimited(line, pos, '/');
    // The first character other than i or U ends the flags and starts the next field, so /a/iU
    // sets both and /a/x makes x the canonicalization.
    while (pos < line.size() && (line[pos] == 'i' || line[pos] == 'U')) {
      (line[pos] == 'i' ? f.ignoreCase : f.ungreedy) = true;
      ++pos;
    }
    return f;
  }
  f.kind = FieldKind::Bare;
  std::size_t start = pos;
  while (pos < line.size() && !isFieldSpace(line[pos])) ++pos;
  f.text = std::string(line.substr(start, pos - start));
  return f;
}

// The sentinel is attached as a cause because parseLine looks for it with base::Is to decide
// whether to stop the parse.
base::Error Unsupported(std::string text) {
  return base::Error::WithCauses(ErrUnsupportedRegex.message() + ": " + text, {ErrUnsupportedRegex});
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// [:name:] or [:^name:] at i; the length of it, or 0.
std::size_t skipPOSIXClass(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i] != '[' || s[i + 1] != ':') return 0;
  std::size_t j = i + 2;
  if (j < s.size() && s[j] == '^') ++j;
  std::size_t nameStart = j;
  while (j < s.size() && IsAlpha(s[j])) ++j;
  // For [:alpha:] at 0 the name ends at 7 and the result is 9. The name itself is not checked
  // here.
  if (j == nameStart || j + 1 >= s.size() || s[j] != ':' || s[j + 1] != ']') return 0;
  return j + 2 - i;
}

// Whether RE2's refusal of the text is one PCRE makes too (a genuine error of
// the file) rather than a construct beyond RE2.
bool badPCRERepeat(std::string_view arg) {
  // Worked cases: {2000} is within 65535, so the limit is RE2's alone and the result is false;
  // {70000} is too large and {5,2} runs backwards, so both give true.
  std::size_t open = arg.rfind('{');
  if (open == std::string_view::npos) return false;
  std::size_t close = arg.find('}', open);
  if (close == std::string_view::npos) return false;
  std::string_view body = arg.substr(open + 1, close - open - 1);
  // Fails on empty text or a non-digit. Once v reaches 2^40 further digits are ignored, so it
  // cannot overflow and still compares above 65535.
  auto num = [](std::string_view t, std::uint64_t& v) {
    if (t.empty()) return false;
    v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      if (v < (std::uint64_t{1} << 40)) v = v * 10 + static_cast<std::uint64_t>(c - '0');  // saturates
    }
    return true;
  };
  std::uint64_t lo = 0, hi = 0;
  std::size_t comma = body.find(',');
  if (!num(body.substr(0, comma), lo)) return false;
  if (lo > 65535) return true;
  if (comma == std::string_view::npos) return false;
  std::string_view maxText = body.substr(comma + 1);
  if (maxText.empty()) return false;
  if (!num(maxText, hi)) return false;
  return hi < lo || hi > 65535;
}

// True makes the principal a bad line that may be skipped; false makes it an unsupported construct
// that stops the parse. Codes not listed fall to false, so an unforeseen refusal never silently
// drops a rule.
bool pcreRejects(const re2::RE2& re) {
  std::string_view arg = re.error_arg();
  switch (re.error_code()) {
    case re2::RE2::ErrorUnexpectedParen:
    case re2::RE2::ErrorMissingParen:
    case re2::RE2::ErrorMissingBracket:
    case re2::RE2::ErrorRepeatArgument:
    case re2::RE2::ErrorTrailingBackslash:
      return true;
    case re2::RE2::ErrorRepeatSize:
      return badPCRERepeat(arg);
    case re2::RE2::ErrorBadEscape:
      return arg.size() >= 2 && std::string_view("FIJLMOTUYijlmquy").find(arg[1]) != std::string_view::npos;
    case re2::RE2::ErrorBadCharRange:
      // A refused \p or \P property or word-boundary class counts as beyond RE2; a reversed range
      // such as [z-a] is the file's own error.
      return arg.find("\\p") == std::string_view::npos && arg.find("\\P") == std::string_view::npos &&
             arg.find("[:<:]") == std::string_view::npos && arg.find("[:>:]") == std::string_view::npos;
    case re2::RE2::ErrorRepeatOp:
      // In a++ the argument ends in +, a possessive repeat that PCRE accepts, so the parse stops.
      // In a** it does not, and the line is merely bad.
      return !arg.ends_with('+');
    default:
      return false;
  }
}

}  // namespace

// Runs before RE2 compiles the text, because RE2's error alone can mislead: it sees (*UTF) as a
// star with nothing to repeat, which pcreRejects would take for a bad line. The scan follows
// escapes, \Q spans and classes so that text merely resembling a construct passes.
base::Status checkPCREOnly(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kGroups[] = {
      {"(?=", "lookahead"},   {"(?!", "negative lookahead"},    {"(?<=", "lookbehind"},
      {"(?<!", "negative lookbehind"}, {"(?>", "atomic group"},
  };
  bool inClass = false;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] == 'Q') {
        // Everything up to \E is literal, inside a class too. Without an \E the rest of the text
        // is literal and nothing remains to check.
        std::size_t end = s.find("\\E", i + 2);
        if (end == std::string_view::npos) return {};
        i = end + 2;
        continue;
      }
      if (!inClass && i + 1 < s.size()) {
        char n = s[i + 1];
        if ((n >= '1' && n <= '9') || n == 'g' || n == 'k') return std::unexpected(Unsupported(std::string("backreference \\") + n));
      }
      // Stepping over the escaped character keeps \( from starting a group and \[ from opening a
      // class. A lone final backslash moves i past the end, which the loop condition handles.
      i += 2;
      continue;
    }
    if (inClass) {
      if (c == '[') {
        // The whole [:name:] is skipped so that its ] does not close the enclosing class.
        std::size_t n = skipPOSIXClass(s, i);
        i += n > 0 ? n : 1;
        continue;
      }
      if (c == ']') inClass = false;
      ++i;
      continue;
    }
    if (c == '(') {
      for (const auto& [text, name] : kGroups)
        if (s.substr(i).starts_with(text)) return std::unexpected(Unsupported(std::string(name) + " " + std::string(text)));
      if (i + 2 < s.size() && s[i + 1] == '*' && (s[i + 2] == ':' || IsAlpha(s[i + 2])))
        return std::unexpected(Unsupported("verb or option (*"));
    }
    if (c == '[') {
      inClass = true;
      ++i;
      // A ] straight after [ or [^ is a member of the class, not its end.
      if (i < s.size() && s[i] == '^') ++i;
      if (i < s.size() && s[i] == ']') ++i;
      continue;
    }
    ++i;
  }
  return {};
}

base::Result<std::shared_ptr<const re2::RE2>> compileRegex(std::string_view source, bool ignoreCase, bool ungreedy) {
  VELMAR_TRY(checkPCREOnly(source));
  std::string pattern;
  // With both flags the prefix is (?iU). It captures nothing, so the group numbers of the source
  // stay as written.
  if (ignoreCase || ungreedy) pattern = std::string("(?") + (ignoreCase ? "i" : "") + (ungreedy ? "U" : "") + ")";
  pattern.append(source);
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(pattern, opts);
  if (re->ok()) return std::shared_ptr<const re2::RE2>(std::move(re));
  if (pcreRejects(*re)) return std::unexpected(base::Error::New(re->error()));
  return std::unexpected(Unsupported(re->error()));
}

// With groups {"a,b", "a", "b"}, \2_\1 gives b_a. A reference is a single digit, and one without a
// group stays as written, backslash included. Inserted text is not scanned again.
std::string substitute(std::string_view canon, const std::vector<std::string>& groups) {
  if (canon.find('\\') == std::string_view::npos) return std::string(canon);
  std::string out;
  for (std::size_t i = 0; i < canon.size(); ++i) {
    char c = canon[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= canon.size()) break;  // a final backslash is dropped
    char n = canon[++i];
    if (n >= '0' && n <= '9' && static_cast<std::size_t>(n - '0') < groups.size()) {
      out.append(groups[static_cast<std::size_t>(n - '0')]);
    } else {
      out.push_back('\\');
      out.push_back(n);
    }
  }
  return out;
}

base::Error ParseError::ToError() const {
  std::string text = File.empty() ? fmt::format("line {}: {}", Line, Err.message())
                                  : fmt::format("{}:{}: {}", File, Line, Err.message());
  return base::Error::WithCauses(std::move(text), {Err});
}

// Regexes and literals both hold positions in the one rules vector, which is what lets MapEntry
// compare them for precedence. A table is created only when a rule is about to go in, so none is
// ever empty.
void MapFile::add(Entry e, std::shared_ptr<const re2::RE2> re) {
  std::string key = base::AsciiLower(e.Method);
  auto it = methods_.find(key);
  if (it == methods_.end()) {
    it = methods_.emplace(key, Table{}).first;
    order_.push_back(key);
  }
  Table& t = it->second;
  std::size_t pos = t.rules.size();
  if (re)
    t.regexes.push_back(pos);
  else
    t.literals.emplace(e.Principal, pos);  // keeps the first rule of a text
  // Must come last: the moves empty e and re, which the lines above still read.
  t.rules.push_back(Rule{std::move(e), std::move(re)});
}

// Finds the exact text by hash first, then tries only the expressions that stand before it.
// Methods compare without ASCII case, literal principals exactly.
std::optional<Match> MapFile::MapEntry(std::string_view method, std::string_view principal) const {
  auto it = methods_.find(base::AsciiLower(method));
  if (it == methods_.end()) return std::nullopt;
  const Table& t = it->second;
  auto lit = t.literals.find(std::string(principal));
  std::optional<std::size_t> literal;
  if (lit != t.literals.end()) literal = lit->second;
  for (std::size_t pos : t.regexes) {
    if (literal && pos > *literal) break;
    const re2::RE2& re = *t.rules[pos].re;
    int n = re.NumberOfCapturingGroups();
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n) + 1);
    // Unanchored: /ABC/i matches xabcx. A rule meant for the whole principal needs its own ^ and
    // $.
    if (!re.Match(re2::StringPiece(principal.data(), principal.size()), 0, principal.size(), re2::RE2::UNANCHORED,
                  sub.data(), n + 1))
      continue;
    // Unmatched groups at the end are dropped, while those before a matched one become empty
    // strings: /(x)?(y)/ on y gives {"y", "", "y"}, but /a(b)?c/ on ac gives just {"ac"}.
    std::size_t last = 0;
    for (std::size_t g = 0; g < sub.size(); ++g)
      if (sub[g].data() != nullptr) last = g;
    Match m{t.rules[pos].entry, {}};
    for (std::size_t g = 0; g <= last; ++g) m.groups.emplace_back(sub[g].data() ? std::string(sub[g].data(), sub[g].size()) : "");
    return m;
  }
  if (literal) return Match{t.rules[*literal].entry, {std::string(principal)}};
  return std::nullopt;
}

std::optional<std::string> MapFile::Map(std::string_view method, std::string_view principal) const {
  auto m = MapEntry(method, principal);
  if (!m) return std::nullopt;
  return substitute(m->entry.Canonicalization, m->groups);
}

std::vector<Entry> MapFile::Entries(std::string_view method) const {
  std::vector<Entry> out;
  auto it = methods_.find(base::AsciiLower(method));
  if (it != methods_.end())
    for (const Rule& r : it->second.rules) out.push_back(r.entry);
  return out;
}

std::vector<std::string> MapFile::Methods() const {
  std::vector<std::string> out;
  // The find cannot miss and front() exists, since add enters each key in both containers and then
  // stores a rule.
  for (const std::string& key : order_) out.push_back(methods_.find(key)->second.rules.front().entry.Method);
  return out;
}

std::size_t MapFile::Len() const {
  std::size_t n = 0;
  for (const auto& [key, t] : methods_) n += t.rules.size();
  return n;
}

// One parse: the options, the map being filled, and whether it has stopped.
class Parser {
 public:
  Parser(const Options& opts, MapFile& map) : opts_(opts), map_(map) {}

  // Parses one stream. Returns the error that stops the whole parse.
  base::Status parse(std::istream& in, const std::string& name, bool topLevel) {
    std::string line;
    int lineNo = 0;
    while (true) {
      line.clear();
      bool got = static_cast<bool>(std::getline(in, line));
      if (!got) {
        // A failed read of the top-level stream ends the parse without asking OnError. In an
        // included file it is reported like a bad line, and the including file may go on.
        if (in.bad()) {
          base::Error err = base::Error::New("read error");
          if (topLevel) return std::unexpected(base::Error::Wrap(name, err));
          return fail(name, lineNo + 1, base::Error::Wrap("read", err));
        }
        return {};
      }
      ++lineNo;
      // isFieldSpace does not count a carriage return, so one left here would become part of a
      // bare last field.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLine) {
        VELMAR_TRY(fail(name, lineNo, base::Errorf("line longer than {} bytes", kMaxLine)));
        continue;
      }
      VELMAR_TRY(parseLine(line, name, lineNo, topLevel));
    }
  }

 private:
  // An empty result means go on; an error is passed up and ends the parse. A handler replaces
  // logging, so with OnError set nothing is logged here.
  base::Status fail(const std::string& file, int line, base::Error cause) {
    ParseError pe{file, line, std::move(cause)};
    if (opts_.OnError) {
      if (auto stop = opts_.OnError(pe)) return std::unexpected(*stop);
      return {};
    }
    logging::Arg pairs[] = {"file", file, "line", line, "error", pe.Err};
    if (opts_.Logger)
      opts_.Logger->Emit(logging::kLevelWarn, logging::General, "mapfile: skipping line", pairs);
    else
      logging::EmitDefault(logging::kLevelWarn, "mapfile: skipping line", pairs);
    return {};
  }

  base::Status parseLine(std::string_view line, const std::string& name, int lineNo, bool topLevel) {
    std::size_t pos = 0;
    Field first = parseField(line, pos, false);
    // Tests the text and not the kind, so a quoted empty first field is passed over without a
    // report, just as a blank line is.
    if (first.text.empty() || first.text.front() == '#') return {};
    if (first.text == "@include") return include(line, pos, name, lineNo, topLevel);
    // With RegexKeys slashes are not delimiters: /x/ is then an expression that needs both slashes
    // in the principal.
    Field principal = parseField(line, pos, !opts_.RegexKeys);
    Field canon = parseField(line, pos, false);
    if (principal.text.empty() || canon.text.empty())
      return fail(name, lineNo, base::Error::New("expected <method> <principal> <canonicalization>"));
    Entry e{first.text, principal.text, opts_.RegexKeys || principal.kind == FieldKind::Regex,
            principal.ignoreCase, principal.ungreedy, canon.text, name, lineNo};
    std::shared_ptr<const re2::RE2> re;
    if (e.Regex) {
      auto compiled = compileRegex(e.Principal, e.IgnoreCase, e.Ungreedy);
      if (!compiled) {
        base::Error err = base::Error::Wrap("principal " + base::Quote(e.Principal), compiled.error());
        // Returned directly instead of through fail, so OnError has no say in it.
        if (base::Is(err, ErrUnsupportedRegex)) return std::unexpected(ParseError{name, lineNo, err}.ToError());
        return fail(name, lineNo, err);
      }
      re = std::move(*compiled);
    }
    map_.add(std::move(e), std::move(re));
    return {};
  }

  base::Status include(std::string_view line, std::size_t pos, const std::string& name, int lineNo, bool topLevel) {
    if (opts_.DisallowInclude) return fail(name, lineNo, base::Error::New("@include is not allowed"));
    // Holds nesting to one level, which also keeps files from including each other without end.
    if (!topLevel) return fail(name, lineNo, base::Error::New("@include is not allowed in an included file"));
    Field target = parseField(line, pos, false);
    if (target.text.empty()) return fail(name, lineNo, base::Error::New("@include needs a file or directory"));
    std::string path = target.text;
    // Relative to the including file: conf.d named in /etc/map becomes /etc/conf.d. If name has no
    // slash the path stays relative to the working directory.
    if (path.front() != '/') {
      std::size_t slash = name.rfind('/');
      if (slash != std::string::npos) path = name.substr(0, slash + 1) + path;
    }
    struct stat st{};
    // A path that cannot be examined goes to includeFile too, whose read then reports the failure.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return includeFile(path, name, lineNo);
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr)
      return fail(name, lineNo, base::Error::Wrap("@include " + path, base::Error::New(std::strerror(errno))));
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    // readdir promises no order, and the order of the files decides which rule wins.
    std::sort(names.begin(), names.end());
    const re2::RE2& exclude = opts_.ExcludeFiles ? *opts_.ExcludeFiles : DefaultExclude();
    for (const std::string& n : names) {
      if (re2::RE2::FullMatch(n, exclude)) continue;
      std::string child = path + "/" + n;
      struct stat cst{};
      // Subdirectories are not descended into.
      if (::stat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode)) continue;
      VELMAR_TRY(includeFile(child, name, lineNo));
    }
    return {};
  }

  // A file that cannot be read is reported at the @include line, but bad lines within it carry its
  // own path and numbers.
  base::Status includeFile(const std::string& path, const std::string& name, int lineNo) {
    auto text = base::ReadFile(path);
    if (!text) return fail(name, lineNo, base::Error::Wrap("@include", base::Error::Wrap(path, text.error())));
    std::istringstream in(std::move(*text));
    return parse(in, path, false);
  }

  // Held by reference, so both must outlive the Parser.
  const Options& opts_;
  MapFile& map_;
};

base::Result<MapFile> Options::Parse(std::istream& in, const std::string& fileName) const {
  MapFile map;
  Parser p(*this, map);
  VELMAR_TRY(p.parse(in, fileName, true));
  return map;
}

// Failure to read the top-level file is returned as an error and never reaches OnError. The path
// doubles as the name against which relative includes resolve.
base::Result<MapFile> Options::Load(const std::string& path) const {
  VELMAR_ASSIGN_OR_RETURN_CTX(std::string text, base::ReadFile(path), "open " + path);
  std::istringstream in(std::move(text));
  return Parse(in, path);
}

}  // namespace velmarkit::mapfile
