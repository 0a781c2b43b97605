/*
 * Pins the stored layout of schedule records and the way they are read back. Two sample builders,
 * hourly() and busy(), supply a definition and a status with every field set; the tests write them
 * with ad, check attribute names and values, and read them with fromAd. Other tests parse
 * hand-written rows to show that wrong kinds and extreme values become defaults. The attribute
 * lists are compared in order, so a change to the order of writing in ad or metaAd fails here.
 */
#include "schedule/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/parser/parser.h"

namespace schedule {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a time with no sub-second part, which is the kind that survives storage unchanged.
Time at(int64_t unixSeconds) { return Time{seconds(unixSeconds)}; }

// 2026-03-01T12:00:00Z.
constexpr int64_t kNoon = 1772366400;

// Returns the names in the order in which the record's tree holds them, so comparing the list
// checks order and catches extra attributes as well as missing ones.
std::vector<std::string> writtenNames(const rovel::Rovel& r) {
  std::vector<std::string> names;
  for (const auto& a : r.tree()->Attributes) names.push_back(a->Name);
  return names;
}

// On a parse error the test is marked as failed and the record is built from a null tree, so the
// helper still returns to its caller.
std::shared_ptr<rovel::Rovel> parse(std::string_view text) {
  auto tree = rovel::parser::ParseRovel(text);
  EXPECT_TRUE(tree.has_value()) << text;
  return rovel::Rovel::FromAST(tree.has_value() ? *tree : nullptr);
}

// Every field is set and both time values are whole seconds, so the definition can be compared for
// equality after a round trip.
Definition hourly() {
  Definition d;
  d.Name = "Hourly_Summary";
  d.Every = seconds(3600);
  d.EveryText = "1 hour";
  d.Statement = "INSERT INTO summary SELECT Owner, count(*) FROM history GROUP BY Owner";
  d.Target = "summary";
  d.Source = "history";
  d.Dialect = "ansi";
  d.CreatedBy = "alice@submit01.example.org";
  d.CreatedAt = at(kNoon);
  return d;
}

// Every field differs from its default, so each conditional attribute is written. A field added to
// Status should be set here too, or the round trip test would not notice that it is not stored.
Status busy() {
  Status s;
  s.LastStart = at(kNoon + 100);
  s.LastFinish = at(kNoon + 102);
  s.LastSuccess = at(kNoon + 50);
  s.CoveredThrough = at(kNoon + 40);
  s.LastRows = 17;
  // 1.5 has an exact binary form, so the stored real can be compared with ==.
  s.LastDuration = milliseconds(1500);
  s.LastError = "table summary is gone";
  s.Runs = 9;
  s.Failures = 3;
  s.Skips = 2;
  s.Crashes = 1;
  s.Resume = true;
  s.InProgress = true;
  s.RetentionWarning = "history keeps 7 days";
  s.RetentionExceeded = true;
  return s;
}

TEST(ScheduleRecord, NeverRanWritesOnlyTheAlwaysAttributes) {
  auto r = ad(hourly(), Status{});
  // CreatedAt is in the list only because hourly() sets it; the remaining names are written
  // whatever the values.
  EXPECT_EQ(writtenNames(*r),
            (std::vector<std::string>{"ScheduleFormat", "Name", "Every", "EveryText", "Statement",
                                      "Target", "Source", "Dialect", "CreatedBy", "CreatedAt",
                                      "Runs", "Failures", "Skips", "RunInProgress"}));
  EXPECT_EQ(r->EvaluateAttrInt("ScheduleFormat"), 1);
  EXPECT_EQ(r->EvaluateAttrInt("Every"), 3600);
  EXPECT_EQ(r->EvaluateAttrInt("CreatedAt"), kNoon);
  EXPECT_EQ(r->EvaluateAttrInt("Runs"), 0);
  EXPECT_EQ(r->EvaluateAttrInt("Failures"), 0);
  EXPECT_EQ(r->EvaluateAttrInt("Skips"), 0);
  EXPECT_EQ(r->EvaluateAttrBool("RunInProgress"), false);
}

TEST(ScheduleRecord, FullStatusWritesEveryAttributeInOrder) {
  auto r = ad(hourly(), busy());
  EXPECT_EQ(writtenNames(*r),
            (std::vector<std::string>{
                "ScheduleFormat", "Name", "Every", "EveryText", "Statement", "Target", "Source",
                "Dialect", "CreatedBy", "CreatedAt", "LastStart", "LastFinish", "LastSuccess",
                "CoveredThrough", "LastRows", "LastDurationSeconds", "LastError", "Runs",
                "Failures", "Skips", "ConsecutiveCrashes", "ResumeAtStart", "RunInProgress",
                "RetentionWarning", "RetentionExceeded"}));
  // 1500 ms is stored as seconds in a real, not as a count of milliseconds or nanoseconds.
  EXPECT_EQ(r->EvaluateAttrReal("LastDurationSeconds"), 1.5);
  EXPECT_EQ(r->EvaluateAttrBool("ResumeAtStart"), true);
  EXPECT_EQ(r->EvaluateAttrBool("RetentionExceeded"), true);
  EXPECT_EQ(r->EvaluateAttrInt("ConsecutiveCrashes"), 1);
}

TEST(ScheduleRecord, EmptyDefinitionStillWritesItsTexts) {
  auto r = ad(Definition{}, Status{});
  // Empty text is written as an empty string rather than left out, whereas the zero time below
  // leaves no attribute at all.
  EXPECT_EQ(r->EvaluateAttrString("Name"), "");
  EXPECT_EQ(r->EvaluateAttrInt("Every"), 0);
  EXPECT_FALSE(r->Lookup("CreatedAt").has_value());
}

// Which optional attributes a status brings into the row.
TEST(ScheduleRecord, OptionalAttributesFollowTheStatus) {
  // The name labels a failing case; present and absent list only the attributes of interest, not
  // the whole row.
  struct Case {
    const char* name;
    Status st;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Has finished but never succeeded. LastFinish brings in LastDurationSeconds, while the unset
  // LastSuccess keeps LastRows out.
  Status failedOnly;
  failedOnly.LastStart = at(kNoon);
  failedOnly.LastFinish = at(kNoon + 3);
  failedOnly.LastDuration = seconds(3);
  failedOnly.LastError = "no such table";
  failedOnly.Runs = failedOnly.Failures = 2;

  // Starts from the full status and clears five fields, so their absence from the new row comes
  // from the cleared values. LastSuccess stays set, which keeps LastRows.
  Status recovered = busy();
  recovered.Crashes = 0;
  recovered.Resume = false;
  recovered.RetentionExceeded = false;
  recovered.RetentionWarning.clear();
  recovered.LastError.clear();

  const Case cases[] = {
      {"never ran", Status{}, {"RunInProgress"},
       {"LastStart", "LastFinish", "LastSuccess", "CoveredThrough", "LastRows",
        "LastDurationSeconds", "LastError", "ConsecutiveCrashes", "ResumeAtStart",
        "RetentionWarning", "RetentionExceeded", "Unusable"}},
      {"all runs failed", failedOnly,
       {"LastStart", "LastFinish", "LastDurationSeconds", "LastError"},
       {"LastSuccess", "CoveredThrough", "LastRows"}},
      {"flags back to zero", recovered,
       {"LastRows", "LastDurationSeconds", "RunInProgress"},
       {"ConsecutiveCrashes", "ResumeAtStart", "RetentionExceeded", "RetentionWarning",
        "LastError"}},
  };
  for (const Case& c : cases) {
    auto r = ad(hourly(), c.st);
    for (const auto& n : c.present) EXPECT_TRUE(r->Lookup(n).has_value()) << c.name << ": " << n;
    for (const auto& n : c.absent) EXPECT_FALSE(r->Lookup(n).has_value()) << c.name << ": " << n;
  }
}

TEST(ScheduleRecord, WholeSecondValuesRoundTrip) {
  // The empty status checks that attributes left out come back as defaults, and busy() checks that
  // written ones come back with their values.
  for (const Status& st : {Status{}, busy()}) {
    auto [def, back] = fromAd(*ad(hourly(), st));
    EXPECT_EQ(def, hourly());
    EXPECT_EQ(back, st);
  }
}

TEST(ScheduleRecord, SubSecondPartsAreDroppedTowardsThePast) {
  struct Case {
    Time in;
    int64_t stored;
  };
  // The last two cases need the step down for negative remainders: -0.5 s divides to 0 and becomes
  // -1, and -86399.999 s divides to -86399 and becomes -86400.
  const Case cases[] = {
      {at(kNoon) + milliseconds(750), kNoon},
      {at(0), 0},  // the epoch is a real time, not "never"
      {at(0) - milliseconds(500), -1},
      {at(-86400) + milliseconds(1), -86400},
  };
  for (const Case& c : cases) {
    auto r = rovel::Rovel::New();
    putTime(*r, "T", c.in);
    EXPECT_EQ(r->EvaluateAttrInt("T"), c.stored);
    // Reading gives the whole second that was stored, not the original time: noon plus 750 ms
    // comes back as noon.
    EXPECT_EQ(getTime(*r, "T"), at(c.stored));
  }
  auto r = rovel::Rovel::New();
  putTime(*r, "T", kZeroTime);
  // Tests the attribute itself, since getTime would also give the zero time for a value it
  // rejects.
  EXPECT_FALSE(r->Lookup("T").has_value());
  EXPECT_TRUE(IsZero(getTime(*r, "T")));
}

TEST(ScheduleRecord, DurationsAreWrittenAsSeconds) {
  Definition d = hourly();
  // The extra 999 ms shows the difference between the two durations: Every loses its fraction,
  // while LastDuration keeps it.
  d.Every = seconds(90) + milliseconds(999);
  Status st;
  // Needed for the duration to be written at all, because ad skips it for a run that never
  // finished.
  st.LastFinish = at(kNoon);
  st.LastDuration = milliseconds(1500);
  auto r = ad(d, st);
  EXPECT_EQ(r->EvaluateAttrInt("Every"), 90);
  EXPECT_EQ(r->EvaluateAttrReal("LastDurationSeconds"), 1.5);
  auto [def, back] = fromAd(*r);
  EXPECT_EQ(def.Every, seconds(90));
  EXPECT_EQ(back.LastDuration.count(), 1'500'000'000);

  // Every nanosecond count of a realistic run reads back unchanged.
  for (int64_t ns : {int64_t{1'000'000'007}, int64_t{1'000'000'010}, int64_t{86'399'999'999'999},
                     int64_t{-1'000'000'007}, int64_t{1}}) {
    // The counts include one nanosecond short of a day and a negative one. Near 86,400 the steps
    // between doubles are about 1.5e-11 s, far below half a nanosecond, so rounding recovers the
    // exact count.
    st.LastDuration = Duration{ns};
    EXPECT_EQ(fromAd(*ad(d, st)).second.LastDuration.count(), ns);
  }
}

// Rows read from the table are outside input: wrong kinds and absurd values read as
// zero values, never as a failure or an overflow.
TEST(ScheduleRecord, ReadingForeignRows) {
  struct Case {
    const char* row;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*check)(const Definition&, const Status&);
  };
  // Every needs an integer result: the string "90" and the real 3600.0 give 0, but the expression
  // 30 + 60 is evaluated and gives 90 s. The two extreme integers are rejected by the range check
  // before they are multiplied.
  const Case cases[] = {
      {"[Every = \"90\"]", [](const Definition& d, const Status&) { EXPECT_EQ(d.Every, Duration{0}); }},
      {"[Every = 3600.0]", [](const Definition& d, const Status&) { EXPECT_EQ(d.Every, Duration{0}); }},
      {"[Every = 30 + 60]", [](const Definition& d, const Status&) { EXPECT_EQ(d.Every, seconds(90)); }},
      {"[Every = 9223372036854775807]",
       [](const Definition& d, const Status&) { EXPECT_EQ(d.Every, Duration{0}); }},
      {"[Every = -9223372036854775807]",
       [](const Definition& d, const Status&) { EXPECT_EQ(d.Every, Duration{0}); }},
      {"[LastDurationSeconds = 2]",
       [](const Definition&, const Status& s) { EXPECT_EQ(s.LastDuration, seconds(2)); }},
      {"[LastDurationSeconds = 1e300]",
       [](const Definition&, const Status& s) { EXPECT_EQ(s.LastDuration, Duration{0}); }},
      {"[LastDurationSeconds = -1e300]",
       [](const Definition&, const Status& s) { EXPECT_EQ(s.LastDuration, Duration{0}); }},
      {"[LastDurationSeconds = \"1.5\"]",
       [](const Definition&, const Status& s) { EXPECT_EQ(s.LastDuration, Duration{0}); }},
      {"[LastStart = 9223372036854775807; CreatedAt = \"today\"; LastFinish = 1.5e9]",
       [](const Definition& d, const Status& s) {
         // Three different reasons for "never": an integer out of range, a string, and a real,
         // which is refused even though 1.5e9 is a whole number.
         EXPECT_TRUE(IsZero(s.LastStart));
         EXPECT_TRUE(IsZero(d.CreatedAt));
         EXPECT_TRUE(IsZero(s.LastFinish));
       }},
      {"[Name = 5; Statement = undefined; Target = error]",
       [](const Definition& d, const Status&) {
         // A number, an undefined value and an error value all end as the empty string.
         EXPECT_EQ(d.Name, "");
         EXPECT_EQ(d.Statement, "");
         EXPECT_EQ(d.Target, "");
       }},
      {"[ResumeAtStart = \"true\"; RunInProgress = 1; RetentionExceeded = undefined]",
       [](const Definition&, const Status& s) {
         // Nothing is converted to a boolean: the string "true" and the integer 1 both read as
         // false.
         EXPECT_FALSE(s.Resume);
         EXPECT_FALSE(s.InProgress);
         EXPECT_FALSE(s.RetentionExceeded);
       }},
      {"[Runs = \"3\"; Failures = 2.0; Skips = true; ConsecutiveCrashes = 4; LastRows = -5]",
       [](const Definition&, const Status& s) {
         // A string, a real and a boolean each read as 0. Integers are taken as they are, so the
         // negative row count below is not clamped.
         EXPECT_EQ(s.Runs, 0);
         EXPECT_EQ(s.Failures, 0);
         EXPECT_EQ(s.Skips, 0);
         EXPECT_EQ(s.Crashes, 4);
         EXPECT_EQ(s.LastRows, -5);
       }},
      {"[ScheduleFormat = 99; Unusable = \"x\"; Statement = \"INSERT INTO t SELECT * FROM s\"]",
       [](const Definition& d, const Status&) {
         // Neither the other format number nor the extra attribute keeps the statement from being
         // read.
         EXPECT_EQ(d.Statement, "INSERT INTO t SELECT * FROM s");
       }},
      {"[]",
       [](const Definition& d, const Status& s) {
         // An empty row must equal default-built structs, so a new field's default has to match
         // what fromAd yields for an absent attribute.
         EXPECT_EQ(d, Definition{});
         EXPECT_EQ(s, Status{});
       }},
  };
  for (const Case& c : cases) {
    // Adds the row's text to failure messages, since the lambdas' own line numbers do not say
    // which row was being read.
    SCOPED_TRACE(c.row);
    // The parsed record is a temporary that ends with this statement; def and st hold their own
    // copies of its values.
    auto [def, st] = fromAd(*parse(c.row));
    c.check(def, st);
  }
}

TEST(ScheduleRecord, KeyIsTheLowerCaseName) {
  struct Case {
    const char* a;
    const char* b;
    const char* key;
  };
  // Lower-casing reaches beyond ASCII, turning bytes C3 84 into C3 A4, while a lone FF byte, which
  // is not valid UTF-8, passes through unchanged.
  const Case cases[] = {
      {"Hourly_Sum", "hourly_SUM", "hourly_sum"},
      {"\xC3\x84rger", "\xC3\xA4RGER", "\xC3\xA4rger"},  // Ärger, äRGER
      {"A\xFF", "a\xFF", "a\xFF"},                        // stray bytes kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Key(c.a), c.key);
    EXPECT_EQ(Key(c.b), c.key);
    EXPECT_TRUE(equalFold(c.a, c.b));
  }
  // A name that is only a prefix of the other does not match.
  EXPECT_FALSE(equalFold("daily", "dailyx"));
}

TEST(ScheduleRecord, MetaRecordLayoutAndRoundTrip) {
  Meta m{"0123456789abcdef0123456789abcdef", at(kNoon)};
  auto r = metaAd(m);
  EXPECT_EQ(writtenNames(*r),
            (std::vector<std::string>{"ScheduleFormat", "Table", "AdoptionToken", "CreatedAt"}));
  EXPECT_EQ(r->EvaluateAttrInt("ScheduleFormat"), 1);
  EXPECT_EQ(r->EvaluateAttrString("Table"), "schedules");
  // Equality covers both token and time; the time survives because it is a whole second.
  EXPECT_EQ(metaFromAd(*r), m);

  EXPECT_FALSE(metaAd(Meta{"ab", kZeroTime})->Lookup("CreatedAt").has_value());
  // A token and a time of the wrong kind read as an empty token and "never", the same as a default
  // Meta.
  EXPECT_EQ(metaFromAd(*parse("[AdoptionToken = 7; CreatedAt = \"x\"]")), Meta{});
}

}  // namespace
}  // namespace schedule
