/*
 * Drives LocalSession through a real Server over a small catalog, Cat, whose column-serving names
 * all scan one shared Columns. A test steers a scan through the hook in Columns and watches it
 * through the counters there, while Fixture gathers the log records its sessions write. The hook
 * has to be set before a scan opens, since the scan takes its own copy then. The tests cover
 * batches and logging, redaction, name resolution, early stops, Close, contained exceptions and
 * bulk turns.
 */
#include "rovel/dbrpc/reads/local_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/bulk_turns.h"
#include "base/testing/waits.h"

#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/read_table.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace rovel::dbrpc {
namespace {

// A batch of n rows whose cells are all missing.
Batch batchOf(const std::vector<std::string>& attrs, int64_t n) {
  Batch b;
  b.N = n;
  for (const auto& a : attrs) {
    db::Column c;
    c.Name = a;
    // The three cell vectors run in parallel, one entry per row, so each gets the batch's n
    // entries even though no cell has a value.
    c.Kind.assign(static_cast<size_t>(n), db::CellKind::Missing);
    c.Num.assign(static_cast<size_t>(n), 0);
    c.Str.assign(static_cast<size_t>(n), std::string_view());
    b.Cols.push_back(std::move(c));
  }
  return b;
}

base::ContextPtr bg() { return base::Context::Background(); }

// Yields batches of the given row counts, running hook first when set (as it
// was when the scan began).
struct Columns {
  // Nine rows in three batches; the row counts the tests expect in the log follow from these
  // numbers.
  std::vector<int64_t> batches{2, 3, 4};
  std::function<void()> hook;
  // Counts scans opened, not batches. It is atomic, like lastRedact, because some tests scan from
  // a second thread.
  std::atomic<int> calls{0};
  std::atomic<bool> lastRedact{false};

  base::Result<ColumnSeq> scan(const std::vector<std::string>& attrs, bool redact) {
    calls.fetch_add(1);
    lastRedact = redact;
    // The hook is copied when the scan opens, so a test may clear the member while an earlier scan
    // is still inside its copy. It runs when the sequence is walked, not when it is opened, so
    // what it throws or waits for happens in the middle of the read.
    return ColumnSeq([this, attrs, hook = hook](const ColumnVisit& visit) {
      if (hook) hook();
      for (int64_t n : batches)
        if (!visit(batchOf(attrs, n))) return;
    });
  }
};

// Ignores the constraint and leaves the stats untouched: the same batches come back whatever the
// query, and a test can only see which attributes and which redact flag arrived.
struct ColumnTable final : CatalogTable {
  explicit ColumnTable(std::shared_ptr<Columns> c) : cols(std::move(c)) {}
  void StopMaintenance() override {}
  base::Result<ColumnSeq> QueryColumnsStats(std::string_view, const std::vector<std::string>& attrs, bool redact,
                                            ColumnScanStats*) override {
    return cols->scan(attrs, redact);
  }
  std::shared_ptr<Columns> cols;
};

// Shares Columns with the tables, so calls and lastRedact also cover scans that went through the
// archive branch.
struct ColumnArchive final : CatalogArchive {
  explicit ColumnArchive(std::shared_ptr<Columns> c) : cols(std::move(c)) {}
  void StopMaintenance() override {}
  base::Result<ColumnSeq> QueryColumnsStats(std::string_view, const std::vector<std::string>& attrs, bool redact,
                                            ColumnScanStats*) override {
    return cols->scan(attrs, redact);
  }
  std::shared_ptr<Columns> cols;
};

// Stands for a view's sealed archive. The column scan only asks whether there is one and then
// refuses, so each read here can be empty or an error.
struct NoReads final : TableReader {
  base::Result<RecordSeq> Query(std::string_view, bool) override { return RecordSeq{}; }
  base::Result<RecordSeq> QueryAsOf(std::string_view, std::chrono::system_clock::time_point, bool) override {
    return RecordSeq{};
  }
  base::Result<KeySeq> KeysWhere(std::string_view, bool) override { return KeySeq{}; }
  std::vector<std::shared_ptr<Rovel>> MatchSorted(const std::shared_ptr<Rovel>&, int64_t, bool) override {
    return {};
  }
  base::Result<OrderedSeq> Ordered(int, std::string_view, bool) override { return OrderedSeq{}; }
  bool SealsAtRest() override { return false; }
  base::Result<RawSeq> QueryRaw(std::string_view, bool, collections::ScanStats*) override { return RawSeq{}; }
  base::Result<RawSeq> QueryRawProject(std::string_view, const std::vector<std::string>&, bool, bool,
                                       collections::ScanStats*) override {
    return RawSeq{};
  }
  base::Result<collections::WatchSeq> Watch(base::ContextPtr, std::string_view, bool) override {
    return std::unexpected(base::Error::New("no watches"));
  }
};

// "cols" scans, "plain" is a real table (which keeps no columns), "arch" an
// archive table, "v" a view whose rows are partly in a sealed archive and
// "w" a view without one.
class Cat final : public Catalog, public ViewSealer {
 public:
  std::shared_ptr<Columns> cols = std::make_shared<Columns>();
  std::shared_ptr<CatalogTable> plain;
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
  // used in a constructor.
  Cat() {
    auto d = db::DB::OpenConfig(db::TableConfig{});
    EXPECT_TRUE(d.has_value());
    plain = std::make_shared<DBTable>(*d);
  }
  // The wrapper is new on each call but the Columns behind it is not, so the counters survive from
  // one scan to the next.
  std::shared_ptr<CatalogTable> Table(std::string_view n) override {
    if (n == "cols") return std::make_shared<ColumnTable>(cols);
    if (n == "plain") return plain;
    return nullptr;
  }
  std::vector<std::string> Tables() override { return {"cols", "plain"}; }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view n) override {
    return n == "arch" ? std::make_shared<ColumnArchive>(cols) : nullptr;
  }
  std::vector<std::string> ArchiveTables() override { return {"arch"}; }
  // Both views have a backing table that could scan; they differ only in what SealedArchive
  // answers.
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view n) override {
    return n == "v" || n == "w" ? std::make_shared<ColumnTable>(cols) : nullptr;
  }
  ViewSealer* viewSealer() override { return this; }
  std::shared_ptr<TableReader> SealedArchive(std::string_view view) override {
    return view == "v" ? std::make_shared<NoReads>() : nullptr;
  }
};

// Must outlive the sessions it hands out, since their log hook writes to mu and logged through
// this. Tests therefore declare the fixture before the session.
struct Fixture {
  std::shared_ptr<Cat> cat = std::make_shared<Cat>();
  std::shared_ptr<Server> server = Server::New(cat);
  std::mutex mu;  // guards logged
  std::vector<QueryLog> logged;

  // Longer than the roughly 1.1 seconds CloseWaitsForARunningScan may keep its scan blocked (100
  // ms, then up to 200 sleeps of 5 ms), so Close does not run out of grace while the test is still
  // checking.
  Fixture() { server->CloseGrace = std::chrono::seconds(5); }
  ~Fixture() { server->Close(); }
  LocalSession session(bool includePrivate = false) {
    ServeOptions o;
    o.IncludePrivate = includePrivate;
    o.Peer = "alice@submit01.example.org";
    o.QueryLog = [this](const QueryLog& l) {
      std::lock_guard lock(mu);
      logged.push_back(l);
    };
    return LocalSession(server, o);
  }
  size_t logs() {
    std::lock_guard lock(mu);
    return logged.size();
  }
};

const std::vector<std::string> kAttrs{"Owner", "Cpus"};

TEST(LocalSession, ScansEveryBatchAndLogsTheScan) {
  Fixture f;
  auto s = f.session();
  std::vector<int64_t> seen;
  auto st = s.ScanColumns(bg(), "cols", "Cpus > 1", false, [&](const Batch& b) {
    std::vector<std::string> names;
    for (const auto& c : b.Cols) names.push_back(c.Name);
    EXPECT_EQ(names, kAttrs);
    seen.push_back(b.N);
    return true;
  }, kAttrs);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(seen, (std::vector<int64_t>{2, 3, 4}));
  ASSERT_EQ(f.logs(), 1u);
  // Read without the lock: the scan ran on this thread and its record was written before
  // ScanColumns returned.
  const QueryLog& l = f.logged[0];
  EXPECT_EQ(l.Op, "LocalScanColumns");
  EXPECT_EQ(l.Table, "cols");
  EXPECT_EQ(l.Constraint, "Cpus > 1");
  EXPECT_EQ(l.Rows, 9);
  EXPECT_EQ(l.Projection, 2);
  EXPECT_EQ(l.User, "alice@submit01.example.org");
}

// The session's logger asks the server for its statistics as each record is logged, so one scan
// should show up as one recorded query of one shape.
TEST(LocalSession, QueryStatisticsSeeTheScan) {
  Fixture f;
  f.server->EnableQueryStats({});
  auto s = f.session();
  ASSERT_TRUE(s.ScanColumns(bg(), "cols", "", false, [](const Batch&) { return true; }, kAttrs).has_value());
  auto stats = f.server->stats();
  ASSERT_NE(stats, nullptr);
  auto rep = stats->report("cols", false);
  EXPECT_EQ(rep.Recorded, 1);
  ASSERT_EQ(rep.Shapes.size(), 1u);
  EXPECT_EQ(rep.Shapes[0].Count, 1);
}

TEST(LocalSession, PrivateAttributeRules) {
  Fixture f;
  // Without private access the batches are always redacted and a constraint
  // naming a private attribute is refused before the table is consulted.
  auto s = f.session(false);
  auto ok = [](const Batch&) { return true; };
  ASSERT_TRUE(s.ScanColumns(bg(), "cols", "", false, ok, kAttrs).has_value());
  EXPECT_TRUE(f.cat->cols->lastRedact.load());
  auto st = s.ScanColumns(bg(), "cols", "ClaimId == 1", false, ok, kAttrs);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cannot reference private attribute ClaimId in a constraint");
  // Still the one call and the one log record of the first scan: the refused constraint neither
  // opened the table nor was logged.
  EXPECT_EQ(f.cat->cols->calls.load(), 1);
  EXPECT_EQ(f.logs(), 1u);

  // With private access the caller's redact flag decides by itself: false reaches the table as
  // false, and true still redacts.
  auto p = f.session(true);
  ASSERT_TRUE(p.ScanColumns(bg(), "cols", "ClaimId == 1", false, ok, kAttrs).has_value());
  EXPECT_FALSE(f.cat->cols->lastRedact.load());
  ASSERT_TRUE(p.ScanColumns(bg(), "cols", "", true, ok, kAttrs).has_value());
  EXPECT_TRUE(f.cat->cols->lastRedact.load());
}

TEST(LocalSession, StopAfterTheFirstBatchCountsItsRows) {
  Fixture f;
  auto s = f.session();
  int batches = 0;
  // The first batch makes this 1 < 1, which is false, so fn stops there. The two rows of that
  // batch still count, because rows are added before fn is called.
  auto st = s.ScanColumns(bg(), "cols", "", false, [&](const Batch&) { return ++batches < 1; }, kAttrs);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(batches, 1);
  ASSERT_EQ(f.logs(), 1u);
  EXPECT_EQ(f.logged[0].Rows, 2);
}

TEST(LocalSession, NamesResolveAsForAConnection) {
  Fixture f;
  auto s = f.session();
  auto ok = [](const Batch&) { return true; };
  struct Case {
    const char* name;
    std::string err;  // empty: scans
  };
  // One name for each way a name can resolve: an archive, a view that falls through to its backing
  // table, a view with a sealed archive, a table without columns, and no table at all.
  const Case cases[] = {
      {"arch", ""},
      {"w", ""},
      {"v", "dbrpc: table cannot serve an in-process column scan"},
      {"plain", "dbrpc: table cannot serve an in-process column scan"},
      {"nope", "no such table: nope"},
  };
  for (const auto& tc : cases) {
    auto st = s.ScanColumns(bg(), tc.name, "", false, ok, kAttrs);
    EXPECT_EQ(st.has_value(), tc.err.empty()) << tc.name;
    if (!st) {
      EXPECT_EQ(st.error().message(), tc.err) << tc.name;
    }
  }
  // A table's own refusal of something else is returned as it is.
  auto bad = s.ScanColumns(bg(), "plain", "a ==", false, ok, kAttrs);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("rovel-db: bad constraint")) << bad.error().message();
}

TEST(LocalSession, EmptyAttributeListFailsFirst) {
  Fixture f;
  auto s = f.session();
  // With the server already closed, the two errors show the order of the checks: the empty list is
  // reported first, and only a call with attributes gets as far as being refused by the server.
  f.server->Close();
  auto st = s.ScanColumns(bg(), "cols", "", false, [](const Batch&) { return true; }, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "dbrpc: a column scan needs at least one attribute");
  st = s.ScanColumns(bg(), "cols", "", false, [](const Batch&) { return true; }, kAttrs);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "dbrpc: server closed");
  EXPECT_EQ(f.cat->cols->calls.load(), 0);
}

TEST(LocalSession, CloseWaitsForARunningScan) {
  Fixture f;
  auto s = f.session();
  std::promise<void> started, release;
  auto released = release.get_future().share();
  f.cat->cols->hook = [&] {
    started.set_value();
    released.wait();
  };
  auto scan = std::async(std::launch::async, [&] {
    return s.ScanColumns(bg(), "cols", "", false, [](const Batch&) { return true; }, kAttrs);
  });
  // Once the hook has run, the scan is known to be admitted. Without this wait Close could begin
  // first and the scan itself would be refused.
  started.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { f.server->Close(); });
  // The running scan holds Close back; a new one is refused meanwhile.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // A retry below that still ran the hook would call set_value on started a second time, which
  // throws. The blocked scan keeps its own copy and is not affected.
  f.cat->cols->hook = nullptr;
  base::Status late;
  // Close runs on another thread and may not have begun yet, so a scan that still gets in simply
  // succeeds and is tried again, for about a second at most.
  for (int i = 0; i < 200; ++i) {
    late = s.ScanColumns(bg(), "cols", "", false, [](const Batch&) { return true; }, kAttrs);
    if (!late) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "dbrpc: server closed");
  // Released only after the refusal was seen, which shows that new scans are turned away while the
  // old one is still running, and that the old one then ends normally.
  release.set_value();
  EXPECT_TRUE(scan.get().has_value());
  closing.get();
}

TEST(LocalSession, ContextEndStopsWithoutALogRecord) {
  Fixture f;
  auto s = f.session();
  auto [ctx, cancel] = base::Context::WithCancel(bg());
  int batches = 0;
  // The context ends inside the first batch, and fn still answers true. The scan notices when the
  // second batch arrives, before handing it on, so fn is called once and the error comes from the
  // context.
  auto st = s.ScanColumns(ctx, "cols", "", false, [&, cancel = cancel](const Batch&) {
    ++batches;
    cancel();
    return true;
  }, kAttrs);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(f.logs(), 0u);
}

TEST(LocalSession, FaultsAreContained) {
  Fixture f;
  auto s = f.session();
  f.cat->cols->hook = [] { throw std::runtime_error("boom"); };
  // The count belongs to the whole process, so the test compares the difference and not the value.
  const int64_t before = Server::RequestPanics();
  auto st = s.ScanColumns(bg(), "cols", "", false, [](const Batch&) { return true; }, kAttrs);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "internal error: panic serving a local column scan: boom");
  EXPECT_EQ(Server::RequestPanics(), before + 1);
  EXPECT_EQ(f.logs(), 0u);
  // The server goes on serving.
  f.cat->cols->hook = nullptr;
  EXPECT_TRUE(s.ScanColumns(bg(), "cols", "", false, [](const Batch&) { return true; }, kAttrs).has_value());
}

// An in-process scan runs on its caller's thread, which is none of the
// request pool's: a scan that proves large waits there for a bulk turn, as
// a connection's request would; one that does not takes none.
TEST(LocalSession, ALargeScanWaitsForItsBulkTurn) {
  base::BulkTurns& turns = base::BulkTurns::Server();
  turns.SetCapacity(1);
  // The turns are shared by the whole process. The destructor restores the capacity even when an
  // ASSERT returns early, and runs after the fixture's, which is declared later.
  struct restore {
    ~restore() { base::BulkTurns::Server().SetCapacity(0); }
  } restoreTurns;
  ASSERT_TRUE(turns.Take(nullptr));  // the only turn, held by the test
  Fixture f;
  LocalSession s = f.session();
  std::atomic<bool> large{false}, unclaimed{false}, claimed{false};
  // Runs on the scanning thread inside ScanColumns' BulkTurn, which is what lets it see an
  // unclaimed turn and claim it.
  f.cat->cols->hook = [&] {
    unclaimed = base::BulkTurnUnclaimed();
    if (large) claimed = base::ClaimBulkTurn();  // as the scan of a large table does
  };
  auto ok = [](const Batch&) { return true; };
  // Succeeds although the test holds the only turn, so a scan that never claims one does not wait.
  // The one turn still held afterwards is the test's.
  ASSERT_TRUE(s.ScanColumns(bg(), "cols", "", false, ok, kAttrs).has_value());
  EXPECT_TRUE(unclaimed);  // there was a turn to ask for
  EXPECT_EQ(turns.Held(), 1);
  EXPECT_EQ(turns.Waiting(), 0);

  large = true;
  EXPECT_TRUE(base::testing::WaitsForTheTurn(
      turns, [&] { EXPECT_TRUE(s.ScanColumns(bg(), "cols", "", false, ok, kAttrs).has_value()); }));
  EXPECT_TRUE(claimed);
  EXPECT_EQ(turns.Held(), 0);
}

}  // namespace
}  // namespace rovel::dbrpc
