/*
 * Dials the benchmark connections, probes the table and times one cell per transport and limit.
 * Run fills in the spec's defaults, dials one connection after another, probes over the first and
 * passes them all to runCell. That does one untimed read, then starts a thread per connection that
 * repeats readOnce, which picks the read call for the transport and leaves Arrow to arrowRead.
 * Bytes come from CountingConn; for gRPC, DialFlight puts a Relay between the channel and the
 * counted socket. A failed dial ends the run, while a failed read is kept in its cell's sample.
 */
#include "bench/sweep.h"

#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/value_batch_client.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "rovel/dbrpc/server/diag_client.h"
#include "rovel/dbrpc/server/explain_client.h"

namespace bench {

namespace dbrpc = rovel::dbrpc;
using tolvan::stream::NetConn;

// Counts n bytes when the whole read succeeded and nothing when it failed. Relaxed order is
// enough: the counter is a plain total and publishes no other data.
base::Status CountingConn::ReadFull(char* buf, size_t n) {
  auto st = conn_->ReadFull(buf, n);
  if (st) counter_->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  return st;
}

base::Result<size_t> CountingConn::ReadSome(char* buf, size_t n) {
  auto r = conn_->ReadSome(buf, n);
  if (r) counter_->fetch_add(static_cast<int64_t>(*r), std::memory_order_relaxed);
  return r;
}

// Write's result is reduced to success or its error, as the stream interface asks for a status.
base::Status CountingConn::WriteAll(const char* buf, size_t n) {
  auto r = conn_->Write(buf, n);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::pair<std::shared_ptr<CountingConn>, std::function<int64_t()>> NewCountingConn(
    std::shared_ptr<NetConn> conn) {
  // The connection and the returned function share the counter, so the function stays usable after
  // the connection is gone.
  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  auto c = std::make_shared<CountingConn>(std::move(conn), counter);
  return {c, [counter] { return counter->load(std::memory_order_relaxed); }};
}

namespace {

// The time-out of a dial without a limit of its own: the system's connect
// time-out ends it first.
constexpr std::chrono::milliseconds kNoDialLimit = std::chrono::hours(24 * 365);

// gRPC speaks over one end of a socket pair; two pumps carry its bytes to and
// from the counted TCP connection. Either side ending ends both.
class Relay {
 public:
  // Starts both pumps in the body, when all members are constructed, because the threads use them
  // at once.
  Relay(std::shared_ptr<CountingConn> remote, std::shared_ptr<NetConn> local)
      : remote_(std::move(remote)), local_(std::move(local)) {
    down_ = std::thread([this] {
      char buf[64 * 1024];
      for (;;) {
        // Takes whatever has arrived instead of waiting for a full buffer; gRPC would stall if a
        // small message were held back. The counter grows here, before gRPC has seen the bytes.
        auto n = remote_->ReadSome(buf, sizeof buf);
        if (!n || !local_->Write(buf, *n)) break;
      }
      // Closing both sockets makes the other pump's next read or write fail, so it leaves its loop
      // too.
      stop();
    });
    up_ = std::thread([this] {
      char buf[64 * 1024];
      for (;;) {
        auto n = local_->ReadSome(buf, sizeof buf);
        if (!n || !remote_->WriteAll(buf, *n)) break;
      }
      stop();
    });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() { Close(); }

  // Stops the pumps and waits for them. The owner's Close and the destructor may both come here;
  // the lock and the joinable checks let a later call find nothing left to join.
  void Close() {
    stop();
    std::lock_guard l(joinMu_);
    if (down_.joinable()) down_.join();
    if (up_.joinable()) up_.join();
  }

 private:
  // The pumps call this themselves, so it must not join: a thread cannot wait for its own end.
  void stop() {
    (void)remote_->Close();
    (void)local_->Close();
  }

  std::shared_ptr<CountingConn> remote_;
  std::shared_ptr<NetConn> local_;
  std::mutex joinMu_;
  std::thread down_, up_;
};

}  // namespace

// Connects, makes the socket pair, starts the relay on one end and gives the other to gRPC.
// Failures before the channel exists are returned with the address in front.
base::Result<Conn> DialFlight(const std::string& address) {
  auto fail = [&](const base::Error& e) {
    return std::unexpected(base::Error::Wrap(fmt::format("dialing flight sql at {}", address), e));
  };
  auto tcp = tolvan::stream::Dial(base::Context::Background(), address, kNoDialLimit);
  if (!tcp) return fail(tcp.error());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail(base::Errorf("socketpair: {}", std::strerror(errno)));
  auto [counted, bytes] = NewCountingConn(std::shared_ptr<NetConn>(std::move(*tcp)));
  auto relay = std::make_shared<Relay>(counted, std::make_shared<NetConn>(fds[0]));
  // The channel owns fds[1] from here on.
  auto channel = grpc::CreateInsecureChannelFromFd(address, fds[1]);
  Conn c;
  c.Flight = std::make_shared<FlightSQLClient>(std::move(channel));
  // The closure shares ownership of the relay, which keeps the pumps alive as long as the
  // connection's Close exists. Dropping the last copy also stops them, through the destructor.
  c.Close = [relay] { relay->Close(); };
  c.Bytes = bytes;
  return c;
}

base::Result<Conn> DialClient(const base::ContextPtr& ctx, const std::string& addr, const std::string& flightAddr) {
  auto tcp = tolvan::stream::Dial(ctx, addr, kNoDialLimit);
  if (!tcp) return std::unexpected(base::Error::Wrap(fmt::format("dialing dbrpc at {}", addr), tcp.error()));
  auto [counted, bytes] = NewCountingConn(std::shared_ptr<NetConn>(std::move(*tcp)));
  std::shared_ptr<dbrpc::Client> client = dbrpc::Client::NewClient(dbrpc::NewStreamConn(counted));
  Conn c;
  c.Client = client;
  // With no Flight address the single TCP counter is the whole measure and Flight stays null.
  if (flightAddr.empty()) {
    c.Close = [client] { (void)client->Close(); };
    c.Bytes = bytes;
    return c;
  }
  auto flight = DialFlight(flightAddr);
  // The protocol client is already connected at this point and is closed so that the failed dial
  // does not leave it open.
  if (!flight) {
    (void)client->Close();
    return std::unexpected(flight.error());
  }
  c.Flight = flight->Flight;
  // The copied Close keeps the relay alive after the local flight result is destroyed.
  c.Close = [client, closeFlight = flight->Close] {
    closeFlight();
    (void)client->Close();
  };
  c.Bytes = [bytes, flightBytes = flight->Bytes] { return bytes() + flightBytes(); };
  return c;
}

// Runs the read for its statistics alone. The limit is forced into the protocol's 32-bit range: -1
// becomes 0, and 5000000000 becomes 2147483647.
base::Result<Escape> MeasureEscape(const base::ContextPtr& ctx, const std::shared_ptr<dbrpc::Client>& client,
                                   const std::string& table, const std::string& constraint, int64_t limit,
                                   const std::vector<std::string>& projection) {
  rovel::collections::ScanStats stats;
  auto st = dbrpc::QueryRawProjectRefsStreamStats(
      client, ctx, table, constraint, static_cast<int32_t>(std::clamp<int64_t>(limit, 0, INT32_MAX)),
      [](std::string_view) { return true; }, projection, &stats);
  if (!st) return std::unexpected(base::Error::Wrap(fmt::format("sampling {}", base::Quote(table)), st.error()));
  return Escape::FromStats(stats);
}

// Only a failed diagnostics call fails the probe. The plan and the escape sample are extras: when
// one of them fails, its field keeps its default.
base::Result<Readiness> Probe(const base::ContextPtr& ctx, const std::shared_ptr<dbrpc::Client>& client,
                              const std::string& table, const std::string& constraint,
                              const std::vector<std::string>& projection) {
  auto d = dbrpc::DiagnosticsBasicTable(client, ctx, table);
  if (!d)
    return std::unexpected(base::Error::Wrap(fmt::format("diagnostics for {}", base::Quote(table)), d.error()));
  Readiness r;
  r.Table = table;
  r.Records = d->Stats.Ads;
  r.ValueIndexes = d->ValueIndexes;
  r.CategoricalIndexes = d->CategoricalIndexes;
  r.Columnar = d->SchemaScan.Enabled;
  r.SealedSegments = d->SchemaScan.SealedSegments;
  r.CoveredSegments = d->SchemaScan.CoveredSegments;
  r.Encrypted = d->EncryptionEnabled;
  if (auto e = dbrpc::ExplainTable(client, ctx, table, constraint)) r.Plan = e->Plan;
  // Without a projection there is nothing to sample and Escape stays unmeasured. Otherwise the
  // sample is capped at 5000.
  if (!projection.empty())
    if (auto e = MeasureEscape(ctx, client, table, constraint, 5000, projection)) r.Escape = *e;
  // Must come last, since the warnings are derived from the fields filled above.
  r.Warnings = ReadinessWarnings(r, constraint);
  return r;
}

namespace {

// The outcome of one read. Payload is the size of the rows handed to the row callback; the value
// batches and Arrow reads leave it at 0.
struct ReadResult {
  int64_t Rows = 0;
  int64_t Payload = 0;
  base::Status Status;
};

// Keeps the message and drops the gRPC status code.
base::Error grpcError(const grpc::Status& s) { return base::Error::New(s.error_message()); }

// Turns the spec into SQL, asks for the query's endpoint, then streams the result and counts its
// rows. ClusterId and Owner from jobs with limit 10 become "SELECT ClusterId, Owner FROM jobs
// LIMIT 10"; an empty projection becomes "*".
ReadResult arrowRead(const Conn& c, int64_t limit, const Spec& spec) {
  ReadResult out;
  if (!c.Flight) {
    out.Status = std::unexpected(base::Error::New("no Flight SQL endpoint for this connection"));
    return out;
  }
  std::string sql = fmt::format("SELECT {} FROM {}",
                                spec.Projection.empty() ? std::string("*") : fmt::format("{}", fmt::join(spec.Projection, ", ")),
                                spec.Table);
  // An explicit SQL condition wins. Without one, only an empty constraint or "true", in any case
  // and with spaces around it, may go on without a WHERE clause.
  if (!spec.SQLWhere.empty()) {
    sql += " WHERE " + spec.SQLWhere;
  } else if (const std::string k = base::AsciiLower(base::TrimSpace(spec.Constraint)); !k.empty() && k != "true") {
    out.Status = std::unexpected(base::Errorf(
        "the other arms filter with the Rovel constraint {}, which is not SQL; set Spec.SQLWhere to the equivalent "
        "so this arm asks the same question, or the comparison would be between an unfiltered Arrow read and a "
        "filtered one",
        base::Quote(spec.Constraint)));
    return out;
  }
  if (limit > 0) sql += fmt::format(" LIMIT {}", limit);

  fp::FlightInfo info;
  {
    // Scoped to this call, because a client context cannot be reused for the fetch below.
    grpc::ClientContext ctx;
    if (auto s = c.Flight->Execute(&ctx, sql, &info); !s.ok()) {
      out.Status = std::unexpected(base::Error::Wrap(fmt::format("executing {}", base::Quote(sql)), grpcError(s)));
      return out;
    }
  }
  if (info.endpoint_size() == 0) {
    out.Status = std::unexpected(base::Errorf("query {} returned no endpoint", base::Quote(sql)));
    return out;
  }
  grpc::ClientContext ctx;
  auto reader = c.Flight->Get(&ctx, info.endpoint(0).ticket().ticket());
  fp::FlightData d;
  // BatchRows gives a negative number for a header that holds no record batch, such as the
  // schema's, so those messages are left out of the sum.
  while (reader->Read(&d))
    if (const int64_t n = BatchRows(d.data_header()); n > 0) out.Rows += n;
  // The read loop ends the same way on success and on failure; only Finish tells them apart. Rows
  // counted until then stay in the result.
  if (auto s = reader->Finish(); !s.ok())
    out.Status = std::unexpected(base::Error::Wrap(fmt::format("fetching {}", base::Quote(sql)), grpcError(s)));
  return out;
}

// Does one complete read over one connection and reports any failure in the result's Status.
ReadResult readOnce(const base::ContextPtr& ctx, const Conn& c, const Transport& t, int64_t limit,
                    const Spec& spec) {
  if (t == kArrowFlightSQL) return arrowRead(c, limit, spec);
  ReadResult out;
  if (!c.Client) {
    out.Status = std::unexpected(base::Error::New("no dbrpc client for this connection"));
    return out;
  }
  // The same clamping as in MeasureEscape; 0 asks for the whole result.
  const auto lim = static_cast<int32_t>(std::clamp<int64_t>(limit, 0, INT32_MAX));
  auto row = [&out](std::string_view r) {
    ++out.Rows;
    out.Payload += static_cast<int64_t>(r.size());
    return true;
  };
  const auto& cl = c.Client;
  if (t == kTextWhole) {
    out.Status = dbrpc::QueryRawProjectStream(cl, ctx, spec.Table, spec.Constraint, lim, row, {});
  } else if (t == kTextProjected) {
    out.Status = dbrpc::QueryRawProjectRefsStream(cl, ctx, spec.Table, spec.Constraint, lim, row, spec.Projection);
  } else if (t == kWire) {
    out.Status = dbrpc::QueryRawWireStream(cl, ctx, spec.Table, spec.Constraint, lim, false, spec.Projection, row);
  } else if (t == kWireRefs) {
    out.Status = dbrpc::QueryRawWireRefsStream(cl, ctx, spec.Table, spec.Constraint, lim, false, spec.Projection, row);
  } else if (t == kValues) {
    // Values arrive in batches, so the row count is taken from each batch and not by counting
    // callbacks.
    out.Status = dbrpc::QueryValuesStream(cl, ctx, spec.Table, spec.Constraint, lim, false, spec.Projection,
                                          [&out](const dbrpc::ValueBatch& b) {
                                            out.Rows += b.Rows;
                                            return true;
                                          });
  } else {
    // A mistyped transport fails its own cells and leaves the rest of the sweep running.
    out.Status = std::unexpected(base::Errorf("unknown transport {}", base::Quote(t)));
  }
  return out;
}

// Measures one transport at one limit. conns must not be empty, which Run ensures.
Sample runCell(const base::ContextPtr& ctx, const std::vector<Conn>& conns, const Transport& t, int64_t limit,
               const Spec& spec) {
  Sample s;
  s.Transport = t;
  s.Limit = limit;
  s.Concurrency = static_cast<int64_t>(conns.size());
  // The warm-up uses the first connection and stays outside both the time and the byte counts. If
  // it fails, the cell ends here with no rows and no threads started.
  if (auto warm = readOnce(ctx, conns[0], t, limit, spec); !warm.Status) {
    s.Err = warm.Status.error();
    s.Note = NoteFor(s.Err);
    return s;
  }
  std::mutex mu;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> tasks;
  tasks.reserve(conns.size());
  // The thread refers to the vector's own element, so conns must stay unchanged until the join.
  for (const Conn& c : conns)
    tasks.emplace_back([&, &c = c] {
      // The counter runs over the connection's whole life, so the cell's share is a difference:
      // 1000 before and 1600 after make 600.
      const int64_t before = c.Bytes ? c.Bytes() : 0;
      int64_t rows = 0, payload = 0;
      std::optional<base::Error> err;
      // Stops at the first failed read; the rows of the reads before it still count.
      for (int64_t i = 0; i < spec.Iterations; ++i) {
        auto r = readOnce(ctx, c, t, limit, spec);
        if (!r.Status) {
          err = r.Status.error();
          break;
        }
        rows += r.Rows;
        payload += r.Payload;
      }
      const int64_t bytes = c.Bytes ? c.Bytes() - before : payload;
      // Each thread adds its totals once, after its reads, so the lock costs nothing during them.
      // The first thread to report an error sets the sample's.
      std::lock_guard l(mu);
      s.Rows += rows;
      s.Bytes += bytes;
      if (err && !s.Err) s.Err = err;
    });
  // After the joins no thread touches the sample any more, so it can be finished without the lock.
  for (auto& th : tasks) th.join();
  s.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return s;
}

}  // namespace

base::Result<Report> Run(const base::ContextPtr& ctx, const Dial& dial, Spec spec) {
  // Zero and negative values become 1. This also guarantees that conns[0] exists below.
  spec.Concurrency = std::max<int64_t>(spec.Concurrency, 1);
  spec.Iterations = std::max<int64_t>(spec.Iterations, 1);
  if (spec.Limits.empty()) spec.Limits = {0};
  if (spec.Transports.empty()) spec.Transports = DefaultTransports;

  std::vector<Conn> conns;
  // Closes the connections on every way out, including a dial that fails halfway. It is declared
  // after conns and so is destroyed first, while the vector still exists.
  struct closer {
    std::vector<Conn>& conns;
    ~closer() {
      for (auto& c : conns)
        if (c.Close) c.Close();
    }
  } closeAll{conns};
  for (int64_t i = 0; i < spec.Concurrency; ++i) {
    auto c = dial(ctx);
    // Clients are numbered from 0: when the second dial fails, the message names client 1.
    if (!c) return std::unexpected(base::Error::Wrap(fmt::format("dialing client {}", i), c.error()));
    conns.push_back(std::move(*c));
  }

  Report rep;
  // The report holds the spec with its defaults filled in, so it shows what was really run.
  rep.Spec = spec;
  base::Result<Readiness> ready =
      conns[0].Client ? Probe(ctx, conns[0].Client, spec.Table, spec.Constraint, spec.Projection)
                      : std::unexpected(base::Error::New("no dbrpc client for this connection"));
  // A failed probe does not stop the sweep; its error becomes the one readiness warning.
  if (ready) {
    rep.Readiness = std::move(*ready);
  } else {
    rep.Readiness.Table = spec.Table;
    rep.Readiness.Warnings = {"readiness unavailable: " + ready.error().message()};
  }
  for (const auto& t : spec.Transports)
    for (int64_t limit : spec.Limits) rep.Samples.push_back(runCell(ctx, conns, t, limit, spec));
  return rep;
}

}  // namespace bench
