// Message transports: one protocol frame travels as one message. Two kinds:
// over an established Tolvan stream (the frame split into Tolvan frames of at
// most kTolvanChunk bytes, the last one flagged), and over a plain byte stream
// (each message a u32 little-endian length and its bytes).
//
// One thread reads; writers are serialised by the caller (the stream transport
// also serialises by itself). Close may be called from any thread and makes a
// read in progress fail.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvan::stream {
class Stream;
class NetConn;
}  // namespace tolvan::stream

namespace rovel::dbrpc {

// The largest piece of a message in one Tolvan frame (the frame limit less the
// sealing overhead) and the largest message (16 chunks).
inline constexpr size_t kTolvanChunk = 1048544;
inline constexpr size_t kTolvanMessageLimit = 16776704;

// Wrapped by the refusal of a frame too large for the transport; the one write
// failure that leaves the connection usable.
inline const base::Error ErrFrameTooLarge =
    base::Error::Sentinel("dbrpc: frame exceeds the transport's message limit");

class MsgConn {
 public:
  virtual ~MsgConn() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<std::string> ReadMsg() = 0;
  virtual base::Status WriteMsg(std::string_view frame) = 0;
  // Writes the frames in order, as one write where the transport can, so
  // that replies ready together wake the peer once. A failure may leave any
  // prefix of them sent.
  virtual base::Status WriteMsgs(std::span<const std::string> frames);
  // True when bytes of a further message have arrived and wait in the
  // transport's buffer, so that ReadMsg would not block for them. Called by
  // the reading thread only; false when the transport cannot tell.
  virtual bool InputPending() { return false; }
  // The descriptor that turns readable when a further message's bytes
  // arrive, so that a reader may wait for input without starting a read it
  // cannot leave; -1 when the transport has none.
  virtual int ReadFd() { return -1; }
};

// A byte stream that can be read, written and closed (a socket, a pipe).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills buf completely or fails.
  virtual base::Status ReadFull(char* buf, size_t n) = 0;
  virtual base::Status WriteAll(const char* buf, size_t n) = 0;
  virtual base::Status Close() = 0;
  // Bytes already read from the source and not yet returned (reader only).
  virtual size_t Buffered() const { return 0; }
  // As MsgConn::ReadFd.
  virtual int ReadFd() const { return -1; }
};

// Over an established stream whose handshake has finished; ctx bounds every
// read and write for the transport's life.
std::unique_ptr<MsgConn> NewTolvanConn(base::ContextPtr ctx, std::shared_ptr<tolvan::stream::Stream> stream);

// Over a byte stream with a length prefix. A message longer than
// kTolvanMessageLimit is refused on write and, announced by the peer, ends the
// connection before anything is allocated for it.
std::unique_ptr<MsgConn> NewStreamConn(std::shared_ptr<ByteStream> rw);
// The same over a socket.
std::unique_ptr<MsgConn> NewStreamConn(std::shared_ptr<tolvan::stream::NetConn> conn);

}  // namespace rovel::dbrpc
