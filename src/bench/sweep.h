// The benchmark client's sweep: every transport over every result size, each
// cell timed with all connections reading at once, after a probe of the
// table's readiness. Bytes are counted where the client receives them, at its
// sockets, so that every transport is measured alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bench/escape.h"
#include "bench/flight_client.h"
#include "bench/report.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/transport.h"
#include "tolvan/stream/net.h"

namespace bench {

// One benchmark connection.
struct Conn {
  std::shared_ptr<rovel::dbrpc::Client> Client;  // none for a Flight-only connection
  std::shared_ptr<FlightSQLClient> Flight;       // none without a Flight address
  std::function<void()> Close;
  std::function<int64_t()> Bytes;  // bytes received so far; empty when not counted
};

using Dial = std::function<base::Result<Conn>(const base::ContextPtr&)>;

// A socket whose reads add to a shared counter; writes pass through uncounted.
class CountingConn final : public rovel::dbrpc::ByteStream {
 public:
  CountingConn(std::shared_ptr<tolvan::stream::NetConn> conn, std::shared_ptr<std::atomic<int64_t>> counter)
      : conn_(std::move(conn)), counter_(std::move(counter)) {}

  base::Status ReadFull(char* buf, size_t n) override;
  // Up to n bytes as they arrive.
  base::Result<size_t> ReadSome(char* buf, size_t n);
  base::Status WriteAll(const char* buf, size_t n) override;
  base::Status Close() override { return conn_->Close(); }
  size_t Buffered() const override { return conn_->Buffered(); }
  tolvan::stream::NetConn& Raw() { return *conn_; }

 private:
  std::shared_ptr<tolvan::stream::NetConn> conn_;
  std::shared_ptr<std::atomic<int64_t>> counter_;
};

// conn wrapped, and a function that reads its counter.
[[nodiscard]] std::pair<std::shared_ptr<CountingConn>, std::function<int64_t()>> NewCountingConn(
    std::shared_ptr<tolvan::stream::NetConn> conn);

// A Flight SQL client for address over plaintext gRPC whose bytes received
// are counted; the Conn has no protocol client.
[[nodiscard]] base::Result<Conn> DialFlight(const std::string& address);

// The counters of a projected read with reference chasing, its rows
// discarded; unmeasured when the server reports no visited record.
[[nodiscard]] base::Result<Escape> MeasureEscape(const base::ContextPtr& ctx,
                                                 const std::shared_ptr<rovel::dbrpc::Client>& client,
                                                 const std::string& table, const std::string& constraint,
                                                 int64_t limit, const std::vector<std::string>& projection);

// The table's readiness with its warnings.
[[nodiscard]] base::Result<Readiness> Probe(const base::ContextPtr& ctx,
                                            const std::shared_ptr<rovel::dbrpc::Client>& client,
                                            const std::string& table, const std::string& constraint,
                                            const std::vector<std::string>& projection);

// Dials spec.Concurrency connections, probes, and sweeps.
[[nodiscard]] base::Result<Report> Run(const base::ContextPtr& ctx, const Dial& dial, Spec spec);

}  // namespace bench

namespace bench {

// The benchmark client's connection: a protocol client over a counted TCP
// connection to addr (no security handshake: a benchmark server's anonymous
// listener), and with a Flight address also a Flight SQL client; Bytes is
// the sum of both counters.
[[nodiscard]] base::Result<Conn> DialClient(const base::ContextPtr& ctx, const std::string& addr,
                                            const std::string& flightAddr);

}  // namespace bench
