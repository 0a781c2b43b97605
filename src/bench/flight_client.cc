#include "bench/flight_client.h"

#include <flatbuffers/flatbuffers.h>

namespace bench {

namespace {
constexpr flatbuffers::voffset_t slot(int i) { return static_cast<flatbuffers::voffset_t>(4 + 2 * i); }
constexpr uint8_t kRecordBatch = 3;
}  // namespace

google::protobuf::Any Pack(const google::protobuf::Message& m) {
  google::protobuf::Any a;
  a.PackFrom(m);
  return a;
}

fp::FlightDescriptor CommandDescriptor(const google::protobuf::Message& cmd) {
  fp::FlightDescriptor d;
  d.set_type(fp::FlightDescriptor::CMD);
  d.set_cmd(Pack(cmd).SerializeAsString());
  return d;
}

int64_t BatchRows(const std::string& header) {
  // An aligned copy: flatbuffers reads scalars in place.
  std::string h = header;
  const auto* p = reinterpret_cast<const uint8_t*>(h.data());
  flatbuffers::Verifier v(p, h.size());
  if (h.size() < sizeof(flatbuffers::uoffset_t) || v.VerifyOffset(0) == 0) return -1;
  const auto* m = flatbuffers::GetRoot<flatbuffers::Table>(p);
  if (!m->VerifyTableStart(v) || !m->VerifyField<uint8_t>(v, slot(1), 1) || !m->VerifyOffset(v, slot(2)))
    return -1;
  if (m->GetField<uint8_t>(slot(1), 0) != kRecordBatch) return -1;
  const auto* b = m->GetPointer<const flatbuffers::Table*>(slot(2));
  if (b == nullptr || !b->VerifyTableStart(v) || !b->VerifyField<int64_t>(v, slot(0), 8)) return -1;
  return b->GetField<int64_t>(slot(0), 0);
}

FlightSQLClient::FlightSQLClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(fp::FlightService::NewStub(channel_)) {}

grpc::Status FlightSQLClient::Info(grpc::ClientContext* ctx, const google::protobuf::Message& cmd,
                                   fp::FlightInfo* out) {
  return stub_->GetFlightInfo(ctx, CommandDescriptor(cmd), out);
}

grpc::Status FlightSQLClient::Execute(grpc::ClientContext* ctx, const std::string& sql, fp::FlightInfo* out) {
  arrow::flight::protocol::sql::CommandStatementQuery q;
  q.set_query(sql);
  return Info(ctx, q, out);
}

std::unique_ptr<grpc::ClientReader<fp::FlightData>> FlightSQLClient::Get(grpc::ClientContext* ctx,
                                                                         const std::string& ticket) {
  fp::Ticket t;
  t.set_ticket(ticket);
  return stub_->DoGet(ctx, t);
}

}  // namespace bench
