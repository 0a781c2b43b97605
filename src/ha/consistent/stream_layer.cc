#include "ha/consistent/stream_layer.h"

#include "tolvan/stream/stream.h"

namespace consistent {

bool DoneSignal::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}
bool DoneSignal::Wait(const base::ContextPtr&) const { return Closed(); }
void DoneSignal::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

streamConn::streamConn(StreamPtr s, stringAddr local, stringAddr remote)
    : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
streamConn::~streamConn() = default;
base::Result<size_t> streamConn::Read(char*, size_t) { return std::unexpected(base::Error::New("not built yet")); }
base::Result<size_t> streamConn::Write(std::string_view) { return std::unexpected(base::Error::New("not built yet")); }
base::Status streamConn::Close() { return {}; }
base::Status streamConn::SetDeadline(TimePoint) { return {}; }
base::Status streamConn::SetReadDeadline(TimePoint) { return {}; }
base::Status streamConn::SetWriteDeadline(TimePoint) { return {}; }
base::ContextPtr streamConn::deadlineContext(TimePoint, base::CancelFunc*) const { return base::Context::Background(); }

StreamLayer::StreamLayer(std::string advertise, DialFunc dial) : advertise_{std::move(advertise)}, dial_(std::move(dial)) {}
StreamLayer::~StreamLayer() = default;
base::Result<std::shared_ptr<streamConn>> StreamLayer::Accept() { return std::unexpected(ErrLayerClosed); }
base::Status StreamLayer::Close() { return {}; }
base::Result<std::shared_ptr<streamConn>> StreamLayer::Dial(const std::string&, std::chrono::nanoseconds) {
  return std::unexpected(base::Error::New("consistent: no dialer configured"));
}
base::Result<std::shared_ptr<DoneSignal>> StreamLayer::DeliverWait(StreamPtr) { return std::unexpected(ErrLayerClosed); }

}  // namespace consistent
