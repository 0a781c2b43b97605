// A session that learned the archive list before an archive was made still
// reads that archive as one, through the real velmardb program.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/temp_dir.h"
#include "repl/exec/exec.h"
#include "repl/exec/format.h"
#include "rovel/db/archive_config.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "velmardb_home.h"

namespace {

namespace dbrpc = rovel::dbrpc;
// Starts a real server, creates archives through an admin connection and queries them through SQL
// executors on a second connection. One executor lives through the whole test, and its printed
// output is compared with fixed text or with that of an executor created later.
const base::ContextPtr kCtx = base::Context::Background();

// A failed statement comes back as text starting with "error: ", so callers can compare successes
// and failures as plain strings.
std::string printed(repl::Executor& ex, const std::string& sql) {
  auto r = ex.ExecString(sql);
  if (!r) return "error: " + r.error().message();
  // The measured time differs between runs; zeroing it keeps two results of the same query
  // comparable as text.
  r->Duration = 0;
  std::ostringstream out;
  repl::FormatResult(out, *r, repl::Format::Table);
  return out.str();
}

TEST(ArchiveList, AnArchiveMadeAfterTheSessionStartedIsReadAsOne) {
  // Declared before home and proc, so it is destroyed after both.
  base::TempDir tmp;
  velmardb_home::Home home(VELMARDB_PATH, tmp.path());
  home.configure("ALLOW_ADMINISTRATOR = alice@example.org/127.0.0.1\n");
  velmardb_home::Process proc;
  std::string addr;
  auto admin = home.startAndConnect(proc, &addr);
  ASSERT_TRUE(admin) << admin.error().message();
  auto c = velmardb_home::Connect(addr);
  ASSERT_TRUE(c) << c.error().message();
  // This executor must exist before the first archive is created and stay in use to the end.
  auto session = repl::NewExecutor(*c);

  ASSERT_TRUE(dbrpc::CreateTable(*admin, kCtx, "jobs"));
  ASSERT_TRUE(dbrpc::CreateArchiveTable(*admin, kCtx, "early", rovel::db::ArchiveConfig{}));
  ASSERT_TRUE(dbrpc::ArchiveAppend(*admin, kCtx, "early", "Key = \"e1\"\nOwner = \"alice\""));
  // The session learns the list here, with "early" in it and "history" not.
  EXPECT_EQ(printed(*session, "SELECT Key FROM early"), "Key\n---\ne1 \n(1 row)\n");

  ASSERT_TRUE(dbrpc::CreateArchiveTable(*admin, kCtx, "history", rovel::db::ArchiveConfig{}));
  ASSERT_TRUE(dbrpc::ArchiveAppend(*admin, kCtx, "history", "Key = \"h1\"\nOwner = \"bob\""));
  // Cells are padded to the column width: "bob" gets two spaces to match the five letters of
  // "Owner".
  const std::string want = "Key | Owner\n----+------\nh1  | bob  \n(1 row)\n";
  // A new executor goes first, showing that the row is readable apart from anything the older
  // session remembers.
  EXPECT_EQ(printed(*repl::NewExecutor(*c), "SELECT Key, Owner FROM history"), want);
  EXPECT_EQ(printed(*session, "SELECT Key, Owner FROM history"), want);
  auto fresh = repl::NewExecutor(*c);
  for (const char* sql : {"SELECT Key, Owner FROM history WHERE Key = 'h1'", "SELECT COUNT(*) AS n FROM history",
                          "SELECT Owner, COUNT(*) AS n FROM history GROUP BY Owner",
                          "SELECT Key FROM history ORDER BY Key DESC LIMIT 1", "EXPLAIN SELECT * FROM history"})
    EXPECT_EQ(printed(*session, sql), printed(*fresh, sql)) << sql;
  // A table that is missing still says so, and is an archive once made.
  EXPECT_EQ(printed(*session, "SELECT * FROM later").rfind("error: ", 0), 0u);
  ASSERT_TRUE(dbrpc::CreateArchiveTable(*admin, kCtx, "later", rovel::db::ArchiveConfig{}));
  // Here session has already failed on this name, while fresh has never asked for it.
  EXPECT_EQ(printed(*session, "EXPLAIN SELECT * FROM later"), printed(*fresh, "EXPLAIN SELECT * FROM later"));
  velmardb_home::Terminate(proc);
}

}  // namespace
