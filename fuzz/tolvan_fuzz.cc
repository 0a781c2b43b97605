// Feeds a peer's bytes to the Tolvan stream, the message getters and the record
// reader. Anything may be refused; nothing may crash, hang, leak or take memory
// past the caps. The first byte chooses the string form (plain or sealed, as a
// sealing stream would read it) and the getters tried; the rest is the peer's
// byte stream of frames.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/typed_error.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/stream/stream.h"

namespace {

using namespace tolvan;

// Reads frames from a real stream but answers IsEncrypted as told, so the
// sealed string form is reached without the peer having to seal.
class Framed : public stream::StreamInterface, public stream::SecretCrypto {
 public:
  Framed(stream::Stream* s, bool sealed, bool keyed) : s_(s), sealed_(sealed), keyed_(keyed) {}
  bool IsEncrypted() const override { return sealed_; }
  base::Result<std::pair<std::string, bool>> ReadFrame(const base::ContextPtr& ctx) override {
    return s_->ReadFrame(ctx);
  }
  base::Status WriteFrame(const base::ContextPtr&, std::string_view, bool) override { return {}; }
  bool CryptoForSecretIsNoop() const override { return !keyed_ || sealed_; }
  void PrepareCryptoForSecret() override {
    before_ = sealed_;
    if (keyed_) sealed_ = true;
  }
  void RestoreCryptoAfterSecret() override { sealed_ = before_; }

 private:
  stream::Stream* s_;
  bool sealed_, keyed_, before_ = false;
};

std::unique_ptr<stream::Stream> feed(std::string_view data) {
  auto p = stream::SocketPair();
  if (!p) abort();
  if (!data.empty() && !p->first->Write(data.data(), data.size())) abort();
  ::shutdown(p->first->fd(), SHUT_WR);
  return std::make_unique<stream::Stream>(std::shared_ptr<stream::NetConn>(std::move(p->second)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view peer(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto ctx = base::Context::Background();

  {
    auto s = feed(peer);
    for (int i = 0; i < 64; i++) {
      if (!s->ReceiveCompleteMessage(ctx)) break;
    }
  }
  {
    auto s = feed(peer);
    Framed f(s.get(), mode & 1, mode & 2);
    auto m = message::Message::NewMessageFromStream(&f);
    m.SetMaxMessageSize(1 << 20);
    uint8_t ops = mode >> 2;
    for (int i = 0; i < 64; i++) {
      bool ok = true;
      switch ((ops + i) % 6) {
        case 0: ok = m.GetInt(ctx).has_value(); break;
        case 1: ok = m.GetString(ctx).has_value(); break;
        case 2: {
          std::string part;
          auto r = m.GetStringWithMaxSize(ctx, 1 + (i * 37) % 300, &part);
          ok = r.has_value() || base::As<message::ErrStringSizeExceeded>(r.error()) != nullptr;
          break;
        }
        case 3: ok = m.GetBytes(ctx, (i * 1009) % 5000).has_value(); break;
        case 4: ok = m.GetChar(ctx).has_value(); break;
        case 5: ok = m.PeekEndOfMessage(ctx).has_value(); break;
      }
      if (!ok) break;
    }
  }
  {
    auto s = feed(peer);
    Framed f(s.get(), mode & 1, mode & 2);
    auto m = message::Message::NewMessageFromStream(&f);
    m.SetMaxMessageSize(1 << 20);
    (void)message::GetRovelWithMaxSize(m, ctx, (mode & 4) ? 4096 : 0);
  }
  return 0;
}
