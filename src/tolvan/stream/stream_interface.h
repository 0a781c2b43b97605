// The two small interfaces through which the message codec reaches a frame
// transport: frames, and switching sealing on around a secret. Stream
// implements both; tests and other transports may too.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tolvan::stream {

class StreamInterface {
 public:
  virtual ~StreamInterface() = default;
  // Whether frames are sealed now.
  virtual bool IsEncrypted() const = 0;
  // One frame: its payload and whether it ends its message.
  virtual base::Result<std::pair<std::string, bool>> ReadFrame(const base::ContextPtr& ctx) = 0;
  virtual base::Status WriteFrame(const base::ContextPtr& ctx, std::string_view payload, bool last) = 0;
};

class SecretCrypto {
 public:
  virtual ~SecretCrypto() = default;
  // True when switching for a secret would change nothing (no key, or sealing now).
  virtual bool CryptoForSecretIsNoop() const = 0;
  virtual void PrepareCryptoForSecret() = 0;
  virtual void RestoreCryptoAfterSecret() = 0;
};

}  // namespace tolvan::stream
