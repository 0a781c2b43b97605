// Aggregates through the real velmardb and velmardb-cli, computed by the
// server, over tables, archives and continuous views: MEDIAN, APPROX_PERCENTILE, STDDEV and APPROX_COUNT_DISTINCT by owner
// equal the engine's in-process answer over the same records (a table's
// AggregateColsStats); COUNT, SUM, AVG and MEDIAN by owner over a table and an
// archive equal the answer reduced from the records; INSERT ... SELECT run
// twice writes the same keys. The server runs in a temporary directory on
// loopback; every process started is killed and reaped also when a check fails.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/db/db.h"
#include "rovel/db/archive_config.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "served_fixture.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;
namespace agg = rovel::collections;
using nlohmann::json;

const base::ContextPtr kCtx = base::Context::Background();

// Job-like records: integers, reals, strings where a number is expected,
// missing owners and missing values.
std::vector<std::string> records() {
  std::vector<std::string> out;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    if (i % 97 != 0) t += "Owner = \"owner" + std::to_string(i % 7) + "\"\n";
    t += "Cpus = " + std::to_string((i * 7) % 13) + "\n";
    if (i % 50 == 0) {
      t += "Mem = \"big\"\n";
    } else if (i % 31 != 0) {
      t += "Mem = " + std::to_string((i * 37) % 1000) + "." + std::to_string(i % 4) + "\n";
    }
    t += "ReqId = " + std::to_string((i * 13) % 500);
    out.push_back(std::move(t));
  }
  return out;
}

using served_fixture::Outcome;

class AggregateE2E : public served_fixture::ServedTest {};

// A JSON cell as the engine's result text would read: numbers by their value,
// strings as they stand.
std::string cellText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return agg::RealText(v.get<double>());
  if (v.is_null()) return "undefined";
  return v.dump();
}

TEST_F(AggregateE2E, DistributionsByOwnerEqualTheEngine) {
  const auto texts = records();
  fill("jobs", texts);

  // The engine in process over the same records.
  auto db = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  ASSERT_TRUE(db) << db.error().message();
  for (size_t i = 0; i < texts.size(); ++i) {
    auto rec = rovel::ParseOld(texts[i]);
    ASSERT_TRUE(rec) << texts[i];
    ASSERT_TRUE((*db)->Put("jobs-" + std::to_string(i), (*rec)->AST()));
  }
  const std::vector<agg::AggSpec> aggs{
      {agg::AggMedian, "Mem", "", "", "", 0},
      {agg::AggApproxPercentile, "Mem", "", "", "", 0.9},
      {agg::AggStddev, "Cpus", "", "", "", 0},
      {agg::AggApproxCountDistinct, "ReqId", "", "", "", 0},
  };
  auto want = (*db)->AggregateColsStats("", {{"Owner", 0, ""}}, aggs, nullptr, {});
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(want->size(), 8u);  // seven owners and the undefined one
  std::map<std::string, std::vector<std::string>> byOwner;
  for (const auto& r : *want) byOwner[agg::ValueText(r.GroupValues[0])] = r.Values;

  const Outcome o = cli({"-format", "json", "-e",
                         "SELECT Owner, MEDIAN(Mem) AS med, APPROX_PERCENTILE(Mem, 0.9) AS p90, STDDEV(Cpus) AS sd, "
                         "APPROX_COUNT_DISTINCT(ReqId) AS nd FROM jobs GROUP BY Owner"});
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  std::map<std::string, std::vector<std::string>> got;
  std::size_t start = 0;
  while (start < o.out.size()) {
    std::size_t end = o.out.find('\n', start);
    if (end == std::string::npos) end = o.out.size();
    const std::string line = o.out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const json row = json::parse(line, nullptr, false);
    ASSERT_FALSE(row.is_discarded()) << line;
    const std::string owner = row.contains("Owner") ? cellText(row["Owner"]) : "undefined";
    got[owner] = {cellText(row.value("med", json())), cellText(row.value("p90", json())),
                  cellText(row.value("sd", json())), cellText(row.value("nd", json()))};
  }
  ASSERT_EQ(got.size(), byOwner.size()) << o.out;
  for (const auto& [owner, values] : byOwner) {
    ASSERT_TRUE(got.contains(owner)) << owner << "\n" << o.out;
    const auto& g = got[owner];
    // The quantiles and the distinct count do not depend on the order rows
    // arrive in, so they are equal to the last digit; the running moments of
    // STDDEV are summed in the order of each side's scan.
    EXPECT_EQ(g[0], values[0]) << owner;
    EXPECT_EQ(g[1], values[1]) << owner;
    EXPECT_EQ(g[3], values[3]) << owner;
    EXPECT_NEAR(std::stod(g[2]), std::stod(values[2]), 1e-12 * std::stod(values[2])) << owner;
  }
}

// The shell's JSON lines, one object per row.
std::vector<json> jsonRows(const std::string& out) {
  std::vector<json> rows;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    json row = json::parse(line, nullptr, false);
    if (!row.is_discarded()) rows.push_back(std::move(row));
  }
  return rows;
}

double number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::stod(v.get<std::string>());
  return -1;
}

// GROUP BY owner with COUNT, SUM, AVG and MEDIAN over a table and over an
// archive holding the same records: the server answers both (EXPLAIN says so),
// and the answers equal the ones reduced from the records themselves. Each
// owner has an odd number of records, so the median is one of its values.
TEST_F(AggregateE2E, GroupedByOwnerOnTheServerOverATableAndAnArchive) {
  std::vector<std::string> texts;
  std::map<std::string, std::vector<int64_t>> cpus;
  for (int i = 0; i < 4 * 101; ++i) {
    const std::string owner = "owner" + std::to_string(i % 4);
    const int64_t c = (i * 7) % 23;
    texts.push_back("Owner = \"" + owner + "\"\nCpus = " + std::to_string(c));
    cpus[owner].push_back(c);
  }
  fill("jobs", texts);
  ASSERT_TRUE(dbrpc::CreateArchiveTable(client_, kCtx, "jobhist", rovel::db::ArchiveConfig{}));
  for (const auto& t : texts) ASSERT_TRUE(dbrpc::ArchiveAppend(client_, kCtx, "jobhist", t)) << t;

  struct Case {
    const char* table;
    const char* path;
  };
  for (const Case& c : {Case{"jobs", "path: server-side aggregate"},
                        Case{"jobhist", "path: columnar aggregate on the archive"}}) {
    SCOPED_TRACE(c.table);
    const std::string sql = std::string("SELECT Owner, COUNT(*) AS n, SUM(Cpus) AS s, AVG(Cpus) AS a, MEDIAN(Cpus) AS m "
                                        "FROM ") + c.table + " GROUP BY Owner";
    const Outcome plan = cli({"-e", "EXPLAIN " + sql});
    ASSERT_EQ(plan.code, 0) << plan.err << plan.out;
    EXPECT_NE(plan.out.find(c.path), std::string::npos) << plan.out;
    EXPECT_EQ(plan.out.find("client-side"), std::string::npos) << plan.out;
    const Outcome o = cli({"-format", "json", "-e", sql});
    ASSERT_EQ(o.code, 0) << o.err << o.out;
    const auto rows = jsonRows(o.out);
    ASSERT_EQ(rows.size(), cpus.size()) << o.out;
    for (const auto& row : rows) {
      const std::string owner = cellText(row.value("Owner", json()));
      ASSERT_TRUE(cpus.contains(owner)) << row.dump();
      std::vector<int64_t> v = cpus[owner];
      std::sort(v.begin(), v.end());
      int64_t sum = 0;
      for (int64_t x : v) sum += x;
      EXPECT_EQ(number(row.value("n", json())), static_cast<double>(v.size())) << row.dump();
      EXPECT_EQ(number(row.value("s", json())), static_cast<double>(sum)) << row.dump();
      EXPECT_NEAR(number(row.value("a", json())), static_cast<double>(sum) / static_cast<double>(v.size()), 1e-9)
          << row.dump();
      EXPECT_EQ(number(row.value("m", json())), static_cast<double>(v[v.size() / 2])) << row.dump();
    }
  }
}

// INSERT ... SELECT is run by the server; run twice, it writes the same keys.
TEST_F(AggregateE2E, InsertSelectTwiceWritesTheSameKeys) {
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i)
    texts.push_back("Owner = \"owner" + std::to_string(i % 3) + "\"\nCpus = " + std::to_string(i % 5));
  fill("jobs", texts);
  for (const char* sql : {"CREATE TABLE totals", "ALTER TABLE totals ADD PRIMARY KEY (Owner)"}) {
    const Outcome o = cli({"-e", sql});
    ASSERT_EQ(o.code, 0) << sql << "\n" << o.err << o.out;
  }
  const std::string insert = "INSERT INTO totals SELECT Owner, COUNT(*) AS n, SUM(Cpus) AS s FROM jobs GROUP BY Owner";
  for (int run = 0; run < 2; ++run) {
    const Outcome o = cli({"-e", insert});
    ASSERT_EQ(o.code, 0) << o.err << o.out;
    EXPECT_NE(o.out.find("INSERT 3"), std::string::npos) << o.out;
  }
  const Outcome keys = cli({"-format", "json", "-e", "SELECT Owner, n, s FROM totals"});
  ASSERT_EQ(keys.code, 0) << keys.err << keys.out;
  const auto rows = jsonRows(keys.out);
  ASSERT_EQ(rows.size(), 3u) << keys.out;
  // The same answer read back as a SELECT over the source.
  const Outcome want = cli({"-format", "json", "-e", "SELECT Owner, COUNT(*) AS n, SUM(Cpus) AS s FROM jobs GROUP BY Owner"});
  ASSERT_EQ(want.code, 0) << want.err << want.out;
  std::map<std::string, std::pair<double, double>> byOwner;
  for (const auto& r : jsonRows(want.out))
    byOwner[cellText(r.value("Owner", json()))] = {number(r.value("n", json())), number(r.value("s", json()))};
  ASSERT_EQ(byOwner.size(), 3u) << want.out;
  for (const auto& r : rows) {
    const std::string owner = cellText(r.value("Owner", json()));
    ASSERT_TRUE(byOwner.contains(owner)) << r.dump();
    EXPECT_EQ(number(r.value("n", json())), byOwner[owner].first) << r.dump();
    EXPECT_EQ(number(r.value("s", json())), byOwner[owner].second) << r.dump();
  }
}

// The shell connects without the right to private attributes: an aggregate
// over one, grouped by one or filtered on one is refused and shows none of its
// values.
TEST_F(AggregateE2E, AnUnprivilegedAggregateSeesNoPrivateValue) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i)
    texts.push_back("Owner = \"owner" + std::to_string(i % 2) + "\"\nClaimId = \"claim-secret-" + std::to_string(i) +
                    "\"\nTransferKey = " + std::to_string(7770000 + i) + "\nCpus = 1");
  fill("jobs", texts);
  for (const char* sql : {"SELECT Owner, MAX(TransferKey) AS k FROM jobs GROUP BY Owner",
                          "SELECT Owner, SUM(TransferKey) AS k FROM jobs GROUP BY Owner",
                          "SELECT ClaimId, COUNT(*) AS n FROM jobs GROUP BY ClaimId",
                          "SELECT Owner, COUNT(*) FILTER (WHERE TransferKey > 7770010) AS n FROM jobs GROUP BY Owner",
                          "SELECT MEDIAN(TransferKey) AS m FROM jobs"}) {
    SCOPED_TRACE(sql);
    const Outcome o = cli({"-format", "json", "-e", sql});
    const std::string all = o.out + o.err;
    // The server refuses the request before reading a record.
    EXPECT_NE(o.code, 0) << all;
    EXPECT_NE(o.err.find("private attribute"), std::string::npos) << all;
    EXPECT_EQ(all.find("claim-secret"), std::string::npos) << all;
    EXPECT_EQ(all.find("777"), std::string::npos) << all;
  }
  // The same records' public attributes are still aggregated.
  const Outcome o = cli({"-format", "json", "-e", "SELECT Owner, SUM(Cpus) AS s FROM jobs GROUP BY Owner"});
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_EQ(jsonRows(o.out).size(), 2u) << o.out;
}

class ViewE2E : public AggregateE2E {
 protected:
  std::vector<json> rows(const std::string& sql, std::string* all = nullptr) {
    const Outcome o = cli({"-format", "json", "-e", sql});
    if (all) *all = o.out + o.err;
    EXPECT_EQ(o.code, 0) << sql << "\n" << o.err << o.out;
    return jsonRows(o.out);
  }
};

// GROUP BY owner with COUNT, SUM, AVG and MEDIAN, and the same without a
// group, over a continuous view whose buckets are old enough to be sealed
// into its archive at once: the server's answers equal the ones reduced here
// from the view's own rows, which the shell reads live and sealed alike.
TEST_F(ViewE2E, AggregatesOverAContinuousViewEqualItsRows) {
  for (const char* sql :
       {"CREATE TABLE jobs",
        "CREATE MATERIALIZED VIEW perbucket AS SELECT time_bucket(Ts, '2s') AS b, Owner, COUNT(*) AS n, "
        "SUM(Cpus) AS s FROM jobs GROUP BY b, Owner WITH (grace = '1s')"}) {
    const Outcome o = cli({"-e", sql});
    ASSERT_EQ(o.code, 0) << sql << "\n" << o.err << o.out;
  }
  const base::ContextPtr ctx = base::Context::Background();
  auto tx = dbrpc::BeginTable(client_, ctx, "jobs");
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  std::vector<dbrpc::AdKV> ads;
  for (int i = 0; i < 300; ++i) {
    ads.push_back({"jobs-" + std::to_string(i), "Owner = \"owner" + std::to_string(i % 3) + "\"\nCpus = " +
                                                    std::to_string((i * 7) % 11) + "\nTs = " +
                                                    std::to_string(1000 + 2 * (i % 40))});
  }
  auto [rejects, err] = tx->NewRovelBatchPipelined(ctx, ads, 500);
  ASSERT_FALSE(err.has_value()) << err->message();
  ASSERT_TRUE(rejects.empty());
  ASSERT_TRUE(tx->Commit(ctx).has_value());

  // The view follows the table's changes and seals its old buckets on its
  // tick; wait until what it holds stops changing.
  std::string last, now;
  std::vector<json> viewRows;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
       std::chrono::steady_clock::now() < until;) {
    viewRows = rows("SELECT b, Owner, n, s FROM perbucket", &now);
    int64_t total = 0;
    for (const auto& r : viewRows) total += static_cast<int64_t>(number(r.value("n", json())));
    if (total > 0 && now == last) break;
    last = now;
    std::this_thread::sleep_for(3s);
  }
  ASSERT_FALSE(viewRows.empty()) << now;
  // The view has sealed buckets into its archive: its watermark is saved.
  const json state = json::parse(velmardb_home::ReadText(tmp_.Join("db/views/perbucket/state.json")), nullptr, false);
  ASSERT_TRUE(state.is_object()) << state.dump();
  EXPECT_GT(state.value("watermark", int64_t{0}), 0) << state.dump();
  std::map<std::string, std::vector<int64_t>> sums;
  std::map<std::string, int64_t> counts;
  for (const auto& r : viewRows) {
    const std::string owner = cellText(r.value("Owner", json()));
    sums[owner].push_back(static_cast<int64_t>(number(r.value("s", json()))));
    counts[owner] += static_cast<int64_t>(number(r.value("n", json())));
  }
  ASSERT_EQ(sums.size(), 3u) << now;

  const auto got = rows("SELECT Owner, COUNT(*) AS c, SUM(n) AS n, AVG(s) AS a, MEDIAN(s) AS m FROM perbucket "
                        "GROUP BY Owner", &now);
  ASSERT_EQ(got.size(), sums.size()) << now;
  int64_t all = 0;
  for (const auto& r : got) {
    const std::string owner = cellText(r.value("Owner", json()));
    ASSERT_TRUE(sums.contains(owner)) << r.dump();
    std::vector<int64_t> v = sums[owner];
    std::sort(v.begin(), v.end());
    int64_t sum = 0;
    for (int64_t x : v) sum += x;
    all += counts[owner];
    EXPECT_EQ(number(r.value("c", json())), static_cast<double>(v.size())) << r.dump();
    EXPECT_EQ(number(r.value("n", json())), static_cast<double>(counts[owner])) << r.dump();
    EXPECT_NEAR(number(r.value("a", json())), static_cast<double>(sum) / static_cast<double>(v.size()), 1e-9)
        << r.dump();
    const double median = v.size() % 2 == 1 ? static_cast<double>(v[v.size() / 2])
                                            : (static_cast<double>(v[v.size() / 2 - 1]) +
                                               static_cast<double>(v[v.size() / 2])) / 2;
    EXPECT_EQ(number(r.value("m", json())), median) << r.dump();
  }
  const auto total = rows("SELECT SUM(n) AS n, COUNT(*) AS c FROM perbucket", &now);
  ASSERT_EQ(total.size(), 1u) << now;
  EXPECT_EQ(number(total[0].value("n", json())), static_cast<double>(all)) << now;
  EXPECT_EQ(number(total[0].value("c", json())), static_cast<double>(viewRows.size())) << now;
}

// The shell holds no right to private attributes: over an archive table and
// over a view of a table that holds them, aggregates naming one are refused,
// and no private value shows in any answer, its rows included.
TEST_F(ViewE2E, AnUnprivilegedShellSeesNoPrivateValueInAnArchiveOrAView) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i)
    texts.push_back("Owner = \"owner" + std::to_string(i % 2) + "\"\nClaimId = \"claim-secret-" + std::to_string(i) +
                    "\"\nTransferKey = " + std::to_string(7770000 + i) + "\nCpus = 1\nTs = " +
                    std::to_string(1000 + i));
  const base::ContextPtr ctx = base::Context::Background();
  ASSERT_TRUE(dbrpc::CreateArchiveTable(client_, ctx, "jobhist", rovel::db::ArchiveConfig{}));
  for (const auto& t : texts) ASSERT_TRUE(dbrpc::ArchiveAppend(client_, ctx, "jobhist", t)) << t;
  {
    const Outcome o = cli({"-e", "CREATE TABLE jobs"});
    ASSERT_EQ(o.code, 0) << o.err << o.out;
    const Outcome v = cli({"-e", "CREATE MATERIALIZED VIEW perowner AS SELECT Owner, COUNT(*) AS n, SUM(Cpus) AS s "
                                 "FROM jobs GROUP BY Owner"});
    ASSERT_EQ(v.code, 0) << v.err << v.out;
  }
  auto tx = dbrpc::BeginTable(client_, ctx, "jobs");
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  std::vector<dbrpc::AdKV> ads;
  for (size_t i = 0; i < texts.size(); ++i) ads.push_back({"jobs-" + std::to_string(i), texts[i]});
  auto [rejects, err] = tx->NewRovelBatchPipelined(ctx, ads, 500);
  ASSERT_FALSE(err.has_value()) << err->message();
  ASSERT_TRUE(tx->Commit(ctx).has_value());

  for (const char* table : {"jobhist", "perowner"}) {
    SCOPED_TRACE(table);
    const std::string t(table);
    for (const std::string& sql : {"SELECT Owner, MAX(TransferKey) AS k FROM " + t + " GROUP BY Owner",
                                   "SELECT ClaimId, COUNT(*) AS n FROM " + t + " GROUP BY ClaimId",
                                   "SELECT Owner, COUNT(*) FILTER (WHERE TransferKey > 7770010) AS n FROM " + t +
                                       " GROUP BY Owner",
                                   "SELECT COUNT(*) AS n FROM " + t + " WHERE ClaimId == \"claim-secret-3\"",
                                   "SELECT MEDIAN(TransferKey) AS m FROM " + t}) {
      SCOPED_TRACE(sql);
      const Outcome o = cli({"-format", "json", "-e", sql});
      const std::string all = o.out + o.err;
      EXPECT_NE(o.code, 0) << all;
      EXPECT_NE(o.err.find("private attribute"), std::string::npos) << all;
      EXPECT_EQ(all.find("claim-secret"), std::string::npos) << all;
      EXPECT_EQ(all.find("777"), std::string::npos) << all;
    }
  }
  // What the archive and the view may show: their public values, and rows
  // without a private one.
  for (const std::string& sql : {std::string("SELECT Owner, COUNT(*) AS n, SUM(Cpus) AS s FROM jobhist GROUP BY Owner"),
                                 std::string("SELECT * FROM jobhist"),
                                 std::string("SELECT Owner, SUM(n) AS n FROM perowner GROUP BY Owner"),
                                 std::string("SELECT * FROM perowner")}) {
    SCOPED_TRACE(sql);
    std::string all;
    std::vector<json> got;
    // The view follows the table's changes a moment after the commit.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
         std::chrono::steady_clock::now() < until;) {
      got = rows(sql, &all);
      if (got.size() >= 2) break;
      std::this_thread::sleep_for(1s);
    }
    EXPECT_GE(got.size(), 2u) << all;
    EXPECT_EQ(all.find("claim-secret"), std::string::npos) << all;
    EXPECT_EQ(all.find("777"), std::string::npos) << all;
    EXPECT_EQ(all.find("ClaimId"), std::string::npos) << all;
  }
}

}  // namespace
