// The velmardb program given requests whose constraints and records nest as deep
// as a few bytes of text per level allow: sums of 5,000 terms; parentheses, calls,
// conditionals, records, lists, selections and || chains 100,000 deep; unary
// operators and && chains a million deep. Each request is answered with its result
// or a refusal, and the server goes on serving another client. The reads come from
// a user with READ access only (whose queries are rewritten to hide private
// attributes), the writes from one with WRITE.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/server/explain_client.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/client/match_client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/wire_writes.h"
#include "rovel/parser/parser.h"
#include "rovel/test_deep.h"
#include "server_fixture.h"

namespace {

using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;
namespace deep = rovel::deep;

const base::ContextPtr kCtx = base::Context::Background();

class HostileDeepEndToEnd : public velmardb_home::ServerTest {
 protected:
  // The server with a table of two resources, a client as alice (READ and WRITE)
  // and one as reader (READ only).
  void start() {
    home_->configure("ALLOW_READ = alice@example.org/127.0.0.1, reader@example.org/127.0.0.1\n");
    writer_ = startAndConnect(p_);
    ASSERT_NE(writer_, nullptr);
    ASSERT_TRUE(dbrpc::CreateTable(writer_, kCtx, "machines").has_value());
    auto tx = dbrpc::BeginTable(writer_, kCtx, "machines");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->NewRovel(kCtx, "m1", "Name = \"m1\"\nMemory = 10\nRequirements = true\n").has_value());
    ASSERT_TRUE(tx->NewRovel(kCtx, "m2", "Name = \"m2\"\nMemory = 20\nRequirements = true\n").has_value());
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
    auto r = velmardb_home::Connect(addr_, "reader");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reader_ = *r;
  }

  // The server is still up and answers a new client's query.
  void stillServes(const std::string& what) {
    ASSERT_FALSE(p_.ended()) << what << ": the server ended\n" << home_->out().substr(0, 4000);
    auto c = velmardb_home::Connect(addr_, "reader");
    ASSERT_TRUE(c.has_value()) << what << ": " << c.error().message();
    auto rows = dbrpc::QueryTable(*c, kCtx, "machines", "Memory >= 20", 0);
    ASSERT_TRUE(rows.has_value()) << what << ": " << rows.error().message();
    EXPECT_EQ(rows->size(), 1u) << what;
  }

  Process p_;
  std::shared_ptr<dbrpc::Client> writer_, reader_;
};

// Each shape around a leaf, and how many of the two resources it selects: an &&
// chain of true both, an || chain around Memory >= 20 one (neither counts toward
// the depth limit); everything else evaluates to the error of the depth limit, or
// to a record or a list, and selects none.
struct ShapeCase {
  const char* leaf;
  size_t rows;
};
ShapeCase caseOf(std::string_view shape) {
  if (shape == "and") return {"true", 2};
  if (shape == "or") return {"Memory >= 20", 1};
  if (shape == "not" || shape == "and-right") return {"true", 0};
  if (shape == "selects" || shape == "subscripts") return {"Name", 0};
  return {"Memory", 0};
}

// Runs body for each shape at the size hostile requests built it, with its case and
// a name for messages; stops at the first fatal failure.
void eachShape(const std::function<void(const std::string& text, const ShapeCase& c, const std::string& what,
                                        bool million)>& body) {
  for (const auto& k : deep::Kinds()) {
    const size_t n = deep::HostileSize(k.name);
    const ShapeCase c = caseOf(k.name);
    body(k.make(n, c.leaf), c, std::string(k.name) + " of " + std::to_string(n), n >= 1000000);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Each shape as a read's constraint: the query and its plan. The shapes a million
// deep take the same paths as those 100,000 deep through the raw read and the plan,
// so those go through the query alone.
TEST_F(HostileDeepEndToEnd, DeepConstraintsFromAReader) {
  ASSERT_NO_FATAL_FAILURE(start());
  eachShape([&](const std::string& text, const ShapeCase& c, const std::string& what, bool million) {
    auto rows = dbrpc::QueryTable(reader_, kCtx, "machines", text, 0);
    ASSERT_TRUE(rows.has_value()) << what << ": " << rows.error().message();
    EXPECT_EQ(rows->size(), c.rows) << what;
    ASSERT_NO_FATAL_FAILURE(stillServes("query " + what));
    if (million) return;

    auto raw = dbrpc::QueryRawTable(reader_, kCtx, "machines", text, 0);
    ASSERT_TRUE(raw.has_value()) << what << ": " << raw.error().message();
    EXPECT_EQ(raw->size(), c.rows) << what;
    ASSERT_NO_FATAL_FAILURE(stillServes("raw query " + what));

    auto plan = dbrpc::ExplainTable(reader_, kCtx, "machines", text);
    EXPECT_TRUE(plan.has_value()) << what << ": " << plan.error().message();
    ASSERT_NO_FATAL_FAILURE(stillServes("explain " + what));
  });
}

// Each shape as a request record's Requirements, and as the resource filter of a
// table match (not for the shapes a million deep, which take the same path).
TEST_F(HostileDeepEndToEnd, DeepMatchesFromAReader) {
  ASSERT_NO_FATAL_FAILURE(start());
  eachShape([&](const std::string& text, const ShapeCase& c, const std::string& what, bool million) {
    auto matched = dbrpc::MatchSortedTable(reader_, kCtx, "machines", "Requirements = " + text + "\n", 0);
    ASSERT_TRUE(matched.has_value()) << what << ": " << matched.error().message();
    EXPECT_EQ(matched->size(), c.rows) << what;
    ASSERT_NO_FATAL_FAILURE(stillServes("match " + what));
    if (million) return;

    auto paired = dbrpc::MatchTables(reader_, kCtx, "machines", "machines", "Name", "", text, 0, {});
    ASSERT_TRUE(paired.Err.has_value()) << what << ": " << paired.Err.error().message();
    size_t assigned = 0;
    for (const auto& row : paired.Rows) assigned += row.Resource.empty() ? 0 : 1;
    EXPECT_EQ(assigned, c.rows) << what;
    ASSERT_NO_FATAL_FAILURE(stillServes("match tables " + what));
  });
}

// A request record holding a record nested a million deep: it is matched, its
// Rank read through a selection 100,000 deep gives the error value.
TEST_F(HostileDeepEndToEnd, DeepRequestRecordsFromAReader) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto matched = dbrpc::MatchSortedTable(
      reader_, kCtx, "machines",
      "a = " + deep::Records(1000000) + "\nRequirements = a isnt undefined && TARGET.Memory >= 20\n", 0);
  ASSERT_TRUE(matched.has_value()) << matched.error().message();
  EXPECT_EQ(matched->size(), 1u);
  ASSERT_NO_FATAL_FAILURE(stillServes("match a record a million deep"));

  auto ranked = dbrpc::MatchSortedTable(reader_, kCtx, "machines",
                                        "a = " + deep::Records(100000) + "\nRequirements = true\nRank = " +
                                            deep::Selects(100000, "a") + "\n",
                                        0);
  ASSERT_TRUE(ranked.has_value()) << ranked.error().message();
  EXPECT_EQ(ranked->size(), 2u);
  ASSERT_NO_FATAL_FAILURE(stillServes("match ranked by a deep selection"));
}

// The encoded form of [r = <parens> 1] with n parentheses, built on the bytes: no
// encoder writes a value that deep.
std::string wireParens(size_t n) {
  auto enc = [](std::string_view text) {
    auto r = rovel::parser::ParseRovel(text);
    EXPECT_TRUE(r.has_value());
    auto bytes = dbrpc::encodeWireAd(**r);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? *bytes : std::string();
  };
  const std::string one = enc("[r = (1)]"), two = enc("[r = ((1))]");
  size_t at = 0;
  while (at < one.size() && one[at] == two[at]) at++;
  std::string out = one.substr(0, at);
  out.append(n, two[at]);
  out += one.substr(at);
  EXPECT_EQ(out.size(), one.size() + n);
  return out;
}

// Records nested deeper than the record format keeps, from a writer in text and in
// wire form, into a table on disk and one in memory: refused with the depth in the
// text, and the server stays up; a record at the limit is stored and matched.
TEST_F(HostileDeepEndToEnd, DeepRecordsFromAWriter) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(dbrpc::CreateTableInMemory(writer_, kCtx, "mem").has_value());
  for (const std::string table : {"machines", "mem"}) {
    struct Case {
      std::string value;
      std::string refusal;  // empty: stored
    } cases[] = {
        {deep::Records(1000000), "wire: attribute \"a\" nests to depth 1000000; the limit is 1000"},
        {deep::And(1000000), "wire: attribute \"a\" nests to depth 999999; the limit is 1000"},
        {deep::Neg(1000000), "wire: attribute \"a\" nests to depth 999999; the limit is 1000"},
        {deep::Records(999), ""},
    };
    for (const auto& c : cases) {
      const std::string what = table + " " + c.value.substr(0, 12) + " of " + std::to_string(c.value.size());
      auto tx = dbrpc::BeginTable(writer_, kCtx, table);
      ASSERT_TRUE(tx.has_value()) << tx.error().message();
      auto st = tx->NewRovel(kCtx, "deep", "a = " + c.value + "\nRequirements = true\n");
      if (c.refusal.empty()) {
        ASSERT_TRUE(st.has_value()) << what << ": " << st.error().message();
        ASSERT_TRUE(tx->Commit(kCtx).has_value()) << what;
      } else {
        ASSERT_FALSE(st.has_value()) << what;
        EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << what << ": " << st.error().message();
        EXPECT_TRUE(tx->Abort(kCtx).has_value()) << what;
      }
      ASSERT_NO_FATAL_FAILURE(stillServes("insert " + what));
    }
    auto stored = dbrpc::MatchSortedTable(reader_, kCtx, table, "Requirements = TARGET.a isnt undefined\n", 0);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(stored->size(), 1u) << table;

    // The same in wire form: the decoder refuses the value before it builds it.
    auto tx = dbrpc::BeginTable(writer_, kCtx, table);
    ASSERT_TRUE(tx.has_value());
    const std::string bytes = wireParens(100000);
    auto rep = writer_->callCtx(kCtx, [&](uint64_t id) {
      std::string f = dbrpc::req(id, dbrpc::op::NewRovelWire);
      dbrpc::putU64(f, tx->ID());
      dbrpc::putStr(f, "wire");
      dbrpc::putStr(f, bytes);
      return f;
    });
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_NE(rep->status, 0) << table;
    const std::string refusal = dbrpc::statusErr(rep->status, rep->body()).message();
    EXPECT_NE(refusal.find("nesting deeper than depth 1000"), std::string::npos) << refusal;
    EXPECT_TRUE(tx->Abort(kCtx).has_value());
    ASSERT_NO_FATAL_FAILURE(stillServes("wire insert into " + table));
  }
}

}  // namespace
