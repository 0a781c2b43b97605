/*
 * Drives the Flight SQL service as a client would, over an in-process gRPC channel, and checks its
 * smaller parts directly with hand-set clocks and limits. The fixture stacks a database service,
 * the sessions over it, the Flight server and a stub; start() rebuilds that stack when a test
 * needs other settings. A statement takes the path of a real client: GetFlightInfo plans it, DoGet
 * redeems the ticket, and the stream is decoded into rows of text. Records are written straight
 * into the database service, past the Flight endpoint. Rows are sorted before comparison unless
 * the statement or the table's contents fix their order.
 */
#include "flightsvc/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <thread>

#include "arrowtype/encoder.h"
#include "base/memory_budget.h"
#include "bench/flight_client.h"
#include "flightsvc/internal.h"
#include "flightsvc/testing/ipc_decode.h"
#include "rovel/builtins/builtins_regex.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/raw.h"
#include "rovel/dbrpc/value_batch.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "flightsvc/testing/service.h"

namespace flightsvc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Rows = std::vector<std::vector<std::string>>;

// The identity is the metadata's "x-test-user"; "x-test-limits" (comma list)
// limits the levels, "x-test-fail" refuses.
class testAuth final : public Authenticator {
 public:
  // Goes through AuthenticateScoped and drops the limits, so both entry points refuse the same
  // calls and name the same identity.
  base::Result<std::string> Authenticate(const Metadata& md) const override {
    auto s = AuthenticateScoped(md);
    if (!s) return std::unexpected(s.error());
    return s->Identity;
  }
  // Without x-test-user the identity stays empty, which makes the caller anonymous. Limits stays
  // unset without x-test-limits.
  base::Result<Scoped> AuthenticateScoped(const Metadata& md) const override {
    if (md.contains("x-test-fail")) return std::unexpected(base::Error::New("the test credential is refused"));
    Scoped s;
    if (auto it = md.find("x-test-user"); it != md.end()) s.Identity = it->second;
    if (auto it = md.find("x-test-limits"); it != md.end()) {
      // Set before the loop, so a header with an empty value gives a present but empty list, which
      // differs from no list at all.
      s.Limits.emplace();
      std::string_view v = it->second;
      while (!v.empty()) {
        size_t c = v.find(',');
        s.Limits->emplace_back(v.substr(0, c));
        // For "READ,WRITE" the first pass takes "READ" and leaves "WRITE"; the second finds no
        // comma, takes the rest and empties v. After a trailing comma nothing is left, so no empty
        // level is added.
        v = c == std::string_view::npos ? std::string_view() : v.substr(c + 1);
      }
    }
    return s;
  }
  // This name comes before the reason in the refusal a client sees: "TEST: the test credential is
  // refused".
  std::string Name() const override { return "TEST"; }
};

// Polls cond until it holds or limit passes; true when it held.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The steady clock keeps the wait independent of changes to the wall clock. The condition is
  // tested before the time, so it runs at least once and may succeed even with a limit of zero.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What one call or one plan-and-fetch pair gave. The status is that of the step that ended it;
// cells are held as text, with "null" for a null; batches counts the messages after the schema
// message.
struct Result {
  grpc::Status status;
  std::vector<testing::DecodedField> schema;
  Rows rows;
  int batches = 0;
};

using bench::Pack;

// Each test gets its own database service, sessions, server and channel. SetUp runs start() with
// default settings, which leave the schema cache off and the stream count and stream memory
// unlimited.
class Flight : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // May be called again inside a test to change the settings. It replaces the database service as
  // well, so a test puts its records after the call.
  void start(ServerSettings st) {
    // Shutdown waits for the calls in progress, so no handler is still running when the server,
    // the sessions and the database service are taken down below, users before what they use.
    if (grpc_) grpc_->Shutdown();
    stub_.reset();
    grpc_.reset();
    server_.reset();
    if (sessions_) sessions_->Close();
    sessions_.reset();
    svc_.reset();
    svc_ = testing::MemoryService();
    ASSERT_NE(svc_, nullptr);
    auto sessions = Sessions::New(CatalogOf(svc_->rpcServer()), std::make_shared<testAuth>(),
                                  [this](const std::string& level, const std::string&, const std::string& who) {
                                    if (who == "nobody@example.org") return false;
                                    return level == "READ" || daemonFor == who;
                                  },
                                  {});
    ASSERT_TRUE(sessions.has_value());
    sessions_ = *sessions;
    auto server = Server::New(sessions_, std::move(st));
    ASSERT_TRUE(server.has_value());
    server_ = *server;
    // No listening port is added: the stub reaches the server through InProcessChannel, so the
    // tests need no free port and no network.
    grpc::ServerBuilder b;
    b.RegisterService(server_->Service());
    grpc_ = b.BuildAndStart();
    stub_ = fp::FlightService::NewStub(grpc_->InProcessChannel(grpc::ChannelArguments()));
  }
  // Calls are drained before their sessions close, the same order start() uses. The members then
  // go in reverse order of declaration.
  void TearDown() override {
    if (grpc_) grpc_->Shutdown();
    sessions_->Close();
  }

  // Writes into the database service directly, because the Flight endpoint refuses statements that
  // write.
  void put(const std::string& table, const std::string& key, const std::string& text) {
    testing::PutRecord(*svc_, table, key, text);
  }

  // A ClientContext serves a single call, so each call needs a fresh one. An empty user adds no
  // metadata and the call arrives as anonymous.
  std::unique_ptr<grpc::ClientContext> context(const std::string& user = "") {
    auto c = std::make_unique<grpc::ClientContext>();
    if (!user.empty()) c->AddMetadata("x-test-user", user);
    return c;
  }

  fp::FlightDescriptor descriptor(const google::protobuf::Message& cmd) { return bench::CommandDescriptor(cmd); }

  // Only plans the command; a caller reads out after checking that the status is OK.
  grpc::Status info(const google::protobuf::Message& cmd, fp::FlightInfo* out, const std::string& user = "") {
    auto c = context(user);
    return stub_->GetFlightInfo(c.get(), descriptor(cmd), out);
  }

  // The temporary context lives until the end of the full expression, so it outlasts the whole
  // stream read inside fetchIn.
  Result fetch(const std::string& ticket, const std::string& user = "") { return fetchIn(*context(user), ticket); }

  // Takes the context from the caller, who can put a deadline on it or cancel it from another
  // thread. Rows that arrived before a failure stay in the result, which lets tests check that
  // none were sent.
  Result fetchIn(grpc::ClientContext& c, const std::string& ticket) {
    Result r;
    fp::Ticket t;
    t.set_ticket(ticket);
    auto reader = stub_->DoGet(&c, t);
    fp::FlightData d;
    bool first = true;
    // The first message carries the schema, and the later ones can be decoded only with it. Read
    // returns false both at the end and on an error; Finish tells which it was.
    while (reader->Read(&d)) {
      if (first) {
        r.schema = testing::DecodeSchema(d.data_header());
        first = false;
        continue;
      }
      ++r.batches;
      for (auto& row : testing::DecodeRows(r.schema, d.data_header(), d.data_body())) r.rows.push_back(row);
    }
    r.status = reader->Finish();
    return r;
  }

  // GetFlightInfo, then DoGet of its one ticket.
  Result query(const std::string& sql, const std::string& user = "") {
    fsql::CommandStatementQuery q;
    q.set_query(sql);
    fp::FlightInfo fi;
    Result r;
    r.status = info(q, &fi, user);
    // A statement refused while planning returns here without a DoGet, so a test of refusals need
    // not know which of the two calls refused.
    if (!r.status.ok()) return r;
    EXPECT_EQ(fi.endpoint_size(), 1);
    return fetch(fi.endpoint(0).ticket().ticket(), user);
  }

  Result catalog(const google::protobuf::Message& cmd) {
    fp::FlightInfo fi;
    Result r;
    r.status = info(cmd, &fi);
    if (!r.status.ok()) return r;
    // A catalog command's ticket is the packed command itself, so DoGet can answer it without
    // anything remembered from the planning call.
    EXPECT_EQ(fi.endpoint(0).ticket().ticket(), descriptor(cmd).cmd());
    return fetch(fi.endpoint(0).ticket().ticket());
  }

  // The one name granted levels other than READ. start() leaves it as it is.
  std::string daemonFor;
  // Destruction runs from the last member to the first: the stub, the gRPC server, the Flight
  // server, the sessions and then the database service they were built over. Reordering these
  // lines would change that.
  std::unique_ptr<server::Service> svc_;
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<fp::FlightService::Stub> stub_;
};


// Pins the filter rules of the listings. In a pattern % stands for a run of characters and _ for
// one, while . and * match only themselves. Letter case is ignored, so "jo%" finds Jobs2 and
// "VEL%" finds the schema velmardb.
TEST_F(Flight, CatalogCalls) {
  for (const char* t : {"jobs", "Jobs2", "hist", "a-b", "cats"}) put(t, "k", "[ Key = \"k\"; N = 1 ]");
  // Sorts by byte value, so "Jobs2" comes before "jobs" and "a-b" before "ads"; the expected lists
  // are written in that order.
  auto names = [](const Result& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row[2]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // An unset filter and an empty one are different cases. An empty catalog still finds the table,
  // an empty schema pattern finds nothing, and an empty table pattern lists everything, including
  // the table "ads" that this test did not put.
  struct Case {
    std::optional<std::string> catalog, schema, table;
    std::vector<std::string> types;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "jo%", {}, {"Jobs2", "jobs"}},
      {std::nullopt, std::nullopt, "_ats", {}, {"cats"}},
      {std::nullopt, std::nullopt, "a.b", {}, {}},
      {std::nullopt, std::nullopt, "a_b", {}, {"a-b"}},
      {std::nullopt, std::nullopt, "a*b", {}, {}},
      {"x", std::nullopt, "jobs", {}, {}},
      {"", std::nullopt, "jobs", {}, {"jobs"}},
      {std::nullopt, "%", "jobs", {}, {"jobs"}},
      {std::nullopt, "VEL%", "jobs", {}, {"jobs"}},
      {std::nullopt, "", "jobs", {}, {}},
      {std::nullopt, std::nullopt, "", {}, {"Jobs2", "a-b", "ads", "cats", "hist", "jobs"}},
      {std::nullopt, std::nullopt, "jobs", {"VIEW"}, {}},
      {std::nullopt, std::nullopt, "jobs", {"VIEW", "table"}, {"jobs"}},
  };
  for (const auto& c : cases) {
    fsql::CommandGetTables t;
    // The field is set only when the case has a value, so that an empty string reaches the server
    // as a filter that is present.
    if (c.catalog) t.set_catalog(*c.catalog);
    if (c.schema) t.set_db_schema_filter_pattern(*c.schema);
    if (c.table) t.set_table_name_filter_pattern(*c.table);
    for (const auto& ty : c.types) t.add_table_types(ty);
    auto r = catalog(t);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(names(r), c.want) << c.table.value_or("-") << " " << c.schema.value_or("-");
    for (const auto& row : r.rows) EXPECT_THAT(row, ElementsAre("", "velmardb", ::testing::_, "TABLE"));
  }
  auto cats = catalog(fsql::CommandGetCatalogs());
  ASSERT_TRUE(cats.status.ok());
  // The catalog listing has no rows but still sends its schema, so a client can read the column
  // name from an empty answer.
  EXPECT_TRUE(cats.rows.empty());
  ASSERT_EQ(cats.schema.size(), 1u);
  EXPECT_EQ(cats.schema[0].Name, "catalog_name");
  fsql::CommandGetDbSchemas ds;
  // The schema listing takes no notice of the catalog filter: an unknown catalog still gives the
  // one schema, whereas the table listing returns nothing for catalog "x".
  ds.set_catalog("elsewhere");
  auto schemas = catalog(ds);
  EXPECT_EQ(schemas.rows, (Rows{{"", "velmardb"}}));
  EXPECT_EQ(catalog(fsql::CommandGetTableTypes()).rows, (Rows{{"TABLE"}}));
}

// Each listed table with its serialized schema and the schema's metadata.
TEST_F(Flight, TablesWithTheirSchemas) {
  daemonFor = "root@example.org";  // the anonymous caller's session is not private: its types are recorded
  put("jobs", "a", "[ Key = \"a\"; N = 1; S = \"x\" ]");
  fsql::CommandGetTables t;
  t.set_table_name_filter_pattern("jobs");
  t.set_include_schema(true);
  fp::FlightInfo fi;
  ASSERT_TRUE(info(t, &fi).ok());
  // The FlightInfo's schema names the fifth column.
  auto infoSchema = testing::DecodeSchema(fi.schema().substr(8));
  ASSERT_EQ(infoSchema.size(), 5u);
  EXPECT_EQ(infoSchema[4].Name, "table_schema");
  EXPECT_EQ(infoSchema[4].Type, "binary");
  auto r = catalog(t);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.rows.size(), 1u);
  ASSERT_EQ(r.rows[0].size(), 5u);
  const std::string& bytes = r.rows[0][4];
  // The bytes are a whole Arrow IPC message: a four-byte continuation marker, a four-byte length,
  // then the metadata. DecodeSchema takes only the metadata, which is why eight bytes are skipped
  // here and in the FlightInfo's schema.
  ASSERT_GT(bytes.size(), 8u);
  uint32_t cont, len;
  std::memcpy(&cont, bytes.data(), 4);
  std::memcpy(&len, bytes.data() + 4, 4);
  EXPECT_EQ(cont, 0xFFFFFFFFu);
  // The length covers everything after the eight-byte prefix, so the cell holds the schema message
  // and nothing behind it.
  EXPECT_EQ(len + 8, bytes.size());
  std::vector<std::string> names;
  for (const auto& f : testing::DecodeSchema(bytes.substr(8))) names.push_back(f.Name);
  // The record's attributes come first and the "_ad" column closes the list, as it does for a `*`
  // statement.
  EXPECT_THAT(names, ElementsAre("Key", "N", "S", "_ad"));
  auto md = testing::DecodeSchemaMetadata(bytes.substr(8));
  ASSERT_EQ(md.size(), 3u);
  EXPECT_EQ(md[0], (std::pair<std::string, std::string>{"velmardb.schema_generation", "1"}));
  EXPECT_EQ(md[1].first, "velmardb.schema_version");
  // The version depends on the schema's content, so only its length is checked.
  EXPECT_EQ(md[1].second.size(), 32u);
  EXPECT_EQ(md[2], (std::pair<std::string, std::string>{"velmardb.table", "jobs"}));
  // Without include_schema the listing keeps its four columns.
  t.set_include_schema(false);
  EXPECT_EQ(catalog(t).schema.size(), 4u);
}

// The SQL information values, all or those asked for in the order asked.
TEST_F(Flight, SqlInfo) {
  struct Case {
    std::vector<uint32_t> ask;
    int64_t rows;
  };
  // An empty request returns the full set of 14 values. An unknown number is passed over without
  // an error: of 504, 0 and 77 only two rows come back, and 77 alone gives none.
  for (const Case& c : {Case{{}, 14}, Case{{504, 0, 77}, 2}, Case{{77}, 0}}) {
    fsql::CommandGetSqlInfo q;
    for (uint32_t id : c.ask) q.add_info(id);
    fp::FlightInfo fi;
    ASSERT_TRUE(info(q, &fi).ok());
    EXPECT_EQ(fi.endpoint(0).ticket().ticket(), descriptor(q).cmd());
    auto ctx = context();
    fp::Ticket ticket;
    ticket.set_ticket(fi.endpoint(0).ticket().ticket());
    // Reads the stream by hand instead of through fetch(), because the value column is a union and
    // only the row count of its batch is checked.
    auto reader = stub_->DoGet(ctx.get(), ticket);
    std::vector<fp::FlightData> got;
    for (fp::FlightData d; reader->Read(&d);) got.push_back(d);
    ASSERT_TRUE(reader->Finish().ok());
    // One schema message and one batch, even when the batch has no rows.
    ASSERT_EQ(got.size(), 2u);
    auto schema = testing::DecodeSchema(got[0].data_header());
    ASSERT_EQ(schema.size(), 2u);
    EXPECT_EQ(schema[0].Name, "info_name");
    EXPECT_EQ(schema[1].Type, "union");
    EXPECT_EQ(testing::DecodeLength(got[1].data_header()), c.rows);
  }
}

TEST_F(Flight, PlainStatements) {
  put("jobs", "j1", "[ Key = \"j1\"; Owner = \"ann\"; Cpus = 4; Memory = 2.5 ]");
  put("jobs", "j2", "[ Key = \"j2\"; Owner = \"bob\"; Cpus = 8; Memory = 4.0 ]");
  put("jobs", "j3", "[ Key = \"j3\"; Owner = \"cy\"; Cpus = 1; Memory = 1.0 ]");
  struct Case {
    std::string sql;
    std::vector<std::string> names;
    Rows rows;  // sorted
  };
  // Column names match without regard to case, quoted or not, and the result carries the record's
  // own spelling: owner comes back as Owner and "CPUS" as Cpus. A column named twice is sent
  // twice, a trailing semicolon is accepted, and LIMIT 0 means no limit, so all three rows arrive.
  const Case cases[] = {
      {"select owner, \"CPUS\" from jobs where Cpus > 2 limit 5;", {"Owner", "Cpus"}, {{"ann", "4"}, {"bob", "8"}}},
      {"SELECT Owner FROM \"jobs\" WHERE Memory < 2", {"Owner"}, {{"cy"}}},
      {"SELECT Cpus, Cpus FROM jobs WHERE Owner = 'bob'", {"Cpus", "Cpus"}, {{"8", "8"}}},
      {"SELECT Owner FROM jobs LIMIT 0", {"Owner"}, {{"ann"}, {"bob"}, {"cy"}}},
  };
  for (const auto& c : cases) {
    auto r = query(c.sql);
    ASSERT_TRUE(r.status.ok()) << c.sql << ": " << r.status.error_message();
    std::vector<std::string> names;
    for (const auto& f : r.schema) names.push_back(f.Name);
    EXPECT_EQ(names, c.names) << c.sql;
    auto rows = r.rows;
    // These statements have no ORDER BY, so the arrival order is not part of what is checked.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows) << c.sql;
  }
  auto star = query("SELECT * FROM jobs WHERE Cpus = 4");
  ASSERT_TRUE(star.status.ok()) << star.status.error_message();
  ASSERT_FALSE(star.schema.empty());
  EXPECT_EQ(star.schema.back().Name, "_ad");
  ASSERT_EQ(star.rows.size(), 1u);
  EXPECT_THAT(star.rows[0], ::testing::Contains("ann"));
}

// Which value columns go to the encoder whole, and the nulls they carry.
TEST(ColumnValues, WholeColumnsAndTheirNulls) {
  namespace dbrpc = rovel::dbrpc;
  // The nulls are pairs of row number and cause. They are compared only for a column that goes to
  // the encoder whole.
  struct Case {
    const char* name;
    dbrpc::ValueColumn col;
    bool whole;
    std::vector<std::pair<int64_t, arrowtype::NullCause>> nulls;
  };
  // Builds an integer column whose bitmap has one bit per row, lowest bit first, while Ints holds
  // only the rows whose bit is set. "\x05" is binary 101: rows 0 and 2 hold 1 and 3, and row 1 has
  // no cell. An exception gives a row, its value and whether that value is non-scalar text.
  auto ints = [](std::string valid, std::vector<int64_t> v, std::vector<dbrpc::ValueException> exc) {
    dbrpc::ValueColumn c;
    c.Kind = dbrpc::ValueKind::Int;
    // A list never moves its elements as it grows. In a growing vector, short strings would be
    // relocated together with their bytes, and the views taken for earlier cases would dangle.
    static std::list<std::string> keep;  // the bitmap is a view: its text stays put
    keep.push_back(std::move(valid));
    c.Valid = keep.back();
    c.Ints = std::move(v);
    c.Exceptions = std::move(exc);
    return c;
  };
  dbrpc::ValueColumn dict = ints("\x03", {}, {});
  dict.Kind = dbrpc::ValueKind::StringDict;
  dict.Strs = {"a", "b"};
  dbrpc::ValueColumn none = ints("", {}, {});
  none.Kind = dbrpc::ValueKind::None;
  const std::vector<Case> cases{
      {"all dense", ints("\x07", {1, 2, 3}, {}), true, {}},
      {"an undefined and an error cell", ints("\x01", {1}, {{1, rovel::Value(), false}, {2, rovel::NewErrorValue(), false}}),
       true, {{1, arrowtype::NullCause::Undefined}, {2, arrowtype::NullCause::Error}}},
      {"a row with no cell is undefined", ints("\x05", {1, 3}, {}), true, {{1, arrowtype::NullCause::Undefined}}},
      {"a non-scalar cell", ints("\x03", {1, 2}, {{2, rovel::NewStringValue("{ 1 }"), true}}), false, {}},
      {"a string in an integer column", ints("\x03", {1, 2}, {{2, rovel::NewStringValue("x"), false}}), false, {}},
      {"dictionary strings", dict, true, {}},
      {"no dense kind", none, false, {}},
  };
  // One output serves all the cases in turn, so the checks below also show that a conversion
  // clears what the previous column left behind.
  arrowtype::ColumnValues out;
  for (const Case& c : cases) {
    // The row count comes from the caller, not from the column. That is how bitmap "\x01" with two
    // exceptions describes three rows: one dense, one undefined and one an error.
    const int64_t rows = c.name == std::string("dictionary strings") ? 2 : 3;
    ASSERT_EQ(columnValuesOf(c.col, rows, out), c.whole) << c.name;
    if (!c.whole) continue;
    std::vector<std::pair<int64_t, arrowtype::NullCause>> nulls;
    for (const auto& n : out.Nulls) nulls.emplace_back(n.Row, n.Cause);
    EXPECT_EQ(nulls, c.nulls) << c.name;
    // Just one of the value forms may be set: integers for an integer column, views for dictionary
    // strings.
    EXPECT_EQ(out.Ints.has_value(), c.col.Kind == rovel::dbrpc::ValueKind::Int) << c.name;
    EXPECT_EQ(out.Views.has_value(), c.col.Kind == rovel::dbrpc::ValueKind::StringDict) << c.name;
  }
}

// Which exported columns the in-process read appends whole.
TEST(LocalColumns, WholeColumnsAndTheirNulls) {
  using rovel::db::CellKind;
  // The three lists run in parallel, one entry per row. nums carries an integer's value or a
  // real's bits, strs carries a string's text, and the entry a row's kind does not use is zero or
  // empty.
  struct Case {
    const char* name;
    std::vector<CellKind> kinds;
    std::vector<uint64_t> nums;
    std::vector<std::string_view> strs;
    bool whole;
    size_t nulls;
  };
  const uint64_t half = std::bit_cast<uint64_t>(0.5);
  // A column goes whole when its defined cells share one kind among integer, real and string, and
  // a column with no defined cell also qualifies. A string column is turned down if a missing row
  // still holds text, and one nested or error cell turns down the whole column.
  const std::vector<Case> cases{
      {"integers with an undefined row", {CellKind::Integer, CellKind::Missing, CellKind::Integer}, {1, 0, 3},
       {"", "", ""}, true, 1},
      {"reals from their bits", {CellKind::Real, CellKind::Real}, {half, half}, {"", ""}, true, 0},
      {"strings whose undefined rows are empty", {CellKind::String, CellKind::Missing}, {0, 0}, {"a", ""}, true, 1},
      {"a null row holding text", {CellKind::String, CellKind::Missing}, {0, 0}, {"a", "b"}, false, 0},
      {"integers and strings", {CellKind::Integer, CellKind::String}, {1, 0}, {"", "x"}, false, 0},
      {"an error or nested cell", {CellKind::Integer, CellKind::Other}, {1, 0}, {"", ""}, false, 0},
      {"all undefined", {CellKind::Missing, CellKind::Missing}, {0, 0}, {"", ""}, true, 2},
  };
  localColumn scratch;
  arrowtype::ColumnRows out;
  for (const Case& c : cases) {
    rovel::db::Column col{"x", c.kinds, c.nums, c.strs};
    const auto n = static_cast<int64_t>(c.kinds.size());
    ASSERT_EQ(columnRowsOfBatch(col, n, scratch, out), c.whole) << c.name;
    if (!c.whole) continue;
    EXPECT_EQ(out.Nulls.size(), c.nulls) << c.name;
    // The validity bitmap is made only when there is a null; without one it stays unset.
    EXPECT_EQ(out.Valid.has_value(), c.nulls > 0) << c.name;
  }
  rovel::db::Column reals{"x", {CellKind::Real}, {half}, {""}};
  ASSERT_TRUE(columnRowsOfBatch(reals, 1, scratch, out));
  ASSERT_TRUE(out.Reals.has_value());
  EXPECT_EQ((*out.Reals)[0], 0.5);
}

// A column holding a list in one row is appended row by row; the other
// columns keep their strings and numbers.
TEST_F(Flight, MixedBatchGoesRowByRow) {
  // Only record 7 has a list in N, so the column mixes integers with one non-scalar cell. Its Tag
  // is t1, since 7 % 3 = 1. The list is put as "{ 1, 2 }" but arrives as "{ 1,2 }", because the
  // server writes the value out again.
  for (int i = 0; i < 50; ++i)
    put("mix", "k" + std::to_string(i),
        fmt::format("[ Key = \"k{}\"; Name = \"n{}\"; Tag = \"t{}\"; N = {} ]", i, i, i % 3, i == 7 ? "{ 1, 2 }" : std::to_string(i)));
  auto r = query("SELECT Name, Tag, N FROM mix");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.rows.size(), 50u);
  auto rows = r.rows;
  std::sort(rows.begin(), rows.end());
  // Sorting compares text, where "n0" comes before "n1" and "n10", so the first row is record 0.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"n0", "t0", "0"}));
  const auto seven = std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row[0] == "n7"; });
  ASSERT_NE(seven, rows.end());
  // The list is the column's one non-scalar cell: it arrives as its text.
  EXPECT_EQ(*seven, (std::vector<std::string>{"n7", "t1", "{ 1,2 }"}));
}

TEST_F(Flight, AnalyticStatements) {
  put("jobs", "j1", "[ Key = \"j1\"; Owner = \"ann\"; Cpus = 4 ]");
  put("jobs", "j2", "[ Key = \"j2\"; Owner = \"bob\"; Cpus = 8 ]");
  put("jobs", "j3", "[ Key = \"j3\"; Owner = \"ann\"; Cpus = 1 ]");
  auto ordered = query("SELECT Owner, Cpus FROM jobs ORDER BY Cpus DESC LIMIT 2");
  ASSERT_TRUE(ordered.status.ok()) << ordered.status.error_message();
  // Compared without sorting, because ORDER BY must fix the order: Cpus runs 8, 4, 1 and LIMIT 2
  // drops the last.
  EXPECT_EQ(ordered.rows, (Rows{{"bob", "8"}, {"ann", "4"}}));
  EXPECT_EQ(ordered.batches, 1);
  auto grouped = query("SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner ORDER BY Owner");
  ASSERT_TRUE(grouped.status.ok()) << grouped.status.error_message();
  EXPECT_EQ(grouped.rows, (Rows{{"ann", "2"}, {"bob", "1"}}));
}

// An analytic statement whose call ends early ends with it, whether the server
// or the executor does the slow work: the call's session closes, the memory
// the statement held is back in the server's budget, and not every row's
// pattern was compiled.
TEST_F(Flight, AnalyticStatementEndsWithItsCall) {
  constexpr int kRecords = 16000;
  for (int i = 0; i < kRecords; ++i)
    put("slow", "k" + std::to_string(i), fmt::format("[ Key = \"k{0}\"; Name = \"slot{0}@node01.example.org\" ]", i));
  // Every row compiles a pattern of its own, some 800 bytes long: many seconds
  // of work, with memory held for the statement meanwhile.
  std::string tail;
  while (tail.size() < 800) tail += "(a|b)*c{2,5}x|";
  // The loop above stops at 58 copies of a 14-character piece, 812 characters. Each piece ends in
  // |, so "zz" supplies the last alternative. Putting Name in front makes the pattern differ from
  // row to row, so no compiled pattern can serve a second row.
  const std::string perRow = "regexp(strcat(Name, '" + tail + "zz'), Name)";
  base::MemoryBudget& budget = base::MemoryBudget::Server();
  // The budget does not belong to this fixture, so the test compares against what was held before
  // instead of against zero.
  const int64_t heldBefore = budget.Used();

  struct Case {
    std::string sql;
    bool deadline;  // else the client cancels once the rows' patterns are being compiled
    grpc::StatusCode want;
  };
  const std::string grouped = "SELECT Name, MAX(" + perRow + ") AS m FROM slow GROUP BY Name";  // in the store
  const std::string computed = "SELECT Name, " + perRow + " AS m FROM slow ORDER BY Name";       // in the executor
  const Case cases[] = {
      {grouped, true, grpc::StatusCode::DEADLINE_EXCEEDED},
      {grouped, false, grpc::StatusCode::CANCELLED},
      {computed, true, grpc::StatusCode::DEADLINE_EXCEEDED},
      {computed, false, grpc::StatusCode::CANCELLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 30) + (c.deadline ? " (deadline)" : " (cancelled)"));
    fsql::CommandStatementQuery q;
    q.set_query(c.sql);
    fp::FlightInfo fi;
    ASSERT_TRUE(info(q, &fi).ok());
    // The compile counter only grows, so it is read just before the fetch and later used as a
    // difference. Planning is already done by then and does not count.
    const int64_t compiledBefore = rovel::RegexpCompiles();
    auto ctx = context();
    // The deadline covers only the DoGet. Two seconds is well short of the time the patterns need,
    // so it falls in the middle of the work.
    if (c.deadline) ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    std::thread canceller;
    if (!c.deadline) {
      // Waiting for the first compile makes the cancellation land while the statement is running;
      // a fixed sleep could fire before the work began. If no compile is seen, eventually() gives
      // up after a minute and the call is cancelled anyway, so the fetch cannot hang.
      canceller = std::thread([&] {
        (void)eventually([&] { return rovel::RegexpCompiles() > compiledBefore; });
        ctx->TryCancel();
      });
    }
    Result r = fetchIn(*ctx, fi.endpoint(0).ticket().ticket());
    // The thread refers to ctx and compiledBefore, which end with this pass of the loop, so it
    // must be joined before they go.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r.status.error_code(), c.want) << r.status.error_message();
    EXPECT_TRUE(r.rows.empty());
    // Polled, because the client gets its status as soon as the deadline or the cancellation takes
    // effect, while the server may still be unwinding the call.
    EXPECT_TRUE(eventually([&] { return sessions_->OpenCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return budget.Used() == heldBefore; }))
        << budget.Used() << " bytes held, " << heldBefore << " before";
    EXPECT_LT(rovel::RegexpCompiles() - compiledBefore, kRecords) << "the statement ran to its end";
  }
}

TEST_F(Flight, StatementRefusals) {
  put("jobs", "j1", "[ Key = \"j1\"; Owner = \"ann\"; Cpus = 4; Req = Cpus > 2 ]");
  struct Case {
    std::string sql;
    grpc::StatusCode code;
    std::string text;
  };
  // Each text is a part of the message, so a case may give only the words that matter. The missing
  // table appears twice, as a plain and as an analytic statement, and both must answer NOT_FOUND.
  const Case cases[] = {
      {"DELETE FROM jobs", grpc::StatusCode::INVALID_ARGUMENT,
       "this endpoint is read-only and does not run statements that write, define or explain; this endpoint accepts "
       "a read-only SELECT over one table"},
      {"EXPLAIN SELECT Owner FROM jobs", grpc::StatusCode::INVALID_ARGUMENT, "this endpoint is read-only"},
      {"SELECT a.Owner FROM jobs a JOIN jobs b ON a.Owner = b.Owner", grpc::StatusCode::INVALID_ARGUMENT,
       "a JOIN or a set operation is not served here"},
      {"SELECT * FROM jobs ORDER BY Cpus", grpc::StatusCode::INVALID_ARGUMENT,
       "`*` cannot be combined with an aggregate, a GROUP BY or an ORDER BY here; name the columns. "},
      {"SELEKT nothing", grpc::StatusCode::INVALID_ARGUMENT, "unsupported SQL: this endpoint accepts a read-only SELECT"},
      {"SELECT Nope FROM jobs", grpc::StatusCode::INVALID_ARGUMENT, "no such column \"Nope\" in this table"},
      {"SELECT Owner FROM jobs LIMIT 99999999999999999999", grpc::StatusCode::INVALID_ARGUMENT,
       "unsupported SQL: LIMIT \"99999999999999999999\" is not a row count"},
      {"SELECT Owner FROM jobs WHERE Cpus > ?", grpc::StatusCode::INVALID_ARGUMENT,
       "in the WHERE clause: unsupported predicate: this predicate has 1 placeholder(s), and only a prepared "
       "statement can supply a value for one"},
      {"SELECT Owner FROM nosuch", grpc::StatusCode::NOT_FOUND, "nosuch"},
      {"SELECT Owner FROM nosuch WHERE Cpus > 1 ORDER BY Owner LIMIT 2", grpc::StatusCode::NOT_FOUND, "nosuch"},
  };
  // A refusal may come from planning or from fetching; query() reports whichever came first, and
  // in neither case may a row have been sent.
  for (const auto& c : cases) {
    auto r = query(c.sql);
    EXPECT_EQ(r.status.error_code(), c.code) << c.sql << ": " << r.status.error_message();
    EXPECT_THAT(r.status.error_message(), HasSubstr(c.text)) << c.sql;
    EXPECT_TRUE(r.rows.empty());
  }
  // This identity authenticates but is granted no level, so the answer is PERMISSION_DENIED and
  // not UNAUTHENTICATED.
  auto refused = query("SELECT Owner FROM jobs", "nobody@example.org");
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.status.error_message(), "nobody@example.org is not authorized to read");
  // None of the refusals above may leave its session open.
  EXPECT_EQ(sessions_->OpenCount(), 0u);
}

TEST_F(Flight, PinAndUnpinnedHandles) {
  put("jobs", "j1", "[ Key = \"j1\"; Cpus = 4 ]");
  fsql::TicketStatementQuery t;
  // A handle that is bare SQL carries no promise about the schema, so it runs as it stands.
  t.set_statement_handle("SELECT Cpus FROM jobs");
  auto plain = fetch(Pack(t).SerializeAsString());
  ASSERT_TRUE(plain.status.ok()) << plain.status.error_message();
  EXPECT_EQ(plain.rows, (Rows{{"4"}}));
  // This handle also carries the schema version the plan promised. It does not match the table's
  // version, so the fetch is refused before any row is sent.
  t.set_statement_handle(pinnedHandle("00000000000000000000000000000000", "SELECT Cpus FROM jobs"));
  auto pinned = fetch(Pack(t).SerializeAsString());
  EXPECT_EQ(pinned.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(pinned.status.error_message(),
              HasSubstr("this table's schema changed between planning this statement and fetching its rows (promised "
                        "00000000000000000000000000000000, now "));
  EXPECT_TRUE(pinned.rows.empty());
}

// A later row without a non-nullable column's attribute ends the stream with
// a request to plan again, and planning again serves it.
TEST_F(Flight, NullInANonNullableColumnAsksToReplan) {
  ServerSettings st;
  // An hour's lifetime keeps the planned schema in the cache for the whole test; with the default
  // of zero there is no cache.
  st.SchemaTTL = std::chrono::seconds(3600);
  start(st);
  put("jobs", "j1", "[ Key = \"j1\"; Cpus = 4 ]");
  fsql::CommandStatementQuery q;
  q.set_query("SELECT Cpus FROM jobs");
  fp::FlightInfo fi;
  ASSERT_TRUE(info(q, &fi).ok());
  // Must come after the planning call. The schema was derived while every record had Cpus, which
  // made the column non-nullable, and this record now breaks that.
  put("jobs", "j2", "[ Key = \"j2\"; Memory = 3 ]");
  auto r = fetch(fi.endpoint(0).ticket().ticket());
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << r.status.error_message();
  EXPECT_THAT(r.status.error_message(), HasSubstr("re-plan the statement"));
  // The failed stream also drops the cached schema. Were it kept, planning again would return the
  // same non-nullable column for up to an hour and fail in the same way.
  EXPECT_EQ(server_->impl().schemas()->size(), 0u);
  auto again = query("SELECT Cpus FROM jobs");
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  auto rows = again.rows;
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (Rows{{"4"}, {"null"}}));
}

// A string holding a line feed reaches the client whole through the tail.
TEST_F(Flight, RawRecordPathKeepsEveryRow) {
  // The doubled backslash puts the two characters \n into the record's text, and the record's
  // parser turns them into a line feed. The value therefore holds a real line break, as the
  // expected string below does.
  put("notes", "n1", "[ Key = \"n1\"; Text = \"two\\nlines\" ]");
  put("notes", "n2", "[ Key = \"n2\"; Text = \"one line\" ]");
  auto r = query("SELECT * FROM notes");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.rows.size(), 2u);
  std::vector<std::string> texts;
  // The column is found by name, so the test does not depend on where `*` places it.
  for (size_t i = 0; i < r.schema.size(); ++i)
    if (r.schema[i].Name == "Text")
      for (const auto& row : r.rows) texts.push_back(row[i]);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"one line", "two\nlines"}));
}

TEST_F(Flight, BudgetAndSlots) {
  ServerSettings st;
  // The names alone are 3000 strings of 40 characters, 120000 bytes; the first 103 of them already
  // pass 4096.
  st.StreamBudget = 4096;
  start(st);
  for (int i = 0; i < 3000; ++i)
    put("big", "k" + std::to_string(i), fmt::format("[ Key = \"k{}\"; Name = \"{:0>40}\" ]", i, i));
  auto r = query("SELECT Name FROM big");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << r.status.error_message();
  EXPECT_THAT(r.status.error_message(),
              HasSubstr("this query needs more Arrow memory than the per-stream budget allows (4096 bytes)"));

  // The slots are tried directly, without streams. The third acquire fails at once instead of
  // waiting for a free slot.
  streamSlots two(2);
  auto a = two.acquire();
  auto b = two.acquire();
  ASSERT_TRUE(a && b);
  auto c = two.acquire();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(CodeOf(c.error()), Code::ResourceExhausted);
  EXPECT_EQ(c.error().message(), "too many concurrent Flight streams (limit 2); retry shortly");
  a->release();
  // Releasing the same slot twice gives back one place, not two: the count goes from 2 to 1 while
  // b still holds its own. A second decrement would let more streams in than the limit.
  a->release();
  EXPECT_EQ(two.inUse(), 1);
  EXPECT_TRUE(two.acquire().has_value());
}

TEST(SchemaCache, EvictsExpiredThenOldest) {
  schemaCache c(std::chrono::seconds(10));
  auto t = std::chrono::steady_clock::time_point();
  // The cache reads its time from t, so the test moves the clock by changing the variable and
  // never sleeps.
  c.now = [&] { return t; };
  // Fills the cache to its limit of 64, one millisecond apart, so that the age of each entry is
  // distinct and t0 is the oldest.
  for (int i = 0; i < 64; ++i) {
    t += std::chrono::milliseconds(1);
    c.put("t" + std::to_string(i), false, {});
  }
  t += std::chrono::milliseconds(1);
  // Nothing has reached ten seconds yet, so room for the 65th table is made by dropping the oldest
  // entry, t0, and only that one.
  c.put("t64", false, {});
  EXPECT_EQ(c.size(), 64u);
  EXPECT_FALSE(c.get("t0", false).has_value());
  EXPECT_TRUE(c.get("t1", false).has_value());
  // t64, the youngest entry, is now exactly ten seconds old and goes too: an entry whose age
  // equals the lifetime counts as expired. Only "fresh" remains.
  t += std::chrono::seconds(10);
  c.put("fresh", false, {});
  EXPECT_EQ(c.size(), 1u);
}

TEST_F(Flight, PreparedStatements) {
  put("jobs", "j1", "[ Key = \"j1\"; Owner = \"ann\"; Cpus = 4 ]");
  put("jobs", "j2", "[ Key = \"j2\"; Owner = \"bob\"; Cpus = 8 ]");
  auto action = [&](const std::string& type, const google::protobuf::Message& body, const std::string& user,
                    std::string* out) {
    // Sends one action as the given user and reads the stream to its end before Finish. out keeps
    // the body of the last result; a null out ignores the results.
    auto c = context(user);
    fp::Action a;
    a.set_type(type);
    a.set_body(Pack(body).SerializeAsString());
    auto reader = stub_->DoAction(c.get(), a);
    fp::Result r;
    while (reader->Read(&r))
      if (out) *out = r.body();
    return reader->Finish();
  };
  fsql::ActionCreatePreparedStatementRequest create;
  create.set_query("SELECT Owner FROM jobs WHERE Cpus > ?");
  std::string body;
  ASSERT_TRUE(action("CreatePreparedStatement", create, "ann@example.org", &body).ok());
  google::protobuf::Any any;
  ASSERT_TRUE(any.ParseFromString(body));
  fsql::ActionCreatePreparedStatementResult created;
  ASSERT_TRUE(any.UnpackTo(&created));
  const std::string handle = created.prepared_statement_handle();
  EXPECT_EQ(handle.size(), 32u);
  fsql::CommandPreparedStatementQuery cmd;
  // The same command serves as the ticket of the fetches and as the descriptor of the upload; the
  // handle in it ties them together.
  cmd.set_prepared_statement_handle(handle);

  // Nothing bound yet: the count refusal of binding.
  auto unbound = fetch(Pack(cmd).SerializeAsString(), "ann@example.org");
  EXPECT_THAT(unbound.status.error_message(), HasSubstr("in the WHERE clause: "));

  // One row binding Cpus > 5.
  arrowtype::Decision d;
  d.Name = "Cpus_1";
  d.Field = {"Cpus_1", arrowtype::Int64(), true, {}};
  auto enc = arrowtype::NewEncoder({d});
  // The uploaded batch has one row whose single column holds the integer 5, the value for the
  // statement's one placeholder.
  ASSERT_TRUE(enc->AppendValues({rovel::NewIntValue(5)}).has_value());
  auto schemaMsg = arrowipc::SchemaMessage(enc->Schema());
  auto batchMsg = arrowipc::BatchMessage(enc->Schema(), enc->NewRecord());
  ASSERT_TRUE(schemaMsg && batchMsg);
  // Within this test the name hides the fixture's put(). The first message carries the descriptor
  // and the schema, the second the batch, and the replies are read to the end so that Finish can
  // return the final status.
  auto put = [&](const std::string& user) {
    auto c = context(user);
    auto stream = stub_->DoPut(c.get());
    fp::FlightData first;
    *first.mutable_flight_descriptor() = descriptor(cmd);
    first.set_data_header(schemaMsg->Header);
    stream->Write(first);
    fp::FlightData second;
    second.set_data_header(batchMsg->Header);
    second.set_data_body(batchMsg->Body);
    stream->Write(second);
    stream->WritesDone();
    fp::PutResult pr;
    while (stream->Read(&pr)) {
    }
    return stream->Finish();
  };
  auto other = put("eve@example.org");
  // Another caller gets the answer for a handle that does not exist, so the refusal does not
  // reveal that the statement is there.
  EXPECT_EQ(other.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(other.error_message(), "no such prepared statement");
  ASSERT_TRUE(put("ann@example.org").ok());
  auto bound = fetch(Pack(cmd).SerializeAsString(), "ann@example.org");
  ASSERT_TRUE(bound.status.ok()) << bound.status.error_message();
  // With 5 bound the condition is Cpus > 5: bob's 8 passes and ann's 4 does not.
  EXPECT_EQ(bound.rows, (Rows{{"bob"}}));

  fsql::ActionClosePreparedStatementRequest close;
  close.set_prepared_statement_handle(handle);
  EXPECT_TRUE(action("ClosePreparedStatement", close, "ann@example.org", nullptr).ok());
  // Closing removes the statement, so a second close finds nothing and reports an error instead of
  // passing silently.
  auto again = action("ClosePreparedStatement", close, "ann@example.org", nullptr);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(Prepared, LimitExpiryAndOwners) {
  prepared p(2, std::chrono::seconds(1800));
  auto t = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  p.now = [&] { return t; };
  auto a = p.add("q", "ann", "fp");
  auto b = p.add("q", "", "fp");
  ASSERT_TRUE(a && b);
  // The limit of two counts all owners together: ann holds one statement and the anonymous caller
  // the other, so ann's second is refused.
  auto c = p.add("q", "ann", "fp");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "too many prepared statements on this server (VELMARDB_FLIGHT_MAX_PREPARED = 2); close the ones you are "
            "finished with");
  // A handle works only for the identity that prepared it, and the empty identity is one like any
  // other.
  EXPECT_FALSE(p.get(*a, "bob").has_value());
  EXPECT_TRUE(p.get(*b, "").has_value());
  // Statements live 1800 seconds, or 30 minutes, so at 31 minutes both are gone. Their places are
  // free again, and the add that was refused above now succeeds.
  t += std::chrono::minutes(31);
  EXPECT_FALSE(p.get(*a, "ann").has_value());
  EXPECT_TRUE(p.add("q", "ann", "fp").has_value());
}

// One caller fills only its own share: the others, named or anonymous from
// another host, still prepare.
TEST(Prepared, PerOwnerShare) {
  // The third argument is the share of one owner. The total of 100 is far out of reach here, so a
  // refusal can only come from the share of 2.
  prepared p(100, std::chrono::seconds(1800), 2);
  struct Step {
    std::string owner, quota;
    bool ok;
  };
  // Statements are counted under the quota key when one is given and under the owner otherwise.
  // The two anonymous hosts share the empty owner but are counted apart: the first is refused its
  // third statement while the second still gets one.
  const Step steps[] = {
      {"ann", "", true},  {"ann", "", true},  {"ann", "", false},
      {"bob", "", true},  {"", "anonymous@10.0.0.1", true}, {"", "anonymous@10.0.0.1", true},
      {"", "anonymous@10.0.0.1", false}, {"", "anonymous@10.0.0.2", true},
  };
  for (const auto& st : steps) {
    auto r = p.add("q", st.owner, "fp", st.quota);
    EXPECT_EQ(r.has_value(), st.ok) << st.owner << " " << st.quota;
    if (!r) {
      EXPECT_EQ(CodeOf(r.error()), Code::ResourceExhausted);
      EXPECT_THAT(r.error().message(), HasSubstr("(VELMARDB_FLIGHT_MAX_PREPARED_PER_OWNER = 2)"));
    }
  }
  // The port is cut off, so connections from one host count together whichever port they use. A
  // named identity is its own key, whatever the address.
  EXPECT_EQ(ServerImpl::quotaKey(CallInfo{{}, "10.0.0.1:5000"}, ""), "anonymous@10.0.0.1");
  EXPECT_EQ(ServerImpl::quotaKey(CallInfo{{}, "[::1]:5000"}, "ann@example.org"), "ann@example.org");
}

TEST(UploadMemory, AllCallsTogether) {
  uploadMemory m(100);
  {
    // With 60 of 100 taken, 50 more would make 110 and is refused without taking a part of it.
    // Another 40 fits, since reaching the limit exactly is allowed. When the scope ends, both
    // holders give back what they took.
    uploadMemory::Held a(m), b(m);
    EXPECT_TRUE(a.take(60));
    EXPECT_FALSE(b.take(50));
    EXPECT_TRUE(b.take(40));
    EXPECT_EQ(m.held(), 100);
  }
  EXPECT_EQ(m.held(), 0);
}

// A command name of a megabyte is refused with a short message, never echoed.
TEST_F(Flight, OversizedNamesRefusedShortly) {
  // A megabyte stays under gRPC's default limit of 4 MB for a received message, so the name
  // reaches the service and the refusal is the service's own.
  const std::string huge(1 << 20, 'x');
  fp::FlightDescriptor d;
  d.set_type(fp::FlightDescriptor::CMD);
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/" + huge);
  d.set_cmd(any.SerializeAsString());
  fp::FlightInfo fi;
  auto c = context();
  auto st = stub_->GetFlightInfo(c.get(), d, &fi);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_LT(st.error_message().size(), 200u);
  EXPECT_THAT(st.error_message(), HasSubstr("at most 256 are accepted"));

  fp::Action a;
  a.set_type(huge);
  auto c2 = context();
  auto reader = stub_->DoAction(c2.get(), a);
  fp::Result r;
  while (reader->Read(&r)) {
  }
  auto st2 = reader->Finish();
  // An unknown action type is answered as an unserved call, whereas an overlong command name is an
  // invalid argument; both messages stay under 200 characters.
  EXPECT_EQ(st2.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_LT(st2.error_message().size(), 200u);
}

TEST_F(Flight, UploadPastItsLimitRefused) {
  ServerSettings st;
  // One body of 600 bytes fits into 1024, but two make 1200, so it is the second message that
  // passes the limit.
  st.Limits.MaxUpload = 1024;
  start(st);
  fsql::CommandPreparedStatementQuery cmd;
  // The handle is unknown and the messages are not valid Arrow, yet the refusal expected below is
  // about size: the limit is enforced before either of those is reported.
  cmd.set_prepared_statement_handle("no-such-handle");
  auto c = context();
  auto stream = stub_->DoPut(c.get());
  fp::FlightData first;
  *first.mutable_flight_descriptor() = descriptor(cmd);
  first.set_data_header("h");
  first.set_data_body(std::string(600, 'b'));
  stream->Write(first);
  fp::FlightData more;
  more.set_data_header("h");
  more.set_data_body(std::string(600, 'b'));
  stream->Write(more);
  stream->WritesDone();
  // The result of the call is taken from Finish; the writes are not checked, since the server may
  // end the call while the client is still sending.
  auto done = stream->Finish();
  EXPECT_EQ(done.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(done.error_message(), HasSubstr("passes 1024 bytes (VELMARDB_FLIGHT_MAX_UPLOAD)"));
}

// Unanswered calls are Unimplemented; every call is authenticated first.
TEST_F(Flight, UnansweredCallsAndAuthentication) {
  auto c = context();
  fp::FlightInfo fi;
  fp::FlightDescriptor path;
  path.set_type(fp::FlightDescriptor::PATH);
  path.add_path("x");
  EXPECT_EQ(stub_->GetFlightInfo(c.get(), path, &fi).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // A command that Flight SQL defines but this service does not answer gets UNIMPLEMENTED, the
  // same as a descriptor that gives a path instead of a command.
  fp::FlightDescriptor other;
  other.set_type(fp::FlightDescriptor::CMD);
  google::protobuf::Any xdbc;
  xdbc.set_type_url("type.googleapis.com/arrow.flight.protocol.sql.CommandGetXdbcTypeInfo");
  other.set_cmd(xdbc.SerializeAsString());
  auto c3 = context();
  EXPECT_EQ(stub_->GetFlightInfo(c3.get(), other, &fi).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  auto c2 = context();
  auto poll = stub_->ListFlights(c2.get(), fp::Criteria());
  fp::FlightInfo x;
  while (poll->Read(&x)) {
  }
  EXPECT_EQ(poll->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // The command sent is one the service answers, so the refusal can only come from the credential.
  // The fake authenticator looks at the key's presence and not at its value.
  auto refused = context();
  refused->AddMetadata("x-test-fail", "1");
  auto r = stub_->GetFlightInfo(refused.get(), descriptor(fsql::CommandGetCatalogs()), &fi);
  EXPECT_EQ(r.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(r.error_message(), "TEST: the test credential is refused");
}

}  // namespace
}  // namespace flightsvc
