/*
 * Turns configuration text into typed settings in two layers. Text parsers at the bottom handle
 * integers, durations, byte counts and attribute lists, and report failure through an empty
 * optional, a false flag or an error. The readers above them fetch a key, usually trimmed, pass it
 * to one of these parsers and decide what a failure becomes: a plain 0, a pair whose flag is
 * false, or an error for the caller to report. The readers do not depend on one another's earlier
 * calls, so they can run in whatever order a caller likes.
 */
#include "server/settings.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/ranges.h>

#include "base/ascii.h"
#include "base/format.h"
#include "base/log.h"
#include "dbdir/dbdir.h"
#include "velmarkit/signing_keys.h"

namespace server {
namespace {

// Unset and blank values both come back as "". A reader that must tell them apart has to ask
// cfg.Get itself, as configBytesOr does.
std::string trimmedValue(const Config& cfg, std::string_view key) {
  auto v = cfg.Get(key);
  if (!v) return {};
  return std::string(base::TrimSpace(*v));
}

// Plain ASCII comparison; std::isdigit has undefined behaviour for negative char values, which
// bytes of non-ASCII text can be.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A base-10 integer with an optional sign and nothing else.
std::optional<std::int64_t> parseWholeInt(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // std::from_chars takes a leading '-' but no '+', so the plus is removed by hand. Without this
    // test "+-5" would then parse as -5.
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The pointer check refuses trailing text such as "12x"; ec covers text with no number and
  // values beyond 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal floating-point number with an optional sign and nothing else.
std::optional<double> parseFloat(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Truncates toward zero; nullopt when the value has no 64-bit integer form.
std::optional<std::int64_t> truncToInt64(double v) {
  // std::from_chars also reads "inf" and "nan", so parseFloat can return them; they are stopped
  // here before the cast.
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // 2^63 is exactly representable; every double below it converts safely.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// A duration text of signed decimal numbers with units ns, us (µs), ms, s, m
// and h, as nanoseconds; nullopt for anything else or beyond 64 bits.
std::optional<std::int64_t> parseDurationNanos(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "-0" passes too.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  // 2^63 is the magnitude of the smallest int64 and one more than the largest, so the positive
  // case needs the extra test after the loop.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(isDigit(s[0]) || s[0] == '.')) return std::nullopt;
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool digits = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      digits = true;
      // Stops before whole * 10 + 9 could pass kLimit, so the next step cannot wrap.
      if (whole > (kLimit - 9) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    // The fraction is kept as an integer with its power of ten: "1.5s" gives whole 1, frac 5,
    // scale 10, and so 10^9 + 5 * (10^9 / 10) = 1500000000.
    std::uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        digits = true;
        // Digits beyond what 64 bits hold add nothing measurable.
        if (frac > (kLimit - 9) / 10) continue;
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    if (!digits) return std::nullopt;
    // The unit name runs up to the next digit or dot, blanks included, so "1h 30m" yields the unit
    // "h " and is refused.
    std::size_t u = i;
    while (u < s.size() && !isDigit(s[u]) && s[u] != '.') ++u;
    std::string_view unitName = s.substr(i, u - i);
    std::uint64_t unit = 0;
    if (unitName == "ns") unit = 1;
    else if (unitName == "us" || unitName == "\xC2\xB5s") unit = 1000;
    else if (unitName == "ms") unit = 1000000;
    else if (unitName == "s") unit = 1000000000;
    else if (unitName == "m") unit = 60ULL * 1000000000;
    else if (unitName == "h") unit = 3600ULL * 1000000000;
    else return std::nullopt;
    // Dividing the limit tests the product without computing it; unit is nonzero here because
    // unknown names have already returned.
    if (whole > kLimit / unit) return std::nullopt;
    std::uint64_t part = whole * unit;
    if (frac > 0) {
      part += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (part > kLimit) return std::nullopt;
    }
    total += part;
    if (total > kLimit) return std::nullopt;
    s = s.substr(u);
  }
  if (!neg && total == kLimit) return std::nullopt;
  // Negating in unsigned arithmetic keeps 2^63 well defined; it converts to the smallest int64.
  return neg ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
}

bool isListSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

std::string joinComma(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ",")); }

}  // namespace

bool configBool(const Config& cfg, std::string_view key) {
  std::string v = base::AsciiLower(trimmedValue(cfg, key));
  return v == "true" || v == "1" || v == "yes" || v == "t";
}

bool configBoolDefaultTrueIsFalse(const Config& cfg, std::string_view key) {
  // Must come first: configBool reads an unset key as false, which would report an untouched
  // switch as turned off.
  if (!cfg.Get(key)) return false;
  return !configBool(cfg, key);
}

// More lenient than parseWholeInt: "12abc" gives 12 and "3.9" gives 3, while a lone "-" gives 0.
std::int64_t configInt(const Config& cfg, std::string_view key) {
  std::string v = trimmedValue(cfg, key);
  std::string_view s = v;
  std::size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  while (n < s.size() && isDigit(s[n])) ++n;
  return parseWholeInt(s.substr(0, n)).value_or(0);
}

// Tries a plain integer, then days, then a duration text. "1.5d" is 1.5 * 86400 = 129600. Days
// cannot be mixed with other units, so "1d12h" is unusable. Negative values are returned as
// usable; a caller that needs a positive number has to check.
std::pair<std::int64_t, bool> parseSeconds(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return {0, true};
  if (auto whole = parseWholeInt(s)) return {*whole, true};
  if (s.ends_with('d')) {
    if (auto days = parseFloat(base::TrimSpace(s.substr(0, s.size() - 1)))) {
      if (auto secs = truncToInt64(*days * 86400)) return {*secs, true};
      return {0, false};
    }
  }
  // Integer division drops the part below a second, toward zero: "1500ms" gives 1 and "-1500ms"
  // gives -1.
  if (auto nanos = parseDurationNanos(s)) return {*nanos / 1000000000, true};
  return {0, false};
}

std::pair<std::int64_t, bool> configSeconds(const Config& cfg, std::string_view key) {
  return parseSeconds(cfg.Get(key).value_or(""));
}

// Expects text without leading blanks, since the number must start at the first character; the
// readers here trim first. "1,024 KiB" splits into "1024" and "kib" and gives 1024 * 1024 =
// 1048576.
base::Result<std::uint64_t> parseByteCount(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && (isDigit(text[end]) || text[end] == '.' || text[end] == ',')) ++end;
  std::string number;
  for (char c : text.substr(0, end)) {
    if (c != ',') number += c;
  }
  std::string unitName = base::AsciiLower(base::TrimSpace(text.substr(end)));
  // A unit's factor is 1000, or 1024 when binary, raised to power; so "k" and "kb" mean 1000 and
  // "ki" means 1024.
  struct Unit {
    std::string_view name;
    unsigned power;
    bool binary;
  };
  static constexpr Unit kUnits[] = {
      {"", 0, false},   {"b", 0, false},   {"k", 1, false},  {"kb", 1, false},  {"ki", 1, true},
      {"kib", 1, true}, {"m", 2, false},   {"mb", 2, false}, {"mi", 2, true},   {"mib", 2, true},
      {"g", 3, false},  {"gb", 3, false},  {"gi", 3, true},  {"gib", 3, true},  {"t", 4, false},
      {"tb", 4, false}, {"ti", 4, true},   {"tib", 4, true}, {"p", 5, false},   {"pb", 5, false},
      {"pi", 5, true},  {"pib", 5, true},  {"e", 6, false},  {"eb", 6, false},  {"ei", 6, true},
      {"eib", 6, true},
  };
  const Unit* unit = nullptr;
  for (const auto& u : kUnits) {
    if (u.name == unitName) unit = &u;
  }
  auto tooLarge = [&] { return std::unexpected(base::Errorf("too large: {}", text)); };
  // Whole numbers stay in integer arithmetic, because a double holds 53 significant bits and would
  // round large counts.
  if (number.find('.') == std::string::npos) {
    if (number.empty()) return std::unexpected(base::Errorf("parsing {}: invalid syntax", base::Quote(number)));
    if (unit == nullptr) return std::unexpected(base::Errorf("unhandled size name: {}", unitName));
    std::uint64_t v = 0;
    for (char c : number) {
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
        return tooLarge();
      }
    }
    std::uint64_t mult = 1;
    // The largest factor is 1024^6 = 2^60, so this loop cannot overflow and just the final product
    // is checked: "15eib" fits, "16eib" is 2^64 and is refused.
    for (unsigned i = 0; i < unit->power; ++i) mult *= unit->binary ? 1024 : 1000;
    if (__builtin_mul_overflow(v, mult, &v)) return tooLarge();
    return v;
  }
  auto f = parseFloat(number);
  if (!f) return std::unexpected(base::Errorf("parsing {}: invalid syntax", base::Quote(number)));
  if (unit == nullptr) return std::unexpected(base::Errorf("unhandled size name: {}", unitName));
  double v = *f * std::pow(unit->binary ? 1024.0 : 1000.0, unit->power);
  // Must precede the cast, which is undefined for a double of 2^64 or more. The cast then drops
  // fractions of a byte.
  if (!(v < 18446744073709551616.0)) return tooLarge();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t configBytes(const Config& cfg, std::string_view key) {
  return parseByteCount(trimmedValue(cfg, key)).value_or(0);
}

// def stands in for an undefined key alone; a key that is defined but empty or unparseable gives
// 0.
std::uint64_t configBytesOr(const Config& cfg, std::string_view key, std::uint64_t def) {
  if (!cfg.Get(key)) return def;
  return configBytes(cfg, key);
}

std::pair<std::uint64_t, bool> configSegmentBytes(const Config& cfg, std::string_view key) {
  std::string v = trimmedValue(cfg, key);
  if (v.empty()) return {0, true};
  auto n = parseByteCount(v);
  if (!n) return {0, false};
  if (*n == 0) return {0, true};
  // Decimal and binary units fall on different sides of these bounds: "64kb" is 64000 and refused,
  // "64kib" is accepted; "4gb" is accepted, "4gib" is refused.
  if (*n < 65536 || *n > 4294967295ULL) return {0, false};
  return {*n, true};
}

std::optional<std::string> binOverride(const Config& cfg, std::string_view key, std::string_view fallback) {
  if (auto v = cfg.Get(key); v && !v->empty()) return v;
  return cfg.Get(fallback);
}

std::vector<std::string> splitAttrList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isListSeparator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isListSeparator(text[i])) ++i;
    // The item is empty only when separators end the text; "a, b,,c " gives a, b and c.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::vector<std::string>> splitAttrs(std::string_view text) {
  auto items = splitAttrList(text);
  if (items.empty()) return std::nullopt;
  return items;
}

std::string resolveSchemaRequireAttrs(const Config& cfg, std::string_view extra) {
  std::string v = trimmedValue(cfg, "VELMARDB_SCHEMA_REQUIRE_ATTRS");
  // The default list ends with a comma, which keeps its last name apart from the first name in
  // extra. Splitting and joining again also removes the blanks; duplicates stay.
  if (v.empty()) return joinComma(splitAttrList(std::string(kDefaultSchemaRequireAttrs) + std::string(extra)));
  if (base::AsciiLower(v) == "none") return {};
  return joinComma(splitAttrList(v));
}

base::Result<std::int64_t> snapshotWriteVersion(const Config& cfg) {
  std::string v = trimmedValue(cfg, "VELMARDB_SNAPSHOT_WRITE_VERSION");
  // An explicit "0" gives the same result as an unset key. Other integers are passed on without a
  // range check.
  if (v.empty()) return 0;
  if (auto n = parseWholeInt(v)) return *n;
  return std::unexpected(base::Errorf(
      "VELMARDB_SNAPSHOT_WRITE_VERSION = {} is not a format version (want 1 or 2, or unset for the latest)",
      base::Quote(v)));
}

// Unlike configBool, an unknown word is an error, so a misspelt value does not silently choose a
// side.
base::Result<bool> raftWireWrites(const Config& cfg) {
  std::string v = base::AsciiLower(trimmedValue(cfg, "VELMARDB_RAFT_WIRE_WRITES"));
  if (v.empty() || v == "true" || v == "yes" || v == "t" || v == "1") return true;
  if (v == "false" || v == "no" || v == "f" || v == "0") return false;
  return std::unexpected(base::Errorf("VELMARDB_RAFT_WIRE_WRITES = {} is not true or false", base::Quote(v)));
}

std::int64_t archiveIndexBackfillBudget(const Config& cfg) {
  constexpr std::string_view kKey = "VELMARDB_ARCHIVE_INDEX_BACKFILL_BYTES";
  std::string v = trimmedValue(cfg, kKey);
  if (v.empty()) return 0;
  auto n = parseByteCount(v);
  if (!n) {
    base::LogWarn("unparseable archive index backfill budget; using the default",
                  {{"key", std::string(kKey)}, {"value", v}, {"err", n.error().message()}});
    return 0;
  }
  // 0 already means the service default in the result, so a configured zero becomes -1. A fraction
  // of a byte such as "0.4" truncates to 0 and also lands here.
  if (*n == 0) {
    base::LogInfo("archive index backfill disabled (VELMARDB_ARCHIVE_INDEX_BACKFILL_BYTES = 0)");
    return -1;
  }
  // A budget beyond the signed range is as good as unlimited.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The clamp has to come before the cast: "10eb" is 10^19, which would otherwise turn negative.
  return static_cast<std::int64_t>(*n > kMax ? kMax : *n);
}

base::Result<EncryptionSettings> encryptionConfig(const Config& cfg) {
  EncryptionSettings out;
  if (!configBool(cfg, "VELMARDB_ENCRYPT_AT_REST")) return out;
  auto keys = velmarkit::LoadSigningKeys(&cfg);
  if (!keys) return std::unexpected(base::Error::Wrap("encryption at rest: loading pool signing keys", keys.error()));
  // An empty keks means encryption is off, so having no keys must be an error here; returning out
  // would silently ignore the switch.
  if (!keys->has_value() || (*keys)->empty()) {
    return std::unexpected(base::Error::New(
        "encryption at rest: VELMARDB_ENCRYPT_AT_REST is set but no signing keys found (configure "
        "SEC_PASSWORD_DIRECTORY)"));
  }
  out.keks.reserve((*keys)->size());
  for (const auto& [name, bytes] : **keys) {
    out.keks.push_back(rovel::crypt::KEK{name, rovel::crypt::Secret(bytes)});
  }
  out.extraAttrs = splitAttrs(cfg.Get("VELMARDB_ENCRYPT_ATTRS").value_or(""));
  return out;
}

std::string databaseDir(const Config* cfg) {
  std::string dir = dbdir::Resolve(cfg);
  if (dir.empty()) base::LogWarn("no VELMARDB_DIR or SPOOL configured; database is in-memory only");
  return dir;
}

std::string localUIDDomain(const Config& cfg) { return trimmedValue(cfg, "UID_DOMAIN"); }

// Judges the id passed in, not the process's current one, so a caller that drops privileges must
// read the effective id afterwards.
base::Status jobqdSyncGuardEUID(uid_t euid) {
  if (euid != 0) return {};
  return std::unexpected(base::Error::New(
      "jobqd-sync refuses to run as root: it would read the jobqd's job_queue.log/history privileged; ensure "
      "the daemon drops to the velmar user (do not set DROP_PRIVILEGES=false with VELMARDB_SYNC_JOBQD)"));
}

}  // namespace server
