/*
 * Carries each protocol frame as one message, over a Tolvan stream or over a plain byte stream. On
 * a Tolvan stream the writer cuts the message into chunks and the reader joins them until one
 * carries the last flag; on a byte stream four length bytes go ahead of the message. Either way a
 * message over kTolvanMessageLimit is refused before a byte of it is written, and a peer's
 * overlong message ends the read with an error. The byte-stream form locks reads and writes
 * separately, while the Tolvan form leaves that to its caller. Sockets reach the byte-stream form
 * through a small adapter.
 */
#include "rovel/dbrpc/transport.h"

#include <fmt/format.h>

#include <mutex>

#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace rovel::dbrpc {
namespace {

// Keeps ErrFrameTooLarge as a cause, so a caller can recognise the refusal with base::Is although
// the text also gives the size.
base::Error tooLarge(size_t n) {
  return base::Error::WithCauses(
      fmt::format("{}: {} bytes, Tolvan carries at most {}", ErrFrameTooLarge.message(), n, kTolvanMessageLimit),
      {ErrFrameTooLarge});
}

// Low byte first whatever the host's byte order: 9 becomes 09 00 00 00. Callers check n against
// the message limit first, so it fits in 32 bits.
void putHead(std::string& buf, size_t n) {
  const char head[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 24)};
  buf.append(head, 4);
}

class tolvanConn final : public MsgConn {
 public:
  tolvanConn(base::ContextPtr ctx, std::shared_ptr<tolvan::stream::Stream> s) : ctx_(std::move(ctx)), s_(std::move(s)) {}

  base::Status Close() override {
    if (const auto& c = s_->GetConnection()) return c->Close();
    return {};
  }

  base::Result<std::string> ReadMsg() override {
    std::string msg;
    for (;;) {
      VELMAR_ASSIGN_OR_RETURN(auto frame, s_->ReadFrame(ctx_));
      // A subtraction that cannot wrap, because msg has passed this same check at each step. After
      // 16 full chunks the room left is 0: a further frame with data fails, while an empty last
      // one still ends the message.
      if (frame.first.size() > kTolvanMessageLimit - msg.size())
        return std::unexpected(base::Errorf("dbrpc: a message from the peer ran past {} bytes without ending",
                                            kTolvanMessageLimit));
      // Moving the first frame in spares a copy for a message of one chunk.
      if (msg.empty())
        msg = std::move(frame.first);
      else
        msg += frame.first;
      if (frame.second) return msg;
    }
  }

  base::Status WriteMsg(std::string_view frame) override {
    if (frame.size() > kTolvanMessageLimit) return std::unexpected(tooLarge(frame.size()));
    // Strictly greater, so a message of exactly one chunk leaves as a single flagged frame, and an
    // empty one still sends a flagged frame that the reader needs to finish.
    while (frame.size() > kTolvanChunk) {
      VELMAR_TRY(s_->WriteFrame(ctx_, frame.substr(0, kTolvanChunk), false));
      frame.remove_prefix(kTolvanChunk);
    }
    return s_->WriteFrame(ctx_, frame, true);
  }

  base::Status WriteMsgs(std::span<const std::string> frames) override {
    // One frame that needs several chunks sends the whole batch through the frame-by-frame
    // default, which also checks the limit. Past this loop each frame fits in one chunk.
    for (const auto& f : frames)
      if (f.size() > kTolvanChunk) return MsgConn::WriteMsgs(frames);
    // Held by the stream and sent in one write; the caller serialises writes.
    s_->HoldWrites();
    base::Status st;
    for (const auto& f : frames) {
      st = s_->WriteFrame(ctx_, f, true);
      if (!st) break;
    }
    // Runs after a failed write too, so the frames held before it are not left behind; the write's
    // own error is the one returned.
    auto flushed = s_->FlushHeld(ctx_);
    return st ? flushed : st;
  }

  bool InputPending() override {
    const auto& c = s_->GetConnection();
    return c && c->Buffered() > 0;
  }

  int ReadFd() override {
    const auto& c = s_->GetConnection();
    return c ? c->fd() : -1;
  }

 private:
  base::ContextPtr ctx_;
  std::shared_ptr<tolvan::stream::Stream> s_;
};

class pipeConn final : public MsgConn {
 public:
  explicit pipeConn(std::shared_ptr<ByteStream> rw) : rw_(std::move(rw)) {}

  base::Status Close() override { return rw_->Close(); }

  base::Result<std::string> ReadMsg() override {
    std::lock_guard lock(rmu_);
    unsigned char head[4];
    VELMAR_TRY(rw_->ReadFull(reinterpret_cast<char*>(head), 4));
    // The bytes are unsigned, so those from 0x80 up do not sign-extend, and the top one is widened
    // before its shift so that it cannot land in an int's sign bit.
    const uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
    if (n > kTolvanMessageLimit)
      return std::unexpected(base::Errorf(
          "dbrpc: the peer announced a {}-byte message; a message carries at most {}", n, kTolvanMessageLimit));
    std::string msg(n, '\0');
    if (n > 0) VELMAR_TRY(rw_->ReadFull(msg.data(), n));
    return msg;
  }

  base::Status WriteMsg(std::string_view frame) override {
    if (frame.size() > kTolvanMessageLimit) return std::unexpected(tooLarge(frame.size()));
    std::lock_guard lock(wmu_);
    // Small frames leave in one write, so the peer wakes once per message.
    if (frame.size() <= 65536) {
      std::string buf;
      buf.reserve(4 + frame.size());
      putHead(buf, frame.size());
      buf.append(frame);
      return rw_->WriteAll(buf.data(), buf.size());
    }
    // A larger frame is not copied behind its length. The lock stays held over both writes, so
    // another writer cannot come between them.
    std::string head;
    putHead(head, frame.size());
    VELMAR_TRY(rw_->WriteAll(head.data(), head.size()));
    return rw_->WriteAll(frame.data(), frame.size());
  }

  base::Status WriteMsgs(std::span<const std::string> frames) override {
    // Checking all sizes first means that one oversized frame refuses the batch before anything is
    // sent. The sum is the exact buffer size: "a" and "b" take 10 bytes.
    size_t total = 0;
    for (const auto& f : frames) {
      if (f.size() > kTolvanMessageLimit) return std::unexpected(tooLarge(f.size()));
      total += 4 + f.size();
    }
    std::string buf;
    buf.reserve(total);
    for (const auto& f : frames) {
      putHead(buf, f.size());
      buf.append(f);
    }
    std::lock_guard lock(wmu_);
    return rw_->WriteAll(buf.data(), buf.size());
  }

  bool InputPending() override { return rw_->Buffered() > 0; }
  int ReadFd() override { return rw_->ReadFd(); }

 private:
  std::shared_ptr<ByteStream> rw_;
  std::mutex wmu_;  // keeps the length and the bytes of one message together
  std::mutex rmu_;  // the same for reads
};

class netStream final : public ByteStream {
 public:
  explicit netStream(std::shared_ptr<tolvan::stream::NetConn> c) : c_(std::move(c)) {}
  base::Status ReadFull(char* buf, size_t n) override { return c_->ReadFull(buf, n); }
  base::Status WriteAll(const char* buf, size_t n) override {
    VELMAR_TRY(c_->Write(buf, n));
    return {};
  }
  base::Status Close() override { return c_->Close(); }
  size_t Buffered() const override { return c_->Buffered(); }
  int ReadFd() const override { return c_->fd(); }

 private:
  std::shared_ptr<tolvan::stream::NetConn> c_;
};

}  // namespace

// Stops at the first failure, by which time the earlier frames have already gone out, even if the
// failure is only a refusal for size.
base::Status MsgConn::WriteMsgs(std::span<const std::string> frames) {
  for (const auto& f : frames) VELMAR_TRY(WriteMsg(f));
  return {};
}

std::unique_ptr<MsgConn> NewTolvanConn(base::ContextPtr ctx, std::shared_ptr<tolvan::stream::Stream> stream) {
  return std::make_unique<tolvanConn>(std::move(ctx), std::move(stream));
}

std::unique_ptr<MsgConn> NewStreamConn(std::shared_ptr<ByteStream> rw) {
  return std::make_unique<pipeConn>(std::move(rw));
}

std::unique_ptr<MsgConn> NewStreamConn(std::shared_ptr<tolvan::stream::NetConn> conn) {
  return NewStreamConn(std::make_shared<netStream>(std::move(conn)));
}

}  // namespace rovel::dbrpc
