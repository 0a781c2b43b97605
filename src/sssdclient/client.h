// A client of the SSSD name-service responder, the local service that answers
// user and group queries on a Unix stream socket (by default
// "/var/lib/sss/pipes/nss"). It speaks the responder's packet protocol
// directly: a 16-byte little-endian header (length, command, status,
// reserved) and a body. One connection is kept and reused; whole exchanges
// are serialised, so any number of threads may share a client. An exchange
// that fails without a reply is retried on a new connection.
//
// Replies are outside input: a packet over 16 MiB, or a count that the bytes
// left cannot hold, is malformed and refused before anything is set aside.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sssdclient {

inline constexpr std::uint32_t kGetPwNam = 17;
inline constexpr std::uint32_t kGetPwUid = 18;
inline constexpr std::uint32_t kSetPwEnt = 19;
inline constexpr std::uint32_t kGetPwEnt = 20;
inline constexpr std::uint32_t kEndPwEnt = 21;
inline constexpr std::uint32_t kGetGrNam = 33;
inline constexpr std::uint32_t kGetGrGid = 34;
inline constexpr std::uint32_t kInitGr = 38;

inline constexpr std::size_t kHeaderSize = 16;
// The largest packet accepted from the responder.
inline constexpr std::uint32_t kMaxPacket = 16u << 20;

struct MessageHeader {
  std::uint32_t Length = 0;
  std::uint32_t Command = 0;
  std::uint32_t Status = 0;
  std::uint32_t Reserved = 0;
};

struct Response {
  MessageHeader Header;
  std::string Data;
};

struct User {
  std::string Name;
  std::string Passwd;
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
  std::string Gecos;
  std::string HomeDir;
  std::string Shell;
};

struct Group {
  std::string Name;
  std::string Passwd;
  std::uint32_t GID = 0;
  std::vector<std::string> Members;
};

class Client;
using Option = std::function<void(Client&)>;

[[nodiscard]] Option WithSocketPath(std::string path);
// Bounds on one exchange and the retry pause; the defaults (5 s, 2 retries,
// 100 ms) suit the real responder.
[[nodiscard]] Option WithTimeout(std::chrono::milliseconds timeout);
[[nodiscard]] Option WithRetries(int retries, std::chrono::milliseconds wait);

class Client {
 public:
  static constexpr const char* kDefaultSocket = "/var/lib/sss/pipes/nss";

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] base::Status Connect();
  // Connects now; when stop is requested later, the connection is closed.
  [[nodiscard]] base::Status ConnectContext(std::stop_token stop);
  [[nodiscard]] base::Status Close();

  [[nodiscard]] base::Result<User> GetUserByName(std::string_view name);
  [[nodiscard]] base::Result<User> GetUserByUID(std::uint32_t uid);
  [[nodiscard]] base::Result<Group> GetGroupByName(std::string_view name);
  [[nodiscard]] base::Result<Group> GetGroupByGID(std::uint32_t gid);
  [[nodiscard]] base::Result<std::vector<std::uint32_t>> GetGroupsForUser(std::string_view name);
  [[nodiscard]] base::Result<std::vector<User>> EnumerateUsers();

  [[nodiscard]] const std::string& socketPath() const { return socketPath_; }

 private:
  friend std::unique_ptr<Client> NewClient(std::vector<Option> options);
  friend Option WithSocketPath(std::string path);
  friend Option WithTimeout(std::chrono::milliseconds timeout);
  friend Option WithRetries(int retries, std::chrono::milliseconds wait);
  struct Conn;
  // A reply with a non-zero status comes back with its error.
  struct Exchange {
    std::optional<Response> reply;
    std::optional<base::Error> err;
  };

  Client() = default;
  [[nodiscard]] base::Status connectLocked();
  [[nodiscard]] Exchange sendRequest(std::uint32_t command, std::string_view body);
  [[nodiscard]] base::Result<Response> send(std::uint32_t command, std::string_view body);
  // One query: send, then decode the body; each failure with its context.
  template <class T>
  [[nodiscard]] base::Result<T> query(std::uint32_t command, std::string_view body, std::string_view failure,
                                      base::Result<T> (*parse)(std::string_view), std::string_view parseFailure);
  void dropConnection();
  [[nodiscard]] base::Result<std::vector<User>> enumerateUsersOnce(bool& transport);

  std::string socketPath_ = kDefaultSocket;
  std::mutex mu_;  // guards conn_ and stop_
  std::shared_ptr<Conn> conn_;
  std::optional<std::stop_token> stop_;
  std::mutex watchMu_;  // guards watcher_
  std::unique_ptr<std::stop_callback<std::function<void()>>> watcher_;
  std::mutex reqMu_;  // held for one whole request/reply exchange
  std::chrono::milliseconds timeout_{5000};
  int retries_ = 2;
  std::chrono::milliseconds retryWait_{100};
};

[[nodiscard]] std::unique_ptr<Client> NewClient(std::vector<Option> options = {});

// The codec, usable alone.
[[nodiscard]] std::string MarshalRequest(std::uint32_t command, std::string_view body);
[[nodiscard]] std::string MarshalString(std::string_view text);
[[nodiscard]] base::Result<Response> UnmarshalResponse(std::string_view bytes);
[[nodiscard]] base::Result<User> UnmarshalUser(std::string_view data);
[[nodiscard]] base::Result<std::vector<User>> UnmarshalUsers(std::string_view data);
[[nodiscard]] base::Result<Group> UnmarshalGroup(std::string_view data);
// The group IDs of an INITGR reply body.
[[nodiscard]] base::Result<std::vector<std::uint32_t>> UnmarshalGroupIDs(std::string_view data);

}  // namespace sssdclient
