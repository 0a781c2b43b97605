#include "rovel/db/txn.h"

#include <gtest/gtest.h>

#include "base/typed_error.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

std::shared_ptr<DB> mem() { return *DB::OpenConfig({}); }

std::vector<std::string> keysOf(Txn& tx, std::string_view constraint) {
  std::vector<std::string> out;
  auto seq = tx.KeysWhere(constraint);
  EXPECT_TRUE(seq.has_value());
  (*seq)([&](const std::string& k) { return out.push_back(k), true; });
  return out;
}

TEST(Txn, EmptyCommitAndReadsOwnWrites) {
  auto db = mem();
  EXPECT_TRUE(db->Begin()->Commit().has_value());
  auto tx = db->Begin();
  tx->NewRovel("a", rec("[ x = 1 ]"));
  EXPECT_TRUE(tx->NewRovelOld("b", "x = 2\ny = \"t\""));
  EXPECT_FALSE(tx->NewRovelOld("c", "x = = 2"));
  EXPECT_FALSE(tx->Has("c"));
  EXPECT_TRUE(tx->Has("a"));
  EXPECT_EQ(*tx->LookupAttr("b", "Y"), "\"t\"");
  EXPECT_EQ(keysOf(*tx, "x >= 1"), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(tx->Commit().has_value());
  auto tx2 = db->Begin();
  tx2->DestroyRovel("a");
  EXPECT_FALSE(tx2->LookupRovel("a").has_value());
  EXPECT_EQ(keysOf(*tx2, "x >= 1"), std::vector<std::string>{"b"});
}

TEST(Txn, SetAttributeStagesPatches) {
  auto db = mem();
  auto tx = db->Begin();
  ASSERT_TRUE(tx->SetAttribute("new", "A", "1 + 2").has_value());
  auto r = tx->LookupRovel("new");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Attributes.size(), 1u);
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(*db->Begin()->LookupAttr("new", "a"), "1 + 2");

  // After a whole stage the record itself changes.
  auto t2 = db->Begin();
  t2->NewRovel("w", rec("[ b = 1; c = 2 ]"));
  ASSERT_TRUE(t2->SetAttribute("w", "b", "5").has_value());
  t2->DeleteAttribute("w", "nothere");
  t2->DeleteAttribute("w", "C");
  ASSERT_TRUE(t2->Commit().has_value());
  auto got = *db->Begin()->LookupRovel("w");
  ASSERT_EQ(got->Attributes.size(), 1u);
  EXPECT_EQ(got->Attributes[0]->Name, "b");

  // After a removal the key holds only the attribute set.
  auto t3 = db->Begin();
  t3->DestroyRovel("w");
  ASSERT_TRUE(t3->SetAttribute("w", "z", "true").has_value());
  ASSERT_TRUE(t3->Commit().has_value());
  got = *db->Begin()->LookupRovel("w");
  ASSERT_EQ(got->Attributes.size(), 1u);
  EXPECT_EQ(got->Attributes[0]->Name, "z");

  // Delete then set of one name sets it.
  ASSERT_TRUE(db->Put("p", rec("[ q = 1; r = 2 ]")).has_value());
  auto t4 = db->Begin();
  t4->DeleteAttribute("p", "q");
  t4->DeleteAttribute("p", "r");
  ASSERT_TRUE(t4->SetAttribute("p", "Q", "7").has_value());
  ASSERT_TRUE(t4->Commit().has_value());
  auto t5 = db->Begin();
  EXPECT_EQ(*t5->LookupAttr("p", "q"), "7");
  EXPECT_FALSE(t5->LookupAttr("p", "r").has_value());
}

// Attribute writes are gathered and staged only before a read or the commit:
// every read in between must still see them, in both the patch and the
// whole-record form, and a whole-record write replaces what was gathered.
TEST(Txn, GatheredAttributeWritesAreSeenByEveryRead) {
  auto db = mem();
  ASSERT_TRUE(db->Put("p", rec("[ q = 1 ]")).has_value());
  auto tx = db->Begin();
  ASSERT_TRUE(tx->SetAttribute("p", "r", "2").has_value());
  EXPECT_EQ(*tx->LookupAttr("p", "R"), "2");
  ASSERT_TRUE(tx->SetAttribute("p", "s", "3").has_value());
  EXPECT_EQ(keysOf(*tx, "s == 3 && q == 1"), std::vector<std::string>{"p"});
  tx->DeleteAttribute("p", "q");
  EXPECT_FALSE(tx->LookupAttr("p", "q").has_value());

  tx->NewRovel("w", rec("[ a = 1 ]"));
  ASSERT_TRUE(tx->SetAttribute("w", "b", "2").has_value());
  EXPECT_TRUE(tx->Has("w"));
  EXPECT_EQ((*tx->LookupRovel("w"))->Attributes.size(), 2u);
  ASSERT_TRUE(tx->SetAttribute("w", "c", "3").has_value());
  tx->NewRovel("w", rec("[ z = 9 ]"));  // drops b and c, gathered or staged
  ASSERT_TRUE(tx->SetAttribute("v", "x", "1").has_value());
  tx->DestroyRovel("v");
  ASSERT_TRUE(tx->Commit().has_value());

  auto t2 = db->Begin();
  auto w = *t2->LookupRovel("w");
  ASSERT_EQ(w->Attributes.size(), 1u);
  EXPECT_EQ(w->Attributes[0]->Name, "z");
  EXPECT_FALSE(t2->Has("v"));
  EXPECT_EQ(*t2->LookupAttr("p", "s"), "3");
  EXPECT_FALSE(t2->LookupAttr("p", "q").has_value());

  // Many attributes of one record, in both forms, land whole.
  auto t3 = db->Begin();
  t3->NewRovel("big", rec("[ a0 = 0 ]"));
  for (int i = 1; i < 3000; i++) ASSERT_TRUE(t3->SetAttribute("big", "a" + std::to_string(i), std::to_string(i)).has_value());
  for (int i = 0; i < 3000; i++) ASSERT_TRUE(t3->SetAttribute("p", "b" + std::to_string(i), std::to_string(i)).has_value());
  ASSERT_TRUE(t3->Commit().has_value());
  auto t4 = db->Begin();
  EXPECT_EQ((*t4->LookupRovel("big"))->Attributes.size(), 3000u);
  EXPECT_EQ(*t4->LookupAttr("big", "a2999"), "2999");
  EXPECT_EQ(*t4->LookupAttr("p", "b2999"), "2999");
  EXPECT_EQ((*t4->LookupRovel("p"))->Attributes.size(), 3002u);
}

TEST(Txn, SetAttributeErrors) {
  auto db = mem();
  auto tx = db->Begin();
  auto st = tx->SetAttribute("k", "a", "1 +");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("rovel-db: SetAttribute k[a]: ", 0), 0u) << st.error().message();
  std::string nested;
  for (int i = 0; i < 1001; i++) nested += "{";
  nested += "1";
  for (int i = 0; i < 1001; i++) nested += "}";
  auto st2 = tx->SetAttribute("k", "a", nested);
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().message().rfind("rovel-db: SetAttribute k[a]: ", 0), 0u);
  EXPECT_FALSE(tx->Has("k"));
  auto q = tx->Query("x ==");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message().rfind("rovel-db: bad constraint \"x ==\": ", 0), 0u);
}

TEST(Txn, LookupAttrUndefined) {
  auto db = mem();
  auto tx = db->Begin();
  auto r = std::make_shared<ast::Rovel>();
  r->Attributes.push_back(std::make_shared<ast::AttributeAssignment>("empty", nullptr));
  tx->NewRovel("k", r);
  EXPECT_EQ(*tx->LookupAttr("k", "EMPTY"), "undefined");
  EXPECT_FALSE(tx->LookupAttr("k", "other").has_value());
  EXPECT_FALSE(tx->LookupAttr("none", "x").has_value());
}

// A table's transaction is all or nothing: one conflicting key keeps the
// others out too, and re-running the whole transaction is the retry.
TEST(Txn, ConflictAppliesNoKey) {
  auto db = mem();
  auto t1 = db->Begin();
  auto t2 = db->Begin();
  t1->NewRovel("K", rec("[ v = 1 ]"));
  t2->NewRovel("K", rec("[ v = 2 ]"));
  t2->NewRovel("other", rec("[ v = 3 ]"));
  ASSERT_TRUE(t1->Commit().has_value());
  auto st = t2->Commit();
  ASSERT_FALSE(st.has_value());
  const auto* c = base::As<ConflictError>(st.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Keys, std::vector<std::string>{"K"});
  EXPECT_EQ(st.error().message(), "rovel-db: 1 key(s) conflicted: [K]");
  auto r = db->Begin();
  EXPECT_EQ(*r->LookupAttr("K", "v"), "1");
  EXPECT_FALSE(r->Has("other"));
}

// A gathered attribute write conflicts with a commit made after it, as a
// staged one does, though it is staged only at its own commit.
TEST(Txn, GatheredAttributeWritesConflictWithLaterCommits) {
  auto db = mem();
  ASSERT_TRUE(db->Put("K", rec("[ v = 1; w = 1 ]")).has_value());
  for (bool del : {false, true}) {
    auto t1 = db->Begin();
    if (del) {
      t1->DeleteAttribute("K", "w");
    } else {
      ASSERT_TRUE(t1->SetAttribute("K", "v", "5").has_value());
    }
    auto t2 = db->Begin();
    ASSERT_TRUE(t2->SetAttribute("K", "v", "6").has_value());
    ASSERT_TRUE(t2->Commit().has_value());
    auto st = t1->Commit();
    ASSERT_FALSE(st.has_value()) << "delete " << del;
    EXPECT_EQ(st.error().message(), "rovel-db: 1 key(s) conflicted: [K]");
    EXPECT_EQ(*db->Begin()->LookupAttr("K", "v"), "6");
  }
}

TEST(Txn, UnappliedTextAndCauses) {
  auto io = base::Error::Sentinel("disk on fire");
  auto e = MakeUnappliedError({{"a", "b"}, {"seal-failed", "record-crc"}, {io, std::nullopt}});
  EXPECT_EQ(e.message(),
            "rovel-db: 2 key(s) could not be applied and must not be retried: [a (seal-failed) b (record-crc)]");
  EXPECT_TRUE(base::Is(e, io));
  ASSERT_NE(base::As<UnappliedError>(e), nullptr);
  auto bare = MakeUnappliedError({{"a", "b"}, {"x"}, {}});
  EXPECT_EQ(bare.message(), "rovel-db: 2 key(s) could not be applied and must not be retried: [a b]");
}

TEST(Txn, ClosedStoreIsUnapplied) {
  auto db = mem();
  auto tx = db->Begin();
  tx->NewRovel("k", rec("[ v = 1 ]"));
  ASSERT_TRUE(db->Close().has_value());
  auto st = tx->Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(base::As<UnappliedError>(st.error()), nullptr) << st.error().message();
  EXPECT_NE(st.error().message().find("k (collection closed)"), std::string::npos) << st.error().message();
}

// A transaction that ended gives its snapshots back at once, so freeing it
// after its table is closed reaches nothing of the table (the server frees
// spent transactions on a worker of their own).
TEST(Txn, AnEndedTransactionOutlivesItsTable) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    auto db = mem();
    {
      auto seed = db->Begin();
      for (int i = 0; i < 64; i++) seed->NewRovel("k" + std::to_string(i), rec("[ x = 1 ]"));
      ASSERT_TRUE(seed->Commit().has_value());
    }
    auto tx = db->Begin();
    for (int i = 0; i < 64; i++) EXPECT_TRUE(tx->LookupRovel("k" + std::to_string(i)).has_value());
    tx->NewRovel("new", rec("[ x = 2 ]"));
    if (commit) {
      ASSERT_TRUE(tx->Commit().has_value());
    } else {
      tx->Abort();
    }
    ASSERT_TRUE(db->Close().has_value());
    db.reset();
    tx.reset();  // under the address sanitizer, a read of the freed table fails here
  }
}

TEST(Txn, NondurableCommit) {
  auto db = mem();
  auto tx = db->Begin();
  tx->NewRovel("k", rec("[ v = 1 ]"));
  ASSERT_TRUE(tx->CommitNondurable().has_value());
  EXPECT_TRUE(tx->Done());
  EXPECT_TRUE(db->Begin()->Has("k"));
}

}  // namespace
}  // namespace rovel::db
