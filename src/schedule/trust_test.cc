/*
 * Drives TrustStore over a real temporary directory through a file system that can fail chosen
 * calls and drop unsynced state, then compares tokens, files, messages and the stored meta record.
 * The Db fixture opens the catalog on the real file system and gives the faulty one to the store
 * alone, so a simulated crash loses the store's unsynced files but no committed record. Durability
 * is checked by calling crash() and reading through a new store, because a store keeps the token
 * it has once loaded. The restore tests follow the protocol's order: set aside, restore, finish,
 * with RecoverSetAside run as the next start would run it.
 */
#include "schedule/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "schedule/meta_testing.h"

namespace schedule {
namespace {

using base::FaultFs;
using rovel::db::Catalog;

const std::string kTokA = "0123456789abcdef0123456789abcdef";
const std::string kTokB = "fedcba9876543210fedcba9876543210";
// The digits of kTokA in upper case: valid in its own right, and equal to kTokA for any comparison
// that ignores case, which TrustsExactToken relies on.
const std::string kTokUpper = "0123456789ABCDEF0123456789ABCDEF";

// A file that cannot be opened reads as "", so comparing the result with non-empty text also
// proves that the file exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Goes around the FaultFs, so it adds nothing to the call counts and no armed fault hits it. The
// temporary stream closes at the end of the statement, which puts the bytes in the file before the
// store looks.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using metatest::metaWith;

// A database directory with a catalog on the real file system and trust
// stores on a fault-injecting one over the same directory, so a crash drops
// only what the store did not sync.
struct Db {
  // Declaration order matters in this struct: dir is computed from tmp, and the store holds a
  // reference to fs. Members are destroyed in reverse, so the store and catalog go first, then fs,
  // and the directory last.
  base::TempDir tmp;
  std::string dir = tmp.Join("db");
  FaultFs fs{base::PosixFs()};
  std::unique_ptr<Catalog> cat;
  std::unique_ptr<TrustStore> store;

  Db() {
    std::filesystem::create_directories(dir);
    reopen();
  }
  // A crash: what the store did not sync is lost; catalog and store reopen.
  void crash() {
    // Faults are ended first so that they do not hit the next store, and the files are rolled back
    // before that store exists to read them.
    fs.Heal();
    fs.DropUnsynced();
    reopen();
  }
  // A new store has none of the old one's token, problem or held text in memory, so what a test
  // sees next comes from disk. The FaultFs is kept, with its counts and any armed faults; crash()
  // is what heals it.
  void reopen() {
    store.reset();
    // The constructor's call arrives here with no catalog yet. Later calls close the old catalog
    // before the same directory is opened again.
    if (cat) {
      EXPECT_TRUE(cat->Close());
    }
    cat.reset();
    rovel::db::CatalogConfig c;
    c.Dir = dir;
    auto opened = Catalog::OpenCatalogConfig(std::move(c));
    ASSERT_TRUE(opened) << opened.error().message();
    cat = std::move(*opened);
    store = std::make_unique<TrustStore>(dir, fs);
  }
  // Serves both as the server's own write and as the restore's. In the second role the table is
  // already there from adopted(), so this relies on CreateTable succeeding for an existing table.
  void putMeta(const rovel::Rovel& r) {
    auto table = cat->CreateTable(kMetaTable);
    ASSERT_TRUE(table) << table.error().message();
    auto txn = (*table)->Begin();
    txn->NewRovel(kMetaKey, r.AST());
    auto committed = txn->Commit();
    ASSERT_TRUE(committed) << committed.error().message();
  }
  // Null stands for a missing table, a failed lookup and a missing record alike; a test that must
  // tell these apart has to ask the catalog itself.
  std::shared_ptr<rovel::Rovel> meta() {
    auto [table, ok] = cat->Table(kMetaTable);
    if (!ok) return nullptr;
    auto tree = table->LookupRovel(kMetaKey);
    if (!tree || !*tree) return nullptr;
    return rovel::Rovel::FromAST(*tree);
  }
  // The meta record's bracketed text, or nullopt when there is none.
  std::optional<std::string> metaText() {
    auto r = meta();
    if (!r) return std::nullopt;
    return r->String();
  }
  // Trusts kTokA and stores a meta record carrying it; its text.
  std::optional<std::string> adopted() {
    // The token is trusted before the record carrying it is stored, the order stampMeta promises
    // too. The returned text is what tests later compare with metaText() to show that the record
    // came back unchanged.
    EXPECT_TRUE(store->Set(kTokA));
    putMeta(*metaWith(kTokA));
    return metaText();
  }
  // The names are spelled out instead of built from kTrustFileName and kHeldFileName, so changing
  // a constant, which would orphan the files in existing directories, fails these tests.
  std::string trustPath() const { return dir + "/schedule_meta.trust"; }
  std::string heldPath() const { return dir + "/schedule_meta.restore-held"; }
  bool heldExists() const { return std::filesystem::exists(heldPath()); }
};

TEST(TrustStore, TokenFormat) {
  // The "g" and leading-blank rows keep the length at 32, so the character check alone can refuse
  // them; the 31 and 33 digit rows do the same for the length check.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kTokA, true},
      {kTokUpper, true},
      {"0123456789aBcDeF0123456789AbCdEf", true},
      {kTokA.substr(1), false},
      {kTokA + "0", false},
      {"g123456789abcdef0123456789abcdef", false},
      {" 123456789abcdef0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAdoptionToken(c.text), c.ok) << c.text;
}

TEST(TrustStore, NewTokenIsLowerHexFromRandomBytes) {
  auto a = newToken();
  auto b = newToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(IsAdoptionToken(*a));
  // IsAdoptionToken accepts upper case as well, so the lower-case promise needs its own loop.
  for (char c : *a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
  // With 16 random bytes, two equal tokens have a chance of 1 in 2^128, so a match means that the
  // bytes are not random.
  EXPECT_NE(*a, *b);
}

TEST(TrustStore, ReadsTrustFile) {
  // Blanks are trimmed around the token but not inside it: "two tokens" is still 32 + 1 + 32 = 65
  // characters after trimming and is refused, not cut to its first line.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string token;
    std::string problem;  // with %s for the path
  } cases[] = {
      {"absent", std::nullopt, "", "%s does not exist"},
      {"plain", kTokA + "\n", kTokA, ""},
      {"blanks around", "  \n\t" + kTokA + " \n\n", kTokA, ""},
      {"upper case", kTokUpper + "\n", kTokUpper, ""},
      {"31 digits", kTokA.substr(1) + "\n", "", "%s does not hold a token (32 hex digits)"},
      {"33 digits", kTokA + "0\n", "", "%s does not hold a token (32 hex digits)"},
      {"not hex", "x" + kTokA.substr(1), "", "%s does not hold a token (32 hex digits)"},
      {"two tokens", kTokA + "\n" + kTokB + "\n", "", "%s does not hold a token (32 hex digits)"},
      {"empty", "", "", "%s does not hold a token (32 hex digits)"},
      {"huge", std::string(1 << 16, 'a'), "", "%s does not hold a token (32 hex digits)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    if (c.content) writeFile(db.trustPath(), *c.content);
    std::string want = c.problem;
    // The path differs for each case's temporary directory, so it is filled in here and not in the
    // table.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, db.trustPath());
    // This call triggers the one read of the file; Token below answers from what was loaded.
    EXPECT_EQ(db.store->Problem(), want);
    EXPECT_EQ(db.store->Token(), c.token);
    // Read once: a later change of the file is not seen.
    writeFile(db.trustPath(), kTokB + "\n");
    EXPECT_EQ(db.store->Token(), c.token);
  }
}

TEST(TrustStore, UnreadableTrustFileIsAProblem) {
  Db db;
  // A directory in the file's place makes reading fail even when the tests run as root, whom a
  // mode without read permission would not stop.
  std::filesystem::create_directories(db.trustPath());
  const auto problem = db.store->Problem();
  // rfind from position 0 is a prefix test; the system's own error text after the prefix is left
  // open.
  EXPECT_EQ(problem.rfind(db.trustPath() + " cannot be read: ", 0), 0u) << problem;
  EXPECT_EQ(db.store->Token(), "");
}

TEST(TrustStore, SetWritesPrivateFileDurably) {
  Db db;
  ASSERT_TRUE(db.store->Set(kTokA));
  EXPECT_EQ(db.store->Token(), kTokA);
  EXPECT_EQ(db.store->Problem(), "");
  EXPECT_EQ(readAll(db.trustPath()), kTokA + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(db.trustPath().c_str(), &st), 0);
  // The mask covers the set-user-ID, set-group-ID and sticky bits too, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // 32 digits and the newline.
  EXPECT_EQ(st.st_size, 33);
  EXPECT_FALSE(std::filesystem::exists(db.trustPath() + ".tmp"));
  // Durable: a crash now keeps it, and a new store reads it.
  db.crash();
  EXPECT_EQ(db.store->Token(), kTokA);
}

TEST(TrustStore, SetRefusesMalformedToken) {
  Db db;
  auto set = db.store->Set("abc");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "schedule: \"abc\" is not an adoption token (32 hex digits)");
  EXPECT_FALSE(std::filesystem::exists(db.trustPath()));
  // Not even the first read of the trust file has happened: the format is checked before the disk
  // is touched.
  EXPECT_EQ(db.fs.Calls(FaultFs::Op::kOpen), 0);
}

TEST(TrustStore, SetSameTokenLeavesFileAlone) {
  Db db;
  // The padding makes a rewrite visible, since Set writes the bare token and a newline.
  writeFile(db.trustPath(), "  " + kTokA + "  \n");
  ASSERT_TRUE(db.store->Set(kTokA));
  EXPECT_EQ(db.fs.Calls(FaultFs::Op::kOpen), 1);  // the first read only
  EXPECT_EQ(db.fs.Calls(FaultFs::Op::kRename), 0);
  EXPECT_EQ(readAll(db.trustPath()), "  " + kTokA + "  \n");
}

TEST(TrustStore, FailedSetKeepsOldState) {
  // The rows follow the steps of a durable write. The message names the temporary file until it is
  // synced, then the final path for the rename, then the directory for the last sync.
  struct Case {
    FaultFs::Op op;
    std::string prefix;  // %t the temporary path, %p the path, %d the directory
  } cases[] = {
      {FaultFs::Op::kOpen, "writing %t: "},
      {FaultFs::Op::kWrite, "writing %t: "},
      {FaultFs::Op::kFsync, "writing %t: "},
      {FaultFs::Op::kRename, "writing %p: "},
      {FaultFs::Op::kSyncDir, "syncing %d: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    Db db;
    ASSERT_TRUE(db.store->Set(kTokA));
    // Armed after the first Set, so kTokA is already durable and loaded when the second Set fails.
    db.fs.FailCalls(c.op, EIO);
    auto set = db.store->Set(kTokB);
    ASSERT_FALSE(set);
    std::string want = c.prefix;
    auto sub = [&](const std::string& from, const std::string& to) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    };
    sub("%t", db.trustPath() + ".tmp");
    sub("%p", db.trustPath());
    sub("%d", db.dir);
    EXPECT_EQ(set.error().message().rfind(want, 0), 0u) << set.error().message();
    // Holds for the directory sync as well, where the rename has already put kTokB in the file:
    // the token in memory changes only once the whole write has succeeded.
    EXPECT_EQ(db.store->Token(), kTokA);
    EXPECT_FALSE(std::filesystem::exists(db.trustPath() + ".tmp"));
    // After a crash the file holds the old or, once renamed, the new token;
    // never anything else.
    db.crash();
    const auto token = db.store->Token();
    EXPECT_TRUE(token == kTokA || (c.op == FaultFs::Op::kSyncDir && token == kTokB)) << token;
  }
}

TEST(TrustStore, TrustsExactToken) {
  Db db;
  ASSERT_TRUE(db.store->Set(kTokUpper));
  EXPECT_TRUE(db.store->Trusts(metaWith(kTokUpper).get()));
  // Compared exactly: the same digits in lower case are another token.
  EXPECT_FALSE(db.store->Trusts(metaWith(kTokA).get()));
  EXPECT_FALSE(db.store->Trusts(metaWith(std::nullopt).get()));
  EXPECT_FALSE(db.store->Trusts(metaWith("").get()));
  EXPECT_FALSE(db.store->Trusts(nullptr));
  // An AdoptionToken that is a number must count as no token, not be converted to text.
  auto notString = rovel::Rovel::New();
  notString->InsertAttr("AdoptionToken", 7);
  EXPECT_FALSE(db.store->Trusts(notString.get()));
}

TEST(TrustStore, NothingTrustedWithoutToken) {
  Db db;
  // The store's own token is empty here, so a bare comparison would find "" equal to "" and trust
  // the record. Having no token has to be ruled out first.
  EXPECT_FALSE(db.store->Trusts(metaWith("").get()));
  EXPECT_FALSE(db.store->Trusts(metaWith(kTokA).get()));
}

TEST(TrustStore, ObserveReplicated) {
  // A missing or empty token is ignored with success, whereas a non-empty malformed one is an
  // error; neither changes the trusted token. "Schedules" and "Schedule_meta" differ from the real
  // names in one letter's case, which shows that key and table are matched exactly.
  struct Case {
    std::string name;
    std::string table, key;
    std::shared_ptr<rovel::Rovel> record;
    std::string wantErr;
    std::string wantToken;
  } cases[] = {
      {"meta record", "schedule_meta", "schedules", metaWith(kTokB), "", kTokB},
      {"no token", "schedule_meta", "schedules", metaWith(std::nullopt), "", kTokA},
      {"empty token", "schedule_meta", "schedules", metaWith(""), "", kTokA},
      {"malformed", "schedule_meta", "schedules", metaWith("nothex"),
       "schedule: \"nothex\" is not an adoption token (32 hex digits)", kTokA},
      {"other table", "schedules", "schedules", metaWith(kTokB), "", kTokA},
      {"other key", "schedule_meta", "Schedules", metaWith(kTokB), "", kTokA},
      {"table case", "Schedule_meta", "schedules", metaWith(kTokB), "", kTokA},
      {"absent record", "schedule_meta", "schedules", nullptr, "", kTokA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    ASSERT_TRUE(db.store->Set(kTokA));
    auto got = db.store->ObserveReplicated(c.table, c.key, c.record.get());
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
    EXPECT_EQ(db.store->Token(), c.wantToken);
    // The second look goes through a new store, so it proves that an observed token reached the
    // disk and not just memory.
    db.crash();
    EXPECT_EQ(db.store->Token(), c.wantToken);
  }
}

TEST(TrustStore, MemoryOnly) {
  auto opened = Catalog::OpenCatalogConfig({});
  ASSERT_TRUE(opened);
  auto& cat = **opened;
  FaultFs fs{base::PosixFs()};
  TrustStore store("", fs);
  EXPECT_EQ(store.Path(), "");
  EXPECT_EQ(store.Problem(), "");
  EXPECT_EQ(store.Token(), "");
  ASSERT_TRUE(store.Set(kTokA));
  EXPECT_EQ(store.Token(), kTokA);
  EXPECT_EQ(store.Problem(), "");

  auto table = cat.CreateTable(kMetaTable);
  ASSERT_TRUE(table);
  auto txn = (*table)->Begin();
  txn->NewRovel(kMetaKey, metaWith(kTokA)->AST());
  ASSERT_TRUE(txn->Commit());
  ASSERT_TRUE(store.SetAsideForRestore(cat));
  EXPECT_FALSE((*table)->LookupRovel(kMetaKey));
  EXPECT_EQ(store.held(), metaWith(kTokA)->String());
  // Must also leave the held text in memory alone, because without a directory that is the sole
  // copy FinishRestore has to put back.
  ASSERT_TRUE(store.RecoverSetAside(cat));  // nothing on disk to recover
  ASSERT_TRUE(store.FinishRestore(cat));
  EXPECT_EQ(store.held(), "");
  auto back = (*table)->LookupRovel(kMetaKey);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(rovel::Rovel::FromAST(*back)->String(), metaWith(kTokA)->String());
  // Walks the operation kinds up to kCount, so a store without a directory is shown to make no
  // file system call of any counted kind.
  for (int op = 0; op < static_cast<int>(FaultFs::Op::kCount); op++)
    EXPECT_EQ(fs.Calls(static_cast<FaultFs::Op>(op)), 0) << op;
  ASSERT_TRUE(cat.Close());
}

TEST(TrustStore, SetAsideWritesHeldFile) {
  Db db;
  auto meta = metaWith(kTokA);
  meta->InsertAttrString("ClaimId", "secret");  // private: not carried over
  db.putMeta(*meta);
  ASSERT_TRUE(db.store->SetAsideForRestore(*db.cat));
  // Built afresh without ClaimId, so an exact match proves that the private attribute reached
  // neither the file nor the held text.
  const auto want = metaWith(kTokA)->String();
  EXPECT_EQ(readAll(db.heldPath()), want);
  EXPECT_EQ(db.store->held(), want);
  EXPECT_EQ(db.metaText(), std::nullopt);
  struct stat st{};
  ASSERT_EQ(::stat(db.heldPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), want.size());
}

TEST(TrustStore, SetAsideWithoutMetaDoesNothing) {
  Db db;
  ASSERT_TRUE(db.store->SetAsideForRestore(*db.cat));  // no table
  ASSERT_TRUE(db.cat->CreateTable(kMetaTable));
  ASSERT_TRUE(db.store->SetAsideForRestore(*db.cat));  // no record
  EXPECT_FALSE(db.heldExists());
  EXPECT_EQ(db.store->held(), "");
  // With nothing held and nothing restored, finishing must not stamp a record of its own: a
  // database without the meta record stays without it.
  ASSERT_TRUE(db.store->FinishRestore(*db.cat));
  EXPECT_EQ(db.metaText(), std::nullopt);
}

// The restore protocol stopped at each step, the unsynced state dropped, and
// the next start's recovery run on what is left.
TEST(TrustStore, RestoreStoppedAtEveryStep) {
  enum class Restore { kNone, kWritesToken, kWritesNoToken };
  struct Case {
    std::string name;
    // These faults strike before the meta record is deleted. The held file has to be durable
    // first, or a crash between the two steps could lose both copies.
    std::optional<FaultFs::Op> failSetAside;  // the set-aside fails at this call
    bool restored = false;                    // the set-aside ran, then the restore
    Restore restore = Restore::kNone;
    std::optional<FaultFs::Op> failFinish;  // FinishRestore fails at this call
    // After recovery:
    bool wantOriginal = true;  // the original meta record (else the restored one)
  } cases[] = {
      {"open of held temp fails", FaultFs::Op::kOpen, false, Restore::kNone, std::nullopt, true},
      {"write of held fails", FaultFs::Op::kWrite, false, Restore::kNone, std::nullopt, true},
      {"sync of held fails", FaultFs::Op::kFsync, false, Restore::kNone, std::nullopt, true},
      {"rename of held fails", FaultFs::Op::kRename, false, Restore::kNone, std::nullopt, true},
      {"directory sync fails", FaultFs::Op::kSyncDir, false, Restore::kNone, std::nullopt, true},
      {"crash after set-aside", std::nullopt, false, Restore::kNone, std::nullopt, true},
      {"crash after restore wrote none", std::nullopt, true, Restore::kNone, std::nullopt, true},
      {"crash after restore wrote a record", std::nullopt, true, Restore::kWritesToken, std::nullopt, false},
      {"crash after restore wrote a tokenless record", std::nullopt, true, Restore::kWritesNoToken, std::nullopt, false},
      {"finish: held file removal fails after put-back", std::nullopt, true, Restore::kNone, FaultFs::Op::kUnlink, true},
      {"finish: trusting the restored token fails", std::nullopt, true, Restore::kWritesToken, FaultFs::Op::kFsync, false},
      {"finish: held file removal fails after trusting", std::nullopt, true, Restore::kWritesToken, FaultFs::Op::kUnlink, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    const auto original = db.adopted();
    // The second argument 0 leaves CreatedAt out. For Restore::kNone this record is built but not
    // stored.
    const auto restoredRecord = c.restore == Restore::kWritesNoToken ? metaWith(std::nullopt, 0) : metaWith(kTokB);

    if (c.failSetAside) db.fs.FailCalls(*c.failSetAside, EIO);
    auto aside = db.store->SetAsideForRestore(*db.cat);
    if (c.failSetAside) {
      ASSERT_FALSE(aside);
      // A failed set-aside leaves the meta record in place.
      EXPECT_EQ(db.metaText(), original);
    } else {
      ASSERT_TRUE(aside) << aside.error().message();
      EXPECT_EQ(db.metaText(), std::nullopt);
      EXPECT_TRUE(db.heldExists());
    }
    // Ends the set-aside's fault, so that FinishRestore meets just the one chosen for it.
    db.fs.Heal();
    if (c.restored && c.restore != Restore::kNone) db.putMeta(*restoredRecord);
    if (c.failFinish) {
      // A failed unlink leaves the held file beside a meta record that is already right, so
      // recovery has to cope with both being present.
      db.fs.FailCalls(*c.failFinish, EIO);
      EXPECT_FALSE(db.store->FinishRestore(*db.cat));
    }

    db.crash();
    // What the table holds decides: with no record the held text is put back, otherwise the record
    // stays and the held file is dropped. After "rename fails" the original never left; after
    // kWritesToken the kTokB record wins over the held kTokA one. A tokenless record also stays as
    // it is, unlike in FinishRestore, which would stamp it.
    auto recovered = db.store->RecoverSetAside(*db.cat);
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_FALSE(db.heldExists());
    EXPECT_EQ(db.store->held(), "");
    if (c.wantOriginal) {
      EXPECT_EQ(db.metaText(), original);
    } else {
      EXPECT_EQ(db.metaText(), restoredRecord->String());
    }
    // The trusted token is the old one or, once recorded, the restored one.
    const auto token = db.store->Token();
    EXPECT_TRUE(token == kTokA || token == kTokB) << token;
    // A second start finds nothing to do.
    db.reopen();
    ASSERT_TRUE(db.store->RecoverSetAside(*db.cat));
    EXPECT_FALSE(db.heldExists());
  }
}

TEST(TrustStore, FinishRestore) {
  struct Case {
    std::string name;
    // The outer optional says whether the restore wrote a record at all; putMeta is skipped when
    // it is empty.
    std::optional<std::shared_ptr<rovel::Rovel>> restored;  // nullopt: the restore writes none
    std::string wantToken;                                  // empty: a newly stamped one
  } cases[] = {
      {"writes none", std::nullopt, kTokA},
      {"writes a token", metaWith(kTokB), kTokB},
      {"writes an upper-case token", metaWith(kTokUpper), kTokUpper},
      {"writes no token", metaWith(std::nullopt), ""},
      {"writes a malformed token", metaWith("zz"), ""},
      {"writes no CreatedAt", metaWith("zz", 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    const auto original = db.adopted();
    ASSERT_TRUE(db.store->SetAsideForRestore(*db.cat));
    if (c.restored) db.putMeta(**c.restored);
    auto finished = db.store->FinishRestore(*db.cat);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_FALSE(db.heldExists());
    EXPECT_EQ(db.store->held(), "");
    auto meta = db.meta();
    ASSERT_TRUE(meta);
    // Holds for every row: whether the record was put back, taken over or stamped, finishing ends
    // with the table's token and the trusted one equal.
    EXPECT_TRUE(db.store->Trusts(meta.get()));
    if (!c.restored) {
      EXPECT_EQ(db.metaText(), original);
    } else if (!c.wantToken.empty()) {
      // A well-formed token is taken over from the restored record, which stays unchanged: trust
      // moves from kTokA to kTokB, not the other way round.
      EXPECT_EQ(db.metaText(), (*c.restored)->String());
      EXPECT_EQ(db.store->Token(), c.wantToken);
    } else {
      // Stamped anew: a fresh token, trusted and on disk; CreatedAt kept when set.
      const auto token = db.store->Token();
      EXPECT_NE(token, kTokA);
      EXPECT_TRUE(IsAdoptionToken(token));
      EXPECT_EQ(meta->EvaluateAttrString("AdoptionToken"), token);
      EXPECT_EQ(meta->EvaluateAttrInt("ScheduleFormat"), 1);
      EXPECT_EQ(meta->EvaluateAttrString("Table"), "schedules");
      const auto created = meta->EvaluateAttrInt("CreatedAt");
      ASSERT_TRUE(created);
      // 1700000000 is the CreatedAt that metaWith stores by default. It lies in the past, so a
      // value taken from the current clock is greater.
      if ((*c.restored)->EvaluateAttrInt("CreatedAt")) {
        EXPECT_EQ(*created, 1700000000);
      } else {
        EXPECT_GT(*created, 1700000000);
      }
      EXPECT_EQ(readAll(db.trustPath()), token + "\n");
    }
    db.crash();
    // The trust file and the record are written separately, so their agreement is checked again on
    // what survived.
    EXPECT_TRUE(db.store->Trusts(db.meta().get()));
  }
}

TEST(TrustStore, RecoverErrors) {
  Db db;
  // A held text that is no record cannot be put back; the file stays for the
  // administrator.
  writeFile(db.heldPath(), "[ this is not = ");
  auto bad = db.store->RecoverSetAside(*db.cat);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("putting the schedule_meta record back after the restore: ", 0), 0u)
      << bad.error().message();
  EXPECT_TRUE(db.heldExists());
  EXPECT_EQ(db.metaText(), std::nullopt);

  // An unreadable held file.
  std::filesystem::remove(db.heldPath());
  std::filesystem::create_directories(db.heldPath());
  // A new store, so that no held text from the failed attempt above is still in memory.
  db.reopen();
  auto unreadable = db.store->RecoverSetAside(*db.cat);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("reading " + db.heldPath() + ": ", 0), 0u)
      << unreadable.error().message();

  // Too large to be a meta record: refused, not read whole.
  std::filesystem::remove(db.heldPath());
  // 1048577 bytes, one more than 1 MiB. The "reading" prefix expected below, in place of "putting
  // ... back", shows that the size is refused before any parsing.
  writeFile(db.heldPath(), std::string((1 << 20) + 1, ' '));
  db.reopen();
  auto huge = db.store->RecoverSetAside(*db.cat);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message().rfind("reading " + db.heldPath() + ": ", 0), 0u) << huge.error().message();
}

TEST(TrustStore, RecoverRemovesEmptyHeldFile) {
  Db db;
  // No bytes means nothing to put back, so the file is simply removed; text that is present but no
  // record is an error instead, as in RecoverErrors.
  writeFile(db.heldPath(), "");
  ASSERT_TRUE(db.store->RecoverSetAside(*db.cat));
  EXPECT_FALSE(db.heldExists());
  EXPECT_EQ(db.metaText(), std::nullopt);
}

TEST(TrustStore, RecoverWithoutHeldFileDoesNothing) {
  Db db;
  // This store trusts no token, yet the record stays: without a held file, recovery does not judge
  // what the table holds.
  db.putMeta(*metaWith(kTokA));
  ASSERT_TRUE(db.store->RecoverSetAside(*db.cat));
  EXPECT_EQ(db.metaText(), metaWith(kTokA)->String());
  EXPECT_FALSE(db.heldExists());
}

}  // namespace
}  // namespace schedule
