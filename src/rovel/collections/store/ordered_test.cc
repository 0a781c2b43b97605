/*
 * Tests ordered views mainly through a Collection: Make() builds a store with the given views,
 * Put() writes parsed records, and Read() returns the K attribute of the records in view order.
 * Expected lists hold K as printed, so string values carry their quotes while integers appear
 * bare. The snapshot test drives an orderedIndex directly, without a store. The last two tests run
 * writers in parallel with readers and check what each walk sees.
 */
#include "rovel/collections/store/ordered.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

// A parse failure is recorded without stopping the test, and the caller then gets a null record.
// The error text is only evaluated when the check fails.
ast::RovelPtr Parse(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

std::unique_ptr<Collection> Make(std::vector<OrderSpec> views, Options o = {}) {
  o.OrderedIndexes = std::move(views);
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// A failed assertion here returns from this helper only; the calling test carries on with its next
// statement.
void Put(Collection& c, std::string_view key, std::string_view text) {
  ASSERT_TRUE(c.Put(key, Parse(text)));
}

// A record without K yields "?", so one that should not be in a view shows up in the comparison
// instead of vanishing.
std::string KeyOf(const OrderedAd& a) {
  for (const auto& at : a.Ad->Attributes) {
    if (at->Name == "K") return at->Value->String();
  }
  return "?";
}

// The K attribute of each record read, in order.
std::vector<std::string> Read(const Collection& c, int view, const Value& part,
                              const OrderCursor* after = nullptr, std::size_t limit = 1000,
                              OrderCursor* last = nullptr) {
  std::vector<std::string> out;
  // Ordered() returns a function that takes the visitor. The limit is tested after the record is
  // added, so a limit of 3 stops at the third record and a limit of 0 would still collect one.
  // last ends up at the last record delivered.
  c.Ordered(view, part, after)([&](const OrderedAd& a) {
    out.push_back(KeyOf(a));
    if (last != nullptr) *last = a.Cursor;
    return out.size() < limit;
  });
  return out;
}

// Entries of a view without a Partition expression keep the default part of kind 0, and undefined
// converts to that same kind, so this value selects all of them.
const Value kNone = NewUndefinedValue();

// The parameters come in a different order from the fields: OrderSpec takes the partition first
// and the condition second.
OrderSpec ByN(std::string where = "", std::string part = "", bool desc = false) {
  return OrderSpec{std::move(part), std::move(where), {SortKey{"N", desc}}, {}};
}

TEST(OrderedViewTest, CompileErrorsNameTheExpression) {
  struct Case {
    OrderSpec spec;
    std::string prefix;
  };
  // Each case breaks a different expression of the spec. Only the start of the message is
  // compared, because the parser's own text follows it.
  const Case cases[] = {
      {OrderSpec{"", "(", {}, {}}, "collections.New: ordered index Where \"(\": "},
      {OrderSpec{"a +", "", {}, {}}, "collections.New: ordered index Partition \"a +\": "},
      {OrderSpec{"", "", {SortKey{"]", false}}, {}}, "collections.New: ordered index Key \"]\": "},
      {OrderSpec{"", "", {}, {"1 +"}}, "collections.New: ordered index Cluster \"1 +\": "},
  };
  for (const auto& tc : cases) {
    Options o;
    o.OrderedIndexes = {tc.spec};
    auto c = Collection::New(o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message().rfind(tc.prefix, 0), 0u) << c.error().message();
  }
}

// The same key is written three times, and only the value of Ok changes its membership: undefined
// and false both keep it out, true lets it in.
TEST(OrderedViewTest, WhereDecidesMembershipAndSeqOnReentry) {
  auto c = Make({ByN("Ok")});
  Put(*c, "a", "[K = \"a\"; N = 1]");  // Ok undefined: not in the view
  EXPECT_TRUE(Read(*c, 0, kNone).empty());
  Put(*c, "a", "[K = \"a\"; N = 1; Ok = true]");
  EXPECT_EQ(Read(*c, 0, kNone), (std::vector<std::string>{"\"a\""}));
  Put(*c, "a", "[K = \"a\"; N = 1; Ok = false]");
  EXPECT_TRUE(Read(*c, 0, kNone).empty());
}

// x and y tie on 5 and are ordered by their seqs, 1 and 2. The later write of x changes neither
// its key value nor its signature, so upsertSig() returns early and x keeps seq 1.
TEST(OrderedViewTest, TiesKeepFirstEntryOrder) {
  auto c = Make({ByN()});
  Put(*c, "x", "[K = \"x\"; N = 5]");
  Put(*c, "y", "[K = \"y\"; N = 5]");
  Put(*c, "z", "[K = \"z\"; N = 1]");
  EXPECT_EQ(Read(*c, 0, kNone), (std::vector<std::string>{"\"z\"", "\"x\"", "\"y\""}));
  // Rewriting x with the same values keeps its place before y.
  Put(*c, "x", "[K = \"x\"; N = 5; Other = 1]");
  EXPECT_EQ(Read(*c, 0, kNone), (std::vector<std::string>{"\"z\"", "\"x\"", "\"y\""}));
}

TEST(OrderedViewTest, KindOrderAndDescendingKeys) {
  const char* recs[][2] = {
      {"s", "[K = \"s\"; N = \"str\"]"}, {"n", "[K = \"n\"; N = 2]"},
      {"t", "[K = \"t\"; N = true]"},    {"f", "[K = \"f\"; N = false]"},
      {"u", "[K = \"u\"]"},              {"l", "[K = \"l\"; N = {1}]"},
  };
  for (bool desc : {false, true}) {
    auto c = Make({ByN("", "", desc)});
    for (auto& r : recs) Put(*c, r[0], r[1]);
    std::vector<std::string> want{"\"u\"", "\"l\"", "\"f\"", "\"t\"", "\"n\"", "\"s\""};
    // The kinds are reversed, but u stays before l: undefined and a list are both kind 0, so they
    // tie, and the tie is settled by seq, which a descending key does not reverse.
    if (desc) want = {"\"s\"", "\"n\"", "\"t\"", "\"f\"", "\"u\"", "\"l\""};
    EXPECT_EQ(Read(*c, 0, kNone), want) << desc;
  }
}

TEST(OrderedViewTest, IntegerAndRealAreOnePartition) {
  auto c = Make({ByN("", "P")});
  Put(*c, "a", "[K = \"a\"; P = 1; N = 2]");
  Put(*c, "b", "[K = \"b\"; P = 1.0; N = 1]");
  Put(*c, "c", "[K = \"c\"; P = 2; N = 0]");
  EXPECT_EQ(Read(*c, 0, NewIntValue(1)), (std::vector<std::string>{"\"b\"", "\"a\""}));
  EXPECT_EQ(Read(*c, 0, NewRealValue(2.0)), (std::vector<std::string>{"\"c\""}));
  // The string "1" is kind 3 and the number 1 is kind 2, so they never meet in one partition.
  EXPECT_TRUE(Read(*c, 0, NewStringValue("1")).empty());
}

// Bytes decide the order: "B" is 0x42 and "a" is 0x61, so the upper-case letter comes first.
TEST(OrderedViewTest, StringsOrderCaseSensitively) {
  auto c = Make({ByN()});
  Put(*c, "a", "[K = \"a\"; N = \"a\"]");
  Put(*c, "b", "[K = \"b\"; N = \"B\"]");
  EXPECT_EQ(Read(*c, 0, kNone), (std::vector<std::string>{"\"b\"", "\"a\""}));
}

// NaN has one place after every number, so the tree's order stays consistent
// whatever order the records arrive in.
TEST(OrderedViewTest, NaNSortsAfterNumbers) {
  auto c = Make({ByN()});
  std::mt19937 rng(3);
  std::vector<int> ids(60);
  for (int i = 0; i < 60; i++) ids[static_cast<std::size_t>(i)] = i;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (int i : ids) {
    // Every third id, 20 of the 60, gets NaN; the other 40 use their own id as N. K is the id in
    // both cases, so the check below can tell from K alone which kind a record is.
    const std::string n = i % 3 == 0 ? "real(\"NaN\")" : std::to_string(i);
    Put(*c, "k" + std::to_string(i), "[K = " + std::to_string(i) + "; N = " + n + "]");
  }
  auto got = Read(*c, 0, kNone);
  ASSERT_EQ(got.size(), 60u);
  int prev = -1;
  bool inNaN = false;
  for (const auto& k : got) {
    const int i = std::stoi(k);
    // The order among the NaN records is not checked: they tie and follow their shuffled arrival.
    // Once one has been seen, no number may follow.
    if (i % 3 == 0) {
      inNaN = true;
      continue;
    }
    EXPECT_FALSE(inNaN) << "number " << i << " after a NaN";
    EXPECT_LT(prev, i);
    prev = i;
  }
  orderVal nan{2, std::numeric_limits<double>::quiet_NaN(), {}}, one{2, 1, {}};
  EXPECT_EQ(compareVal(nan, one), 1);
  EXPECT_EQ(compareVal(one, nan), -1);
  EXPECT_EQ(compareVal(nan, nan), 0);
}

TEST(OrderedViewTest, CursorsResumeAfterTheirEntry) {
  auto c = Make({ByN()});
  for (int i = 0; i < 10; i++)
    Put(*c, "k" + std::to_string(i),
        "[K = " + std::to_string(i) + "; N = " + std::to_string(i * 10) + "]");
  OrderCursor cur;
  // Stops at the third record and leaves cur at K = 2, so the next read has to begin with 3.
  EXPECT_EQ(Read(*c, 0, kNone, nullptr, 3, &cur), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(Read(*c, 0, kNone, &cur, 3, &cur), (std::vector<std::string>{"3", "4", "5"}));
  // The cursor's record moves to the end and the next one is deleted: the
  // read still resumes after the place where the cursor stood, and the
  // record it already delivered is not delivered again at its new place.
  Put(*c, "k5", "[K = 5; N = 1000]");
  // cur still holds the old entry of k5, with N = 50 and seq 6. The walk starts from 50, finds k6
  // gone, delivers 7, 8 and 9, and then skips the new k5 entry at 1000 because its seq and key
  // match the cursor's.
  ASSERT_TRUE(*c->Delete("k6"));
  EXPECT_EQ(Read(*c, 0, kNone, &cur), (std::vector<std::string>{"7", "8", "9"}));
  // A cursor whose entry was deleted resumes after it too.
  OrderCursor at7;
  EXPECT_EQ(Read(*c, 0, kNone, &cur, 1, &at7), (std::vector<std::string>{"7"}));
  ASSERT_TRUE(*c->Delete("k7"));
  // Here 5 is delivered, at its new place: at7 holds the entry of k7, so the entry of k5 no longer
  // matches the cursor and lies after it.
  EXPECT_EQ(Read(*c, 0, kNone, &at7), (std::vector<std::string>{"8", "9", "5"}));
}

// The walk uses the view as it was at the start, which still lists k2, but each record is read
// live when its turn comes. k2 is deleted while the first record is being visited, so it is passed
// over and 3 still follows.
TEST(OrderedViewTest, RecordDeletedDuringTheReadIsSkipped) {
  auto c = Make({ByN()});
  for (int i = 0; i < 4; i++)
    Put(*c, "k" + std::to_string(i), "[K = " + std::to_string(i) + "; N = " + std::to_string(i) + "]");
  std::vector<std::string> got;
  c->Ordered(0, kNone, nullptr)([&](const OrderedAd& a) {
    got.push_back(KeyOf(a));
    if (got.size() == 1) {
      EXPECT_TRUE(*c->Delete("k2"));
    }
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "3"}));
}

TEST(OrderedViewTest, SignatureFollowsClusterValuesWithoutMoving) {
  // The first view has no cluster expressions and reports signature 0. The second hashes C and D;
  // D is undefined in both records, so equal C values give equal signatures.
  auto c = Make({ByN(), OrderSpec{"", "", {SortKey{"N", false}}, {"C", "D"}}});
  Put(*c, "a", "[K = \"a\"; N = 1; C = \"x\"]");
  Put(*c, "b", "[K = \"b\"; N = 1; C = \"x\"]");
  std::vector<std::uint64_t> sig0, sig1;
  c->Ordered(0, kNone, nullptr)([&](const OrderedAd& a) {
    sig0.push_back(a.Signature);
    return true;
  });
  EXPECT_EQ(sig0, (std::vector<std::uint64_t>{0, 0}));
  auto sigs = [&] {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    c->Ordered(1, kNone, nullptr)([&](const OrderedAd& a) {
      out.emplace_back(KeyOf(a), a.Signature);
      return true;
    });
    return out;
  };
  auto before = sigs();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].second, before[1].second);
  EXPECT_NE(before[0].second, 0u);
  // Changes C but not N. The entry is replaced with a new signature under its old seq, so a stays
  // ahead of b, with which it ties on N = 1, and the signature of b is untouched.
  Put(*c, "a", "[K = \"a\"; N = 1; C = \"y\"]");
  auto after = sigs();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].first, "\"a\"");  // still first
  EXPECT_NE(after[0].second, before[0].second);
  EXPECT_EQ(after[1].second, before[1].second);
}

// With one view, 0 is the only valid position. Both -1 and 1 give an empty read, not an error or a
// crash.
TEST(OrderedViewTest, ViewPositionOutsideTheListYieldsNothing) {
  auto c = Make({ByN()});
  Put(*c, "a", "[K = 1; N = 1]");
  EXPECT_TRUE(Read(*c, -1, kNone).empty());
  EXPECT_TRUE(Read(*c, 1, kNone).empty());
  EXPECT_EQ(Read(*c, 0, kNone).size(), 1u);
}

TEST(OrderedViewTest, EveryWritePathKeepsTheViewAndTruncateEmptiesIt) {
  auto c = Make({ByN()});
  ASSERT_TRUE(c->Update({{"a", Parse("[K = 1; N = 3]")}, {"b", Parse("[K = 2; N = 2]")}}));
  auto txn = c->Begin();
  txn->Put("c", Parse("[K = 3; N = 1]"));
  txn->Delete("a");
  auto res = txn->Commit();
  // Counts both operations of the transaction, the put of c and the delete of a. What remains is b
  // with N = 2 and c with N = 1, hence "3" before "2".
  EXPECT_EQ(res.Committed, 2);
  EXPECT_EQ(Read(*c, 0, kNone), (std::vector<std::string>{"3", "2"}));
  c->Truncate();
  EXPECT_TRUE(Read(*c, 0, kNone).empty());
  // The view must go on working after a truncation: seqs start again from 1 and the new record is
  // listed alone.
  Put(*c, "d", "[K = 4; N = 0]");
  EXPECT_EQ(Read(*c, 0, kNone), (std::vector<std::string>{"4"}));
}

TEST(OrderedViewTest, ChildrenAreJudgedWithTheirParentInScope) {
  Options o;
  // Maps "p1.a" to its parent "p1"; a key without a dot has no parent. IsStructural below marks
  // exactly those dotless keys.
  o.ParentKeyFor = [](std::string_view key) -> std::optional<std::string> {
    auto dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return std::string(key.substr(0, dot));
  };
  o.IsStructural = [](std::string_view key) { return key.find('.') == std::string_view::npos; };
  auto c = Make({OrderSpec{"", "", {SortKey{"PARENT.Prio", false}}, {}}}, o);
  Put(*c, "p1", "[Prio = 2]");
  Put(*c, "p2", "[Prio = 1]");
  Put(*c, "p1.a", "[K = \"p1.a\"]");
  Put(*c, "p2.a", "[K = \"p2.a\"]");
  // p1.a was written first but sorts second, because the Prio of its parent is 2 against 1 for p2.
  // The parents have no K and would print "?", so this list also shows that structural records are
  // not in the view.
  EXPECT_EQ(Read(*c, 0, kNone), (std::vector<std::string>{"\"p2.a\"", "\"p1.a\""}));
}

TEST(OrderedViewTest, RebuiltWhenTheStoreOpens) {
  testing::TempDir d;
  Options o;
  o.Dir = d.path();
  o.OrderedIndexes = {ByN()};
  {
    auto c = Open(o);
    ASSERT_TRUE(c) << c.error().message();
    Put(**c, "a", "[K = 1; N = 2]");
    Put(**c, "b", "[K = 2; N = 1]");
    ASSERT_TRUE((*c)->Close());
  }
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Read(**c, 0, kNone), (std::vector<std::string>{"2", "1"}));
  ASSERT_TRUE((*c)->Close());
}

// A reader without the data key is refused a view ordered by sealed values;
// views over plain attributes read with sealed values withheld.
TEST(OrderedViewTest, RedactedReadsRefuseViewsOverSealedValues) {
  testing::TempDir d;
  Options o;
  o.Dir = d.path();
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  o.EncryptedAttrs = {"Salary"};
  // View 0 reads only N and is allowed. Views 1, 2 and 3 touch a sealed value through a sort key,
  // the condition and a cluster expression. ClaimId is refused like Salary although EncryptedAttrs
  // does not list it. View 4 hides the attribute name inside a string given to eval.
  o.OrderedIndexes = {ByN(), OrderSpec{"", "", {SortKey{"Salary", false}}, {}},
                      OrderSpec{"", "Salary > 10", {SortKey{"N", false}}, {}},
                      OrderSpec{"", "", {SortKey{"N", false}}, {"ClaimId"}},
                      OrderSpec{"", "", {SortKey{"eval(\"N\")", false}}, {}}};
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  Put(**c, "a", "[K = 1; N = 2; Salary = 5]");
  Put(**c, "b", "[K = 2; N = 1; Salary = 50]");
  auto plain = (*c)->OrderedRedacted(0, kNone, nullptr);
  ASSERT_TRUE(plain) << plain.error().message();
  std::vector<std::string> salaries;
  (*plain)([&](const OrderedAd& a) {
    for (const auto& at : a.Ad->Attributes) {
      if (at->Name == "Salary") salaries.push_back(at->Value->String());
    }
    return true;
  });
  // The attribute stays in the record, but its value reads as undefined.
  EXPECT_EQ(salaries, (std::vector<std::string>{"undefined", "undefined"}));
  for (int v : {1, 2, 3}) {
    auto r = (*c)->OrderedRedacted(v, kNone, nullptr);
    ASSERT_FALSE(r) << v;
    EXPECT_NE(r.error().message().find("sealed attribute"), std::string::npos);
  }
  // No attribute reference can be collected from the string "N", so the refusal rests on the call
  // itself, and the message names the function instead of an attribute.
  auto whole = (*c)->OrderedRedacted(4, kNone, nullptr);
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().message().find("calls eval"), std::string::npos);
  // The key holder reads the sealed order.
  EXPECT_EQ(Read(**c, 1, kNone), (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE((*c)->Close());
}

// Readers walk their snapshot twice while a writer keeps changing the view:
// both walks give the same entries, in strictly ascending view order.
TEST(OrderedViewTest, SnapshotsStayStableWhileWritesGoOn) {
  orderedIndex view(OrderSpec{"", "", {SortKey{"N", false}}, {}});
  ASSERT_TRUE(view.compile());
  // Only 97 different values for 2000 keys, so 20 or 21 entries tie on each value and the order
  // depends heavily on seq.
  for (int i = 0; i < 2000; i++)
    view.upsertSig("k" + std::to_string(i), {}, {orderVal{2, static_cast<double>(i % 97), {}}}, 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(11);
    while (!stop.load()) {
      // Keys are drawn from 3000 while 2000 exist at first, so the writer inserts new keys as well
      // as moving old ones. About a quarter of the steps remove a key, and the varying signature
      // also reaches the case where nothing but sig changes.
      const std::string key = "k" + std::to_string(rng() % 3000);
      if (rng() % 4 == 0) {
        view.remove(key);
      } else {
        view.upsertSig(key, {}, {orderVal{2, static_cast<double>(rng() % 97), {}}}, rng() % 3);
      }
    }
  });
  // Without a desc list every key counts as ascending, which matches the single ascending key of
  // this view.
  orderedIndex::entryLess less;
  for (int round = 0; round < 200; round++) {
    const orderedIndex::Tree snap = view.snapshot();
    auto walk = [&] {
      std::vector<orderedIndex::EntryPtr> out;
      view.ascendPartition(snap, orderVal{}, nullptr, [&](const orderedIndex::EntryPtr& e) {
        out.push_back(e);
        return true;
      });
      return out;
    };
    auto first = walk();
    std::this_thread::yield();
    auto second = walk();
    // Compares shared pointers, so both walks must give the very same entries, not just equal
    // ones. A strict less between neighbours below also rules out duplicates.
    ASSERT_EQ(first, second);
    ASSERT_EQ(first.size(), snap.size());
    for (std::size_t i = 1; i < first.size(); i++) ASSERT_TRUE(less(first[i - 1], first[i]));
  }
  stop = true;
  writer.join();
}

// Writers of the same keys race through the store while readers walk the
// view: no walk sees a key twice, and once the writers stop the view holds
// exactly each key's last written value.
TEST(OrderedViewTest, ConcurrentWritersOfOneKeyLeaveTheLastValue) {
  auto c = Make({ByN()});
  constexpr int kKeys = 50;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; w++) {
    writers.emplace_back([&, w] {
      // Each writer has its own fixed seed, so its sequence of operations repeats from run to run;
      // only the interleaving varies. With 50 keys for 1800 operations, the writers meet on the
      // same key often.
      std::mt19937 rng(static_cast<unsigned>(w));
      for (int i = 0; i < 600; i++) {
        const int k = static_cast<int>(rng() % kKeys);
        const std::string key = "k" + std::to_string(k);
        if (rng() % 5 == 0) {
          // The key may be absent at this point, so only the success of the call is checked, not
          // the value inside the result.
          ASSERT_TRUE(c->Delete(key));
        } else {
          Put(*c, key, "[K = " + std::to_string(k) + "; N = " + std::to_string(rng() % 100) + "]");
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      std::set<std::string> seen;
      c->Ordered(0, kNone, nullptr)([&](const OrderedAd& a) {
        EXPECT_TRUE(seen.insert(KeyOf(a)).second);
        return true;
      });
    }
  });
  for (auto& t : writers) t.join();
  // Set only after all writers have joined, so the reader can keep walking for as long as anything
  // is being written.
  stop = true;
  reader.join();
  // The view's order agrees with the stored values now.
  std::vector<std::pair<std::string, double>> got;
  c->Ordered(0, kNone, nullptr)([&](const OrderedAd& a) {
    double n = -1;
    for (const auto& at : a.Ad->Attributes) {
      if (at->Name == "N") n = std::stod(at->Value->String());
    }
    got.emplace_back(KeyOf(a), n);
    return true;
  });
  // An equal count means no deleted key was left in the view and no stored key is missing. The
  // values come from the live records and the order from the view, so an entry left with an
  // outdated N would tend to show as a descending pair below. Equal neighbours are allowed because
  // N has only 100 possible values.
  EXPECT_EQ(static_cast<std::int64_t>(got.size()), c->Len());
  for (std::size_t i = 1; i < got.size(); i++) EXPECT_LE(got[i - 1].second, got[i].second);
}

}  // namespace
}  // namespace rovel::collections
