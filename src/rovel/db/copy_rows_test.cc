/*
 * Exercises copying records into a keyed table, inserting aggregate rows into one, and the check
 * on encrypted attributes, using tables opened without a directory. Source records are parsed from
 * text by ad and pushed through seqOf, while aggregate rows are put together by aggRow. errorOf
 * turns each outcome into one string, so a single comparison covers both the row count and the
 * exact message. What was committed is then read back through the store's length or by the literal
 * key text derived from a row, such as "alice"/1.
 */
#include "rovel/db/copy_rows.h"

#include <gtest/gtest.h>

#include "base/typed_error.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::db {
namespace {

// Dereferences the parse result without a test, so the text passed in has to be a valid record.
ast::RovelPtr ad(std::string_view text) { return *parser::ParseRovel(text); }

// The returned sequence owns its rows and can be run again. It pushes rows until the consumer
// returns false. The counter goes up before the consumer is called, so a row that makes the
// consumer stop is counted too; taken must outlive the sequence.
Seq<ast::RovelPtr> seqOf(std::vector<ast::RovelPtr> rows, int* taken = nullptr) {
  return [rows = std::move(rows), taken](const Consumer<ast::RovelPtr>& consume) {
    for (const auto& r : rows) {
      if (taken) ++*taken;
      if (!consume(r)) return;
    }
  };
}

// No directory is set, so the table lives in memory and each test starts from an empty store.
std::shared_ptr<DB> table(NameList key) {
  auto db = *DB::OpenConfig(TableConfig{});
  EXPECT_TRUE(db->SetPrimaryKey(key));
  return db;
}

std::string stored(DB& db, std::string_view key) {
  auto tx = db.Begin();
  auto r = tx->LookupRovel(key);
  tx->Abort();
  return r ? Rovel::FromAST(*r)->String() : "<none>";
}

// A success becomes "ok " and the count, so a copy that should have been refused shows up as a
// readable mismatch instead of a failed dereference.
std::string errorOf(const base::Result<std::int64_t>& r) {
  return r ? "ok " + std::to_string(*r) : r.error().message();
}

TEST(CopySpec, Validate) {
  const struct {
    CopySpec spec;
    const char* err;
  } cases[] = {
      {{{}, {}}, ""},
      {{{}, {"A"}}, "copy: SELECT * takes no column names"},
      {{{"A", "B"}, {"A"}}, "copy: 2 source attributes but 1 target names"},
      {{{"a.b"}, {"A"}}, "copy: \"a.b\" is not a valid attribute name"},
      {{{"A"}, {"x+1"}},
       "copy: \"x+1\" is not a valid attribute name (an expression needs an alias to name the column "
       "it is written to)"},
      {{{"A"}, {"ClaimId"}}, "copy: \"ClaimId\" is a private attribute"},
      {{{"A", "B"}, {"X", "x"}}, "copy: column \"x\" named twice"},
      {{{"A", "B"}, {"X", "Y"}}, ""},
  };
  // An empty err means the spec must be accepted, because an ok status is compared as the empty
  // string.
  for (const auto& c : cases) {
    auto st = c.spec.Validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.err);
  }
}

TEST(CopyRows, WholeRowsUnderDerivedKeys) {
  // The key joins the values of the key attributes in declared order with a slash: Owner "alice"
  // and ClusterId 1 give "alice"/1, with the quotes of the string kept.
  auto db = table({"Owner", "ClusterId"});
  auto n = db->CopyRowsInto(seqOf({ad("[ Owner = \"alice\"; ClusterId = 1; Cmd = \"sim\" ]"),
                                   ad("[ Owner = \"bob\"; ClusterId = 2.0; Gone = undefined ]")}),
                            CopySpec{}, CopyLimits{});
  ASSERT_EQ(errorOf(n), "ok 2");
  EXPECT_EQ(db->store().Len(), 2);
  EXPECT_NE(stored(*db, "\"alice\"/1"), "<none>");
  // ClusterId was written as the real 2.0, yet the key holds 2, the same text an integer 2 gives.
  const std::string bob = stored(*db, "\"bob\"/2");
  EXPECT_NE(bob, "<none>");
  EXPECT_EQ(bob.find("Gone"), std::string::npos) << bob;
  // A second run lands on the same keys.
  n = db->CopyRowsInto(seqOf({ad("[ Owner = \"alice\"; ClusterId = 1; Cmd = \"sim2\" ]")}),
                       CopySpec{}, CopyLimits{});
  ASSERT_EQ(errorOf(n), "ok 1");
  // Still two records: the second run replaced the one under "alice"/1 and left the one for bob
  // alone.
  EXPECT_EQ(db->store().Len(), 2);
  EXPECT_NE(stored(*db, "\"alice\"/1").find("sim2"), std::string::npos);
}

TEST(CopyRows, ProjectedCopiesExpressionsUnevaluated) {
  auto db = table({"O", "Id"});
  // Five attributes are asked for, but Missing does not occur in the source row and Undef is
  // undefined there, so neither M nor U may appear in the target.
  CopySpec spec{{"Owner", "ClusterId", "Cost", "Missing", "Undef"}, {"O", "Id", "Price", "M", "U"}};
  auto n = db->CopyRowsInto(
      seqOf({ad("[ Owner = \"alice\"; ClusterId = 7; Cost = Rate * 2; Rate = 3; Undef = UNDEFINED ]")}),
      spec, CopyLimits{});
  ASSERT_EQ(errorOf(n), "ok 1");
  auto tx = db->Begin();
  auto r = Rovel::FromAST(*tx->LookupRovel("\"alice\"/7"));
  tx->Abort();
  // Three of the five remain: O, Id and Price.
  EXPECT_EQ(r->Size(), 3u);
  // The expression arrives as written and not as its value 6, even though Rate, which it refers
  // to, is not among the copied attributes.
  EXPECT_EQ(r->Lookup("Price")->String(), "(Rate * 2)");
  EXPECT_FALSE(r->Lookup("M"));
  EXPECT_FALSE(r->Lookup("U"));
  EXPECT_FALSE(r->Lookup("Rate"));
}

// A name given twice, in any letter case, is one attribute with the value
// of its last occurrence, for chosen attributes as for whole rows.
TEST(CopyRows, ANameGivenTwiceCopiesItsLastValue) {
  auto db = table({"O", "Id"});
  auto n = db->CopyRowsInto(seqOf({ad("[ owner = \"x\"; ClusterId = 1; OWNER = \"bob\"; clusterid = 2 ]")}),
                            CopySpec{{"Owner", "CLUSTERID"}, {"O", "Id"}}, CopyLimits{});
  ASSERT_EQ(errorOf(n), "ok 1");
  auto tx = db->Begin();
  // The key must come from the last values as well: "bob"/2, not "x"/1, which the first
  // occurrences would give.
  auto got = tx->LookupRovel("\"bob\"/2");
  tx->Abort();
  ASSERT_TRUE(got);
  auto r = Rovel::FromAST(*got);
  EXPECT_EQ(r->Size(), 2u);
  EXPECT_EQ(r->Lookup("Id")->String(), "2");

  auto whole = table({"Owner"});
  n = whole->CopyRowsInto(seqOf({ad("[ Owner = \"x\"; Cpus = 1; OWNER = \"bob\" ]")}), CopySpec{}, CopyLimits{});
  ASSERT_EQ(errorOf(n), "ok 1");
  auto wtx = whole->Begin();
  // Whole rows follow the same rule, so the key is "bob" and no record exists under "x".
  EXPECT_TRUE(wtx->LookupRovel("\"bob\""));
  EXPECT_FALSE(wtx->LookupRovel("\"x\""));
  wtx->Abort();
}

TEST(CopyRows, Refusals) {
  auto nokey = *DB::OpenConfig(TableConfig{});
  EXPECT_EQ(errorOf(nokey->CopyRowsInto(seqOf({ad("[ A = 1 ]")}), CopySpec{}, CopyLimits{})),
            "copy: table declares no primary key, so a row's key cannot be derived from its "
            "contents; declare one with PRIMARY KEY (...)");

  auto db = table({"Owner", "ClusterId"});
  // The source is empty here, which shows that a bad spec is refused even when there is no row to
  // write.
  EXPECT_EQ(errorOf(db->CopyRowsInto(seqOf({}), CopySpec{{}, {"X"}}, CopyLimits{})),
            "copy: SELECT * takes no column names");
  // Key coverage ignores letter case: the written name owner satisfies the key attribute Owner, so
  // the message lists only ClusterId as missing.
  EXPECT_EQ(errorOf(db->CopyRowsInto(seqOf({ad("[ Owner = \"a\" ]")}),
                                     CopySpec{{"Owner", "Cmd"}, {"owner", "Cmd"}}, CopyLimits{})),
            "copy: the target's primary key is (Owner, ClusterId) but the written columns (owner, "
            "Cmd) do not include ClusterId, so no row can be given a key");

  // Rows 1 and 3 differ in content, since only the third has X, but 1 and 1.0 give the same key
  // text. The fourth row is there to prove that it is never requested.
  const auto rows = std::vector<ast::RovelPtr>{
      ad("[ Owner = \"a\"; ClusterId = 1 ]"), ad("[ Owner = \"a\"; ClusterId = 2 ]"),
      ad("[ Owner = \"a\"; ClusterId = 1.0; X = 1 ]"), ad("[ Owner = \"a\"; ClusterId = 4 ]")};
  int taken = 0;
  EXPECT_EQ(errorOf(db->CopyRowsInto(seqOf(rows, &taken), CopySpec{}, CopyLimits{})),
            "copy: rows 1 and 3 both derive primary key \"a\"/1 from (Owner, ClusterId): the "
            "target's declared key does not identify a source row, so copying them would keep only "
            "one");
  EXPECT_EQ(taken, 3);  // the source was told to stop
  // Row numbers in messages start at 1. The first row is acceptable by itself, so the failure on
  // the second also has to discard a row already taken.
  EXPECT_EQ(errorOf(db->CopyRowsInto(seqOf({rows[0], ad("[ Owner = \"b\" ]")}), CopySpec{},
                                     CopyLimits{})),
            "copy: row 2: primary key attribute \"ClusterId\" is undefined in this row");
  // One check covers all the refusals above on this table: none of them left a record behind,
  // including those that had accepted good rows first.
  EXPECT_EQ(db->store().Len(), 0);
}

TEST(CopyRows, Limits) {
  auto db = table({"Id"});
  std::vector<ast::RovelPtr> rows;
  for (int i = 0; i < 10; i++) {
    std::string text = "[ Id = " + std::to_string(i);
    // Starts at 1 because Id is the first attribute; A1 to A9 bring the row to ten.
    for (int a = 1; a < 10; a++) text += "; A" + std::to_string(a) + " = " + std::to_string(a);
    rows.push_back(ad(text + " ]"));
  }
  // 10 rows of 10 attributes: 10 * (130 * 10 + 180) = 14800 bytes.
  EXPECT_EQ(errorOf(db->CopyRowsInto(seqOf(rows), CopySpec{}, CopyLimits{0, 14799})),
            "copy: the rows would hold about 14800 bytes (10 rows so far); narrow it with a WHERE "
            "clause and copy in parts");
  EXPECT_EQ(db->store().Len(), 0);
  // Zero for the byte limit selects its default, so only the row limit of 9 can be what refuses
  // the tenth row.
  EXPECT_EQ(errorOf(db->CopyRowsInto(seqOf(rows), CopySpec{}, CopyLimits{9, 0})),
            "copy: more than 9 rows match; narrow it with a WHERE clause and copy in parts (the "
            "parts compose, because each row's key comes from the row)");
  EXPECT_EQ(db->store().Len(), 0);
  // Both limits are inclusive: exactly 10 rows and exactly 14800 bytes are accepted.
  EXPECT_EQ(errorOf(db->CopyRowsInto(seqOf(rows), CopySpec{}, CopyLimits{10, 14800})), "ok 10");
  EXPECT_EQ(db->store().Len(), 10);
}

TEST(CopyRows, DefaultRowLimit) {
  auto db = table({"Id"});
  auto one = ad("[ Id = 1 ]");
  std::int64_t produced = 0;
  Seq<ast::RovelPtr> many = [&](const Consumer<ast::RovelPtr>& consume) {
    // One row more than the default limit. At 130 + 180 = 310 bytes a row, the total is about 155
    // million bytes, below the default byte limit, so the row limit is the one that is hit. The
    // rows share the same few shapes of node and are built directly, without parsing text half a
    // million times.
    for (std::int64_t i = 0; i < 500001; i++) {
      produced++;
      auto r = std::make_shared<ast::Rovel>(std::vector<ast::AssignmentPtr>{
          std::make_shared<ast::AttributeAssignment>("Id", std::make_shared<ast::IntegerLiteral>(i))});
      if (!consume(r)) return;
    }
  };
  EXPECT_EQ(errorOf(db->CopyRowsInto(many, CopySpec{}, CopyLimits{})),
            "copy: more than 500000 rows match; narrow it with a WHERE clause and copy in parts "
            "(the parts compose, because each row's key comes from the row)");
  // The copy must read one row past the limit to know that it is exceeded, so it may not stop any
  // earlier.
  EXPECT_EQ(produced, 500001);
  EXPECT_EQ(db->store().Len(), 0);
}

TEST(CopyRows, CancelAndEmpty) {
  auto db = table({"Id"});
  // A source without rows is a success that writes nothing, not an error.
  EXPECT_EQ(errorOf(db->CopyRowsInto(seqOf({}), CopySpec{}, CopyLimits{})), "ok 0");
  int asked = 0;
  // Answers false twice and true the third time, so the copy has taken two rows when it is told to
  // stop. This pins down that the callback is asked once per row.
  auto stop = [&] { return ++asked > 2; };
  EXPECT_EQ(errorOf(db->CopyRowsInto(seqOf({ad("[ Id = 1 ]"), ad("[ Id = 2 ]"), ad("[ Id = 3 ]")}),
                                     CopySpec{}, CopyLimits{}, stop)),
            "copy: cancelled after 2 rows; nothing was written");
  EXPECT_EQ(db->store().Len(), 0);
}

TEST(CopyRows, CommitConflictIsReturned) {
  auto db = table({"Id"});
  // The source itself plays the other writer: it writes to the store between handing over its two
  // rows, which places the competing commit after the copy has taken key 1 and before it commits.
  // The lambda returns void, as ASSERT_TRUE requires.
  Seq<ast::RovelPtr> rows = [&](const Consumer<ast::RovelPtr>& consume) {
    if (!consume(ad("[ Id = 1 ]"))) return;
    // Another writer commits the same key while the copy's transaction is open.
    ASSERT_TRUE(db->store().Put("1", ad("[ Id = 1; Other = true ]")).has_value());
    (void)consume(ad("[ Id = 2 ]"));
  };
  auto n = db->CopyRowsInto(rows, CopySpec{}, CopyLimits{});
  ASSERT_FALSE(n);
  // The conflict has to come back as its own error type, not only as text, so that a caller can
  // read the keys that clashed.
  const auto* conflict = base::As<ConflictError>(n.error());
  ASSERT_NE(conflict, nullptr) << n.error().message();
  // The transaction applies the keys nobody else wrote; the other writer's
  // record stays.
  EXPECT_EQ(conflict->Keys, std::vector<std::string>{"1"});
  EXPECT_NE(stored(*db, "1").find("Other"), std::string::npos);
}

TEST(CheckSealedCopy, Cases) {
  EXPECT_TRUE(CheckSealedCopy({}, {}, nullptr));
  // The encrypted names of source and target are matched without regard to letter case.
  EXPECT_TRUE(CheckSealedCopy({"Secret", "Token"}, {"secret", "TOKEN"}, nullptr));
  auto st = CheckSealedCopy({"Secret", "Token"}, {"secret"}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "copy: Token is encrypted at rest in the source but not in the target, so copying would "
            "store it in the clear; encrypt the column in the target first, or leave it out of the "
            "copy");
  // The map's keys must be lower case, while the target names keep the spelling they are written
  // with.
  const std::multimap<std::string, std::string> rename = {{"secret", "Hidden"}, {"token", "TOKEN"}};
  // Secret passes because its target name Hidden is encrypted, and Other is not checked because
  // the map does not copy it. That leaves Token, whose target name differs only in case, so the
  // message has no "(as ...)" part.
  st = CheckSealedCopy({"Secret", "Token", "Other"}, {"hidden"}, &rename);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().substr(0, 30), "copy: Token is encrypted at re");
  st = CheckSealedCopy({"Secret", "Token"}, {"token"}, &rename);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().substr(0, 40), "copy: Secret (as Hidden) is encrypted at");
  // Secret is encrypted too but is not being copied, so only Token may be reported.
  const std::multimap<std::string, std::string> onlyToken = {{"token", "T2"}};
  st = CheckSealedCopy({"Secret", "Token"}, {}, &onlyToken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().substr(0, 35), "copy: Token (as T2) is encrypted at");
  // One attribute copied under several names: every name must be sealed.
  const std::multimap<std::string, std::string> twice = {{"secret", "S1"}, {"secret", "S2"}};
  // S2 is covered by s2, so the message has to name S1, the copy that would be left unencrypted.
  st = CheckSealedCopy({"Secret"}, {"s2"}, &twice);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().substr(0, 30), "copy: Secret (as S1) is encryp");
  EXPECT_TRUE(CheckSealedCopy({"Secret"}, {"s1", "S2"}, &twice));
}

// Two group columns and one count, so three names make a valid spec. The names are left to the
// caller because they are what the tests vary.
InsertSpec spec2x1(NameList names) {
  InsertSpec s;
  s.GroupCols = {GroupCol{"Owner", 0, ""}, GroupCol{"Day", 86400, ""}};
  s.Aggs = {AggSpec{AggCount, "", "", "", "", 0}};
  s.Names = std::move(names);
  return s;
}

// group holds the cells as text and typed the aggregate results. groupValues may be left out or be
// shorter than group; a cell without a typed value is read from its text.
AggRow aggRow(std::vector<std::string> group, std::vector<Value> typed,
              std::vector<Value> groupValues = {}) {
  AggRow r;
  r.Group = std::move(group);
  r.TypedValues = std::move(typed);
  r.GroupValues = std::move(groupValues);
  return r;
}

TEST(InsertSelect, Validate) {
  EXPECT_EQ(spec2x1({"O", "D"}).Validate().error().message(),
            "insert: 2 column names for 2 group columns and 1 aggregates");
  EXPECT_EQ(InsertSpec{}.Validate().error().message(),
            "insert: nothing to insert (no group columns and no aggregates)");
  EXPECT_EQ(spec2x1({"O", "D", "count(*)"}).Validate().error().message(),
            "insert: \"count(*)\" is not a valid attribute name (an aggregate or an expression needs "
            "an alias to name the column it is written to)");
  EXPECT_EQ(spec2x1({"O", "D", "_velmar_privN"}).Validate().error().message(),
            "insert: \"_velmar_privN\" is a private attribute");
  // Target names are compared without case, so "o" repeats "O".
  EXPECT_EQ(spec2x1({"O", "D", "o"}).Validate().error().message(), "insert: column \"o\" named twice");
  EXPECT_TRUE(spec2x1({"O", "D", "N"}).Validate());
}

TEST(InsertSelect, WritesRowsUnderDerivedKeys) {
  auto db = table({"Owner", "Day"});
  const std::vector<AggRow> rows = {
      aggRow({"\"alice\"", "1700000000"}, {NewIntValue(4)}),
      aggRow({"\"bob\"", "1700000000"}, {NewUndefinedValue()}, {NewStringValue("bob")}),
      aggRow({"{ 1,2 }", "1700086400"}, {NewRealValue(2.5)}),
  };
  // The row for bob has a typed value for Owner only; its Day still comes from the text cell, as
  // the key looked up below shows.
  auto n = db->InsertSelectInto(rows, spec2x1({"Owner", "Day", "Jobs"}));
  ASSERT_EQ(errorOf(n), "ok 3");
  auto tx = db->Begin();
  auto alice = Rovel::FromAST(*tx->LookupRovel("\"alice\"/1700000000"));
  auto bob = Rovel::FromAST(*tx->LookupRovel("\"bob\"/1700000000"));
  auto list = Rovel::FromAST(*tx->LookupRovel("{ 1,2 }/1700086400"));
  tx->Abort();
  EXPECT_EQ(*alice->EvaluateAttr("Jobs").IntValue(), 4);
  EXPECT_FALSE(bob->Lookup("Jobs"));  // an undefined result leaves the attribute out
  // The same list is spelled { 1,2 } in the key and {1, 2} when the stored expression is printed,
  // so a key cannot be built from the printed form.
  EXPECT_EQ(list->Lookup("Owner")->String(), "{1, 2}");
  EXPECT_EQ(list->EvaluateAttr("Jobs").AsReal(), 2.5);
}

TEST(InsertSelect, RefusalsWriteNothing) {
  auto nokey = *DB::OpenConfig(TableConfig{});
  EXPECT_EQ(errorOf(nokey->InsertSelectInto({}, spec2x1({"Owner", "Day", "N"}))),
            "insert: table declares no primary key, so a row's key cannot be derived from its "
            "contents; declare one with PRIMARY KEY (...)");
  // InsertDerived makes its own check for a declared key, with its own wording, and does so even
  // for an empty list.
  EXPECT_EQ(errorOf(nokey->InsertDerived({})),
            "insert: this table declares no primary key, so a row's key cannot be derived from its "
            "contents; declare one (CREATE TABLE ... PRIMARY KEY (...)) or insert rows with explicit "
            "keys");

  auto db = table({"Owner", "Day"});
  // Column coverage is checked before any row is looked at, so an empty insert with Date in place
  // of Day is refused too.
  EXPECT_EQ(errorOf(db->InsertSelectInto({}, spec2x1({"Owner", "Date", "N"}))),
            "insert: the target's primary key is (Owner, Day) but the written columns (Owner, Date, "
            "N) do not include Day, so no row can be given a key");
  const auto spec = spec2x1({"Owner", "Day", "N"});
  const AggRow good = aggRow({"\"a\"", "1"}, {NewIntValue(1)});
  EXPECT_EQ(errorOf(db->InsertSelectInto({good, aggRow({"\"b\""}, {NewIntValue(1)})}, spec)),
            "insert: row 2 has 1 group cells, want 2");
  // The text "3" is present but there is no typed value. The insert must not guess whether that
  // text meant a number or a string.
  AggRow untyped = aggRow({"\"b\"", "1"}, {});
  untyped.Values = {"3"};
  EXPECT_EQ(errorOf(db->InsertSelectInto({good, untyped}, spec)),
            "insert: row 2 carries no typed aggregate values (0 of 1), so its aggregates can only be "
            "read back as text; refusing rather than guessing their types");
  EXPECT_EQ(errorOf(db->InsertSelectInto({good, aggRow({"\"b\"", "1"}, {NewErrorValue()})}, spec)),
            "insert: row 2, column \"N\": value is error");
  // The day cells "1" and "1.0" are different groups as text but derive one key, "a"/1, so the
  // second row would overwrite the first.
  EXPECT_EQ(errorOf(db->InsertSelectInto({good, aggRow({"\"a\"", "1.0"}, {NewIntValue(2)})}, spec)),
            "rows 1 and 2 both derive primary key \"a\"/1 from (Owner, Day): the declared key is "
            "coarser than the rows being inserted, so writing them would keep only one");
  // A group whose cell is undefined has no value for a key attribute, so it cannot be stored.
  EXPECT_EQ(errorOf(db->InsertSelectInto({aggRow({"undefined", "1"}, {NewIntValue(2)})}, spec)),
            "row 1: primary key attribute \"Owner\" is undefined in this row");
  // Several of the refused inserts began with the valid row good, so an empty store shows that it
  // was not written ahead of the failure.
  EXPECT_EQ(db->store().Len(), 0);
  EXPECT_EQ(errorOf(db->InsertSelectInto({}, spec)), "ok 0");
}

}  // namespace
}  // namespace rovel::db
