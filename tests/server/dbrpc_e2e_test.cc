// The velmardb program serving table matching, top-k reads and the wire-form
// writes: started in a temporary directory on a free loopback port, reached
// over a Tolvan connection on command 74000, stopped by SIGTERM or killed
// with SIGKILL and started again on the same directory. Records written in
// wire form read back byte for byte after either restart. Every process
// started is killed and reaped also when a check fails.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/client/match_client.h"
#include "rovel/dbrpc/client/topk_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "rovel/dbrpc/client/wire_writes.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

using KeyText = std::pair<std::string, std::string>;

// Commits records given in the old line syntax into table, in one transaction.
base::Status commitTexts(const std::shared_ptr<dbrpc::Client>& c, const std::string& table,
                         const std::vector<KeyText>& rows) {
  auto tx = dbrpc::BeginTable(c, kCtx, table);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [key, text] : rows) {
    if (auto st = tx->NewRovel(kCtx, key, text); !st) return st;
  }
  return tx->Commit(kCtx);
}

std::shared_ptr<rovel::Rovel> parse(const std::string& text) {
  auto r = rovel::Parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : rovel::Rovel::New();
}

std::string encoded(const rovel::Rovel& r) {
  auto bytes = dbrpc::encodeWireAd(*r.AST());
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : "";
}

// Every record of table in wire form, by its Id attribute.
std::map<int64_t, std::string> wireRows(const std::shared_ptr<dbrpc::Client>& c, const std::string& table) {
  std::map<int64_t, std::string> out;
  auto st = dbrpc::QueryRawWireStream(c, kCtx, table, "true", 0, false, {}, [&](std::string_view row) {
    auto tree = rovel::wire::DecodeInline(row);
    EXPECT_TRUE(tree.has_value());
    if (tree) out[rovel::Rovel::NewView(*tree)->EvaluateAttrInt("Id").value_or(-1)] = std::string(row);
    return true;
  });
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

// A record's attributes as sorted "name = value" texts: the store writes its hot
// attributes (Requirements, Rank) first, so stored bytes may order entries
// differently from the bytes a client sent.
std::vector<std::string> attrTexts(std::string_view wireBytes) {
  std::vector<std::string> out;
  auto tree = rovel::wire::DecodeInline(wireBytes);
  EXPECT_TRUE(tree.has_value());
  if (!tree) return out;
  for (const auto& a : (*tree)->Attributes) out.push_back(a->Name + " = " + a->Value->String());
  std::sort(out.begin(), out.end());
  return out;
}

void expectSameRecords(const std::map<int64_t, std::string>& got, const std::map<int64_t, std::string>& sent,
                       std::string_view when) {
  ASSERT_EQ(got.size(), sent.size()) << when;
  for (const auto& [id, bytes] : sent) {
    auto it = got.find(id);
    ASSERT_NE(it, got.end()) << when << ": Id " << id;
    EXPECT_EQ(attrTexts(it->second), attrTexts(bytes)) << when << ": Id " << id;
  }
}

class DBRPCEndToEnd : public velmardb_home::ServerTest {};

TEST_F(DBRPCEndToEnd, MatchTablesAssignsGreedily) {
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "machines").has_value());
  ASSERT_TRUE(commitTexts(c, "machines",
                          {{"m1", "Name = \"m1\"\nMemory = 10\nRequirements = true\n"},
                           {"m2", "Name = \"m2\"\nMemory = 30\nRequirements = true\n"},
                           {"m3", "Name = \"m3\"\nMemory = 20\nRequirements = TARGET.RequestMemory <= 20\n"}})
                  .has_value());
  // Four identical requests: three resources to go round, best rank first.
  std::vector<KeyText> jobs;
  for (int i = 1; i <= 4; i++) {
    const std::string n = "j" + std::to_string(i);
    jobs.push_back({n, "Name = \"" + n + "\"\nRequestMemory = 5\nRequirements = TARGET.Memory >= MY.RequestMemory\n"
                       "Rank = TARGET.Memory\n"});
  }
  ASSERT_TRUE(commitTexts(c, "ads", jobs).has_value());

  for (const std::vector<std::string>& usingAttrs :
       {std::vector<std::string>{}, std::vector<std::string>{"Requirements", "Rank", "RequestMemory"}}) {
    auto got = dbrpc::MatchTables(c, kCtx, "ads", "machines", "Name", "", "", 0, usingAttrs);
    ASSERT_TRUE(got.Err.has_value()) << got.Err.error().message();
    ASSERT_EQ(got.Rows.size(), 4u);
    // The read's order decides who takes what; the ranks go down with it.
    std::set<std::string> requests;
    std::vector<std::pair<std::string, std::string>> assigned;
    for (const auto& r : got.Rows) {
      requests.insert(r.Request);
      assigned.emplace_back(r.Resource, r.Rank);
    }
    EXPECT_EQ(requests, (std::set<std::string>{"j1", "j2", "j3", "j4"}));
    EXPECT_EQ(assigned, (std::vector<std::pair<std::string, std::string>>{
                            {"m2", "30"}, {"m3", "20"}, {"m1", "10"}, {"", ""}}))
        << "using " << usingAttrs.size();
  }

  // A resource filter and a limit.
  auto filtered = dbrpc::MatchTables(c, kCtx, "ads", "machines", "Name", "Name != \"j9\"", "Memory >= 20", 3, {});
  ASSERT_TRUE(filtered.Err.has_value()) << filtered.Err.error().message();
  ASSERT_EQ(filtered.Rows.size(), 3u);
  EXPECT_EQ(filtered.Rows[0].Resource, "m2");
  EXPECT_EQ(filtered.Rows[1].Resource, "m3");
  EXPECT_EQ(filtered.Rows[2].Resource, "");

  // A resource's own Requirements count too: a request asking for more than
  // m3 takes is never given it.
  ASSERT_TRUE(commitTexts(c, "ads", {{"big", "Name = \"big\"\nRequestMemory = 25\nRequirements = "
                                             "TARGET.Memory >= MY.RequestMemory\nRank = 0 - TARGET.Memory\n"}})
                  .has_value());
  auto big = dbrpc::MatchTables(c, kCtx, "ads", "machines", "Name", "Name == \"big\"", "", 0, {});
  ASSERT_TRUE(big.Err.has_value()) << big.Err.error().message();
  ASSERT_EQ(big.Rows.size(), 1u);
  EXPECT_EQ(big.Rows[0].Resource, "m2");
  EXPECT_EQ(big.Rows[0].Rank, "-30");

  struct Bad {
    std::string requests, resources, filter;
    int usingCount;
    std::string error;
  };
  const Bad bad[] = {
      {"ads", "nosuch", "", 0, "dbrpc: no such table: nosuch"},
      {"nosuch", "machines", "", 0, "dbrpc: no such table: nosuch"},
      {"ads", "machines", "Memory >", 0, "dbrpc: resource filter: rovel-db: bad constraint \"Memory >\""},
      {"ads", "machines", "", 1025, "dbrpc: bad request"},
  };
  for (const auto& b : bad) {
    auto got = dbrpc::MatchTables(c, kCtx, b.requests, b.resources, "Name", "", b.filter, 0,
                                  std::vector<std::string>(b.usingCount, "Rank"));
    ASSERT_FALSE(got.Err.has_value()) << b.error;
    EXPECT_TRUE(got.Err.error().message().starts_with(b.error)) << got.Err.error().message();
  }
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

TEST_F(DBRPCEndToEnd, TopKAndTopKRowsPerGroup) {
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  constexpr int kRecords = 90;
  const char* owners[] = {"alice", "bob", "carol"};
  auto imageOf = [](int i) { return (i * 37) % 101; };  // distinct for i < 101
  std::vector<KeyText> rows;
  for (int i = 0; i < kRecords; i++) {
    rows.push_back({"job" + std::to_string(i) + ".submit01.example.org",
                    "Owner = \"" + std::string(owners[i % 3]) + "\"\nN = " + std::to_string(i) +
                        "\nImageSize = " + std::to_string(imageOf(i)) + "\nCmd = \"/bin/sleep\"\n"});
  }
  ASSERT_TRUE(commitTexts(c, "ads", rows).has_value());

  // The five largest ImageSize among N < 40, and the three smallest.
  for (bool desc : {true, false}) {
    std::vector<int> ids;
    for (int i = 0; i < 40; i++) ids.push_back(i);
    std::sort(ids.begin(), ids.end(), [&](int a, int b) { return desc ? imageOf(a) > imageOf(b) : imageOf(a) < imageOf(b); });
    const size_t k = desc ? 5 : 3;
    std::vector<std::string> want;
    for (size_t j = 0; j < k; j++)
      want.push_back("N = " + std::to_string(ids[j]) + "\nImageSize = " + std::to_string(imageOf(ids[j])) + "\n");
    auto got = dbrpc::TopK(c, kCtx, "ads", "N < 40", "ImageSize", {"N", "ImageSize"}, desc, static_cast<int32_t>(k));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want) << "desc " << desc;

    rovel::collections::ScanStats stats;
    auto withStats = dbrpc::TopKStats(c, kCtx, "ads", "N < 40", "ImageSize", {"N", "ImageSize"}, desc,
                                      static_cast<int32_t>(k), &stats);
    ASSERT_TRUE(withStats.has_value()) << withStats.error().message();
    EXPECT_EQ(*withStats, want);
    EXPECT_EQ(stats.RecordsVisited, kRecords);
    EXPECT_EQ(stats.RowsMatched, 40);
  }
  // A k far beyond the records costs what the records cost.
  auto all = dbrpc::TopK(c, kCtx, "ads", "", "N", {"N"}, true, 2147483647);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(all->front(), "N = " + std::to_string(kRecords - 1) + "\n");

  // The two largest ImageSize of each owner, rows in wire form.
  auto groups = dbrpc::TopKRowsPerGroup(c, kCtx, "N >= 10", {dbrpc::GroupCol{"Owner", 0, ""}},
                                        {{"ImageSize", true}}, 2, {"N", "ImageSize"});
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  ASSERT_EQ(groups->size(), 3u);
  std::set<std::string> seen;
  for (const auto& g : *groups) {
    ASSERT_EQ(g.Values.size(), 1u);
    auto owner = g.Values[0].StringValue();
    ASSERT_TRUE(owner.has_value());
    seen.insert(std::string(*owner));
    std::vector<int> ids;
    for (int i = 10; i < kRecords; i++)
      if (owners[i % 3] == *owner) ids.push_back(i);
    std::sort(ids.begin(), ids.end(), [&](int a, int b) { return imageOf(a) > imageOf(b); });
    std::vector<int64_t> want = {ids[0], ids[1]}, got;
    for (const auto& row : g.Rows) {
      auto tree = rovel::wire::DecodeInline(row);
      ASSERT_TRUE(tree.has_value());
      auto rec = rovel::Rovel::NewView(*tree);
      got.push_back(rec->EvaluateAttrInt("N").value_or(-1));
      // The projection and the group and order attributes travel, nothing else.
      EXPECT_EQ(rec->EvaluateAttrString("Owner"), *owner);
      EXPECT_EQ(rec->EvaluateAttrInt("ImageSize"), imageOf(static_cast<int>(got.back())));
      EXPECT_FALSE(rec->Lookup("Cmd").has_value());
    }
    EXPECT_EQ(got, want) << *owner;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"alice", "bob", "carol"}));

  auto noTable = dbrpc::TopK(c, kCtx, "nosuch", "", "N", {"N"}, true, 1);
  ASSERT_FALSE(noTable.has_value());
  EXPECT_TRUE(noTable.error().message().starts_with("dbrpc: no such table: nosuch")) << noTable.error().message();
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

// Records whose values the old line syntax would not carry unchanged.
std::vector<std::shared_ptr<rovel::Rovel>> wireRecords(int from, int to) {
  std::vector<std::shared_ptr<rovel::Rovel>> out;
  for (int i = from; i < to; i++) {
    out.push_back(parse("[ Id = " + std::to_string(i) +
                        "; Owner = \"alice\"; a9 = 0.1; _x1 = 1e-300; Whole = 3.0; Big = 9223372036854775807; "
                        "Text = \"tab\\there \\\"quoted\\\" \\\\ line\\nnext \xc3\xa9\"; "
                        "Nested = { 1, 2.5, \"x\", [ a = " +
                        std::to_string(i) + "; b = { true, false, undefined } ] }; "
                        "Requirements = TARGET.Memory > 10 && MY.Owner == \"alice\" ]"));
  }
  return out;
}

TEST_F(DBRPCEndToEnd, WireInsertsSurviveRestartsByteForByte) {
  std::map<int64_t, std::string> sent;    // by Id: the bytes the client sent
  std::map<int64_t, std::string> stored;  // by Id: the bytes the server first read back
  std::map<int64_t, std::string> archived;
  {
    Process p;
    auto c = startAndConnect(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Supports("wirewrites"), dbrpc::Support::Yes);

    auto recs = wireRecords(0, 4);
    auto tx = dbrpc::Begin(c, kCtx);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE(tx->NewRovelWire(kCtx, "w0.submit01.example.org", *recs[0]).has_value());
    // The second item's system key is refused alone.
    std::vector<dbrpc::AdWire> batch = {{"w1.submit01.example.org", recs[1]},
                                        {std::string("\0sys", 4), recs[2]},
                                        {"w3.submit01.example.org", recs[3]}};
    auto [rejects, err] = tx->NewRovelBatchWire(kCtx, batch);
    ASSERT_FALSE(err.has_value()) << err->message();
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].Index, 1);
    // An empty batch sends nothing and fails nothing.
    auto empty = tx->NewRovelBatchWire(kCtx, {});
    EXPECT_TRUE(empty.first.empty());
    EXPECT_FALSE(empty.second.has_value());
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
    for (int i : {0, 1, 3}) sent[i] = encoded(*recs[i]);

    stored = wireRows(c, "ads");
    expectSameRecords(stored, sent, "as committed");

    // Appended to an archive table at once, outside any transaction.
    auto created = c->callCtx(kCtx, [](uint64_t id) {
      std::string f = dbrpc::req(id, dbrpc::op::ArchiveCreate);
      dbrpc::putStr(f, "history");
      dbrpc::putStr(f, "");
      return f;
    });
    ASSERT_TRUE(created.has_value()) << created.error().message();
    ASSERT_EQ(created->status, dbrpc::kStatusOK);
    const auto appended = wireRecords(100, 101)[0];
    EXPECT_TRUE(dbrpc::ArchiveAppendWire(c, kCtx, "history", *appended).has_value());
    archived = wireRows(c, "history");
    expectSameRecords(archived, {{100, encoded(*appended)}}, "as appended");
    auto noArchive = dbrpc::ArchiveAppendWire(c, kCtx, "nosuch", *recs[0]);
    ASSERT_FALSE(noArchive.has_value());
    EXPECT_EQ(noArchive.error().message(), "dbrpc: no such archive: nosuch");

    EXPECT_EQ(terminate(p), 0) << home_->log();
  }
  {
    Process p;
    auto c = startAndConnect(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(wireRows(c, "ads"), stored) << "after a clean stop";
    EXPECT_EQ(wireRows(c, "history"), archived) << "after a clean stop";

    // Acknowledged, then killed before any orderly close.
    auto recs = wireRecords(4, 54);
    auto tx = dbrpc::Begin(c, kCtx);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    std::vector<dbrpc::AdWire> batch;
    for (size_t j = 0; j < recs.size(); j++)
      batch.push_back({"w" + std::to_string(4 + j) + ".submit01.example.org", recs[j]});
    auto [rejects, err] = tx->NewRovelBatchWire(kCtx, batch);
    ASSERT_FALSE(err.has_value()) << err->message();
    EXPECT_TRUE(rejects.empty());
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
    for (size_t j = 0; j < recs.size(); j++) sent[static_cast<int64_t>(4 + j)] = encoded(*recs[j]);
    p.kill();
  }
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  // What was read back before stays byte for byte; the batch acknowledged
  // just before the kill holds the records sent.
  auto afterKill = wireRows(c, "ads");
  expectSameRecords(afterKill, sent, "after SIGKILL");
  for (const auto& [id, bytes] : stored) EXPECT_EQ(afterKill[id], bytes) << "after SIGKILL: Id " << id;
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

}  // namespace
