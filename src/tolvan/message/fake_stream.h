// A frame transport in memory, for codec tests: frames written are recorded,
// frames to read are queued. With a key it switches sealing like a stream.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "tolvan/stream/net.h"
#include "tolvan/stream/stream_interface.h"

namespace tolvan::message::testing {

class FakeStream : public stream::StreamInterface, public stream::SecretCrypto {
 public:
  bool encrypted = false;
  bool keyed = false;
  bool before = false;
  struct Written {
    std::string payload;
    bool last;
    bool sealed;
  };
  std::vector<Written> written;
  std::deque<std::pair<std::string, bool>> toRead;
  size_t frameLimit = 1048576;

  bool IsEncrypted() const override { return encrypted; }
  base::Result<std::pair<std::string, bool>> ReadFrame(const base::ContextPtr&) override {
    if (toRead.empty()) return std::unexpected(base::Error::Wrap("failed to read frame header", stream::ErrEOF));
    auto f = std::move(toRead.front());
    toRead.pop_front();
    return f;
  }
  base::Status WriteFrame(const base::ContextPtr&, std::string_view p, bool last) override {
    size_t wire = p.size() + (encrypted ? 32 : 0);
    if (wire > frameLimit) return std::unexpected(base::Errorf("message too large: {} bytes on the wire", wire));
    written.push_back({std::string(p), last, encrypted});
    return {};
  }
  bool CryptoForSecretIsNoop() const override { return !keyed || encrypted; }
  void PrepareCryptoForSecret() override {
    before = encrypted;
    if (keyed) encrypted = true;
  }
  void RestoreCryptoAfterSecret() override { encrypted = before; }

  // Moves what was written into what will be read, frame by frame.
  void loopBack() {
    for (auto& w : written) toRead.emplace_back(std::move(w.payload), w.last);
    written.clear();
  }
};

}  // namespace tolvan::message::testing
