/*
 * Both ends of shared-port forwarding. SharedPortClient dials the front end, sends one request
 * naming the target and then uses the same connection as if it led to the target itself. Listener
 * is the target's side: its accept thread takes front-end connections on a Unix socket, reads a
 * header and a passed descriptor from each, and offers the result to Accept through the offered
 * queue. An exchange is served in the accept thread when it cannot block, otherwise in a detached
 * thread. Those threads share State, whose mutexes are taken one at a time, never nested.
 */
#include "tolvan/client/sharedport/sharedport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <filesystem>
#include <vector>

#include <fmt/core.h>

#include "tolvan/addresses/addresses.h"
#include "tolvan/client/sharedport/fdpass.h"
#include "tolvan/message/message.h"

namespace tolvan::sharedport {
namespace {

base::Error sysError(std::string_view what, int err) { return base::Errorf("{}: {}", what, std::strerror(err)); }

// Rounds up, so a positive timeout below a millisecond does not turn into 0.
std::chrono::milliseconds toMillis(std::chrono::nanoseconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// Shifts in the most significant byte first: seven zero bytes and then 5 give 5.
uint64_t be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// ---- Client ----

int64_t requestDeadline(std::chrono::nanoseconds timeout) {
  // The request carries whole seconds, rounded down, with -1 for no deadline: 30 s gives 30, 1.5 s
  // gives 1, and 500 ms gives -1, not a deadline of 0.
  if (timeout.count() <= 0) return -1;
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return s > 0 ? s : -1;
}

base::Result<std::unique_ptr<stream::NetConn>> SharedPortClient::dial(const base::ContextPtr& ctx,
                                                                      const std::string& hostPort,
                                                                      std::chrono::nanoseconds timeout) const {
  return stream::Dial(ctx, hostPort, toMillis(timeout), DialControl);
}

base::Status SharedPortClient::sendSharedPortRequest(const base::ContextPtr& ctx, stream::Stream& s,
                                                     const std::string& id, std::chrono::nanoseconds timeout) const {
  auto m = message::Message::NewMessageForStream(&s);
  // The fields are read by position, so their order is part of the protocol. No reply is awaited:
  // a target that is not there shows up later, when the caller first reads.
  VELMAR_TRY_CTX(m.PutInt(ctx, SHARED_PORT_CONNECT), "failed to send SHARED_PORT_CONNECT command");
  VELMAR_TRY_CTX(m.PutString(ctx, id), "failed to send shared port ID");
  VELMAR_TRY_CTX(m.PutString(ctx, clientName_), "failed to send client name");
  VELMAR_TRY_CTX(m.PutInt(ctx, requestDeadline(timeout)), "failed to send deadline");
  VELMAR_TRY_CTX(m.PutInt(ctx, 0), "failed to send more_args");
  VELMAR_TRY_CTX(m.FinishMessage(ctx), "failed to end shared port request message");
  return {};
}

base::Result<std::unique_ptr<stream::Stream>> SharedPortClient::ConnectViaSharedPort(
    const base::ContextPtr& ctx, const std::string& hostPort, const std::string& id,
    std::chrono::nanoseconds timeout) const {
  // Checked before dialling, so a malformed ID costs no connection and is never sent.
  if (!addresses::IsValidSharedPortID(id)) return std::unexpected(base::Errorf("invalid shared port ID: {}", id));
  auto c = dial(ctx, hostPort, timeout);
  if (!c)
    return std::unexpected(
        base::Error::Wrap(fmt::format("failed to connect to shared port server at {}", hostPort), c.error()));
  std::shared_ptr<stream::NetConn> conn = std::move(*c);
  (void)KeepAlive.Apply(*conn);
  {
    // This stream exists for the request alone. On success it is dropped without Close, since conn
    // goes on to serve the endpoint.
    stream::Stream first(conn);
    if (auto st = sendSharedPortRequest(ctx, first, id, timeout); !st) {
      (void)first.Close();
      return std::unexpected(base::Error::Wrap("failed to send shared port request", st.error()));
    }
  }
  // A fresh stream: counters and transcript state start anew for the endpoint.
  auto s = stream::Stream::NewStream(conn);
  // Host "h:1" and ID "abc" give "<h:1?sock=abc>", the form that ParseVelmarAddress splits again.
  s->SetPeerAddr(fmt::format("<{}?sock={}>", hostPort, id));
  return s;
}

base::Result<std::unique_ptr<stream::Stream>> SharedPortClient::ConnectToVelmarAddress(
    const base::ContextPtr& ctx, const std::string& address, std::chrono::nanoseconds timeout) const {
  auto [hostPort, id, ok] = addresses::ParseVelmarAddress(address);
  // ok tells that the address names a shared-port ID; otherwise hostPort is dialled directly and
  // no request is sent.
  if (ok) return ConnectViaSharedPort(ctx, hostPort, id, timeout);
  auto c = dial(ctx, hostPort, timeout);
  if (!c) return std::unexpected(base::Error::Wrap(fmt::format("failed to connect to {}", hostPort), c.error()));
  std::shared_ptr<stream::NetConn> conn = std::move(*c);
  (void)KeepAlive.Apply(*conn);
  auto s = stream::Stream::NewStream(conn);
  s->SetPeerAddr(address);
  return s;
}

// ---- Endpoint ----

struct Listener::State {
  int fd = -1;       // the listening Unix socket
  int wakeFd = -1;   // eventfd that wakes the accept loop
  std::chrono::nanoseconds timeout;
  LogFunc logf;
  std::string frameName;

  // Set under connsMu, so a waiter on connsCv cannot miss it; atomic because log and the accept
  // loop read it without the lock.
  std::atomic<bool> closed{false};
  std::once_flag closeOnce;
  std::mutex errMu;  // guards closeErr
  std::optional<base::Error> closeErr;

  std::mutex handlerMu;  // guards closing and active
  std::condition_variable handlersDone;
  // Once true, active can only shrink, which is what lets Close wait for it to become empty.
  bool closing = false;
  std::vector<int> active;  // front-end connections of running handlers

  // A connection on offer from a handler to Accept; taken is set by Accept.
  // A slot offered by the accept loop itself has no handler waiting on it:
  // Close closes its connection if no Accept took it.
  struct Slot {
    std::unique_ptr<stream::NetConn> conn;
    bool taken = false;
    bool unowned = false;
  };
  std::mutex connsMu;  // guards offered, waiting and each slot's fields
  std::condition_variable connsCv;
  std::deque<std::shared_ptr<Slot>> offered;
  size_t waiting = 0;  // Accept calls waiting for a connection

  bool addHandler(int fd) {
    std::lock_guard lock(handlerMu);
    if (closing) return false;
    active.push_back(fd);
    return true;
  }
  // Closes the handler's front-end connection and marks the handler finished.
  void handlerDone(int fd) {
    // Removal and close happen under the lock that closeSocket holds while it shuts down active
    // connections. Otherwise it could shut down a number that has already been reused for another
    // file.
    std::lock_guard lock(handlerMu);
    std::erase(active, fd);
    ::close(fd);
    if (active.empty()) handlersDone.notify_all();
  }
  void log(const std::string& line) {
    if (!closed.load()) logf(line);  // a cut made by Close is no failure of the front end
  }
};

// Reads exactly the header and its payload. The byte after them carries the descriptor and must be
// left for receiveForwardedConn, as a plain read would lose it.
base::Status readPassSockHeader(int fd, base::SteadyTime deadline, std::string_view frameName) {
  unsigned char head[5];
  if (auto st = base::ReadFullUntil(fd, reinterpret_cast<char*>(head), sizeof head, deadline); !st)
    return std::unexpected(base::Error::Wrap(fmt::format("read {} frame header", frameName), st.error()));
  // Bytes 1 to 4 hold the length, high byte first: 0 0 0 8 gives 8.
  uint32_t len = uint32_t(head[1]) << 24 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 8 | head[4];
  // The limit is the size of payload below, so a bad length cannot overrun it. Lengths from 1 to
  // 64 other than 8 are read first and then refused.
  if (len == 0 || len > 64) return std::unexpected(base::Errorf("unexpected {} frame length {}", frameName, len));
  unsigned char payload[64];
  if (auto st = base::ReadFullUntil(fd, reinterpret_cast<char*>(payload), len, deadline); !st)
    return std::unexpected(base::Error::Wrap(fmt::format("read {} frame payload", frameName), st.error()));
  if (len != 8) return std::unexpected(base::Errorf("expected {}-byte int payload, got {}", 8, len));
  int64_t cmd = static_cast<int64_t>(be64(payload));
  if (cmd != SHARED_PORT_PASS_SOCK)
    return std::unexpected(
        base::Errorf("unexpected command {}; want SHARED_PORT_PASS_SOCK ({})", cmd, SHARED_PORT_PASS_SOCK));
  return {};
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& socketPath, ListenerOptions opts) {
  if (socketPath.empty()) return std::unexpected(base::Error::New("sharedport: empty socket path"));
  std::filesystem::path path(socketPath);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::path dir = path.parent_path();
    std::vector<std::filesystem::path> made;
    // Collects the missing directories from the innermost outwards. For /a/b/c with only /a
    // present that is c, then b. The break ends the walk at the root, which is its own parent.
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      made.push_back(p);
      if (p == p.parent_path()) break;
    }
    // Outermost first, since mkdir needs an existing parent. Only directories made here get mode
    // 0700, and EEXIST is accepted because another process may have made one meanwhile.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(base::Error::Wrap("sharedport: ensure socket dir", sysError("mkdir " + it->string(), errno)));
    }
  }
  // Replace only a stale socket; any other file at the path is someone's data.
  struct stat sb;
  // lstat, not stat: a symbolic link at the path is judged as a link and refused, whatever it
  // points to.
  if (::lstat(socketPath.c_str(), &sb) == 0) {
    if (!S_ISSOCK(sb.st_mode))
      return std::unexpected(base::Errorf("sharedport: {} exists and is not a socket; leaving it", socketPath));
    (void)::unlink(socketPath.c_str());
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Equality is refused too, because one byte must remain for the terminating zero that the
  // cleared sa provides.
  if (socketPath.size() >= sizeof sa.sun_path)
    return std::unexpected(base::Errorf("sharedport: listen {}: socket path too long", socketPath));
  std::memcpy(sa.sun_path, socketPath.data(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::Error::Wrap(fmt::format("sharedport: listen {}", socketPath), sysError("socket", errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 512) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(base::Error::Wrap(fmt::format("sharedport: listen {}", socketPath), sysError("bind", e)));
  }
  // bind creates the socket file with a mode that depends on the umask, so it is set explicitly to
  // owner only.
  if (::chmod(socketPath.c_str(), 0700) != 0) {
    int e = errno;
    ::close(fd);
    (void)::unlink(socketPath.c_str());
    return std::unexpected(base::Error::Wrap(fmt::format("sharedport: chmod {}", socketPath), sysError("chmod", e)));
  }
  // FromSocket owns fd from here and closes it on failure, so only the path is left to remove.
  auto l = FromSocket(fd, socketPath, std::move(opts));
  if (!l) {
    (void)::unlink(socketPath.c_str());
    return std::unexpected(base::Error::Wrap(fmt::format("sharedport: listen {}", socketPath), l.error()));
  }
  return l;
}

base::Result<std::unique_ptr<Listener>> Listener::FromSocket(int fd, std::string socketPath, ListenerOptions opts) {
  // Non-blocking, so a connection that goes away between poll and accept
  // cannot stall the loop.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(sysError("fcntl", e));
  }
  // Zero or negative means unset. With logf filled in as well, the threads can call it without
  // testing for null.
  if (opts.handshakeTimeout.count() <= 0) opts.handshakeTimeout = kDefaultHandshakeTimeout;
  if (!opts.logf) opts.logf = [](const std::string&) {};
  std::unique_ptr<Listener> l(new Listener(std::move(socketPath), fd, std::move(opts)));
  if (l->st_->wakeFd < 0) return std::unexpected(sysError("eventfd", errno));  // the destructor closes fd
  // Started last, once both descriptors are known to be good. The raw pointer stays valid because
  // the destructor joins the thread through Close.
  l->acceptThread_ = std::thread([self = l.get()] { self->acceptLoop(); });
  return l;
}

Listener::Listener(std::string path, int fd, ListenerOptions opts)
    : socketPath_(std::move(path)), st_(std::make_shared<State>()) {
  st_->fd = fd;
  st_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  st_->timeout = opts.handshakeTimeout;
  st_->logf = std::move(opts.logf);
  st_->frameName = std::move(opts.frameName);
  addr_ = socketPath_;
  // A listener without a path reports the address the kernel has for the socket. It also never
  // unlinks anything, as closeSocket tests socketPath_.
  if (addr_.empty()) {
    sockaddr_un sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && len > offsetof(sockaddr_un, sun_path)) {
      std::string name(sa.sun_path, len - offsetof(sockaddr_un, sun_path));
      // Abstract names begin with a zero byte and are measured by length, so "\0abc" is shown as
      // "@abc". Ordinary paths are cut at their terminator instead.
      if (!name.empty() && name[0] == '\0') {
        name[0] = '@';  // abstract
      } else if (auto nul = name.find('\0'); nul != std::string::npos) {
        name.resize(nul);
      }
      addr_ = name;
    }
  }
}

Listener::~Listener() { Close(); }

namespace {

void handle(const std::shared_ptr<Listener::State>& st, int fd);

// Serves, in the accept loop, an exchange whose bytes and descriptor have all
// arrived, when an Accept call is waiting for its connection: nothing then
// blocks, and the thread a handler costs is saved. False when the exchange
// needs a handler of its own.
bool tryInline(const std::shared_ptr<Listener::State>& st, int fd) {
  {
    std::lock_guard lock(st->connsMu);
    // Offers not yet collected already have a caller: with one Accept waiting and one slot
    // offered, nobody is free for another connection.
    if (st->waiting <= st->offered.size()) return false;
  }
  int queued = 0;
  unsigned char h[5];
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 14) return false;  // head, payload, one byte
  // Peeks, so the bytes are still there for readPassSockHeader or for a handler. With length 8 the
  // 14 queued bytes cover the whole exchange.
  if (::recv(fd, h, sizeof h, MSG_PEEK | MSG_DONTWAIT) != 5 || h[1] != 0 || h[2] != 0 || h[3] != 0 || h[4] != 8)
    return false;
  // A deadline of now turns any unexpected wait into an immediate error, so one peer cannot hold
  // up the accept loop.
  auto now = std::chrono::steady_clock::now();
  if (auto hd = readPassSockHeader(fd, now, st->frameName); !hd) {
    st->log(fmt::format("sharedport: {}", hd.error().message()));
  } else if (auto conn = receiveForwardedConn(fd, now); !conn) {
    st->log(fmt::format("sharedport: receive fd: {}", conn.error().message()));
  } else {
    auto slot = std::make_shared<Listener::State::Slot>();
    slot->conn = std::move(*conn);
    slot->unowned = true;
    std::lock_guard lock(st->connsMu);
    // Tested under the lock with which closeSocket sets closed and clears unowned slots. A slot
    // pushed after that would have nobody to close it.
    if (st->closed.load()) {
      slot->conn.reset();
    } else {
      st->offered.push_back(slot);
      st->connsCv.notify_all();
    }
  }
  // The accept loop registered fd, so the inline path must sign it off just as a handler does, on
  // failure too.
  st->handlerDone(fd);
  return true;
}

}  // namespace

void Listener::acceptLoop() {
  std::shared_ptr<State> st = st_;
  for (;;) {
    pollfd p[2] = {{st->fd, POLLIN, 0}, {st->wakeFd, POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    // closeSocket sets closed before it writes to wakeFd, so a wake-up for closing is always seen
    // here.
    if (st->closed.load()) return;
    if (pr < 0 && errno == EINTR) continue;
    if (pr >= 0 && !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      continue;
    }
    int c = -1;
    int e = 0;
    if (pr < 0) {
      e = errno;
    } else {
      // Non-blocking, so that waits happen in poll, where the deadline applies.
      c = ::accept4(st->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) e = errno;
    }
    if (c < 0) {
      // The connection went away or the call was interrupted, and the listener itself is still
      // fine. Other errors end it.
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) continue;
      if (st->closed.load()) return;
      {
        std::lock_guard lock(st->errMu);
        // Stored before closeSocket wakes the Accept callers, so they find this cause and not the
        // plain closed error.
        st->closeErr =
            base::Error::WithCauses(fmt::format("sharedport: accept: {}", std::strerror(e)), {stream::ErrClosed});
      }
      // Not Close, which would join this very thread.
      closeSocket();
      return;
    }
    // Refused because closing has begun. No handler owns c yet, so it is closed here.
    if (!st->addHandler(c)) {
      ::close(c);
      return;
    }
    if (tryInline(st, c)) continue;
    std::thread([st, c] { handle(st, c); }).detach();
  }
}

namespace {

void handle(const std::shared_ptr<Listener::State>& st, int fd) {
  // One deadline covers header and descriptor together. The later wait for an Accept call is not
  // bounded by it and ends when the slot is taken or the listener closes.
  auto deadline = std::chrono::steady_clock::now() + st->timeout;
  if (auto h = readPassSockHeader(fd, deadline, st->frameName); !h) {
    st->log(fmt::format("sharedport: {}", h.error().message()));
  } else if (auto conn = receiveForwardedConn(fd, deadline); !conn) {
    st->log(fmt::format("sharedport: receive fd: {}", conn.error().message()));
  } else {
    auto slot = std::make_shared<Listener::State::Slot>();
    slot->conn = std::move(*conn);
    std::unique_lock lock(st->connsMu);
    st->offered.push_back(slot);
    // Handlers and Accept callers wait on the same condition variable, so notify_one could wake
    // the wrong kind.
    st->connsCv.notify_all();
    st->connsCv.wait(lock, [&] { return slot->taken || st->closed.load(); });
    if (!slot->taken) {
      // closeSocket removes only unowned slots; this one belongs to the handler, which must take
      // it out itself.
      std::erase(st->offered, slot);
      slot->conn.reset();  // closes the passed connection
    }
  }
  st->handlerDone(fd);
}

}  // namespace

base::Result<std::unique_ptr<stream::NetConn>> Listener::Accept() {
  std::unique_lock lock(st_->connsMu);
  // Lets tryInline see that a caller is ready; both changes are made under connsMu.
  ++st_->waiting;
  st_->connsCv.wait(lock, [&] { return !st_->offered.empty() || st_->closed.load(); });
  --st_->waiting;
  // Closing takes precedence: a connection still on offer is not handed out, and its handler
  // closes it.
  if (!st_->closed.load()) {
    auto slot = st_->offered.front();
    st_->offered.pop_front();
    slot->taken = true;
    // Wakes the handler waiting for taken, so it can close its front-end connection and finish.
    st_->connsCv.notify_all();
    return std::move(slot->conn);
  }
  // Released before errMu is taken, in keeping with the rule of one lock at a time.
  lock.unlock();
  std::lock_guard el(st_->errMu);
  if (st_->closeErr) return std::unexpected(*st_->closeErr);
  return std::unexpected(ErrListenerClosed);
}

void Listener::closeSocket() {
  // Runs once, whether Close or a failed accept gets here first; a second caller waits until the
  // first is through.
  std::call_once(st_->closeOnce, [&] {
    {
      std::lock_guard lock(st_->connsMu);
      st_->closed.store(true);
      std::erase_if(st_->offered, [](const auto& slot) { return slot->unowned; });  // closes them
      st_->connsCv.notify_all();
    }
    {
      // Exchanges still under way are cut short rather than waited out to
      // their deadline: their handlers then end at once.
      std::lock_guard lock(st_->handlerMu);
      // Set together with the shutdowns under one lock: a connection is either in active and cut
      // here, or turned away by addHandler.
      st_->closing = true;
      for (int fd : st_->active) ::shutdown(fd, SHUT_RDWR);
    }
    // Is -1 when eventfd failed in the constructor; no accept thread was started then.
    if (st_->wakeFd >= 0) {
      uint64_t one = 1;
      (void)!::write(st_->wakeFd, &one, sizeof one);
    }
    // The socket is not shut down: an adopted one may be shared with the
    // process that handed it over. The descriptor is closed by Close, after
    // the accept thread has ended, so its number is never reused under it.
    if (!socketPath_.empty()) (void)::unlink(socketPath_.c_str());
  });
}

// The order matters: stop new work, wait for the handlers, join the accept thread, and only then
// close the descriptors that it polls.
void Listener::Close() {
  closeSocket();
  {
    std::unique_lock lock(st_->handlerMu);
    st_->handlersDone.wait(lock, [&] { return st_->active.empty(); });
  }
  // Two Close calls at once must not both join the thread. The exchange with -1 below makes a
  // repeated call skip the descriptors.
  std::lock_guard lock(threadMu_);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (st_->fd >= 0) ::close(std::exchange(st_->fd, -1));
  if (st_->wakeFd >= 0) ::close(std::exchange(st_->wakeFd, -1));
}

}  // namespace tolvan::sharedport
