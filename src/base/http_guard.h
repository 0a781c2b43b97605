// An HTTP server (cpp-httplib) that hostile clients cannot take over: each
// request must arrive whole (request line, headers and body) within a fixed
// time counted from its first byte, however slowly the bytes trickle in, and
// the connections served at once are capped per client address and in
// total. A connection past a cap is answered 503 at once with the setting
// that refused it, and closed.
//
// Threads: the accept loop and the workers are the library's; the counts are
// guarded by one mutex. Limits are fixed before listening.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace base {

struct HttpLimits {
  std::chrono::seconds RequestTimeout{10};  // one request, first byte to last
  int64_t MaxConnections = 32;              // served at once, all clients
  int64_t MaxConnectionsPerPeer = 8;        // served at once from one address
  // The settings' names, for the refusals: PREFIX_REQUEST_TIMEOUT,
  // PREFIX_MAX_CONNECTIONS, PREFIX_MAX_CONNECTIONS_PER_PEER.
  std::string SettingPrefix;
};

// The limits from a configuration lookup (empty text: the default); an
// unreadable value keeps the default and is reported through bad.
template <class Lookup, class Bad>
HttpLimits ReadHttpLimits(const Lookup& get, std::string prefix, HttpLimits def, const Bad& bad);

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(HttpLimits limits);
  const HttpLimits& limits() const { return limits_; }
  // Connections being served now.
  int64_t served() const;

 private:
  bool process_and_close_socket(socket_t sock) override;
  // The refusal of a connection from host, or empty when it is admitted.
  std::string admit(const std::string& host);
  void leave(const std::string& host);

  const HttpLimits limits_;
  mutable std::mutex mu_;  // guards total_ and byPeer_
  int64_t total_ = 0;
  std::map<std::string, int64_t> byPeer_;
};

// Parses a whole number of seconds ("30", "30s", "2m"); false when unreadable.
bool ParseHttpSeconds(const std::string& text, int64_t* secs);

template <class Lookup, class Bad>
HttpLimits ReadHttpLimits(const Lookup& get, std::string prefix, HttpLimits def, const Bad& bad) {
  def.SettingPrefix = prefix;
  auto count = [&](const std::string& key, int64_t& into) {
    const std::string v = get(key);
    if (v.empty()) return;
    if (v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos || std::stoll(v) <= 0) {
      bad(key, v);
      return;
    }
    into = std::stoll(v);
  };
  count(prefix + "_MAX_CONNECTIONS", def.MaxConnections);
  count(prefix + "_MAX_CONNECTIONS_PER_PEER", def.MaxConnectionsPerPeer);
  if (const std::string v = get(prefix + "_REQUEST_TIMEOUT"); !v.empty()) {
    int64_t s = 0;
    if (ParseHttpSeconds(v, &s) && s > 0) {
      def.RequestTimeout = std::chrono::seconds(s);
    } else {
      bad(prefix + "_REQUEST_TIMEOUT", v);
    }
  }
  return def;
}

}  // namespace base
