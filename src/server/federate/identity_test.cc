/*
 * Checks the record-language literals, the hub key and the record identities against fixed tables
 * of input and expected text, bytes or verdict. Most tests parse a small record with `rec`, derive
 * an identity, term or key from it, and compare the result exactly, so a change of format shows up
 * as a failure. Probe constraints and string literals also go back through the parser, since a
 * constraint is useful only if it can be read. The retention test is the one that works on disk:
 * it opens an archive in a temporary directory and moves its limits step by step around the
 * measured size.
 */
#include "server/federate/identity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/hex.h"
#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/value.h"
#include "server/federate/hub_key.h"
#include "server/federate/literals.h"

namespace federate {
namespace {

// The text must parse: the parse result is dereferenced without a check.
std::shared_ptr<rovel::Rovel> rec(std::string_view text) {
  return rovel::Rovel::FromAST(*rovel::parser::ParseRovel(text));
}

// Pins the exact spelling. The case with a zero byte gives explicit lengths, because a plain
// character pointer would end at that byte.
TEST(Literals, StringLit) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"Sub-A", "\"Sub-A\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"t\tn\n", "\"t\\tn\\n\""},
      {"cr\r", "\"cr\r\""},                       // a carriage return is copied
      {std::string("z\0y", 3), std::string("\"z\0y\"", 5)},
      {"\xc3\xbc\xff", "\"\xc3\xbc\xff\""},       // non-ASCII and invalid bytes copied
  };
  for (const auto& c : cases) EXPECT_EQ(stringLit(c.in), c.want) << c.in;
}

// The table above fixes the spelling; this goes through parser and evaluation, so an escape that
// the parser reads differently from how stringLit writes it fails here.
TEST(Literals, StringLitReadsBack) {
  for (std::string s : {"plain", "q\"uo\\te", "tab\tnl\ncr\r"}) {
    auto r = rec("[x = " + stringLit(s) + "]");
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(r->EvaluateAttrString("x"), s);
  }
}

// The cases sit on both sides of each switch of form. 2^53 - 1 is still a plain integer and 2^53
// is not; 123456.5 has decimal exponent 5 and stays plain, while 1700000000.5 has exponent 9 and
// does not; 0.0001 has exponent -4 and stays plain, while 0.00001 has -5. Negative zero loses its
// sign.
TEST(Literals, NumberLit) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {1700000000, "1700000000"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0, "0"},
      {-0.0, "0"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {-9007199254740992.0, "-9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1700000000.5, "1.7000000005e+09"},
      {123456.5, "123456.5"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {0.1, "0.1"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberLit(c.in), c.want) << c.want;
}

// A key is the byte length of the lower-cased name, that name, and the second argument, joined by
// colons.
TEST(HubKey, Forms) {
  EXPECT_EQ(HubKey("Sub-A", "42.0"), "5:sub-a:42.0");
  EXPECT_EQ(HubKey("Sub-A", "status"), "5:sub-a:status");
  EXPECT_EQ(HubKey("", "k"), "0::k");
  // The length keeps keys apart when a name holds a colon: without it, ("a:b", "c:d") and ("a",
  // "b:c:d") would both read a:b:c:d.
  EXPECT_EQ(HubKey("a:b", "c:d"), "3:a:b:c:d");
  // "Ü" (2 bytes) lower-cases to "ü" (2 bytes); the Kelvin sign (3 bytes)
  // lower-cases to "k" (1 byte): the length counts the lower-cased bytes.
  EXPECT_EQ(HubKey("\xc3\x9cX", "1"), "3:\xc3\xbcx:1");
  EXPECT_EQ(HubKey("\xe2\x84\xaa", "1"), "1:k:1");
}

// An identity needs each required part set with the right type. An empty string counts as unset, a
// number does not serve as a string, and the real 3.0 does not serve as an integer. The table name
// must match exactly, so "History" has no identity.
TEST(Identity, WhoHasOne) {
  struct Case {
    std::string table, record;
    bool has;
  } cases[] = {
      {"history", "[GlobalJobId = \"g-1\"]", true},
      {"history", "[GlobalJobId = \"\"]", false},
      {"history", "[ClusterId = 3]", false},
      {"history", "[GlobalJobId = 7]", false},
      {"epoch_history", "[GlobalJobId = \"g\"; RunInstanceID = 3]", true},
      {"epoch_history", "[GlobalJobId = \"g\"; RunInstanceID = 3.0]", false},
      {"epoch_history", "[GlobalJobId = \"g\"]", false},
      {"job_metrics", "[Key = \"k\"; SampleTime = 5]", false},
      {"job_metrics", "[Key = \"k\"; RunInstanceID = 1; SampleTime = 5]", true},
      {"jobs", "[GlobalJobId = \"g\"]", false},
      {"History", "[GlobalJobId = \"g\"]", false},
  };
  for (const auto& c : cases) {
    auto r = rec(c.record);
    EXPECT_EQ(archiveIdentity(c.table, r.get()).has_value(), c.has) << c.table << " " << c.record;
  }
  EXPECT_FALSE(archiveIdentity("history", nullptr));
  auto e = archiveIdentity("epoch_history", rec("[GlobalJobId = \"g\"; RunInstanceID = 3]").get());
  ASSERT_TRUE(e);
  // An optional part that is missing keeps its place in vals as an unset entry, so indexes still
  // match the part list; index 2 is EpochAdType.
  EXPECT_FALSE(e->vals[2].set);
}

TEST(Identity, DigestBytes) {
  // history: one string part: its lower-cased length (8 bytes LE) and bytes.
  auto id = archiveIdentity("history", rec("[GlobalJobId = \"G-17\"]").get());
  ASSERT_TRUE(id);
  // The copy differs from the original in letter case alone, so equal digests show that string
  // parts are lower-cased before hashing.
  recordIdentity same = *id;
  same.vals[0].s = "g-17";
  EXPECT_EQ(id->digest(), same.digest());
  EXPECT_EQ(base::HexLower(std::string_view(reinterpret_cast<const char*>(id->digest().data()), 16)).size(), 32u);

  // a is the reference. b changes the case and adds an empty EpochAdType, which must not matter; c
  // changes the integer part and d sets the optional string, which both must.
  auto a = archiveIdentity("epoch_history", rec("[GlobalJobId = \"g\"; RunInstanceID = 3]").get());
  auto b = archiveIdentity("epoch_history",
                           rec("[GlobalJobId = \"G\"; RunInstanceID = 3; EpochAdType = \"\"]").get());
  auto c = archiveIdentity("epoch_history", rec("[GlobalJobId = \"g\"; RunInstanceID = 4]").get());
  auto d = archiveIdentity("epoch_history",
                           rec("[GlobalJobId = \"g\"; RunInstanceID = 3; EpochAdType = \"x\"]").get());
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->digest(), b->digest());  // case and an empty string part do not count
  EXPECT_NE(a->digest(), c->digest());
  EXPECT_NE(a->digest(), d->digest());
}

// Comparing digests with each other would not notice a change that affects them all alike, such as
// another length width or byte order. The fixed hex values do.
TEST(Identity, DigestGolden) {
  // The exact bytes fed: history's one string part "g-17".
  auto id = archiveIdentity("history", rec("[GlobalJobId = \"g-17\"]").get());
  ASSERT_TRUE(id);
  // The view points into a temporary digest that lives until the end of this statement, so it must
  // not be kept beyond it.
  auto hex = base::HexLower(std::string_view(reinterpret_cast<const char*>(id->digest().data()), 16));
  // sha256 of 0400000000000000 "g-17", first 16 bytes.
  EXPECT_EQ(hex, "64c2ce569b035238c7c474050ce2cfa4");
  // The id is written in upper case here, yet the key builds on the same digest as the lower-case
  // record above.
  auto k = twinKey("history", rec("[GlobalJobId = \"G-17\"; EnteredHistoryTime = 5]").get());
  ASSERT_TRUE(k);
  // sha256 of the digest followed by "EnteredHistoryTime == 5", first 16 bytes.
  EXPECT_EQ(base::HexLower(std::string_view(reinterpret_cast<const char*>(k->key.data()), 16)),
            "c404fb9a9ba11aa81761ee633dd9670a");
}

TEST(Identity, FromValues) {
  using rovel::NewIntValue;
  using rovel::NewStringValue;
  // One value per part of epoch_history in part order; the default Value stands in the place of
  // the unset EpochAdType.
  std::vector<rovel::Value> row = {NewStringValue("G"), NewIntValue(3), rovel::Value()};
  auto a = identityFromValues("epoch_history", row);
  auto b = archiveIdentity("epoch_history", rec("[GlobalJobId = \"g\"; RunInstanceID = 3]").get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->digest(), b->digest());
  // Two values for three parts are refused, even though the one left out is optional.
  EXPECT_FALSE(identityFromValues("epoch_history", std::span(row).first(2)));
  // A real 3 is refused for RunInstanceID, just as 3.0 is in a parsed record.
  std::vector<rovel::Value> wrong = {NewStringValue("g"), rovel::NewRealValue(3), rovel::Value()};
  EXPECT_FALSE(identityFromValues("epoch_history", wrong));
  EXPECT_FALSE(identityFromValues("jobs", row));
}

// The order is part of the expectation: the extra term, the integer parts, JobqdName, then the
// string parts in the case they were read. An unset integer becomes "is undefined". An unset
// string must also accept the empty string, because the digest treats the two alike and the probe
// would otherwise miss a record of the same identity.
TEST(Identity, ProbeConstraints) {
  struct Case {
    std::string table, record, jobqd;
    bool withTerm;
    std::string want;
  } cases[] = {
      {"history", "[GlobalJobId = \"g-17\"; EnteredHistoryTime = 1700000000]", "Sub-A", false,
       "JobqdName == \"Sub-A\" && GlobalJobId == \"g-17\""},
      {"history", "[GlobalJobId = \"g-17\"; EnteredHistoryTime = 1700000000]", "Sub-A", true,
       "EnteredHistoryTime == 1700000000 && JobqdName == \"Sub-A\" && GlobalJobId == \"g-17\""},
      {"epoch_history", "[GlobalJobId = \"g-17\"; RunInstanceID = 3; EpochWriteDate = 1700000000]", "Sub-A", true,
       "EpochWriteDate == 1700000000 && RunInstanceID == 3 && JobqdName == \"Sub-A\" && GlobalJobId == \"g-17\""
       " && (EpochAdType is undefined || EpochAdType == \"\")"},
      {"job_metrics",
       "[Key = \"k1\"; RunInstanceID = 3; SampleTime = 1700000000; LogSeq = 5; SampleTrigger = \"t1\"]", "Sub-A",
       false,
       "RunInstanceID == 3 && SampleTime == 1700000000 && LogSeq == 5 && LogOffset is undefined && "
       "JobqdName == \"Sub-A\" && Key == \"k1\" && SampleTrigger == \"t1\""},
      {"history", "[GlobalJobId = \"a\\\"b\"]", "q\"d", false, "JobqdName == \"q\\\"d\" && GlobalJobId == \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    auto r = rec(c.record);
    auto id = archiveIdentity(c.table, r.get());
    ASSERT_TRUE(id) << c.record;
    std::string extra;
    // Cases that ask for the term must carry a numeric date, since the optional is dereferenced
    // unchecked.
    if (c.withTerm) extra = *retentionTerm(c.table, r.get());
    EXPECT_EQ(id->probeConstraint(c.jobqd, extra), c.want);
    // Equal text alone would not show that the expected string is valid, so the parser has to
    // accept it too.
    EXPECT_TRUE(rovel::parser::ParseExpr(id->probeConstraint(c.jobqd, extra))) << c.want;
  }
}

// SampleTime is both an identity part and the retention attribute of job_metrics, so a probe there
// already compares it. EnteredHistoryTime is no part of a history identity, so pins is false
// although the record sets it.
TEST(Identity, Pins) {
  auto m = archiveIdentity("job_metrics", rec("[Key = \"k\"; RunInstanceID = 1; SampleTime = 5]").get());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->pins("sampletime"));
  EXPECT_FALSE(m->pins("LogSeq"));  // unset
  auto h = archiveIdentity("history", rec("[GlobalJobId = \"g\"; EnteredHistoryTime = 5]").get());
  EXPECT_FALSE(h->pins("EnteredHistoryTime"));
}

// The term depends on the table's date attribute alone: `[EpochWriteDate = 7]` gives one without
// any identity. A string date, a missing date and an infinite one give none, and job_metrics reads
// SampleTime even where EnteredHistoryTime is present. The unlisted table "jobs" uses
// EnteredHistoryTime.
TEST(Identity, RetentionTermsAndTwinKeys) {
  struct Case {
    std::string table, record;
    std::optional<std::string> term;
  } cases[] = {
      {"history", "[GlobalJobId = \"g\"; EnteredHistoryTime = 1700000000]", "EnteredHistoryTime == 1700000000"},
      {"history", "[GlobalJobId = \"g\"; EnteredHistoryTime = 1.5]", "EnteredHistoryTime == 1.5"},
      {"history", "[GlobalJobId = \"g\"; EnteredHistoryTime = \"x\"]", std::nullopt},
      {"history", "[GlobalJobId = \"g\"]", std::nullopt},
      {"history", "[GlobalJobId = \"g\"; EnteredHistoryTime = real(\"INF\")]", std::nullopt},
      {"epoch_history", "[EpochWriteDate = 7]", "EpochWriteDate == 7"},
      {"job_metrics", "[SampleTime = 8; EnteredHistoryTime = 9]", "SampleTime == 8"},
      {"jobs", "[EnteredHistoryTime = 9]", "EnteredHistoryTime == 9"},
  };
  for (const auto& c : cases) {
    auto r = rec(c.record);
    EXPECT_EQ(retentionTerm(c.table, r.get()), c.term) << c.record;
  }
  // a and b differ in letter case and in an attribute outside the identity, so their keys must
  // agree; c differs from a in the date alone, which is enough for another key.
  auto a = rec("[GlobalJobId = \"g\"; EnteredHistoryTime = 5]");
  auto b = rec("[GlobalJobId = \"G\"; EnteredHistoryTime = 5; Other = 1]");
  auto c = rec("[GlobalJobId = \"g\"; EnteredHistoryTime = 6]");
  auto ka = twinKey("history", a.get()), kb = twinKey("history", b.get()), kc = twinKey("history", c.get());
  ASSERT_TRUE(ka && kb && kc);
  EXPECT_EQ(ka->key, kb->key);
  EXPECT_NE(ka->key, kc->key);
  EXPECT_EQ(ka->term, "EnteredHistoryTime == 5");
  // The first record has an identity but no date, and at the end of the test probeable gets a date
  // without an identity; both halves are needed.
  EXPECT_FALSE(twinKey("history", rec("[GlobalJobId = \"g\"]").get()));
  EXPECT_FALSE(twinKey("history", nullptr));
  EXPECT_TRUE(probeable("history", a.get()));
  EXPECT_FALSE(probeable("history", rec("[EnteredHistoryTime = 5]").get()));
}

// Worked sums: `[a = 1]` is 512 + 1 + 24 + 96 = 633. A string adds its length to the 24, a list
// adds its elements, and an operator expression counts a flat 64. A nested record counts 24 plus
// its attributes, without another 512.
TEST(Identity, ApproxAdBytes) {
  EXPECT_EQ(approxAdBytes(nullptr), 0);
  // 512 + per attribute: name + value + 96.
  EXPECT_EQ(approxAdBytes(rec("[a = 1]").get()), 512 + 1 + 24 + 96);
  EXPECT_EQ(approxAdBytes(rec("[ab = \"xyz\"]").get()), 512 + 2 + 24 + 3 + 96);
  EXPECT_EQ(approxAdBytes(rec("[a = {1, 2}]").get()), 512 + 1 + 24 + 48 + 96);
  EXPECT_EQ(approxAdBytes(rec("[a = x + 1]").get()), 512 + 1 + 64 + 96);
  EXPECT_EQ(approxAdBytes(rec("[a = [b = 1]]").get()), 512 + 1 + (24 + 1 + 24 + 96) + 96);
  // Nesting deeper than 8 levels counts 64 for what lies below.
  std::string deep = "1";
  // Twelve nested lists exceed the limit of 8: eight levels count 24 each and the rest a flat 64,
  // so the value is 256 and the record 865.
  for (int k = 0; k < 12; k++) deep = "{" + deep + "}";
  std::int64_t want = 24 * 8 + 64;
  EXPECT_EQ(approxAdBytes(rec("[a = " + deep + "]").get()), 512 + 1 + want + 96);
}

// The directory must outlive the table, so callers declare the TempDir first and it is destroyed
// last.
std::shared_ptr<rovel::db::ArchiveTable> archive(const base::TempDir& root) {
  rovel::db::ArchiveConfig cfg;
  return *rovel::db::openArchiveTable(root.Join("a"), std::nullopt, cfg);
}

// Each step replaces the whole retention and asks again. Resetting r between the kinds of limit
// matters, because a leftover limit could decide the answer by itself.
TEST(Identity, RetentionDropped) {
  base::TempDir root;
  auto a = archive(root);
  rovel::collections::Retention r;
  EXPECT_FALSE(retentionDropped(*a));  // no limits
  r.MaxAge = std::chrono::seconds(60);
  r.MaxAgeAttr = "EnteredHistoryTime";
  ASSERT_TRUE(a->SetRetention(r));
  EXPECT_TRUE(retentionDropped(*a));  // an age limit always may have dropped records
  r = {};
  r.MaxBytes = 1 << 30;
  ASSERT_TRUE(a->SetRetention(r));
  auto st = a->Stats();
  if (st.Segments == 0) {
    EXPECT_FALSE(retentionDropped(*a));
  }
  // The record is appended and flushed so that the archive has a segment to measure; the byte
  // steps below divide by the segment count.
  ASSERT_TRUE(a->Append(*rovel::parser::ParseRovel("[GlobalJobId = \"g\"; EnteredHistoryTime = 1]")));
  ASSERT_TRUE(a->Flush());
  st = a->Stats();
  ASSERT_GT(st.Segments, 0);
  EXPECT_FALSE(retentionDropped(*a));  // far below the cap
  // With one segment of 1000 bytes, used plus average is 2000: a cap of 1999 would be passed by
  // one more segment, while a cap of 2000 would just be reached and still counts as not dropped.
  r.MaxBytes = st.UsedBytes + st.UsedBytes / st.Segments - 1;
  ASSERT_TRUE(a->SetRetention(r));
  EXPECT_TRUE(retentionDropped(*a));  // one more average segment passes it
  r.MaxBytes = st.UsedBytes + st.UsedBytes / st.Segments;
  ASSERT_TRUE(a->SetRetention(r));
  EXPECT_FALSE(retentionDropped(*a));
  r.TargetBytes = 1;  // a smaller target is the cap that counts
  ASSERT_TRUE(a->SetRetention(r));
  EXPECT_TRUE(retentionDropped(*a));
  r = {};
  // The count standing exactly at its limit is enough, since the next segment would push out an
  // old one.
  r.MaxSegments = st.Segments;
  ASSERT_TRUE(a->SetRetention(r));
  EXPECT_TRUE(retentionDropped(*a));
  ASSERT_TRUE(a->Close());
}

}  // namespace
}  // namespace federate
