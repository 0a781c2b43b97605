/*
 * Writes and reads the key = value text kept beside a batch file, and hashes files for it. Going
 * out, Encode quotes the text fields and Write stores the result under a temporary name, syncs it
 * and renames it into place. Coming in, Read and Parse feed chunks to a lineReader, which cuts
 * them into lines for applyLine to store in a Manifest; finish must follow the last chunk, and
 * finished then refuses a manifest whose Format is still 0. quote and unquote mirror each other,
 * so a new escape in quote needs its counterpart in unquote.
 */
#include "plugins/dropboxmanifest/manifest.h"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/ascii.h"

namespace dropboxmanifest {
namespace {

// 128 bits hold one more digit past the 64-bit range, and the negation of 2^63, without overflow.
// __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ using u128 = unsigned __int128;
__extension__ using i128 = __int128;

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kBlock = 1 << 20;

// Takes the error number as a value, so a caller can save errno before its cleanup calls change
// it. Only ENOENT wraps ErrNotExist; other errors carry just their text.
base::Error sysError(std::string_view what, const std::string& path, int err) {
  if (err == ENOENT) return base::Error::Wrap(fmt::format("{} {}", what, path), ErrNotExist);
  return base::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Go's notion of a printable rune: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool printable(std::int32_t cp) {
  // Must come before the switch: the ASCII space is itself in category ZS, whose other members,
  // such as U+00A0, are to be escaped.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Four bytes hold the longest UTF-8 form. cp must be a valid code point, which unquote checks
// before it calls this.
void appendUtf8(std::string& out, std::int32_t cp) {
  std::uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal digits with an optional sign, clamped to [lo, hi]; 0 when the
// text is no such number.
template <typename T>
T parseNumber(std::string_view s, bool allowSign) {
  bool neg = false;
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Reached for an empty value and also for a lone sign.
  if (s.empty()) return 0;
  u128 v = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // After an overflow the digits are no longer added but still checked, so 99999999999999999999
    // clamps while the same text with a letter behind it reads as 0.
    if (!over) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > static_cast<u128>(std::numeric_limits<std::uint64_t>::max())) over = true;
    }
  }
  if constexpr (std::is_unsigned_v<T>) {
    return over ? std::numeric_limits<T>::max() : static_cast<T>(v);
  } else {
    const auto max = static_cast<u128>(std::numeric_limits<T>::max());
    // The negative side reaches one further than the positive: -9223372036854775808 has v equal to
    // max + 1 and is read exactly, and one lower clamps to the minimum. The negation is done in
    // 128 bits because 2^63 does not fit the signed 64-bit type.
    if (neg) return (over || v > max + 1) ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<i128>(v));
    return (over || v > max) ? std::numeric_limits<T>::max() : static_cast<T>(v);
  }
}

// Splits at the first '=', so a value may hold more of them. A line without one is ignored, and a
// repeated key overwrites the earlier value.
void applyLine(std::string_view line, Manifest& m) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = base::TrimSpace(line.substr(0, eq));
  std::string_view val = base::TrimSpace(line.substr(eq + 1));
  auto text = [&] { return unquote(val).value_or(std::string(val)); };
  // The keys must match those Encode writes; its leading MyType line matches no branch and is
  // dropped. Seq and PrevSeq allow no sign, so "-1" reads as 0 there, while the signed fields take
  // it as it is.
  if (key == "Format") m.Format = parseNumber<std::int64_t>(val, true);
  else if (key == "File") m.File = text();
  else if (key == "Seq") m.Seq = parseNumber<std::uint64_t>(val, false);
  else if (key == "PrevSeq") m.PrevSeq = parseNumber<std::uint64_t>(val, false);
  else if (key == "Records") m.Records = parseNumber<std::int64_t>(val, true);
  else if (key == "FirstRecordTime") m.FirstTime = parseNumber<std::int64_t>(val, true);
  else if (key == "LastRecordTime") m.LastTime = parseNumber<std::int64_t>(val, true);
  else if (key == "Bytes") m.Bytes = parseNumber<std::int64_t>(val, true);
  else if (key == "SHA256") m.SHA256 = text();
  else if (key == "Container") m.Container = text();
  else if (key == "Exporter") m.Exporter = text();
  else if (key == "Table") m.Table = text();
  else if (key == "RecordFormat") m.RecordFormat = text();
}

// Feeds whole lines of a stream of chunks to applyLine; a line over 64 KiB
// is refused.
class lineReader {
 public:
  // Keeps a reference, so the Manifest must outlive the reader and may be moved away only after
  // finish.
  explicit lineReader(Manifest& m) : m_(m) {}
  // Chunks may end anywhere. The piece behind the last newline waits in partial_: "Rec" in one
  // chunk and "ords = 5\n" in the next are applied as one line.
  base::Status feed(std::string_view chunk) {
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(chunk);
        if (partial_.size() > kMaxLine) return std::unexpected(base::Error::New("dropboxmanifest: line too long"));
        return {};
      }
      // Checked for lines that lie within one chunk too, so the limit does not depend on how the
      // input was split. A line of exactly 65536 bytes before its newline passes.
      if (partial_.size() + nl > kMaxLine) return std::unexpected(base::Error::New("dropboxmanifest: line too long"));
      if (partial_.empty()) {
        applyLine(chunk.substr(0, nl), m_);
      } else {
        partial_.append(chunk.substr(0, nl));
        applyLine(partial_, m_);
        partial_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    return {};
  }
  // Applies a last line that has no newline. It clears the buffer, so a second call does nothing.
  void finish() {
    if (!partial_.empty()) applyLine(partial_, m_);
    partial_.clear();
  }

 private:
  Manifest& m_;
  std::string partial_;
};

// 0 stands for a missing Format as well as one that did not parse, since parseNumber gives 0 for
// both.
base::Result<Manifest> finished(Manifest m, std::string_view path) {
  if (m.Format == 0) return std::unexpected(base::Errorf("dropboxmanifest: {} is not a batch manifest", path));
  return m;
}

std::string dirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A slash at position 0 means the root: "/b" gives "/", where the plain substring would be
  // empty. "/a/b" gives "/a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Newlines and other control characters leave here as escapes, so a quoted value never breaks the
// one-line-per-attribute form that lineReader depends on.
std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // No valid UTF-8 sequence starts here. One byte is escaped and the scan resumes at the next,
    // so odd bytes survive the round trip: 0xff becomes \xff, which unquote turns back into that
    // single byte.
    if (n <= 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (printable(cp)) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += static_cast<std::size_t>(n);
  }
  out += '"';
  return out;
}

std::optional<std::string> unquote(std::string_view s) {
  // Keeps a lone quote from serving as both opening and closing mark, and the size - 2 below from
  // wrapping.
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '`') {
    if (s.back() != '`') return std::nullopt;
    std::string_view body = s.substr(1, s.size() - 2);
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body) {
      // Backslashes are plain characters in the back-quoted form; only carriage returns are
      // dropped, as in Go's raw strings.
      if (c != '\r') out += c;
    }
    return out;
  }
  if (s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash at the end of the body means it escaped the closing quote, so the string was
    // never closed.
    if (i + 1 >= body.size()) return std::nullopt;
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (body.size() - i < digits) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          int h = hexVal(body[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        i += digits;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          appendUtf8(out, static_cast<std::int32_t>(v));
        }
        break;
      }
      default:
        // Octal takes exactly three digits, the first already in e: \101 gives (1 * 8 + 0) * 8 + 1
        // = 65, the letter A. \400 would be 256, more than a byte, and is refused. quote itself
        // writes no octal.
        if (e >= '0' && e <= '7') {
          if (body.size() - i < 2) return std::nullopt;
          std::uint32_t v = static_cast<std::uint32_t>(e - '0');
          for (int k = 0; k < 2; ++k) {
            char d = body[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            v = v * 8 + static_cast<std::uint32_t>(d - '0');
          }
          if (v > 255) return std::nullopt;
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

std::string Manifest::Encode() const {
  std::string t = "MyType = \"ArchiveDropboxBatch\"\n";
  t += fmt::format("Format = {}\n", Format);
  t += "File = " + quote(File) + "\n";
  t += fmt::format("Seq = {}\nPrevSeq = {}\nRecords = {}\n", Seq, PrevSeq, Records);
  t += fmt::format("FirstRecordTime = {}\nLastRecordTime = {}\nBytes = {}\n", FirstTime, LastTime, Bytes);
  t += "SHA256 = " + quote(SHA256) + "\n";
  t += "Container = " + quote(Container) + "\n";
  t += "Exporter = " + quote(Exporter) + "\n";
  t += "Table = " + quote(Table) + "\n";
  // Left out when empty, which reads back as the same empty field.
  if (!RecordFormat.empty()) t += "RecordFormat = " + quote(RecordFormat) + "\n";
  return t;
}

std::string Path(std::string_view batchPath) { return std::string(batchPath) + ".manifest"; }

base::Status Write(const std::string& batchPath, const Manifest& m,
                   const std::function<base::Status(const std::string&)>& syncDir) {
  const std::string target = Path(batchPath);
  const std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(sysError("open", tmp, errno));
  // The error passed in is built from errno before this runs, so close and unlink cannot change
  // it. open says whether fd still has to be closed; after a failed close it must not be closed
  // again, as the number may already belong to another file.
  auto fail = [&](base::Error e, bool open) -> base::Status {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  const std::string text = m.Encode();
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO instead of being retried for
    // ever. Short writes just move off forward.
    if (n <= 0) return fail(sysError("write", tmp, n < 0 ? errno : EIO), true);
    off += static_cast<std::size_t>(n);
  }
  // The contents must be on disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial manifest.
  if (::fsync(fd) != 0) return fail(sysError("sync", tmp, errno), true);
  if (::close(fd) != 0) return fail(sysError("close", tmp, errno), false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(sysError("rename", tmp, errno), false);
  // The rename is durable only once its directory is synced. If syncDir fails, its error is
  // returned although the manifest already stands under its final name.
  if (syncDir) return syncDir(dirOf(target));
  return {};
}

base::Result<Hash> HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(kBlock);
  Hash h;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the cleanup calls below may overwrite errno.
      int err = errno;
      EVP_MD_CTX_free(md);
      ::close(fd);
      return std::unexpected(sysError("read", path, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
    // The size is summed from the bytes hashed and not asked of the file system, so size and
    // digest describe the same data.
    h.size += n;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  for (unsigned int i = 0; i < len; ++i) h.hex += fmt::format("{:02x}", digest[i]);
  return h;
}

base::Result<Manifest> Parse(std::string_view text, std::string_view path) {
  Manifest m;
  lineReader lr(m);
  // The whole text goes in as one chunk, so Parse applies the same line limit and rules as Read.
  VELMAR_TRY(lr.feed(text));
  lr.finish();
  return finished(std::move(m), path);
}

base::Result<Manifest> Read(const std::string& batchPath) {
  const std::string path = Path(batchPath);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  Manifest m;
  lineReader lr(m);
  std::vector<char> buf(kMaxLine);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(sysError("read", path, err));
    }
    if (n == 0) break;
    // A refused line ends the read at once, and the descriptor has to be closed on this way out
    // too.
    if (auto st = lr.feed(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
      ::close(fd);
      return std::unexpected(st.error());
    }
  }
  ::close(fd);
  lr.finish();
  return finished(std::move(m), path);
}

}  // namespace dropboxmanifest
