/*
 * Turns the diagnostics and query plans of the table layer into JSON text, and such text back into
 * structs. Going out, common gathers one Diagnostics from a table or, through archiveView, from an
 * archive; its callers add what belongs to one kind, and ToJSON writes the result. Coming in,
 * parseObject checks the outer shape, then the read functions fill a struct through one Reader,
 * whose ok flag is looked at once, at the end. The key strings tie the two halves together, so a
 * key changed in a writer must change in its reader too.
 */
#include "rovel/dbrpc/server/diag.h"

#include <charconv>
#include <chrono>

#include "rovel/db/archive.h"
#include "rovel/dbrpc/diag_json.h"
#include "rovel/dbrpc/server/query_stats.h"

namespace rovel::dbrpc {

namespace {

using jsonw::Writer;

// The sample sizes of the codec report and the index suggestions.
constexpr int64_t kDiagSample = 2000;

// Copies the table layer's struct into the report's own type of the same name, so the JSON code
// depends on the report types alone. It shares its name with the public fromTable for query plans,
// which matters for name look-up further down.
SchemaScanInfo fromTable(const db::SchemaScanInfo& s) {
  SchemaScanInfo o;
  o.Enabled = s.Enabled;
  o.HotFields = s.HotFields;
  o.SealedSegments = s.SealedSegments;
  o.CoveredSegments = s.CoveredSegments;
  o.ColumnarSegments = s.ColumnarSegments;
  o.StaleSegments = s.StaleSegments;
  o.SchemaFields = s.SchemaFields;
  // Filled by position: the order in the braces must follow the declaration order of
  // SchemaScanField. Two neighbours of the same type, such as the flags Unsigned, Hot and
  // Required, would swap without a compile error.
  for (const auto& f : s.Schema) o.Schema.push_back({f.Name, f.Kind, f.Width, f.Unsigned, f.Hot, f.Required});
  for (const auto& c : s.BaseChanges) {
    BaseSchemaChange b;
    b.Unix = c.Unix;
    b.Reason = c.Reason;
    b.Added = c.Added;
    b.Removed = c.Removed;
    b.Changed = c.Changed;
    b.HotAdded = c.HotAdded;
    b.HotRemoved = c.HotRemoved;
    o.BaseChanges.push_back(std::move(b));
  }
  o.Require = s.Require;
  for (const auto& r : s.RequireSkipped) o.RequireSkipped.push_back({r.Name, r.Reason});
  return o;
}

// What both table kinds answer, in the order the report asks for it.
template <typename T>
Diagnostics common(T& t, bool detail) {
  // T is bound by method names alone, with no common base class: db::DB and archiveView both fit.
  // A new call on t here therefore needs a matching method in archiveView as well.
  Diagnostics d;
  std::tie(d.CategoricalIndexes, d.ValueIndexes) = t.IndexedAttrs();
  // Has to come before the Len step, which overwrites Ads in the struct assigned here. archiveView
  // has no Len, so an archive keeps the Ads count of its Stats.
  d.Stats = t.Stats();
  // The report counts the rows a user sees: a table's own bookkeeping
  // (idempotency markers and other system records) stays out of it.
  if constexpr (requires { t.Len(); }) d.Stats.Ads = t.Len();
  d.OpStats = t.OpStats();
  d.Hot = t.HotAttrs();
  d.TextIndexes = t.TextIndexes();
  d.Codec = t.CodecStats(kDiagSample);
  d.EncryptionEnabled = t.EncryptionEnabled();
  d.EncryptedAttrs = t.EncryptedAttrNames();
  d.SchemaScan = fromTable(t.SchemaScanInfo());
  {
    // Read once into a local so that the seven values come from a single call. The braces again go
    // by position, and most of the values are plain numbers that could change places unnoticed.
    const db::GroupSchemaDrift g = t.GroupSchemaDrift();
    d.GroupDrift = {g.Derivations, g.CommittedChanges, g.FirstUnix, g.LastUnix, g.Retained, g.OfFirst,
                    g.MaxPartialFrac};
  }
  for (const auto& c : t.GroupSchemaChanges()) {
    GroupSchemaChange g;
    g.Unix = c.Unix;
    g.Reason = c.Reason;
    d.GroupChanges.push_back(std::move(g));
  }
  d.Detail = detail;
  // The per-index sizes, the sampled index suggestions and the full sidecar sizes are gathered
  // only on request. Without detail, IndexSizes and Suggestions keep their defaults, and Detail in
  // the report tells a reader that they were not asked for.
  if (detail) {
    d.IndexSizes = t.IndexSizes();
    for (const auto& s : t.SuggestIndexes(kDiagSample)) {
      d.Suggestions.push_back({s.Attr, s.Kind, s.QueriesEq, s.QueriesRange, s.SampledPresent, s.StringFrac,
                               s.NumericFrac, s.DistinctValues, s.Capped});
    }
    d.SidecarSizes = t.SidecarSizes();
  } else {
    // The short form fills two of the four sidecar numbers; MPHBytes and BloomBytes stay at their
    // defaults.
    std::tie(d.SidecarSizes.Segments, d.SidecarSizes.MappedBytes) = t.SidecarBytes();
  }
  // The flag in the pair says whether there is an agreement at all. When it is false the optional
  // stays empty, and ToJSON then leaves out the whole groupAgreement member instead of writing
  // zeros.
  if (auto [a, ok] = t.GroupSchemaLastAgreement(); ok) {
    GroupSchemaLastAgreement g;
    g.Unix = a.Unix;
    g.Segments = a.Segments;
    for (const auto& e : a.Groups) g.Groups.push_back({e.Attrs, e.Frac});
    d.GroupAgreement = std::move(g);
  }
  // The pair holds the stale count first and the sealed count second; both are integers, so a swap
  // would compile.
  std::tie(d.StaleIndexSegments, d.SealedSegments) = t.StaleIndexSegments();
  return d;
}

// An archive as the report reads it. Its type profiles and group-schema
// drift are not reported yet, so those parts answer as a table without them.
struct archiveView {
  // A reference that the view does not own, so the view must not outlive the archive;
  // archiveDiagJSON keeps it on the stack for one call. As constness does not pass through a
  // reference, the const methods below can also call non-const ones on the archive.
  db::ArchiveTable& a;
  std::pair<NameList, NameList> IndexedAttrs() const { return a.IndexedAttrs(); }
  collections::Stats Stats() const { return a.Stats(); }
  db::OpStats OpStats() const { return a.OpStats(); }
  NameList HotAttrs() const { return a.HotAttrs(); }
  std::vector<NameList> TextIndexes() const { return a.TextIndexes(); }
  collections::CodecStats CodecStats(int64_t sample) const { return a.CodecStats(sample); }
  bool EncryptionEnabled() const { return a.EncryptionEnabled(); }
  NameList EncryptedAttrNames() const { return a.EncryptedAttrNames(); }
  db::SchemaScanInfo SchemaScanInfo() const { return a.SchemaScanInfo(); }
  // An empty drift, so the report of an archive still has a groupDrift object, filled with default
  // values.
  db::GroupSchemaDrift GroupSchemaDrift() const { return {}; }
  std::vector<db::GroupSchemaChange> GroupSchemaChanges() const { return {}; }
  // The false is what counts: common then ignores the first half of the pair and leaves
  // GroupAgreement unset.
  std::pair<db::GroupSchemaLastAgreement, bool> GroupSchemaLastAgreement() const { return {{}, false}; }
  db::IndexSizes IndexSizes() const { return a.IndexSizes(); }
  std::vector<db::IndexSuggestion> SuggestIndexes(int64_t sample) const { return a.SuggestIndexes(sample); }
  db::SidecarSizes SidecarSizes() const { return a.SidecarSizes(); }
  std::pair<int64_t, int64_t> SidecarBytes() const { return a.SidecarBytes(); }
  std::pair<int64_t, int64_t> StaleIndexSegments() const { return a.StaleIndexSegments(); }
};

// Seconds as a real number, with the fraction kept: a duration of 1500 ms gives 1.5, where a cast
// to whole seconds would give 1.
double seconds(collections::Duration d) { return std::chrono::duration<double>(d).count(); }

// A list written element by element, null when empty.
template <typename T, typename F>
void listJSON(Writer& w, const std::vector<T>& v, F each) {
  // Empty and missing are different here: the key has already been written by the caller, so some
  // value must follow it, and null is that value. The reading side goes through Reader::list for
  // the same members.
  if (v.empty()) {
    w.null();
    return;
  }
  w.openList();
  for (const auto& e : v) each(e);
  w.closeList();
}

// hasSelectivity is written in any case because a selectivity of 0 is left out. A probe with a
// known selectivity of 0 thus reads as hasSelectivity true without a selectivity member, while an
// unknown one has hasSelectivity false.
void probesJSON(Writer& w, const std::vector<collections::ProbeExplain>& probes) {
  listJSON(w, probes, [&](const collections::ProbeExplain& p) {
    w.open().key("attr").str(p.Attr).key("op").str(p.Op).key("indexed").boolean(p.Indexed);
    if (!p.Kind.empty()) w.key("kind").str(p.Kind);
    w.key("hasSelectivity").boolean(p.HasSelectivity);
    if (p.Selectivity != 0) w.key("selectivity").real(p.Selectivity);
    if (p.EstCandidates != 0) w.key("estCandidates").i64(p.EstCandidates);
    if (p.Coalesced) w.key("coalesced").boolean(true);
    w.close();
  });
}

// These keys start with a capital, unlike most of the report. decodeDiagnostics looks them up in
// the same spelling, so making the case uniform on one side alone would lose the values.
void statsJSON(Writer& w, const collections::Stats& s) {
  w.open()
      .key("Ads").i64(s.Ads)
      .key("Segments").i64(s.Segments)
      .key("ArenaBytes").i64(s.ArenaBytes)
      .key("UsedBytes").i64(s.UsedBytes)
      .key("DeadBytes").i64(s.DeadBytes)
      .close();
}

// Writes one value and no key of its own. Callers pass w.key("indexSizes"), which writes the key
// and hands back the same writer; the other helpers that write a member's value are used in this
// way too.
void indexSizesJSON(Writer& w, const db::IndexSizes& s) {
  w.open().key("perIndex");
  listJSON(w, s.PerIndex, [&](const db::IndexSize& i) {
    w.open()
        .key("attr").str(i.Attr)
        .key("kind").str(i.Kind)
        .key("bytes").i64(i.Bytes)
        .key("sketchBytes").i64(i.SketchBytes)
        .key("auto").boolean(i.Auto)
        .key("frac").real(i.Frac)
        .close();
  });
  w.key("totalBytes").i64(s.TotalBytes)
      .key("totalSketchBytes").i64(s.TotalSketchBytes)
      .key("dataBytes").i64(s.DataBytes)
      .key("frac").real(s.Frac)
      .close();
}

// Runs for a report without detail as well; the vector is empty then and the member reads null.
void suggestionsJSON(Writer& w, const std::vector<IndexSuggestion>& v) {
  listJSON(w, v, [&](const IndexSuggestion& s) {
    w.open()
        .key("Attr").str(s.Attr)
        .key("Kind").str(s.Kind)
        .key("QueriesEq").i64(s.QueriesEq)
        .key("QueriesRange").i64(s.QueriesRange)
        .key("SampledPresent").i64(s.SampledPresent)
        .key("StringFrac").real(s.StringFrac)
        .key("NumericFrac").real(s.NumericFrac)
        .key("DistinctValues").i64(s.DistinctValues)
        .key("Capped").boolean(s.Capped)
        .close();
  });
}

// Only diagJSON fills this list, for a table and with detail on, so the report of an archive
// carries null here.
void dropsJSON(Writer& w, const std::vector<DropSuggestion>& v) {
  listJSON(w, v, [&](const DropSuggestion& s) {
    w.open()
        .key("Attr").str(s.Attr)
        .key("Kind").str(s.Kind)
        .key("Reason").str(s.Reason)
        .key("QueriesEq").i64(s.QueriesEq)
        .key("QueriesRange").i64(s.QueriesRange)
        .key("SampledPresent").i64(s.SampledPresent)
        .key("DistinctValues").i64(s.DistinctValues)
        .key("Capped").boolean(s.Capped)
        .close();
  });
}

// Members omitted when empty or zero.
void optNames(Writer& w, const char* k, const NameList& v) {
  // The key goes out together with its value or not at all, so an absent member and an empty list
  // mean the same to a reader.
  if (!v.empty()) w.key(k).names(v);
}
// Zero is the one value dropped; a negative number is still written. Suited to members for which a
// reader may take absence as 0, and not to one where a measured 0 must be told from an unknown
// value.
void optI64(Writer& w, const char* k, int64_t v) {
  if (v != 0) w.key(k).i64(v);
}

// An empty vector gives [] here, not null as listJSON does. The schema member is guarded by its
// caller, but the fields of a group are written without a guard and so appear even when there are
// none.
void fieldsJSON(Writer& w, const std::vector<SchemaScanField>& v) {
  w.openList();
  for (const auto& f : v) {
    w.open().key("name").str(f.Name).key("kind").str(f.Kind);
    optI64(w, "width", f.Width);
    if (f.Unsigned) w.key("unsigned").boolean(true);
    if (f.Hot) w.key("hot").boolean(true);
    if (f.Required) w.key("required").boolean(true);
    w.close();
  }
  w.closeList();
}

// enabled is the one member written in every case. When all else is empty or zero the result is
// just {"enabled":false} or {"enabled":true}, and readSchemaScan then has nothing else to fill in.
void schemaScanJSON(Writer& w, const SchemaScanInfo& s) {
  w.open().key("enabled").boolean(s.Enabled);
  optNames(w, "hotFields", s.HotFields);
  optI64(w, "schemaFields", s.SchemaFields);
  optI64(w, "sealedSegments", s.SealedSegments);
  optI64(w, "coveredSegments", s.CoveredSegments);
  optI64(w, "columnarSegments", s.ColumnarSegments);
  optI64(w, "staleSegments", s.StaleSegments);
  if (!s.BaseChanges.empty()) {
    w.key("baseChanges").openList();
    for (const auto& c : s.BaseChanges) {
      // unix, reason and fields are written for each change, while the five difference lists
      // appear only when they hold names.
      w.open().key("unix").i64(c.Unix).key("reason").str(c.Reason).key("fields").names(c.Fields);
      optNames(w, "added", c.Added);
      optNames(w, "removed", c.Removed);
      optNames(w, "changed", c.Changed);
      optNames(w, "hotAdded", c.HotAdded);
      optNames(w, "hotRemoved", c.HotRemoved);
      w.close();
    }
    w.closeList();
  }
  optI64(w, "groupSchemas", s.GroupSchemas);
  optI64(w, "groupSchemaFields", s.GroupSchemaFields);
  // key returns the writer, so the key is written as the argument is evaluated, before fieldsJSON
  // opens its list. The guard stands outside because the helper would write [] for an empty
  // schema.
  if (!s.Schema.empty()) fieldsJSON(w.key("schema"), s.Schema);
  if (!s.Groups.empty()) {
    w.key("groups").openList();
    for (const auto& g : s.Groups) {
      w.open().key("fields");
      fieldsJSON(w, g.Fields);
      w.close();
    }
    w.closeList();
  }
  optNames(w, "require", s.Require);
  if (!s.RequireSkipped.empty()) {
    w.key("requireSkipped").openList();
    for (const auto& r : s.RequireSkipped) w.open().key("name").str(r.Name).key("reason").str(r.Reason).close();
    w.closeList();
  }
  optI64(w, "heldSectionSegments", s.HeldSectionSegments);
  optI64(w, "heldSectionBytes", s.HeldSectionBytes);
  optI64(w, "heldScanSegments", s.HeldScanSegments);
  optI64(w, "heldScansBuilt", s.HeldScansBuilt);
  optI64(w, "heldScanBytes", s.HeldScanBytes);
  w.close();
}

// The two times are dropped when zero, which keeps a drift without recorded changes from showing a
// date in 1970. The counts and the fraction are written even at zero.
void driftJSON(Writer& w, const GroupSchemaDrift& g) {
  w.open().key("derivations").i64(g.Derivations).key("committedChanges").i64(g.CommittedChanges);
  optI64(w, "firstUnix", g.FirstUnix);
  optI64(w, "lastUnix", g.LastUnix);
  w.key("retained").i64(g.Retained).key("ofFirst").i64(g.OfFirst).key("maxPartialFrac").real(g.MaxPartialFrac);
  w.close();
}

// Has no case for an empty vector; ToJSON calls it only when there are changes.
void changesJSON(Writer& w, const std::vector<GroupSchemaChange>& v) {
  w.openList();
  for (const auto& c : v) {
    w.open().key("unix").i64(c.Unix).key("reason").str(c.Reason);
    if (!c.Added.empty()) w.key("added").nameLists(c.Added);
    if (!c.Removed.empty()) w.key("removed").nameLists(c.Removed);
    if (!c.Changed.empty()) {
      w.key("changed").openList();
      // before and after are both written even when empty. The two difference lists are optional,
      // and a reader that finds neither can still compare before with after.
      for (const auto& d : c.Changed) {
        w.open().key("before").names(d.Before).key("after").names(d.After);
        optNames(w, "added", d.Added);
        optNames(w, "removed", d.Removed);
        w.close();
      }
      w.closeList();
    }
    w.close();
  }
  w.closeList();
}

void agreementJSON(Writer& w, const GroupSchemaLastAgreement& a) {
  w.open().key("unix").i64(a.Unix).key("segments").i64(a.Segments);
  if (!a.Groups.empty()) {
    w.key("groups").openList();
    for (const auto& g : a.Groups) w.open().key("attrs").names(g.Attrs).key("frac").real(g.Frac).close();
    w.closeList();
  }
  w.close();
}

// Every limit is written, zeros and empty names included, so a reader sees the whole policy.
// Whether there is one at all is shown by the presence of the retention member. MaxAge and MinAge
// are in seconds, converted by archiveDiagJSON.
void retentionJSON(Writer& w, const Retention& r) {
  w.open()
      .key("MaxSegments").i64(r.MaxSegments)
      .key("MaxBytes").i64(r.MaxBytes)
      .key("MaxAgeAttr").str(r.MaxAgeAttr)
      .key("MaxAge").real(r.MaxAge)
      .key("MinAgeAttr").str(r.MinAgeAttr)
      .key("MinAge").real(r.MinAge)
      .key("EvictByAttr").str(r.EvictByAttr)
      .key("TargetBytes").i64(r.TargetBytes)
      .close();
}

void sidecarJSON(Writer& w, const db::SidecarSizes& s) {
  w.open()
      .key("segments").i64(s.Segments)
      .key("mappedBytes").i64(s.MappedBytes)
      .key("mphBytes").i64(s.MPHBytes)
      .key("bloomBytes").i64(s.BloomBytes)
      .close();
}

// ---- decoding ----

using jsonw::json;
using jsonw::Reader;

base::Result<json> parseObject(std::string_view what, std::string_view text) {
  // The false turns exceptions off, so malformed text gives a discarded value instead of a throw.
  // That check has to come first: a discarded value is not an object either, and would otherwise
  // be reported with the wrong message. The text [1] parses but is refused by the second check.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(base::Error::New(std::string(what) + ": invalid JSON"));
  if (!j.is_object()) return std::unexpected(base::Error::New(std::string(what) + ": not a JSON object"));
  return j;
}

// The key probes is fixed inside, so o is the object that holds the list. The same function serves
// the top level of a plan and each of its groups.
void readProbes(Reader& rd, const json& o, std::vector<collections::ProbeExplain>& out) {
  rd.list(o, "probes", [&](const json& e) {
    collections::ProbeExplain p;
    rd.str(e, "attr", p.Attr);
    rd.str(e, "op", p.Op);
    rd.boolean(e, "indexed", p.Indexed);
    rd.str(e, "kind", p.Kind);
    rd.boolean(e, "hasSelectivity", p.HasSelectivity);
    rd.real(e, "selectivity", p.Selectivity);
    rd.i64(e, "estCandidates", p.EstCandidates);
    rd.boolean(e, "coalesced", p.Coalesced);
    out.push_back(std::move(p));
  });
}

void readOpStat(Reader& rd, const json& o, std::string_view k, collections::OpStat& s) {
  const json* m = rd.object(o, k);
  // Without the object, s keeps its default values; the caller's loop goes on with the next
  // operation.
  if (!m) return;
  rd.i64(*m, "count", s.Count);
  rd.i64(*m, "nanos", s.Nanos);
  rd.i64(*m, "maxNanos", s.MaxNanos);
  const json* b = jsonw::member(*m, "buckets");
  // A missing or null bucket list is accepted as no buckets; any other value that is not an array
  // marks the whole document as bad.
  if (!b || b->is_null()) return;
  if (!b->is_array()) {
    rd.ok = false;
    return;
  }
  for (const auto& e : *b) {
    // Strict about the kind of number: 3 is taken, but 3.0 parses as a floating-point value and is
    // refused. Buckets read before the bad element stay in s, which does no harm since the caller
    // drops the struct once ok is false.
    if (!e.is_number_integer()) {
      rd.ok = false;
      return;
    }
    // Appends, so s.Buckets must be empty on entry; decodeDiagnostics passes fields of a struct it
    // has just made.
    s.Buckets.push_back(e.get<int64_t>());
  }
}

// Reads what fieldsJSON writes. width and the three flags are left out by the writer when zero or
// false, so f relies on its defaults for them.
void readFields(Reader& rd, const json& o, std::string_view k, std::vector<SchemaScanField>& out) {
  rd.list(o, k, [&](const json& e) {
    SchemaScanField f;
    rd.str(e, "name", f.Name);
    rd.str(e, "kind", f.Kind);
    rd.i64(e, "width", f.Width);
    rd.boolean(e, "unsigned", f.Unsigned);
    rd.boolean(e, "hot", f.Hot);
    rd.boolean(e, "required", f.Required);
    out.push_back(std::move(f));
  });
}

// Counterpart of schemaScanJSON. Nearly all of these members may be absent, so o should come in
// fresh: a value already in it would remain where the text has no member.
void readSchemaScan(Reader& rd, const json& s, SchemaScanInfo& o) {
  rd.boolean(s, "enabled", o.Enabled);
  rd.names(s, "hotFields", o.HotFields);
  rd.i64(s, "schemaFields", o.SchemaFields);
  rd.i64(s, "sealedSegments", o.SealedSegments);
  rd.i64(s, "coveredSegments", o.CoveredSegments);
  rd.i64(s, "columnarSegments", o.ColumnarSegments);
  rd.i64(s, "staleSegments", o.StaleSegments);
  rd.list(s, "baseChanges", [&](const json& e) {
    BaseSchemaChange c;
    rd.i64(e, "unix", c.Unix);
    rd.str(e, "reason", c.Reason);
    rd.names(e, "fields", c.Fields);
    rd.names(e, "added", c.Added);
    rd.names(e, "removed", c.Removed);
    rd.names(e, "changed", c.Changed);
    rd.names(e, "hotAdded", c.HotAdded);
    rd.names(e, "hotRemoved", c.HotRemoved);
    o.BaseChanges.push_back(std::move(c));
  });
  rd.i64(s, "groupSchemas", o.GroupSchemas);
  rd.i64(s, "groupSchemaFields", o.GroupSchemaFields);
  readFields(rd, s, "schema", o.Schema);
  rd.list(s, "groups", [&](const json& e) {
    SchemaScanGroup g;
    // The nested list uses the same rd, so a wrong type inside a group's fields reaches the one
    // check that the outermost decoder makes.
    readFields(rd, e, "fields", g.Fields);
    o.Groups.push_back(std::move(g));
  });
  rd.names(s, "require", o.Require);
  rd.list(s, "requireSkipped", [&](const json& e) {
    SchemaRequireSkip k;
    rd.str(e, "name", k.Name);
    rd.str(e, "reason", k.Reason);
    o.RequireSkipped.push_back(std::move(k));
  });
  rd.i64(s, "heldSectionSegments", o.HeldSectionSegments);
  rd.i64(s, "heldSectionBytes", o.HeldSectionBytes);
  rd.i64(s, "heldScanSegments", o.HeldScanSegments);
  rd.i64(s, "heldScansBuilt", o.HeldScansBuilt);
  rd.i64(s, "heldScanBytes", o.HeldScanBytes);
}

void readCodec(Reader& rd, const json& c, collections::CodecStats& o) {
  rd.str(c, "codec", o.Codec);
  rd.i64(c, "dictBytes", o.DictBytes);
  std::string when;
  rd.str(c, "lastRetrain", when);
  // Empty covers both a missing member and one without a time; LastRetrain then keeps its default.
  // Text that is present but is not a valid time fails the whole document.
  if (!when.empty()) {
    auto t = parseReportTime(when);
    if (!t) {
      rd.ok = false;
    } else if (t->time_since_epoch().count() != 0) {
      // Stored as nanoseconds since the Unix epoch, whatever the tick of the parsed time: one
      // second after the epoch becomes 1000000000. A time of exactly the epoch never gets here,
      // because the test above treats a zero count as no retrain.
      o.LastRetrain = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
    }
  }
  rd.i64(c, "sampleRecords", o.SampleRecords);
  rd.i64(c, "compressedBytes", o.CompressedBytes);
  rd.i64(c, "uncompressedBytes", o.UncompressedBytes);
  rd.real(c, "ratio", o.Ratio);
}

void readGroupChanges(Reader& rd, const json& j, std::vector<GroupSchemaChange>& out) {
  rd.list(j, "groupChanges", [&](const json& e) {
    GroupSchemaChange c;
    rd.i64(e, "unix", c.Unix);
    rd.str(e, "reason", c.Reason);
    rd.nameLists(e, "added", c.Added);
    rd.nameLists(e, "removed", c.Removed);
    // A list inside a list: d is built for each delta and moved into c, and c is moved into out
    // only after all its members are read.
    rd.list(e, "changed", [&](const json& x) {
      GroupSchemaDelta d;
      rd.names(x, "before", d.Before);
      rd.names(x, "after", d.After);
      rd.names(x, "added", d.Added);
      rd.names(x, "removed", d.Removed);
      c.Changed.push_back(std::move(d));
    });
    out.push_back(std::move(c));
  });
}

}  // namespace

// The overload for query plans, kept outside the unnamed namespace so that other code can use it.
// The probes are copied as they are, since both layers use the same probe type, but the groups
// have a type for each layer and are rebuilt one by one.
QueryExplain fromTable(const db::QueryExplain& e) {
  QueryExplain o;
  o.Native = e.Native;
  o.Probes = e.Probes;
  o.IndexUsable = e.IndexUsable;
  o.Plan = e.Plan;
  o.Parallelism = e.Parallelism;
  o.Shards = e.Shards;
  o.TotalAds = e.TotalAds;
  for (const auto& g : e.Groups) o.Groups.push_back(GroupExplain{g.Probes, g.IndexUsable, g.Unsatisfiable});
  o.EstCandidates = e.EstCandidates;
  o.EstVisited = e.EstVisited;
  o.IndexSegments = e.IndexSegments;
  o.IndexSkippedSegments = e.IndexSkippedSegments;
  o.UnindexedSegments = e.UnindexedSegments;
  o.CompositeSegments = e.CompositeSegments;
  o.CompositeIndex = e.CompositeIndex;
  o.ZonePrunedSegments = e.ZonePrunedSegments;
  o.Reason = e.Reason;
  o.CurrentTimeFolded = e.CurrentTimeFolded;
  o.CurrentTimeUnprovenSegments = e.CurrentTimeUnprovenSegments;
  return o;
}

Diagnostics diagCommon(const db::DB& d, bool detail) { return common(d, detail); }

// Adds the drop suggestions here and not in common, because common also runs on archiveView, which
// has no SuggestDrops. They cost a sample of kDiagSample rows, so they too wait for detail.
base::Result<std::string> diagJSON(const db::DB& d, bool detail) {
  Diagnostics rep = common(d, detail);
  if (detail) {
    for (const auto& s : d.SuggestDrops(kDiagSample)) {
      rep.DropSuggestions.push_back({s.Attr, s.Kind, s.Reason, s.QueriesEq, s.QueriesRange, s.SampledPresent,
                                     s.DistinctValues, s.Capped});
    }
  }
  return ToJSON(rep);
}

// An archive goes through the same common as a table, by way of the view. What only an archive
// has, namely retention, zone attributes and pending backfill, is then added from the archive
// itself, since the view does not forward it.
base::Result<std::string> archiveDiagJSON(db::ArchiveTable& a, bool detail) {
  archiveView v{a};
  Diagnostics rep = common(v, detail);
  rep.Archive = true;
  const collections::Retention r = a.Retention();
  // Filled by position, with both ages turned from durations into seconds. Setting the optional
  // even for a policy of zeros means that the report of an archive has a retention member.
  rep.Retention = Retention{r.MaxSegments, r.MaxBytes,    r.MaxAgeAttr,    seconds(r.MaxAge),
                            r.MinAgeAttr,  seconds(r.MinAge), r.EvictByAttr, r.TargetBytes};
  rep.ZoneAttrs = a.ZoneAttrs();
  std::tie(rep.BackfillPendingSegments, rep.BackfillPendingBytes) = a.IndexBackfillPending();
  return ToJSON(rep);
}

// Hands back the table layer's plan as it is; the public fromTable and ToJSON are the steps that
// make reply text of it.
base::Result<db::QueryExplain> archiveExplain(db::ArchiveTable& a, std::string_view constraint) {
  return a.Explain(constraint);
}

std::pair<std::vector<db::AttrTypeProfile>, std::int64_t> archiveAttrTypes(db::ArchiveTable& a,
                                                                           const db::AttrTypeOptions& opts) {
  return a.AttrTypeProfilesWith(opts);
}

// Writes members in a fixed order and in two styles: some appear in every report, even as zeros or
// null, and the rest only when they hold something. decodeDiagnostics looks members up by name, so
// it depends on neither the order nor on the optional ones being there.
std::string ToJSON(const Diagnostics& d) {
  Writer w;
  w.open().key("stats");
  statsJSON(w, d.Stats);
  // json takes text that is already JSON and puts it in as a nested value. With str the object
  // would arrive as one quoted string, and the decoder expects an object here.
  w.key("opStats").json(db::ToJSON(d.OpStats));
  w.key("hot").names(d.Hot);
  w.key("categoricalIndexes").names(d.CategoricalIndexes);
  w.key("valueIndexes").names(d.ValueIndexes);
  if (!d.TextIndexes.empty()) w.key("textIndexes").nameLists(d.TextIndexes);
  indexSizesJSON(w.key("indexSizes"), d.IndexSizes);
  w.key("codec").json(collections::ToJSON(d.Codec));
  suggestionsJSON(w.key("suggestions"), d.Suggestions);
  dropsJSON(w.key("dropSuggestions"), d.DropSuggestions);
  w.key("encryptionEnabled").boolean(d.EncryptionEnabled);
  optNames(w, "encryptedAttrs", d.EncryptedAttrs);
  schemaScanJSON(w.key("schemaScan"), d.SchemaScan);
  driftJSON(w.key("groupDrift"), d.GroupDrift);
  // Tested here because changesJSON would write an empty list; in this way a table without
  // changes, and an archive, have no groupChanges member.
  if (!d.GroupChanges.empty()) changesJSON(w.key("groupChanges"), d.GroupChanges);
  if (d.GroupAgreement) agreementJSON(w.key("groupAgreement"), *d.GroupAgreement);
  if (d.Archive) w.key("archive").boolean(true);
  if (d.Retention) retentionJSON(w.key("retention"), *d.Retention);
  sidecarJSON(w.key("sidecarSizes"), d.SidecarSizes);
  optNames(w, "zoneAttrs", d.ZoneAttrs);
  optI64(w, "sealedSegments", d.SealedSegments);
  optI64(w, "staleIndexSegments", d.StaleIndexSegments);
  optI64(w, "backfillPendingSegments", d.BackfillPendingSegments);
  optI64(w, "backfillPendingBytes", d.BackfillPendingBytes);
  // Needed to read the rest correctly: indexSizes and suggestions are written in either case, and
  // without this flag their zeros and null mean not measured.
  if (d.Detail) w.key("detail").boolean(true);
  w.close();
  return w.take();
}

// probes is null for a plan without any, through listJSON, whereas groups is left out altogether
// when empty. The text is used in two places: as a plan of its own, and nested as the read of one
// side of a join.
std::string ToJSON(const QueryExplain& e) {
  Writer w;
  w.open().key("native").boolean(e.Native).key("probes");
  probesJSON(w, e.Probes);
  w.key("indexUsable").i64(e.IndexUsable)
      .key("plan").str(e.Plan)
      .key("parallelism").i64(e.Parallelism)
      .key("shards").i64(e.Shards)
      .key("totalAds").i64(e.TotalAds);
  if (!e.Groups.empty()) {
    w.key("groups").openList();
    for (const auto& g : e.Groups) {
      w.open().key("probes");
      probesJSON(w, g.Probes);
      w.key("indexUsable").i64(g.IndexUsable).key("unsatisfiable").boolean(g.Unsatisfiable).close();
    }
    w.closeList();
  }
  // The estimates and segment counts are dropped at zero, so a reader cannot tell an estimate of 0
  // from one that was not made.
  optI64(w, "estCandidates", e.EstCandidates);
  optI64(w, "estVisited", e.EstVisited);
  optI64(w, "indexSegments", e.IndexSegments);
  optI64(w, "indexSkippedSegments", e.IndexSkippedSegments);
  optI64(w, "unindexedSegments", e.UnindexedSegments);
  optI64(w, "compositeSegments", e.CompositeSegments);
  if (!e.CompositeIndex.empty()) w.key("compositeIndex").str(e.CompositeIndex);
  optI64(w, "zonePrunedSegments", e.ZonePrunedSegments);
  if (!e.Reason.empty()) w.key("reason").str(e.Reason);
  if (e.CurrentTimeFolded) w.key("currentTimeFolded").boolean(true);
  optI64(w, "currentTimeUnprovenSegments", e.CurrentTimeUnprovenSegments);
  w.close();
  return w.take();
}

// Checks the outer shape first, then reads everything into d without stopping at a bad member, and
// decides at the end. A caller gets either the whole report or an error, never a half-filled
// struct.
base::Result<Diagnostics> decodeDiagnostics(std::string_view text) {
  VELMAR_ASSIGN_OR_RETURN(json j, parseObject("diagnostics", text));
  Diagnostics d;
  Reader rd;
  if (const json* s = rd.object(j, "stats")) {
    rd.i64(*s, "Ads", d.Stats.Ads);
    rd.i64(*s, "Segments", d.Stats.Segments);
    rd.i64(*s, "ArenaBytes", d.Stats.ArenaBytes);
    rd.i64(*s, "UsedBytes", d.Stats.UsedBytes);
    rd.i64(*s, "DeadBytes", d.Stats.DeadBytes);
  }
  if (const json* s = rd.object(j, "opStats")) {
    db::OpStats& o = d.OpStats;
    // Pairs each key with the field it fills, so the loop below can treat all operations alike.
    // The pointers lead into d.OpStats, which outlives the loop. An operation added to db::OpStats
    // needs a row here, or its numbers are dropped on reading without an error.
    const std::pair<const char*, collections::OpStat*> fields[] = {
        {"shardWriteWait", &o.ShardWriteWait}, {"shardWriteHold", &o.ShardWriteHold},
        {"segmentAlloc", &o.SegmentAlloc},     {"sync", &o.Sync},
        {"commitSync", &o.CommitSync},         {"compact", &o.Compact},
        {"retrain", &o.Retrain},               {"reindex", &o.Reindex},
        {"indexBackfill", &o.IndexBackfill},   {"columnarize", &o.Columnarize},
        {"rotate", &o.Rotate},                 {"merge", &o.Merge},
        {"snapshotLock", &o.SnapshotLock},     {"snapshotLockWait", &o.SnapshotLockWait},
    };
    for (const auto& [k, v] : fields) readOpStat(rd, *s, k, *v);
  }
  rd.names(j, "hot", d.Hot);
  rd.names(j, "categoricalIndexes", d.CategoricalIndexes);
  rd.names(j, "valueIndexes", d.ValueIndexes);
  rd.nameLists(j, "textIndexes", d.TextIndexes);
  if (const json* s = rd.object(j, "indexSizes")) {
    // perIndex is written as null when there are no indexes, and reading that has to leave
    // PerIndex empty.
    rd.list(*s, "perIndex", [&](const json& e) {
      db::IndexSize i;
      rd.str(e, "attr", i.Attr);
      rd.str(e, "kind", i.Kind);
      rd.i64(e, "bytes", i.Bytes);
      rd.i64(e, "sketchBytes", i.SketchBytes);
      rd.boolean(e, "auto", i.Auto);
      rd.real(e, "frac", i.Frac);
      d.IndexSizes.PerIndex.push_back(std::move(i));
    });
    rd.i64(*s, "totalBytes", d.IndexSizes.TotalBytes);
    rd.i64(*s, "totalSketchBytes", d.IndexSizes.TotalSketchBytes);
    rd.i64(*s, "dataBytes", d.IndexSizes.DataBytes);
    rd.real(*s, "frac", d.IndexSizes.Frac);
  }
  // The codec and schema parts have helpers of their own, which get the nested object and the
  // shared rd and leave the check of ok to this function.
  if (const json* c = rd.object(j, "codec")) readCodec(rd, *c, d.Codec);
  rd.list(j, "suggestions", [&](const json& e) {
    IndexSuggestion s;
    rd.str(e, "Attr", s.Attr);
    rd.str(e, "Kind", s.Kind);
    rd.i64(e, "QueriesEq", s.QueriesEq);
    rd.i64(e, "QueriesRange", s.QueriesRange);
    rd.i64(e, "SampledPresent", s.SampledPresent);
    rd.real(e, "StringFrac", s.StringFrac);
    rd.real(e, "NumericFrac", s.NumericFrac);
    rd.i64(e, "DistinctValues", s.DistinctValues);
    rd.boolean(e, "Capped", s.Capped);
    d.Suggestions.push_back(std::move(s));
  });
  rd.list(j, "dropSuggestions", [&](const json& e) {
    DropSuggestion s;
    rd.str(e, "Attr", s.Attr);
    rd.str(e, "Kind", s.Kind);
    rd.str(e, "Reason", s.Reason);
    rd.i64(e, "QueriesEq", s.QueriesEq);
    rd.i64(e, "QueriesRange", s.QueriesRange);
    rd.i64(e, "SampledPresent", s.SampledPresent);
    rd.i64(e, "DistinctValues", s.DistinctValues);
    rd.boolean(e, "Capped", s.Capped);
    d.DropSuggestions.push_back(std::move(s));
  });
  rd.boolean(j, "encryptionEnabled", d.EncryptionEnabled);
  rd.names(j, "encryptedAttrs", d.EncryptedAttrs);
  if (const json* s = rd.object(j, "schemaScan")) readSchemaScan(rd, *s, d.SchemaScan);
  if (const json* g = rd.object(j, "groupDrift")) {
    rd.i64(*g, "derivations", d.GroupDrift.Derivations);
    rd.i64(*g, "committedChanges", d.GroupDrift.CommittedChanges);
    rd.i64(*g, "firstUnix", d.GroupDrift.FirstUnix);
    rd.i64(*g, "lastUnix", d.GroupDrift.LastUnix);
    rd.i64(*g, "retained", d.GroupDrift.Retained);
    rd.i64(*g, "ofFirst", d.GroupDrift.OfFirst);
    rd.real(*g, "maxPartialFrac", d.GroupDrift.MaxPartialFrac);
  }
  readGroupChanges(rd, j, d.GroupChanges);
  // The optional is set only when the member is there, which mirrors the writer: no agreement in
  // the report gives an empty GroupAgreement, not one filled with zeros.
  if (const json* a = rd.object(j, "groupAgreement")) {
    GroupSchemaLastAgreement g;
    rd.i64(*a, "unix", g.Unix);
    rd.i64(*a, "segments", g.Segments);
    rd.list(*a, "groups", [&](const json& e) {
      GroupAgreementItem i;
      rd.names(e, "attrs", i.Attrs);
      rd.real(e, "frac", i.Frac);
      g.Groups.push_back(std::move(i));
    });
    d.GroupAgreement = std::move(g);
  }
  rd.boolean(j, "archive", d.Archive);
  // Read into a local and then moved into the optional, so d.Retention stays empty for a table.
  // The ages remain in seconds; nothing here turns them back into durations.
  if (const json* r = rd.object(j, "retention")) {
    Retention t;
    rd.i64(*r, "MaxSegments", t.MaxSegments);
    rd.i64(*r, "MaxBytes", t.MaxBytes);
    rd.str(*r, "MaxAgeAttr", t.MaxAgeAttr);
    rd.real(*r, "MaxAge", t.MaxAge);
    rd.str(*r, "MinAgeAttr", t.MinAgeAttr);
    rd.real(*r, "MinAge", t.MinAge);
    rd.str(*r, "EvictByAttr", t.EvictByAttr);
    rd.i64(*r, "TargetBytes", t.TargetBytes);
    d.Retention = std::move(t);
  }
  if (const json* s = rd.object(j, "sidecarSizes")) {
    rd.i64(*s, "segments", d.SidecarSizes.Segments);
    rd.i64(*s, "mappedBytes", d.SidecarSizes.MappedBytes);
    rd.i64(*s, "mphBytes", d.SidecarSizes.MPHBytes);
    rd.i64(*s, "bloomBytes", d.SidecarSizes.BloomBytes);
  }
  rd.names(j, "zoneAttrs", d.ZoneAttrs);
  rd.i64(j, "sealedSegments", d.SealedSegments);
  rd.i64(j, "staleIndexSegments", d.StaleIndexSegments);
  rd.i64(j, "backfillPendingSegments", d.BackfillPendingSegments);
  rd.i64(j, "backfillPendingBytes", d.BackfillPendingBytes);
  rd.boolean(j, "detail", d.Detail);
  // The single check for all the reads above, nested ones included. An opStats entry with
  // "buckets":5, for example, clears ok deep inside readOpStat and ends here. The message does not
  // name the member at fault.
  if (!rd.ok) return std::unexpected(base::Error::New("diagnostics: a member has the wrong JSON type"));
  return d;
}

namespace {

// Takes parsed JSON and a shared reader instead of text, because a plan arrives both as a whole
// reply and as the read member of a join side. It only records a wrong type in rd; the two
// decoders that call it make the error.
void readQueryExplain(Reader& rd, const json& j, QueryExplain& e) {
  rd.boolean(j, "native", e.Native);
  readProbes(rd, j, e.Probes);
  rd.i64(j, "indexUsable", e.IndexUsable);
  rd.str(j, "plan", e.Plan);
  rd.i64(j, "parallelism", e.Parallelism);
  rd.i64(j, "shards", e.Shards);
  rd.i64(j, "totalAds", e.TotalAds);
  rd.list(j, "groups", [&](const json& g) {
    GroupExplain x;
    readProbes(rd, g, x.Probes);
    rd.i64(g, "indexUsable", x.IndexUsable);
    rd.boolean(g, "unsatisfiable", x.Unsatisfiable);
    e.Groups.push_back(std::move(x));
  });
  rd.i64(j, "estCandidates", e.EstCandidates);
  rd.i64(j, "estVisited", e.EstVisited);
  rd.i64(j, "indexSegments", e.IndexSegments);
  rd.i64(j, "indexSkippedSegments", e.IndexSkippedSegments);
  rd.i64(j, "unindexedSegments", e.UnindexedSegments);
  rd.i64(j, "compositeSegments", e.CompositeSegments);
  rd.str(j, "compositeIndex", e.CompositeIndex);
  rd.i64(j, "zonePrunedSegments", e.ZonePrunedSegments);
  rd.str(j, "reason", e.Reason);
  rd.boolean(j, "currentTimeFolded", e.CurrentTimeFolded);
  rd.i64(j, "currentTimeUnprovenSegments", e.CurrentTimeUnprovenSegments);
}

}  // namespace

base::Result<QueryExplain> decodeQueryExplain(std::string_view text) {
  VELMAR_ASSIGN_OR_RETURN(json j, parseObject("dbrpc: explain reply", text));
  QueryExplain e;
  Reader rd;
  readQueryExplain(rd, j, e);
  // Repeats the prefix given to parseObject, so bad JSON and a bad member both name the explain
  // reply.
  if (!rd.ok) return std::unexpected(base::Error::New("dbrpc: explain reply: a member has the wrong JSON type"));
  return e;
}

namespace {

// A band bound: its text as written, and its number when it is one (a bound
// sent as a JSON number reads as one too).
void readBound(jsonw::Reader& rd, const jsonw::json& o, std::string_view k, double& num, std::string& text) {
  const jsonw::json* m = jsonw::member(o, k);
  // No bound on this side: num and text keep what the caller had, which for a fresh band term is
  // their defaults.
  if (!m || m->is_null()) return;
  if (m->is_number()) {
    // A JSON number sets num alone and leaves text as it was, so a reader of the term should not
    // take an empty text as proof that there is no bound.
    num = m->get<double>();
    return;
  }
  if (!m->is_string()) {
    rd.ok = false;
    return;
  }
  text = m->get<std::string>();
  double d = 0;
  const char* end = text.data() + text.size();
  // The number counts only when the whole text was used up. "12.5" gives text 12.5 and num 12.5;
  // "10x" stops at the x, so p is not end and num stays untouched, as it does for a text that
  // names an attribute. from_chars does not depend on the locale and accepts no leading space or
  // plus sign.
  if (auto [p, ec] = std::from_chars(text.data(), end, d); ec == std::errc() && p == end) num = d;
}

void sideExplainJSON(Writer& w, const db::JoinSideExplain& s) {
  w.open().key("alias").str(s.Alias).key("table").str(s.Table);
  if (!s.Constraint.empty()) w.key("constraint").str(s.Constraint);
  w.key("streamed").boolean(s.Streamed);
  // The full qualification is needed. Inside the unnamed namespace a plain fromTable finds the
  // SchemaScanInfo overload first, which hides the public one, and look-up by argument searches
  // the namespace of the db type, not this one.
  if (s.Read) w.key("read").json(ToJSON(::rovel::dbrpc::fromTable(*s.Read)));
  if (!s.ReadWhy.empty()) w.key("readWhy").str(s.ReadWhy);
  w.close();
}

// alias and kind are present for each step; the rest describes how the step joins and appears only
// where it applies, so a step with no condition at all is just those two members.
void stepExplainJSON(Writer& w, const db::JoinStepExplain& s) {
  w.open().key("alias").str(s.Alias).key("kind").str(s.Kind);
  if (!s.ProbeAttr.empty()) w.key("probeAttr").str(s.ProbeAttr);
  if (!s.ProbeWhy.empty()) w.key("probeWhy").str(s.ProbeWhy);
  optI64(w, "estRecords", s.EstRecords);
  if (!s.Cond.empty()) w.key("cond").names(s.Cond);
  if (!s.Equi.empty()) {
    w.key("equi").openList();
    for (const auto& q : s.Equi) w.open().key("left").str(q.Left).key("right").str(q.Right).close();
    w.closeList();
  }
  if (!s.Band.empty()) {
    w.key("band").openList();
    for (const auto& b : s.Band) {
      // The bounds go out as text, whether they are numbers or expressions, and readBound recovers
      // the number on the other side. An empty bound is left out, and loOpen or hiOpen appears
      // only when it is true.
      w.open().key("attr").str(b.Attr);
      if (!b.Lo.empty()) w.key("lo").str(b.Lo);
      if (!b.Hi.empty()) w.key("hi").str(b.Hi);
      if (b.LoOpen) w.key("loOpen").boolean(true);
      if (b.HiOpen) w.key("hiOpen").boolean(true);
      w.close();
    }
    w.closeList();
  }
  if (s.Banded) w.key("banded").boolean(true);
  w.close();
}

}  // namespace

// Writes straight from the table layer's struct, without a report type in between; only the plan
// inside a side is converted. decodeJoinExplain gives back the dbrpc type, so a new member has to
// be added there as well as here.
std::string joinExplainJSON(const db::JoinExplain& e) {
  Writer w;
  w.open().key("planner").str(e.Planner).key("sides").openList();
  for (const auto& s : e.Sides) sideExplainJSON(w, s);
  w.closeList();
  // Written by hand as a list, so sides, asWritten and steps are [] when empty, not null.
  w.key("asWritten").openList();
  for (const auto& a : e.AsWritten) w.str(a);
  w.closeList();
  w.key("reordered").boolean(e.Reordered).key("orderWhy").str(e.OrderWhy);
  optI64(w, "orderCost", e.OrderCost);
  optI64(w, "orderAsWrittenCost", e.OrderAsWrittenCost);
  if (e.OuterDriven) w.key("outerDriven").boolean(true);
  optI64(w, "outerDrivenBatchKeys", e.OuterDrivenBatchKeys);
  w.key("steps").openList();
  for (const auto& s : e.Steps) stepExplainJSON(w, s);
  w.closeList();
  // Written even at zero, unlike the costs above, so a reader sees each limit that was in force
  // for the plan.
  w.key("limits")
      .open()
      .key("MaxHashRows").i64(e.Limits.MaxHashRows)
      .key("MaxHashBytes").i64(e.Limits.MaxHashBytes)
      .key("MaxPairs").i64(e.Limits.MaxPairs)
      .key("MaxRows").i64(e.Limits.MaxRows)
      .close();
  optI64(w, "estHashRows", e.EstHashRows);
  if (!e.HashWhy.empty()) w.key("hashWhy").str(e.HashWhy);
  w.close();
  return w.take();
}

// Follows the pattern of decodeDiagnostics with one Reader through all nested lists. Sides and
// steps are built in local structs and appended in the order of the text, which for the steps
// carries the order of the join.
base::Result<JoinExplain> decodeJoinExplain(std::string_view text) {
  VELMAR_ASSIGN_OR_RETURN(json j, parseObject("join explain", text));
  JoinExplain e;
  Reader rd;
  rd.str(j, "planner", e.Planner);
  rd.list(j, "sides", [&](const json& s) {
    JoinSideExplain x;
    rd.str(s, "alias", x.Alias);
    rd.str(s, "table", x.Table);
    rd.str(s, "constraint", x.Constraint);
    rd.boolean(s, "streamed", x.Streamed);
    if (const json* r = rd.object(s, "read")) {
      // The plan has to exist before it is filled, since the next line dereferences Read. A side
      // without a read member leaves it empty, and readWhy is still read.
      x.Read.emplace();
      readQueryExplain(rd, *r, *x.Read);
    }
    rd.str(s, "readWhy", x.ReadWhy);
    e.Sides.push_back(std::move(x));
  });
  rd.names(j, "asWritten", e.AsWritten);
  rd.boolean(j, "reordered", e.Reordered);
  rd.str(j, "orderWhy", e.OrderWhy);
  rd.i64(j, "orderCost", e.OrderCost);
  rd.i64(j, "orderAsWrittenCost", e.OrderAsWrittenCost);
  rd.boolean(j, "outerDriven", e.OuterDriven);
  rd.i64(j, "outerDrivenBatchKeys", e.OuterDrivenBatchKeys);
  rd.list(j, "steps", [&](const json& s) {
    JoinStepExplain x;
    rd.str(s, "alias", x.Alias);
    rd.str(s, "kind", x.Kind);
    rd.str(s, "probeAttr", x.ProbeAttr);
    rd.str(s, "probeWhy", x.ProbeWhy);
    rd.i64(s, "estRecords", x.EstRecords);
    rd.names(s, "cond", x.Cond);
    rd.list(s, "equi", [&](const json& q) {
      JoinEqui p;
      rd.str(q, "left", p.Left);
      rd.str(q, "right", p.Right);
      x.Equi.push_back(std::move(p));
    });
    rd.list(s, "band", [&](const json& b) {
      JoinBandTerm t;
      rd.str(b, "attr", t.Attr);
      // Yields two forms of one bound: a writer's "5" gives LoText 5 and Lo 5, while a bound that
      // is an expression fills LoText and leaves Lo at its default. Lo alone therefore does not
      // show whether the bound was a number.
      readBound(rd, b, "lo", t.Lo, t.LoText);
      readBound(rd, b, "hi", t.Hi, t.HiText);
      rd.boolean(b, "loOpen", t.LoOpen);
      rd.boolean(b, "hiOpen", t.HiOpen);
      x.Band.push_back(std::move(t));
    });
    rd.boolean(s, "banded", x.Banded);
    e.Steps.push_back(std::move(x));
  });
  if (const json* l = rd.object(j, "limits")) {
    rd.i64(*l, "MaxHashRows", e.Limits.MaxHashRows);
    rd.i64(*l, "MaxHashBytes", e.Limits.MaxHashBytes);
    rd.i64(*l, "MaxPairs", e.Limits.MaxPairs);
    rd.i64(*l, "MaxRows", e.Limits.MaxRows);
  }
  rd.i64(j, "estHashRows", e.EstHashRows);
  rd.str(j, "hashWhy", e.HashWhy);
  // Also covers the plans nested in the sides, as readQueryExplain reported into the same rd.
  if (!rd.ok) return std::unexpected(base::Error::New("join explain: a member has the wrong JSON type"));
  return e;
}

}  // namespace rovel::dbrpc
