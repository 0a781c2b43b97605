/*
 * Turns a user name into account data by asking one of several interchangeable strategies: the
 * systemd user database socket, an SSSD client, the local passwd and group files, or a chain of
 * these built from the switch file. A call to the free LookupUser goes to the process-wide cache,
 * and from there to the chosen strategy on a miss. Strategy construction probes what is reachable
 * and falls back step by step, ending at the local files. A missing user is reported through a
 * shared sentinel, so callers can tell it from a source that failed.
 */
#include "velmarkit/droppriv/userlookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "base/read_file.h"
#include "base/unix_socket.h"
#include "sssdclient/client.h"

namespace velmarkit::droppriv {
namespace {

constexpr std::size_t kMaxSwitchLine = 64 * 1024;
constexpr std::size_t kMaxVarlinkReply = 64 * 1024;

// Splits on runs of whitespace and yields no empty fields. The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Keeps empty fields, so positions stay fixed: "root:x:0:" gives four fields, the last one empty.
// Empty input gives one empty field. The views point into the caller's text.
std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t c = s.find(':');
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

// Accepts a whole decimal number that fits 32 bits. "12x" fails because parsing stops before the
// end, and "4294967296" fails as out of range.
base::Result<std::uint32_t> ParseU32(std::string_view s) {
  std::uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
    return std::unexpected(base::Error::New("invalid number " + base::Quote(s)));
  return v;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Error UserNotFound(std::string_view username) {
  // The sentinel is attached as a cause, so IsUserNotFound still recognises the error although its
  // text carries the name.
  return base::Error::WithCauses("user not found: " + std::string(username), {ErrUserNotFound});
}

bool IsUserNotFound(const base::Error& err) { return base::Is(err, ErrUserNotFound); }

base::Result<UserInfo> ChainedLookupStrategy::LookupUser(Deadline deadline, std::string_view name) {
  if (strategies_.empty()) return std::unexpected(UserNotFound(name));
  std::optional<base::Error> last;
  // Any failure moves on to the next strategy, not just a missing user, so one broken source does
  // not hide a later one that knows the name.
  for (const auto& s : strategies_) {
    auto r = s->LookupUser(deadline, name);
    if (r) return r;
    last = r.error();
  }
  // The empty case has already returned, so the loop ran at least once and last is set.
  return std::unexpected(*last);
}

std::string ChainedLookupStrategy::Name() const {
  if (strategies_.empty()) return "chained-empty";
  std::string out = "chained:";
  for (std::size_t i = 0; i < strategies_.size(); ++i) {
    if (i > 0) out += ",";
    out += strategies_[i]->Name();
  }
  return out;
}

// Scans the passwd file afresh on each call and stops at the first entry for the name. The
// deadline is not consulted.
base::Result<UserInfo> FilesLookupStrategy::LookupUser(Deadline, std::string_view name) {
  auto passwd = base::ReadFile(passwd_);
  if (!passwd) return std::unexpected(base::Error::Wrap("user lookup failed", base::Error::Wrap(passwd_, passwd.error())));
  std::istringstream in(std::move(*passwd));
  std::string line;
  while (std::getline(in, line)) {
    auto f = SplitColons(line);
    // Requiring seven fields drops blank and malformed lines and makes the indexes used below
    // valid.
    if (f.size() < 7 || f[0] != name) continue;
    UserInfo u;
    // A bad number in the matching entry ends the lookup with an error; later lines are not tried.
    VELMAR_ASSIGN_OR_RETURN_CTX(u.UID, ParseU32(f[2]), "invalid UID");
    VELMAR_ASSIGN_OR_RETURN_CTX(u.GID, ParseU32(f[3]), "invalid GID");
    u.Username = std::string(f[0]);
    u.HomeDir = std::string(f[5]);
    // The decimal GID is both the fallback group name and the text compared with the group file's
    // third field. An unreadable group file counts as empty, so GID 4242 without a group entry
    // gives "4242".
    u.Groupname = std::to_string(u.GID);
    std::istringstream groups(base::ReadFile(group_).value_or(""));
    for (std::string g; std::getline(groups, g);) {
      auto gf = SplitColons(g);
      if (gf.size() >= 3 && gf[2] == u.Groupname) {
        u.Groupname = std::string(gf[0]);
        // Groupname now holds the name and no longer the number, so the comparison must not run
        // again.
        break;
      }
    }
    return u;
  }
  return std::unexpected(UserNotFound(name));
}

SSSDLookupStrategy::SSSDLookupStrategy(std::unique_ptr<sssdclient::Client> client) : client_(std::move(client)) {}
// Defined here because the header only forward-declares the client, and destroying the unique_ptr
// needs the complete type.
SSSDLookupStrategy::~SSSDLookupStrategy() = default;

base::Result<UserInfo> SSSDLookupStrategy::LookupUser(Deadline, std::string_view name) {
  auto u = client_->GetUserByName(name);
  if (!u) {
    // The kind of failure is told from the message text, so this check depends on the client's
    // wording.
    const std::string& text = u.error().message();
    if (text.find("not found") != std::string::npos || text.find("No such") != std::string::npos)
      return std::unexpected(UserNotFound(name));
    return std::unexpected(base::Error::Wrap("SSSD lookup failed", u.error()));
  }
  UserInfo info{u->UID, u->GID, u->Name, std::to_string(u->GID), u->HomeDir, u->Shell};
  // A failed group lookup is not an error; the decimal GID set above stays as the group name.
  if (auto g = client_->GetGroupByGID(u->GID)) info.Groupname = g->Name;
  return info;
}

base::Result<UserInfo> SystemdUserDBLookupStrategy::LookupUser(Deadline deadline, std::string_view name) {
  // Fixed once as a point in time, so connecting, sending and all reads share one budget instead
  // of each getting a new wait.
  const auto until = deadline ? *deadline : std::chrono::steady_clock::now() + kDefaultWait;
  VELMAR_ASSIGN_OR_RETURN_CTX(int fd, base::DialUnix(socketPath_, until), "failed to connect to systemd-userdbd");
  // Closes the socket on each way out, including the early returns inside the macros.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  nlohmann::json request = {{"method", "io.systemd.UserDatabase.GetUserRecord"},
                            {"parameters", {{"userName", std::string(name)}}}};
  std::string wire = request.dump();
  // Varlink ends each message with a zero byte; the reply is delimited the same way.
  wire.push_back('\0');
  VELMAR_TRY_CTX(base::WriteAllUntil(fd, wire, until), "failed to send varlink request");
  std::string reply;
  char buf[4096];
  for (;;) {
    VELMAR_ASSIGN_OR_RETURN_CTX(std::size_t n, base::ReadSomeUntil(fd, buf, sizeof buf, until),
                                "failed to read varlink response");
    // The stream ended without a terminator. What arrived so far is still parsed, and nothing at
    // all is reported as an empty response.
    if (n == 0) break;
    std::string_view chunk(buf, n);
    std::size_t zero = chunk.find('\0');
    // With no zero byte in the chunk, zero is npos and the whole chunk is appended.
    reply.append(chunk.substr(0, zero));
    if (zero != std::string_view::npos) break;
    if (reply.size() > kMaxVarlinkReply)
      return std::unexpected(base::Error::Wrap("failed to read varlink response",
                                               base::Errorf("reply exceeds {} bytes", kMaxVarlinkReply)));
  }
  if (reply.empty()) return std::unexpected(base::Error::New("empty varlink response"));
  // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
  nlohmann::json resp = nlohmann::json::parse(reply, nullptr, false);
  if (resp.is_discarded() || !resp.is_object())
    return std::unexpected(base::Error::Wrap("failed to parse varlink response", base::Error::New("invalid JSON object")));
  // An empty error string counts as no error, and the record is then examined.
  if (auto err = resp.find("error"); err != resp.end() && err->is_string() && !err->get<std::string>().empty()) {
    std::string e = err->get<std::string>();
    if (e == "io.systemd.UserDatabase.NoRecordFound") return std::unexpected(UserNotFound(name));
    return std::unexpected(base::Errorf("varlink error: {}", e));
  }
  const base::Error invalid = base::Error::New("invalid user record in response");
  auto params = resp.find("parameters");
  if (params == resp.end() || !params->is_object()) return std::unexpected(invalid);
  auto record = params->find("record");
  if (record == params->end() || !record->is_object()) return std::unexpected(invalid);
  // Returns an ID only for an integer from 0 to 4294967295. The range check comes before the cast,
  // since 4294967296 would otherwise wrap to 0, which is root's UID.
  auto id = [&](const char* key) -> std::optional<std::uint32_t> {
    auto it = record->find(key);
    if (it == record->end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      return v <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v)) : std::nullopt;
    }
    auto v = it->get<std::int64_t>();
    return v >= 0 && v <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v)) : std::nullopt;
  };
  auto uid = id("uid"), gid = id("gid");
  if (!uid || !gid) return std::unexpected(invalid);
  // Home directory and shell are optional: a missing or non-string value becomes an empty string.
  auto text = [&](const char* key) {
    auto it = record->find(key);
    return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Username is the name that was asked for, not the record's own. The group name is the decimal
  // GID, as no group query is made.
  return UserInfo{*uid, *gid, std::string(name), std::to_string(*gid), text("homeDirectory"), text("shell")};
}

CachedLookup::CachedLookup(std::shared_ptr<LookupStrategy> strategy, std::chrono::nanoseconds ttl, Clock now)
    : strategy_(std::move(strategy)), cacheTTL_(ttl), now_(std::move(now)) {
  // A caller may pass its own clock, for instance to test expiry without waiting. It is called
  // under a shared lock, so it must tolerate calls from several threads at once.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

base::Result<UserInfo> CachedLookup::LookupUser(Deadline deadline, std::string_view name) {
  std::string key(name);
  {
    // The shared lock ends with this block, so a slow lookup does not block other readers. Two
    // threads that miss the same name may both ask the strategy, and the later one overwrites the
    // entry.
    std::shared_lock lock(mu_);
    auto it = cache_.find(key);
    // An entry is stale at the exact moment it expires. It stays in the map until a later
    // successful lookup replaces it or the cache is cleared.
    if (it != cache_.end() && now_() < it->second.expiresAt) return it->second.info;
  }
  VELMAR_ASSIGN_OR_RETURN(UserInfo info, strategy_->LookupUser(deadline, name));
  std::unique_lock lock(mu_);
  // The lifetime counts from the end of the lookup, not its start. Failures returned earlier and
  // are not stored.
  cache_[key] = cacheEntry{info, now_() + cacheTTL_};
  return info;
}

// A lookup already in progress can still store its result after the map has been emptied.
void CachedLookup::ClearCache() {
  std::unique_lock lock(mu_);
  cache_.clear();
}

std::shared_ptr<CachedLookup> NewCachedLookup(std::shared_ptr<LookupStrategy> strategy, std::chrono::nanoseconds ttl) {
  return std::make_shared<CachedLookup>(std::move(strategy), ttl);
}

base::Result<std::vector<std::string>> ParseNSSwitchDB(const std::string& path, std::string_view database) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(base::Error::Wrap("failed to open nsswitch.conf", text.error()));
  std::istringstream in(std::move(*text));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxSwitchLine)
      return std::unexpected(base::Error::Wrap("error reading nsswitch.conf", base::Error::New("line too long")));
    std::string_view t = base::TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    // The colon must follow the name directly, so "passwdx: sss" does not match "passwd". The size
    // test keeps the index in range.
    if (!t.starts_with(database) || t.size() <= database.size() || t[database.size()] != ':') continue;
    auto fields = SplitFields(t);
    // A line without sources does not decide; the search goes on to a later line for the same
    // database.
    if (fields.size() < 2) continue;
    std::vector<std::string> out;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].front() == '[') continue;
      // Listed order is kept, because it becomes the order of the chain. Action items in brackets
      // and unknown sources are dropped.
      if (fields[i] == "sss" || fields[i] == "files") out.emplace_back(fields[i]);
    }
    // The first line with values decides, even when nothing on it is recognised: "passwd: ldap"
    // gives an empty list, not the default below.
    return out;
  }
  return std::vector<std::string>{"files"};
}

base::Result<std::vector<std::string>> ParseNSSwitch(const std::string& path) { return ParseNSSwitchDB(path, "passwd"); }

base::Result<std::shared_ptr<LookupStrategy>> newSSSDLookupAt(const std::string& socketPath) {
  std::vector<sssdclient::Option> opts;
  if (!socketPath.empty()) opts.push_back(sssdclient::WithSocketPath(socketPath));
  auto client = sssdclient::NewClient(std::move(opts));
  // Connecting here makes an unreachable responder fail at construction, so callers can leave it
  // out or fall back.
  if (auto st = client->Connect(); !st)
    return std::unexpected(base::Error::Wrap("SSSD not available at " + client->socketPath(), st.error()));
  return std::shared_ptr<LookupStrategy>(std::make_shared<SSSDLookupStrategy>(std::move(client)));
}

base::Result<std::shared_ptr<LookupStrategy>> NewSSSDLookup() { return newSSSDLookupAt(""); }

namespace {

base::Result<std::shared_ptr<LookupStrategy>> nssFromSources(const std::vector<std::string>& sources,
                                                             const LookupPaths& paths) {
  std::vector<std::shared_ptr<LookupStrategy>> chain;
  for (const std::string& s : sources) {
    if (s == "sss") {
      // An SSSD that cannot be reached is left out and the remaining sources still form a chain.
      if (auto sssd = newSSSDLookupAt(paths.sssSocket)) chain.push_back(*sssd);
    } else if (s == "files") {
      chain.push_back(std::make_shared<FilesLookupStrategy>(paths.passwd, paths.group));
    }
  }
  if (chain.empty()) return std::unexpected(ErrStrategyNotAvailable);
  return std::shared_ptr<LookupStrategy>(std::make_shared<NSSLookupStrategy>(std::move(chain)));
}

}  // namespace

base::Result<std::shared_ptr<LookupStrategy>> newNSSLookupFrom(const LookupPaths& paths) {
  VELMAR_ASSIGN_OR_RETURN(std::vector<std::string> sources, ParseNSSwitch(paths.nsswitch));
  return nssFromSources(sources, paths);
}

base::Result<std::shared_ptr<LookupStrategy>> NewNSSLookup() {
  // Initialised once, even with concurrent callers, and a read failure is remembered too. The
  // strategies themselves are built anew on each call.
  static const base::Result<std::vector<std::string>> sources = ParseNSSwitch(LookupPaths{}.nsswitch);
  if (!sources) return std::unexpected(sources.error());
  return nssFromSources(*sources, LookupPaths{});
}

base::Result<std::shared_ptr<LookupStrategy>> NewSystemdUserDBLookup() {
  if (!Exists(SystemdUserDBLookupStrategy::kSocket))
    return std::unexpected(base::Error::Wrap("systemd-userdbd socket not available",
                                             base::Error::New(std::strerror(ENOENT))));
  return std::shared_ptr<LookupStrategy>(std::make_shared<SystemdUserDBLookupStrategy>());
}

std::shared_ptr<LookupStrategy> selectBestStrategy(const LookupPaths& paths) {
  // Only the socket's existence is checked; no connection is made until a lookup.
  if (Exists(paths.userdbSocket)) return std::make_shared<SystemdUserDBLookupStrategy>(paths.userdbSocket);
  if (auto nss = newNSSLookupFrom(paths)) return *nss;
  return std::make_shared<FilesLookupStrategy>(paths.passwd, paths.group);
}

std::shared_ptr<CachedLookup> DefaultLookup() {
  // Static initialisation runs the choice once and makes concurrent first callers wait for it. A
  // socket that appears later does not change the strategy.
  static const std::shared_ptr<CachedLookup> lookup = [] {
    LookupPaths paths;
    std::shared_ptr<LookupStrategy> s;
    if (Exists(paths.userdbSocket))
      s = std::make_shared<SystemdUserDBLookupStrategy>(paths.userdbSocket);
    else if (auto nss = NewNSSLookup())
      s = *nss;
    else
      s = std::make_shared<FilesLookupStrategy>();
    return NewCachedLookup(std::move(s), std::chrono::seconds(60));
  }();
  return lookup;
}

base::Result<UserInfo> LookupUser(Deadline deadline, std::string_view name) {
  return DefaultLookup()->LookupUser(deadline, name);
}

}  // namespace velmarkit::droppriv
