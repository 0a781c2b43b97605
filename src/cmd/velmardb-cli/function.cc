/*
 * Turns the words after "function" into one request record, sends it to the daemon and prints the
 * answer. parseFunctionArgs sorts the words into a functionArgs, and its request() checks what the
 * action needs, reads the source file and builds the record. runFunction ties these together:
 * mistakes in the words or the file end the run before exchangeRecords contacts the daemon. The
 * first record that comes back is the reply proper; for a listing the status records follow it and
 * go to printFunctionList.
 */
#include "cmd/velmardb-cli/function.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/read_file.h"
#include "cmd/velmardb-cli/control.h"
#include "rovel/record.h"

namespace cli {

namespace {

using RovelPtr = std::shared_ptr<rovel::Rovel>;
using namespace std::chrono_literals;

// Handed to exchangeRecords as the time limit of the exchange with the daemon.
constexpr std::chrono::seconds kFunctionLimit = 60s;

// The definition flags, in the order their attributes are sent.
struct DefFlag {
  // The flag without its dashes, which is also its key in functionArgs::defs.
  const char* flag;
  const char* attr;
};
// parseFunctionArgs tests for the same four flag names itself, so a new definition flag has to be
// added in both places.
constexpr DefFlag kDefFlags[] = {
    {"init", "InitDef"}, {"add", "AddDef"}, {"merge", "MergeDef"}, {"result", "ResultDef"}};

// A decimal integer with an optional sign, as the flags take it.
base::Result<int64_t> parseInt(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so one plus is removed first. Error
  // messages still quote s as it was typed.
  std::string_view digits = s;
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // Without the sign checks "+-2" would lose its plus and pass as -2. The end pointer must reach
  // the end of the text, which rejects "1.5". An out-of-range result is let through here so that a
  // number that is too large but well formed gets its own message below.
  if (digits.empty() || digits.starts_with('+') || (plus && digits.starts_with('-')) ||
      (ec != std::errc() && ec != std::errc::result_out_of_range) || p != digits.data() + digits.size()) {
    return std::unexpected(base::Errorf("parsing {}: invalid syntax", base::Quote(s)));
  }
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(base::Errorf("parsing {}: value out of range", base::Quote(s)));
  return v;
}

// The kind of a source file without -kind: its last path element's extension.
std::string kindOfFile(std::string_view path) {
  // Cutting off the directories first matters for a path like "dir.wasm/x": the element "x" has no
  // extension, so the file counts as a script.
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const auto dot = base.rfind('.');
  // The comparison ignores case, so "M.WASM" is a module too.
  if (dot != std::string_view::npos && base::AsciiEqualFold(base.substr(dot), ".wasm")) return "wasm";
  return "script";
}

// An attribute without a string value reads as empty, so callers test for emptiness rather than
// for absence.
std::string text(const rovel::Rovel& r, std::string_view attr) { return r.EvaluateAttrString(attr).value_or(""); }

// The ARGS cell: the count, "+" for no upper bound, or the range.
std::string argsText(const rovel::Rovel& r) {
  // Without Arity the cell is "-", and MaxArity is not looked at.
  const auto arity = r.EvaluateAttrInt("Arity");
  if (!arity) return "-";
  std::string out = std::to_string(*arity);
  // Arity 1 with MaxArity -1 gives "1+", 2 with 4 gives "2..4", and 2 with 2 stays "2".
  if (const auto max = r.EvaluateAttrInt("MaxArity")) {
    if (*max < 0) {
      out += "+";
    } else if (*max != *arity) {
      out += ".." + std::to_string(*max);
    }
  }
  return out;
}

// The IDENTITY cell: the checksum, else the path; long digests shortened.
std::string identityText(const rovel::Rovel& r) {
  std::string id = text(r, "Checksum");
  if (id.empty()) id = text(r, "Path");
  constexpr std::string_view kPrefix = "sha256:";
  // Keeps the prefix and 12 digits. The cut needs at least 12 digits to be there, because resize
  // would pad a shorter string with NUL bytes: 11 digits stay as they are, and 64 become 12. Paths
  // and other kinds of checksum are shown whole.
  if (id.starts_with(kPrefix) && id.size() - kPrefix.size() > 11) id.resize(kPrefix.size() + 12);
  return id;
}

// Display width of a cell: its UTF-8 code points.
std::size_t width(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte letter
  // counts as one column.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Goes through the words once and lets flags and positional words mix in any order. It checks the
// form of the flags but not whether the action exists or has what it needs; those checks belong to
// runFunction and request().
base::Result<functionArgs> parseFunctionArgs(const std::vector<std::string>& words) {
  functionArgs a;
  int positional = 0;
  for (std::size_t i = 0; i < words.size(); i++) {
    std::string_view w = words[i];
    std::string_view flag;
    // Two dashes are tested before one, since "--file" also starts with a single dash and would
    // otherwise yield "-file". A word without a dash leaves flag empty, which matches no flag
    // name.
    if (w.starts_with("--")) {
      flag = w.substr(2);
    } else if (w.starts_with('-')) {
      flag = w.substr(1);
    }
    const bool hasValue = i + 1 < words.size();
    // Moves i on to the value, so the loop does not read that word again as a flag. Call it at
    // most once per flag and only after hasValue was found true, or it reads past the end of
    // words.
    auto value = [&]() -> const std::string& { return words[++i]; };
    if (flag == "kind" || flag == "role") {
      if (!hasValue) return std::unexpected(base::Errorf("-{} needs a value", flag));
      (flag == "kind" ? a.kind : a.role) = base::AsciiLower(value());
    } else if (flag == "file") {
      if (!hasValue) return std::unexpected(base::Error::New("-file needs a path"));
      // The next word is taken whatever it looks like, so "-file -kind" sets the path to "-kind".
      a.file = value();
    } else if (flag == "arity" || flag == "max-arity") {
      if (!hasValue) return std::unexpected(base::Errorf("-{} needs a number", flag));
      auto n = parseInt(value());
      if (!n) return std::unexpected(base::Error::Wrap("-" + std::string(flag), n.error()));
      if (flag == "arity") {
        a.arity = *n;
      } else {
        a.maxArity = *n;
        // The separate mark is needed because -1 is a real value here, meaning any number of
        // arguments, and so cannot stand for "not given".
        a.maxAritySet = true;
      }
    } else if (flag == "init" || flag == "add" || flag == "merge" || flag == "result") {
      if (!hasValue) return std::unexpected(base::Errorf("-{} needs the name of a def", flag));
      // Assignment overwrites, so when a flag is repeated the last name wins.
      a.defs[std::string(flag)] = value();
    } else {
      // Unknown flags land here with their dashes and take up a position: "-x - f" gives the
      // action "-x" and the name "-". From the third positional word on, words are counted but not
      // stored.
      if (positional == 0) a.action = base::AsciiLower(w);
      if (positional == 1) a.name = std::string(w);
      positional++;
    }
  }
  return a;
}

// Each action returns as soon as its record is complete, so "list" and "remove" ignore any file or
// definition flags. The name is checked before the file, and both before the disk is touched.
base::Result<RovelPtr> functionArgs::request() const {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("Action", action);
  if (action == "list") return r;
  if (name.empty()) return std::unexpected(base::Errorf("{} needs the function's name", action));
  r->InsertAttrString("Name", name);
  if (action == "remove") return r;
  if (file.empty()) return std::unexpected(base::Errorf("{} needs -file <path>", action));
  // The file is outside input: it is read only up to what one message should carry.
  auto source = base::ReadFile(file, kMaxFunctionSource);
  if (!source) return std::unexpected(base::Error::Wrap("read " + file, source.error()));
  // A kind that was typed wins over the file's extension. It is not checked against a list here;
  // whatever is not "wasm" is handled as text below.
  const std::string k = kind.empty() ? kindOfFile(file) : kind;
  r->InsertAttrString("Kind", k);
  if (!role.empty()) r->InsertAttrString("Role", role);
  // Goes through the table rather than the unordered map, which gives a fixed order. An empty name
  // counts as not given.
  for (const auto& d : kDefFlags) {
    if (auto it = defs.find(d.flag); it != defs.end() && !it->second.empty()) r->InsertAttrString(d.attr, it->second);
  }
  // A record string cannot carry a NUL byte, so a binary file sent as a script
  // would reach the server as an unreadable request.
  if (k != "wasm" && source->find('\0') != std::string::npos)
    return std::unexpected(base::Error::New(
        file + " holds a NUL byte: a script source must be text (-kind wasm sends a WebAssembly module)"));
  // Base64 lets a module's arbitrary bytes, NUL included, travel in a record string. Script text
  // is moved out, so source must not be used after this line.
  r->InsertAttrString("Source", k == "wasm" ? base::Base64Encode(*source) : std::move(*source));
  // Zero is a real count and is sent; any negative value is treated as not given.
  if (arity >= 0) r->InsertAttr("Arity", arity);
  if (maxAritySet) r->InsertAttr("MaxArity", maxArity);
  return r;
}

base::Status runFunction(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                         const std::string& address, const std::vector<std::string>& words, std::ostream& out,
                         std::ostream& err) {
  // A malformed flag returns its error here without the usage text, unlike the two checks below.
  VELMAR_ASSIGN_OR_RETURN(functionArgs a, parseFunctionArgs(words));
  if (a.action.empty()) a.action = "list";
  // Must come before request(), which treats any action other than "list" and "remove" as one that
  // sends a source file.
  if (a.action != "list" && a.action != "register" && a.action != "replace" && a.action != "remove") {
    err << functionUsageText();
    return std::unexpected(base::Errorf("unknown function action {}", base::Quote(a.action)));
  }
  auto req = a.request();
  if (!req) {
    err << functionUsageText();
    return std::unexpected(req.error());
  }
  // Tells exchangeRecords how many more records to expect after the reply. A refused request or a
  // reply without a Count has none.
  auto following = [](const rovel::Rovel& reply) -> int64_t {
    if (!reply.EvaluateAttrBool("Ok").value_or(false)) return 0;
    return reply.EvaluateAttrInt("Count").value_or(0);
  };
  VELMAR_ASSIGN_OR_RETURN(auto records,
                          exchangeRecords(ctx, cfg, address, kUserFunctionCommand, **req, kFunctionLimit, following));
  // Taking the front, and begin() + 1 below, relies on a successful exchange returning at least
  // the reply record.
  const rovel::Rovel& reply = *records.front();
  // A reply without Ok counts as a failure. If it carries no Error text either, the message falls
  // back to the action, as in "remove failed".
  if (!reply.EvaluateAttrBool("Ok").value_or(false)) {
    std::string e = text(reply, "Error");
    return std::unexpected(base::Error::New(e.empty() ? a.action + " failed" : std::move(e)));
  }
  if (a.action == "list") {
    printFunctionList(out, std::vector<RovelPtr>(records.begin() + 1, records.end()));
  } else {
    out << text(reply, "Note") << "\n";
  }
  out.flush();
  return {};
}

base::Status runFunction(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                         const std::string& address, const std::vector<std::string>& words) {
  return runFunction(ctx, cfg, address, words, std::cout, std::cerr);
}

// Lays out the cells of all rows first, because the column widths must be known before the first
// line can be printed.
void printFunctionList(std::ostream& w, const std::vector<RovelPtr>& records) {
  if (records.empty()) {
    w << "no user functions are registered\n";
    return;
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(records.size() + 1);
  // The header is an ordinary row, so it takes part in the widths and rows.front() is valid below.
  rows.push_back({"NAME", "KIND", "ORIGIN", "ARGS", "STATE", "IDENTITY"});
  for (const auto& r : records) {
    rows.push_back({text(*r, "Name"), text(*r, "Kind"), text(*r, "Origin"), argsText(*r), text(*r, "State"),
                    identityText(*r)});
  }
  // The last column gets no width: nothing follows it, so it is written without padding.
  std::vector<std::size_t> widths(rows.front().size() - 1, 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < widths.size(); c++) widths[c] = std::max(widths[c], width(row[c]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < widths.size(); c++) {
      line += row[c];
      // Pads by display width, since size() would count bytes and shift rows with non-ASCII names.
      // The subtraction cannot wrap around, as widths[c] is the largest width in its column; the 2
      // is the gap between columns.
      line.append(widths[c] + 2 - width(row[c]), ' ');
    }
    line += row.back();
    w << line << "\n";
  }
  // Reasons follow the table in the order of the records, each after a blank line; records without
  // a reason are skipped.
  for (const auto& r : records) {
    if (std::string reason = text(*r, "StateReason"); !reason.empty()) {
      w << "\n" << text(*r, "Name") << ": " << reason << "\n";
    }
  }
}

const std::string& functionUsageText() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The text ends in its own newline, and callers add none.
  static const std::string text = R"(Usage: velmardb-cli function <action> [name] [flags]

Actions:
  list               list the user functions the daemon has registered, with each one's state
  register NAME      claim NAME for a new stored function
  replace NAME       point the existing stored function NAME at new source, in place
  remove NAME        delete the stored function's record

Flags:
  -file PATH         the source: Rovel Script text or a WebAssembly module
  -kind KIND         script or wasm (default: wasm for a .wasm file, script otherwise)
  -role ROLE         function or aggregate (default: function)
  -arity N           the argument count (required for a WebAssembly function;
                     taken from the definition for a script function; not
                     accepted for an aggregate)
  -max-arity N       the largest accepted count, -1 for any number (default: the argument count)
  -init DEF, -add DEF, -merge DEF, -result DEF
                     the four definitions a script aggregate is built from
                     (default: the function's name followed by _init, _add,
                     _merge and _result)

The kind says what the source is, the role what the name is registered as: a
GROUP BY can use an aggregate where SUM would stand. A replacement may change
neither a function's argument count (compiled queries have captured it) nor a
name's role; an aggregate has no argument count, and a replacement may change
everything else about it. Registering needs the DAEMON or ADMINISTRATOR level
at the daemon.
)";
  return text;
}

}  // namespace cli
