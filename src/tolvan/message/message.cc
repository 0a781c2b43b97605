#include "tolvan/message/message.h"

#include <cstring>

#include "base/typed_error.h"
#include "tolvan/stream/net.h"

namespace tolvan::message {
namespace {

void appendBE64(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  char b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>(u >> (56 - 8 * i));
  out.append(b, 8);
}

}  // namespace

base::Error StringSizeExceeded(int64_t length, int64_t maxSize) {
  return base::MakeTypedError(
      ErrStringSizeExceeded{length, maxSize},
      fmt::format("string length ({} bytes) exceeds maximum allowed size ({} bytes)", length, maxSize));
}

size_t Message::frameLimit() const { return stream_->IsEncrypted() ? kSealedFrameLimit : kFrameLimit; }

// ---- Encode ----

base::Status Message::FlushFrame(const Context& ctx, bool last) {
  if (direction_ != kEncode) return std::unexpected(base::Error::New("can only flush frames in encode mode"));
  VELMAR_TRY(stream_->WriteFrame(ctx, buffer_, last));
  buffer_.clear();
  return {};
}

base::Status Message::FinishMessage(const Context& ctx) {
  if (direction_ != kEncode) return std::unexpected(base::Error::New("can only finish messages in encode mode"));
  return FlushFrame(ctx, true);
}

base::Status Message::PutInt(const Context& ctx, int64_t v) {
  if (buffer_.size() + 8 > kFlushPoint) VELMAR_TRY(FlushFrame(ctx, false));
  appendBE64(buffer_, v);
  return {};
}

base::Status Message::PutString(const Context& ctx, std::string_view text) {
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  size_t n = text.size() + 1;
  bool sealed = stream_->IsEncrypted();
  if (sealed) {
    // The reader of the sealed form takes a leading 0xAD as the empty string and
    // the count as a signed 32-bit number: refuse what would not read back.
    if (!text.empty() && static_cast<uint8_t>(text[0]) == 0xAD) {
      return std::unexpected(base::Error::New("cannot send a sealed string that begins with byte 0xAD"));
    }
    if (n > 0x7fffffff) {
      return std::unexpected(base::Errorf("cannot send a sealed string of {} bytes (max {})", n, 0x7fffffff));
    }
  }
  size_t h = sealed ? 8 : 0;
  std::string withNul;
  if (n + h > frameLimit()) {
    if (!buffer_.empty()) VELMAR_TRY(FlushFrame(ctx, false));
    if (sealed) VELMAR_TRY(PutInt(ctx, static_cast<int64_t>(n)));
    withNul.reserve(n);
    withNul.append(text);
    withNul.push_back('\0');
    return PutBytes(ctx, withNul);
  }
  if (n + h + buffer_.size() > kFlushPoint) VELMAR_TRY(FlushFrame(ctx, false));
  if (sealed) VELMAR_TRY(PutInt(ctx, static_cast<int64_t>(n)));
  buffer_.append(text);
  buffer_.push_back('\0');
  return {};
}

base::Status Message::PutBytes(const Context& ctx, std::string_view data) {
  if (direction_ != kEncode) return std::unexpected(base::Error::New("can only put bytes in encode mode"));
  if (data.empty()) return {};
  size_t limit = frameLimit();
  if (data.size() <= limit) {
    if (data.size() + buffer_.size() > kFlushPoint) VELMAR_TRY(FlushFrame(ctx, false));
    buffer_.append(data);
    return {};
  }
  for (size_t off = 0; off < data.size(); off += limit) {
    if (!buffer_.empty()) VELMAR_TRY(FlushFrame(ctx, false));
    buffer_.append(data.substr(off, limit));
  }
  return {};
}

// ---- Decode ----

base::Status Message::readOneFrame(const Context& ctx) {
  auto f = stream_->ReadFrame(ctx);
  if (!f) return std::unexpected(f.error());
  if (received_ + f->first.size() > maxMessage_) {
    return std::unexpected(base::Errorf("message too large: reassembly exceeds {} bytes", maxMessage_));
  }
  received_ += f->first.size();
  if (!f->first.empty()) {
    if (pos_ == buffer_.size()) {
      buffer_ = std::move(f->first);
      pos_ = 0;
    } else {
      if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
        buffer_.erase(0, pos_);
        pos_ = 0;
      }
      buffer_ += f->first;
    }
  }
  isEOM_ = f->second;
  return {};
}

base::Status Message::ensureData(const Context& ctx, size_t n) {
  while (buffer_.size() - pos_ < n) {
    if (isEOM_) {
      finished_ = true;
      return std::unexpected(stream::ErrEOF);
    }
    VELMAR_TRY(readOneFrame(ctx));
  }
  return {};
}

std::string Message::take(size_t n) {
  std::string out = buffer_.substr(pos_, n);
  pos_ += n;
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  return out;
}

base::Result<uint8_t> Message::GetChar(const Context& ctx) {
  VELMAR_TRY(ensureData(ctx, 1));
  uint8_t c = static_cast<uint8_t>(buffer_[pos_]);
  take(1);
  return c;
}

base::Result<int64_t> Message::GetInt(const Context& ctx) {
  VELMAR_TRY(ensureData(ctx, 8));
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | static_cast<uint8_t>(buffer_[pos_ + i]);
  pos_ += 8;
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  return static_cast<int64_t>(v);
}

base::Result<int64_t> Message::sealedCount(const Context& ctx) {
  VELMAR_ASSIGN_OR_RETURN(int64_t raw, GetInt(ctx));
  auto count = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(raw)));
  if (count < 0) return std::unexpected(base::Errorf("negative string length {}", count));
  return count;
}

base::Result<std::string> Message::GetString(const Context& ctx) {
  if (stream_->IsEncrypted()) {
    VELMAR_ASSIGN_OR_RETURN(int64_t count, sealedCount(ctx));
    VELMAR_TRY(ensureData(ctx, static_cast<size_t>(count)));
    std::string s = take(static_cast<size_t>(count));
    if (!s.empty() && static_cast<uint8_t>(s[0]) == 0xAD) return std::string();
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  std::string out;
  auto r = plainString(ctx, SIZE_MAX, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

base::Result<Message::PlainEnd> Message::plainString(const Context& ctx, size_t limit, std::string& out) {
  while (out.size() < limit) {
    if (buffer_.size() == pos_) {
      auto s = ensureData(ctx, 1);
      if (!s) {
        if (base::Is(s.error(), stream::ErrEOF)) return PlainEnd::kEndOfMessage;
        return std::unexpected(s.error());
      }
    }
    const char* start = buffer_.data() + pos_;
    size_t avail = std::min(buffer_.size() - pos_, limit - out.size());
    if (const void* nul = std::memchr(start, '\0', avail)) {
      size_t k = static_cast<size_t>(static_cast<const char*>(nul) - start);
      out.append(start, k);
      take(k + 1);
      return PlainEnd::kTerminator;
    }
    out.append(start, avail);
    take(avail);
  }
  return PlainEnd::kLimit;
}

base::Result<std::string> Message::GetStringWithMaxSize(const Context& ctx, int64_t limit, std::string* partial) {
  if (limit < 1) return std::string();
  auto exceeded = [&](std::string s, int64_t length) -> base::Result<std::string> {
    if (partial) *partial = std::move(s);
    return std::unexpected(StringSizeExceeded(length, limit));
  };
  if (stream_->IsEncrypted()) {
    VELMAR_ASSIGN_OR_RETURN(int64_t count, sealedCount(ctx));
    size_t n = static_cast<size_t>(std::min(limit, count));
    VELMAR_TRY(ensureData(ctx, n));
    std::string s = take(n);
    if (!s.empty() && static_cast<uint8_t>(s[0]) == 0xAD) {
      if (limit >= count) return std::string();
      return exceeded(std::string(), count);
    }
    if (!s.empty() && s.back() == '\0') s.pop_back();
    if (limit < count) return exceeded(std::move(s), count);
    return s;
  }
  std::string out;
  VELMAR_ASSIGN_OR_RETURN(PlainEnd end, plainString(ctx, static_cast<size_t>(limit), out));
  if (end == PlainEnd::kTerminator || out.empty()) return out;
  int64_t length = end == PlainEnd::kLimit ? -1 : static_cast<int64_t>(out.size());
  return exceeded(std::move(out), length);
}

base::Result<std::string> Message::GetBytes(const Context& ctx, int64_t count) {
  if (direction_ != kDecode) return std::unexpected(base::Error::New("can only get bytes in decode mode"));
  if (count <= 0) return std::string();
  auto n = static_cast<size_t>(count);
  // Pulled frame by frame, so memory follows what the peer sent, not its count.
  auto s = ensureData(ctx, n);
  if (!s) {
    if (!base::Is(s.error(), stream::ErrEOF)) return std::unexpected(s.error());
    return std::unexpected(
        base::Error::WithCauses(fmt::format("expected to read {} bytes, but only read {}", count, buffered()),
                                {stream::ErrEOF}));
  }
  return take(n);
}

base::Result<bool> Message::PeekEndOfMessage(const Context& ctx) {
  if (direction_ != kDecode) return std::unexpected(base::Error::New("can only peek in decode mode"));
  for (;;) {
    if (buffer_.size() > pos_) return false;
    if (isEOM_) return true;
    VELMAR_TRY(readOneFrame(ctx));
  }
}

}  // namespace tolvan::message
