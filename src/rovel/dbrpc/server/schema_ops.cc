/*
 * Carries out the administrative schema actions and words their replies. schemaAction picks a
 * handler by the action's name; the handler parses its text arguments, calls the table through
 * schemaScanTable and returns plain text or compact JSON. Two adapters put mutable tables and
 * archives behind that interface, so the handlers never need to know which they serve. Bad
 * arguments and failed changes come back as errors, whereas having nothing to measure or derive is
 * mostly a successful reply that says so.
 */
#include "rovel/dbrpc/server/schema_ops.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"

namespace rovel::dbrpc {
namespace {

// Serves the handlers whose result is text. parseSampleK has another result type and builds its
// std::unexpected itself.
base::Result<std::string> fail(std::string text) { return std::unexpected(base::Error::New(std::move(text))); }

// The replace handler turns invalid UTF-8 in names into U+FFFD; with the default handler dump
// would throw. The ordered type keeps keys in the order they were inserted.
std::string compactJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Shared by both adapters, so the two kinds of table report the same figures. The list of hot
// fields is reduced to its length.
schemaScanCounts countsOf(const db::SchemaScanInfo& info) {
  schemaScanCounts c;
  c.SchemaFields = info.SchemaFields;
  c.HotFields = static_cast<int64_t>(info.HotFields.size());
  c.SealedSegments = info.SealedSegments;
  c.CoveredSegments = info.CoveredSegments;
  c.ColumnarSegments = info.ColumnarSegments;
  c.StaleSegments = info.StaleSegments;
  return c;
}

// The mutable table's store answers every schema operation.
class dbSchemaTable final : public schemaScanTable {
 public:
  explicit dbSchemaTable(db::DB& t) : t_(t) {}
  base::Result<bool> AddSchemaRequireAttrs(const ArgList& names) override { return t_.AddSchemaRequireAttrs(names); }
  base::Result<bool> DropSchemaRequireAttrs(const ArgList& names) override {
    return t_.DropSchemaRequireAttrs(names);
  }
  groupSchemaAgreement GroupSchemaAgreement(int64_t sample, int64_t k) override {
    db::GroupSchemaAgreement a = t_.GroupSchemaAgreement(sample, k);
    return {a.Segments, std::move(a.PerGroup)};
  }
  groupSchemaDrift GroupSchemaDrift() override {
    const db::GroupSchemaDrift g = t_.GroupSchemaDrift();
    // Filled by position, so this order must match the declaration of groupSchemaDrift. Reordering
    // either side could compile and still mix up the figures.
    return {g.Derivations, g.CommittedChanges, g.FirstUnix, g.LastUnix, g.Retained, g.OfFirst, g.MaxPartialFrac};
  }
  db::GroupSchemaInfo GroupSchemas(int64_t sample, int64_t k) override { return t_.GroupSchemas(sample, k); }
  bool ReschemaScan(int64_t sample, int64_t topN) override { return t_.ReschemaScan(sample, topN); }
  std::pair<std::vector<db::SchemaFieldFit>, int64_t> SchemaFit(int64_t sample) override {
    return t_.SchemaFit(sample);
  }
  std::vector<std::string> SchemaRequireAttrs() override { return t_.SchemaRequireAttrs(); }
  std::vector<db::SchemaRequireSkip> SchemaRequireSkipped() override { return t_.SchemaRequireSkipped(); }
  schemaScanCounts SchemaScanInfo() override { return countsOf(t_.SchemaScanInfo()); }

 private:
  // Not owned: the table must outlive the adapter.
  db::DB& t_;
};

// An archive's store keeps its base schema as a mutable table's does; its
// group schemas are not reported here, and the required set is kept in the
// archive's settings.
class archiveSchemaTable final : public schemaScanTable {
 public:
  explicit archiveSchemaTable(db::ArchiveTable& t) : t_(t) {}
  base::Result<bool> AddSchemaRequireAttrs(const ArgList& names) override {
    return t_.AddSchemaRequireAttrs(names);
  }
  base::Result<bool> DropSchemaRequireAttrs(const ArgList& names) override {
    return t_.DropSchemaRequireAttrs(names);
  }
  groupSchemaAgreement GroupSchemaAgreement(int64_t, int64_t) override { return {}; }
  groupSchemaDrift GroupSchemaDrift() override { return {}; }
  // With an empty result schema.groups ends at its "no ads sampled" reply, before it would ask for
  // the drift.
  db::GroupSchemaInfo GroupSchemas(int64_t, int64_t) override { return {}; }
  bool ReschemaScan(int64_t sample, int64_t topN) override { return t_.ReschemaScan(sample, topN); }
  std::pair<std::vector<db::SchemaFieldFit>, int64_t> SchemaFit(int64_t sample) override {
    return t_.SchemaFit(sample);
  }
  std::vector<std::string> SchemaRequireAttrs() override { return t_.SchemaRequireAttrs(); }
  std::vector<db::SchemaRequireSkip> SchemaRequireSkipped() override { return t_.SchemaRequireSkipped(); }
  schemaScanCounts SchemaScanInfo() override { return countsOf(t_.SchemaScanInfo()); }

 private:
  db::ArchiveTable& t_;
};

// The optional sample size and k of the group actions; name prefixes the
// refusals.
struct sampleK {
  int64_t sample = kAdminDefaultSample;
  // Passed on as 0 when the argument is absent; nothing here replaces it with a default.
  int64_t k = 0;
};
base::Result<sampleK> parseSampleK(std::string_view name, const ArgList& args) {
  sampleK out;
  if (!args.empty()) {
    auto v = parseIntArg(args[0]);
    if (!v) return std::unexpected(base::Errorf("{} <sampleMax> must be an integer", name));
    out.sample = *v;
  }
  if (args.size() > 1) {
    auto v = parseIntArg(args[1]);
    if (!v) return std::unexpected(base::Errorf("{} <sampleMax> <k>: k must be an integer", name));
    out.k = *v;
  }
  // Checked last, so "abc 2 3" is refused for its first argument and not for the count.
  if (args.size() > 2) return std::unexpected(base::Errorf("{} takes at most <sampleMax> <k>", name));
  return out;
}

}  // namespace

// The returned adapter keeps a reference to t and must not be used after the table is gone.
std::unique_ptr<schemaScanTable> schemaTableOf(db::DB& t) { return std::make_unique<dbSchemaTable>(t); }
std::unique_ptr<schemaScanTable> schemaTableOf(db::ArchiveTable& t) { return std::make_unique<archiveSchemaTable>(t); }

// Accepts a decimal integer with at most one sign and nothing around it, over the full int64_t
// range. Anything else gives nullopt: empty text, a sign alone, spaces, "12x" or a value that does
// not fit.
std::optional<int64_t> parseIntArg(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  // Parsing into an unsigned type makes from_chars reject a second sign, so "+-5" fails here.
  // Values beyond 64 bits are reported through ec.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // The end pointer must reach the end of the text; otherwise "12x" would pass as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg && mag > kMax) return std::nullopt;
  // The negative side reaches one further: 9223372036854775808 is valid only with a minus sign.
  if (neg && mag > kMax + 1) return std::nullopt;
  // Negated while still unsigned, because the magnitude of the smallest int64_t has no positive
  // int64_t counterpart. The wrapped value converts to the right negative number.
  if (neg) return static_cast<int64_t>(0 - mag);
  return static_cast<int64_t>(mag);
}

// Starts at the largest unit that is not zero and prints every smaller one: 3725 gives "1h2m5s",
// 3600 gives "1h0m0s", 59 gives "59s" and -90 gives "-1m30s".
std::string durationText(int64_t seconds) {
  std::string out;
  uint64_t s = static_cast<uint64_t>(seconds);
  if (seconds < 0) {
    out = "-";
    // Unsigned wrap-around gives the magnitude even for the smallest int64_t, where negating the
    // signed value would overflow.
    s = 0 - s;
  }
  const uint64_t h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  if (h > 0) return out + fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return out + fmt::format("{}m{}s", m, sec);
  return out + fmt::format("{}s", sec);
}

std::string joinNames(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

base::Result<std::string> schemaFitAction(schemaScanTable& t, const ArgList& args) {
  int64_t sample = kAdminDefaultSample;
  if (args.size() > 1) return fail("schema.fit takes at most <sampleMax>");
  if (args.size() == 1) {
    auto v = parseIntArg(args[0]);
    if (!v) return fail("schema.fit <sampleMax> must be an integer");
    sample = *v;
  }
  auto [fields, sampled] = t.SchemaFit(sample);
  // A successful reply in plain text, so a caller that expects JSON from schema.fit has to allow
  // for it.
  if (fields.empty()) return std::string("columnar accelerator not enabled: no schema to measure");
  nlohmann::ordered_json j;
  j["sampled"] = sampled;
  auto list = nlohmann::ordered_json::array();
  for (const auto& f : fields) {
    nlohmann::ordered_json e;
    e["name"] = f.Name;
    e["kind"] = f.Kind;
    // Zero widths and a false hot flag are left out, so readers must take a missing key as 0 or
    // false. The escaped and missing counters are written even when zero.
    if (f.Width != 0) e["width"] = f.Width;
    if (f.Hot) e["hot"] = true;
    e["escaped"] = f.Escaped;
    e["missing"] = f.Missing;
    list.push_back(std::move(e));
  }
  j["fields"] = std::move(list);
  return compactJSON(j);
}

// Takes either no arguments or both. Without arguments topN is the configured value if positive,
// otherwise the built-in default; an explicit topN overrides both and is passed on without a range
// check.
base::Result<std::string> schemaRebuildAction(schemaScanTable& t, const ArgList& args, int64_t configuredTopN) {
  int64_t sample = kAdminDefaultSample;
  int64_t topN = configuredTopN > 0 ? configuredTopN : kAdminDefaultTopN;
  if (args.size() == 2) {
    auto s = parseIntArg(args[0]);
    auto n = parseIntArg(args[1]);
    if (!s || !n) return fail("schema.rebuild arguments must be integers");
    sample = *s;
    topN = *n;
  } else if (!args.empty()) {
    // Reached with one argument or more than two; a lone sample size is refused rather than paired
    // with a default topN.
    return fail("schema.rebuild takes no arguments or <sampleMax> <topN>");
  }
  if (!t.ReschemaScan(sample, topN))
    return fail(
        "schema rebuild did not run: nothing to sample, or the accelerator is unavailable here (encryption at rest)");
  // Read after the rebuild, so the counts describe the new schema. Row-native segments are the
  // sealed ones that are not columnar: 10 sealed and 7 columnar print as 3.
  const schemaScanCounts c = t.SchemaScanInfo();
  return fmt::format(
      "schema rebuilt: {} field(s), {} hot, {}/{} sealed segments covered, {} still row-native, {} still on an "
      "earlier schema (maintenance converges them)",
      c.SchemaFields, c.HotFields, c.CoveredSegments, c.SealedSegments, c.SealedSegments - c.ColumnarSegments,
      c.StaleSegments);
}

// The bare action only reads the required set; the add and drop forms change it and answer with
// the set as it then stands.
base::Result<std::string> schemaRequireAction(schemaScanTable& t, std::string_view action, const ArgList& args) {
  if (action == "schema.require") {
    if (!args.empty()) return fail("schema.require takes no arguments (use schema.require.add / schema.require.drop)");
    nlohmann::ordered_json j;
    j["require"] = t.SchemaRequireAttrs();
    auto skipped = t.SchemaRequireSkipped();
    if (!skipped.empty()) {
      auto list = nlohmann::ordered_json::array();
      // Each inner pair starts with a string, so the JSON library builds an object with name and
      // reason here, not an array of arrays.
      for (const auto& s : skipped) list.push_back({{"name", s.Name}, {"reason", s.Reason}});
      j["skipped"] = std::move(list);
    }
    return compactJSON(j);
  }
  const bool add = action == "schema.require.add";
  // schemaAction passes on just the three known names, so this refusal is for callers that come
  // here directly.
  if (!add && action != "schema.require.drop") return fail("unknown schema.require action " + base::Quote(action));
  if (args.empty()) return fail(fmt::format("{} needs at least one attribute", action));
  auto changed = add ? t.AddSchemaRequireAttrs(args) : t.DropSchemaRequireAttrs(args);
  if (!changed) return std::unexpected(base::Error::Wrap(action, changed.error()));
  // Asked for again after the change, so the reply shows what the table now holds and not merely
  // the arguments.
  const std::string now = joinNames(t.SchemaRequireAttrs());
  // False is a success that altered nothing, and it gets the "unchanged" reply below.
  if (*changed)
    return fmt::format(
        "required schema attributes: {} (the next maintenance pass adopts the re-derived schema and converges the "
        "sealed segments onto it a budget at a time; schema.rebuild adopts it now)",
        now);
  return "required schema attributes unchanged: " + now;
}

// Reports in three parts: the coverage of the base schema, a table of candidate groups, and how
// far the groups have drifted between derivations. The first two come from a single GroupSchemas
// call, so their figures belong to the same sample.
base::Result<std::string> schemaGroupsAction(schemaScanTable& t, const ArgList& args) {
  VELMAR_ASSIGN_OR_RETURN(sampleK a, parseSampleK("schema.groups", args));
  const db::GroupSchemaInfo info = t.GroupSchemas(a.sample, a.k);
  if (info.Sampled == 0) return std::string("no ads sampled; nothing to derive");
  // Sampled ads without any attributes would make this a division by zero; coverage is then given
  // as 0.
  const double base = info.TotalCells > 0 ? static_cast<double>(info.BaseCells) / static_cast<double>(info.TotalCells)
                                          : 0.0;
  std::string out = fmt::format("sampled {} ad(s); base schema {} field(s) covering {:.1f}% of attribute occurrences\n",
                                info.Sampled, info.BaseFields, 100 * base);
  if (info.Groups.empty()) {
    out += "no candidate groups: every attribute outside the base schema is either\n";
    out += "unique to one ad or shares no presence pattern with another\n";
    return out;
  }
  // The header widths include the percent sign of the rows: 7 here matches 6.1f plus "%" below.
  // Change both formats together or the columns shift.
  out += fmt::format("  {:<4} {:>6} {:>7} {:>7} {:>8} {:>9}  {}\n", "grp", "attrs", "in", "none", "partial", "coverage",
                     "members");
  // Accumulates shares of all attribute occurrences: a base of 0.6 with groups of 0.2 and 0.1
  // prints as 90.0%.
  double cover = base;
  int n = 0;
  for (const auto& g : info.Groups) {
    out += fmt::format("  {:<4} {:>6} {:6.1f}% {:6.1f}% {:7.2f}% {:8.1f}%  {}\n", ++n, g.Attrs.size(), 100 * g.InFrac,
                       100 * g.NoneFrac, 100 * g.PartialFrac, 100 * g.CellsFrac, joinNames(g.Attrs));
    cover += g.CellsFrac;
  }
  out += fmt::format("base + {} group(s) would cover {:.1f}% of attribute occurrences\n", info.Groups.size(),
                     100 * cover);
  out += "  in = holds every member (storable columnar); none = holds no member (its columns are\n";
  out += "  provably undefined, so a query confined to them can skip the ad); partial = holds some,\n";
  out += "  which needs a row decode. partial is 0 at derivation, so any growth is drift.\n";
  const groupSchemaDrift d = t.GroupSchemaDrift();
  // Drift is a comparison between derivations, so it takes at least two.
  if (d.Derivations < 2) {
    out += "drift: only one derivation retained; run this again later to see whether the groups hold\n";
  } else {
    int64_t span = 0;
    // If the difference of the two timestamps overflows, the span is printed as "0s". A last time
    // earlier than the first is not an overflow and prints with a minus sign.
    if (__builtin_sub_overflow(d.LastUnix, d.FirstUnix, &span)) span = 0;
    out += fmt::format(
        "drift: {} derivations over {}; {} of the first {} group(s) still present; worst partial {:.2f}%\n",
        d.Derivations, durationText(span), d.Retained, d.OfFirst, 100 * d.MaxPartialFrac);
  }
  return out;
}

// Shows for each group the share of sealed segments whose own derivation finds it again.
// GroupSchemas is called just for the member names, with the same sample and k as the agreement,
// so that index i can stand for the same group in both.
base::Result<std::string> schemaGroupsAgreeAction(schemaScanTable& t, const ArgList& args) {
  VELMAR_ASSIGN_OR_RETURN(sampleK a, parseSampleK("schema.groups.agree", args));
  const db::GroupSchemaInfo info = t.GroupSchemas(a.sample, a.k);
  const groupSchemaAgreement agree = t.GroupSchemaAgreement(a.sample, a.k);
  if (agree.Segments == 0) return std::string("no sealed segments to compare against");
  std::string out = fmt::format("re-derived over {} sealed segment(s):\n", agree.Segments);
  for (size_t i = 0; i < agree.Fracs.size(); ++i) {
    // The two lists come from separate calls and may differ in length; a fraction without a
    // matching group is printed with no members.
    const std::string members = i < info.Groups.size() ? joinNames(info.Groups[i].Attrs) : std::string();
    out += fmt::format("  group {}: reproduced in {:5.1f}% of segments  {}\n", i + 1, 100 * agree.Fracs[i], members);
  }
  out += "  a group reproduced in few segments is a sampling artifact, not a property of the\n";
  out += "  data, and a schema pointer spent on it would buy coverage in some segments only\n";
  return out;
}

// An empty optional means the name is no schema action, which lets the caller tell it from an
// action that ran and failed: that one is a filled optional holding an error. configuredTopN
// matters to schema.rebuild alone.
std::optional<base::Result<std::string>> schemaAction(schemaScanTable& t, std::string_view action,
                                                      const ArgList& args, int64_t configuredTopN) {
  if (action == "schema.fit") return schemaFitAction(t, args);
  if (action == "schema.rebuild") return schemaRebuildAction(t, args, configuredTopN);
  if (action == "schema.require" || action == "schema.require.add" || action == "schema.require.drop")
    return schemaRequireAction(t, action, args);
  if (action == "schema.groups") return schemaGroupsAction(t, args);
  if (action == "schema.groups.agree") return schemaGroupsAgreeAction(t, args);
  return std::nullopt;
}

}  // namespace rovel::dbrpc
