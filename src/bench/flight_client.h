// A small Flight SQL client over a gRPC channel: statements by their SQL,
// other commands by their message, and the stream of one ticket. The row
// count of a batch is read from a verified header, so a peer's bytes are
// never trusted.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Flight.grpc.pb.h"
#include "FlightSql.pb.h"

namespace bench {

namespace fp = arrow::flight::protocol;

// m packed as a protobuf Any, as Flight SQL commands travel.
[[nodiscard]] google::protobuf::Any Pack(const google::protobuf::Message& m);
// A command descriptor carrying cmd.
[[nodiscard]] fp::FlightDescriptor CommandDescriptor(const google::protobuf::Message& cmd);

// The rows of a record batch message's header; -1 for another message or a
// header that does not verify.
[[nodiscard]] int64_t BatchRows(const std::string& header);

class FlightSQLClient {
 public:
  explicit FlightSQLClient(std::shared_ptr<grpc::Channel> channel);

  // The flight of a command (a statement, a catalog call).
  grpc::Status Info(grpc::ClientContext* ctx, const google::protobuf::Message& cmd, fp::FlightInfo* out);
  // The flight of one SQL statement.
  grpc::Status Execute(grpc::ClientContext* ctx, const std::string& sql, fp::FlightInfo* out);
  // The messages of one ticket; the caller reads them and calls Finish.
  std::unique_ptr<grpc::ClientReader<fp::FlightData>> Get(grpc::ClientContext* ctx, const std::string& ticket);

  fp::FlightService::Stub& Stub() { return *stub_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<fp::FlightService::Stub> stub_;
};

}  // namespace bench
