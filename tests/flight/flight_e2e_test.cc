// The velmardb program with a Flight SQL address on loopback, queried by a gRPC
// client of our own Flight messages: catalog calls, plain and prepared
// statements, refusals with their codes and texts, a client gone mid-stream
// freeing its slot, and column types kept across a restart. The server is
// started in a temporary directory and killed on every way out.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "arrowipc/stream.h"
#include "arrowtype/encoder.h"
#include "bench/flight_client.h"
#include "flightsvc/testing/https_issuer.h"
#include "flightsvc/testing/ipc_decode.h"
#include "read_arrow.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velmardb_home::Process;
namespace fp = arrow::flight::protocol;
namespace fsql = arrow::flight::protocol::sql;
namespace dbrpc = rovel::dbrpc;
using Rows = std::vector<std::vector<std::string>>;

// Never cancelled and without a deadline. The table and transaction calls in commit use it, while
// each Flight call takes its own 120 s context from context().
const base::ContextPtr kCtx = base::Context::Background();

using bench::Pack;
using bench::CommandDescriptor;

// What one Flight call gave back, refused or not. If the call is refused before it streams, schema
// and rows stay empty and status says why. If the stream breaks midway, the rows read before the
// break are kept, so check status before trusting rows.
struct Fetched {
  grpc::Status status;
  std::string stream;  // the messages as one Arrow IPC stream
  std::vector<flightsvc::testing::DecodedField> schema;
  Rows rows;
};

// Each test writes its settings with startWith, stores rows through db_ and reads them back over
// Flight through flight_. query and fetch turn a call into a Fetched, so tests compare plain
// strings. startWith may be called again in the same test to restart the server, once the clients
// are dropped and the old process has been terminated.
class FlightEndToEnd : public velmardb_home::ServerTest {
 protected:
  // Starts the server with the Flight settings and connects both clients.
  void startWith(const std::string& extra) {
    // Port 0 lets the system choose a free port, so the real one is known only from the server's
    // log. The ASSERTs below leave only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    home_->configure(extra + "VELMARDB_FLIGHT_ADDRESS = 127.0.0.1:0\n"
                             "ALLOW_READ = alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1, */127.0.0.1\n");
    // A restarted server appends to the log: read only what it wrote.
    const size_t from = home_->log().size();
    db_ = startAndConnect(p_);
    ASSERT_NE(db_, nullptr);
    std::string flightAddr;
    ASSERT_TRUE(velmardb_home::WaitFor(
        [&] {
          // The log is read again at each try because the line appears some time after the process
          // starts. Searching from the old end of the log keeps a restart from picking up the
          // address of the previous run.
          const std::string log = home_->log();
          const size_t line = log.find("serving Arrow Flight SQL", from);
          if (line == std::string::npos) return false;
          const size_t at = log.find("address=", line);
          if (at == std::string::npos) return false;
          const size_t end = log.find_first_of(" \n", at);
          flightAddr = log.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
          return !flightAddr.empty();
        },
        60s))
        << home_->log();
    flightAddr_ = flightAddr;
    flight_ = std::make_unique<bench::FlightSQLClient>(
        grpc::CreateChannel(flightAddr, grpc::InsecureChannelCredentials()));
  }

  // Stores each pair as key and row text in a single transaction, committed once at the end. The
  // result of creating the table is ignored, and a table that cannot be opened shows up at
  // BeginTable.
  void commit(const std::string& table, const std::vector<std::pair<std::string, std::string>>& rows) {
    (void)dbrpc::CreateTable(db_, kCtx, table);
    auto tx = dbrpc::BeginTable(db_, kCtx, table);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    for (const auto& [k, text] : rows) ASSERT_TRUE(tx->NewRovel(kCtx, k, text).has_value());
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
  }

  // A gRPC ClientContext serves one call only, so every RPC needs a fresh one. It can be neither
  // copied nor moved, hence the pointer. The 120 s run from this moment, not from the start of the
  // call, and they bound a server that never answers.
  std::unique_ptr<grpc::ClientContext> context() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 120s);
    return c;
  }

  // Reads the ticket's stream to its end and keeps it in two forms: decoded rows for direct
  // comparison, and the raw messages as an Arrow IPC stream that another reader can check.
  Fetched fetch(const std::string& ticket) {
    Fetched f;
    auto c = context();
    auto r = flight_->Get(c.get(), ticket);
    fp::FlightData d;
    bool first = true;
    // Flight carries a message's header and body as separate fields, without the prefix an IPC
    // stream needs. This puts it back: the continuation marker, the padded header length, the
    // header, zero bytes up to that length, then the body as received.
    auto frame = [&](const std::string& header, const std::string& body) {
      const uint32_t cont = 0xFFFFFFFFu;
      // Rounds up to a multiple of 8: a header of 13 bytes gives (13 + 7) / 8 * 8 = 16, so 3 zero
      // bytes follow it. The length written must be the padded one, or a reader would look for the
      // body too early.
      const auto padded = static_cast<uint32_t>((header.size() + 7) / 8 * 8);
      f.stream.append(reinterpret_cast<const char*>(&cont), 4);
      f.stream.append(reinterpret_cast<const char*>(&padded), 4);
      f.stream.append(header);
      f.stream.append(padded - header.size(), '\0');
      f.stream.append(body);
    };
    while (r->Read(&d)) {
      frame(d.data_header(), d.data_body());
      if (first) {
        // The first message of a stream is its schema and holds no rows. Later batches cannot be
        // decoded without it.
        f.schema = flightsvc::testing::DecodeSchema(d.data_header());
        first = false;
        continue;
      }
      // Nested results are left to apache-arrow to read.
      if (std::any_of(f.schema.begin(), f.schema.end(), [](const auto& x) { return x.Type == "union"; })) continue;
      for (auto& row : flightsvc::testing::DecodeRows(f.schema, d.data_header(), d.data_body())) f.rows.push_back(row);
    }
    f.status = r->Finish();
    // The end of an IPC stream: a continuation marker with length zero. The explicit 8 is needed
    // because the literal contains NUL bytes, at which a plain C string would end.
    f.stream.append("\xff\xff\xff\xff\0\0\0\0", 8);
    // Rows are ordered as text, not as they arrived, so expected lists must be written in that
    // order: "10" comes before "2".
    std::sort(f.rows.begin(), f.rows.end());
    return f;
  }

  // Runs the two steps of a Flight query: Execute returns a ticket, fetch redeems it. The status
  // is that of the step which failed, so callers need not know whether a statement was refused at
  // planning or while streaming. An OK answer without exactly one endpoint gives no schema and no
  // rows.
  Fetched query(const std::string& sql) {
    fp::FlightInfo fi;
    auto c = context();
    Fetched f;
    f.status = flight_->Execute(c.get(), sql, &fi);
    if (!f.status.ok() || fi.endpoint_size() != 1) return f;
    return fetch(fi.endpoint(0).ticket().ticket());
  }

  // The clients go before the server they talk to. The process may have ended by itself or been
  // stopped by the test, so it is terminated only if it is still running.
  void TearDown() override {
    flight_.reset();
    db_.reset();
    if (p_.running()) terminate(p_);
  }

  Process p_;
  // Kept beside flight_ because the node client is a separate process and takes the address as an
  // argument.
  std::string flightAddr_;
  // Numbers the node runs, so that each gets its own path: node0, node1 and so on.
  int nodeRuns_ = 0;
  std::shared_ptr<dbrpc::Client> db_;
  std::unique_ptr<bench::FlightSQLClient> flight_;
};

TEST_F(FlightEndToEnd, CatalogStatementsAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(startWith("VELMARDB_FLIGHT_AUTHENTICATION = NONE\n"));
  commit("jobs", {{"j1", "Owner = \"ann\"\nCpus = 4\nMemory = 2.5"},
                  {"j2", "Owner = \"bob\"\nCpus = 8\nMemory = 4.0"},
                  {"j3", "Owner = \"cy\"\nCpus = 1\nMemory = 1.0"}});

  fsql::CommandGetTables gt;
  // The upper-case pattern has to find the lower-case table "jobs", with % standing for the rest
  // of the name.
  gt.set_table_name_filter_pattern("JO%");
  fp::FlightInfo fi;
  auto c = context();
  ASSERT_TRUE(flight_->Info(c.get(), gt, &fi).ok());
  auto tables = fetch(fi.endpoint(0).ticket().ticket());
  ASSERT_TRUE(tables.status.ok()) << tables.status.error_message();
  EXPECT_EQ(tables.rows, (Rows{{"", "velmardb", "jobs", "TABLE"}}));

  auto plain = query("SELECT Owner, Cpus FROM jobs WHERE Cpus >= 4");
  ASSERT_TRUE(plain.status.ok()) << plain.status.error_message();
  // Of the Cpus values 4, 8 and 1, only the 1 of "cy" fails the test for 4 or more. Numbers are
  // compared here as their decoded text.
  EXPECT_EQ(plain.rows, (Rows{{"ann", "4"}, {"bob", "8"}}));

  // A WHERE followed by ORDER BY and LIMIT is the full parser's, not read as
  // part of the predicate; a quoted word stays inside its predicate.
  auto ordered = query("SELECT Owner FROM jobs WHERE Cpus > 1 ORDER BY Owner LIMIT 2");
  ASSERT_TRUE(ordered.status.ok()) << ordered.status.error_message();
  EXPECT_EQ(ordered.rows, (Rows{{"ann"}, {"bob"}}));
  auto quotedWord = query("SELECT Owner FROM jobs WHERE Owner = 'order by' LIMIT 5");
  ASSERT_TRUE(quotedWord.status.ok()) << quotedWord.status.error_message();
  EXPECT_TRUE(quotedWord.rows.empty());

  auto star = query("SELECT * FROM jobs WHERE Owner = 'cy'");
  ASSERT_TRUE(star.status.ok()) << star.status.error_message();
  ASSERT_EQ(star.rows.size(), 1u);
  EXPECT_EQ(star.schema.back().Name, "_ad");
  // The same stream read by apache-arrow: the typed columns and the tail.
  const std::string path = tmp_.path() + "/star.arrow";
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before ReadArrow opens it.
  std::ofstream(path, std::ios::binary) << star.stream;
  auto read = velmartest::ReadArrow(path);
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_THAT(read.json, HasSubstr("\"cy\""));
  EXPECT_THAT(read.json, HasSubstr("\"_ad\""));
  EXPECT_THAT(read.json, HasSubstr("1"));

  // The code must match exactly, but text need only occur somewhere in the message.
  struct Refusal {
    std::string sql;
    grpc::StatusCode code;
    std::string text;
  };
  // The missing table is asked for with a plain WHERE and with ORDER BY, so that both forms are
  // held to the same code and text.
  const Refusal refusals[] = {
      {"INSERT INTO jobs (Owner) VALUES ('x')", grpc::StatusCode::INVALID_ARGUMENT,
       "this endpoint is read-only and does not run statements that write, define or explain; "},
      {"SELEKT Owner FROM jobs", grpc::StatusCode::INVALID_ARGUMENT, "unsupported SQL: this endpoint accepts"},
      {"SELECT Nope FROM jobs", grpc::StatusCode::INVALID_ARGUMENT, "no such column \"Nope\" in this table"},
      {"SELECT Owner FROM jobs WHERE Cpus > ?", grpc::StatusCode::INVALID_ARGUMENT,
       "only a prepared statement can supply a value for one"},
      {"SELECT Owner FROM nope WHERE Cpus > 1", grpc::StatusCode::NOT_FOUND, "no such table: nope"},
      {"SELECT Owner FROM nope ORDER BY Owner", grpc::StatusCode::NOT_FOUND, "no such table: nope"},
  };
  for (const auto& r : refusals) {
    auto f = query(r.sql);
    EXPECT_EQ(f.status.error_code(), r.code) << r.sql;
    EXPECT_THAT(f.status.error_message(), HasSubstr(r.text)) << r.sql;
  }

  // A prepared statement with one bound row.
  {
    // The exchange has an order to keep: create the statement for its handle, upload a row of
    // parameters under that handle, then run it. The command message holding the handle is used
    // for both the upload and the run.
    fsql::ActionCreatePreparedStatementRequest create;
    create.set_query("SELECT Owner FROM jobs WHERE Cpus > ?");
    fp::Action a;
    a.set_type("CreatePreparedStatement");
    a.set_body(Pack(create).SerializeAsString());
    auto ac = context();
    auto ar = flight_->Stub().DoAction(ac.get(), a);
    fp::Result res;
    std::string body;
    while (ar->Read(&res)) body = res.body();
    ASSERT_TRUE(ar->Finish().ok());
    google::protobuf::Any any;
    fsql::ActionCreatePreparedStatementResult created;
    // The result body is a serialized Any wrapping the typed message, so it is parsed first and
    // then unpacked. UnpackTo fails if the server sent another type.
    ASSERT_TRUE(any.ParseFromString(body) && any.UnpackTo(&created));
    fsql::CommandPreparedStatementQuery cmd;
    cmd.set_prepared_statement_handle(created.prepared_statement_handle());

    // The parameters travel as an Arrow table with a column for each placeholder. Here that is one
    // int64 column and one row holding 3.
    arrowtype::Decision d;
    d.Name = "Cpus_1";
    d.Field = {"Cpus_1", arrowtype::Int64(), true, {}};
    auto enc = arrowtype::NewEncoder({d});
    ASSERT_TRUE(enc->AppendValues({rovel::NewIntValue(3)}).has_value());
    auto schemaMsg = arrowipc::SchemaMessage(enc->Schema());
    auto batchMsg = arrowipc::BatchMessage(enc->Schema(), enc->NewRecord());
    auto pc = context();
    auto up = flight_->Stub().DoPut(pc.get());
    // In a DoPut stream the first message names the target with its descriptor and carries the
    // schema. The batch that follows needs only its header and body.
    fp::FlightData first;
    *first.mutable_flight_descriptor() = CommandDescriptor(cmd);
    first.set_data_header(schemaMsg->Header);
    ASSERT_TRUE(up->Write(first));
    fp::FlightData second;
    second.set_data_header(batchMsg->Header);
    second.set_data_body(batchMsg->Body);
    ASSERT_TRUE(up->Write(second));
    // Closing the sending side tells the server that no more rows will come. Without it, a server
    // waiting for another batch and a client waiting for a reply could block each other until the
    // deadline. The replies are then drained, as Finish expects every message to have been read.
    up->WritesDone();
    fp::PutResult pr;
    while (up->Read(&pr)) {
    }
    auto put = up->Finish();
    ASSERT_TRUE(put.ok()) << put.error_message();
    // The packed command serves as the ticket itself, with no GetFlightInfo call in between. With
    // 3 bound, Cpus > 3 keeps ann (4) and bob (8) and drops cy (1).
    auto bound = fetch(Pack(cmd).SerializeAsString());
    ASSERT_TRUE(bound.status.ok()) << bound.status.error_message();
    EXPECT_EQ(bound.rows, (Rows{{"ann"}, {"bob"}}));
  }

  // The same calls from node's gRPC client, rows read by apache-arrow.
  {
    // The script must exit with 0 even when the server refuses a statement: it reports the refusal
    // in its JSON as "ok":false with the code and message, which the checks below read.
    auto node = [&](const std::string& what, const std::string& arg) {
      auto r = velmartest::RunNode({FLIGHT_CLIENT_JS, FLIGHT_PROTO_DIR, flightAddr_, what, arg},
                                   tmp_.path() + "/node" + std::to_string(nodeRuns_++));
      EXPECT_EQ(r.status, 0) << r.err;
      return r.json;
    };
    EXPECT_THAT(node("tables", "JO%"), HasSubstr(R"("rows":[["","velmardb","jobs","TABLE"]])"));
    const std::string plain = node("query", "SELECT Owner, Cpus FROM jobs WHERE Cpus >= 4");
    EXPECT_THAT(plain, HasSubstr(R"("schema":["Owner","Cpus"])"));
    EXPECT_THAT(plain, HasSubstr(R"(["ann","4"])"));
    EXPECT_THAT(plain, HasSubstr(R"(["bob","8"])"));
    const std::string star = node("query", "SELECT * FROM jobs WHERE Owner = 'cy'");
    EXPECT_THAT(star, HasSubstr(R"("_ad"])"));
    EXPECT_THAT(star, HasSubstr(R"("cy")"));
    const std::string ordered = node("query", "SELECT Owner FROM jobs WHERE Cpus > 1 ORDER BY Owner LIMIT 2");
    EXPECT_THAT(ordered, HasSubstr(R"(["ann"])"));
    EXPECT_THAT(ordered, HasSubstr(R"(["bob"])"));
    // The node client prints gRPC codes as numbers: 5 is NOT_FOUND and, below, 3 is
    // INVALID_ARGUMENT, the same codes as in the refusals table above.
    EXPECT_THAT(node("query", "SELECT Owner FROM nope"), HasSubstr(R"("ok":false,"code":5,)"));
    const std::string refused = node("query", "SELECT Nope FROM jobs");
    EXPECT_THAT(refused, HasSubstr(R"("ok":false,"code":3,"message":"no such column \"Nope\" in this table")"));
  }

  // The SQL information, read by apache-arrow: a dense union of value kinds.
  {
    // No info ids are set, which asks for all of them. The value column is a union, so fetch
    // leaves got.rows empty and the checks go through the saved stream.
    fsql::CommandGetSqlInfo info;
    auto ic = context();
    fp::FlightInfo infoFi;
    ASSERT_TRUE(flight_->Info(ic.get(), info, &infoFi).ok());
    auto got = fetch(infoFi.endpoint(0).ticket().ticket());
    ASSERT_TRUE(got.status.ok()) << got.status.error_message();
    const std::string path = tmp_.path() + "/sqlinfo.arrow";
    std::ofstream(path, std::ios::binary) << got.stream;
    auto read = velmartest::ReadArrow(path);
    ASSERT_EQ(read.status, 0) << read.err;
    // Each entry is an id and its value as the reader prints them. The strings, booleans and
    // numbers among them exercise different members of the union. Only these entries are looked
    // for, so the server may send others.
    for (const char* row : {R"([0,"velmardb"])", R"([2,"18.9.0"])", "[3,true]", "[5,false]", "[8,0]", "[503,1]",
                            R"([504,"\""])"})
      EXPECT_THAT(read.json, HasSubstr(row));
    EXPECT_THAT(read.json, HasSubstr(R"("type":"uint32","nullable":false)"));
  }

  // Tables with their schemas: the schema's bytes read by apache-arrow too.
  {
    fsql::CommandGetTables withSchema;
    withSchema.set_table_name_filter_pattern("jobs");
    // Adds a fifth column to the four seen above: the table's own schema as serialized bytes.
    withSchema.set_include_schema(true);
    auto tc = context();
    fp::FlightInfo tablesFi;
    ASSERT_TRUE(flight_->Info(tc.get(), withSchema, &tablesFi).ok());
    auto got = fetch(tablesFi.endpoint(0).ticket().ticket());
    ASSERT_TRUE(got.status.ok()) << got.status.error_message();
    ASSERT_EQ(got.rows.size(), 1u);
    ASSERT_EQ(got.rows[0].size(), 5u);
    const std::string path = tmp_.path() + "/jobs-schema.arrow";
    // The column holds a schema message with its prefix already in place, so only the end marker
    // is added. The result is a complete stream with a schema and no batches, which an ordinary
    // reader accepts.
    std::ofstream(path, std::ios::binary) << got.rows[0][4] << std::string("\xff\xff\xff\xff\0\0\0\0", 8);
    auto read = velmartest::ReadArrow(path);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_THAT(read.json, HasSubstr(R"("velmardb.table":"jobs")"));
    EXPECT_THAT(read.json, HasSubstr(R"("velmardb.schema_generation":"1")"));
    EXPECT_THAT(read.json, HasSubstr(R"({"name":"Cpus","type":"int64")"));
  }

  // Unanswered Flight calls.
  auto hc = context();
  fp::FlightInfo unused;
  fp::FlightDescriptor other;
  other.set_type(fp::FlightDescriptor::CMD);
  google::protobuf::Any xdbc;
  // Only the type URL is set and the value stays empty, so the server has to refuse the command by
  // its type.
  xdbc.set_type_url("type.googleapis.com/arrow.flight.protocol.sql.CommandGetXdbcTypeInfo");
  other.set_cmd(xdbc.SerializeAsString());
  EXPECT_EQ(flight_->Stub().GetFlightInfo(hc.get(), other, &unused).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(FlightEndToEnd, ClientGoneFreesItsSlotAndTypesSurviveRestart) {
  // With a limit of one stream, a single open reader is enough to make the next query fail.
  ASSERT_NO_FATAL_FAILURE(startWith("VELMARDB_FLIGHT_AUTHENTICATION = NONE\nVELMARDB_FLIGHT_MAX_STREAMS = 1\n"));
  std::vector<std::pair<std::string, std::string>> rows;
  // The result must be too large for the server to send ahead in full. Otherwise the first stream
  // could end after one Read on the client's side, its slot would be free, and the second query
  // would not be refused.
  for (int i = 0; i < 20000; ++i)
    rows.push_back({"k" + std::to_string(i), "N = " + std::to_string(i) + "\nName = \"name" + std::to_string(i) + "\""});
  commit("big", rows);

  // One stream read in part, then abandoned.
  {
    fsql::CommandStatementQuery q;
    q.set_query("SELECT N, Name FROM big");
    fp::FlightInfo fi;
    auto c = context();
    ASSERT_TRUE(flight_->Info(c.get(), q, &fi).ok());
    auto held = context();
    auto r = flight_->Get(held.get(), fi.endpoint(0).ticket().ticket());
    fp::FlightData d;
    // One message proves that the stream has started and holds the slot. The rest is left unread
    // on purpose.
    ASSERT_TRUE(r->Read(&d));
    auto second = query("SELECT N FROM big LIMIT 1");
    EXPECT_EQ(second.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(second.status.error_message(), "too many concurrent Flight streams (limit 1); retry shortly");
    // Plays the part of a client that goes away. Finish then reports the cancelled call, and that
    // status is of no interest here.
    held->TryCancel();
    (void)r->Finish();
  }
  // Declared outside the wait so that a timeout can print the last refusal.
  Fetched after;
  EXPECT_TRUE(velmardb_home::WaitFor(
      [&] {
        // The server notices the cancelled call in its own time, so the query is repeated until
        // the slot is free instead of being expected to succeed at once.
        after = query("SELECT N FROM big LIMIT 3");
        return after.status.ok();
      },
      60s, 50ms))
      << after.status.error_message();
  EXPECT_EQ(after.rows.size(), 3u);

  const std::string types = home_->dbDir() + "/flight-column-types.json";
  ASSERT_TRUE(std::filesystem::exists(types));
  // The text is kept to compare with the file after the restart.
  const std::string before = velmardb_home::ReadText(types);
  EXPECT_THAT(before, HasSubstr("\"big\""));

  // Both clients are tied to the old process. startWith makes new ones, as the restarted server
  // may listen on another port.
  flight_.reset();
  db_.reset();
  ASSERT_EQ(terminate(p_), 0);
  ASSERT_NO_FATAL_FAILURE(startWith("VELMARDB_FLIGHT_AUTHENTICATION = NONE\n"));
  auto again = query("SELECT N, Name FROM big LIMIT 2");
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  ASSERT_EQ(again.schema.size(), 2u);
  // N and Name must come back with the types their values imply, and the file must be the same to
  // the byte, so neither the restart nor the new query changed what was recorded.
  EXPECT_EQ(again.schema[0].Type, "int64");
  EXPECT_EQ(again.schema[1].Type, "utf8");
  EXPECT_EQ(velmardb_home::ReadText(types), before);
}

// Inside the server the executor's sorts draw from the memory budget: past one
// query's share a sort is refused naming the setting, and the next query is
// answered.
TEST_F(FlightEndToEnd, ASortPastTheQueryShareIsRefused) {
  // The Pad values alone take 1000 * 400 = 400,000 bytes, well past the share of 256 KiB, which is
  // 262,144 bytes.
  ASSERT_NO_FATAL_FAILURE(startWith("VELMARDB_FLIGHT_AUTHENTICATION = NONE\nVELMARDB_QUERY_MEMORY = 256KiB\n"));
  std::vector<std::pair<std::string, std::string>> rows;
  const std::string pad(400, 'p');
  for (int i = 0; i < 1000; ++i)
    rows.emplace_back(fmt::format("r{:04}", i), fmt::format("N = {}\nPad = \"{}\"", (i * 7) % 1000, pad));
  // Since 7 and 1000 share no factor, (i * 7) % 1000 gives each N from 0 to 999 once but out of
  // key order: 0, 7, 14 and so on up to 994, then 1. The sort therefore has real work to do.
  commit("wide", rows);
  commit("few", {{"a", "N = 2"}, {"b", "N = 1"}});

  auto refused = query("SELECT N, Pad FROM wide ORDER BY N");
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_THAT(refused.status.error_message(), HasSubstr("sort: holding the rows of wide: "));
  EXPECT_THAT(refused.status.error_message(), HasSubstr("one query's share VELMARDB_QUERY_MEMORY of 256.0 KiB"));

  // The same kind of statement over two tiny rows fits the share, so it is the size that was
  // refused and not ORDER BY.
  auto ok = query("SELECT N FROM few ORDER BY N");
  ASSERT_TRUE(ok.status.ok()) << ok.status.error_message();
  EXPECT_EQ(ok.rows, (Rows{{"1"}, {"2"}}));
}

// SciTokens from an issuer on loopback HTTPS whose certificate the server
// trusts through SSL_CERT_FILE: the refusals carry their codes and texts.
TEST_F(FlightEndToEnd, SciTokenCallers) {
  // Has to exist before the server starts, because its URL goes into the server's settings.
  flightsvc::testing::HttpsIssuer issuer(tmp_.path());
  // The server inherits the environment when it is started, so the variable must be set before
  // startWith.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", issuer.certFile().c_str(), 1), 0);
  // Removes the variable on every way out, a failed ASSERT included, so that it does not leak into
  // later tests of this process.
  struct unsetCert {
    ~unsetCert() { ::unsetenv("SSL_CERT_FILE"); }
  } unset;
  ASSERT_NO_FATAL_FAILURE(startWith("VELMARDB_FLIGHT_AUTHENTICATION = SCITOKEN\n"
                                    "VELMARDB_FLIGHT_SCITOKEN_ISSUERS = " + issuer.url() + "\n"
                                    "DENY_READ = mallory@127.0.0.1/*\n"));
  commit("jobs", {{"j1", "Owner = \"ann\"\nCpus = 4"}});
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A token's claims that should pass: issued 10 s ago and valid for another 10 minutes. Times are
  // whole seconds since the epoch, as JWT claims require. The cases below change one thing each,
  // so a refusal can have only one cause.
  auto claims = [&](const std::string& sub) {
    return nlohmann::json{{"iss", issuer.url()}, {"sub", sub}, {"iat", now - 10}, {"exp", now + 600},
                          {"scope", "velmar:/READ"}};
  };
  auto expired = claims("alice");
  // Still later than the issue time of now - 10, so the token is consistent and merely too old.
  expired["exp"] = now - 1;
  auto noRead = claims("alice");
  noRead["scope"] = "storage.read:/";
  // Here text is the whole message, unlike the substring in the refusals of the first test. It is
  // empty for the accepted token, since an OK status carries no message.
  struct Case {
    const char* name;
    std::string token;
    grpc::StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {"a READ token", issuer.Token(claims("alice")), grpc::StatusCode::OK, ""},
      {"no token", "", grpc::StatusCode::UNAUTHENTICATED, "SCITOKEN: no bearer credential in the request metadata"},
      {"expired", issuer.Token(expired), grpc::StatusCode::UNAUTHENTICATED,
       "SCITOKEN: verifying the SciToken: token has expired"},
      {"no READ scope", issuer.Token(noRead), grpc::StatusCode::PERMISSION_DENIED,
       "the credential's authorization limits [DENY] do not include READ"},
      {"denied by policy", issuer.Token(claims("mallory")), grpc::StatusCode::PERMISSION_DENIED,
       "mallory@127.0.0.1 is not authorized to read"},
  };
  for (const Case& c : cases) {
    fsql::CommandStatementQuery q;
    q.set_query("SELECT Owner FROM jobs");
    auto ctx = context();
    // gRPC metadata keys must be lower case. An empty token sends no header at all, which is the
    // "no token" case.
    if (!c.token.empty()) ctx->AddMetadata("authorization", "Bearer " + c.token);
    fp::FlightInfo fi;
    auto st = flight_->Info(ctx.get(), q, &fi);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), c.text) << c.name;
    // The refused cases end here, as they have no ticket to fetch.
    if (!st.ok()) continue;
    // Metadata belongs to a single call, so the token is sent again with the request for the rows.
    auto rc = context();
    rc->AddMetadata("authorization", "Bearer " + c.token);
    auto r = flight_->Get(rc.get(), fi.endpoint(0).ticket().ticket());
    fp::FlightData d;
    int messages = 0;
    while (r->Read(&d)) ++messages;
    EXPECT_TRUE(r->Finish().ok()) << c.name;
    EXPECT_EQ(messages, 2) << c.name;  // the schema and one batch
  }
}

TEST_F(FlightEndToEnd, UnknownAuthenticationFailsStartup) {
  home_->configure("VELMARDB_FLIGHT_ADDRESS = 127.0.0.1:0\nVELMARDB_FLIGHT_AUTHENTICATION = Kerberos\n");
  // Started directly and not through startWith, which would wait for a connection that this server
  // never offers.
  p_ = home_->start();
  EXPECT_TRUE(velmardb_home::WaitFor([&] { return p_.ended(); }, 60s));
  // The two outputs are joined so that the test does not depend on which of them the message is
  // written to.
  EXPECT_THAT(home_->out() + home_->log(),
              HasSubstr("unknown VELMARDB_FLIGHT_AUTHENTICATION \"Kerberos\" (known: OPTIONAL, SCITOKEN, NONE)"));
}

}  // namespace
