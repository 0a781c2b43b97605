/*
 * Turns the exporter's stored JSON into a checked Config and back, and fetches the secrets that
 * the JSON only points to. ParseConfig decodes into a Config whose unset numbers are 0, then hands
 * it to Validate, which fills defaults and applies the rules between fields. Marshal goes the
 * other way and writes the fields as held, without validating. ResolvePassword is separate from
 * parsing, so a missing password file does not stop a configuration from loading.
 */
#include "plugins/kafkasync/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "plugins/runloop/duration.h"
#include "plugins/runloop/jsonread.h"
#include "velmarkit/droppriv/droppriv.h"

namespace kafkasync {
namespace {

constexpr std::int64_t kDefaultBatch = 500;
// In nanoseconds, so 2 seconds.
constexpr std::int64_t kDefaultFlush = 2000000000;

// Prefixes decoding failures only; the messages from Validate already begin with "kafka exporter:"
// and are returned without it.
base::Error configError(const base::Error& e) { return base::Error::Wrap("kafka exporter config", e); }

// An absent key and a JSON null both succeed and leave out untouched, so the caller's initial
// value acts as the default. A value of another type is an error rather than being converted.
base::Status getString(const nlohmann::json& j, std::string_view key, std::string& out) {
  if (const auto* v = plugins::member(j, key); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(base::Errorf("{} is not a string", base::Quote(key)));
    out = v->get<std::string>();
  }
  return {};
}

// Follows the same rule for absent and null, which leaves the field at 0 for Validate to replace.
base::Status getInt(const nlohmann::json& j, std::string_view key, std::int64_t& out) {
  if (const auto* v = plugins::member(j, key); v != nullptr && !v->is_null()) {
    VELMAR_ASSIGN_OR_RETURN(out, plugins::jsonInt(*v, key));
  }
  return {};
}

// The optional keeps "not given" apart from an explicit false; ManagesTopic and Compacts read the
// former as true.
base::Status getBool(const nlohmann::json& j, std::string_view key, std::optional<bool>& out) {
  if (const auto* v = plugins::member(j, key); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return std::unexpected(base::Errorf("{} is not a boolean", base::Quote(key)));
    out = v->get<bool>();
  }
  return {};
}

}  // namespace

// Reads to end of file in 4096-byte pieces. The descriptor belongs to this function, so every
// return after the open has to close it first.
base::Result<std::string> readCredentialFile(const std::string& path) {
  VELMAR_ASSIGN_OR_RETURN(int fd, velmarkit::droppriv::OpenAsRoot(path));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(base::Errorf("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is 16777216 bytes. It is tested after each append, so a file of exactly that size
    // passes, and a path that never reaches end of file cannot grow the buffer by more than one
    // piece beyond it.
    if (out.size() > (std::size_t{1} << 24)) {
      ::close(fd);
      return std::unexpected(base::Errorf("read {}: file is over 16 MiB", path));
    }
  }
  ::close(fd);
  return out;
}

// Reads the source anew on each call. The file wins if both sources are set, a state that Validate
// refuses but a hand-built SASLConfig can have.
base::Result<std::string> SASLConfig::ResolvePassword() const {
  if (!passwordFile.empty()) {
    auto text = readCredentialFile(passwordFile);
    if (!text) return std::unexpected(base::Error::Wrap("reading SASL passwordFile", text.error()));
    // Drops the line feed that editors leave at the end of a file. A password with whitespace at
    // its edges therefore has to come from the environment, which is returned unchanged.
    return std::string(base::TrimSpace(*text));
  }
  if (!passwordEnv.empty()) {
    const char* v = std::getenv(passwordEnv.c_str());
    // Only an unset variable is an error; one that is set but empty gives an empty password.
    if (v == nullptr) {
      return std::unexpected(
          base::Errorf("SASL passwordEnv {} is not set in the exporter's environment", base::Quote(passwordEnv)));
    }
    return std::string(v);
  }
  return std::unexpected(base::Error::New("SASL configured without a password source (set passwordFile or passwordEnv)"));
}

// Works on a copy and stops at the first broken rule. On failure the returned Config holds
// whatever defaults were filled in by then, so callers must look at the Status before using it.
std::pair<Config, base::Status> Config::Validate() const {
  Config c = *this;
  auto fail = [&](std::string msg) { return std::pair<Config, base::Status>{c, std::unexpected(base::Error::New(std::move(msg)))}; };
  if (c.table.empty()) return fail("kafka exporter: table must be set");
  if (c.brokers.empty()) return fail("kafka exporter: at least one broker must be set");
  if (c.topic.empty()) return fail("kafka exporter: topic must be set");
  // Negative numbers count as unset too: a batchSize of -5 becomes 500.
  if (c.batchSize < 1) c.batchSize = kDefaultBatch;
  if (c.flushInterval < 1) c.flushInterval = kDefaultFlush;
  if (c.partitions < 1) c.partitions = 1;
  if (c.replicationFactor < 1) c.replicationFactor = 1;
  // ensureTopic casts partitions to int, so a larger value such as 2147483648 has to be stopped
  // here before it is narrowed.
  if (c.partitions > INT32_MAX) return fail(fmt::format("kafka exporter: partitions {} is over {}", c.partitions, INT32_MAX));
  if (c.replicationFactor > INT16_MAX) {
    return fail(fmt::format("kafka exporter: replicationFactor {} is over {}", c.replicationFactor, INT16_MAX));
  }
  if (c.sasl) {
    const auto& s = *c.sasl;
    if (s.username.empty()) return fail("kafka exporter: SASL username must be set");
    if (s.passwordFile.empty() && s.passwordEnv.empty()) {
      return fail(
          "kafka exporter: SASL needs a password source (passwordFile or passwordEnv); passwords are never stored "
          "in the config");
    }
    if (!s.passwordFile.empty() && !s.passwordEnv.empty()) {
      return fail("kafka exporter: set only one of SASL passwordFile or passwordEnv");
    }
    // The default is used for the check but not stored, so mechanism stays empty in the result and
    // NewProducer applies the same default again; the two must agree. The comparison is
    // case-sensitive, so "plain" is refused.
    const std::string mech = s.mechanism.empty() ? "SCRAM-SHA-256" : s.mechanism;
    if (mech != "PLAIN" && mech != "SCRAM-SHA-256" && mech != "SCRAM-SHA-512") {
      return fail(fmt::format(
          "kafka exporter: unsupported SASL mechanism {} (want PLAIN, SCRAM-SHA-256, or SCRAM-SHA-512)",
          base::Quote(s.mechanism)));
    }
  }
  // True when exactly one of the two is set. Both empty is valid and means TLS without a client
  // certificate.
  if (c.tls && c.tls->certFile.empty() != c.tls->keyFile.empty()) {
    return fail("kafka exporter: mutual TLS needs both certFile and keyFile");
  }
  return {c, {}};
}

// Keys come out in the order they are assigned here. Numbers are left out only when 0, so a
// negative one is written as it stands.
std::string Config::Marshal() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["table"] = table;
  j["brokers"] = brokers;
  j["topic"] = topic;
  if (batchSize != 0) j["batchSize"] = batchSize;
  if (flushInterval != 0) j["flushInterval"] = base::FormatDuration(flushInterval);
  // Tests whether a value is present, not whether it is true, so an explicit false is written and
  // survives a round trip.
  if (manageTopic) j["manageTopic"] = *manageTopic;
  if (compact) j["compact"] = *compact;
  if (partitions != 0) j["partitions"] = partitions;
  if (replicationFactor != 0) j["replicationFactor"] = replicationFactor;
  if (tls) {
    // Written even when it stays empty, because the mere presence of "tls" turns TLS on; leaving
    // out the empty object would lose that setting.
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    if (!tls->caFile.empty()) t["caFile"] = tls->caFile;
    if (!tls->certFile.empty()) t["certFile"] = tls->certFile;
    if (!tls->keyFile.empty()) t["keyFile"] = tls->keyFile;
    if (!tls->serverName.empty()) t["serverName"] = tls->serverName;
    j["tls"] = std::move(t);
  }
  if (sasl) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    if (!sasl->mechanism.empty()) s["mechanism"] = sasl->mechanism;
    s["username"] = sasl->username;
    if (!sasl->passwordFile.empty()) s["passwordFile"] = sasl->passwordFile;
    if (!sasl->passwordEnv.empty()) s["passwordEnv"] = sasl->passwordEnv;
    j["sasl"] = std::move(s);
  }
  return j.dump();
}

base::Result<Config> ParseConfig(std::string_view bytes) {
  // With exceptions turned off, malformed input comes back as a discarded value, which the next
  // line tests.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return std::unexpected(configError(base::Error::New("invalid JSON")));
  if (!j.is_object()) return std::unexpected(configError(base::Error::New("not a JSON object")));
  Config c;
  // A lambda, so that each early return inside it ends up at one place that adds the prefix.
  auto decode = [&]() -> base::Status {
    VELMAR_TRY(getString(j, "table", c.table));
    if (const auto* b = plugins::member(j, "brokers"); b != nullptr && !b->is_null()) {
      if (!b->is_array()) return std::unexpected(base::Error::New("\"brokers\" is not an array"));
      for (const auto& e : *b) {
        if (!e.is_string()) return std::unexpected(base::Error::New("\"brokers\" holds a non-string"));
        c.brokers.push_back(e.get<std::string>());
      }
    }
    VELMAR_TRY(getString(j, "topic", c.topic));
    VELMAR_TRY(getInt(j, "batchSize", c.batchSize));
    if (const auto* f = plugins::member(j, "flushInterval"); f != nullptr && !f->is_null()) {
      // A bare number is nanoseconds and a string is a duration with units: 1500000000 and "1.5s"
      // give the same interval.
      if (f->is_number()) {
        VELMAR_ASSIGN_OR_RETURN(c.flushInterval, plugins::jsonNumberTruncated(*f));
      } else if (f->is_string()) {
        VELMAR_ASSIGN_OR_RETURN(c.flushInterval, plugins::parseDuration(f->get<std::string>()));
      } else {
        return std::unexpected(base::Errorf("invalid duration {}", f->dump()));
      }
    }
    VELMAR_TRY(getBool(j, "manageTopic", c.manageTopic));
    VELMAR_TRY(getBool(j, "compact", c.compact));
    VELMAR_TRY(getInt(j, "partitions", c.partitions));
    VELMAR_TRY(getInt(j, "replicationFactor", c.replicationFactor));
    if (const auto* t = plugins::member(j, "tls"); t != nullptr && !t->is_null()) {
      TLSConfig tc;
      VELMAR_TRY(getString(*t, "caFile", tc.caFile));
      VELMAR_TRY(getString(*t, "certFile", tc.certFile));
      VELMAR_TRY(getString(*t, "keyFile", tc.keyFile));
      VELMAR_TRY(getString(*t, "serverName", tc.serverName));
      c.tls = tc;
    }
    if (const auto* s = plugins::member(j, "sasl"); s != nullptr && !s->is_null()) {
      SASLConfig sc;
      VELMAR_TRY(getString(*s, "mechanism", sc.mechanism));
      VELMAR_TRY(getString(*s, "username", sc.username));
      VELMAR_TRY(getString(*s, "passwordFile", sc.passwordFile));
      VELMAR_TRY(getString(*s, "passwordEnv", sc.passwordEnv));
      c.sasl = sc;
    }
    return {};
  };
  if (auto st = decode(); !st) return std::unexpected(configError(st.error()));
  auto [filled, st] = c.Validate();
  if (!st) return std::unexpected(st.error());
  return filled;
}

}  // namespace kafkasync
