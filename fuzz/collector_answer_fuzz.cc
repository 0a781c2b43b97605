// Feeds a collector's bytes to the readers of its answers: the (more flag,
// record) pairs of a query answer and the events of a watch. Anything may be
// refused; nothing may crash, hang or take memory past what was sent. The
// first byte picks the reader (high bit: watch) and, for a query, the limit
// (the low seven bits; 0: none); the rest is the byte stream of frames.
#include <sys/socket.h>

#include <cstdint>
#include <string_view>

#include "tolvan/message/message.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/collector/internal.h"

namespace {

std::unique_ptr<tolvan::stream::Stream> feed(std::string_view data) {
  auto p = tolvan::stream::SocketPair();
  if (!p) abort();
  if (!data.empty() && !p->first->Write(data.data(), data.size())) abort();
  ::shutdown(p->first->fd(), SHUT_WR);
  return std::make_unique<tolvan::stream::Stream>(std::shared_ptr<tolvan::stream::NetConn>(std::move(p->second)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool watch = (data[0] & 0x80) != 0;
  const int64_t limit = data[0] & 0x7f;
  auto st = feed(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  auto ctx = base::Context::Background();
  if (watch) {
    auto m = tolvan::message::Message::NewMessageFromStream(st.get());
    m.SetMaxMessageSize(int64_t{1} << 62);
    while (velmarkit::collector::internal::readWatchEvent(ctx, m)) {
    }
    return 0;
  }
  velmarkit::collector::internal::AnswerReader reader(st.get(), limit);
  for (;;) {
    auto r = reader.Next(ctx);
    if (!r || !*r) break;
  }
  return 0;
}
