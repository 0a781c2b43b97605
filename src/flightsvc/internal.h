// The pieces of the Flight SQL service shared by its source files: the gRPC
// service object with its shared state, the statement model and the helpers
// the statement, prepared-statement and catalog calls use. Not for use
// outside flightsvc: it pulls in the generated gRPC headers.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Flight.grpc.pb.h"
#include "FlightSql.pb.h"
#include "ansi/lower.h"
#include "arrowipc/stream.h"
#include "arrowtype/encoder.h"
#include "arrowtype/decision.h"
#include "base/error.h"
#include "flightsvc/server.h"
#include "flightsvc/sessions.h"
#include "rovel/collections/colexec/col_batch.h"
#include "flightsvc/status.h"
#include "flightsvc/type_memory.h"

namespace repl {
struct Statement;
}
namespace rovel::dbrpc {
struct ValueColumn;
}
namespace rovel::db {
using Column = collections::Column;
}

namespace flightsvc {

namespace fp = arrow::flight::protocol;
namespace fsql = arrow::flight::protocol::sql;

// A statement of the plain shape.
struct query {
  std::string table;
  std::vector<std::string> cols;  // empty for *
  std::string where;
  int64_t limit = 0;  // 0: none
};

// The plan of one statement.
struct statementPlan {
  arrowtype::ArrowSchema result;
  arrowtype::ArrowSchema params;
  query q;
  std::string fingerprint;
  std::shared_ptr<const repl::Statement> analytic;  // null for the plain shape
  std::vector<arrowtype::Decision> projected;
};

struct tableSchemaResult {
  arrowtype::ArrowSchema schema;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<arrowtype::Decision> decisions;
};

// The detail of a refusal of an analytic statement's shape.
struct unsupportedShape {};
bool isShapeRefusal(const base::Error& err);
// A fault of a statement's text, the client's to mend: err with the status
// INVALID_ARGUMENT unless it carries a code already.
base::Error statementError(const base::Error& err);
// An analytic statement, a shape refusal, or an "unsupported SQL: " parse error.
[[nodiscard]] base::Result<std::shared_ptr<const repl::Statement>> parseAnalytic(std::string_view text);
std::string analyticTable(const repl::Statement& s);

// Views of one value column of rows rows for a column-wise append, into out
// (its lists reused from batch to batch); false where the column must be
// appended row by row (a non-scalar or mistyped exception cell, a kind the
// encoder has no list for).
bool columnValuesOf(const rovel::dbrpc::ValueColumn& col, int64_t rows, arrowtype::ColumnValues& out);

// Scratch lists of one column of the in-process column read, reused from
// batch to batch.
struct localColumn {
  std::vector<bool> valid;
  std::vector<double> reals;
  std::vector<bool> bools;
  std::vector<arrowtype::NullCell> nulls;
};
// One exported column as rows for the encoder; false where it cannot be
// appended whole (mixed kinds, an error or nested cell, a null row holding
// text).
bool columnRowsOfBatch(const rovel::db::Column& col, int64_t rows, localColumn& scratch, arrowtype::ColumnRows& out);

// Values bound to a prepared statement's placeholders.
using BindValues = std::vector<ansi::BindValue>;

// The endpoint sentence the shape refusals end with.
extern const std::string kEndpointSentence;

[[nodiscard]] base::Result<query> parseQuery(std::string_view text);
[[nodiscard]] base::Result<std::vector<arrowtype::Decision>> project(const std::vector<arrowtype::Decision>& decisions,
                                                                     const std::vector<std::string>& cols);
[[nodiscard]] base::Result<std::optional<ansi::Template>> templateFor(const query& q,
                                                                      const std::vector<arrowtype::Decision>& decisions);
[[nodiscard]] base::Result<std::string> constraintFor(const query& q, const BindValues* args,
                                                      const std::vector<arrowtype::Decision>& decisions);
arrowtype::ArrowSchema paramSchema(const std::optional<ansi::Template>& t,
                                   const std::vector<arrowtype::Decision>& decisions);
arrowtype::ArrowSchema schemaOf(const std::vector<arrowtype::Decision>& decisions);
// The table schema's metadata: generation, fingerprint of every decision, table name.
std::vector<std::pair<std::string, std::string>> tableSchemaMetadata(const std::vector<arrowtype::Decision>& decisions,
                                                                     const std::string& table, int64_t generation);
// (fingerprint, query text) of a ticket handle; both empty for a marked
// handle without the fingerprint's end.
std::pair<std::string, std::string> parsePinnedHandle(std::string_view handle);
std::string pinnedHandle(std::string_view fingerprint, std::string_view text);
[[nodiscard]] base::Status checkPin(const std::string& fingerprint, const std::vector<arrowtype::Decision>& decisions);
// Whether name matches a LIKE pattern ("%" any run, "_" one character, no
// escape), without regard to case.
bool likeMatch(std::string_view pattern, std::string_view name);

// The serialized schema as Flight carries it in FlightInfo and SchemaResult:
// an encapsulated IPC message.
[[nodiscard]] base::Result<std::string> serializedSchema(
    const arrowtype::ArrowSchema& schema, const std::vector<std::pair<std::string, std::string>>& metadata = {});
std::string framedSchema(const arrowipc::Message& m);
// The FlightInfo of a command answered from this service: the schema, the
// descriptor echoed, one endpoint whose ticket is the command, sizes unknown.
fp::FlightInfo commandInfo(std::string schema, const fp::FlightDescriptor& desc);

// Schemas of derived tables, by (name as given, private flag).
class schemaCache {
 public:
  explicit schemaCache(std::chrono::seconds ttl) : ttl_(ttl) {}
  std::optional<tableSchemaResult> get(const std::string& table, bool priv);
  void put(const std::string& table, bool priv, tableSchemaResult r);
  // Drops both entries of a table (a batch contradicted its schema).
  void drop(const std::string& table);
  size_t size() const;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

 private:
  struct entry {
    tableSchemaResult r;
    std::chrono::steady_clock::time_point at;
  };
  const std::chrono::seconds ttl_;
  mutable std::mutex mu_;  // guards ent_
  std::map<std::pair<std::string, bool>, entry> ent_;
};
inline constexpr size_t kSchemaCacheMax = 64;

// Concurrent result streams; admission never waits.
class streamSlots {
 public:
  explicit streamSlots(int64_t n) : cap_(n) {}
  // A held slot; its release frees it once.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(streamSlots* s) : s_(s) {}
    Slot(Slot&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      release();
      s_ = std::exchange(o.s_, nullptr);
      return *this;
    }
    ~Slot() { release(); }
    void release() {
      if (s_) s_->used_.fetch_sub(1);
      s_ = nullptr;
    }

   private:
    streamSlots* s_ = nullptr;
  };
  // Without slots (capacity 0 or less) always granted.
  [[nodiscard]] base::Result<Slot> acquire();
  int64_t inUse() const { return used_.load(); }

 private:
  const int64_t cap_;
  std::atomic<int64_t> used_{0};
};

// Prepared statements by handle, for their creators.
class prepared {
 public:
  struct stmt {
    std::string query;
    std::string owner;
    std::chrono::steady_clock::time_point created;
    std::optional<BindValues> bound;
    std::string fp;
    std::string quota;
  };
  // max: all owners together; perOwner: one quota key's share (0: none).
  prepared(size_t max, std::chrono::seconds ttl, size_t perOwner = 0) : max_(max), perOwner_(perOwner), ttl_(ttl) {}
  // quota is what the per-owner cap counts by: the owner, or for an
  // anonymous caller its address, so that one caller cannot fill the registry.
  [[nodiscard]] base::Result<std::string> add(const std::string& query, const std::string& owner,
                                              const std::string& fp, const std::string& quota = {});
  [[nodiscard]] base::Result<stmt> get(const std::string& handle, const std::string& owner);
  [[nodiscard]] base::Status bind(const std::string& handle, const std::string& owner, BindValues vals);
  void repin(const std::string& handle, const std::string& owner, const std::string& fp);
  [[nodiscard]] base::Status remove(const std::string& handle, const std::string& owner);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

 private:
  void expireLocked();
  const size_t max_;
  const size_t perOwner_;
  const std::chrono::seconds ttl_;
  std::mutex mu_;  // guards byKey_
  std::map<std::string, stmt> byKey_;
};

// Parameter bytes held by the uploads in progress, all calls together.
class uploadMemory {
 public:
  explicit uploadMemory(int64_t cap) : cap_(cap) {}
  // The bytes one call holds; returned when it ends.
  class Held {
   public:
    explicit Held(uploadMemory& m) : m_(m) {}
    ~Held() { m_.held_.fetch_sub(n_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Takes n more bytes; false (taking none) when that passes the cap.
    bool take(int64_t n);
    int64_t bytes() const { return n_; }

   private:
    uploadMemory& m_;
    int64_t n_ = 0;
  };
  int64_t cap() const { return cap_; }
  int64_t held() const { return held_.load(); }

 private:
  const int64_t cap_;  // 0 or less: no cap
  std::atomic<int64_t> held_{0};
};

// Cancels a call whose peer makes no progress: armed around each blocking
// read or write, it cancels the call when one lasts past the limit.
class stallGuard {
 public:
  stallGuard(grpc::ServerContext* ctx, std::chrono::seconds limit) : ctx_(ctx), limit_(limit) {}
  // Runs step (a blocking read or write) under the guard.
  bool run(const std::function<bool()>& step);
  bool stalled() const { return stalled_->load(); }

 private:
  grpc::ServerContext* ctx_;
  std::chrono::seconds limit_;
  std::shared_ptr<std::atomic<bool>> stalled_ = std::make_shared<std::atomic<bool>>(false);
};

// A client-supplied name cut to a length fit for an error message.
std::string shortName(std::string_view name);
// Type URLs and action names longer than this are refused unread.
inline constexpr size_t kMaxCommandName = 256;

// Hands one IPC message to the client; false once the client is gone.
using SendFn = std::function<bool(const arrowipc::Message&)>;

CallInfo callInfo(const grpc::ServerContext* ctx);
grpc::Status toStatus(const base::Error& err);

class ServerImpl final : public fp::FlightService::Service {
 public:
  ServerImpl(std::shared_ptr<Sessions> sessions, ServerSettings settings);

  grpc::Status Handshake(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<fp::HandshakeResponse, fp::HandshakeRequest>* stream) override;
  grpc::Status ListFlights(grpc::ServerContext* ctx, const fp::Criteria* req,
                           grpc::ServerWriter<fp::FlightInfo>* writer) override;
  grpc::Status GetFlightInfo(grpc::ServerContext* ctx, const fp::FlightDescriptor* req, fp::FlightInfo* out) override;
  grpc::Status PollFlightInfo(grpc::ServerContext* ctx, const fp::FlightDescriptor* req, fp::PollInfo* out) override;
  grpc::Status GetSchema(grpc::ServerContext* ctx, const fp::FlightDescriptor* req, fp::SchemaResult* out) override;
  grpc::Status DoGet(grpc::ServerContext* ctx, const fp::Ticket* req, grpc::ServerWriter<fp::FlightData>* w) override;
  grpc::Status DoPut(grpc::ServerContext* ctx,
                     grpc::ServerReaderWriter<fp::PutResult, fp::FlightData>* stream) override;
  grpc::Status DoExchange(grpc::ServerContext* ctx,
                          grpc::ServerReaderWriter<fp::FlightData, fp::FlightData>* stream) override;
  grpc::Status DoAction(grpc::ServerContext* ctx, const fp::Action* req, grpc::ServerWriter<fp::Result>* w) override;
  grpc::Status ListActions(grpc::ServerContext* ctx, const fp::Empty* req,
                           grpc::ServerWriter<fp::ActionType>* w) override;

  // Statements.
  [[nodiscard]] base::Result<statementPlan> planStatement(const CallInfo& call, std::string_view text);
  [[nodiscard]] base::Result<statementPlan> planAnalytic(const CallInfo& call,
                                                         std::shared_ptr<const repl::Statement> st);
  // cancelled: the call's own test, polled while the statement runs; a true
  // answer ends the statement's protocol calls.
  [[nodiscard]] base::Status runAnalytic(Session& s, const std::string& text, arrowtype::Encoder& enc,
                                         const std::vector<arrowtype::Decision>& decisions,
                                         const std::function<bool()>& cancelled);
  [[nodiscard]] base::Result<tableSchemaResult> tableSchema(const CallInfo& call, const std::string& table);
  [[nodiscard]] base::Result<tableSchemaResult> tableSchemaWith(Session& s, const std::string& table);
  [[nodiscard]] base::Result<fp::FlightInfo> flightInfoStatement(const CallInfo& call, const std::string& text,
                                                                 const fp::FlightDescriptor& desc);
  // Streams the statement's rows: the schema message, then its batches.
  [[nodiscard]] base::Status doGetQuery(const CallInfo& call, const std::function<bool()>& cancelled,
                                        const std::string& text, const BindValues* args, const std::string& pin,
                                        const SendFn& send);

  // Catalog calls.
  [[nodiscard]] base::Result<fp::FlightInfo> catalogInfo(const CallInfo& call, const google::protobuf::Any& cmd,
                                                         const fp::FlightDescriptor& desc);
  [[nodiscard]] base::Status doGetCatalog(const CallInfo& call, const google::protobuf::Any& cmd, const SendFn& send);
  static bool isCatalogCommand(const google::protobuf::Any& cmd);

  // SQL information (server name and version, read-only, identifier rules).
  static std::string sqlInfoSchema();
  [[nodiscard]] base::Status doGetSqlInfo(const fsql::CommandGetSqlInfo& cmd, const SendFn& send);

  // Prepared statements.
  [[nodiscard]] base::Result<fsql::ActionCreatePreparedStatementResult> createPrepared(const CallInfo& call,
                                                                                       const std::string& text);
  // The per-owner quota key of a caller: its identity, or its address when anonymous.
  static std::string quotaKey(const CallInfo& call, const std::string& who);
  [[nodiscard]] base::Status closePrepared(const CallInfo& call, const std::string& handle);
  [[nodiscard]] base::Result<statementPlan> replanPrepared(const CallInfo& call, const std::string& handle);
  [[nodiscard]] base::Status doGetPrepared(const CallInfo& call, const std::function<bool()>& cancelled,
                                           const std::string& handle, const SendFn& send);
  [[nodiscard]] base::Status putPrepared(const CallInfo& call, const std::string& handle,
                                         const std::vector<std::string>& headers,
                                         const std::vector<std::string>& bodies);

  int64_t sampleMax() const { return settings_.SampleMax > 0 ? settings_.SampleMax : 10000; }
  schemaCache* schemas() { return schemas_.get(); }
  TypeMemory& types() { return *types_; }
  streamSlots& slots() { return slots_; }
  prepared& prep() { return prep_; }
  uploadMemory& uploads() { return uploads_; }
  const ServerSettings& settings() const { return settings_; }
  Sessions& sessions() { return *sessions_; }

 private:
  std::shared_ptr<Sessions> sessions_;
  ServerSettings settings_;
  std::unique_ptr<schemaCache> schemas_;
  std::unique_ptr<TypeMemory> types_;
  streamSlots slots_;
  prepared prep_;
  uploadMemory uploads_;
};

}  // namespace flightsvc
