/*
 * Looks up users, groups and memberships by exchanging length-prefixed binary packets with an SSSD
 * responder over a Unix socket. Single lookups marshal a body, pass it to send, which retries
 * transport failures on a fresh connection, and parse the data of the reply; enumeration drives
 * sendRequest itself and retries whole passes. reqMu_ is held over an exchange so that replies
 * cannot be mixed between threads. mu_ guards the connection but is not held while a packet is
 * written or read, so another thread can shut the socket down meanwhile. Where both are taken,
 * reqMu_ comes first.
 */
#include "sssdclient/client.h"

#include "base/unix_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace sssdclient {
namespace {

using Clock = std::chrono::steady_clock;

// The smallest encodings: a user is two IDs and five empty texts; a group
// member is an empty text; a group ID is four bytes.
constexpr std::size_t kMinUser = 8 + 5;


// Appends v lowest byte first, whatever the host's byte order: 100 becomes 64 00 00 00 in hex.
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads the four bytes from the highest down, undoing PutU32. It does not check bounds: the caller
// makes sure that off + 4 bytes exist. The cast to unsigned char keeps a byte such as 0xff from
// being sign-extended over the higher bits.
std::uint32_t GetU32(std::string_view d, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[off + static_cast<std::size_t>(i)]);
  return v;
}

// Returns the text at offset and moves offset past its terminator: in "ab\0c" from 0 it returns
// "ab" and leaves offset at 3. On failure offset is unchanged. After the last text offset equals
// the data size, which a further call refuses.
base::Result<std::string> unmarshalCString(std::string_view data, std::size_t& offset) {
  if (offset >= data.size()) return std::unexpected(base::Errorf("offset {} beyond data length {}", offset, data.size()));
  std::size_t end = data.find('\0', offset);
  if (end == std::string_view::npos) return std::unexpected(base::Error::New("no null terminator found"));
  std::string s(data.substr(offset, end - offset));
  offset = end + 1;
  return s;
}

// Reads one entry in wire order (UID, GID, then five texts) and leaves off at the start of the
// next, which is how UnmarshalUsers walks a batch. After a failure off may be partway through the
// entry.
base::Result<User> unmarshalUserAt(std::string_view data, std::size_t& off) {
  User u;
  if (data.size() < off + 4) return std::unexpected(base::Error::New("not enough data for UID"));
  u.UID = GetU32(data, off);
  off += 4;
  if (data.size() < off + 4) return std::unexpected(base::Error::New("not enough data for GID"));
  u.GID = GetU32(data, off);
  off += 4;
  VELMAR_ASSIGN_OR_RETURN_CTX(u.Name, unmarshalCString(data, off), "failed to parse name");
  VELMAR_ASSIGN_OR_RETURN_CTX(u.Passwd, unmarshalCString(data, off), "failed to parse passwd");
  VELMAR_ASSIGN_OR_RETURN_CTX(u.Gecos, unmarshalCString(data, off), "failed to parse gecos");
  VELMAR_ASSIGN_OR_RETURN_CTX(u.HomeDir, unmarshalCString(data, off), "failed to parse home dir");
  VELMAR_ASSIGN_OR_RETURN_CTX(u.Shell, unmarshalCString(data, off), "failed to parse shell");
  return u;
}

std::string U32Body(std::uint32_t v) {
  std::string b;
  PutU32(b, v);
  return b;
}

}  // namespace

// Owns the descriptor and closes it when the last shared_ptr goes. An exchange holds its own
// reference, so dropping conn_ elsewhere cannot close the descriptor, and let its number be
// reused, while a read is using it.
struct Client::Conn {
  int fd;
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
};

Option WithSocketPath(std::string path) {
  // The path is copied, not moved, into the client, so one Option can be applied to several
  // clients.
  return [path = std::move(path)](Client& c) { c.socketPath_ = path; };
}
Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Client& c) { c.timeout_ = timeout; };
}
// retries counts the attempts after the first: 2 allows three in all, with wait before the second
// and the third.
Option WithRetries(int retries, std::chrono::milliseconds wait) {
  return [retries, wait](Client& c) {
    c.retries_ = retries;
    c.retryWait_ = wait;
  };
}

std::unique_ptr<Client> NewClient(std::vector<Option> options) {
  std::unique_ptr<Client> c(new Client());
  // Applied in order, so a later option overrides an earlier one for the same setting. No lock is
  // needed, as the client is not shared yet.
  for (auto& o : options) o(*c);
  return c;
}

Client::~Client() {
  // Must come before mu_ is locked: with mu_ held, this would wait for a callback that is itself
  // waiting for mu_.
  watcher_.reset();  // waits for a running callback, which takes mu_
  std::lock_guard lock(mu_);
  conn_.reset();
}

// The caller holds mu_. An open connection is kept as it is. The stop check comes first, so once a
// stop was requested the reconnects made for retries fail too.
base::Status Client::connectLocked() {
  if (stop_ && stop_->stop_requested()) return std::unexpected(base::Error::New("context canceled"));
  if (conn_) return {};
  // A timeout of zero or less gives the dial the latest possible time point as its deadline.
  auto deadline = timeout_.count() > 0 ? Clock::now() + timeout_ : Clock::time_point::max();
  VELMAR_ASSIGN_OR_RETURN_CTX(int fd, base::DialUnix(socketPath_, deadline), "failed to connect to " + socketPath_);
  auto conn = std::make_shared<Conn>(fd);
  conn_ = std::move(conn);
  return {};
}

base::Status Client::Connect() {
  std::lock_guard lock(mu_);
  return connectLocked();
}

base::Status Client::ConnectContext(std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(base::Error::New("context canceled"));
  {
    std::lock_guard lock(mu_);
    // Stored for connectLocked, which consults it on this and every later connect.
    stop_ = stop;
    VELMAR_TRY(connectLocked());
  }
  // The watcher's callback takes mu_ (and runs at once if stop was already
  // requested), so it is registered without holding mu_.
  std::lock_guard watch(watchMu_);
  if (!watcher_)
    watcher_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop, std::function<void()>([this] {
      // Runs on the thread that requests the stop. The shutdown makes an exchange blocked on the
      // socket fail at once instead of waiting for its deadline.
      dropConnection();
    }));
  return {};
}

void Client::dropConnection() {
  std::lock_guard lock(mu_);
  // shutdown wakes a thread blocked on the socket; the reset below only gives up the client's
  // reference, and the descriptor closes when the exchange lets go of its own.
  if (conn_) ::shutdown(conn_->fd, SHUT_RDWR);
  conn_.reset();
}

// Takes the connection out under mu_ and shuts it down after. Without a connection it does nothing
// and succeeds. The client stays usable: the next request opens a new connection.
base::Status Client::Close() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
  }
  if (conn) ::shutdown(conn->fd, SHUT_RDWR);
  return {};
}

// Does one exchange without retrying; the caller holds reqMu_. The result has three forms: a reply
// alone is success, a reply with an error is a refusal by the responder (nonzero status), and an
// error alone means that no usable reply came. Callers retry only the last form, so a new failure
// path must choose deliberately whether to include the reply.
Client::Exchange Client::sendRequest(std::uint32_t command, std::string_view body) {
  std::shared_ptr<Conn> conn;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(mu_);
    if (!conn_) {
      if (auto st = connectLocked(); !st) return {std::nullopt, st.error()};
    }
    // This copy keeps the descriptor open for the whole exchange, even if Close or a stop clears
    // conn_.
    conn = conn_;
    timeout = timeout_;
  }
  if (!conn) return {std::nullopt, base::Error::New("not connected")};
  auto deadline = Clock::now() + timeout;
  if (auto st = base::WriteAllUntil(conn->fd, MarshalRequest(command, body), deadline); !st)
    return {std::nullopt, base::Error::Wrap("failed to write request", st.error())};
  // Reading gets a fresh allowance, shared by header and body: with a timeout of 5 s the write and
  // the read may take up to 5 s each.
  deadline = Clock::now() + timeout;
  char header[kHeaderSize];
  if (auto st = base::ReadFullUntil(conn->fd, header, sizeof header, deadline); !st)
    return {std::nullopt, base::Error::Wrap("failed to read response header", st.error())};
  std::uint32_t length = GetU32(std::string_view(header, sizeof header), 0);
  // Length counts the header too. A smaller value would make length - kHeaderSize below wrap
  // around, and the upper limit is checked before the packet buffer is sized from it.
  if (length < kHeaderSize) return {std::nullopt, base::Errorf("invalid response length: {}", length)};
  if (length > kMaxPacket)
    return {std::nullopt, base::Errorf("invalid response length: {} (limit {})", length, kMaxPacket)};
  // The header stays at the front because UnmarshalResponse expects the whole packet and compares
  // its size with Length.
  std::string packet(header, sizeof header);
  packet.resize(length);
  if (auto st = base::ReadFullUntil(conn->fd, packet.data() + kHeaderSize, length - kHeaderSize, deadline); !st)
    return {std::nullopt, base::Error::Wrap("failed to read response data", st.error())};
  auto resp = UnmarshalResponse(packet);
  if (!resp) return {std::nullopt, base::Error::Wrap("failed to unmarshal response", resp.error())};
  if (resp->Header.Status != 0) {
    base::Error err = base::Errorf("request failed with status: {} (len={}, data_len={})", resp->Header.Status,
                                   resp->Header.Length, resp->Data.size());
    return {std::move(*resp), std::move(err)};
  }
  return {std::move(*resp), std::nullopt};
}

// Holds reqMu_ over all attempts and the waits between them, so other requests queue behind a
// retrying one. When the attempts run out, the last error is returned.
base::Result<Response> Client::send(std::uint32_t command, std::string_view body) {
  std::lock_guard exchange(reqMu_);
  base::Error last = base::Error::New("not connected");
  for (int attempt = 0; attempt <= retries_; ++attempt) {
    if (attempt > 0) {
      // A failed exchange may leave part of a reply unread in the stream, which the next request
      // would take for its own, so a retry starts on a new connection.
      dropConnection();
      std::this_thread::sleep_for(retryWait_);
    }
    Exchange ex = sendRequest(command, body);
    if (!ex.err) return std::move(*ex.reply);
    if (ex.reply) return std::unexpected(*ex.err);  // the responder answered: no retry
    last = *ex.err;
  }
  return std::unexpected(last);
}

// The path shared by the single lookups: send, then parse the data of a successful reply. Parse
// errors are not retried, since send has already returned by then.
template <class T>
base::Result<T> Client::query(std::uint32_t command, std::string_view body, std::string_view failure,
                              base::Result<T> (*parse)(std::string_view), std::string_view parseFailure) {
  VELMAR_ASSIGN_OR_RETURN_CTX(Response r, send(command, body), failure);
  VELMAR_ASSIGN_OR_RETURN_CTX(T value, parse(r.Data), parseFailure);
  return value;
}

base::Result<User> Client::GetUserByName(std::string_view name) {
  return query<User>(kGetPwNam, MarshalString(name), "GetUserByName failed", UnmarshalUser, "failed to parse user");
}

base::Result<User> Client::GetUserByUID(std::uint32_t uid) {
  return query<User>(kGetPwUid, U32Body(uid), "GetUserByUID failed", UnmarshalUser, "failed to parse user");
}

base::Result<Group> Client::GetGroupByName(std::string_view name) {
  return query<Group>(kGetGrNam, MarshalString(name), "GetGroupByName failed", UnmarshalGroup, "failed to parse group");
}

base::Result<Group> Client::GetGroupByGID(std::uint32_t gid) {
  return query<Group>(kGetGrGid, U32Body(gid), "GetGroupByGID failed", UnmarshalGroup, "failed to parse group");
}

// Makes two exchanges, as the membership list may lack the primary group: gids {10, 20} with
// primary GID 30 give {10, 20, 30}, and a GID already listed is not repeated. If the user lookup
// fails, the whole call fails, even though the list was read.
base::Result<std::vector<std::uint32_t>> Client::GetGroupsForUser(std::string_view name) {
  VELMAR_ASSIGN_OR_RETURN_CTX(Response r, send(kInitGr, MarshalString(name)), "GetGroupsForUser failed");
  VELMAR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> gids, UnmarshalGroupIDs(r.Data));
  VELMAR_ASSIGN_OR_RETURN_CTX(User u, GetUserByName(name), "failed to fetch user for primary group");
  if (std::find(gids.begin(), gids.end(), u.GID) == gids.end()) gids.push_back(u.GID);
  return gids;
}

// Runs one pass: SETPWENT, GETPWENT until an empty batch, ENDPWENT. transport becomes true only
// when an exchange ended without a reply, which tells EnumerateUsers that another pass may help.
base::Result<std::vector<User>> Client::enumerateUsersOnce(bool& transport) {
  {
    Exchange ex;
    {
      std::lock_guard exchange(reqMu_);
      ex = sendRequest(kSetPwEnt, {});
    }
    if (ex.err) {
      transport = !ex.reply;
      return std::unexpected(base::Error::Wrap("SETPWENT failed", *ex.err));
    }
  }
  // Created only after SETPWENT succeeded, so that every return below sends ENDPWENT; its outcome
  // is ignored. The destructor locks reqMu_, which is why each lock in this function sits in a
  // block that closes before a return.
  struct End {
    Client* c;
    ~End() {
      std::lock_guard exchange(c->reqMu_);
      (void)c->sendRequest(kEndPwEnt, {});
    }
  } end{this};
  std::vector<User> users;
  for (;;) {
    Exchange ex;
    {
      std::lock_guard exchange(reqMu_);
      ex = sendRequest(kGetPwEnt, U32Body(100));
    }
    if (ex.err) {
      transport = !ex.reply;
      return std::unexpected(base::Error::Wrap(fmt::format("GETPWENT failed after {} users", users.size()), *ex.err));
    }
    VELMAR_ASSIGN_OR_RETURN_CTX(std::vector<User> batch, UnmarshalUsers(ex.reply->Data),
                                fmt::format("parsing batch after {} users", users.size()));
    if (batch.empty()) return users;
    for (User& u : batch) users.push_back(std::move(u));
  }
}

base::Result<std::vector<User>> Client::EnumerateUsers() {
  // A pass that failed in transport is run again from the start; one that got
  // a refusal or a malformed batch is not.
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      dropConnection();
      std::this_thread::sleep_for(retryWait_);
    }
    // Reset for each pass. The users gathered by a failed pass are discarded with it, so a rerun
    // does not list them twice.
    bool transport = false;
    auto r = enumerateUsersOnce(transport);
    if (r || !transport || attempt >= retries_) return r;
  }
}

// The header is four 32-bit fields and Length covers it as well as the body: a four-byte body
// gives 16 + 4 = 20.
std::string MarshalRequest(std::uint32_t command, std::string_view body) {
  std::string out;
  out.reserve(kHeaderSize + body.size());
  PutU32(out, static_cast<std::uint32_t>(kHeaderSize + body.size()));
  PutU32(out, command);
  PutU32(out, 0);
  PutU32(out, 0);
  out.append(body);
  return out;
}

std::string MarshalString(std::string_view text) {
  std::string out(text);
  out.push_back('\0');
  return out;
}

base::Result<Response> UnmarshalResponse(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return std::unexpected(base::Errorf("response too short: {} bytes", bytes.size()));
  Response r;
  r.Header = {GetU32(bytes, 0), GetU32(bytes, 4), GetU32(bytes, 8), GetU32(bytes, 12)};
  // The size must match exactly, so trailing bytes are refused as well as missing ones.
  if (r.Header.Length != bytes.size())
    return std::unexpected(base::Errorf("length mismatch: header={}, actual={}", r.Header.Length, bytes.size()));
  r.Data = std::string(bytes.substr(kHeaderSize));
  return r;
}

// The data starts with a result count and four bytes that are not read here; entries begin at 8. A
// count of zero is an error, and with several results only the first is parsed.
base::Result<User> UnmarshalUser(std::string_view data) {
  if (data.size() < 8) return std::unexpected(base::Errorf("response too short for header: {} bytes", data.size()));
  if (GetU32(data, 0) == 0) return std::unexpected(base::Error::New("no results found"));
  std::size_t off = 8;
  return unmarshalUserAt(data, off);
}

// Unlike UnmarshalUser, a count of zero gives an empty list without an error, which is how
// enumeration learns that it has reached the end.
base::Result<std::vector<User>> UnmarshalUsers(std::string_view data) {
  if (data.size() < 8) return std::unexpected(base::Errorf("response too short for header: {} bytes", data.size()));
  std::uint32_t count = GetU32(data, 0);
  std::vector<User> users;
  if (count == 0) return users;
  // Keeps a false count from driving the reserve below. 34 bytes leave 26 for entries, at most 26
  // / 13 = 2 users, so a count of 3 is refused. Dividing avoids the overflow that multiplying
  // count could cause.
  if (count > (data.size() - 8) / kMinUser)
    return std::unexpected(base::Errorf("malformed reply: {} users cannot fit in {} bytes", count, data.size() - 8));
  users.reserve(count);
  std::size_t off = 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto u = unmarshalUserAt(data, off);
    if (!u) return std::unexpected(base::Error::Wrap(fmt::format("entry {} of {}", i + 1, count), u.error()));
    users.push_back(std::move(*u));
  }
  return users;
}

// Fixed fields come first: the count at 0, the GID at 8, the member count at 12. The texts follow
// from 16: name, passwd, then the members. Only the first group is parsed.
base::Result<Group> UnmarshalGroup(std::string_view data) {
  if (data.size() < 8) return std::unexpected(base::Errorf("response too short for header: {} bytes", data.size()));
  std::uint32_t count = GetU32(data, 0);
  if (count == 0) return std::unexpected(base::Error::New("no results found"));
  if (count > 1) {
    std::string line = fmt::format("[DEBUG] Multiple results ({}), using first\n", count);
    (void)!::write(2, line.data(), line.size());
  }
  Group g;
  if (data.size() < 12) return std::unexpected(base::Error::New("not enough data for GID"));
  g.GID = GetU32(data, 8);
  if (data.size() < 16) return std::unexpected(base::Error::New("not enough data for member count"));
  std::uint32_t members = GetU32(data, 12);
  std::size_t off = 16;
  VELMAR_ASSIGN_OR_RETURN_CTX(g.Name, unmarshalCString(data, off), "failed to parse name");
  VELMAR_ASSIGN_OR_RETURN_CTX(g.Passwd, unmarshalCString(data, off), "failed to parse passwd");
  // A member takes at least its terminator, so 5 remaining bytes hold at most 5 members. The min
  // keeps the subtraction from wrapping below zero.
  if (members > data.size() - std::min(off, data.size()))
    return std::unexpected(
        base::Errorf("malformed reply: {} members cannot fit in {} bytes", members, data.size() - std::min(off, data.size())));
  g.Members.reserve(members);
  for (std::uint32_t i = 0; i < members; ++i) {
    auto m = unmarshalCString(data, off);
    if (!m) return std::unexpected(base::Error::Wrap(fmt::format("failed to parse member {}", i), m.error()));
    g.Members.push_back(std::move(*m));
  }
  return g;
}

base::Result<std::vector<std::uint32_t>> UnmarshalGroupIDs(std::string_view data) {
  if (data.size() < 8) return std::unexpected(base::Errorf("response too short for header: {} bytes", data.size()));
  std::uint32_t count = GetU32(data, 0);
  // The number of whole IDs after the 8 leading bytes: 18 bytes give 10 / 4 = 2, so a count of 3
  // fails with "GID 2", the zero-based index of the first missing one. A count of zero gives an
  // empty list.
  std::size_t fit = (data.size() - 8) / 4;
  // Checked before anything is set aside: a count the bytes cannot hold fails
  // at the first missing ID.
  if (count > fit) return std::unexpected(base::Errorf("not enough data for GID {}", fit));
  std::vector<std::uint32_t> gids;
  gids.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) gids.push_back(GetU32(data, 8 + 4 * static_cast<std::size_t>(i)));
  return gids;
}

}  // namespace sssdclient
