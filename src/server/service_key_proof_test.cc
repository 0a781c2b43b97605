// The key proofs a clean stop keeps for the next start: adopted only when the
// table is exactly as the proof saw it, and point SELECTs answering right
// whichever way the next start went.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/read_file.h"
#include "base/temp_dir.h"
#include "repl/exec/exec.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/key_proof_file.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/parser/parser.h"
#include "server/key_proof_keep.h"
#include "server/served_test_support.h"

namespace server {
namespace {

namespace fs = std::filesystem;
const base::ContextPtr kCtx = base::Context::Background();

// Records whose key attribute is their row key, one with upper-case letters
// and one without a key attribute: a proof of them lets a point SELECT read by
// key.
const std::map<std::string, std::string> kRecords = {
    {"job1", R"([Key = "job1"; N = 1])"}, {"job2", R"([Key = "job2"; N = 2])"},
    {"job3", R"([Key = "job3"; N = 3])"}, {"JobA", R"([Key = "JobA"; N = 50])"},
    {"nokey", "[N = 60]"},
};
// job1 once its key attribute no longer is its row key.
const char* const kMoved = R"([Key = "moved"; N = 101])";

struct world {
  base::TempDir tmp;
  std::vector<std::string> encryptAttrs;  // of the runs from now on
  std::string dbDir() const { return tmp.Join("db"); }
  std::string proofFile() const { return dbDir() + "/" + std::string(rovel::dbrpc::kKeyProofFile); }

  ServiceConfig config() const {
    ServiceConfig c;
    c.Authorize = [](const std::string& level, const std::string&, const std::string&) {
      return level == "READ" || level == "WRITE";
    };
    c.DisableMaintenance = true;
    c.Dir = dbDir();
    c.EncryptAttrs = encryptAttrs;
    return c;
  }

  // The table written with the store closed, as a tool over the directory would.
  void offline(const std::function<void(rovel::db::Catalog&)>& f) const {
    rovel::db::CatalogConfig cc;
    cc.Dir = dbDir();
    auto cat = rovel::db::Catalog::OpenCatalogConfig(std::move(cc));
    ASSERT_TRUE(cat.has_value()) << cat.error().message();
    f(**cat);
    ASSERT_TRUE((*cat)->Close().has_value());
  }

  // One run of the service, closed cleanly after body.
  void run(const std::function<void(loopback::servedService&)>& body) const {
    loopback::servedService sv(config(), [](const std::string& level, const std::string&, const std::string&) {
      return level == "WRITE";
    });
    ASSERT_TRUE(sv.service);
    body(sv);
    sv.stop();
    ASSERT_TRUE(sv.service->Close().has_value());
  }
};

void put(rovel::db::DB& t, const std::string& key, const std::string& text) {
  auto ad = rovel::parser::ParseRovel(text);
  ASSERT_TRUE(ad.has_value()) << text;
  ASSERT_TRUE(t.Put(key, *ad).has_value()) << key;
}

void fill(rovel::db::Catalog& cat) {
  auto t = cat.CreateTable("jobs");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  for (const auto& [k, text] : kRecords) put(**t, k, text);
}

// N of the rows of a new session's SELECT N FROM jobs WHERE Key = '<text>'.
std::vector<std::string> pointSelect(loopback::servedService& sv, const std::string& text) {
  auto c = sv.dial("alice");
  if (!c) return {"<no client>"};
  auto ex = repl::NewExecutor(c);
  auto r = ex->ExecString("SELECT N FROM jobs WHERE Key = '" + text + "'");
  if (!r) return {"<error> " + r.error().message()};
  std::vector<std::string> out;
  for (const auto& row : r->Rows) out.push_back(row.empty() ? "" : row[0]);
  return out;
}

using Want = std::map<std::string, std::vector<std::string>>;
const Want kAsWritten = {{"job1", {"1"}}, {"joba", {"50"}}, {"moved", {}}, {"nokey", {}}};
const Want kJob1Moved = {{"job1", {}}, {"joba", {"50"}}, {"moved", {"101"}}, {"nokey", {}}};

// Each text's point SELECT answers as want says; the first of them tells
// whether the service built the table's proof or had one already.
bool answersAndBuilt(loopback::servedService& sv, const Want& want) {
  const uint64_t before = rovel::dbrpc::KeyProofBuilds();
  for (const auto& [text, rows] : want) EXPECT_EQ(pointSelect(sv, text), rows) << text;
  return rovel::dbrpc::KeyProofBuilds() != before;
}

// A first run that builds the table's proof and stops cleanly, leaving the file.
void firstRun(world& w) {
  w.offline(fill);
  w.run([&](loopback::servedService& sv) { EXPECT_TRUE(answersAndBuilt(sv, kAsWritten)); });
  EXPECT_TRUE(fs::exists(w.proofFile()));
}

void rewriteFile(const world& w, const std::function<void(std::string&)>& f) {
  std::string b = base::ReadFile(w.proofFile()).value_or("");
  f(b);
  std::ofstream(w.proofFile(), std::ios::binary | std::ios::trunc).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// job1's key attribute moved away from its row key, through the service.
void moveJob1(loopback::servedService& sv) {
  auto c = sv.dial("alice");
  ASSERT_TRUE(c);
  auto tx = rovel::dbrpc::BeginTable(c, kCtx, "jobs");
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  ASSERT_TRUE(tx->NewRovel(kCtx, "job1", "Key = \"moved\"\nN = 101").has_value());
  ASSERT_TRUE(tx->Commit(kCtx).has_value());
}

TEST(KeptKeyProofs, AdoptedOnlyWhenTheTableIsAsTheProofSawIt) {
  struct Case {
    const char* name;
    std::function<void(world&)> between;  // after the clean stop, before the next start
    bool adopted;
    Want want;
  };
  const Case cases[] = {
      {"nothing between", [](world&) {}, true, kAsWritten},
      {"a record written by a tool",
       [](world& w) { w.offline([](rovel::db::Catalog& c) { put(*c.Table("jobs").first, "job1", kMoved); }); },
       false, kJob1Moved},
      // The same keys put in the same order: the heads' sequences match, the
      // files do not.
      {"the table made again under its name",
       [](world& w) {
         w.offline([](rovel::db::Catalog& c) {
           ASSERT_TRUE(c.DropTable("jobs").has_value());
           auto t = c.CreateTable("jobs");
           ASSERT_TRUE(t.has_value());
           for (const auto& [k, text] : kRecords) put(**t, k, k == "job1" ? kMoved : text);
         });
       },
       false, kJob1Moved},
      {"a flipped byte", [](world& w) { rewriteFile(w, [](std::string& b) { b[b.size() / 3] ^= 1; }); }, false,
       kAsWritten},
      {"the file cut short", [](world& w) { rewriteFile(w, [](std::string& b) { b.resize(b.size() - 7); }); },
       false, kAsWritten},
      {"an empty file", [](world& w) { rewriteFile(w, [](std::string& b) { b.clear(); }); }, false, kAsWritten},
      {"foreign bytes", [](world& w) { rewriteFile(w, [](std::string& b) { b.assign(200, 'x'); }); }, false,
       kAsWritten},
      {"no file", [](world& w) { fs::remove(w.proofFile()); }, false, kAsWritten},
      // What a watch shows of a record may differ under other sealing.
      {"other sealed attributes", [](world& w) { w.encryptAttrs = {"Secret"}; }, false, kAsWritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world w;
    firstRun(w);
    c.between(w);
    w.run([&](loopback::servedService& sv) {
      // Taken at the start, whatever it held.
      EXPECT_FALSE(fs::exists(w.proofFile()));
      EXPECT_EQ(answersAndBuilt(sv, c.want), !c.adopted);
    });
  }
}

// A file left by an earlier stop, after a run that wrote (as a run killed
// after its writes leaves the directory): refused.
TEST(KeptKeyProofs, AStaleFileIsRefused) {
  world w;
  firstRun(w);
  const std::string stale = base::ReadFile(w.proofFile()).value_or("");
  ASSERT_FALSE(stale.empty());
  w.run([&](loopback::servedService& sv) {
    EXPECT_FALSE(answersAndBuilt(sv, kAsWritten));
    moveJob1(sv);
  });
  std::ofstream(w.proofFile(), std::ios::binary | std::ios::trunc).write(stale.data(), static_cast<std::streamsize>(stale.size()));
  w.run([&](loopback::servedService& sv) { EXPECT_TRUE(answersAndBuilt(sv, kJob1Moved)); });
}

// An adopted proof follows the writes after the start as a built one does,
// and the next clean stop keeps it at its new head.
TEST(KeptKeyProofs, AnAdoptedProofFollowsLaterWrites) {
  world w;
  firstRun(w);
  w.run([&](loopback::servedService& sv) {
    EXPECT_FALSE(answersAndBuilt(sv, kAsWritten));
    moveJob1(sv);
    EXPECT_FALSE(answersAndBuilt(sv, kJob1Moved));
  });
  w.run([&](loopback::servedService& sv) { EXPECT_FALSE(answersAndBuilt(sv, kJob1Moved)); });
}

// Written after a stop whose requests left the proof behind the head: it is
// brought to the head first, so the next start adopts it.
TEST(KeptKeyProofs, TheStopBringsAProofToItsHead) {
  world w;
  firstRun(w);
  w.run([&](loopback::servedService& sv) {
    moveJob1(sv);
  });
  w.run([&](loopback::servedService& sv) { EXPECT_FALSE(answersAndBuilt(sv, kJob1Moved)); });
}

TEST(KeptKeyProofs, FingerprintFollowsTheFiles) {
  base::TempDir tmp;
  const std::string dir = tmp.Join("t");
  EXPECT_FALSE(TableFilesFingerprint(dir).has_value());
  fs::create_directories(dir + "/0");
  std::ofstream(dir + "/0/seg") << "abc";
  const auto a = TableFilesFingerprint(dir);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(TableFilesFingerprint(dir), a);
  std::ofstream(dir + "/0/seg", std::ios::app) << "d";
  const auto b = TableFilesFingerprint(dir);
  EXPECT_NE(b, a);
  std::ofstream(dir + "/1") << "";
  EXPECT_NE(TableFilesFingerprint(dir), b);
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(TableDirIn("/d", bad), "") << bad;
  EXPECT_EQ(TableDirIn("/d", "jobs"), "/d/tables/jobs");
}

// Loads as velmardb-cli makes them (batches in one transaction, an
// idempotent commit and its marker): one whose records all hold their own
// key moves the held proof to the head without a build or a follow; one with
// a record that does not is followed, and the point SELECTs answer as the
// records say either way.
TEST(KeptKeyProofs, ALoadOfAgreeingRecordsKeepsTheProofWithoutABuild) {
  world w;
  w.offline([](rovel::db::Catalog& c) {
    auto t = c.CreateTable("jobs");
    ASSERT_TRUE(t.has_value());
    put(**t, "job1", R"([Key = "job1"; N = 1])");
  });
  auto load = [](loopback::servedService& sv, int from, int n, const std::string& odd, const std::string& token) {
    auto c = sv.dial("alice");
    ASSERT_TRUE(c);
    auto tx = rovel::dbrpc::BeginTable(c, kCtx, "jobs");
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    std::vector<rovel::dbrpc::AdKV> ads;
    for (int i = from; i < from + n; i++) {
      const std::string k = "job" + std::to_string(i);
      ads.push_back({k, "Key = \"" + (k == odd ? std::string("elsewhere") : k) + "\"\nN = " + std::to_string(i)});
    }
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 64);
    ASSERT_FALSE(err.has_value()) << err->message();
    ASSERT_TRUE(rejects.empty());
    ASSERT_TRUE(tx->CommitIdempotent(kCtx, token).has_value());
  };
  w.run([&](loopback::servedService& sv) {
    EXPECT_TRUE(answersAndBuilt(sv, {{"job1", {"1"}}}));
    const uint64_t kept = rovel::dbrpc::KeyProofKeptAdvances();
    load(sv, 2, 3000, "", "load-1");
    EXPECT_FALSE(answersAndBuilt(sv, {{"job1", {"1"}}, {"job2999", {"2999"}}, {"job3001", {"3001"}}, {"job4000", {}}}));
    EXPECT_GT(rovel::dbrpc::KeyProofKeptAdvances(), kept);

    const uint64_t keptBefore = rovel::dbrpc::KeyProofKeptAdvances();
    load(sv, 3002, 100, "job3050", "load-2");
    EXPECT_EQ(pointSelect(sv, "job3050"), std::vector<std::string>{});
    EXPECT_EQ(pointSelect(sv, "elsewhere"), std::vector<std::string>{"3050"});
    EXPECT_EQ(pointSelect(sv, "job3051"), std::vector<std::string>{"3051"});
    EXPECT_EQ(rovel::dbrpc::KeyProofKeptAdvances(), keptBefore);
  });
}

}  // namespace
}  // namespace server
