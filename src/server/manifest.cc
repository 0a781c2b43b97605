/*
 * Converts a Manifest to text and back, and puts that text on disk. writeManifest encodes, applies
 * the same line limit as the reader, fills a temporary file and renames it into place.
 * ReadManifest rebuilds lines from fixed-size reads and passes each to a parser chosen by its key.
 * Single values are read leniently: a bad number or date does not fail the read, whereas an I/O
 * error, an overlong line or a zero Format does. The only state shared between calls is the atomic
 * counter behind temporary names.
 */
#include "server/manifest.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"
#include "base/fs.h"
#include "base/hex.h"

namespace server {

namespace {

constexpr std::size_t kMaxManifestLine = 64 * 1024 - 1;  // a line and its newline fit in 64 KiB

// Newlines are not counted, and a last line without one is: "ab\ncdef" gives 4.
std::size_t longestLine(std::string_view text) {
  std::size_t longest = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    longest = std::max(longest, nl == std::string_view::npos ? text.size() : nl);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return longest;
}

// The result is a view into s, so it is valid only as long as the text behind s.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

void appendList(std::string& out, const std::vector<std::string>& names) {
  if (names.empty()) {
    out += "{  }";
    return;
  }
  out += "{ ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    base::AppendQuote(out, names[i]);
  }
  out += " }";
}

// Returns v itself on failure rather than out, which may already hold part of a decoded text.
std::string unquoteOrVerbatim(std::string_view v) {
  std::string out;
  if (unquoteText(v, out)) return out;
  return std::string(v);
}

// A decimal integer with an optional sign; 0 when v is not one, the nearest
// bound when it is out of range.
std::int64_t parseDecimal(std::string_view v) {
  std::string_view digits = v;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // All characters are checked before any arithmetic, so an overlong number with a stray letter
  // gives 0 and not a bound.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t n = 0;
  for (char c : digits) {
    int d = c - '0';
    // Negative numbers are built by subtracting each digit, because the lowest 64-bit value has no
    // positive counterpart: -9223372036854775808 is reached without overflow.
    if (__builtin_mul_overflow(n, 10, &n) || (neg ? __builtin_sub_overflow(n, d, &n) : __builtin_add_overflow(n, d, &n))) {
      return neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
  }
  return n;
}

// Seconds as a decimal real to a whole number of nanoseconds; false for text
// that is not a finite real or a span outside the 64-bit range.
bool parseSeconds(std::string_view v, std::chrono::nanoseconds& out) {
  // from_chars does not accept a leading plus sign, so it is dropped here.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  double secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs, std::chars_format::general);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(secs)) return false;
  // Truncates toward zero: 1.0000000019 seconds become 1000000001 ns.
  double ns = std::trunc(secs * 1e9);
  // The range is checked before the cast because converting a double that does not fit into an
  // integer is undefined. The bound lies a little inside the 64-bit limit of about 9.223e18.
  if (!(ns >= -9.2e18 && ns <= 9.2e18)) return false;
  out = std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
  return true;
}

// Expects a valid code point; unquoteText rejects surrogates and values above 0x10FFFF before
// calling. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendUTF8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // lets one formula give the day of the year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy
  // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n digits starting at index at, with the length checked first. On a non-digit, out
// is left with the digits read so far.
bool fixedDigits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string Manifest::Encode() const {
  std::string out;
  out += fmt::format("Format = {}\n", Format);
  out += "File = ";
  base::AppendQuote(out, File);
  // floor rounds toward the past, also for times before the epoch, where a plain cast would round
  // up.
  const auto createdSecs = std::chrono::floor<std::chrono::seconds>(Created.time_since_epoch()).count();
  out += "\nCreated = ";
  base::AppendQuote(out, base::FormatRFC3339(createdSecs));
  out += fmt::format("\nBytes = {}\nSHA256 = ", Bytes);
  base::AppendQuote(out, SHA256);
  // Three decimals are rounded, so a duration finer than a millisecond does not read back exactly:
  // 1234567890 ns is written as 1.235.
  out += fmt::format("\nDurationSeconds = {:.3f}\nTables = ", static_cast<double>(Duration.count()) / 1e9);
  appendList(out, Tables);
  out += "\nSkippedArchives = ";
  appendList(out, SkippedArchives);
  out += "\n";
  return out;
}

// The process id separates processes and the atomic counter separates calls within one, giving
// names such as "p.manifest.tmp.4711-1". The caller owns the open descriptor and the file: it must
// close the one and rename or unlink the other.
base::Result<TempFile> createTempBeside(const std::string& path, unsigned mode) {
  static std::atomic<std::uint64_t> counter{0};
  base::Fs& fs = base::PosixFs();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = fmt::format("{}.tmp.{}-{}", path, ::getpid(), counter.fetch_add(1) + 1);
    auto fd = fs.Open(tmp, base::kReadWrite | base::kCreate | base::kExclusive, mode);
    if (fd) return TempFile{std::move(tmp), *fd};
    // A name left by an earlier process of the same id: take the next one.
    if (!base::Is(fd.error(), base::ErrExists)) return std::unexpected(fd.error());
  }
  return std::unexpected(base::Error::New("server: no free temporary name beside " + path));
}

base::Status writeManifest(const std::string& snapshotPath, const Manifest& m) {
  base::Fs& fs = base::PosixFs();
  const std::string path = snapshotPath + std::string(kManifestSuffix);
  const std::string text = m.Encode();
  // What the reader would refuse is not written: the snapshot then has no
  // manifest rather than one that fails every check.
  if (longestLine(text) > kMaxManifestLine) {
    return std::unexpected(base::Error::New("server: manifest line too long for " + path));
  }
  VELMAR_ASSIGN_OR_RETURN(TempFile tmp, createTempBeside(path, kSnapshotFileMode));
  auto st = fs.WriteAt(tmp.fd, 0, text);
  if (st) st = fs.Fsync(tmp.fd);
  // The descriptor is closed whether or not the write worked. A close error counts only when
  // nothing failed earlier, so the first cause is the one returned.
  auto closed = fs.Close(tmp.fd);
  if (st && !closed) st = std::move(closed);
  if (!st) {
    (void)fs.Unlink(tmp.path);
    return st;
  }
  // The rename comes after the fsync, so the final name never refers to contents that were not yet
  // flushed. It replaces an existing manifest in one step.
  if (auto r = fs.Rename(tmp.path, path); !r) {
    (void)fs.Unlink(tmp.path);
    return r;
  }
  // The new name lives in the directory, whose own sync is needed for the rename to survive a
  // power loss.
  return fs.SyncDir(base::DirName(path));
}

base::Result<Manifest> ReadManifest(const std::string& snapshotPath) {
  base::Fs& fs = base::PosixFs();
  const std::string path = snapshotPath + std::string(kManifestSuffix);
  VELMAR_ASSIGN_OR_RETURN(int fd, fs.Open(path, base::kRead));
  Manifest m;
  // Lines may come in any order. When a key is repeated, the last usable value wins; a Created or
  // DurationSeconds that does not parse leaves the earlier value in place.
  auto apply = [&m](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splits at the first '=', so a value may contain further ones.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (key == "File") {
      m.File = unquoteOrVerbatim(value);
    } else if (key == "SHA256") {
      m.SHA256 = unquoteOrVerbatim(value);
    } else if (key == "Created") {
      std::chrono::system_clock::time_point t{};
      if (parseRFC3339(unquoteOrVerbatim(value), t)) m.Created = t;
    } else if (key == "Bytes") {
      m.Bytes = parseDecimal(value);
    } else if (key == "Format") {
      m.Format = parseDecimal(value);
    } else if (key == "DurationSeconds") {
      std::chrono::nanoseconds d{};
      if (parseSeconds(value, d)) m.Duration = d;
    } else if (key == "Tables") {
      m.Tables = parseAdList(value);
    } else if (key == "SkippedArchives") {
      m.SkippedArchives = parseAdList(value);
    }
  };

  // Holds the start of a line whose end has not been read yet, so it must survive from one read to
  // the next.
  std::string line;
  std::string buf(64 * 1024, '\0');
  std::uint64_t off = 0;
  base::Status failed;
  for (;;) {
    auto n = fs.ReadAt(fd, off, buf.data(), buf.size());
    if (!n) {
      failed = std::unexpected(n.error());
      break;
    }
    if (*n == 0) {
      // The last line may lack its newline and would be lost without this call.
      if (!line.empty()) apply(line);
      break;
    }
    off += *n;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // Leaving the loop here keeps chunk non-empty, which is how the check after the loop
      // recognises an overlong line. The test precedes the append, so line never grows past the
      // limit.
      if (line.size() + part.size() > kMaxManifestLine) break;
      line += part;
      if (nl == std::string_view::npos) {
        chunk = {};
        break;
      }
      apply(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    if (!chunk.empty()) {
      failed = std::unexpected(base::Error::New("server: reading " + path + ": manifest line too long"));
      break;
    }
  }
  (void)fs.Close(fd);
  if (!failed) return std::unexpected(failed.error());
  // parseDecimal gives 0 for text that is no number, so this covers a missing Format line, an
  // unreadable one and a literal 0.
  if (m.Format == 0) return std::unexpected(base::Errorf("server: {} is not a snapshot manifest", path));
  return m;
}

std::vector<std::string> parseAdList(std::string_view text) {
  text = trimSpace(text);
  // The two braces are dropped independently, so a list with one or neither is read as well.
  if (!text.empty() && text.front() == '{') text.remove_prefix(1);
  if (!text.empty() && text.back() == '}') text.remove_suffix(1);
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = trimSpace(text.substr(0, comma));
    if (!piece.empty()) out.push_back(unquoteOrVerbatim(piece));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// out is cleared before the body is read, so text must not be a view into it. After a false result
// out may hold a partial text and should not be used.
bool unquoteText(std::string_view text, std::string& out) {
  if (text.size() < 2) return false;
  const char q = text.front();
  if (text.back() != q) return false;
  std::string_view body = text.substr(1, text.size() - 2);
  out.clear();
  // In the raw form a backslash stands for itself and carriage returns are dropped.
  if (q == '`') {
    for (char c : body) {
      if (c == '`') return false;
      if (c != '\r') out += c;
    }
    return true;
  }
  if (q != '"') return false;
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash at the end of the body means that the closing quote was itself escaped, so the
    // text is unterminated.
    if (i + 1 >= body.size()) return false;
    char e = body[i + 1];
    i += 2;
    // Each continue goes on with the for loop, past the numeric forms below; only the default case
    // falls through to them.
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      default: break;
    }
    if (e == 'x' || e == 'u' || e == 'U') {
      const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > body.size()) return false;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        int d = base::HexDigit(body[i + k]);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      i += n;
      if (e == 'x') {
        out += static_cast<char>(v);
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        appendUTF8(out, v);
      }
      continue;
    }
    if (e >= '0' && e <= '7') {
      // Octal escapes take exactly three digits, and e was the first: \101 is 1 * 64 + 0 * 8 + 1 =
      // 65, the letter A. \400 would be 256 and does not fit a byte.
      if (i + 2 > body.size()) return false;
      std::uint32_t v = static_cast<std::uint32_t>(e - '0');
      for (std::size_t k = 0; k < 2; ++k) {
        char d = body[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<std::uint32_t>(d - '0');
      }
      if (v > 255) return false;
      i += 2;
      out += static_cast<char>(v);
      continue;
    }
    return false;
  }
  return true;
}

bool parseRFC3339(std::string_view s, std::chrono::system_clock::time_point& out) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Twenty characters are the shortest form, 19 for date and time plus "Z"; checking that first
  // keeps the fixed indexes below in bounds.
  if (s.size() < 20 || !fixedDigits(s, 0, 4, year) || s[4] != '-' || !fixedDigits(s, 5, 2, month) || s[7] != '-' ||
      !fixedDigits(s, 8, 2, day) || s[10] != 'T' || !fixedDigits(s, 11, 2, hour) || s[13] != ':' ||
      !fixedDigits(s, 14, 2, minute) || s[16] != ':' || !fixedDigits(s, 17, 2, second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. The table allows 29 days in February, and the
  // leap year check below narrows that. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    std::size_t start = i;
    // The first fraction digit is worth 100,000,000 ns, so ".75" gives 700,000,000 + 50,000,000.
    // After nine digits scale is 0 and further digits add nothing.
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return false;
  }
  std::int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!fixedDigits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !fixedDigits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  // The offset is subtracted to reach UTC: 07:07:08+01:00 becomes 06:07:08Z.
  const std::int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second - offset;
  out = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
  return true;
}

}  // namespace server
