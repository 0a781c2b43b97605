// The Tolvan stream: one connection over which both peers exchange frames.
//
// Frame: end flag (1 byte; 0 more frames follow, 1 last frame, 2..10 accepted on
// receipt), payload length (4 bytes, big-endian, at most 1 MiB including sealing
// overhead), payload. A message is a run of frames, at most 16 MiB reassembled.
//
// Until the security handshake ends, every frame sent and received is folded into
// one SHA-256 digest per direction. The handshake then keys the stream
// (SetSymmetricKey: payloads are sealed with AES-256-GCM, 16-byte nonce; the first
// sealed frame of each direction carries its sender's IV and authenticates both
// frozen digests as additional data), or freezes the digests (FinalizeDigests).
//
// Threads: a Stream has no lock. At most one thread sends and one receives at a
// time; the two may run at once only after the digests are frozen. Close,
// IsConnected and the byte counters may be used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream_interface.h"

namespace tolvan::stream {

inline constexpr uint32_t kMaxFrameLength = 1048576;      // payload on the wire
inline constexpr size_t kMaxMessageLength = 16777216;     // reassembled message
inline constexpr size_t kFrameHeadLength = 5;
// Sealing overhead: IV + tag on a side's first sealed frame, the tag afterwards.
inline constexpr uint32_t kFirstSealOverhead = 32;
inline constexpr uint32_t kSealOverhead = 16;

// Payloads and frames as the frame layer moves them.
struct Frame {
  std::string payload;
  uint8_t endFlag = 1;
};

struct KeepAliveConfig {
  bool Enable = false;
  std::chrono::seconds Idle{0};
  std::chrono::seconds Interval{0};
  int64_t Count = 0;
  // TCP only; other connections are left alone. Settings of zero or less keep
  // the socket's current value.
  base::Status Apply(NetConn& conn) const;
};

class Stream final : public StreamInterface, public SecretCrypto {
 public:
  using Context = base::ContextPtr;

  // Wraps conn (may be null: a stream without a connection).
  explicit Stream(std::shared_ptr<NetConn> conn);
  static std::unique_ptr<Stream> NewStream(std::shared_ptr<NetConn> conn) {
    return std::make_unique<Stream>(std::move(conn));
  }
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::shared_ptr<NetConn>& GetConnection() const { return conn_; }
  void SetConnection(std::shared_ptr<NetConn> conn);
  const std::string& GetPeerAddr() const { return peerAddr_; }
  void SetPeerAddr(std::string addr) { peerAddr_ = std::move(addr); }
  bool IsConnected() const { return conn_ && !closed_.load(); }
  base::Status Close();

  // One absolute deadline now + d for reads and writes; d <= 0 clears it.
  base::Status SetTimeout(std::chrono::nanoseconds d);
  std::chrono::nanoseconds GetTimeout() const { return timeout_; }
  uint64_t BytesSent() const { return bytesSent_.load(); }
  uint64_t BytesReceived() const { return bytesReceived_.load(); }

  // ---- Frames ----
  base::Status SendMessage(const Context& ctx, std::string_view data) { return sendMessageWithEnd(ctx, data, 1); }
  base::Status SendPartialMessage(const Context& ctx, std::string_view data) { return sendMessageWithEnd(ctx, data, 0); }
  base::Status sendMessageWithEnd(const Context& ctx, std::string_view data, uint8_t endFlag);
  base::Status WriteFrame(const Context& ctx, std::string_view data, bool last) override {
    return sendMessageWithEnd(ctx, data, last ? 1 : 0);
  }
  base::Result<Frame> ReceiveFrameWithEnd(const Context& ctx);
  base::Result<std::string> ReceiveFrame(const Context& ctx);
  // The payload and whether the frame ends its message (every flag but 0 does).
  base::Result<std::pair<std::string, bool>> ReadFrame(const Context& ctx) override;
  bool ReceivedFrame() const { return receivedFrame_; }
  // A whole message of frames with flags 0 and 1.
  base::Result<std::string> ReceiveCompleteMessage(const Context& ctx);

  // Frames written from HoldWrites until FlushHeld leave in one write, so a
  // peer that reads them back to back wakes once (a reply and the record
  // that follows it at once). FlushHeld ends the holding.
  void HoldWrites() { holding_ = true; }
  base::Status FlushHeld(const Context& ctx);

  // ---- Messages collected in buffers ----
  void StartMessage();
  base::Status WriteMessage(const Context& ctx, std::string_view data);
  base::Status EndMessage(const Context& ctx);
  base::Status StartMessageRead(const Context& ctx);
  base::Result<size_t> ReadMessageBytes(const Context& ctx, char* buf, size_t n);
  base::Status EndMessageRead();

  // ---- Keying and digests ----
  base::Status SetSymmetricKey(std::string_view key);
  void FinalizeDigests();
  bool IsEncrypted() const override { return encrypted_; }
  bool GetEncryption() const { return encrypted_; }
  void SetEncrypted(bool on) { encrypted_ = on; }
  bool SetCryptoMode(bool on);
  bool IsAuthenticated() const { return authenticated_; }
  void SetAuthenticated(bool on) { authenticated_ = on; }
  bool keyed() const { return gcm_ != nullptr; }

  // ---- Secrets ----
  bool CryptoForSecretIsNoop() const override { return !keyed() || encrypted_; }
  void PrepareCryptoForSecret() override;
  void RestoreCryptoAfterSecret() override { encrypted_ = cryptoBeforeSecret_; }
  base::Status PutSecret(const Context& ctx, std::string_view text);
  base::Result<std::string> GetSecret(const Context& ctx);

  // ---- Whole files and state export (file_transfer.cc) ----
  base::Result<int64_t> PutFile(const Context& ctx, const std::string& path);
  base::Result<int64_t> GetFile(const Context& ctx, const std::string& path);
  base::Result<std::string> ExportCryptoState() const;

  // Frozen digests (empty until frozen), for the handshake and tests.
  const std::string& finalSendDigest() const { return finalSendDigest_; }
  const std::string& finalRecvDigest() const { return finalRecvDigest_; }
  // Test hooks: the counters and the IV of the sending side.
  void setEncryptCounterForTest(uint32_t c) { encryptCounter_ = c; }
  void setEncryptIVForTest(const std::array<uint8_t, 16>& iv) { encryptIV_ = iv; }
  std::array<uint8_t, 16> nonceForTest(const std::array<uint8_t, 16>& iv, uint32_t counter) const;

 private:
  struct Cipher;
  struct Digest;

  base::Status writeWithContext(const Context& ctx, const char* data, size_t n);
  bool holding_ = false;
  std::string held_;  // frames written while holding
  base::Status readWithContext(const Context& ctx, char* data, size_t n);
  base::Status encryptDataWithAAD(std::string_view plain, const char* head, char* out);
  base::Result<std::string> decryptDataWithAAD(std::string payload, const char* head);
  void finalizeSendDigest();
  void finalizeRecvDigest();
  base::Status readNextFrame(const Context& ctx);

  std::shared_ptr<NetConn> conn_;
  std::string peerAddr_;
  bool receivedFrame_ = false;
  bool encrypted_ = false;
  bool authenticated_ = false;
  std::unique_ptr<Cipher> gcm_;
  std::string encryptKey_;
  std::array<uint8_t, 16> encryptIV_{};
  std::array<uint8_t, 16> decryptIV_{};
  uint32_t encryptCounter_ = 0;
  uint32_t decryptCounter_ = 0;
  std::unique_ptr<Digest> sendDigest_;
  std::unique_ptr<Digest> recvDigest_;
  bool sendDigestWritten_ = false;
  bool recvDigestWritten_ = false;
  bool finishedSendAAD_ = false;
  bool finishedRecvAAD_ = false;
  std::string finalSendDigest_;
  std::string finalRecvDigest_;
  std::unique_ptr<char[]> frameBuf_;  // head + payload of one outgoing frame
  size_t frameCap_ = 0;
  std::string sendBuffer_;
  bool sendEOM_ = false;
  std::string receiveBuffer_;
  int64_t bytesRead_ = 0;
  int64_t totalMsgBytes_ = 0;
  bool inMessage_ = false;
  std::chrono::nanoseconds timeout_{0};
  bool cryptoBeforeSecret_ = false;
  std::atomic<bool> closed_{false};
  // Set by a context's watcher that shut the connection during a send / receive.
  std::atomic<bool> sendWatchFired_{false};
  std::atomic<bool> recvWatchFired_{false};
  std::atomic<uint64_t> bytesSent_{0};
  std::atomic<uint64_t> bytesReceived_{0};
};

}  // namespace tolvan::stream
