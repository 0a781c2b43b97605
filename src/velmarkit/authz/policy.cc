/*
 * Turns the configured ALLOW and DENY lists into one entry per permission level, then answers
 * whether a user at a peer address holds a level. NewPolicy sets the options and resolvers before
 * it builds the entries, because filling the tables already resolves host names. A decision tries
 * the temporary grants first, then the level's own entry, then the levels that imply it. After
 * building, the entries are only read; what still changes is the grants and the cache of reverse
 * names.
 */
#include "velmarkit/authz/policy.h"

#include <algorithm>
#include <mutex>

#include "base/ascii.h"

namespace velmarkit::authz {
namespace {

constexpr std::chrono::seconds kPTRTTL{30};
// Reverse names confirmed by a forward lookup per peer; each confirmation may
// wait for the resolver, so a peer naming itself many times is not followed.
constexpr std::size_t kMaxConfirmedNames = 8;

struct Link {
  const char* from;
  const char* to;
};

constexpr Link kFallback[] = {
    {"READ", "DEFAULT"},          {"WRITE", "DEFAULT"},           {"NEGOTIATOR", "DEFAULT"},
    {"ADMINISTRATOR", "DEFAULT"}, {"CONFIG", "DEFAULT"},          {"DAEMON", "DEFAULT"},
    {"ADVERTISE_MACHD", "DAEMON"}, {"ADVERTISE_JOBQD", "DAEMON"}, {"ADVERTISE_MASTER", "DAEMON"},
};

// Links chain: ADMINISTRATOR gives WRITE, and WRITE gives READ. The graph must stay free of
// cycles, because verify recurses along it without recording visited levels. Only READ and WRITE
// appear on the right, and buildEntry relies on that.
constexpr Link kImplies[] = {
    {"WRITE", "READ"},  {"NEGOTIATOR", "READ"},      {"ADMINISTRATOR", "WRITE"},  {"CONFIG", "READ"},
    {"DAEMON", "WRITE"}, {"ADVERTISE_MACHD", "READ"}, {"ADVERTISE_JOBQD", "READ"}, {"ADVERTISE_MASTER", "READ"},
};

bool StartsWithAnycase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::AsciiLower(s.substr(0, prefix.size())) == prefix;
}

struct Found {
  std::string value;
  std::string knob;
};

// At each level of the chain the subsystem key is tried before the plain one. For ALLOW_,
// ADVERTISE_MASTER and velmardb the order starts ALLOW_ADVERTISE_MASTER_VELMARDB,
// ALLOW_ADVERTISE_MASTER, ALLOW_DAEMON_VELMARDB. The first non-empty value wins whole; lists of
// different levels are not merged.
std::optional<Found> getSecSetting(const ConfigGetter& getter, std::string_view form, std::string_view perm,
                                   std::string_view subsys) {
  for (const std::string& level : FallbackChain(perm)) {
    std::string key = std::string(form) + level;
    std::vector<std::string> keys;
    if (!subsys.empty()) keys.push_back(key + "_" + base::AsciiUpper(subsys));
    keys.push_back(key);
    for (const std::string& k : keys) {
      auto v = getter.Get(k);
      if (v && !v->empty()) return Found{*v, k};
    }
  }
  return std::nullopt;
}

// Compares the whole setting: a list such as "*, bob" is not caught here and goes through
// fillTable.
bool MeansEveryone(const std::string& v) { return v == "*" || v == "*/*"; }

bool looksLikeNetwork(std::string_view e) {
  if (ParseIP(e)) return true;
  if (std::size_t slash = e.find('/'); slash != std::string_view::npos && ParseIP(e.substr(0, slash))) return true;
  return ipv4OctetWildcard(e).has_value();
}

// Host part and user part of one list entry; nullopt for a skipped entry.
std::optional<std::pair<std::string, std::string>> splitEntry(std::string_view e) {
  if (e.empty()) return std::pair<std::string, std::string>{"*", "*"};
  if (e.front() == '+') return std::nullopt;  // netgroups are not supported
  if (std::size_t slash = e.find('/'); slash != std::string_view::npos) {
    std::string_view before = e.substr(0, slash), after = e.substr(slash + 1);
    if (after.find('/') != std::string_view::npos || before.find('@') != std::string_view::npos ||
        e.front() == '*' || !looksLikeNetwork(e))
      return std::pair<std::string, std::string>{std::string(after), std::string(before)};
    return std::pair<std::string, std::string>{std::string(e), "*"};
  }
  if (e.find('@') != std::string_view::npos) return std::pair<std::string, std::string>{"*", std::string(e)};
  return std::pair<std::string, std::string>{std::string(e), "*"};
}

bool matchUserList(const std::vector<std::string>& users, std::string_view user) {
  return std::any_of(users.begin(), users.end(), [&](const std::string& p) { return matchWildcard(p, user, true); });
}

bool lookupUserByAddr(const std::vector<Policy::HostUsers>& table, std::string_view user, const std::optional<IP>& ip) {
  for (const auto& hu : table) {
    // Without an address, a row matches only if its pattern accepts the empty text, as * does, so
    // network patterns neither grant nor deny.
    bool hostMatches = ip ? matchNetwork(hu.host, ip) : matchWildcard(hu.host, "", true);
    if (hostMatches && matchUserList(hu.users, user)) return true;
  }
  return false;
}

bool lookupUserByName(const std::vector<Policy::HostUsers>& table, std::string_view user, std::string_view name) {
  for (const auto& hu : table)
    if (matchWildcard(hu.host, name, true) && matchUserList(hu.users, user)) return true;
  return false;
}

// host:port, [v6]:port or a bare host -> the host part.
std::string_view HostPart(std::string_view addr) {
  if (addr.starts_with('[')) {
    std::size_t close = addr.find(']');
    if (close != std::string_view::npos) return addr.substr(1, close - 1);
    return addr;
  }
  std::size_t colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos)
    return addr.substr(0, colon);
  return addr;
}

}  // namespace

std::vector<std::string> FallbackChain(std::string_view perm) {
  std::vector<std::string> chain{std::string(perm)};
  std::string cur(perm);
  while (cur != "DEFAULT") {
    auto it = std::find_if(std::begin(kFallback), std::end(kFallback), [&](const Link& l) { return cur == l.from; });
    cur = it == std::end(kFallback) ? "DEFAULT" : it->to;
    chain.push_back(cur);
  }
  return chain;
}

std::vector<std::string> directlyImpliedBy(std::string_view perm) {
  std::vector<std::string> out;
  for (const Link& l : kImplies)
    if (perm == l.to) out.emplace_back(l.from);
  return out;
}

bool SameUser(std::string_view a, std::string_view b) {
  std::size_t ia = a.find('@'), ib = b.find('@');
  if ((ia == std::string_view::npos) != (ib == std::string_view::npos)) return false;
  if (ia == std::string_view::npos) return a == b;
  return a.substr(0, ia) == b.substr(0, ib) && base::AsciiLower(a.substr(ia + 1)) == base::AsciiLower(b.substr(ib + 1));
}

bool configBool(const ConfigGetter& getter, std::string_view key, bool def) {
  auto v = getter.Get(key);
  if (!v) return def;
  std::string w = base::AsciiLower(base::TrimSpace(*v));
  if (w == "1" || w == "t" || w == "y" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "f" || w == "n" || w == "no" || w == "false") return false;
  return def;
}

bool Holes::Allows(std::string_view perm, const std::optional<IP>& ip, std::string_view user) const {
  std::shared_lock lock(mu_);
  auto t = table_.find(std::string(perm));
  if (t == table_.end() || t->second.empty()) return false;
  auto granted = [&](const std::string& key) {
    auto it = t->second.find(key);
    return it != t->second.end() && it->second > 0;
  };
  // Keys are compared as exact text, so a grant has to spell the address the way IPString prints
  // it.
  std::string addr = ip ? IPString(*ip) : std::string();
  if (!user.empty()) {
    if (granted(std::string(user))) return true;
    if (ip && granted(std::string(user) + "/" + addr)) return true;
  }
  return ip && granted(addr);
}

void Holes::Open(std::string_view perm, std::string key) {
  std::unique_lock lock(mu_);
  // Grants are counted: two Opens of one key need two Closes before Allows stops honouring it.
  ++table_[std::string(perm)][std::move(key)];
}

void Holes::Close(std::string_view perm, const std::string& key) {
  std::unique_lock lock(mu_);
  auto t = table_.find(std::string(perm));
  if (t == table_.end()) return;
  auto it = t->second.find(key);
  if (it != t->second.end() && --it->second <= 0) t->second.erase(it);
}

Policy::Policy() : dns_(newPTRCache(kPTRTTL)) {}

const Policy::permEntry* Policy::entry(std::string_view perm) const {
  auto it = entries_.find(std::string(perm));
  return it == entries_.end() ? nullptr : &it->second;
}

void Policy::fillTable(std::string_view value, std::vector<HostUsers>& table) const {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < table.size(); ++i) index.emplace(table[i].host, i);
  auto isSep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; };
  std::size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && isSep(value[pos])) ++pos;
    std::size_t end = pos;
    while (end < value.size() && !isSep(value[end])) ++end;
    if (end == pos) break;
    auto split = splitEntry(value.substr(pos, end - pos));
    pos = end;
    if (!split) continue;
    auto& [host, user] = *split;
    std::optional<std::string> twin;
    if (usePoolUsernameEquiv_) {
      if (StartsWithAnycase(user, "velmar@"))
        twin = "velmar_pool@" + user.substr(7);
      else if (StartsWithAnycase(user, "velmar_pool@"))
        twin = "velmar@" + user.substr(12);
    }
    std::vector<std::string> hosts{host};
    // Only a plain host name is resolved. It keeps its own row next to one per address, so verify
    // can match it by address first and by reverse name later. The addresses are those of build
    // time and are not refreshed.
    if (host.find_first_of("*/<>?:") == std::string::npos && !ParseIP(host))
      for (std::string& a : forwardResolve_(host)) hosts.push_back(std::move(a));
    for (const std::string& h : hosts) {
      auto [it, fresh] = index.emplace(h, table.size());
      if (fresh) table.push_back(HostUsers{h, {}});
      auto& users = table[it->second].users;
      users.push_back(user);
      if (twin) users.push_back(*twin);
    }
  }
}

void Policy::buildEntry(const ConfigGetter& getter, const std::string& perm) {
  permEntry e;
  auto allow = getSecSetting(getter, "ALLOW_", perm, subsys_);
  auto deny = getSecSetting(getter, "DENY_", perm, subsys_);
  if (allow) e.allowKnob = allow->knob;
  if (deny) e.denyKnob = deny->knob;
  if (deny && MeansEveryone(deny->value)) {
    e.behavior = 2;
  } else if (!allow && perm != "READ" && perm != "WRITE") {
    // READ and WRITE escape this without an allow setting: other levels imply them, and an
    // outright refusal would keep verify from asking those levels. Nothing implies the remaining
    // levels, so for them no allow setting means nobody.
    e.behavior = 2;
  } else if (allow && MeansEveryone(allow->value)) {
    e.behavior = deny ? 3 : 1;
    if (deny) fillTable(deny->value, e.denyUsers);
  } else {
    e.behavior = 0;
    if (allow) fillTable(allow->value, e.allowUsers);
    if (deny) fillTable(deny->value, e.denyUsers);
  }
  entries_[perm] = std::move(e);
}

base::Result<std::shared_ptr<Policy>> NewPolicy(const ConfigGetter& getter, std::string_view subsys) {
  std::shared_ptr<Policy> p(new Policy());
  p->subsys_ = std::string(subsys);
  p->usePoolUsernameEquiv_ = configBool(getter, "USE_POOL_USERNAME_EQUIVALENT", true);
  p->forwardResolve_ = [](std::string_view host) { return defaultForwardResolve(host); };
  p->reverseResolve_ = [](const std::optional<IP>& ip) { return defaultReverseResolve(ip); };
  for (const char* perm : kPerms) p->buildEntry(getter, perm);
  return p;
}

// The peer's reverse names, fetched on first use within one decision.
struct Policy::PeerNames {
  bool fetched = false;
  std::vector<PeerName> names;
};

// The names argument is shared through the whole recursion, so one decision fetches the peer's
// reverse names at most once, however many levels it visits.
bool Policy::verify(std::string_view perm, const std::optional<IP>& ip, std::string_view user, PeerNames& names) const {
  if (perm == "ALLOW") return true;
  if (holes_.Allows(perm, ip, user)) return true;
  const permEntry* e = entry(perm);
  if (e == nullptr) return false;
  if (e->behavior == 1) return true;
  if (e->behavior == 2) return false;
  // An empty user becomes the text *, which a pattern for one named user does not match. The
  // grants above still see it as empty.
  if (user.empty()) user = "*";
  if (lookupUserByAddr(e->denyUsers, user, ip)) return false;
  bool allowed = lookupUserByAddr(e->allowUsers, user, ip);
  // Names are fetched even when the address is already allowed, because one of them may be denied.
  // The flag is set first, so an absent address or an empty answer is not tried again.
  if (!names.fetched) {
    names.fetched = true;
    if (ip) {
      names.names = dns_->lookup(ip, [this](const std::optional<IP>& peer) {
        std::vector<PeerName> out;
        for (std::string& n : reverseResolve_(peer)) {
          bool confirmed = false;
          // Names past the limit are kept but stay unconfirmed: a ninth name can still deny the
          // peer, yet cannot allow it.
          if (out.size() < kMaxConfirmedNames)
            for (const std::string& a : forwardResolve_(n))
              if (ParseIP(a) == peer) confirmed = true;
          out.push_back(PeerName{std::move(n), confirmed});
        }
        return out;
      });
    }
  }
  // Whoever runs the reverse zone chooses these names, so a grant needs a forward lookup leading
  // back to the peer, while a deny takes the name as it is. The loop goes on after a grant because
  // a later name may still deny.
  for (const PeerName& n : names.names) {
    if (lookupUserByName(e->denyUsers, user, n.name)) return false;
    if (!allowed && n.confirmed && lookupUserByName(e->allowUsers, user, n.name)) allowed = true;
  }
  // A deny has already returned, so implying levels are asked only when this one has no match.
  // READ asks WRITE, which in turn asks ADMINISTRATOR and DAEMON; a deny at one of them closes
  // only that path.
  if (allowed || e->behavior == 3) return true;
  for (const std::string& implied : directlyImpliedBy(perm))
    if (verify(implied, ip, user, names)) return true;
  return false;
}

bool Policy::Verify(std::string_view perm, const std::optional<IP>& ip, std::string_view user) const {
  PeerNames names;
  return verify(perm, ip, user, names);
}

bool Policy::Authorize(std::string_view perm, std::string_view addr, std::string_view user) const {
  return Verify(perm, ParseIP(HostPart(addr)), user);
}

}  // namespace velmarkit::authz
