// Whole-file transfer over a stream and the export of a keyed stream's state.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "tolvan/stream/stream.h"

namespace tolvan::stream {
namespace {

// Upper limit both for one read from the file and for the payload of one content frame.
constexpr size_t kChunk = 65536;
// Goes out as the four bytes 00 00 02 9a in the last frame of a transfer.
constexpr uint32_t kEOFMarker = 666;

base::Error sysError(int err) { return base::Error::New(std::strerror(err)); }

// Closes the descriptor on each return path of a transfer; a negative value, left by a failed
// open, is skipped.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Appends the low bytes of v, highest first: 666 in 4 bytes gives 00 00 02 9a. Bits above the
// given width are dropped without an error, so the caller must pick a width that holds the value.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The unsigned loop variable matters: a signed char of 0xff would extend its sign over the higher
// bits. Input longer than eight bytes would lose its front, so callers check the length first.
uint64_t getBE(std::string_view s) {
  uint64_t v = 0;
  for (unsigned char c : s) v = (v << 8) | c;
  return v;
}

}  // namespace

// Sends the size in an 8-byte frame, the content in chunks and then the marker, the order GetFile
// reads them in. Returns the number of content bytes, without the framing.
base::Result<int64_t> Stream::PutFile(const Context& ctx, const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(base::Error::Wrap(fmt::format("failed to open file {}", path), sysError(errno)));
  struct stat st {};
  // Asking the open descriptor instead of the path gives the size of the very file being read,
  // even if the path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) {
    return std::unexpected(base::Error::Wrap(fmt::format("failed to stat file {}", path), sysError(errno)));
  }
  std::string size;
  putBE(size, static_cast<uint64_t>(st.st_size), 8);
  VELMAR_TRY_CTX(SendMessage(ctx, size), "failed to send file size");
  // The receiver trusts the declared size alone, so never send more than it: a
  // file that grew meanwhile is cut at the size declared.
  int64_t sent = 0;
  std::string buf(kChunk, '\0');
  while (sent < st.st_size) {
    // A file of 200000 bytes goes out as three chunks of 65536 and one of 3392, short reads aside;
    // an empty file skips the loop.
    size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, st.st_size - sent));
    ssize_t r = ::read(f.fd, buf.data(), want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::Wrap("failed to read file", sysError(errno)));
    }
    if (r == 0) break;
    VELMAR_TRY_CTX(SendMessage(ctx, std::string_view(buf.data(), static_cast<size_t>(r))),
                   "failed to send file chunk");
    sent += r;
  }
  // Returns before the marker is sent: the receiver is still short of the declared size and would
  // take the marker for content.
  if (sent < st.st_size) {
    return std::unexpected(base::Errorf("failed to read file: {} shrank to {} of {} declared bytes", path, sent,
                                        static_cast<int64_t>(st.st_size)));
  }
  std::string marker;
  putBE(marker, kEOFMarker, 4);
  VELMAR_TRY_CTX(SendMessage(ctx, marker), "failed to send EOF marker");
  return sent;
}

base::Result<int64_t> Stream::GetFile(const Context& ctx, const std::string& path) {
  auto sizeFrame = ReceiveFrame(ctx);
  if (!sizeFrame) return std::unexpected(base::Error::Wrap("failed to receive file size", sizeFrame.error()));
  if (sizeFrame->size() != 8) {
    return std::unexpected(base::Errorf("invalid file size data: got {} bytes, expected 8", sizeFrame->size()));
  }
  uint64_t raw = getBE(*sizeFrame);
  // A size with the top bit set does not fit a signed file size. It is refused before the open
  // below, so a bad size neither creates nor truncates anything at the path.
  if (static_cast<int64_t>(raw) < 0) {
    return std::unexpected(base::Errorf("invalid file size: peer declared {} bytes", raw));
  }
  int64_t size = static_cast<int64_t>(raw);
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return std::unexpected(base::Error::Wrap(fmt::format("failed to create file {}", path), sysError(errno)));
  int64_t written = 0;
  while (written < size) {
    auto chunk = ReceiveFrame(ctx);
    if (!chunk) return std::unexpected(base::Error::Wrap("failed to receive file chunk", chunk.error()));
    // Progress is counted in bytes, not frames, so the sender may split the content anywhere. With
    // 2 bytes declared, a 3-byte frame adds 2 and its last byte is dropped.
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk->size()), size - written));
    size_t off = 0;
    // One write may accept only part of the chunk; the loop carries on after the bytes already
    // taken.
    while (off < take) {
      ssize_t w = ::write(f.fd, chunk->data() + off, take - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::Error::Wrap("failed to write to file", sysError(errno)));
      }
      off += static_cast<size_t>(w);
      written += w;
    }
  }
  auto marker = ReceiveFrame(ctx);
  if (!marker) return std::unexpected(base::Error::Wrap("failed to receive EOF marker", marker.error()));
  if (marker->size() != 4) {
    return std::unexpected(base::Errorf("invalid EOF marker: got {} bytes, expected 4", marker->size()));
  }
  if (uint64_t m = getBE(*marker); m != kEOFMarker) {
    return std::unexpected(base::Errorf("invalid EOF marker: got {}, expected 666", m));
  }
  return written;
}

// Writes key, IVs, counters, digests and peer address into one record. The record has no place for
// buffered message data, so each check below refuses a stream that still holds some. The result
// contains the raw key and must be kept as secret as the key itself.
base::Result<std::string> Stream::ExportCryptoState() const {
  if (!encrypted_) return std::unexpected(base::Error::New("ExportCryptoState: stream is not encrypted (encrypted=false)"));
  if (!keyed() || encryptKey_.size() != 32) {
    return std::unexpected(base::Error::New("ExportCryptoState: no AES-256-GCM key established (gcm/encryptKey unset)"));
  }
  if (!finishedSendAAD_ || !finishedRecvAAD_) {
    return std::unexpected(base::Errorf(
        "ExportCryptoState: session not past handshake (finishedSendAAD={} finishedRecvAAD={}); both directions "
        "must have exchanged at least one encrypted frame",
        finishedSendAAD_, finishedRecvAAD_));
  }
  if (inMessage_) {
    return std::unexpected(base::Error::New(
        "ExportCryptoState: not at a clean boundary (inMessage set: a multi-frame receive is in progress)"));
  }
  if (bytesRead_ != 0) {
    return std::unexpected(base::Errorf(
        "ExportCryptoState: not at a clean boundary (bytesRead={}: inbound message partially consumed)", bytesRead_));
  }
  if (!receiveBuffer_.empty()) {
    return std::unexpected(base::Errorf(
        "ExportCryptoState: not at a clean boundary (receiveBuffer={} bytes: buffered inbound frame not yet consumed)",
        receiveBuffer_.size()));
  }
  if (!sendBuffer_.empty()) {
    return std::unexpected(base::Errorf(
        "ExportCryptoState: not at a clean boundary (sendBuffer={} bytes: partial outbound message)",
        sendBuffer_.size()));
  }
  // EndMessage leaves this flag set even after a successful send, so StartMessage has to be called
  // before an export.
  if (sendEOM_) {
    return std::unexpected(base::Error::New(
        "ExportCryptoState: not at a clean boundary (sendEOM set: outbound message end-of-message pending "
        "StartMessage)"));
  }
  std::string out = "KWEV";
  putBE(out, 1, 2);
  // Three bits are set in each export that gets past the checks; the other three follow the
  // stream's state.
  uint8_t flags = 0x01 | 0x04 | 0x08;
  if (authenticated_) flags |= 0x02;
  if (sendDigestWritten_) flags |= 0x10;
  if (recvDigestWritten_) flags |= 0x20;
  out.push_back(static_cast<char>(flags));
  // From here the fixed offsets are: key at 7, the two IVs at 39 and 55, the counters at 71 and
  // 75. Length-prefixed fields start at 79.
  out += encryptKey_;
  out.append(reinterpret_cast<const char*>(encryptIV_.data()), 16);
  out.append(reinterpret_cast<const char*>(decryptIV_.data()), 16);
  putBE(out, encryptCounter_, 4);
  putBE(out, decryptCounter_, 4);
  putBE(out, finalSendDigest_.size(), 2);
  out += finalSendDigest_;
  putBE(out, finalRecvDigest_.size(), 2);
  out += finalRecvDigest_;
  // The length field holds 16 bits; a longer address is cut rather than
  // written with a length that does not match it.
  std::string_view peer = std::string_view(peerAddr_).substr(0, 65535);
  putBE(out, peer.size(), 2);
  out += peer;
  return out;
}

}  // namespace tolvan::stream
