/*
 * Exercises the catalog through its public calls, both in memory and over directories made in a
 * temporary root. The directory tests prepare state on disk, by creating tables or by placing
 * files directly, then open the catalog and check what it lists, refuses or removes. Expected
 * error text is compared word for word in many tests, so rewording a catalog message breaks them.
 * The open tests steer parallel opening through the OnOpen callback and a shared log, which forces
 * a chosen order of completion. The last test converts a table while threads write to it and then
 * accounts for each key.
 */
#include "rovel/db/catalog.h"

#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/temp_dir.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/test_files.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result without a check, so the text must be known to parse.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// Returns null after recording a failure, since an EXPECT in a helper does not end the calling
// test. The streamed message is evaluated only when the expectation fails, so error() is not
// called on a successful result.
std::unique_ptr<Catalog> openCatalog(CatalogConfig c) {
  auto cat = Catalog::OpenCatalogConfig(std::move(c));
  EXPECT_TRUE(cat.has_value()) << cat.error().message();
  return cat ? std::move(*cat) : nullptr;
}

CatalogConfig dirConfig(const std::string& dir) {
  CatalogConfig c;
  c.Dir = dir;
  return c;
}

std::unique_ptr<Catalog> openDir(const std::string& dir) { return openCatalog(dirConfig(dir)); }

// Pads to two digits so that name order equals numeric order: t02 sorts before t10, whereas an
// unpadded t2 would sort after it. The open tests depend on this when they compare an index with
// the number of workers.
std::string tableName(int i) { return "t" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

// Twenty empty table directories; the listed ones cannot open (a plain file
// stands where the first shard directory goes).
void makeTables(const std::string& dir, const std::set<int>& failing) {
  for (int i = 0; i < 20; ++i) {
    const std::string t = dir + "/tables/" + tableName(i);
    fs::create_directories(t);
    // Opening needs a directory at this path, so a plain file makes the open fail without
    // depending on permissions or on the format of a shard.
    if (failing.count(i)) testfiles::writeAll(t + "/0", "not a shard");
  }
}

// The parser accepts this nesting and Put refuses it, so the limit under test belongs to storing.
// The error must match both the db name and the wire name, so callers may test for either.
TEST(Catalog, TooDeepRecordsAreRefusedUnderEitherName) {
  auto cat = openCatalog({});
  auto t = *cat->CreateTable("jobs");
  // Builds 1100 lists nested inside each other around the number 1.
  std::string text = "[ a = " + std::string(1100, '{') + "1" + std::string(1100, '}') + " ]";
  auto r = parser::ParseRovel(text);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto st = t->Put("k", *r);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrValueTooDeep)) << st.error().message();
  EXPECT_TRUE(base::Is(st.error(), wire::ErrValueTooDeep));
}

// Without a directory, tables work but archives are refused, and that refusal must leave the
// catalog usable for the calls after it.
TEST(Catalog, InMemoryCatalogTouchesNoFiles) {
  auto cat = openCatalog({});
  EXPECT_TRUE(cat->InMemory());
  auto t = cat->CreateTable("jobs");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE((*t)->InMemory());
  auto a = cat->CreateArchiveTable("history", {});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "catalog: archive tables require a persistent catalog");
  // Converting a table that is already in memory succeeds and changes nothing: the lookup below
  // must return the same table object as before.
  EXPECT_TRUE(cat->ConvertTableToMemory("jobs").has_value());
  EXPECT_EQ(cat->Table("jobs").first, *t);
  EXPECT_EQ(cat->Tables(), std::vector<std::string>{"jobs"});
}

// Names start with an ASCII letter or underscore, go on with letters, digits, underscores or
// dashes, and hold at most 128 bytes. The lists test both sides of that limit, 128 and 129.
TEST(Catalog, NameRule) {
  auto cat = openCatalog({});
  for (const std::string& name : std::vector<std::string>{"a", "Ab_9-x", "_under", std::string(128, 'n')}) {
    EXPECT_TRUE(cat->CreateTable(name).has_value()) << name;
  }
  // The accented name is spelled as its two UTF-8 bytes, to show that letters outside ASCII are
  // refused. The last name would step out of its parent directory if it were used as a path.
  for (const std::string& name : std::vector<std::string>{"", "9lives", "-dash", "a.b", "a b", "caf\xc3\xa9", std::string(129, 'n'),
                           std::string("../tables")}) {
    auto r = cat->CreateTable(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "catalog: invalid table name " + base::Quote(name));
  }
  // Archives follow the same rule but word the error with "archive name".
  auto r = cat->CreateArchiveTable("a.b", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "catalog: invalid archive name \"a.b\"");
}

// Tables and archives share one set of names, so each kind refuses a name held by the other. The
// second half reopens the directory and checks that both kinds come back with their contents.
TEST(Catalog, NameSpacesAndReopen) {
  base::TempDir root;
  const std::string dir = root.Join("db");
  {
    // The inner scope ends this catalog before the same directory is opened again below.
    auto cat = openDir(dir);
    ASSERT_TRUE(cat->CreateTable("jobs").has_value());
    auto a = cat->CreateArchiveTable("history", {});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    ASSERT_TRUE((*a)->Append(rec("[ Owner = \"alice\" ]")).has_value());
    auto clash = cat->CreateTable("history");
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().message(), "catalog: \"history\" already exists as an archive table");
    auto clash2 = cat->CreateArchiveTable("jobs", {});
    ASSERT_FALSE(clash2.has_value());
    EXPECT_EQ(clash2.error().message(), "catalog: \"jobs\" already exists as a mutable table");
    auto conv = cat->ConvertTableToMemory("history");
    ASSERT_FALSE(conv.has_value());
    EXPECT_EQ(conv.error().message(), "catalog: \"history\" is an archive table, not a mutable table");
    ASSERT_TRUE((*cat->Table("jobs").first).Put("k", rec("[ a = 1 ]")).has_value());
    // Asking for an in-memory table under a persistent one's name gives the persistent one.
    auto same = cat->CreateTableInMemory("jobs");
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE((*same)->InMemory());
    ASSERT_TRUE(cat->Close().has_value());
    // A closed catalog lists no tables, although their files remain for the next open.
    EXPECT_TRUE(cat->Tables().empty());
  }
  // Neither entry may surface as a table: the directory's name starts with a digit, and the other
  // is a plain file. The open must pass over both instead of failing.
  fs::create_directories(dir + "/tables/9digits");
  testfiles::writeAll(dir + "/tables/plainfile", "x");
  auto cat = openDir(dir);
  EXPECT_EQ(cat->Tables(), std::vector<std::string>{"jobs"});
  EXPECT_EQ(cat->ArchiveTables(), std::vector<std::string>{"history"});
  EXPECT_EQ(cat->ArchiveTable("history").first->Count(), 1);
  EXPECT_TRUE(cat->Table("jobs").first->Begin()->Has("k"));
  EXPECT_TRUE(cat->Views().empty());
  // A name that belongs to a table rather than a view has no backing, and the answer is null
  // rather than an error.
  EXPECT_EQ(cat->ViewBacking("jobs"), nullptr);
}

// A new name that differs from an existing entry's only in letter case is
// refused for every kind; lookups stay exact, and twins already on disk open.
TEST(Catalog, NamesDifferingOnlyInCaseAreRefused) {
  base::TempDir root;
  const std::string dir = root.Join("db");
  {
    auto cat = openDir(dir);
    ASSERT_TRUE(cat->CreateTable("jobs").has_value());
    ASSERT_TRUE(cat->CreateArchiveTable("history", {}).has_value());
    // Shared tail of the four messages; the archive case uses it too.
    const std::string twinOfJobs =
        "only in letter case; names are directory names, which a file system may not tell apart by case";
    // The create calls return different result types. Reducing each to a plain status lets one
    // array hold them all.
    const auto st = [](const auto& r) -> base::Status {
      if (!r) return std::unexpected(r.error());
      return {};
    };
    struct Case {
      const char* what;
      base::Status got;
      std::string want;
    };
    // The create calls run here, in written order, while the array is initialised; the loop below
    // only inspects the results.
    const Case cases[] = {
        {"table twin of a table", st(cat->CreateTable("Jobs")),
         "catalog: \"Jobs\" differs from the table \"jobs\" " + twinOfJobs},
        {"in-memory table twin", st(cat->CreateTableInMemory("JOBS")),
         "catalog: \"JOBS\" differs from the table \"jobs\" " + twinOfJobs},
        {"archive twin of a table", st(cat->CreateArchiveTable("jObs", {})),
         "catalog: \"jObs\" differs from the table \"jobs\" " + twinOfJobs},
        {"table twin of an archive", st(cat->CreateTable("History")),
         "catalog: \"History\" differs from the archive table \"history\" " + twinOfJobs},
    };
    for (const auto& c : cases) {
      ASSERT_FALSE(c.got.has_value()) << c.what;
      EXPECT_EQ(c.got.error().message(), c.want) << c.what;
    }
    // The exact names still answer their entries.
    EXPECT_TRUE(cat->CreateTable("jobs").has_value());
    // Creating an archive under its exact existing name succeeds and adds no second entry, as the
    // lists below confirm.
    EXPECT_TRUE(cat->CreateArchiveTable("history", {}).has_value());
    EXPECT_EQ(cat->Tables(), std::vector<std::string>{"jobs"});
    EXPECT_EQ(cat->ArchiveTables(), std::vector<std::string>{"history"});
    ASSERT_TRUE(cat->Close().has_value());
  }
  // Twins stored before the check open, each under its own name.
  fs::create_directories(dir + "/tables/Jobs");
  // This part needs a file system that tells case apart; elsewhere Jobs and jobs would be one
  // directory and the list would hold one name.
  auto cat = openDir(dir);
  // Byte order puts the capital J before the small j.
  EXPECT_EQ(cat->Tables(), (std::vector<std::string>{"Jobs", "jobs"}));
  EXPECT_NE(cat->Table("Jobs").first, cat->Table("jobs").first);
  EXPECT_FALSE(cat->Table("JOBS").second);
}

// The directories must be gone once the drop returns, while the catalog is still open.
TEST(Catalog, DropsRemoveTheirData) {
  base::TempDir root;
  const std::string dir = root.Join("db");
  auto cat = openDir(dir);
  ASSERT_TRUE(cat->CreateTable("jobs").has_value());
  ASSERT_TRUE(cat->CreateArchiveTable("history", {}).has_value());
  ASSERT_TRUE(cat->DropTable("jobs").has_value());
  ASSERT_TRUE(cat->DropArchiveTable("history").has_value());
  EXPECT_FALSE(fs::exists(dir + "/tables/jobs"));
  EXPECT_FALSE(fs::exists(dir + "/archives/history"));
  // A second drop is an error, not a silent success.
  EXPECT_EQ(cat->DropTable("jobs").error().message(), "catalog: no such table \"jobs\"");
  EXPECT_EQ(cat->DropArchiveTable("history").error().message(), "catalog: no such archive \"history\"");
  EXPECT_EQ(cat->ConvertTableToMemory("nope").error().message(), "catalog: no such table \"nope\"");
}

// Overrides are keyed by table name, while tableConfig is given a directory path. The jobs path
// gets 3 and 9 seconds; another table's path gets the catalog-wide 7.
TEST(Catalog, PerTableOverridesApplyToPersistentTablesOnly) {
  base::TempDir root;
  CatalogConfig c;
  c.Dir = root.Join("db");
  c.DeltaMax = 7;
  c.DeltaMaxFor = {{"jobs", 3}};
  c.WatchRetain = std::chrono::seconds(5);
  c.WatchRetainFor = {{"jobs", std::chrono::seconds(9)}};
  auto cat = openCatalog(std::move(c));
  EXPECT_EQ(cat->tableConfig(cat->Dir() + "/tables/jobs").DeltaMax, 3);
  EXPECT_EQ(cat->tableConfig(cat->Dir() + "/tables/other").DeltaMax, 7);
  // An empty path names no table directory, so the catalog-wide value applies.
  EXPECT_EQ(cat->tableConfig("").DeltaMax, 7);
  EXPECT_EQ(cat->tableConfig(cat->Dir() + "/tables/jobs").WatchRetain, std::chrono::seconds(9));
  EXPECT_EQ(cat->tableConfig("").WatchRetain, std::chrono::seconds(5));
}

// Successful opens report only once the named failure has been reported, so
// every slot stays taken until the failure is known.
struct OpenLog {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::set<std::string> reported;
  std::vector<std::string> order;

  // The wait is bounded, so a report that never comes ends in failed expectations after 20 seconds
  // rather than a hung test.
  void waitFor(const std::string& name) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return reported.count(name) > 0; });
  }
  // The set drops repeated names but the vector keeps them, so the size of order counts calls and
  // would reveal a table reported twice.
  void note(std::string_view name) {
    std::lock_guard l(mu);
    reported.insert(std::string(name));
    order.emplace_back(name);
    cv.notify_all();
  }
};

// With 4 workers, t00 to t03 start, and all but t02 wait in the callback until t02 has reported.
// No slot frees up early, so t04 and later must never start.
TEST(Catalog, OneFailingTableStopsTheOpen) {
  base::TempDir root;
  const std::string dir = root.Join("db");
  makeTables(dir, {2});
  OpenLog log;
  CatalogConfig c;
  c.Dir = dir;
  // Runs for failed opens as well as successful ones, on several opening threads at once, hence
  // the locking inside the log.
  c.OnOpen = [&](std::string_view kind, std::string_view name, Duration) {
    EXPECT_EQ(kind, "table");
    if (name != "t02") log.waitFor("t02");
    log.note(name);
  };
  // Calls the catalog directly because the openCatalog helper would record the expected failure as
  // a test failure.
  auto cat = Catalog::OpenCatalogConfig(std::move(c));
  ASSERT_FALSE(cat.has_value());
  EXPECT_TRUE(cat.error().message().starts_with("catalog: opening table \"t02\": ")) << cat.error().message();
  const int workers = Catalog::openWorkers();
  EXPECT_GE(workers, 4);
  EXPECT_LE(workers, 8);
  EXPECT_EQ(log.order.size(), static_cast<std::size_t>(workers));
  for (int i = 0; i < 20; ++i) {
    const bool started = log.reported.count(tableName(i)) > 0;
    // Tables are started in name order, so those that reported are exactly the first ones, one for
    // each worker.
    EXPECT_EQ(started, i < workers) << i;
    // A table never started has no files of its own.
    if (!started) {
      EXPECT_TRUE(fs::is_empty(dir + "/tables/" + tableName(i))) << i;
    }
  }
  // What opened was closed again: the directory opens cleanly once the bad table is gone.
  fs::remove_all(dir + "/tables/t02");
  auto again = openDir(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Tables().size(), 19u);
}

// Both t01 and t03 fail, and t01 is held back until t03 has reported. The error must still name
// t01, so the choice depends on list order and not on timing.
TEST(Catalog, TheEarlierFailureInListOrderIsReported) {
  base::TempDir root;
  const std::string dir = root.Join("db");
  makeTables(dir, {1, 3});
  OpenLog log;
  CatalogConfig c;
  c.Dir = dir;
  c.OnOpen = [&](std::string_view, std::string_view name, Duration) {
    if (name == "t01") log.waitFor("t03");
    log.note(name);
  };
  auto cat = Catalog::OpenCatalogConfig(std::move(c));
  ASSERT_FALSE(cat.has_value());
  EXPECT_TRUE(cat.error().message().starts_with("catalog: opening table \"t01\": ")) << cat.error().message();
}

// The archive directory holds a file but no configuration, which must be refused rather than
// treated as a new archive.
TEST(Catalog, AFailingArchiveIsNamedAfterTheTables) {
  base::TempDir root;
  const std::string dir = root.Join("db");
  fs::create_directories(dir + "/archives/history");
  testfiles::writeAll(dir + "/archives/history/stray", "x");
  auto cat = Catalog::OpenCatalogConfig(dirConfig(dir));
  ASSERT_FALSE(cat.has_value());
  EXPECT_EQ(cat.error().message(), "catalog: opening archive \"history\": archive: " + dir +
                                       "/archives/history/archiveconfig.json is missing, but the directory "
                                       "already holds the archive's files; the archive cannot be opened until "
                                       "the file is put back (from a backup)");
}

// Each Put that returned success must be found after the table has moved to memory, whichever side
// of the swap it landed on.
TEST(Catalog, ConversionUnderConcurrentWritersKeepsEveryAcknowledgedWrite) {
  base::TempDir root;
  const std::string dir = root.Join("db");
  auto cat = openDir(dir);
  ASSERT_TRUE(cat->CreateTable("jobs").has_value());

  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // Each writer appends only to its own element, and the test reads them after the joins, so no
  // lock is needed.
  std::vector<std::vector<std::string>> acked(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Writer number and counter make each key unique, so the number of acknowledged keys can be
      // compared with the number of rows.
      for (int i = 0; !stop.load(); ++i) {
        const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
        // A holder of the old table gets an error after the swap: look again.
        for (int attempt = 0; attempt < 100; ++attempt) {
          auto [t, ok] = cat->Table("jobs");
          if (!ok) break;
          // Only a successful Put is recorded. A key that fails on all 100 attempts is left out of
          // the tally and the writer moves on.
          if (t->Put(key, rec("[ n = " + std::to_string(i) + " ]"))) {
            acked[w].push_back(key);
            written.fetch_add(1);
            break;
          }
        }
      }
    });
  }
  while (written.load() < 400) std::this_thread::yield();
  // At least 400 rows exist by now, so the conversion has data to carry over while writes
  // continue.
  ASSERT_TRUE(cat->ConvertTableToMemory("jobs").has_value());
  // Read after the conversion has returned; waiting for 400 more writes shows that the writers
  // found the new table.
  const int atSwap = written.load();
  while (written.load() < atSwap + 400) std::this_thread::yield();
  stop = true;
  for (auto& t : writers) t.join();

  auto [t, ok] = cat->Table("jobs");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(t->InMemory());
  EXPECT_FALSE(fs::exists(dir + "/tables/jobs"));
  auto tx = t->Begin();
  std::size_t total = 0;
  for (const auto& keys : acked) {
    for (const auto& k : keys) EXPECT_TRUE(tx->Has(k)) << k;
    total += keys.size();
  }
  // The lookups above catch lost rows. The equal count catches the opposite, a row stored although
  // its Put reported failure.
  EXPECT_EQ(t->store().Len(), static_cast<std::int64_t>(total));
}

}  // namespace
}  // namespace rovel::db
