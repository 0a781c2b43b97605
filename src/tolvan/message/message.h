// The typed view of one Tolvan message on a stream.
//
// Values follow each other without tags and may cross frame boundaries:
//   integer      8 bytes, signed, big-endian
//   character    1 byte
//   string       plain form (the stream is not sealing): the bytes up to the first
//                NUL, then one NUL; sealed form: an integer counting text and
//                terminator, the text, one NUL
//   raw bytes    the bytes alone; the reader knows the count
// The string form is chosen string by string from IsEncrypted() at that moment.
//
// Encode mode gathers values into frames of up to 16 KiB and sends a frame when
// the buffer would pass that; FinishMessage sends the final frame. Decode mode
// reads frames as values are asked for. A decode Message takes at most
// MaxMessageSize bytes (16 MiB unless raised) from its peer, and its memory grows
// with the bytes received, never with a count the peer claims.
//
// A Message is used by one thread. A Message that returned an error is not used
// further; its callers close the stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tolvan/stream/stream_interface.h"

namespace tolvan::message {

using stream::SecretCrypto;
using stream::StreamInterface;

enum CodingDirection : int64_t { kEncode = 0, kDecode = 1 };

inline constexpr size_t kFlushPoint = 16384;
inline constexpr size_t kFrameLimit = 1048576;
// The largest frame a sealing stream takes in every position (its first sealed
// frame carries 32 bytes of overhead).
inline constexpr size_t kSealedFrameLimit = kFrameLimit - 32;
inline constexpr size_t kDefaultMaxMessageSize = 16777216;

// Detail of the error a bounded string read gives.
struct ErrStringSizeExceeded {
  int64_t Length;   // declared or counted length; -1 when the limit came first
  int64_t MaxSize;  // the reader's limit
};
[[nodiscard]] base::Error StringSizeExceeded(int64_t length, int64_t maxSize);

class Message {
 public:
  using Context = base::ContextPtr;

  static Message NewMessageForStream(StreamInterface* s) { return Message(s, kEncode); }
  static Message NewMessageFromStream(StreamInterface* s) { return Message(s, kDecode); }

  CodingDirection direction() const { return direction_; }
  // The most bytes a decode Message takes from its peer (0 or less: the default).
  void SetMaxMessageSize(int64_t n) { maxMessage_ = n > 0 ? static_cast<size_t>(n) : kDefaultMaxMessageSize; }

  // ---- Encode ----
  base::Status PutInt(const Context& ctx, int64_t v);
  base::Status PutString(const Context& ctx, std::string_view text);
  base::Status PutBytes(const Context& ctx, std::string_view data);
  base::Status FlushFrame(const Context& ctx, bool last);
  base::Status FinishMessage(const Context& ctx);

  // ---- Decode ----
  base::Result<uint8_t> GetChar(const Context& ctx);
  base::Result<int64_t> GetInt(const Context& ctx);
  base::Result<std::string> GetString(const Context& ctx);
  // At most `limit` bytes counting the terminator. On an ErrStringSizeExceeded the
  // part read is stored in *partial when given.
  base::Result<std::string> GetStringWithMaxSize(const Context& ctx, int64_t limit, std::string* partial = nullptr);
  base::Result<std::string> GetBytes(const Context& ctx, int64_t count);
  base::Result<bool> PeekEndOfMessage(const Context& ctx);

  StreamInterface* stream() const { return stream_; }
  bool finished() const { return finished_; }
  size_t buffered() const { return buffer_.size() - pos_; }

 private:
  Message(StreamInterface* s, CodingDirection d) : stream_(s), direction_(d) {}
  size_t frameLimit() const;
  base::Status ensureData(const Context& ctx, size_t n);
  base::Status readOneFrame(const Context& ctx);
  std::string take(size_t n);
  base::Result<int64_t> sealedCount(const Context& ctx);
  // Plain-form bytes into out up to a NUL (consumed), the end of the message or
  // `limit` bytes, whichever comes first.
  enum class PlainEnd { kTerminator, kEndOfMessage, kLimit };
  base::Result<PlainEnd> plainString(const Context& ctx, size_t limit, std::string& out);

  StreamInterface* stream_;
  std::string buffer_;
  size_t pos_ = 0;  // decode: bytes of buffer_ handed out
  CodingDirection direction_;
  bool isEOM_ = false;
  bool finished_ = false;
  size_t received_ = 0;  // decode: payload bytes taken from the stream
  size_t maxMessage_ = kDefaultMaxMessageSize;
};

}  // namespace tolvan::message
