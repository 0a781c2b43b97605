// .schema and its sub-commands: the base schema, the required attributes, the
// fit of a sample, the group schemas and the actions that change them.
#include "repl/shell/shell_diag_schema.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "repl/exec/exec.h"
#include "repl/shell/shell_diag.h"
#include "repl/shell/shell_session.h"
#include "rovel/builtins/builtins_case.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/diag_json.h"
#include "rovel/record.h"

namespace repl {
namespace {

namespace dbrpc = rovel::dbrpc;
using Words = std::vector<std::string>;

// Sub-command words compare under Unicode simple case folding, as the command
// words do (the long s matches s).
bool word(std::string_view text, std::string_view lowerWord) { return rovel::equalFoldAsciiWord(text, lowerWord); }

// The size test comes first because stepping past w.end() is undefined. `.schema fit` alone thus
// yields an empty tail.
Words after(const Words& w, size_t n) { return n >= w.size() ? Words{} : Words(w.begin() + n, w.end()); }

// The non-numeric first word convention: a first word holding any character
// other than a decimal digit is the table, unchecked; otherwise the current
// table, and every word is an argument.
std::pair<std::string, Words> nonNumericTable(const Session& s, const Words& w) {
  // Only decimal digits mark an argument: 5000 leaves the table as it is, while -5 counts as a
  // table name. The empty test guards w[0].
  if (!w.empty() && std::any_of(w[0].begin(), w[0].end(), [](char c) { return c < '0' || c > '9'; }))
    return {w[0], after(w, 1)};
  return {s.currentTable, w};
}

std::string joinOr(const std::vector<std::string>& names, std::string_view sep, std::string_view none) {
  return names.empty() ? std::string(none) : fmt::format("{}", fmt::join(names, sep));
}

// Callers first check that unix is above zero, since a record without a time carries 0 and would
// show an age of decades. 1700000000 less 1699999910 is 90 seconds and reads "1m30s ago".
std::string ago(int64_t nowUnix, int64_t unix) { return humanSince(nowUnix - unix) + " ago"; }

// The system clock is needed because ages are differences from Unix times in the record, which a
// steady clock cannot be compared with.
int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The error line and, when the session has one for it, the hint line.
void printErrorHint(std::ostream& w, const base::Error& err) {
  fmt::print(w, "error: {}\n", err.message());
  if (std::string hint = HintFor(err); !hint.empty()) fmt::print(w, "  hint: {}\n", hint);
}

// Runs an action directly and hands its reply to show; a failure prints the
// error and hint lines only (no owner line, no re-routing).
void adminShown(Session& s, std::ostream& w, std::string_view table, std::string_view action, const Words& args,
                void (*show)(std::ostream&, std::string_view)) {
  auto r = s.executor.Admin(table, action, args);
  if (!r) {
    printErrorHint(w, r.error());
    return;
  }
  show(w, *r);
}

// The reply is an argument and not the format string, so the braces of a JSON reply come out as
// they are.
void showReply(std::ostream& w, std::string_view reply) { fmt::print(w, "{}\n", reply); }

// Splits into a change and a display. add and drop are looked for before the words are read as a
// table, so in this place they are verbs in any letter case.
void schemaRequire(Session& s, std::ostream& w, const Words& words) {
  if (!words.empty() && (word(words[0], "add") || word(words[0], "drop"))) {
    // No letter outside ASCII folds to one of these, so the ASCII lower case is the word.
    const std::string verb = base::AsciiLower(words[0]);
    if (words.size() == 1) {
      fmt::print(w, "usage: .schema require {} <attr>...  (applies to the current table; `.use <table>` to switch)\n",
                 verb);
      return;
    }
    // Everything after the verb is an attribute: `require add jobs Owner` names the attributes
    // jobs and Owner and leaves the table the current one.
    s.adminTable(w, s.currentTable, "schema.require." + verb, after(words, 1));
    return;
  }
  auto [table, rest] = nonNumericTable(s, words);
  // A first word of digits is not taken as the table and stays in rest, so `require 5` ends here
  // just as `require jobs Owner` does.
  if (!rest.empty()) {
    w << "usage: .schema require [table] | .schema require add|drop <attr>...\n";
    return;
  }
  s.withBasicDiag(w, table, showRequire);
}

void schemaFit(Session& s, std::ostream& w, const Words& words) {
  auto [table, args] = nonNumericTable(s, words);
  adminShown(s, w, table, "schema.fit", args, showFit);
}

void schemaRebuild(Session& s, std::ostream& w, const Words& words) {
  auto [table, args] = nonNumericTable(s, words);
  // Both numbers or neither: `rebuild 2000 16` and a bare `rebuild` pass, while `rebuild 2000` has
  // one argument and `rebuild jobs 1 2 3` has three. Only the count is checked, not that the words
  // are numbers.
  if (!args.empty() && args.size() != 2) {
    w << "usage: .schema rebuild [table] [sampleMax topN]\n";
    return;
  }
  s.adminTable(w, table, "schema.rebuild", args);
}

void schemaGroupsSample(Session& s, std::ostream& w, const Words& words) {
  auto [table, args] = nonNumericTable(s, words);
  adminShown(s, w, table, "schema.groups", args, showReply);
}

void schemaGroups(Session& s, std::ostream& w, const Words& words) {
  if (!words.empty() && word(words[0], "sample")) {
    schemaGroupsSample(s, w, after(words, 1));
    return;
  }
  // Any word after the table, and a numeric first word, is ignored.
  auto [table, ignored] = nonNumericTable(s, words);
  // Read once and captured, so the ages in one display are measured from the same moment.
  const int64_t now = nowUnix();
  s.withBasicDiag(w, table, [now](std::ostream& out, const dbrpc::Diagnostics& d) { showGroups(out, d, now); });
}

void schemaCmd(Session& s, std::ostream& w, std::string_view rest) {
  // The trim matters for the last line, which takes rest whole as the table name: "  jobs 5  "
  // asks for the table "jobs 5".
  rest = base::TrimSpace(rest);
  const Words words = splitWords(rest);
  if (!words.empty()) {
    const std::string& first = words[0];
    const Words tail = after(words, 1);
    // Sub-command words win over table names; a first word that matches none of them falls through
    // to the schema display.
    if (word(first, "require")) return schemaRequire(s, w, tail);
    if (word(first, "fit")) return schemaFit(s, w, tail);
    if (word(first, "groups")) return schemaGroups(s, w, tail);
    if (word(first, "rebuild")) return schemaRebuild(s, w, tail);
  }
  s.withBasicDiag(w, rest.empty() ? std::string_view(s.currentTable) : rest, showSchema);
}

// One field of the fit report.
struct FitField {
  std::string name, kind;
  bool hot = false;
  // Fractions of the sample, 0.25 for a quarter; showFit multiplies them by 100.
  double escaped = 0, missing = 0;
};

// The fit report of reply; false when reply is not one or lists no field.
bool decodeFit(std::string_view reply, int64_t& sampled, std::vector<FitField>& fields) {
  using dbrpc::jsonw::json;
  // With exceptions turned off, a plain-text reply gives a discarded value instead of a throw, and
  // showFit can then print it unchanged.
  json j = json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // One Reader serves the object and its entries, so a value of the wrong type in one entry makes
  // the whole reply count as no report.
  dbrpc::jsonw::Reader r;
  r.i64(j, "sampled", sampled);
  r.list(j, "fields", [&](const json& e) {
    FitField f;
    r.str(e, "name", f.name);
    r.str(e, "kind", f.kind);
    r.boolean(e, "hot", f.hot);
    r.real(e, "escaped", f.escaped);
    r.real(e, "missing", f.missing);
    fields.push_back(std::move(f));
  });
  // On false, sampled and fields may hold part of the reply, so the caller must not use them. An
  // empty list is refused too, or a heading would stand over no rows.
  return r.ok && !fields.empty();
}

}  // namespace

void showSchema(std::ostream& w, const dbrpc::Diagnostics& d) {
  const dbrpc::SchemaScanInfo& sc = d.SchemaScan;
  if (!sc.Enabled) {
    w << "columnar accelerator: off — no derived schema\n"
         "  a mutable table builds one during maintenance (or .analyze); an archive\n"
         "  only when the server is configured to (ArchiveSchemaScanHotTopN)\n";
    return;
  }
  fmt::print(w, "columnar accelerator: on — {}/{} sealed segments covered, {} schema field(s)\n", sc.CoveredSegments,
             sc.SealedSegments, sc.SchemaFields);
  // A count of 0 can mean that nothing is converted or that the record left the count out. The two
  // look alike here, so the text names both.
  if (sc.ColumnarSegments == 0 && sc.SealedSegments > 0) {
    fmt::print(w, "  none of {} sealed segments are converted, or this server does not\n", sc.SealedSegments);
    w << "  report the count; an expression-valued attribute is read from each record\n";
  } else if (sc.SealedSegments > sc.ColumnarSegments) {
    // Counts come from the peer: the difference is taken where it cannot overflow.
    const uint64_t rowNative = static_cast<uint64_t>(sc.SealedSegments) - static_cast<uint64_t>(sc.ColumnarSegments);
    fmt::print(w, "  {} of {} sealed segments are still row-native; an expression-valued\n", rowNative,
               sc.SealedSegments);
    w << "  attribute is read from the records in those until maintenance converts them\n";
  }
  if (sc.Schema.empty()) {
    fmt::print(w, "  (this server does not report the schema's fields; hot columns: {})\n",
               joinOr(sc.HotFields, ", ", "(none)"));
    return;
  }
  w << "  attribute                 kind     width  tier  why\n";
  int64_t required = 0;
  for (const auto& f : sc.Schema) {
    if (f.Required) required++;
    // padChars pads by characters, which keeps a name such as Größe in line although it has more
    // bytes than letters. A width of 0 or less prints as a dash.
    fmt::print(w, "  {} {} {:>5}  {}  {}\n", padChars(f.Name, 25), padChars(f.Unsigned ? f.Kind + " (u)" : f.Kind, 8),
               f.Width > 0 ? std::to_string(f.Width) : "-", f.Hot ? "HOT " : "cold",
               f.Required ? "REQUIRED" : "presence");
  }
  // The second test keeps the line when attributes are required but none is a field; it then reads
  // 0 field(s).
  if (required > 0 || !sc.Require.empty())
    fmt::print(w, "  {} field(s) required regardless of presence — see `.schema require`\n", required);
  if (sc.GroupSchemas < 1)
    w << "  no secondary schemas yet; `.schema groups` shows co-occurring-attribute candidates\n";
  else
    fmt::print(w, "  {} secondary schema(s), {} field(s) total — see `.schema groups`\n", sc.GroupSchemas,
               sc.GroupSchemaFields);
  w << "  run `.schema fit` to see whether the schema still matches the data\n";
}

void showRequire(std::ostream& w, const dbrpc::Diagnostics& d) {
  const dbrpc::SchemaScanInfo& sc = d.SchemaScan;
  if (sc.Require.empty()) {
    w << "no required schema attributes: every field is admitted on presence alone\n"
         "  (VELMARDB_SCHEMA_REQUIRE_ATTRS sets the pool-wide list; `.schema require add`\n"
         "   adds one to this table)\n";
    return;
  }
  fmt::print(w, "required schema attributes ({}): {}\n", sc.Require.size(), fmt::join(sc.Require, ", "));
  if (sc.Enabled) {
    // Names are normalised on both sides, so owner in the list finds OWNER in the schema. A field
    // that is there on presence alone is not entered, even if the list names it.
    std::set<std::string> inSchema;
    for (const auto& f : sc.Schema)
      if (f.Required) inSchema.insert(rovel::normalizeName(f.Name));
    // Filled by walking sc.Require, so the line keeps the order and spelling of the list and not
    // the sorted order of the set.
    std::vector<std::string> matched;
    for (const auto& name : sc.Require)
      if (inSchema.contains(rovel::normalizeName(name))) matched.push_back(name);
    fmt::print(w, "  {} of them are in the schema because they were required: {}\n", matched.size(),
               joinOr(matched, ", ", "(none)"));
  } else {
    w << "  columnar accelerator is off, so none of them is a field yet\n";
  }
  if (!sc.RequireSkipped.empty()) {
    w << "refused by the last derivation:\n";
    for (const auto& k : sc.RequireSkipped) fmt::print(w, "  {} {}\n", padChars(k.Name, 25), k.Reason);
  }
  w << "changing the set rewrites nothing now: the next maintenance pass adopts the re-derived schema and rewrites "
       "sealed segments onto it a budgeted number per pass; `.schema rebuild` adopts it at once\n";
}

void showFit(std::ostream& w, std::string_view reply) {
  int64_t sampled = 0;
  std::vector<FitField> fields;
  if (!decodeFit(reply, sampled, fields)) {
    showReply(w, reply);
    return;
  }
  fmt::print(w, "schema fit over {} sampled record(s)\n", sampled);
  w << "  attribute                 kind     tier  escaped  missing  unstorable\n";
  bool hotEscaping = false;
  for (const auto& f : fields) {
    // Taking missing away leaves the values that were present but did not fit: 0.30 less 0.25 is
    // 5.0%. A report with missing above escaped gives a negative figure, printed as such.
    const double unstorable = f.escaped - f.missing;
    // The limit is a fraction, one per cent, and must be exceeded. One hot field over it is enough
    // for the advice; cold fields do not count.
    if (f.hot && unstorable > 0.01) hotEscaping = true;
    fmt::print(w, "  {} {} {} {:7.1f}% {:8.1f}% {:11.1f}%\n", padChars(f.name, 25), padChars(f.kind, 8),
               f.hot ? "HOT " : "cold", 100 * f.escaped, 100 * f.missing, 100 * unstorable);
  }
  w << "  escaped   = value was not in its fixed slot (the slow path)\n"
       "  missing   = attribute absent; no schema change would fix it\n"
       "  unstorable = present but wrong kind or too wide -- what a rebuild recovers\n";
  if (hotEscaping)
    w << "a HOT column is escaping: `.schema rebuild` would re-derive the schema (cost: one columnar block rebuilt "
         "per sealed segment)\n";
}

void showGroups(std::ostream& w, const dbrpc::Diagnostics& d, int64_t now) {
  const dbrpc::SchemaScanInfo& sc = d.SchemaScan;
  // Returns before the history, so drift and changes in the record stay hidden while the
  // accelerator is off.
  if (!sc.Enabled) {
    w << "columnar accelerator: off — no group schemas\n";
    return;
  }
  if (!sc.Groups.empty()) {
    fmt::print(w, "committed secondary schemas: {} ({} field(s) total)\n", sc.GroupSchemas, sc.GroupSchemaFields);
    int n = 0;
    for (const auto& g : sc.Groups) {
      std::vector<std::string> names;
      names.reserve(g.Fields.size());
      for (const auto& f : g.Fields) names.push_back(f.Name);
      fmt::print(w, "  group {}: {}\n", ++n, fmt::join(names, ", "));
    }
  } else {
    w << "no committed secondary schemas yet\n"
         "  (a group is committed only after its members keep co-occurring across several\n"
         "   derivations; `.schema groups sample` shows the current candidates — needs ADMINISTRATOR or DAEMON)\n";
  }
  const dbrpc::GroupSchemaDrift& dr = d.GroupDrift;
  if (dr.Derivations > 0) {
    // The span needs a known first time and a later last one, else it is left out. From 1699990000
    // to 1699999000 is 9000 seconds, shown as 2h30m0s.
    const std::string span =
        dr.FirstUnix > 0 && dr.FirstUnix < dr.LastUnix ? " over " + humanSince(dr.LastUnix - dr.FirstUnix) : "";
    fmt::print(w, "churn: {} committed change(s); {} derivation snapshot(s){}\n", dr.CommittedChanges,
               dr.Derivations, span);
    if (dr.OfFirst > 0)
      fmt::print(w, "  {} of the earliest snapshot's {} group(s) still present; worst partial {:.2f}%\n", dr.Retained,
                 dr.OfFirst, 100 * dr.MaxPartialFrac);
  }
  if (!d.GroupChanges.empty()) {
    constexpr size_t kShown = 5;
    w << "recent committed changes (newest first):\n";
    const size_t total = d.GroupChanges.size();
    const size_t shown = std::min(total, kShown);
    for (size_t i = 0; i < shown; i++) {
      // The list runs from oldest to newest, so it is read from the end: with 7 entries, i goes
      // from 0 to 4 and the index from 6 to 2.
      const dbrpc::GroupSchemaChange& c = d.GroupChanges[total - 1 - i];
      fmt::print(w, "  {}: {}\n", c.Unix > 0 ? ago(now, c.Unix) : "?", c.Reason);
      for (const auto& g : c.Added) fmt::print(w, "      + {{{}}}\n", fmt::join(g, ","));
      for (const auto& g : c.Changed) {
        // A changed group shows its members after the change, then what came and what went: {A,C}
        // +C -B.
        std::string line = fmt::format("      ~ {{{}}}", fmt::join(g.After, ","));
        if (!g.Added.empty()) line += fmt::format(" +{}", fmt::join(g.Added, ","));
        if (!g.Removed.empty()) line += fmt::format(" -{}", fmt::join(g.Removed, ","));
        fmt::print(w, "{}\n", line);
      }
      for (const auto& g : c.Removed) fmt::print(w, "      - {{{}}}\n", fmt::join(g, ","));
    }
    // The test also keeps the unsigned subtraction from wrapping; 7 entries leave 2.
    if (total > kShown) fmt::print(w, "  … {} older change(s) not shown\n", total - kShown);
  }
  // The optional is tested before it is read. An agreement without groups is dropped, since its
  // heading would stand over nothing.
  if (d.GroupAgreement && !d.GroupAgreement->Groups.empty()) {
    const dbrpc::GroupSchemaLastAgreement& a = *d.GroupAgreement;
    const std::string asOf = a.Unix > 0 ? " (as of " + ago(now, a.Unix) + ")" : "";
    fmt::print(w, "per-segment agreement{}, {} segment(s):\n", asOf, a.Segments);
    for (const auto& g : a.Groups)
      fmt::print(w, "  {{{}}}: {:.0f}% of segments re-derived it\n", fmt::join(g.Attrs, ","), 100 * g.Frac);
  }
  w << "run `.schema groups sample` for a fresh candidate derivation from the current data (needs ADMINISTRATOR or "
       "DAEMON)\n";
}

// schemaCmd has internal linkage through the unnamed namespace; this is the entry that other files
// can call.
void cmdSchema(Session& s, std::ostream& w, std::string_view rest) { schemaCmd(s, w, rest); }

}  // namespace repl
