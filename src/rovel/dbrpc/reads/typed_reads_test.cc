/*
 * Runs typed value queries through the client and checks the kinds, cells and batch sizes that
 * come back, along with refusals, redaction, cancellation and the query log. Most tests use a
 * server over stored records. Malformed payloads are written by hand through rawStream, as they
 * need counts and options that disagree with the names sent. For the column path, a made-up table
 * and catalog give column scans and row reads different contents, so the result tells which path
 * answered.
 */
#include "rovel/dbrpc/reads/typed_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <mutex>

#include "rovel/db/raw.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/dbrpc/client/value_batch_client.h"

namespace rovel::dbrpc {
namespace {

using testing::ctxBG;
using testing::ReadServer;
using testing::rawStream;
using Attrs = std::vector<std::string>;

// Odd n belong to alice and even n to bob, so 100 records split 50 to 50. The attribute r is an
// expression over n, not a stored number, and done turns true at n = 50.
struct Jobs : ReadServer {
  explicit Jobs(int n = 100) {
    for (int i = 0; i < n; ++i)
      put("k" + std::to_string(i), "[ n = " + std::to_string(i) + "; r = n * 0.5; owner = \"" +
                                       (i % 2 ? "alice" : "bob") + "\"; done = n > 49; ClaimId = 7 ]");
  }
};

int64_t rowsOf(const std::vector<ValueBatch>& bs) {
  int64_t n = 0;
  for (const auto& b : bs) n += b.Rows;
  return n;
}

TEST(TypedReads, ValuesOfEveryAttributeKind) {
  Jobs s;
  auto c = s.connect();
  auto got = QueryValues(c, ctxBG(), "ads", "n < 10", 0, false, {"n", "r", "owner", "done", "nope"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const ValueBatch& b = (*got)[0];
  EXPECT_EQ(b.Rows, 10);
  ASSERT_EQ(b.Cols.size(), 5u);
  EXPECT_EQ(b.Cols[0].Kind, ValueKind::Int);
  EXPECT_EQ(b.Cols[1].Kind, ValueKind::Real);
  EXPECT_EQ(b.Cols[2].Kind, ValueKind::String);
  EXPECT_EQ(b.Cols[3].Kind, ValueKind::Bool);
  EXPECT_EQ(b.Cols[4].Kind, ValueKind::None);
  // The order of rows is not assumed. Ten distinct integers from 0 up, under n < 10, can only be 0
  // to 9.
  std::set<int64_t> ns(b.Cols[0].Ints.begin(), b.Cols[0].Ints.end());
  EXPECT_EQ(ns.size(), 10u);
  EXPECT_EQ(*ns.begin(), 0);
  // Each cell is compared with the n of its own row, so a column shifted against the others would
  // fail even if its values were right.
  for (int64_t row = 0; row < b.Rows; ++row) {
    const int64_t n = *b.ValueAt(0, row).IntValue();
    EXPECT_EQ(*b.ValueAt(1, row).RealValue(), 0.5 * static_cast<double>(n));
    EXPECT_EQ(*b.ValueAt(2, row).StringValue(), n % 2 ? "alice" : "bob");
    EXPECT_FALSE(*b.ValueAt(3, row).BoolValue());
    EXPECT_TRUE(b.ValueAt(4, row).IsUndefined());
  }
}

TEST(TypedReads, LimitsAndEmptyResults) {
  Jobs s;
  auto c = s.connect();
  auto five = QueryValues(c, ctxBG(), "ads", "true", 5, false, {"n"});
  ASSERT_TRUE(five.has_value());
  ASSERT_EQ(five->size(), 1u);
  EXPECT_EQ((*five)[0].Rows, 5);
  // No match means no batch at all, not a batch of zero rows.
  auto none = QueryValues(c, ctxBG(), "ads", "n > 1000", 0, false, {"n"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A negative limit counts as no limit, so -3 returns the full 100 rows.
  auto all = QueryValues(c, ctxBG(), "ads", "", -3, false, {"n"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(rowsOf(*all), 100);
  auto noAttrs = QueryValues(c, ctxBG(), "ads", "true", 0, false, {});
  ASSERT_FALSE(noAttrs.has_value());
  // The server answers a count of zero with a bare bad-request status, so this text, which gives
  // the reason, has to come from the client side.
  EXPECT_EQ(noAttrs.error().message(), "dbrpc: QueryValues needs at least one attribute");
}

TEST(TypedReads, Refusals) {
  testing::ViewServer s;
  auto c = s.connect();
  auto v = s.vconnect();
  const struct {
    const char* name;
    std::shared_ptr<Client> client;
    std::string table, constraint, error;
  } cases[] = {
      {"no such table", c, "nope", "true", "dbrpc: no such table: nope"},
      {"bad constraint", c, "ads", "n >", "dbrpc: rovel-db: bad constraint \"n >\": "},
      {"private attribute", c, "ads", "ClaimId == 7",
       "dbrpc: cannot reference private attribute ClaimId in a constraint"},
      {"view with a sealed archive", v, "v", "true", "dbrpc: typed value batches unavailable for this request"},
  };
  // Compared by prefix, since the bad constraint message goes on with details that the table
  // leaves out.
  for (const auto& k : cases) {
    auto got = QueryValues(k.client, ctxBG(), k.table, k.constraint, 0, false, {"n"});
    ASSERT_FALSE(got.has_value()) << k.name;
    EXPECT_TRUE(got.error().message().starts_with(k.error)) << k.name << ": " << got.error().message();
  }
  // A missing table must not look like missing support: a caller that falls back to another kind
  // of query on ErrNoValueBatches would otherwise do so for a mistyped name. The sealed view does
  // give that error.
  auto none = QueryValues(c, ctxBG(), "nope", "true", 0, false, {"n"});
  EXPECT_FALSE(base::Is(none.error(), ErrNoValueBatches));
  auto sealed = QueryValues(v, ctxBG(), "v", "true", 0, false, {"n"});
  EXPECT_TRUE(base::Is(sealed.error(), ErrNoValueBatches));
  // An archive table is served.
  auto arch = QueryValues(v, ctxBG(), "arch", "", 0, false, {"n"});
  ASSERT_TRUE(arch.has_value()) << arch.error().message();
  ASSERT_EQ(arch->size(), 1u);
  EXPECT_EQ(*(*arch)[0].ValueAt(0, 0).IntValue(), 100);
}

// The payload as a client would send it, with the attribute count given.
void valuesPayload(std::string& f, uint32_t options, uint32_t count, const Attrs& attrs) {
  putStr(f, "ads");
  putI32(f, 0);
  putU32(f, options);
  putU8(f, 0);
  putStr(f, "true");
  putU32(f, count);
  for (const auto& a : attrs) putStr(f, a);
}

TEST(TypedReads, BadRequests) {
  Jobs s(3);
  auto c = s.connect();
  // An empty name still takes four bytes for its length, so these names fill 167,116 bytes and
  // pass the quarter test. That leaves the frame budget as the check that refuses them.
  const Attrs many(41779, "");
  // The short payload is caught by the quarter test as well: one name "n" takes 5 bytes, 5 / 4 is
  // 1, and the count of 2 exceeds it. The options case fails earlier, because 2 is above the
  // highest value allowed.
  const struct {
    const char* name;
    uint32_t options, count;
    Attrs attrs;
  } cases[] = {
      {"options 2", 2, 1, {"n"}},
      {"no attributes", 0, 0, {}},
      {"short payload", 0, 2, {"n"}},
      {"count beyond a quarter of the payload", 0, 0x40000000, {"n"}},
      {"count that leaves no budget", 0, 41779, many},
  };
  for (const auto& k : cases) {
    auto f = rawStream(c, op::QueryValues, [&](std::string& p) { valuesPayload(p, k.options, k.count, k.attrs); });
    ASSERT_FALSE(f.status.empty()) << k.name;
    EXPECT_EQ(f.status[0], kStatusBadRequest) << k.name;
    EXPECT_LE(f.status.size(), 2u) << k.name;
  }
  // The largest count the budget allows is served.
  const Attrs most(41778, "n");
  auto ok = rawStream(c, op::QueryValues, [&](std::string& p) { valuesPayload(p, 0, 41778, most); });
  // Its budget of 10 bytes sends each row alone.
  EXPECT_EQ(ok.status, (std::vector<int32_t>{kStatusItem, kStatusItem, kStatusItem}));
  EXPECT_TRUE(ok.end.has_value());
}

TEST(TypedReads, DictionaryOnlyWhenBothSidesHaveIt) {
  Jobs s;
  auto withFeature = s.connect();
  std::vector<Feature> older;
  for (const auto& f : ServerFeatures())
    if (f != "valuedict") older.push_back(f);
  auto p = tolvan::stream::SocketPair();
  ASSERT_TRUE(p.has_value());
  std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
  // The server at the other end is the same one; what changes is the feature list this client
  // believes its peer has. The server looks just at the option bit, so a plain string column here
  // shows that the client left the bit unset.
  auto withoutFeature =
      Client::NewClient(NewStreamConn(std::move(p->second)), {Client::WithPeerSessionAttrs(sessionAttrsFor(older))});
  // The lambda holds its own reference to the connection, and the thread is kept in s.serving with
  // the fixture's others.
  s.serving.emplace_back([&s, sside] { (void)s.server->ServeConnOpts(sside, {}); });
  auto p2 = tolvan::stream::SocketPair();
  ASSERT_TRUE(p2.has_value());
  std::shared_ptr<MsgConn> sside2 = NewStreamConn(std::move(p2->first));
  auto unannounced = Client::NewClient(NewStreamConn(std::move(p2->second)));
  s.serving.emplace_back([&s, sside2] { (void)s.server->ServeConnOpts(sside2, {}); });

  const struct {
    const char* name;
    std::shared_ptr<Client> client;
    bool ask;
    ValueKind want;
  } cases[] = {
      {"asked, advertised", withFeature, true, ValueKind::StringDict},
      {"not asked", withFeature, false, ValueKind::String},
      {"asked, not advertised", withoutFeature, true, ValueKind::String},
      {"asked, no features announced", unannounced, true, ValueKind::String},
  };
  for (const auto& k : cases) {
    std::vector<std::string> owners;
    ValueKind kind = ValueKind::None;
    auto st = QueryValuesStreamOpts(k.client, ctxBG(), "ads", "", 0, false, {"owner"}, {.Dictionary = k.ask},
                                    [&](const ValueBatch& b) {
                                      kind = b.Cols[0].Kind;
                                      // Copied into strings because the cells are counted after
                                      // the callback has returned.
                                      for (auto sv : b.Cols[0].Strs) owners.emplace_back(sv);
                                      return true;
                                    });
    ASSERT_TRUE(st.has_value()) << k.name << ": " << st.error().message();
    EXPECT_EQ(kind, k.want) << k.name;
    EXPECT_EQ(owners.size(), 100u) << k.name;
    // Either encoding must decode to the same cells: 50 of the 100 owners are alice.
    EXPECT_EQ(std::count(owners.begin(), owners.end(), "alice"), 50) << k.name;
  }
}

TEST(TypedReads, ServerWithoutTheOperation) {
  testing::TxnServer s;  // serves no reads
  auto c = s.connect();
  auto got = QueryValues(c, ctxBG(), "ads", "true", 0, false, {"n"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrNoValueBatches)) << got.error().message();
}

TEST(TypedReads, RedactionByRequestOrConnection) {
  Jobs s(2);
  ServeOptions priv;
  priv.IncludePrivate = true;
  auto full = s.connect(priv);
  auto plain = s.connect();
  // Private values show in one of the four combinations: a connection that includes them and a
  // request that does not redact. In the others the query still succeeds and the cell is simply
  // not an integer, whereas naming a private attribute in a constraint is refused.
  const struct {
    std::shared_ptr<Client> client;
    bool redact;
    bool seen;
  } cases[] = {{full, false, true}, {full, true, false}, {plain, false, false}, {plain, true, false}};
  for (const auto& k : cases) {
    auto got = QueryValues(k.client, ctxBG(), "ads", "", 0, k.redact, {"ClaimId"});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].ValueAt(0, 0).IsInteger(), k.seen) << k.redact << " " << k.seen;
  }
}

TEST(TypedReads, StoppingAndCancelling) {
  Jobs s(5000);
  auto c = s.connect();
  int batches = 0;
  // Returning false is a normal stop, so the call succeeds after one full batch of 2,048 rows
  // although 5,000 match.
  auto st = QueryValuesStream(c, ctxBG(), "ads", "", 0, false, {"n"}, [&](const ValueBatch& b) {
    EXPECT_EQ(b.Rows, 2048);
    ++batches;
    return false;
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(batches, 1);
  auto all = QueryValues(c, ctxBG(), "ads", "", 0, false, {"n", "owner"});
  ASSERT_TRUE(all.has_value());
  // 5,000 rows are cut into 2,048, 2,048 and 904.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(rowsOf(*all), 5000);
  // Collected batches own their bytes.
  EXPECT_EQ((*all)[2].Rows, 5000 - 4096);
  EXPECT_EQ((*all)[0].Cols[1].Strs.size(), 2048u);

  // WithCancel returns the context and the function that cancels it. Cancelling from inside the
  // first batch must make the call fail, unlike the plain stop above, even though the callback
  // asks for more.
  auto ctx = base::Context::WithCancel(ctxBG());
  auto cancelled = QueryValuesStream(c, ctx.first, "ads", "", 0, false, {"n"}, [&](const ValueBatch&) {
    ctx.second();
    return true;
  });
  ASSERT_FALSE(cancelled.has_value());
  // The connection still serves.
  auto again = QueryValues(c, ctxBG(), "ads", "n < 3", 0, false, {"n"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(rowsOf(*again), 3);
}

TEST(TypedReads, QueryLogRecord) {
  Jobs s(20);
  std::vector<QueryLog> logs;
  std::mutex mu;
  ServeOptions o;
  o.QueryLog = [&](const QueryLog& l) {
    std::lock_guard g(mu);
    logs.push_back(l);
  };
  auto c = s.connect(o);
  ASSERT_TRUE(QueryValues(c, ctxBG(), "ads", "n < 7", 0, false, {"n", "r"}).has_value());
  // Refused before any row is read, yet it must leave a record with its table, its limit of 4 and
  // 0 rows.
  ASSERT_FALSE(QueryValues(c, ctxBG(), "nope", "", 4, false, {"n"}).has_value());
  // The record is handed over when the stream function returns, which may be
  // after the client has its reply.
  for (int i = 0; i < 500; ++i) {
    {
      // The lock is released before the sleep so that the serving thread can append. The loop
      // gives up after 500 waits of 10 ms, about five seconds, and the size check below then
      // fails.
      std::lock_guard g(mu);
      if (logs.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard g(mu);
  ASSERT_EQ(logs.size(), 2u);
  // Handed over after the reply, the first query's record may come second.
  std::sort(logs.begin(), logs.end(), [](const QueryLog& a, const QueryLog& b) { return a.Table < b.Table; });
  EXPECT_EQ(logs[0].Op, "QueryValues");
  EXPECT_EQ(logs[0].Table, "ads");
  EXPECT_EQ(logs[0].Constraint, "n < 7");
  EXPECT_EQ(logs[0].Rows, 7);
  EXPECT_EQ(logs[0].Projection, 2);
  EXPECT_EQ(logs[1].Table, "nope");
  EXPECT_EQ(logs[1].Limit, 4);
  EXPECT_EQ(logs[1].Rows, 0);
}

// A table that answers column scans with batches made by hand: rows of n,
// their count fixed, in batches of 1,500.
class columnTable final : public CatalogTable {
 public:
  columnTable(std::shared_ptr<CatalogTable> rows, int64_t n) : rows_(std::move(rows)), n_(n) {}
  void StopMaintenance() override {}
  // Row reads go to the wrapped table, so they see its real records, not the n_ made-up rows of
  // the column scan.
  TableReader* Reader() override { return rows_->Reader(); }
  // The constraint and the redaction flag are ignored. The sequence copies attrs and n because it
  // runs after this call has returned; st is kept as a pointer and must outlive it.
  base::Result<ColumnSeq> QueryColumnsStats(std::string_view, const std::vector<std::string>& attrs, bool,
                                            ColumnScanStats* st) override {
    ++scans;
    const int64_t n = n_;
    return ColumnSeq([attrs, n, st](const ColumnVisit& visit) {
      db::ColumnBatch b;
      // Adding to a deque leaves earlier strings in place, so a view of one stays good while the
      // batch grows. A vector would move them when it reallocates.
      std::deque<std::string> strs;
      for (int64_t at = 0; at < n; at += 1500) {
        // For 5,000 rows the batches hold 1,500, 1,500, 1,500 and 500.
        b.N = std::min<int64_t>(1500, n - at);
        b.Cols.assign(1, {});
        auto& col = b.Cols[0];
        col.Name = attrs[0];
        for (int64_t i = 0; i < b.N; ++i) {
          col.Kind.push_back(db::CellKind::String);
          col.Num.push_back(0);
          // Numbered over the whole table, not per batch, so row i has the value i % 4 wherever
          // the batches are cut.
          strs.push_back("v" + std::to_string((at + i) % 4));
          col.Str.push_back(strs.back());
        }
        if (st) ++st->BlocksScanned;
        if (!visit(b)) return;
        // Cleared once the visitor is done with the batch, since its cells may still refer to
        // these strings until then.
        strs.clear();
      }
    });
  }
  int scans = 0;

 private:
  std::shared_ptr<CatalogTable> rows_;
  int64_t n_;
};

// Sends "cols" to the hand-made table and other names to the map catalog, with no archives or
// views. One server can then show both a table with columns and one without.
class columnCatalog final : public Catalog {
 public:
  columnCatalog(std::shared_ptr<MapCatalog> m, std::shared_ptr<columnTable> t) : m_(std::move(m)), t_(std::move(t)) {}
  std::shared_ptr<CatalogTable> Table(std::string_view name) override {
    return name == "cols" ? t_ : m_->Table(name);
  }
  std::vector<std::string> Tables() override { return m_->Tables(); }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view) override { return nullptr; }
  std::vector<std::string> ArchiveTables() override { return {}; }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view) override { return nullptr; }

 private:
  std::shared_ptr<MapCatalog> m_;
  std::shared_ptr<columnTable> t_;
};

TEST(TypedReads, ColumnScanServesQueriesWithoutALimit) {
  Jobs s(10);
  // The wrapped table has 10 records while the column scan claims 5,000, so the row count alone
  // shows which of the two was read.
  auto table = std::make_shared<columnTable>(s.cat->Table("ads"), 5000);
  auto cat = std::make_shared<columnCatalog>(s.cat, table);
  auto server = Server::New(cat, std::make_shared<ReadOps>(cat, nullptr));
  std::vector<std::thread> serving;
  std::vector<QueryLog> logs;
  std::mutex logsMu;  // guards logs, written by the serving threads
  ServeOptions o;
  o.QueryLog = [&](const QueryLog& l) {
    std::lock_guard lock(logsMu);
    logs.push_back(l);
  };
  {
    // The client lives in this inner block, so it is gone before the server is closed and its
    // threads are joined.
    auto c = testing::connectTo(server, serving, o);
    std::vector<int64_t> sizes;
    std::vector<std::string> cells;
    auto st = QueryValuesStreamOpts(c, ctxBG(), "cols", "", 0, false, {"x"}, {.Dictionary = true},
                                    [&](const ValueBatch& b) {
                                      sizes.push_back(b.Rows);
                                      EXPECT_EQ(b.Cols[0].Kind, ValueKind::StringDict);
                                      for (auto sv : b.Cols[0].Strs) cells.emplace_back(sv);
                                      return true;
                                    });
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // The encoder cuts its own batches: four blocks of up to 1,500 rows come out as 2,048, 2,048
    // and 904, so a batch can span two blocks.
    EXPECT_EQ(sizes, (std::vector<int64_t>{2048, 2048, 904}));
    ASSERT_EQ(cells.size(), 5000u);
    for (size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(cells[i], "v" + std::to_string(i % 4)) << i;
    EXPECT_EQ(table->scans, 1);
    // A limit goes to the row path, which reads the records.
    auto limited = QueryValues(c, ctxBG(), "cols", "", 5, false, {"n"});
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(rowsOf(*limited), 5);
    // Still 1: a query with a limit does not even ask for a column scan.
    EXPECT_EQ(table->scans, 1);
    // A table without columns is read by rows.
    auto rows = QueryValues(c, ctxBG(), "ads", "", 0, false, {"n"});
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rowsOf(*rows), 10);
  }
  // Joining the serving threads ends the writes to logs, so the search below can read it without
  // the mutex.
  server->Close();
  for (auto& t : serving) t.join();
  // A query's entry can be logged after the next query's reply has gone
  // out, so the column scan's entry is found by its row count.
  auto scan = std::find_if(logs.begin(), logs.end(), [](const QueryLog& l) { return l.Rows == 5000; });
  ASSERT_NE(scan, logs.end());
  EXPECT_EQ(scan->Columns.BlocksScanned, 4);
}

}  // namespace
}  // namespace rovel::dbrpc
