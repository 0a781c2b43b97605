// The database client: one Client owns one message transport and multiplexes
// any number of concurrent calls and streams over it by request id. A reader
// thread routes every reply frame to its request's queue; when the transport
// fails, every call in flight and every later one fails with
// "dbrpc: connection closed: " and the cause.
//
// Every method is safe from many threads at once. The operations of the
// protocol are thin layers over callCtx (one reply) and callStream (a stream
// of frames ended by a status-2 frame).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/transport.h"

namespace rovel::dbrpc {

inline const base::Error ErrConnClosed = base::Error::Sentinel("dbrpc: connection closed");
inline const base::Error ErrBadRequest = base::Error::Sentinel("dbrpc: bad request");
inline const base::Error ErrStreamIncomplete = base::Error::Sentinel("dbrpc: stream ended before its last frame");
// The client's own errors that a server refusal compares equal to (see ServerError).
inline const base::Error ErrTableReadOnly = base::Error::Sentinel("dbrpc: table is read-only");
inline const base::Error ErrArchiveTable = base::Error::Sentinel("dbrpc: table is an append-only archive");
inline const base::Error ErrCursorExpired = base::Error::Sentinel("dbrpc: pagination cursor expired");
inline const base::Error ErrSystemKey = base::Error::Sentinel("dbrpc: clients may not write system keys");
inline const base::Error ErrWireWritesUnsupported =
    base::Error::Sentinel("dbrpc: the server does not accept this wire-form write");
inline const base::Error ErrInternal = base::Error::Sentinel("dbrpc: internal server error");
// Stands for the catalogue's unknown-aggregate error until the catalogue exists.
inline const base::Error ErrNoSuchAggregate = base::Error::Sentinel("db: no such aggregate");

// A status -1 refusal: its error text is "dbrpc: " + Msg, and it passes base::Is
// for the client error whose refusal prefix Msg begins with.
struct ServerError {
  std::string Msg;
  base::Error Error() const;
};
// The ServerError inside err, if it is one.
const ServerError* AsServerError(const base::Error& err);
// Whether a ServerError with this Msg compares equal to target.
bool serverErrorIs(std::string_view msg, const base::Error& target);

// The refusal text of err on the server side ("too deep: " for the record
// codec's depth error), and of a client's write of a system key (empty when
// key is not one).
std::string refusalMsg(const base::Error& err);
std::string systemKeyRefusal(op o, std::string_view key);

// A non-zero status as an error: -4 bad request, -1 a ServerError, else
// "dbrpc: status N".
base::Error statusErr(int32_t status, reader body);

struct CallStats {
  uint8_t Op = 0;
  std::chrono::nanoseconds WriteWait{0};
  std::chrono::nanoseconds Send{0};
  std::chrono::nanoseconds Wait{0};
};

// Frames and bytes received for the calls whose context carries it.
class RecvStats {
 public:
  int64_t Frames() const { return frames.load(); }
  int64_t Bytes() const { return bytes.load(); }
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> bytes{0};
};
base::ContextPtr WithRecvStats(const base::ContextPtr& ctx, std::shared_ptr<RecvStats> stats);

class Client;

// One live request: the queue its reply frames arrive on.
struct pending {
  uint64_t id = 0;
  uint8_t code = 0;
  bool stream = false;
  size_t cap = 1;
  std::shared_ptr<RecvStats> recv;
  // Guarded by Client::mu_.
  std::optional<base::Error> broken;
  uint32_t frames = 0;
  bool needsReader = true;  // its caller does not read for it
  std::weak_ptr<Client> owner;  // reads for a caller of take while nobody else reads

  // The queue; qmu guards q and closed.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::string> q;
  bool closed = false;

  // Blocks while full; drops the frame once the queue is closed.
  void put(std::string frame);
  void close();
  enum class Got { Frame, Closed, Done };
  // The next frame, the end of the queue, or the end of ctx. While the queue
  // is empty and nobody reads the transport, the caller reads it itself.
  Got take(const base::ContextPtr& ctx, std::string& out);
  // The same, waiting for the reader thread to read.
  Got waitFrame(const base::ContextPtr& ctx, std::string& out);
  bool ready();  // a frame waits or the queue closed
};

using FrameFn = std::function<std::string(uint64_t id)>;
using TraceFn = std::function<std::optional<TraceContext>(const base::ContextPtr&)>;

// A single call's reply: the whole frame; body() reads behind the head.
struct Reply {
  int32_t status = 0;
  std::string frame;
  reader body() const { return reader(std::string_view(frame).substr(kRespHeadLen)); }
};

struct StreamCall {
  uint64_t id = 0;
  std::shared_ptr<pending> entry;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Option = std::function<void(Client&)>;

  // Starts the reader thread; options apply first, in order.
  static std::shared_ptr<Client> NewClient(std::unique_ptr<MsgConn> conn, std::vector<Option> options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the transport; everything in flight fails.
  base::Status Close();

  int PeerProtocol() const { return peer_.protocol; }
  Support Supports(std::string_view f) const { return peer_.Supports(f); }
  bool SupportsNewer(std::string_view f) const { return peer_.SupportsNewer(f); }
  bool PeerAttrsGiven() const { return peer_.attrsGiven; }

  // Told the timing of every completed single call (set by an option).
  std::function<void(const CallStats&)> Observer;

  base::Result<Reply> callCtx(const base::ContextPtr& ctx, const FrameFn& frameFn);
  // callerWaits: the caller takes the reply frames at once (or makes another
  // call that waits at once), so it may read them itself; otherwise the
  // reader thread reads them as they come, for a caller that goes on sending
  // meanwhile or takes them later.
  base::Result<StreamCall> callStream(const base::ContextPtr& ctx, const FrameFn& frameFn, bool callerWaits = false);
  // Sends a single-reply request without waiting; its one frame arrives on the
  // entry's queue.
  base::Result<StreamCall> sendSingle(const base::ContextPtr& ctx, const FrameFn& frameFn, bool callerWaits = false);
  // The one reply of a call sendSingle sent (taken once; the entry is let go).
  base::Result<Reply> singleReply(const base::ContextPtr& ctx, const StreamCall& call);
  // Why the transport closed (ErrConnClosed when it has not).
  base::Error closeErr();
  // After the queue closed: the stream's broken error, none for a normal end.
  base::Status streamEnd(const std::shared_ptr<pending>& entry);
  // A stream whose items are each one string.
  base::Result<std::vector<std::string>> streamCtx(const base::ContextPtr& ctx, const FrameFn& frameFn,
                                                   std::vector<std::string>* partial = nullptr);
  // Items to onItem (false stops early); frames of trailerStatus to onTrailer.
  base::Status streamEachTrailer(const base::ContextPtr& ctx, const FrameFn& frameFn,
                                 const std::function<bool(std::string_view)>& onItem, int32_t trailerStatus = 0,
                                 const std::function<void(reader&)>& onTrailer = {});
  void abandon(const std::shared_ptr<pending>& entry);
  // Discards the entry's frames until its queue closes, in a task of its own,
  // so the reader is never blocked by a stream nobody reads; the server is not told.
  void drain(const std::shared_ptr<pending>& entry);
  // Writes one request frame as it is, without a pending entry or an
  // extension (an upload's chunks and end). A failed write closes the client.
  base::Status sendRaw(std::string_view frame);
  void cancelStream(const std::shared_ptr<pending>& entry);
  void cancelPending(uint64_t id);
  uint64_t nextID() { return nextReq_.fetch_add(1) + 1; }

  // While one lives, the requests this thread sends through the client are
  // held and then leave together in one write: when this thread next takes
  // any reply (pending::take, through which every wait of a caller goes), or
  // when the hold ends. Requests sent together so wake the
  // server once, with the same bytes in the same order. It keeps at most
  // 256 KiB, each request up to 64 KiB; past either, what it holds leaves
  // first. A hold made while another lives on the thread holds nothing of
  // its own.
  class SendHold {
   public:
    explicit SendHold(const std::shared_ptr<Client>& c);
    ~SendHold();
    SendHold(const SendHold&) = delete;
    SendHold& operator=(const SendHold&) = delete;

   private:
    friend class Client;
    friend struct pending;
    // Writes what is held; a failed write closes the client, so that every
    // call it held fails as the connection's end does.
    void release();
    std::shared_ptr<Client> c_;
    std::vector<std::string> frames_;
    size_t bytes_ = 0;  // of frames_
    bool owner_ = false;
  };

  // Options.
  static Option WithPeerSessionAttrs(SessionAttrMap attrs);
  static Option WithTraceSource(TraceFn fn);
  static Option WithObserver(std::function<void(const CallStats&)> fn);

 private:
  struct Sent {
    uint8_t code = 0;
    std::chrono::nanoseconds writeWait{0}, send{0};
    std::chrono::steady_clock::time_point end;
  };
  explicit Client(std::unique_ptr<MsgConn> conn);
  base::Result<Sent> sendIDTimed(const base::ContextPtr& ctx, uint64_t id, const FrameFn& frameFn,
                                 const std::shared_ptr<pending>& entry);
  base::Status writeFrame(std::string_view frame, std::chrono::nanoseconds* wait, std::chrono::nanoseconds* send);
  void attachExt(const base::ContextPtr& ctx, std::string& frame);
  // The reader role: whoever holds it is the one reader of the transport. A
  // caller waiting for its reply reads the transport itself when the role is
  // free, which saves the reader thread's two wake-ups per reply; the reader
  // thread takes the role whenever a request waits that no caller reads for.
  // A caller whose context can end waits for input on the transport's
  // descriptor beside wakeFd_, which the context's end writes; without a
  // descriptor it leaves the reading to the reader thread.
  void readerLoop();
  void readFor(const base::ContextPtr& ctx, pending& e);
  void leaveToReader(pending& e);
  bool waitInput(const base::ContextPtr& ctx);  // false once ctx ended
  bool readOne();  // reads and routes one message; false once the transport failed
  void routeFrame(std::string frame);
  void releaseRole();
  void erasePending(std::unordered_map<uint64_t, std::shared_ptr<pending>>::iterator it);
  void failAll(const base::Error& err);
  std::shared_ptr<pending> newEntry(const base::ContextPtr& ctx, uint64_t id, bool stream, bool callerWaits);

  std::unique_ptr<MsgConn> conn_;
  std::atomic<uint64_t> nextReq_{0};
  std::mutex writeMu_;  // held around each WriteMsg, so frames never interleave
  std::mutex mu_;       // guards pending_, closeErr_ and the entries' broken and frames
  std::unordered_map<uint64_t, std::shared_ptr<pending>> pending_;
  std::optional<base::Error> closeErr_;
  bool reading_ = false;   // the reader role is held
  int64_t unserved_ = 0;   // pending requests whose callers do not read
  bool stopping_ = false;  // the client is being destroyed
  std::condition_variable readerCv_;  // the reader thread waits here (with mu_)
  PeerInfo peer_;
  TraceFn traceFn_;
  bool sendExt_ = false;
  bool sendCancel_ = false;
  std::thread readerThread_;
  int readFd_ = -1;
  int wakeFd_ = -1;  // an eventfd; -1 when the transport has no descriptor
  friend struct pending;
};

}  // namespace rovel::dbrpc
