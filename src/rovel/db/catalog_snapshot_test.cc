/*
 * Exercises catalog snapshot and restore byte by byte through in-memory string streams, then the
 * join tokens that a catalog hands out. The helpers open a catalog, fill its tables, and turn its
 * content, its snapshot or a restore outcome into plain values, so a test can compare whole
 * catalogs with one equality. Expected streams are spelled out literally, which pins the format: a
 * change to the magic, name chunks or end mark fails here. The refusal tests compare content
 * before and after a failed restore, because a refused stream must leave the catalog as it was.
 */
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/catalog.h"
#include "rovel/db/snapshot.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

// Precondition: the text must parse, since the result is dereferenced without a check.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// The secret is derived from the id, so two calls with the same id give equal keys in separate
// vectors, and two catalogs can share key material without sharing an object.
std::shared_ptr<const std::vector<crypt::KEK>> pool(std::string_view id) {
  auto v = std::make_shared<std::vector<crypt::KEK>>();
  v->push_back({std::string(id), crypt::Secret("material-of-" + std::string(id))});
  return v;
}

std::unique_ptr<Catalog> openCat(std::string dir = "",
                                 std::shared_ptr<const std::vector<crypt::KEK>> keys = nullptr) {
  CatalogConfig c;
  c.Dir = std::move(dir);
  c.PoolKeys = std::move(keys);
  auto cat = Catalog::OpenCatalogConfig(std::move(c));
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a success.
  EXPECT_TRUE(cat.has_value()) << cat.error().message();
  return cat ? std::move(*cat) : nullptr;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return; a failure ends the
// filling, not the calling test. With n = 2 and the default prefix the keys are k0 and k1, holding
// n = 0, s = "v0" and n = 1, s = "v1".
void fill(Catalog& cat, std::string_view table, int n, std::string_view prefix = "k") {
  auto db = cat.CreateTable(table);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE((*db)->Put(std::string(prefix) + std::to_string(i),
                           rec("[ n = " + std::to_string(i) + "; s = \"v" + std::to_string(i) + "\" ]")));
}

// Every table's records as old text, by table then key.
std::map<std::string, std::map<std::string, std::string>> content(Catalog& cat) {
  std::map<std::string, std::map<std::string, std::string>> m;
  for (const std::string& name : cat.Tables()) {
    // Indexing creates the entry even when the table has no rows, so an empty table still counts
    // in a comparison.
    auto& t = m[name];
    cat.Table(name).first->store().ForEachAd([&](std::string k, ast::RovelPtr ad) {
      t[k] = v1Text(ad);
      return true;
    });
  }
  return m;
}

std::string snap(Catalog& cat) {
  std::ostringstream out;
  auto st = cat.Snapshot(out);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out.str();
}

std::string restore(Catalog& cat, std::string bytes) {
  std::istringstream in(std::move(bytes));
  auto st = cat.Restore(in);
  return st ? std::string("ok") : st.error().message();
}

TEST(CatalogSnapshot, EmptyCatalogIsNineBytesAndRestoresToNothing) {
  base::TempDir srcDir;
  auto src = openCat(srcDir.path());
  ASSERT_TRUE(src->CreateArchiveTable("history", {}));
  const std::string s = snap(*src);
  // Eight bytes of magic plus the empty chunk that ends the stream, a single zero byte. The length
  // is passed because the literal holds a NUL; the archive table adds nothing.
  EXPECT_EQ(s, std::string("ZUVACAT1\0", 9));

  auto dst = openCat();
  fill(*dst, "jobs", 3);
  auto before = content(*dst);
  EXPECT_EQ(restore(*dst, s), "ok");
  EXPECT_EQ(content(*dst), before);
}

TEST(CatalogSnapshot, TablesAreWrittenInNameOrderAfterTheirNames) {
  auto cat = openCat();
  ASSERT_TRUE(cat->CreateTable("b"));
  ASSERT_TRUE(cat->CreateTable("a"));
  const std::string empty("ZUVASNP2\0\0", 10);
  // A name chunk is a length byte and the name. The literal is split after \x01 because "\x01a"
  // would read as one longer hex escape.
  EXPECT_EQ(snap(*cat), "ZUVACAT1" + std::string("\x01" "a") + empty + std::string("\x01" "b") + empty +
                            std::string("\0", 1));
}

TEST(CatalogSnapshot, RoundTripReplacesNamedTablesAndKeepsOthers) {
  base::TempDir srcDir;
  auto src = openCat(srcDir.path());
  fill(*src, "jobs", 700);
  fill(*src, "hosts", 5, "h");
  ASSERT_TRUE(src->CreateArchiveTable("history", {}));
  const std::string s = snap(*src);

  base::TempDir dir;
  auto dst = openCat(dir.path());
  // Keys old0 to old8 do not occur among the source's k0 to k699, so a restore that merged rows
  // instead of replacing them would leave extra ones.
  fill(*dst, "jobs", 9, "old");
  fill(*dst, "other", 4, "o");
  auto dstJobs = dst->Table("jobs").first;
  EXPECT_EQ(restore(*dst, s), "ok");
  auto want = content(*src);
  want["other"] = content(*dst)["other"];
  EXPECT_EQ(content(*dst), want);
  EXPECT_EQ(dst->Table("jobs").first, dstJobs) << "an existing table is restored in place";
  EXPECT_FALSE(dst->Table("hosts").first->InMemory());
  EXPECT_FALSE(dst->ArchiveTable("history").second);

  // The restored tables are the catalog's own: they come back on reopen.
  ASSERT_TRUE(dst->Close());
  // The tables are closed and the first catalog is gone before the second opens, so the rows read
  // next come from the directory.
  dst.reset();
  auto again = openCat(dir.path());
  EXPECT_EQ(content(*again)["hosts"], want["hosts"]);
}

TEST(CatalogSnapshot, EncryptedTablesTravelUnderThePoolKeys) {
  auto src = openCat("", pool("pool-a"));
  fill(*src, "jobs", 300);
  const std::string s = snap(*src);
  // Skips the 8-byte catalog magic, then compares 14 bytes: 1 for the length, 4 for the name, 8
  // for the table magic and 1 that is 1 here but 0 in a table written without keys.
  EXPECT_EQ(s.substr(8, 14), std::string("\x04" "jobs" "ZUVASNP2\x01", 14));

  auto dst = openCat("", pool("pool-a"));
  EXPECT_EQ(restore(*dst, s), "ok");
  EXPECT_EQ(content(*dst), content(*src));

  auto plain = openCat();
  const std::string got = restore(*plain, s);
  EXPECT_EQ(got.rfind("db: restoring table \"jobs\": ", 0), 0u) << got;
  // The stream is refused while its records are being staged, before a missing table is made, so
  // no empty "jobs" stays behind.
  EXPECT_TRUE(plain->Tables().empty());
}

TEST(CatalogSnapshot, BadStreamsAreRefusedAndChangeNothing) {
  auto src = openCat();
  fill(*src, "a", 300);
  fill(*src, "b", 300);
  const std::string good = snap(*src);
  // Finds the length byte of b's name, so bAt + 2 is where its table magic starts. Adding 7
  // reaches the version digit, and adding 9 passes the header.
  const std::size_t bAt = good.find(std::string("\x01" "b" "ZUVASNP2", 10));
  ASSERT_NE(bAt, std::string::npos);
  std::string newer = good;
  newer[bAt + 2 + 7] = '3';
  std::string badFrame = good;
  badFrame[bAt + 2 + 9 + 3] ^= 0x55;  // inside the first frame of b

  struct Case {
    const char* name;
    std::string stream;
    std::string want;  // the whole text, or its start when it ends in "..."
  };
  // "EOF" means nothing was left where an item should start; "unexpected EOF" means the input
  // ended inside one, as with 4 of 8 magic bytes. Lengths carry 7 bits per byte, low group first:
  // 80 80 80 01 claims 2097152 bytes while 3 follow. The two refused names need no table data,
  // since a name is checked before its table is read.
  std::vector<Case> cases = {
      {"empty", "", "db: reading catalog snapshot header: EOF"},
      {"short header", "ZUVA", "db: reading catalog snapshot header: unexpected EOF"},
      {"table snapshot", std::string("ZUVASNP2\0\0", 10), "db: not a catalog snapshot (bad magic)"},
      {"newer catalog", std::string("ZUVACAT2\0", 9), "db: not a catalog snapshot (bad magic)"},
      {"no end mark", "ZUVACAT1", "db: reading catalog snapshot: EOF"},
      {"cut after a name", "ZUVACAT1\x01" "a", "db: restoring table \"a\": db: reading snapshot header: EOF"},
      {"name claims more than is there", "ZUVACAT1\x80\x80\x80\x01" "abc",
       "db: reading catalog snapshot: unexpected EOF"},
      {"name too long", "ZUVACAT1\xff\xff\xff\xff\x0f", "db: reading catalog snapshot: db: snapshot chunk too large (4294967295 bytes)"},
      {"invalid name", "ZUVACAT1\x03../", "db: creating table \"../\" for restore: catalog: invalid table name \"../\""},
      {"archive name", "ZUVACAT1\x07history",
       "db: creating table \"history\" for restore: catalog: \"history\" already exists as an archive table"},
      {"cut before the end mark", good.substr(0, good.size() - 1), "db: reading catalog snapshot: EOF"},
      {"newer table format", newer,
       "db: restoring table \"b\": db: snapshot format \"3\" is newer than this build supports (it reads formats 1 to 2)"},
      {"damaged frame", badFrame, "db: restoring table \"b\": ..."},
  };
  base::TempDir dir;
  // One destination serves every case. It has "a" but not "b", so a fault in b comes after a's
  // records were read, and a's old rows must still be there.
  auto dst = openCat(dir.path());
  fill(*dst, "a", 10, "keep");
  ASSERT_TRUE(dst->CreateArchiveTable("history", {}));
  const auto before = content(*dst);
  for (const Case& c : cases) {
    const std::string got = restore(*dst, c.stream);
    if (c.want.ends_with("..."))
      EXPECT_EQ(got.substr(0, c.want.size() - 3), c.want.substr(0, c.want.size() - 3)) << c.name;
    else
      EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(content(*dst), before) << c.name;
    EXPECT_EQ(dst->Tables(), std::vector<std::string>{"a"}) << c.name;
  }
  // Every cut of a good stream is refused and changes nothing.
  for (std::size_t n = 0; n < good.size(); n += 97) {
    EXPECT_NE(restore(*dst, good.substr(0, n)), "ok") << n;
    EXPECT_EQ(content(*dst), before) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/tables/b"));
}

TEST(CatalogSnapshot, WriteVersionGovernsEveryTable) {
  auto cat = openCat();
  ASSERT_TRUE(cat->CreateTable("a"));
  auto st = cat->SetSnapshotWriteVersion(3);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "db: snapshot format 3 is not one this build writes (1 or 2)");
  ASSERT_TRUE(cat->SetSnapshotWriteVersion(1));
  // One table predates the version change and one follows it; both must write version 1.
  ASSERT_TRUE(cat->CreateTable("b"));
  const std::string v1("ZUVASNP1\0\0", 10);
  EXPECT_EQ(snap(*cat), "ZUVACAT1" + std::string("\x01" "a") + v1 + std::string("\x01" "b") + v1 +
                            std::string("\0", 1));
  ASSERT_TRUE(cat->SetSnapshotWriteVersion(0));
  // Offset 10 is 8 bytes of catalog magic, the length byte and the name "a".
  EXPECT_EQ(snap(*cat).substr(10, 8), "ZUVASNP2");
}

TEST(CatalogSnapshot, JoinTokensAreBoundedAndComeBack) {
  auto cat = openCat();
  const int cap = cat->JoinTokenCapacity();
  EXPECT_GE(cap, 1);
  for (int i = 0; i < cap; ++i) EXPECT_TRUE(cat->TryTakeJoinToken()) << i;
  EXPECT_FALSE(cat->TryTakeJoinToken());
  cat->ReturnJoinToken();
  EXPECT_TRUE(cat->TryTakeJoinToken());
  for (int i = 0; i < cap; ++i) cat->ReturnJoinToken();
  cat->ReturnJoinToken();  // more returns than takes leave none owed
  for (int i = 0; i < cap; ++i) EXPECT_TRUE(cat->TryTakeJoinToken()) << i;
  // Had the extra return pushed the count to -1, one take beyond the capacity would succeed here:
  // with 4 tokens, a fifth.
  EXPECT_FALSE(cat->TryTakeJoinToken());
}

}  // namespace
}  // namespace rovel::db
