/*
 * Formats log records as single lines of key=value text and writes them to a file, stdout or
 * stderr, filtered by a verbosity per destination. A record goes through a rotation check and
 * FormatLine to writeLine, which writes to the current file under writeMu_. The byte count in
 * size_ is an estimate that triggers rotation; the maintenance thread corrects it from the file
 * and reopens the log when its path no longer names the open file. FromConfigWithDaemon turns
 * configuration into settings for New, which by default also installs the logger as the
 * process-wide default that EmitDefault uses.
 */
#include "velmarkit/logging/logger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>

#include <utf8proc.h>

#include "base/ascii.h"
#include "base/format.h"
#include "velmarkit/config/config.h"

namespace velmarkit::logging {
namespace {

constexpr std::int64_t kDefaultMaxLogSize = 10 * 1024 * 1024;
// The position in this table is the destination's number, which also picks its nibble in the
// packed levels and its entry in tails_.
constexpr std::string_view kNames[kNumDestinations] = {"general",  "http",     "jobqd",  "collector",
                                                       "metrics", "security", "tolvan", "mcp"};

// Level sets are packed in one word: a nibble per destination (verbosity + 1,
// 0xF for "use the default") and the default's nibble above them, so the
// check before formatting is one relaxed load.
std::uint64_t PackLevels(const std::map<int, int>& levels, int def) {
  // Clamping to -1..3 gives nibbles 0 to 4, so a configured level can't be mistaken for the 0xF
  // marker. With levels {2: 3} and default 1, nibble 2 holds 4, the other destinations hold 0xF
  // and the top nibble holds 2.
  auto nib = [](int v) { return static_cast<std::uint64_t>(std::clamp(v, -1, 3) + 1); };
  std::uint64_t s = nib(def) << (4 * kNumDestinations);
  for (int d = 0; d < kNumDestinations; ++d) {
    // Only keys in the destination range are looked up, so other keys in the map have no effect.
    auto it = levels.find(d);
    s |= (it == levels.end() ? 0xFull : nib(it->second)) << (4 * d);
  }
  return s;
}

// Maps a level to the least verbosity that shows it: errors need 0, warnings 1, information 2 and
// the rest 3. Levels between the named ones count as the lower one.
int VerbosityFor(int level) {
  if (level >= kLevelError) return 0;
  if (level >= kLevelWarn) return 1;
  if (level >= kLevelInfo) return 2;
  return 3;
}

std::string_view LevelName(int level) {
  if (level >= kLevelError) return "ERROR";
  if (level >= kLevelWarn) return "WARN";
  if (level >= kLevelInfo) return "INFO";
  return "DEBUG";
}

// Takes the error number as an argument so that a caller can save errno before further calls
// change it.
base::Error Errno(std::string_view what, int err) {
  return base::Error::Wrap(what, base::Error::New(std::strerror(err)));
}

// Last resort for messages about the logger itself. It goes on after a short write and retries an
// interrupted one, but any other failure is dropped, as there is nowhere left to report it.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as a failure too; otherwise the loop could spin forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether a non-ASCII text must be quoted: it holds a non-printable
// character or invalid UTF-8.
bool NonASCIINeedsQuote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Zero or a negative length means that no valid character starts here, so the whole text has
    // to be quoted.
    if (n <= 0) return true;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_CN:
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_CS:
      case UTF8PROC_CATEGORY_CO:
      case UTF8PROC_CATEGORY_ZS:
      case UTF8PROC_CATEGORY_ZL:
      // Separators from ZS to ZP are listed because a reader can't tell them from a plain blank: a
      // no-break space forces quotes, while an accented letter doesn't.
      case UTF8PROC_CATEGORY_ZP:
        return true;
      default:
        break;
    }
    i += static_cast<std::size_t>(n);
  }
  return false;
}

// Byte classes for quoting: 0 plain; 1 a blank or "=" (quotes around the
// text); 2 a double quote (quotes and a backslash); 3 a control character
// (the general quoter); 4 not ASCII (checked as UTF-8).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  // The order of classes 0 to 3 matters, because AppendText keeps the highest one it meets. Class
  // 4 stands outside that order and only raises a flag.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80)
      t[c] = 4;
    else if (c < ' ' || c == 0x7f)
      t[c] = 3;
    else if (c == '"')
      t[c] = 2;
    else if (c == ' ' || c == '=')
      t[c] = 1;
  }
  return t;
}();

// A key or text value, bare unless it is empty or holds a blank, "=", a
// double quote, a control or other non-printable character, or invalid
// UTF-8; then quoted with backslash escapes.
void AppendText(std::string& out, std::string_view s) {
  // An empty text starts in class 1, so it is printed as "" and a key never ends up with nothing
  // after its "=".
  unsigned worst = s.empty() ? 1 : 0;
  bool nonASCII = false;
  for (char ch : s) {
    unsigned c = kByteClass[static_cast<unsigned char>(ch)];
    if (c == 4) {
      nonASCII = true;
    } else if (c > worst) {
      worst = c;
    }
  }
  // The UTF-8 check is the costly one, so it is skipped when the text has no such bytes or already
  // needs the general quoter.
  if (nonASCII && worst < 3 && NonASCIINeedsQuote(s)) worst = 3;
  if (worst == 0) {
    out.append(s);
  } else if (worst == 3 || (nonASCII && worst > 0)) {
    base::AppendQuote(out, s);
  } else {
    // The common case (a message with blanks) without the general quoter:
    // only '"' and '\\' need a backslash.
    out.push_back('"');
    // Copies the text in runs that end before each character to be escaped. That character then
    // starts the next run, so it is still copied: a"b is written as a, a backslash, then "b. A
    // backslash alone doesn't cause quoting; it is doubled only in a text quoted for another
    // reason.
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '"' || s[i] == '\\') {
        out.append(s.substr(from, i - from));
        out.push_back('\\');
        from = i;
      }
    }
    out.append(s.substr(from));
    out.push_back('"');
  }
}

// Time as local time with milliseconds and the zone ("Z" for UTC). The text
// up to the seconds and the zone are computed once per second per thread.
void AppendTime(std::string& out, std::int64_t unixNanos) {
  struct Cache {
    std::int64_t second = INT64_MIN;
    char prefix[32];
    std::size_t prefixLen = 0;
    char zone[8];
    std::size_t zoneLen = 0;
  };
  thread_local Cache cache;
  // Rounds down for times before 1970 too, so that the milliseconds stay within 0 to 999 and fit
  // three digits: -1 ns gives second -1 and 999 ms. Plain division would give second 0.
  std::int64_t sec = unixNanos >= 0 ? unixNanos / 1000000000 : -((-unixNanos + 999999999) / 1000000000);
  std::int64_t ms = (unixNanos - sec * 1000000000) / 1000000;
  if (sec != cache.second) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm{};
    ::localtime_r(&t, &tm);
    cache.prefixLen = ::strftime(cache.prefix, sizeof cache.prefix, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cache.zone[0] = 'Z';
      cache.zoneLen = 1;
    } else {
      char sign = off < 0 ? '-' : '+';
      // The sign is taken off first because division and remainder of a negative offset would put
      // minus signs inside the digits. An offset of -12600 s gives 3 hours and 30 minutes and is
      // printed as -03:30.
      off = off < 0 ? -off : off;
      cache.zoneLen = static_cast<std::size_t>(
          std::snprintf(cache.zone, sizeof cache.zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60));
    }
    // Set only after both texts are rebuilt, so the cached second always matches the cached texts.
    cache.second = sec;
  }
  out.append(cache.prefix, cache.prefixLen);
  char frac[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10)};
  out.append(frac, 4);
  out.append(cache.zone, cache.zoneLen);
}

std::int64_t NowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void AppendValue(std::string& out, const Arg& v) {
  // Large enough for any 64-bit integer and for the shortest exact form of any double, so the
  // to_chars calls below don't check for failure.
  char buf[32];
  switch (v.kind()) {
    case Arg::Kind::Text:
    case Arg::Kind::Error:
      AppendText(out, v.text());
      return;
    case Arg::Kind::Int: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.intValue());
      out.append(buf, r.ptr);
      return;
    }
    case Arg::Kind::Uint: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.uintValue());
      out.append(buf, r.ptr);
      return;
    }
    case Arg::Kind::Double: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.doubleValue());
      out.append(buf, r.ptr);
      return;
    }
    case Arg::Kind::Bool:
      out.append(v.boolValue() ? "true" : "false");
      return;
    case Arg::Kind::Duration:
      out.append(base::FormatDuration(v.intValue()));
      return;
    case Arg::Kind::Time:
      AppendTime(out, v.intValue());
      return;
  }
}

// Appends the caller's pairs; returns the printed length of keys and values.
std::size_t AppendPairs(std::string& out, std::span<const Arg> pairs) {
  std::size_t printed = 0;
  for (std::size_t i = 0; i < pairs.size();) {
    out.push_back(' ');
    std::size_t keyStart = out.size();
    if (pairs[i].isText() && i + 1 < pairs.size()) {
      AppendText(out, pairs[i].text());
      out.push_back('=');
      AppendValue(out, pairs[i + 1]);
      i += 2;
      // The length leaves out the "=" and the blank before the key: k=12 counts 3. Quotes and
      // escapes are counted as printed.
      printed += out.size() - keyStart - 1;
    } else {
      out.append("!BADKEY=");
      std::size_t valueStart = out.size();
      AppendValue(out, pairs[i]);
      printed += out.size() - valueStart;
      i += 1;
    }
  }
  return printed;
}

// tail is the text between msg and the caller's pairs: " pid=N" and, for a
// record of a destination, " destination=NAME".
const std::string& FormatLine(int level, std::string_view msg, std::string_view tail, std::span<const Arg> pairs,
                              std::size_t* printed) {
  // Reused by each call on the same thread to save an allocation per line. The returned reference
  // holds only until the next call there, so callers write the line out before formatting another.
  thread_local std::string line;
  line.clear();
  line.append("time=");
  AppendTime(line, NowNanos());
  line.append(" level=");
  line.append(LevelName(level));
  line.append(" msg=");
  AppendText(line, msg);
  line.append(tail);
  std::size_t n = AppendPairs(line, pairs);
  if (printed != nullptr) *printed = n;
  line.push_back('\n');
  return line;
}

base::Result<std::int64_t> FileSize(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::Error::New(std::strerror(errno)));
  return static_cast<std::int64_t>(st.st_size);
}

int OpenAppend(const std::string& path, bool truncate) {
  // O_APPEND puts every write at the current end of the file, even when other processes write to
  // it as well. O_CLOEXEC keeps the descriptor from programs this one starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  // The mode passed to open is cut down by the umask and ignored for an existing file, so it is
  // set again here. A failure is ignored, since the log can still be written.
  if (fd >= 0) (void)::fchmod(fd, 0644);
  return fd;
}

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat doesn't follow links, so a symbolic link with no target counts as an existing file and
  // takes part in rotation.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string TrimLower(std::string_view s) { return base::AsciiLower(base::TrimSpace(s)); }

std::mutex gDefaultMu;  // guards gDefault
std::shared_ptr<Logger> gDefault;

}  // namespace

std::string_view DestinationName(int destination) {
  return destination >= 0 && destination < kNumDestinations ? kNames[destination] : "unknown";
}

// Case and surrounding blanks don't matter. -1 stands for an unknown name, and callers use it to
// mean the default or to skip the entry.
int parseDestination(std::string_view word) {
  std::string w = TrimLower(word);
  for (int d = 0; d < kNumDestinations; ++d)
    if (kNames[d] == w) return d;
  return -1;
}

// The digits in the configuration aren't the internal verbosities: "1" gives 2 and "2" gives 3.
// Every other word, "warn" and an empty or misspelt one included, gives 1, which shows warnings
// and errors.
int parseLevel(std::string_view word) {
  std::string w = TrimLower(word);
  if (w == "0" || w == "error") return 0;
  if (w == "1" || w == "info") return 2;
  if (w == "2" || w == "debug") return 3;
  return 1;
}

LogFile::~LogFile() {
  // Descriptors 1 and 2 are wrapped with owned_ false, so dropping a logger doesn't close the
  // process's stdout or stderr.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

// Makes a file name from a daemon name: "JOB_QUEUE" becomes "JobQueueLog". Empty parts from
// doubled or outer underscores add nothing.
std::string daemonNameToCamelCase(std::string_view name) {
  if (name.empty()) return "DaemonLog";
  std::string out;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t end = name.find('_', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    for (std::size_t i = 0; i < part.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(part[i]);
      out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
    }
    // When no underscore is left, end is the length of the name, so pos goes one past it and the
    // loop ends.
    pos = end + 1;
  }
  return out + "Log";
}

namespace {

// The owner of path, or the errno of the failed query.
int pathOwnerUID(const std::string& path, uid_t& owner) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno;
  owner = st.st_uid;
  return 0;
}

// Decides whether a log path belongs to someone else, in which case the log goes to stdout. Root
// and the velmar account use the path as it is; other users must own the file, or its directory if
// the file doesn't exist yet.
bool shouldFallbackToStdout(const std::string& path) {
  uid_t me = ::geteuid();
  if (me == 0) return false;
  {
    struct passwd pw{};
    struct passwd* res = nullptr;
    char buf[4096];
    // A failed or empty lookup just means that this isn't the velmar account, and the ownership
    // test below decides.
    if (::getpwnam_r("velmar", &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_uid == me) return false;
  }
  uid_t owner = 0;
  int err = pathOwnerUID(path, owner);
  if (err == 0) return owner != me;
  if (err == EACCES || err == EPERM) return true;
  if (err == ENOENT) {
    std::size_t slash = path.rfind('/');
    // A bare file name has "." as its directory, and a file directly under the root has "/":
    // cutting at position 0 would leave an empty path.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return pathOwnerUID(dir, owner) != 0 || owner != me;
  }
  // Other errors don't decide anything here; New meets them again when it opens the file and
  // handles them by error number.
  return false;
}

}  // namespace

std::string sanitizeOutputPath(std::string_view path) {
  // Empty stays empty, and New treats that as stdout.
  if (path.empty()) return "";
  std::string lower = TrimLower(path);
  if (lower == "stdout" || lower == "stderr") return lower;
  std::string p(path);
  return shouldFallbackToStdout(p) ? "stdout" : p;
}

// Builds a logger from a copy of settings; null means stderr with warnings and errors. Limits that
// aren't positive are replaced by defaults, so the rotation and maintenance code can rely on
// positive values.
base::Result<std::shared_ptr<Logger>> Logger::New(const Config* settings) {
  std::shared_ptr<Logger> log(new Logger());
  if (settings != nullptr) {
    log->settings_ = *settings;
  } else {
    log->settings_.OutputPath = "stderr";
    log->settings_.DefaultLevel = 1;
  }
  Config& s = log->settings_;
  if (s.MaxLogSize <= 0) s.MaxLogSize = kDefaultMaxLogSize;
  if (s.MaxNumLogs <= 0) s.MaxNumLogs = 1;
  if (s.TouchLogInterval <= 0) s.TouchLogInterval = 60;
  s.OutputPath = sanitizeOutputPath(s.OutputPath);
  const std::string pid = " pid=" + std::to_string(::getpid());
  // One entry more than there are destinations, for numbers out of range, which print
  // destination=unknown. The entry after that has only the pid and serves EmitDefault, whose
  // callers name the destination in their own pairs.
  for (int d = 0; d <= kNumDestinations; ++d)
    log->tails_[d] = pid + " destination=" + std::string(DestinationName(d < kNumDestinations ? d : -1));
  log->tails_[kNumDestinations + 1] = pid;
  log->levels_.store(PackLevels(s.DestinationLevels, s.DefaultLevel));

  if (s.OutputPath == "stderr") {
    log->output_ = std::make_shared<LogFile>(2, false);
  } else if (s.OutputPath == "stdout" || s.OutputPath.empty()) {
    log->output_ = std::make_shared<LogFile>(1, false);
  } else {
    int fd = OpenAppend(s.OutputPath, s.TruncateOnOpen);
    if (fd < 0) {
      int err = errno;
      // A log that is out of reach or has no directory isn't fatal: output moves to stdout and the
      // program can start. Other errors, such as too many open files, are returned.
      if (err != EACCES && err != EPERM && err != ENOENT && err != ENOTDIR)
        return std::unexpected(Errno("logging: open " + s.OutputPath, err));
      s.OutputPath = "stdout";
      log->output_ = std::make_shared<LogFile>(1, false);
    } else {
      auto file = std::make_shared<LogFile>(fd, true);
      auto size = FileSize(fd);
      if (!size) return std::unexpected(base::Error::Wrap("logging: stat " + s.OutputPath, size.error()));
      // Rotation, File and maintenance all depend on this flag, so they do nothing for stdout and
      // stderr.
      log->toFile_ = true;
      // Starts from the bytes already in the file, so a log kept from an earlier run counts toward
      // MaxLogSize.
      log->size_.store(*size);
      log->output_ = std::move(file);
    }
  }
  if (!s.SkipGlobalInstall) SetDefaultLogger(log);
  return log;
}

// A std::thread destroyed while still joinable ends the program, and the maintenance thread uses
// this object, so it has to be joined first.
Logger::~Logger() { StopMaintenance(); }

void Logger::ApplyLevels(const std::map<int, int>& destinationLevels, int defaultLevel) {
  // All levels change in one store, so a concurrent check sees either the old set or the new one,
  // never a mixture.
  levels_.store(PackLevels(destinationLevels, defaultLevel), std::memory_order_release);
}

// The returned pointer keeps its descriptor open, even if rotation installs a new file in the
// meantime. Null means that the log isn't a file.
std::shared_ptr<const LogFile> Logger::File() const {
  if (!toFile_) return nullptr;
  std::lock_guard lock(writeMu_);
  return output_;
}

// The callback gets the new file's descriptor after each rotation or reopening, on the thread that
// did it.
void Logger::OnRotate(std::function<void(int)> callback) {
  std::lock_guard lock(rotMu_);
  onRotate_.push_back(std::move(callback));
}

void Logger::Log(int level, int destination, std::string_view msg, std::initializer_list<Arg> pairs) {
  // Log and Logf write without asking Enabled; Emit is the form that checks the level first.
  writeLog(level, destination, msg, std::span<const Arg>(pairs.begin(), pairs.size()), true);
}

void Logger::Logf(int level, int destination, const std::string& msg) { writeLog(level, destination, msg, {}, false); }

void Logger::Emit(int level, int destination, std::string_view msg, std::span<const Arg> pairs) {
  if (Enabled(destination, VerbosityFor(level))) writeLog(level, destination, msg, pairs, true);
}

void Logger::EmitDefault(int level, std::string_view msg, std::span<const Arg> pairs) {
  // The first "destination" pair picks the verbosity to check against; an unknown name or a value
  // that isn't text leaves the default. The pair itself stays in the list and is printed with the
  // others.
  int destination = -1;  // the default verbosity
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i].isText() && pairs[i].text() == "destination") {
      if (pairs[i + 1].isText()) destination = parseDestination(pairs[i + 1].text());
      break;
    }
  }
  if (!Enabled(destination, VerbosityFor(level))) return;
  if (auto err = rotateLogIfNeeded(); !err)
    WriteStderr("Log rotation failed: " + err.error().message() + "\n");
  std::size_t printed = 0;
  const std::string& line = FormatLine(level, msg, tails_[kNumDestinations + 1], pairs, &printed);
  writeLine(line);
  // An estimate, with a flat 50 for the fixed parts: a message of 20 bytes with k=12 adds 20 + 50
  // + 3 = 73. Being a little off only moves the moment of rotation.
  size_.fetch_add(static_cast<std::int64_t>(msg.size() + 50 + printed), std::memory_order_relaxed);
}

void Logger::writeLog(int level, int destination, std::string_view msg, std::span<const Arg> pairs,
                      bool withPairSizes) {
  // Done before the line is written, so a line that follows an oversized log starts the new file.
  // A failed rotation is reported on stderr and the line is still written.
  if (auto err = rotateLogIfNeeded(); !err)
    WriteStderr("Log rotation failed: " + err.error().message() + "\n");
  std::size_t printed = 0;
  int tail = destination >= 0 && destination < kNumDestinations ? destination : kNumDestinations;
  const std::string& line = FormatLine(level, msg, tails_[tail], pairs, &printed);
  writeLine(line);
  size_.fetch_add(static_cast<std::int64_t>(msg.size() + 50 + (withPairSizes ? printed : 0)),
                  std::memory_order_relaxed);
}

void Logger::writeLine(std::string_view line) {
  // Writers take turns in user space: the kernel serialises appends to one
  // file anyway, and contending for its lock costs far more than this one.
  // A write takes about a microsecond, so a waiter spins about that long
  // before it sleeps; a sleeping waiter's wake-up would cost more.
  bool locked = false;
  for (int spin = 0; spin < 512 && !(locked = writeMu_.try_lock()); ++spin) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  if (!locked) writeMu_.lock();
  // The mutex is held on both ways here, and the guard only takes over its release. output_ is
  // read and used under it, so install can't close the descriptor in the middle of a write.
  std::lock_guard lock(writeMu_, std::adopt_lock);
  (void)WriteAll(output_->fd(), line);
}

void Logger::install(std::shared_ptr<LogFile> file, std::int64_t size) {
  // Read before the swap, because afterwards file holds the old log.
  int fd = file->fd();
  {
    std::lock_guard lock(writeMu_);
    std::swap(output_, file);
  }
  file.reset();  // the old file closes here, or when the last holder of File() lets go
  // Set before the callbacks run, so a callback that logs doesn't find the old size and ask for
  // another rotation.
  size_.store(size, std::memory_order_relaxed);
  std::vector<std::function<void(int)>> callbacks;
  {
    std::lock_guard lock(rotMu_);
    // The callbacks run on a copy without rotMu_ held, so one of them may call OnRotate without
    // deadlock; what it adds is first called at the next change of file.
    callbacks = onRotate_;
  }
  for (auto& cb : callbacks) cb(fd);
}

base::Status Logger::rotateLogIfNeeded() {
  // The cheap way out for nearly every line: one relaxed load and no lock.
  if (!toFile_ || size_.load(std::memory_order_relaxed) <= settings_.MaxLogSize) return {};
  int expected = 0;
  // One thread rotates at a time. The others don't wait; they return success and write to
  // whichever file is current.
  if (!rotating_.compare_exchange_strong(expected, 1)) return {};
  struct Clear {
    std::atomic<int>& flag;
    // Clears the flag on every way out, failures included; if it stayed set, the log would never
    // rotate again.
    ~Clear() { flag.store(0); }
  } clear{rotating_};
  // Checked again under the flag: another writer may have just rotated.
  if (size_.load(std::memory_order_relaxed) <= settings_.MaxLogSize) return {};

  const std::string& path = settings_.OutputPath;
  const std::string old = path + ".old";
  // A failed attempt starts counting again, so a log that cannot rotate
  // retries after another MaxLogSize bytes rather than on every line.
  auto fail = [this](base::Error e) -> base::Status {
    size_.store(0, std::memory_order_relaxed);
    return std::unexpected(std::move(e));
  };
  if (settings_.MaxNumLogs > 1) {
    // Generations: ".old" is the newest, then ".old.1" up to ".old.<N-1>".
    // Only the generations that exist are shifted, so the work follows the
    // files there are, not the configured count.
    const int last = settings_.MaxNumLogs - 1;
    auto gen = [&old](int k) { return k == 0 ? old : old + "." + std::to_string(k); };
    // The last generation has to make way first. If it can't be removed, nothing has been renamed
    // yet and the log is left as it was.
    if (Exists(gen(last)) && ::unlink(gen(last).c_str()) != 0)
      return fail(Errno("failed to remove oldest log", errno));
    int top = 0;  // .old.1 .. .old.<top> exist
    while (top + 1 < last && Exists(gen(top + 1))) ++top;
    // Goes from the oldest down, so each name is free before the next younger file moves into it.
    // With MaxNumLogs 4 and .old and .old.1 present, top is 1: .old.1 becomes .old.2, then .old
    // becomes .old.1.
    for (int k = std::min(top + 1, last); k >= 1; --k) {
      if (!Exists(gen(k - 1))) continue;
      if (::rename(gen(k - 1).c_str(), gen(k).c_str()) != 0)
        return fail(Errno(fmt::format("failed to rotate log {} to {}", gen(k - 1), gen(k)), errno));
    }
  }
  // With MaxNumLogs 1 this replaces the previous .old. Other threads still write through the open
  // descriptor, so their lines land in the renamed file until install swaps it.
  if (::rename(path.c_str(), old.c_str()) != 0) return fail(Errno("failed to rename current log to .old", errno));
  int fd = OpenAppend(path, false);
  if (fd < 0) {
    int err = errno;
    // Put the log back so its name and its contents stay together; lines keep
    // going to the open file either way.
    (void)::rename(old.c_str(), path.c_str());
    return fail(Errno("failed to create new log file", err));
  }
  install(std::make_shared<LogFile>(fd, true), 0);
  return {};
}

// Opens the path afresh, creating it if needed, after the open file and the path have parted. It
// doesn't truncate, and takes the size from the file, because another process may already have
// written there.
base::Status Logger::reopenLogFile() {
  const std::string& path = settings_.OutputPath;
  int fd = OpenAppend(path, false);
  if (fd < 0) return std::unexpected(Errno("failed to reopen log file", errno));
  auto file = std::make_shared<LogFile>(fd, true);
  auto size = FileSize(fd);
  if (!size) return std::unexpected(base::Error::Wrap("failed to stat reopened log file", size.error()));
  install(std::move(file), *size);
  return {};
}

base::Status Logger::PerformMaintenance() {
  if (!toFile_) return {};
  // Holds the file for the whole pass, so its descriptor can't be closed and reused while it is
  // compared with the path.
  std::shared_ptr<const LogFile> cur = File();
  struct stat open{};
  if (::fstat(cur->fd(), &open) != 0) return reopenLogFile();
  // Replaces the running estimate with the true size, which also counts what other processes
  // wrote, so the rotation check below works with exact numbers.
  size_.store(static_cast<std::int64_t>(open.st_size), std::memory_order_relaxed);
  struct stat onDisk{};
  if (::stat(settings_.OutputPath.c_str(), &onDisk) != 0) {
    if (errno == ENOENT) return reopenLogFile();
    return std::unexpected(Errno("failed to stat log path", errno));
  }
  // Device and inode together identify a file. A difference means that the log was moved or
  // replaced from outside, and lines would go on to a file the path no longer names.
  if (onDisk.st_dev != open.st_dev || onDisk.st_ino != open.st_ino) return reopenLogFile();
  VELMAR_TRY_CTX(rotateLogIfNeeded(), "failed to rotate during maintenance");
  // A null time sets both timestamps to now, so a quiet log still shows that its process is alive.
  if (::utimensat(AT_FDCWD, settings_.OutputPath.c_str(), nullptr, 0) != 0)
    return std::unexpected(Errno("failed to touch log file", errno));
  (void)::chmod(settings_.OutputPath.c_str(), 0644);
  return {};
}

base::Status Logger::StartMaintenance(std::stop_token stop) {
  std::lock_guard lock(maintMu_);
  if (maintRunning_) return std::unexpected(base::Error::New("maintenance already running"));
  if (settings_.TouchLogInterval <= 0) return std::unexpected(base::Error::New("TouchLogInterval must be positive"));
  // maintRunning_ was seen false under maintMu_, and clearing it is the thread's last use of that
  // mutex, so joining with the mutex held can't deadlock.
  if (maintThread_.joinable()) maintThread_.join();  // a task that ended on its own
  maintRunning_ = true;
  maintThread_ = std::thread([this, stop = std::move(stop)] {
    std::mutex mu;
    std::condition_variable_any cv;
    const auto interval = std::chrono::seconds(settings_.TouchLogInterval);
    for (;;) {
      std::unique_lock wait(mu);
      // The predicate is always false, so the wait ends only at the interval or on a stop request,
      // and stop_requested tells the two apart. The first pass comes after one full interval, not
      // at once.
      if (cv.wait_for(wait, stop, interval, [] { return false; }) || stop.stop_requested()) break;
      wait.unlock();
      // A failed pass is reported and the loop goes on, so a passing problem doesn't end
      // maintenance.
      if (auto err = PerformMaintenance(); !err) WriteStderr("Log maintenance failed: " + err.error().message() + "\n");
    }
    std::lock_guard done(maintMu_);
    maintRunning_ = false;
  });
  return {};
}

// Waits for the thread but doesn't tell it to stop: that takes the stop token given to
// StartMaintenance, which must be triggered first.
void Logger::StopMaintenance() {
  std::thread t;
  {
    std::lock_guard lock(maintMu_);
    // The thread is moved out and joined without maintMu_, because it takes that mutex itself
    // before it ends.
    t = std::move(maintThread_);
  }
  if (t.joinable()) t.join();
}

// shared_from_this needs a logger owned by a shared_ptr, as New makes it. The handle then keeps
// the logger alive.
SlogHandle Logger::Slog(int destination) { return SlogHandle(shared_from_this(), destination); }

// Returns a shared pointer, so a logger in use survives being replaced by SetDefaultLogger. Null
// until one is installed.
std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard lock(gDefaultMu);
  return gDefault;
}

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(gDefaultMu);
  gDefault = std::move(logger);
}

void EmitDefault(int level, std::string_view msg, std::span<const Arg> pairs) {
  if (auto log = DefaultLogger()) {
    log->EmitDefault(level, msg, pairs);
    return;
  }
  // Without a default logger the record goes to stderr whatever its level, so early messages
  // aren't lost.
  std::size_t printed = 0;
  WriteStderr(FormatLine(level, msg, " pid=" + std::to_string(::getpid()), pairs, &printed));
}

std::map<int, int> ParseDestinationLevels(std::string_view name, const config::Config* cfg) {
  // Tolvan starts at warnings and errors even if the default is more verbose; an entry in the
  // configuration can override it.
  std::map<int, int> levels{{Tolvan, 1}};
  if (cfg == nullptr) return levels;
  std::string key = base::AsciiUpper(name);
  auto value = cfg->Get(key + "_DEBUG");
  if (!value || value->empty()) return levels;
  for (const std::string& field : config::SplitConfigList(*value)) {
    std::size_t colon = field.find(':');
    // A field without a colon or with an unknown destination is skipped and the rest still count.
    // For jobqd, "http:debug" in JOBQD_DEBUG sets http to 3; if a destination is named twice, the
    // last entry wins.
    if (colon == std::string::npos) continue;
    int d = parseDestination(field.substr(0, colon));
    if (d < 0) continue;
    levels[d] = parseLevel(field.substr(colon + 1));
  }
  return levels;
}

// Picks the log path in three steps. For the name jobqd these are JOBQD_LOG as given, then LOG
// with /JobqdLog added, then /var/log/velmar/JobqdLog. An empty setting counts as missing.
base::Result<std::shared_ptr<Logger>> FromConfigWithDaemon(std::string_view name, const config::Config* cfg) {
  if (cfg == nullptr) return Logger::New(nullptr);
  std::string sub = base::AsciiUpper(name);
  auto get = [cfg](const std::string& key) -> std::optional<std::string> {
    auto v = cfg->Get(key);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  auto positive = [](const std::optional<std::string>& v, std::int64_t def) {
    if (!v) return def;
    std::int64_t n = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole text must be a positive number: "10M", "0", a negative or an overflowing value all
    // give the default.
    return r.ec == std::errc() && r.ptr == v->data() + v->size() && n > 0 ? n : def;
  };
  Config c;
  if (auto p = get(sub + "_LOG")) {
    c.OutputPath = *p;
  } else if (auto dir = get("LOG")) {
    std::string lower = TrimLower(*dir);
    c.OutputPath = lower == "stdout" || lower == "stderr" ? lower : *dir + "/" + daemonNameToCamelCase(name);
  } else {
    c.OutputPath = "/var/log/velmar/" + daemonNameToCamelCase(name);
  }
  c.MaxLogSize = positive(get("MAX_" + sub + "_LOG"), kDefaultMaxLogSize);
  // Capped before the cast, so that a huge setting doesn't wrap around into a negative int.
  c.MaxNumLogs = static_cast<int>(std::min<std::int64_t>(positive(get("MAX_NUM_" + sub + "_LOG"), 1), INT32_MAX));
  auto trunc = get("TRUNC_" + sub + "_LOG_ON_OPEN");
  // The length test rules out surrounding blanks that TrimLower would remove, so only "true"
  // itself, in any case, truncates the log.
  c.TruncateOnOpen = trunc && TrimLower(*trunc) == "true" && trunc->size() == 4;
  c.TouchLogInterval = static_cast<int>(std::min<std::int64_t>(positive(get("TOUCH_LOG_INTERVAL"), 60), 1 << 30));
  c.DestinationLevels = ParseDestinationLevels(name, cfg);
  // Information is shown by default here, one step more than a logger made without settings.
  c.DefaultLevel = 2;
  return Logger::New(&c);
}

SlogHandle::SlogHandle(std::shared_ptr<Logger> logger, int destination)
    : logger_(std::move(logger)), destination_(destination) {}

SlogHandle::Stored SlogHandle::Store(std::string key, const Arg& value) {
  Stored s{std::move(key), value, {}};
  // The handle keeps its own copy of the text, as it outlives the call that passed the value in.
  // Handle later builds the text argument from this copy.
  if (value.kind() == Arg::Kind::Text || value.kind() == Arg::Kind::Error) s.text = std::string(value.text());
  return s;
}

SlogHandle SlogHandle::With(std::span<const Arg> pairs) const {
  // Works on a copy, so handles already given out don't change. Keys get the prefix in force now;
  // a group added later affects only later pairs.
  SlogHandle h = *this;
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    if (i + 1 >= pairs.size()) {
      h.pairs_.push_back(Store("!BADKEY", pairs[i]));
      break;
    }
    std::string key = pairs[i].isText() ? prefix_ + std::string(pairs[i].text()) : "!BADKEY";
    h.pairs_.push_back(Store(std::move(key), pairs[i + 1]));
  }
  return h;
}

SlogHandle SlogHandle::WithGroup(std::string_view name) const {
  if (name.empty()) return *this;
  SlogHandle h = *this;
  // Groups nest with dots: group "a", then "b", turns the key k into a.b.k.
  h.prefix_ += std::string(name) + ".";
  return h;
}

void SlogHandle::Handle(int level, std::string_view msg, std::span<const Arg> attrs) const {
  if (!logger_) return;
  // The record as one flat list of keys and values, the handle's pairs first.
  std::vector<std::string> keys;
  // Needed for more than speed: flat holds views into these strings, and a vector that grew would
  // move them and leave the views dangling. The count is an upper bound, so it never grows.
  keys.reserve(pairs_.size() + attrs.size());
  std::vector<std::pair<std::string_view, Arg>> flat;
  for (const Stored& s : pairs_) {
    Arg v = s.value.kind() == Arg::Kind::Text ? Arg(std::string_view(s.text)) : s.value;
    flat.emplace_back(s.key, v);
  }
  for (std::size_t i = 0; i < attrs.size(); i += 2) {
    if (i + 1 >= attrs.size()) {
      flat.emplace_back("!BADKEY", attrs[i]);
      break;
    }
    keys.push_back(attrs[i].isText() ? prefix_ + std::string(attrs[i].text()) : "!BADKEY");
    flat.emplace_back(keys.back(), attrs[i + 1]);
  }
  int destination = destination_;
  std::vector<Arg> out;
  out.reserve(flat.size() * 2);
  for (const auto& [key, value] : flat) {
    // The pair is taken out of the list because the line's tail already prints the destination.
    // The last valid name wins, over the handle's own too; an unknown one is dropped. Inside a
    // group the key has a prefix, doesn't match and is printed as an ordinary pair.
    if (key == "destination") {
      if (value.isText())
        if (int d = parseDestination(value.text()); d >= 0) destination = d;
      continue;
    }
    out.emplace_back(key);
    out.push_back(value);
  }
  logger_->Emit(level, destination, msg, out);
}

// Adapts a plain text writer to the logger, one record per call. Trailing newlines go, since
// FormatLine adds its own, and a newline inside the text gets escaped, so the record stays on one
// line.
std::size_t StdLogWriter::Write(std::string_view text) {
  std::size_t n = text.size();
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && logger_) logger_->Info(General, text);
  // Returns the full length, with the newlines that were cut, so that a caller doesn't take it for
  // a short write and send the rest again.
  return n;
}

}  // namespace velmarkit::logging
