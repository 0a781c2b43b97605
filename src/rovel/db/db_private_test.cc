// Private attributes read the same from every kind of store: the same records
// put into an in-memory table and into tables on disk (unsealed, sealed and
// columnar, closed and reopened) answer every read that takes a redaction
// flag with the same rows, the same attributes and the same refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/agg_rows.h"
#include "rovel/db/db.h"
#include "rovel/db/raw.h"
#include "rovel/db/watch.h"
#include "rovel/collections/store/watch.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/value.h"

namespace rovel::db {
namespace {

// The parse result is dereferenced unchecked, so the text passed in must parse; the fixed shape
// built by recordText does.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// Most records carry private attributes at the top, one inside a nested
// record, and an expression that reads one; every fifth carries none.
std::string recordText(int i) {
  // For i = 3 this gives Owner "u3", ClaimId "c3", Capability "cap0", _velmar_privNote "p3" and
  // TransferKey 3, the values the test looks for under key k3. For i = 10 the private block is
  // skipped and the rest stays.
  const std::string n = std::to_string(i);
  std::string t = "[ MyType = \"Job\"; Owner = \"u" + std::to_string(i % 4) + "\"; n = " + n + "; ";
  if (i % 5 != 0) {
    t += "ClaimId = \"c" + n + "\"; Capability = \"cap" + std::to_string(i % 3) + "\"; _velmar_privNote = \"p" +
         n + "\"; TransferKey = " + std::to_string(i % 7) + "; ";
  }
  // Sub and its own ClaimId go into every record, so a constraint on Sub.ClaimId asks something
  // else than one on the top-level ClaimId. Doubled refers to TransferKey even in the records that
  // lack it.
  t += "HasClaim = ClaimId =!= undefined; Doubled = TransferKey * 2; Sub = [ ClaimId = \"in" + n +
       "\"; x = " + n + " ] ]";
  return t;
}

// Keys run from k0 to k249. The 50 multiples of five hold no top-level private attribute and the
// other 200 do; the number is also well above the page size of 37 used in answers.
constexpr int kRecords = 250;

// ASSERT_TRUE returns from the enclosing function, so this must return void, and a failed Put ends
// the filling but not the test that called it. The number in the key equals the record's n, which
// lets expected keys be read off a constraint.
void fill(DB& db) {
  for (int i = 0; i < kRecords; i++) ASSERT_TRUE(db.Put("k" + std::to_string(i), rec(recordText(i))));
}

template <typename T>
std::string errText(const base::Result<T>& r) {
  // The message stays in the answer, so two stores agree on a refusal only when they also word it
  // alike.
  return "refused: " + r.error().message();
}

// Taken by value because the list is sorted in place. Duplicates stay, so a row returned twice
// differs from one returned once. Each row ends in a newline: no rows give an empty text, one
// empty row gives a single newline.
std::string joinSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Each attribute by name, private ones included (the record's text form
// would leave those out and hide a difference in them), in name order: a
// columnar segment gives them back in its columns' order.
std::string unparse(const ast::RovelPtr& ad) {
  if (!ad) return "null";
  std::vector<std::string> attrs;
  // Unparse writes the expression held in the record, not a computed value, so a stored Doubled is
  // compared as an expression over TransferKey.
  for (const auto& a : ad->Attributes) attrs.push_back(a->Name + "=" + rovel::Expr(a->Value).Unparse());
  std::sort(attrs.begin(), attrs.end());
  std::string t;
  for (const auto& a : attrs) t += a + ";";
  return t;
}

// A row's attribute texts in name order: a sealed segment may list them in
// its columns' order rather than the written one.
std::string rawLines(const collections::RawAd& ad) {
  std::vector<std::string> exprs(ad.Exprs.begin(), ad.Exprs.end());
  std::sort(exprs.begin(), exprs.end());
  std::string out;
  for (const auto& e : exprs) out += e + ";";
  return out;
}

// HasClaim and Doubled are public names whose expressions read a private attribute, so redaction
// has to hold through evaluation too. The last entry does not parse and covers the refused case.
const std::vector<std::string> kConstraints = {
    "true",
    "n < 12",
    "n < 3",
    "ClaimId == \"c3\"",
    "ClaimId =!= undefined",
    "HasClaim",
    "Doubled > 4",
    "Sub.ClaimId == \"in7\"",
    "Capability =?= undefined && n < 30",
    "_velmar_privNote =!= undefined",
    "n >",
};
// The last list spells two private names in other letter cases than the records do, which checks
// that the stores treat case alike.
const std::vector<NameList> kAttrs = {
    {}, {"n", "ClaimId"}, {"HasClaim", "Owner"}, {"Sub", "Doubled"}, {"capability", "_VELMAR_PRIVnote"}};

// Every redaction-taking read of db, by a name saying which read and with
// what, to its sorted answer.
std::map<std::string, std::string> answers(DB& db) {
  std::map<std::string, std::string> out;
  // The flag becomes part of each answer's name, so plain and redacted answers sit side by side in
  // the map and neither overwrites the other.
  for (bool redact : {false, true}) {
    const std::string r = redact ? " redacted" : " plain";
    for (const auto& c : kConstraints) {
      const std::string at = "[" + c + "]" + r;
      {
        auto q = redact ? db.QueryRedacted(c) : db.Query(c);
        std::vector<std::string> rows;
        // The comma expression gathers the row and then returns true, which asks for the next one,
        // so the walk is not cut short.
        if (q) (*q)([&](const ast::RovelPtr& ad) { return rows.push_back(unparse(ad)), true; });
        out["query " + at] = q ? joinSorted(rows) : errText(q);
      }
      {
        auto q = db.QueryText(c, redact, [](const ast::RovelPtr& ad) { return unparse(ad); });
        std::vector<std::string> rows;
        if (q) (*q)([&](std::string_view t) { return rows.emplace_back(t), true; });
        out["text " + at] = q ? joinSorted(rows) : errText(q);
      }
      {
        auto q = db.QueryRawStats(c, redact, nullptr);
        std::vector<std::string> rows;
        if (q) (*q)([&](const collections::RawAd& ad) { return rows.push_back(rawLines(ad)), true; });
        out["raw " + at] = q ? joinSorted(rows) : errText(q);
      }
      {
        auto k = redact ? db.KeysWhereRedacted(c) : db.KeysWhere(c);
        std::vector<std::string> keys;
        if (k) (*k)([&](const std::string& key) { return keys.push_back(key), true; });
        out["keys " + at] = k ? joinSorted(keys) : errText(k);
        // A count the columns answer is the count of the matching keys.
        auto [count, ok] = redact ? db.CountConstraintRedacted(c) : db.CountConstraint(c);
        // The count is checked against this store's own keys and kept out of the map. Where ok is
        // false the store gave no count this way, and nothing is compared.
        if (ok && k) {
          EXPECT_EQ(count, static_cast<std::int64_t>(keys.size())) << "count " << at;
        }
      }
      for (const auto& attrs : kAttrs) {
        // Each name is followed by a comma, so the list n, ClaimId becomes "{n,ClaimId,}" in the
        // answer's name, the spelling the test uses to look up column answers.
        std::string names;
        for (const auto& a : attrs) names += a + ",";
        const std::string atn = at + " {" + names + "}";
        {
          auto q = redact ? db.QueryProjectStatsRedacted(c, attrs, nullptr) : db.QueryProjectStats(c, attrs, nullptr);
          std::vector<std::string> rows;
          if (q)
            (*q)([&](const std::vector<Value>& row) {
              std::string t;
              for (const auto& v : row) t += v.String() + "|";
              return rows.push_back(t), true;
            });
          out["project " + atn] = q ? joinSorted(rows) : errText(q);
        }
        for (bool refs : {false, true}) {
          auto q = refs ? db.QueryRawProjectedRefs(c, attrs, redact) : db.QueryRawProjected(c, attrs, redact);
          std::vector<std::string> rows;
          if (q) (*q)([&](const collections::RawAd& ad) { return rows.push_back(rawLines(ad)), true; });
          out[(refs ? "raw-refs " : "raw-projected ") + atn] = q ? joinSorted(rows) : errText(q);
        }
        for (bool refs : {false, true}) {
          auto q = refs ? db.QueryRawWireRefs(c, attrs, redact) : db.QueryRawWire(c, attrs, redact);
          std::vector<std::string> rows;
          if (q)
            (*q)([&](std::string_view bytes) {
              // Decoding happens inside the callback, on the bytes of the current row. A row that
              // does not decode still adds a line, so the failure shows in the comparison.
              auto ad = wire::Decode(bytes, nullptr);
              rows.push_back(ad ? unparse(*ad) : "undecodable: " + ad.error().message());
              return true;
            });
          out[(refs ? "wire-refs " : "wire ") + atn] = q ? joinSorted(rows) : errText(q);
        }
        {
          // Pages small enough that one listing takes many.
          std::vector<std::string> rows;
          // The default cursor begins the listing; each later page starts from the Next of the one
          // before.
          SeqCursor after;
          std::string refused;
          // The bound ends the loop even if a cursor stopped moving: 250 rows at 37 a page take
          // about seven rounds, far below 1000.
          for (int page = 0; page < 1000 && refused.empty(); page++) {
            auto p = redact ? db.QueryRawProjectedFromSeqRedacted(c, attrs, after, 37)
                            : db.QueryRawProjectedFromSeq(c, attrs, after, 37);
            if (!p) {
              refused = errText(p);
              break;
            }
            // The rows must be walked before Page is read, because the walk is what fills in More,
            // Next and Err.
            p->Rows([&](const collections::RawAd& ad) { return rows.push_back(rawLines(ad)), true; });
            // An error here replaces the whole answer, rows already gathered included.
            if (p->Page->Err) refused = "page error: " + p->Page->Err->message();
            if (!p->Page->More) break;
            after = p->Page->Next;
          }
          out["paged " + atn] = refused.empty() ? joinSorted(rows) : refused;
        }
        // A column read needs at least one attribute, so the empty list is left out.
        if (!attrs.empty()) {
          auto q = db.QueryColumns(c, attrs, redact);
          std::vector<std::string> rows;
          if (q)
            (*q)([&](const ColumnBatch& b) {
              for (std::int64_t i = 0; i < b.N; i++) {
                std::string t;
                for (const auto& col : b.Cols) {
                  const auto row = static_cast<std::size_t>(i);
                  // The kind goes in front of the value, so a missing cell differs from an empty
                  // string, and the integer 1 from the text "1".
                  t += std::to_string(static_cast<int>(col.Kind[row])) + ":";
                  switch (col.Kind[row]) {
                    case CellKind::Integer: t += std::to_string(col.Int(row)); break;
                    case CellKind::Real: t += std::to_string(col.Float(row)); break;
                    case CellKind::Boolean: t += col.Bool(row) ? "true" : "false"; break;
                    case CellKind::String:
                    case CellKind::Other: t += std::string(col.Text(row)); break;
                    case CellKind::Missing: break;
                  }
                  t += "|";
                }
                rows.push_back(t);
              }
              return true;
            });
          // Only a store with columns serves this read; where two do, alike.
          if (q) out["columns " + atn] = joinSorted(rows);
        }
      }
      {
        // Next to plain counts this takes aggregates over private attributes and a sum over
        // Doubled, which reaches one indirectly. The groupings below do the same: none, a public
        // attribute, a private one.
        const std::vector<AggSpec> aggs = {
            AggSpec{AggCount, "*", "", "", "", 0},          AggSpec{AggCount, "ClaimId", "", "", "", 0},
            AggSpec{AggCountDistinct, "Capability", "", "", "", 0}, AggSpec{AggSum, "TransferKey", "", "", "", 0},
            AggSpec{AggSum, "Doubled", "", "", "", 0},      AggSpec{AggCount, "*", "HasClaim", "", "", 0}};
        for (const auto& groups : std::vector<std::vector<GroupCol>>{{}, {{"Owner", 0, ""}}, {{"Capability", 0, ""}}}) {
          std::string rung;
          // The constraint "true" is passed as an empty text, so the unconstrained case is asked
          // in its other spelling. The rung reported back is not compared.
          auto g = db.aggregateColsAs(c == "true" ? "" : c, groups, aggs, nullptr, {}, redact, &rung);
          std::vector<std::string> rows;
          if (g)
            for (const auto& row : *g) {
              std::string t;
              for (const auto& v : row.Group) t += v + "|";
              t += "=";
              for (const auto& v : row.Values) t += v + "|";
              rows.push_back(t);
            }
          out["aggregate " + at + " by " + (groups.empty() ? "-" : groups[0].Attr)] = g ? joinSorted(rows) : errText(g);
        }
      }
    }
    // k0 and k10 are multiples of five and carry no top-level private attribute, k3 and k11 do,
    // and "absent" was never put, so its answer should be "none".
    for (const char* key : {"k0", "k3", "k10", "k11", "absent"}) {
      auto got = redact ? db.LookupRovelRedacted(key) : db.LookupRovel(key);
      out[std::string("lookup ") + key + r] = got ? unparse(*got) : "none";
    }
    {
      auto w = redact ? db.WatchRedacted(nullptr, "") : db.Watch(nullptr, "");
      std::vector<std::string> rows;
      if (w)
        (*w)([&](const WatchEvent& e) {
          if (e.Kind == WatchKind::Upsert) rows.push_back(e.Key + " " + unparse(e.Ad));
          // Returning false at Synced ends the watch once the existing records have been
          // delivered.
          return e.Kind != WatchKind::Synced;
        });
      out["watch" + r] = w ? joinSorted(rows) : errText(w);
    }
  }
  return out;
}

void expectSame(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got,
                const std::string& what) {
  // The names of both sides are joined, so an answer that only one store gave is noticed whichever
  // side it is on.
  std::set<std::string> names;
  for (const auto& [name, text] : want) names.insert(name);
  for (const auto& [name, text] : got) names.insert(name);
  for (const auto& name : names) {
    auto w = want.find(name);
    auto g = got.find(name);
    // A column answer is compared only when both stores served one; this also means that a missing
    // one passes silently.
    if (name.starts_with("columns ") && (w == want.end() || g == got.end())) continue;
    ASSERT_TRUE(w != want.end() && g != got.end()) << what << ": " << name;
    EXPECT_EQ(w->second, g->second) << what << ": " << name;
  }
}

TEST(PrivateAttrs, InMemoryAndOnDiskTablesAnswerAlike) {
  // A config without a directory gives the in-memory table, whose answers are the reference for
  // the tables on disk.
  auto mem = DB::OpenConfig(TableConfig{});
  ASSERT_TRUE(mem) << mem.error().message();
  fill(**mem);
  const auto want = answers(**mem);
  // The redacted reads see no private attribute, and a constraint on one matches
  // nothing for them.
  EXPECT_EQ(want.at("keys [ClaimId == \"c3\"] redacted"), "");
  EXPECT_EQ(want.at("keys [ClaimId == \"c3\"] plain"), "k3\n");
  // The quotes keep "c3" from matching the nested "in3". The check on the plain answer proves that
  // the text would show these values, so their absence from the redacted one means something.
  for (const char* value : {"\"c3\"", "\"cap0\"", "\"p3\"", "TransferKey=3"}) {
    EXPECT_EQ(want.at("lookup k3 redacted").find(value), std::string::npos) << value;
    EXPECT_NE(want.at("lookup k3 plain").find(value), std::string::npos) << value;
  }
  EXPECT_TRUE(want.at("query [n >] plain").starts_with("refused: "));

  // Declared before the tables that use it, so the directory is removed after they are destroyed.
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  TableConfig cfg;
  cfg.Dir = dir.path();
  cfg.SegmentSize = 4096;
  std::map<std::string, std::string> columnar;
  {
    // The inner scope ends this table's life before the same directory is opened again.
    auto disk = DB::OpenConfig(cfg);
    ASSERT_TRUE(disk) << disk.error().message();
    fill(**disk);
    expectSame(want, answers(**disk), "on disk");
    ASSERT_TRUE((*disk)->store().syncAll());
    ASSERT_TRUE((*disk)->EnableSchemaScan(4096, 4));
    // Without this check the comparisons below could pass with no columnar segment in play, since
    // expectSame skips column answers that one side lacks.
    EXPECT_GT((*disk)->SchemaScanInfo().ColumnarSegments, 0);
    columnar = answers(**disk);
    expectSame(want, columnar, "sealed and columnar");
    // The column reads a sealed store serves hide private values from a
    // redacted caller as every other read does.
    EXPECT_EQ(columnar.at("columns [n < 3] redacted {n,ClaimId,}"), "2:0|0:|\n2:1|0:|\n2:2|0:|\n");
    // Record 0 has no ClaimId, so its cell is missing even for a plain caller; records 1 and 2
    // show "c1" and "c2", which the redacted rows above report as missing.
    EXPECT_EQ(columnar.at("columns [n < 3] plain {n,ClaimId,}"), "2:0|0:|\n2:1|5:c1|\n2:2|5:c2|\n");
    ASSERT_TRUE((*disk)->Close());
  }
  auto reopened = DB::OpenConfig(cfg);
  ASSERT_TRUE(reopened) << reopened.error().message();
  const auto again = answers(**reopened);
  expectSame(want, again, "reopened");
  // The in-memory answers may hold no column reads to compare with, so those are checked against
  // the ones taken before closing.
  expectSame(columnar, again, "columns after reopening");

  // Deleting as a redacted caller removes what its reads showed it, alike.
  for (auto* d : {&*mem, &*reopened}) {
    // A redacted caller sees no top-level ClaimId, so only n < 3 matches: k0, k1 and k2 go and 247
    // records stay. With the private values visible, the same constraint would match 201.
    auto n = (*d)->DeleteWhereRedacted("ClaimId =!= undefined || n < 3");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3);
    EXPECT_EQ((*d)->Len(), kRecords - 3);
  }
  ASSERT_TRUE((*reopened)->Close());
}

}  // namespace
}  // namespace rovel::db
