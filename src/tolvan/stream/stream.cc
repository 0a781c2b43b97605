/*
 * Turns a byte connection into framed messages: a flag byte, a 4-byte big-endian length and the
 * payload, sealed with AES-256-GCM once a key is set. Frames leave through sendMessageWithEnd and
 * writeWithContext and arrive through ReceiveFrameWithEnd and readWithContext; the whole-message,
 * buffered and secret calls build on these. Until the digests are finalized, each side hashes its
 * cleartext frames, and both digests are bound into the first sealed frame of each direction.
 * Nonces come from a counter per direction, so sealed frames must be opened in the order they were
 * sealed.
 */
#include "tolvan/stream/stream.h"

#include <cstring>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/core.h>

namespace tolvan::stream {
namespace {

// Network byte order: 300 is written as 00 00 01 2c.
void putU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t getU32(const char* p) {
  // Read as unsigned bytes, or a byte of 0x80 and above could extend its sign over the rest.
  auto b = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Adds the counter to the first four bytes of the IV, taken as a big-endian number, and keeps the
// other twelve. An IV starting ff ff ff ff with counter 2 gives 00 00 00 01. Under one IV,
// different counters therefore give different nonces.
std::array<uint8_t, 16> makeNonce(const std::array<uint8_t, 16>& iv, uint32_t counter) {
  std::array<uint8_t, 16> n = iv;
  uint32_t first = (uint32_t{iv[0]} << 24) | (uint32_t{iv[1]} << 16) | (uint32_t{iv[2]} << 8) | iv[3];
  first += counter;  // wraps modulo 2^32
  n[0] = static_cast<uint8_t>(first >> 24);
  n[1] = static_cast<uint8_t>(first >> 16);
  n[2] = static_cast<uint8_t>(first >> 8);
  n[3] = static_cast<uint8_t>(first);
  return n;
}

}  // namespace

// Two AES-256-GCM contexts keyed once: one seals, one opens, so the sending and
// the receiving thread never share one.
struct Stream::Cipher {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Cipher() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

// Running SHA-256 over one direction's cleartext. Calling final ends the context, so it may run
// only once; the finalize methods below see to that by keeping the result.
struct Stream::Digest {
  EVP_MD_CTX* md = nullptr;
  Digest() {
    // Fetched once, as every stream makes two digests.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, sha256 != nullptr ? sha256 : EVP_sha256(), nullptr);
  }
  ~Digest() { EVP_MD_CTX_free(md); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(md, p, n); }
  std::string final() {
    std::string out(32, '\0');
    unsigned len = 0;
    EVP_DigestFinal_ex(md, reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
  }
};

Stream::Stream(std::shared_ptr<NetConn> conn)
    : conn_(std::move(conn)), sendDigest_(std::make_unique<Digest>()), recvDigest_(std::make_unique<Digest>()) {
  // The peer address stays empty when there is no connection or the socket has no remote address.
  if (conn_ && !conn_->RemoteAddr().empty()) peerAddr_ = "<" + conn_->RemoteAddr() + ">";
}

Stream::~Stream() = default;

// A new connection without a remote address leaves the previous peer address in place. Keys,
// counters and digests are not touched.
void Stream::SetConnection(std::shared_ptr<NetConn> conn) {
  conn_ = std::move(conn);
  if (conn_ && !conn_->RemoteAddr().empty()) peerAddr_ = "<" + conn_->RemoteAddr() + ">";
}

base::Status Stream::Close() {
  // The exchange lets only the first caller close the connection; later calls report success.
  if (closed_.exchange(true)) return {};
  if (!conn_) return {};
  return conn_->Close();
}

base::Status Stream::SetTimeout(std::chrono::nanoseconds d) {
  timeout_ = d;
  if (!conn_) return std::unexpected(base::Error::New("cannot set timeout: stream has no connection"));
  if (d <= std::chrono::nanoseconds::zero()) {
    conn_->SetDeadline(std::nullopt);
  } else {
    // The deadline is one fixed moment, not a limit per operation: a value of 5 seconds covers all
    // reads and writes from now on until SetTimeout is called again.
    conn_->SetDeadline(NetConn::Clock::now() + d);
  }
  return {};
}

// ---- Context-bound I/O ----

namespace {

// Shuts the connection down when the context ends during one operation. The
// flag belongs to the stream's sending or receiving side, so the callback holds
// two plain pointers and needs no allocation.
class Watcher {
 public:
  Watcher(const base::ContextPtr& ctx, NetConn* conn, std::atomic<bool>* fired) : ctx_(ctx), fired_(fired) {
    // A context that can never end needs no callback; the null pointer marks the watch as inactive
    // for the methods below.
    if (!ctx->CanEnd()) {
      fired_ = nullptr;
      return;
    }
    // Cleared before the callback is registered, or a context ending right then could have its
    // mark wiped out.
    fired_->store(false);
    id_ = ctx->AddCallback([fired, conn] {
      fired->store(true);
      (void)conn->Close();
    });
  }
  ~Watcher() {
    // Covers a scope left without calling ended, which clears the pointer so that the callback is
    // not removed twice.
    if (fired_) ctx_->RemoveCallback(id_);
  }
  // Ends the watch after the I/O: the context's error when the watcher
  // fired, else nothing.
  std::optional<base::Error> ended() {
    if (!fired_) return std::nullopt;
    // Removed before the flag is read, so that a context ending after the operation no longer
    // closes the connection.
    ctx_->RemoveCallback(id_);
    bool fired = fired_->load();
    fired_ = nullptr;
    // Reported even if the I/O itself succeeded, because the callback has closed the connection by
    // then.
    if (fired) return ctx_->Err().value_or(base::ErrCanceled);
    return std::nullopt;
  }
  // The context's error when the watcher fired, else the I/O's result.
  base::Status result(base::Status io) {
    if (auto e = ended()) return std::unexpected(std::move(*e));
    return io;
  }

 private:
  const base::ContextPtr& ctx_;
  std::atomic<bool>* fired_;
  base::Context::CallbackId id_ = 0;
};

}  // namespace

// Sends the bytes now or, while holding is on, only appends them to the held data. Success in that
// case means queued, not written; FlushHeld sends the lot in a single write.
base::Status Stream::writeWithContext(const Context& ctx, const char* data, size_t n) {
  if (auto e = ctx->Err()) return std::unexpected(*e);
  if (holding_) {
    held_.append(data, n);
    return {};
  }
  if (!conn_) return std::unexpected(ErrClosed);
  Watcher w(ctx, conn_.get(), &sendWatchFired_);
  auto r = conn_->Write(data, n);
  // Asked before the I/O result: when the context ended, the write's own error is just the effect
  // of the closed connection.
  if (auto e = w.ended()) return std::unexpected(std::move(*e));
  if (!r) return std::unexpected(r.error());
  if (*r != n) return std::unexpected(base::Errorf("short write: wrote {} of {} bytes", *r, n));
  return {};
}

base::Status Stream::FlushHeld(const Context& ctx) {
  // Must be cleared first, or writeWithContext would put the data straight back into the held
  // buffer.
  holding_ = false;
  if (held_.empty()) return {};
  // Taken out before the write, so a failed flush does not leave the bytes queued for a second
  // attempt.
  std::string out = std::move(held_);
  held_.clear();
  return writeWithContext(ctx, out.data(), out.size());
}

base::Status Stream::readWithContext(const Context& ctx, char* data, size_t n) {
  if (auto e = ctx->Err()) return std::unexpected(*e);
  if (!conn_) return std::unexpected(ErrClosed);
  // Bytes already read ahead cannot block, so they need no watcher.
  if (conn_->Buffered() >= n) return conn_->ReadFull(data, n);
  Watcher w(ctx, conn_.get(), &recvWatchFired_);
  return w.result(conn_->ReadFull(data, n));
}

// ---- Digests ----

void Stream::finalizeSendDigest() {
  // A non-empty result marks the digest as frozen: later calls keep it, and the frame code stops
  // hashing.
  if (!finalSendDigest_.empty()) return;
  // With no traffic the result is 32 zero bytes, not the SHA-256 of empty input. The size is the
  // same either way, as the sealing code reads exactly 32 bytes.
  finalSendDigest_ = sendDigestWritten_ ? sendDigest_->final() : std::string(32, '\0');
}

void Stream::finalizeRecvDigest() {
  if (!finalRecvDigest_.empty()) return;
  finalRecvDigest_ = recvDigestWritten_ ? recvDigest_->final() : std::string(32, '\0');
}

void Stream::FinalizeDigests() {
  finalizeSendDigest();
  finalizeRecvDigest();
}

// ---- Keying and sealing ----

base::Status Stream::SetSymmetricKey(std::string_view key) {
  if (key.size() != 32) {
    return std::unexpected(base::Errorf("AES-256-GCM requires a 32-byte key, got {} bytes", key.size()));
  }
  auto c = std::make_unique<Cipher>();
  c->enc = EVP_CIPHER_CTX_new();
  c->dec = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // Fetched once: the implicit fetch of EVP_aes_256_gcm() costs more than
  // setting the key.
  static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!gcm || !c->enc || !c->dec || EVP_EncryptInit_ex(c->enc, gcm, nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(c->dec, gcm, nullptr, nullptr, nullptr) != 1) {
    return std::unexpected(base::Error::New("failed to create AES cipher: EVP init failed"));
  }
  // Set before any nonce is given, since GCM would otherwise expect its default of 12 bytes while
  // this stream uses 16.
  if (EVP_CIPHER_CTX_ctrl(c->enc, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c->dec, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) != 1 ||
      EVP_EncryptInit_ex(c->enc, nullptr, nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(c->dec, nullptr, nullptr, k, nullptr) != 1) {
    return std::unexpected(base::Error::New("failed to create GCM mode: nonce size refused"));
  }
  // Installed only after both contexts are ready, so a failure above leaves the earlier cipher in
  // use.
  gcm_ = std::move(c);
  encryptKey_.assign(key);
  if (RAND_bytes(encryptIV_.data(), 16) != 1) {
    return std::unexpected(base::Error::New("failed to generate encryption IV: random source failed"));
  }
  encryptCounter_ = 0;
  decryptCounter_ = 0;
  // Makes the next sealed frame in each direction carry the digests as additional data again.
  finishedSendAAD_ = false;
  finishedRecvAAD_ = false;
  // Freezes the digests at the cleartext exchanged so far; frames sent or received later do not
  // enter them.
  FinalizeDigests();
  encrypted_ = true;
  return {};
}

// Switching off keeps key, IVs and counters, so switching on again continues with the next unused
// nonce. Without a key the request to switch on is refused and nothing changes.
bool Stream::SetCryptoMode(bool on) {
  if (on && !keyed()) return false;
  encrypted_ = on;
  return true;
}

std::array<uint8_t, 16> Stream::nonceForTest(const std::array<uint8_t, 16>& iv, uint32_t counter) const {
  return makeNonce(iv, counter);
}

// Writes the sealed payload to out: the IV on the first frame only, then ciphertext and a 16-byte
// tag. A 1-byte text takes 16 + 1 + 16 = 33 bytes the first time and 17 after that. The caller
// must have set a key, provided that much room and filled in the frame header.
base::Status Stream::encryptDataWithAAD(std::string_view plain, const char* head, char* out) {
  // Stops before the counter can wrap to 0, which would repeat nonces under the same key.
  if (encryptCounter_ == 4294967295u) {
    return std::unexpected(base::Error::New("hit maximum number of packets per connection"));
  }
  auto nonce = makeNonce(encryptIV_, encryptCounter_);
  EVP_CIPHER_CTX* c = gcm_->enc;
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return std::unexpected(base::Error::New("cipher: nonce refused"));
  }
  if (!finishedSendAAD_) {
    finishedSendAAD_ = true;
    FinalizeDigests();
    // Own sending digest first, then the receiving one; the peer feeds its digests in the opposite
    // order, so the bytes match. If the two sides saw different cleartext, the tag check fails.
    EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(finalSendDigest_.data()), 32);
    EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(finalRecvDigest_.data()), 32);
  }
  // The header is authenticated on each frame, so a changed flag or length makes the frame fail to
  // open.
  EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(head), kFrameHeadLength);
  char* p = out;
  if (encryptCounter_ == 0) {
    // The peer needs the IV to open this frame, so it travels unencrypted in front of the
    // ciphertext.
    std::memcpy(p, encryptIV_.data(), 16);
    p += 16;
  }
  auto* up = reinterpret_cast<unsigned char*>(p);
  if (!plain.empty() &&
      EVP_EncryptUpdate(c, up, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return std::unexpected(base::Error::New("cipher: seal failed"));
  }
  int fin = 0;
  // GCM has no padding, so this call adds no output; the tag follows directly after the
  // ciphertext.
  if (EVP_EncryptFinal_ex(c, up + plain.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, up + plain.size()) != 1) {
    return std::unexpected(base::Error::New("cipher: seal failed"));
  }
  encryptCounter_++;
  return {};
}

// Reverses encryptDataWithAAD inside the payload's own memory and returns the plain text. The
// frames must arrive in sealing order, because the nonce is derived from the local count and not
// read from the frame.
base::Result<std::string> Stream::decryptDataWithAAD(std::string payload, const char* head) {
  if (payload.empty()) return std::unexpected(base::Error::New("empty encrypted data"));
  size_t off = 0;
  if (decryptCounter_ == 0) {
    if (payload.size() < 16) return std::unexpected(base::Error::New("encrypted data too short to contain IV"));
    std::memcpy(decryptIV_.data(), payload.data(), 16);
    off = 16;
  }
  auto nonce = makeNonce(decryptIV_, decryptCounter_);
  // Also guards the subtraction for the ciphertext length below, which would wrap around for a
  // shorter payload.
  if (payload.size() - off < 16) return std::unexpected(base::Error::New("encrypted data too short for auth tag"));
  EVP_CIPHER_CTX* c = gcm_->dec;
  int len = 0;
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
  if (!finishedRecvAAD_) {
    finishedRecvAAD_ = true;
    FinalizeDigests();
    // Receiving digest first: it corresponds to the peer's sending digest, which the peer put
    // first.
    EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(finalRecvDigest_.data()), 32);
    EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(finalSendDigest_.data()), 32);
  }
  EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(head), kFrameHeadLength);
  size_t ctLen = payload.size() - off - 16;
  auto* base = reinterpret_cast<unsigned char*>(payload.data());
  // Opened in place (OpenSSL refuses partly overlapping buffers); the IV in front
  // of a first frame is dropped afterwards.
  if (ctLen > 0 && EVP_DecryptUpdate(c, base + off, &len, base + off, static_cast<int>(ctLen)) != 1) {
    return std::unexpected(base::Error::New("AES-GCM decryption failed: cipher: message authentication failed"));
  }
  // The expected tag has to be in place before the final call, which does the comparison.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, base + off + ctLen);
  int fin = 0;
  // Only this step proves the data genuine; the bytes decrypted above must not be handed out
  // before it succeeds.
  if (EVP_DecryptFinal_ex(c, base + off + ctLen, &fin) != 1) {
    return std::unexpected(base::Error::New("AES-GCM decryption failed: cipher: message authentication failed"));
  }
  decryptCounter_++;
  // The IV goes first and the tag second: a 33-byte first payload shrinks to 17 and then to 1
  // byte.
  if (off > 0) payload.erase(0, off);
  payload.resize(ctLen);
  return payload;
}

// ---- Frames ----

base::Status Stream::sendMessageWithEnd(const Context& ctx, std::string_view data, uint8_t endFlag) {
  // Needs both the mode and a key, and ReceiveFrameWithEnd tests the same pair, so both ends must
  // switch mode at the same frame.
  bool seal = encrypted_ && keyed();
  uint64_t wire = data.size();
  // The sealed size is worked out in advance because the header carries it and is itself
  // authenticated. The first sealed frame is larger by the IV.
  if (seal) wire += encryptCounter_ == 0 ? kFirstSealOverhead : kSealOverhead;
  if (wire > kMaxFrameLength) {
    return std::unexpected(base::Errorf("message too large: {} bytes on the wire (max {})", wire, kMaxFrameLength));
  }
  size_t total = kFrameHeadLength + wire;
  // The buffer is kept between calls and only grows, so frames of similar size need no new
  // allocation. It is shared by all sends, which must therefore not overlap.
  if (frameCap_ < total) {
    frameBuf_ = std::make_unique<char[]>(total);
    frameCap_ = total;
  }
  char* buf = frameBuf_.get();
  buf[0] = static_cast<char>(endFlag);
  putU32(buf + 1, static_cast<uint32_t>(wire));
  if (seal) {
    if (auto s = encryptDataWithAAD(data, buf, buf + kFrameHeadLength); !s) {
      return std::unexpected(base::Error::Wrap("failed to encrypt message", s.error()));
    }
  } else if (!data.empty()) {
    std::memcpy(buf + kFrameHeadLength, data.data(), data.size());
  }
  // Covers header and plain data, and only until the digest is frozen. The receiver hashes the
  // same bytes in the same order.
  if (finalSendDigest_.empty()) {
    sendDigest_->update(buf, kFrameHeadLength);
    sendDigest_->update(data.data(), data.size());
    sendDigestWritten_ = true;
  }
  if (auto s = writeWithContext(ctx, buf, total); !s) {
    return std::unexpected(base::Error::Wrap("failed to write frame", s.error()));
  }
  // Held frames are counted here as well, since writeWithContext reports success for them.
  bytesSent_.fetch_add(total, std::memory_order_relaxed);
  return {};
}

base::Result<Frame> Stream::ReceiveFrameWithEnd(const Context& ctx) {
  char head[kFrameHeadLength];
  if (auto s = readWithContext(ctx, head, kFrameHeadLength); !s) {
    return std::unexpected(base::Error::Wrap("failed to read frame header", s.error()));
  }
  receivedFrame_ = true;
  bytesReceived_.fetch_add(kFrameHeadLength, std::memory_order_relaxed);
  uint8_t flag = static_cast<uint8_t>(head[0]);
  uint32_t len = getU32(head + 1);
  // Checked before the resize, so the length a peer declares cannot force a huge allocation.
  if (len > kMaxFrameLength) {
    return std::unexpected(base::Errorf("message too large: {} bytes (max {})", len, kMaxFrameLength));
  }
  if (flag > 10) return std::unexpected(base::Errorf("invalid end flag: {}", flag));
  Frame f;
  f.endFlag = flag;
  if (len == 0) {
    // Applies whenever a key is set, even with encryption switched off. A sealed empty message is
    // not affected, as its payload still holds a tag.
    if (keyed()) return std::unexpected(base::Error::New("zero-length frame on encrypted stream"));
    if (finalRecvDigest_.empty()) {
      recvDigest_->update(head, kFrameHeadLength);
      recvDigestWritten_ = true;
    }
    return f;
  }
  f.payload.resize(len);
  if (auto s = readWithContext(ctx, f.payload.data(), len); !s) {
    return std::unexpected(base::Error::Wrap("failed to read message data", s.error()));
  }
  bytesReceived_.fetch_add(len, std::memory_order_relaxed);
  // The header is passed on exactly as received, since the sender authenticated those bytes.
  if (encrypted_ && keyed()) {
    auto opened = decryptDataWithAAD(std::move(f.payload), head);
    if (!opened) return std::unexpected(base::Error::Wrap("failed to decrypt message", opened.error()));
    f.payload = std::move(*opened);
  }
  if (finalRecvDigest_.empty()) {
    recvDigest_->update(head, kFrameHeadLength);
    recvDigest_->update(f.payload.data(), f.payload.size());
    recvDigestWritten_ = true;
  }
  return f;
}

base::Result<std::string> Stream::ReceiveFrame(const Context& ctx) {
  auto f = ReceiveFrameWithEnd(ctx);
  if (!f) return std::unexpected(f.error());
  return std::move(f->payload);
}

// The bool tells whether the frame ended its message; any non-zero flag counts as an end here.
base::Result<std::pair<std::string, bool>> Stream::ReadFrame(const Context& ctx) {
  auto f = ReceiveFrameWithEnd(ctx);
  if (!f) return std::unexpected(f.error());
  return std::pair{std::move(f->payload), f->endFlag != 0};
}

base::Result<std::string> Stream::ReceiveCompleteMessage(const Context& ctx) {
  std::string out;
  for (;;) {
    auto f = ReceiveFrameWithEnd(ctx);
    if (!f) return std::unexpected(f.error());
    // Tested before appending, so the assembled message never exceeds the limit.
    if (out.size() + f->payload.size() > kMaxMessageLength) {
      return std::unexpected(base::Errorf("message too large: reassembly exceeds {} bytes", kMaxMessageLength));
    }
    // Takes over the first payload without copying, which is all that a single-frame message
    // needs.
    if (out.empty()) {
      out = std::move(f->payload);
    } else {
      out += f->payload;
    }
    // Flag 0 means more frames follow and 1 ends the message. The values 2 to 10 pass the frame
    // check but are refused here.
    if (f->endFlag == 1) return out;
    if (f->endFlag != 0) return std::unexpected(base::Errorf("unexpected end flag: {}", f->endFlag));
  }
}

// ---- Buffered messages ----

void Stream::StartMessage() {
  sendEOM_ = false;
  sendBuffer_.clear();
}

base::Status Stream::WriteMessage(const Context& ctx, std::string_view data) {
  if (sendEOM_) return std::unexpected(base::Error::New("cannot write to message after EndMessage() has been called"));
  sendBuffer_.append(data);
  // Sends the whole buffer as one unfinished frame once it reaches 4096 bytes. Two writes of 3000
  // go out as a single frame of 6000, and EndMessage then sends an empty closing frame.
  if (sendBuffer_.size() >= 4096) {
    VELMAR_TRY(sendMessageWithEnd(ctx, sendBuffer_, 0));
    sendBuffer_.clear();
  }
  return {};
}

base::Status Stream::EndMessage(const Context& ctx) {
  if (sendEOM_) return std::unexpected(base::Error::New("EndMessage() already called for this message"));
  // Set before the send, so the message counts as ended even if sending fails.
  sendEOM_ = true;
  VELMAR_TRY(sendMessageWithEnd(ctx, sendBuffer_, 1));
  sendBuffer_.clear();
  return {};
}

// Appends frames to the receive buffer until one has a non-zero flag, so it collects the rest of a
// message and not just one frame.
base::Status Stream::readNextFrame(const Context& ctx) {
  for (;;) {
    auto f = ReceiveFrameWithEnd(ctx);
    if (!f) return std::unexpected(f.error());
    if (receiveBuffer_.size() + f->payload.size() > kMaxMessageLength) {
      return std::unexpected(base::Errorf("message too large: reassembly exceeds {} bytes", kMaxMessageLength));
    }
    receiveBuffer_ += f->payload;
    totalMsgBytes_ = static_cast<int64_t>(receiveBuffer_.size());
    if (f->endFlag != 0) return {};
  }
}

base::Status Stream::StartMessageRead(const Context& ctx) {
  if (inMessage_) return std::unexpected(base::Error::New("already reading a message"));
  VELMAR_TRY(readNextFrame(ctx));
  // Set only after the frames were read, so a failed start does not leave the stream inside a
  // message.
  inMessage_ = true;
  bytesRead_ = 0;
  return {};
}

base::Result<size_t> Stream::ReadMessageBytes(const Context& ctx, char* buf, size_t n) {
  if (!inMessage_) return std::unexpected(base::Error::New("no message currently being read"));
  if (bytesRead_ >= totalMsgBytes_) VELMAR_TRY(readNextFrame(ctx));
  size_t left = static_cast<size_t>(totalMsgBytes_ - bytesRead_);
  // Hands out at most what is buffered, so the caller may get fewer bytes than it asked for.
  // Consumed bytes stay in the buffer, with bytesRead_ as the index into it, until EndMessageRead
  // clears it.
  size_t k = std::min(left, n);
  std::memcpy(buf, receiveBuffer_.data() + bytesRead_, k);
  bytesRead_ += static_cast<int64_t>(k);
  return k;
}

base::Status Stream::EndMessageRead() {
  if (!inMessage_) return std::unexpected(base::Error::New("no message currently being read"));
  // Refuses to drop unread data and leaves the state as it is, so the caller can read the rest and
  // call again.
  if (bytesRead_ < totalMsgBytes_) {
    return std::unexpected(base::Errorf("message not fully consumed: read {} of {} bytes", bytesRead_, totalMsgBytes_));
  }
  receiveBuffer_.clear();
  bytesRead_ = 0;
  totalMsgBytes_ = 0;
  inMessage_ = false;
  return {};
}

// ---- Secrets ----

void Stream::PrepareCryptoForSecret() {
  // There is one slot for the earlier mode, so each call must be paired with
  // RestoreCryptoAfterSecret before the next one.
  cryptoBeforeSecret_ = encrypted_;
  if (keyed() && !encrypted_) encrypted_ = true;
}

base::Status Stream::PutSecret(const Context& ctx, std::string_view text) {
  PrepareCryptoForSecret();
  std::string data(text);
  data.push_back('\0');
  auto s = sendMessageWithEnd(ctx, data, 1);
  // Runs before the result is returned, so a failed send also brings back the earlier mode.
  RestoreCryptoAfterSecret();
  return s;
}

base::Result<std::string> Stream::GetSecret(const Context& ctx) {
  PrepareCryptoForSecret();
  auto f = ReceiveFrameWithEnd(ctx);
  RestoreCryptoAfterSecret();
  if (!f) return std::unexpected(f.error());
  // Removes only the one terminator that PutSecret adds; a text that itself ends in a zero byte
  // keeps it.
  if (!f->payload.empty() && f->payload.back() == '\0') f->payload.pop_back();
  return std::move(f->payload);
}

// ---- Keep-alive ----

base::Status KeepAliveConfig::Apply(NetConn& conn) const {
  // These options do not apply to Unix-domain sockets, so for them this succeeds without doing
  // anything.
  if (!conn.IsTCP()) return {};
  int fd = conn.fd();
  auto set = [&](int level, int opt, int v) -> base::Status {
    if (setsockopt(fd, level, opt, &v, sizeof v) != 0) {
      return std::unexpected(base::Errorf("setsockopt: {}", std::strerror(errno)));
    }
    return {};
  };
  VELMAR_TRY(set(SOL_SOCKET, SO_KEEPALIVE, Enable ? 1 : 0));
  // Zero or negative values leave the system's own setting in place. An option that fails ends the
  // call, but those set before it stay in effect.
  if (Idle.count() > 0) VELMAR_TRY(set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(Idle.count())));
  if (Interval.count() > 0) VELMAR_TRY(set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(Interval.count())));
  if (Count > 0) VELMAR_TRY(set(IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(Count)));
  return {};
}

}  // namespace tolvan::stream
