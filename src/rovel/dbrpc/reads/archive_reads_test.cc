/*
 * Runs projected reads and a watch against an archive table through a client and a server,
 * checking rows, error texts and the sequence of watch events. ArchiveServer opens a catalogue in
 * a temporary directory, appends three records and serves them; each test builds its own, so an
 * append in one is not seen by another.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/dbrpc/server/db_catalog.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/testing/read_test_util.h"

namespace rovel::dbrpc {
namespace {

using testing::ctxBG;

// A server over a catalogue directory holding the archive table "history".
struct ArchiveServer {
  // Declared first and so destroyed last, after the members that use the directory.
  base::TempDir root;
  std::shared_ptr<db::Catalog> dbcat;
  std::shared_ptr<db::ArchiveTable> history;
  std::shared_ptr<DBCatalog> cat;
  std::shared_ptr<ReadOps> ops;
  std::shared_ptr<Server> server;
  std::vector<std::thread> serving;

  ArchiveServer() {
    db::CatalogConfig cfg;
    cfg.Dir = root.Join("db");
    auto opened = db::Catalog::OpenCatalogConfig(std::move(cfg));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    dbcat = std::move(*opened);
    history = *dbcat->CreateArchiveTable("history", {});
    for (const char* text : {"[ Owner = \"alice\"; Cpus = 1 ]", "[ Owner = \"bob\"; Cpus = 4; Slots = Cpus * 2 ]",
                             "[ Owner = \"carol\"; Cpus = 8; ClaimId = \"t\" ]"}) {
      EXPECT_TRUE(history->Append(*parser::ParseRovel(text)).has_value());
    }
    cat = std::make_shared<DBCatalog>(dbcat);
    ops = std::make_shared<ReadOps>(cat, std::make_shared<TxnOps>(cat));
    server = Server::New(cat, ops);
    server->CloseGrace = std::chrono::milliseconds(400);
  }
  // The server closes before the joins, because a serving thread may run until then and a join
  // would wait for it. The catalogue closes last, when no thread serves from it.
  ~ArchiveServer() {
    server->Close();
    for (auto& t : serving) t.join();
    (void)dbcat->Close();
  }
  std::shared_ptr<Client> connect(ServeOptions opts = {}) {
    return testing::connectTo(server, serving, std::move(opts));
  }
};

// Lets a test compare rows without depending on the order the archive returns them in.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ArchiveReads, ProjectionsAreServedFromTheArchive) {
  ArchiveServer s;
  auto c = s.connect();
  auto proj = QueryRawProject(c, ctxBG(), "history", "Cpus > 1", 0, {"Owner"});
  ASSERT_TRUE(proj.has_value()) << proj.error().message();
  EXPECT_EQ(sorted(*proj), (std::vector<std::string>{"Owner = \"bob\"\n", "Owner = \"carol\"\n"}));

  auto refs = QueryRawProjectRefs(c, ctxBG(), "history", "Owner == \"bob\"", 0, {"Slots"});
  ASSERT_TRUE(refs.has_value()) << refs.error().message();
  // Slots refers to Cpus, so chasing references adds Cpus although only Slots was asked for. The
  // expression is sent as written, not as its value 8.
  EXPECT_EQ(*refs, std::vector<std::string>{"Slots = (Cpus * 2)\nCpus = 4\n"});

  // Every record for an empty constraint, private attributes withheld.
  auto all = QueryRawProject(c, ctxBG(), "history", "", 2, {});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // Three records match the empty constraint; the limit of 2 cuts the answer.
  EXPECT_EQ(all->size(), 2u);
  auto whole = QueryRawProject(c, ctxBG(), "history", "Cpus == 8", 0, {});
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  ASSERT_EQ(whole->size(), 1u);
  // Carol's record is the one stored with a ClaimId, and an empty name list asks for the whole
  // record, so only the withholding of private attributes can keep it out.
  EXPECT_EQ((*whole)[0].find("ClaimId"), std::string::npos) << (*whole)[0];
}

TEST(ArchiveReads, BadConstraintsAndUnservedReads) {
  ArchiveServer s;
  auto c = s.connect();
  auto bad = QueryRawProject(c, ctxBG(), "history", "Cpus >", 0, {"Owner"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("dbrpc: archive: parsing constraint: ")) << bad.error().message();
  // The same table that serves projections refuses the raw table read, with an error that names it
  // as an archive.
  auto raw = QueryRawTable(c, ctxBG(), "history", "", 0);
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error().message().find("archive table \"history\""), std::string::npos) << raw.error().message();
}

TEST(ArchiveReads, WatchSendsTheRecordsThenFollowsAppends) {
  ArchiveServer s;
  auto c = s.connect();
  // The payload is the table name and an empty cursor, which asks for the current records before
  // any change.
  auto call = c->callStream(ctxBG(), [&](uint64_t id) {
    std::string f = req(id, op::Watch);
    putStr(f, "history");
    putStr(f, "");
    return f;
  });
  ASSERT_TRUE(call.has_value());
  std::vector<int> kinds;
  std::string f;
  bool appended = false;
  while (call->entry->take(ctxBG(), f) == pending::Got::Frame) {
    auto h = respHeader(f);
    ASSERT_TRUE(h.has_value());
    if (h->status != kStatusItem) break;
    reader body = h->body;
    const int kind = body.u8();
    kinds.push_back(kind);
    (void)body.str();
    std::string ad = body.str();
    EXPECT_EQ(ad.find("ClaimId"), std::string::npos);
    // Kind 3 arrives after the stored records. Appending only now means that "dave" has to come as
    // a followed change and cannot slip into the first listing.
    if (kind == 3 && !appended) {
      appended = true;
      ASSERT_TRUE(s.history->Append(*parser::ParseRovel("[ Owner = \"dave\" ]")).has_value());
    } else if (appended && kind == 0) {
      EXPECT_NE(ad.find("dave"), std::string::npos) << ad;
      // The watch would go on waiting for appends, so the test ends it once the new record has
      // come.
      c->cancelStream(call->entry);
      break;
    }
  }
  (void)c->streamEnd(call->entry);
  // One event of kind 2, the three stored records, one of kind 3 at index 4 and the appended
  // record make six.
  ASSERT_EQ(kinds.size(), 6u);
  EXPECT_EQ(kinds.front(), 2);
  EXPECT_EQ(kinds[4], 3);
  EXPECT_EQ(kinds.back(), 0);
}

}  // namespace
}  // namespace rovel::dbrpc
