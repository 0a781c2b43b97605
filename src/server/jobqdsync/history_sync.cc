#include "server/jobqdsync/history_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/parser/old_literals.h"
#include "rovel/parser/old_syntax.h"
#include "server/jobqdsync/log_sink.h"
#include "server/jobqdsync/watch.h"

namespace jobqdsync {

namespace {

namespace ast = rovel::ast;

constexpr std::chrono::milliseconds kDefaultInterval{200};
constexpr std::chrono::seconds kDefaultIdleMax{2};
// A poll reads the new tail in pieces of this size, so that a first start over
// a long file never holds it whole.
constexpr size_t kReadChunk = 1 << 20;
constexpr std::int64_t kBoundaryWindow = 16384;
constexpr std::int64_t kLastRecordWindow = 262144;
constexpr std::int64_t kFirstRecordWindow = 65536;
constexpr std::string_view kSeparator = "\n*** ";

bool isCanceled(const base::Error& e) {
  return base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded);
}

base::Error errnoError(std::string_view what, const std::string& path) {
  return base::Error::New(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

std::string str(std::int64_t v) { return std::to_string(v); }
std::string ustr(std::uint64_t v) { return std::to_string(v); }

bool isBanner(std::string_view line) { return line.size() >= 4 && line.substr(0, 4) == "*** "; }

// Opens a regular file for reading. A FIFO or device at the name is refused
// rather than waited on.
base::Result<int> openRegular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errnoError("open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = errnoError("stat", path);
    ::close(fd);
    return std::unexpected(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(base::Error::New("open " + path + ": not a regular file"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Up to n bytes at off; short only at the end of the file.
base::Result<std::string> readAt(int fd, std::int64_t off, std::int64_t n, const std::string& path) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(off) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("read", path));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

base::Result<std::int64_t> sizeOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoError("stat", path));
  return static_cast<std::int64_t>(st.st_size);
}

// The value of the last assignment to name (names compare without case).
const ast::Expr* attrOf(const ast::Rovel& r, std::string_view name) {
  for (auto it = r.Attributes.rbegin(); it != r.Attributes.rend(); ++it) {
    if (*it && base::AsciiEqualFold((*it)->Name, name)) return (*it)->Value.get();
  }
  return nullptr;
}

std::optional<std::int64_t> intAttr(const ast::Rovel& r, std::string_view name) {
  const ast::Expr* e = attrOf(r, name);
  if (!e) return std::nullopt;
  if (e->kind() == ast::NodeKind::IntegerLiteral) return static_cast<const ast::IntegerLiteral*>(e)->Value;
  if (e->kind() == ast::NodeKind::UnaryOp) {
    const auto* u = static_cast<const ast::UnaryOp*>(e);
    if (u->Operand && u->Operand->kind() == ast::NodeKind::IntegerLiteral &&
        (u->Op == ast::UnaryOperator::Neg || u->Op == ast::UnaryOperator::Plus)) {
      const std::int64_t v = static_cast<const ast::IntegerLiteral*>(u->Operand.get())->Value;
      if (u->Op == ast::UnaryOperator::Plus) return v;
      if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
      return -v;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> positiveAttr(const ast::Rovel& r, std::string_view name) {
  auto v = intAttr(r, name);
  if (v && *v > 0) return v;
  return std::nullopt;
}

std::string quoteKeyString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> historyKey(const ast::Rovel& r) {
  auto c = intAttr(r, "ClusterId"), p = intAttr(r, "ProcId");
  if (!c || !p) return std::nullopt;
  return fmt::format("ClusterId == {} && ProcId == {}", *c, *p);
}

std::optional<std::int64_t> historyTime(const ast::Rovel& r) {
  if (auto v = positiveAttr(r, "EnteredCurrentStatus")) return v;
  return positiveAttr(r, "CompletionDate");
}

std::optional<std::string> epochKey(const ast::Rovel& r) {
  auto c = intAttr(r, "ClusterId"), p = intAttr(r, "ProcId"), run = intAttr(r, "RunInstanceID");
  if (!c || !p || !run) return std::nullopt;
  std::string type;
  if (const ast::Expr* e = attrOf(r, "EpochAdType"); e && e->kind() == ast::NodeKind::StringLiteral) {
    type = static_cast<const ast::StringLiteral*>(e)->Value;
  }
  return fmt::format("ClusterId == {} && ProcId == {} && {} == {} && {} == {}", *c, *p, "RunInstanceID", *run,
                     "EpochAdType", quoteKeyString(type));
}

std::optional<std::int64_t> epochTime(const ast::Rovel& r) { return positiveAttr(r, "EpochWriteDate"); }

ast::ExprPtr literalExpr(const rovel::parser::OldLiteral& v) {
  switch (v.Kind) {
    case 0: return std::make_shared<ast::UndefinedLiteral>();
    case 1: return std::make_shared<ast::ErrorLiteral>();
    case 2: return std::make_shared<ast::BooleanLiteral>(v.Bool);
    case 3:
      // The parser reads a minus before digits as negation of the number,
      // except for the one integer that has no positive counterpart.
      if (v.Int < 0 && v.Int != std::numeric_limits<std::int64_t>::min()) {
        return std::make_shared<ast::UnaryOp>(ast::UnaryOperator::Neg, std::make_shared<ast::IntegerLiteral>(-v.Int));
      }
      return std::make_shared<ast::IntegerLiteral>(v.Int);
    case 4:
      if (std::signbit(v.Real)) {
        return std::make_shared<ast::UnaryOp>(ast::UnaryOperator::Neg, std::make_shared<ast::RealLiteral>(-v.Real));
      }
      return std::make_shared<ast::RealLiteral>(v.Real);
    default: return std::make_shared<ast::StringLiteral>(std::string(v.Str));
  }
}

bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool allSpace(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// ---- Stateless helpers ----

base::Result<rovel::ast::RovelPtr> parseHistoryRecord(std::string_view text,
                                                      std::vector<rovel::parser::OldLiteralAttr>& scratch) {
  // Most records are plain literals, one a line: those are read without the
  // rewriting and the grammar, into the tree the parser would build. A minus
  // before a zero is left to the parser, which keeps it as a negation.
  if (text.find("-0") == std::string_view::npos && rovel::parser::ReadOldLiterals(text, scratch)) {
    std::vector<ast::AssignmentPtr> attrs;
    attrs.reserve(scratch.size());
    for (const auto& a : scratch) {
      attrs.push_back(std::make_shared<ast::AttributeAssignment>(std::string(a.Name), literalExpr(a.Value)));
    }
    return std::make_shared<const ast::Rovel>(std::move(attrs));
  }
  return rovel::parser::ParseOldRovel(text);
}

std::string fingerprint(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

namespace {

// Whether the first headLen bytes of the file at path have the fingerprint head.
base::Result<bool> headMatches(const std::string& path, const std::string& head, std::int64_t headLen) {
  VELMAR_ASSIGN_OR_RETURN(int fd, openRegular(path));
  fdCloser c{fd};
  VELMAR_ASSIGN_OR_RETURN(std::string bytes, readAt(fd, 0, std::clamp<std::int64_t>(headLen, 0, kHeadBytes), path));
  return static_cast<std::int64_t>(bytes.size()) == headLen && fingerprint(bytes) == head;
}

}  // namespace

std::string recordBoundaryProblem(const std::string& path, std::int64_t offset) {
  if (offset < 0) return "negative offset";
  if (offset == 0) return {};
  auto fd = openRegular(path);
  if (!fd) return fd.error().message();
  fdCloser c{*fd};
  auto size = sizeOf(*fd, path);
  if (!size) return size.error().message();
  if (offset > *size) return fmt::format("offset is beyond the end of the file ({} bytes)", *size);
  const std::int64_t start = std::max<std::int64_t>(0, offset - kBoundaryWindow);
  auto win = readAt(*fd, start, offset - start, path);
  if (!win) return win.error().message();
  const std::string& w = *win;
  if (static_cast<std::int64_t>(w.size()) != offset - start) return "read " + path + ": file shrank";
  if (w.empty() || w.back() != '\n') return "the byte before the offset is not a newline";
  const size_t prev = w.size() >= 2 ? w.rfind('\n', w.size() - 2) : std::string::npos;
  size_t lineStart;
  if (prev != std::string::npos) {
    lineStart = prev + 1;
  } else if (start == 0) {
    lineStart = 0;
  } else {
    return "the line ending at the offset is too long to be a record banner";
  }
  if (!isBanner(std::string_view(w).substr(lineStart))) return "the line ending at the offset is not a record banner";
  return {};
}

std::optional<std::int64_t> firstCompletionDate(const std::string& path) {
  auto fd = openRegular(path);
  if (!fd) return std::nullopt;
  fdCloser c{*fd};
  auto head = readAt(*fd, 0, kFirstRecordWindow, path);
  if (!head) return std::nullopt;
  const size_t sep = head->find(kSeparator);
  if (sep == std::string::npos) return std::nullopt;
  auto rec = rovel::parser::ParseOldRovel(std::string_view(*head).substr(0, sep + 1));
  if (!rec || !*rec) return std::nullopt;
  return intAttr(**rec, "CompletionDate");
}

std::optional<rovel::ast::RovelPtr> lastRecordAd(const std::string& path) {
  auto fd = openRegular(path);
  if (!fd) return std::nullopt;
  fdCloser c{*fd};
  auto size = sizeOf(*fd, path);
  if (!size) return std::nullopt;
  const std::int64_t start = *size > kLastRecordWindow ? *size - kLastRecordWindow : 0;
  auto win = readAt(*fd, start, *size - start, path);
  if (!win) return std::nullopt;
  const std::string_view w = *win;
  const size_t last = w.rfind(kSeparator);
  if (last == std::string_view::npos) return std::nullopt;
  size_t begin = 0;
  const size_t prev = last == 0 ? std::string_view::npos : w.rfind(kSeparator, last - 1);
  if (prev != std::string_view::npos) {
    const size_t bannerEnd = w.find('\n', prev + 1);
    if (bannerEnd == std::string_view::npos || bannerEnd > last) return std::nullopt;
    begin = bannerEnd + 1;
  } else if (start != 0) {
    return std::nullopt;
  }
  auto rec = rovel::parser::ParseOldRovel(w.substr(begin, last + 1 - begin));
  if (!rec || !*rec) return std::nullopt;
  return *rec;
}

std::vector<historyEntry> historyChain(const std::string& filename) {
  std::vector<std::string> paths{filename};
  const size_t slash = filename.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : filename.substr(0, slash));
  const std::string prefix = (slash == std::string::npos ? filename : filename.substr(slash + 1)) + ".";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix) {
        paths.push_back(slash == std::string::npos ? std::string(name) : filename.substr(0, slash + 1) + std::string(name));
      }
    }
    ::closedir(d);
  }
  std::vector<historyEntry> out;
  for (auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    historyEntry h;
    h.path = std::move(p);
    h.id = fileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size)};
    h.mod = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.push_back(std::move(h));
  }
  std::stable_sort(out.begin(), out.end(), [](const historyEntry& a, const historyEntry& b) { return a.mod < b.mod; });
  return out;
}

// ---- The record splitter ----

void recordSplitter::clear() {
  partial_.clear();
  lineStart_ = 0;
  skipping_ = false;
  skipped_ = 0;
}

void recordSplitter::appendHeld(std::string_view bytes, size_t lineStart, const OversizeFn& onOversize) {
  partial_.append(bytes);
  lineStart_ = lineStart;
  if (static_cast<std::int64_t>(partial_.size()) <= max_) return;
  if (onOversize) onOversize(max_);
  skipping_ = true;
  skipped_ = static_cast<std::int64_t>(partial_.size());
  // Only the unfinished line's first bytes matter from here: they tell a banner.
  std::string line = partial_.substr(lineStart_, 4);
  partial_ = std::move(line);
  lineStart_ = 0;
}

void recordSplitter::feed(std::string_view data, const RecordFn& onRecord, const OversizeFn& onOversize) {
  size_t pos = 0;
  while (pos < data.size()) {
    const char* nl = static_cast<const char*>(std::memchr(data.data() + pos, '\n', data.size() - pos));
    if (skipping_) {
      const size_t end = nl ? static_cast<size_t>(nl - data.data()) : data.size();
      if (partial_.size() < 4) partial_.append(data.substr(pos, std::min<size_t>(4 - partial_.size(), end - pos)));
      skipped_ += static_cast<std::int64_t>(end - pos) + (nl ? 1 : 0);
      pos = nl ? end + 1 : end;
      if (!nl) return;
      const bool banner = isBanner(partial_);
      partial_.clear();
      if (banner) {
        skipping_ = false;
        skipped_ = 0;
      }
      continue;
    }
    if (!partial_.empty()) {
      // An unfinished record is held: its last line goes on with these bytes.
      if (!nl) {
        appendHeld(data.substr(pos), lineStart_, onOversize);
        return;
      }
      const size_t end = static_cast<size_t>(nl - data.data()) + 1;
      const std::string_view rest = data.substr(pos, end - pos);
      std::string first = partial_.substr(lineStart_, 4);
      first.append(rest.substr(0, std::min<size_t>(rest.size(), 4 - std::min<size_t>(4, first.size()))));
      pos = end;
      if (isBanner(first)) {
        if (static_cast<std::int64_t>(partial_.size() + rest.size() - 1) <= max_) {
          onRecord(std::string_view(partial_).substr(0, lineStart_));
        } else if (onOversize) {
          onOversize(max_);
        }
        partial_.clear();
        lineStart_ = 0;
      } else {
        appendHeld(rest, partial_.size() + rest.size(), onOversize);
      }
      continue;
    }
    // Nothing held: scan in place and keep only the unfinished rest.
    size_t recStart = pos, cur = pos;
    while (nl) {
      const size_t end = static_cast<size_t>(nl - data.data());
      if (isBanner(data.substr(cur, end - cur))) {
        if (static_cast<std::int64_t>(end - recStart) <= max_) {
          onRecord(data.substr(recStart, cur - recStart));
        } else if (onOversize) {
          onOversize(max_);
        }
        recStart = end + 1;
      }
      cur = end + 1;
      nl = static_cast<const char*>(std::memchr(data.data() + cur, '\n', data.size() - cur));
    }
    if (recStart < data.size()) appendHeld(data.substr(recStart), cur - recStart, onOversize);
    return;
  }
}

// ---- Construction ----

std::shared_ptr<HistorySync> HistorySync::NewHistorySync(ArchivePtr archive, std::string filename,
                                                         std::chrono::nanoseconds interval,
                                                         std::chrono::nanoseconds idleMax, bool noNotify,
                                                         base::LogSink log, std::shared_ptr<PositionStore> store,
                                                         ResyncCallback onResync) {
  return std::make_shared<HistorySync>(Private{}, std::move(archive), std::move(filename), interval, idleMax,
                                       noNotify, std::move(log), std::move(store), std::move(onResync), "history",
                                       historyKey, historyTime);
}

std::shared_ptr<HistorySync> HistorySync::NewJobEpochSync(ArchivePtr archive, std::string filename,
                                                          std::chrono::nanoseconds interval,
                                                          std::chrono::nanoseconds idleMax, bool noNotify,
                                                          base::LogSink log, std::shared_ptr<PositionStore> store,
                                                          ResyncCallback onResync) {
  auto s = NewHistorySync(std::move(archive), std::move(filename), interval, idleMax, noNotify, std::move(log),
                          std::move(store), std::move(onResync));
  s->kind_ = "job_epoch";
  s->keyConstraint_ = epochKey;
  s->eventTime_ = epochTime;
  s->publishStatus(false);
  return s;
}

HistorySync::HistorySync(Private, ArchivePtr archive, std::string filename, std::chrono::nanoseconds interval,
                         std::chrono::nanoseconds idleMax, bool noNotify, base::LogSink log,
                         std::shared_ptr<PositionStore> store, ResyncCallback onResync, std::string kind, KeyFn key,
                         TimeFn eventTime)
    : archive_(std::move(archive)),
      filename_(std::move(filename)),
      interval_(interval > std::chrono::nanoseconds(0) ? interval : kDefaultInterval),
      idleMax_(idleMax > std::chrono::nanoseconds(0) ? idleMax : kDefaultIdleMax),
      noNotify_(noNotify),
      log_(std::move(log)),
      store_(std::move(store)),
      now_([] { return std::chrono::system_clock::now(); }),
      kind_(std::move(kind)),
      keyConstraint_(std::move(key)),
      eventTime_(std::move(eventTime)),
      onResync_(std::move(onResync)),
      signal_(std::make_shared<ChangeSignal>()) {
  if (idleMax_ < interval_) idleMax_ = interval_;
  publishStatus(false);
}

HistorySync::~HistorySync() { closeFile(); }

void HistorySync::log(base::LogLevel level, std::string message, std::vector<base::LogAttr> attrs) {
  logTo(log_, level, std::move(message), std::move(attrs));
}

// ---- Status ----

SyncStatus HistorySync::Status() const {
  auto s = status_.load();
  return s ? *s : SyncStatus{};
}

void HistorySync::publishStatus(bool drained) {
  auto cur = status_.load();
  auto next = std::make_shared<SyncStatus>();
  next->Kind = kind_;
  next->Source = filename_;
  next->Offset = offset_;
  auto [size, lag] = lagAndFile(filename_, offset_);
  next->FileSize = size;
  next->LagBytes = lag;
  next->CaughtUp = lag == 0;
  if (drained) lastSync_ = now_();
  next->LastSync = lastSync_;
  next->Resyncs = resyncs_;
  next->LastResync = lastResync_;
  next->TooDeep = tooDeep_.load();
  if (cur) next->LastError = cur->LastError;
  status_.store(std::move(next));
}

void HistorySync::noteResult(const base::Status& st) {
  if (!st && isCanceled(st.error())) return;
  const std::string text = st ? std::string() : st.error().message();
  auto cur = status_.load();
  if (cur && cur->LastError == text) return;
  auto next = std::make_shared<SyncStatus>(cur ? *cur : SyncStatus{});
  next->LastError = text;
  status_.store(std::move(next));
}

// ---- Records ----

// Records are parsed a chunk ahead on a second thread while this one
// appends the chunk before: appending (encoding and compressing each record)
// and parsing each take a good part of an ingest. Appends, duplicate checks
// and their messages stay in file order on this thread.
struct HistorySync::parsedBatch {
  std::string texts;  // the records' texts, back to back
  std::vector<size_t> ends;
  std::vector<base::Result<ast::RovelPtr>> parsed;

  void parse() {
    std::vector<rovel::parser::OldLiteralAttr> scratch;
    parsed.reserve(ends.size());
    size_t at = 0;
    for (size_t end : ends) {
      parsed.push_back(parseHistoryRecord(std::string_view(texts).substr(at, end - at), scratch));
      at = end;
    }
  }
};

void HistorySync::processRecords(recordSplitter& split, std::string_view data) {
  auto b = std::make_shared<parsedBatch>();
  split.feed(
      data,
      [&](std::string_view text) {
        if (allSpace(text)) return;
        b->texts.append(text);
        b->ends.push_back(b->texts.size());
      },
      [this](std::int64_t limit) {
        log(base::LogLevel::kWarn, "history: skipping record longer than the limit",
            {{"kind", kind_}, {"limit", str(limit)}});
      });
  auto prev = std::move(ahead_);
  ahead_ = {};
  if (!b->ends.empty()) {
    try {
      ahead_ = std::async(std::launch::async, [b] {
        b->parse();
        return b;
      });
    } catch (const std::system_error&) {
      // No thread to be had: parse here, after the batch before.
      if (prev.valid()) appendBatch(*prev.get());
      prev = {};
      b->parse();
      appendBatch(*b);
    }
  }
  if (prev.valid()) appendBatch(*prev.get());
}

void HistorySync::finishRecords() {
  if (ahead_.valid()) appendBatch(*ahead_.get());
  ahead_ = {};
}

void HistorySync::appendBatch(parsedBatch& b) {
  for (auto& parsed : b.parsed) {
    if (!parsed || !*parsed) {
      log(base::LogLevel::kWarn, "history: skipping unparseable record",
          {{"err", parsed ? std::string("empty record") : parsed.error().message()}});
      continue;
    }
    appendRecord(**parsed);
  }
}

bool HistorySync::alreadyArchived(const ast::Rovel& rec) {
  auto key = keyConstraint_(rec);
  if (!key) return false;
  auto q = archive_->QueryLimit(*key, 1);
  if (!q) return false;
  bool found = false;
  (*q)([&](const ast::RovelPtr&) {
    found = true;
    return false;
  });
  return found;
}

void HistorySync::appendRecord(const ast::Rovel& rec) {
  if (dedup_) {
    if (alreadyArchived(rec)) return;
    dedup_ = false;
  }
  std::int64_t when = 0;
  if (auto t = eventTime_(rec)) {
    when = *t;
  } else {
    when = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  }
  std::vector<ast::AssignmentPtr> attrs;
  attrs.reserve(rec.Attributes.size() + 1);
  for (const auto& a : rec.Attributes) {
    if (a && base::AsciiEqualFold(a->Name, "EnteredHistoryTime")) continue;
    attrs.push_back(a);
  }
  attrs.push_back(
      std::make_shared<ast::AttributeAssignment>("EnteredHistoryTime", std::make_shared<ast::IntegerLiteral>(when)));
  auto out = std::make_shared<const ast::Rovel>(std::move(attrs));
  if (auto st = archive_->AppendDeferred(out); !st) {
    if (base::Is(st.error(), rovel::db::ErrValueTooDeep)) {
      tooDeep_++;
      log(base::LogLevel::kWarn, "history: skipping record with a value that nests too deeply to store",
          {{"record", keyConstraint_(rec).value_or("")}, {"err", st.error().message()}});
    } else {
      log(base::LogLevel::kWarn, "history: append failed", {{"err", st.error().message()}});
    }
  }
}

// ---- Files ----

base::Status HistorySync::openCurrent(std::int64_t start) {
  closeFile();
  VELMAR_ASSIGN_OR_RETURN(int fd, openRegular(filename_));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = errnoError("stat", filename_);
    ::close(fd);
    return std::unexpected(e);
  }
  if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    auto e = errnoError("seek", filename_);
    ::close(fd);
    return std::unexpected(e);
  }
  fd_ = fd;
  fi_ = fileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size)};
  offset_ = std::max<std::int64_t>(start, 0);
  head_.clear();
  headLen_ = 0;
  split_.clear();
  return {};
}

void HistorySync::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fi_ = {};
  offset_ = 0;
  head_.clear();
  headLen_ = 0;
  split_.clear();
}

base::Status HistorySync::drainToEOF(const base::ContextPtr& ctx) {
  if (fd_ < 0) return {};
  std::string buf(kReadChunk, '\0');
  bool read = false;
  base::Status result;
  for (;;) {
    if (ctx->Done()) {
      result = std::unexpected(ctx->Err().value_or(base::ErrCanceled));
      break;
    }
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(errnoError("read", filename_));
      break;
    }
    if (n == 0) break;
    read = true;
    offset_ += n;
    processRecords(split_, std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  finishRecords();
  // What was read is archived and its position saved also when the read was
  // cut short: the offset counts only bytes handed to the splitter.
  if (read) checkpoint();
  if (result) publishStatus(true);
  return result;
}

base::Status HistorySync::flushArchive() {
  if (auto st = archive_->Flush(); !st) {
    log(base::LogLevel::kWarn, "history: flushing the archive failed", {{"err", st.error().message()}});
    return st;
  }
  return {};
}

void HistorySync::checkpoint() {
  if (!store_ || fd_ < 0) return;
  if (!flushArchive()) return;
  if (headLen_ < kHeadBytes) {
    auto bytes = readAt(fd_, 0, kHeadBytes, filename_);
    if (!bytes) {
      log(base::LogLevel::kWarn, "jobqdsync: fingerprinting history file failed",
          {{"kind", kind_}, {"err", bytes.error().message()}});
      head_.clear();
      headLen_ = 0;
    } else {
      head_ = fingerprint(*bytes);
      headLen_ = static_cast<std::int64_t>(bytes->size());
    }
  }
  historyPos p;
  p.File = fi_;
  p.Offset = offset_ - split_.held();
  if (headLen_ > 0) {
    p.Head = head_;
    p.HeadLen = headLen_;
  }
  if (auto st = store_->Save(encode(p)); !st) {
    log(base::LogLevel::kWarn, "jobqdsync: saving history position failed", {{"err", st.error().message()}});
  }
}

// ---- Poll ----

base::Status HistorySync::Poll(const base::ContextPtr& ctx) {
  base::Status st = poll(ctx);
  noteResult(st);
  return st;
}

base::Status HistorySync::poll(const base::ContextPtr& ctx) {
  if (!started_) {
    VELMAR_TRY(restore(ctx));
    started_ = true;
  }
  if (resyncReq_.exchange(false)) {
    log(base::LogLevel::kInfo,
        "jobqdsync: history resync requested; re-reading history file from the start (dedup against the archive)",
        {{"file", filename_}});
    rewindToHead(true);
  } else if (archive_->Count() == 0 && lastArchiveCount_ > 0) {
    log(base::LogLevel::kWarn, "jobqdsync: history archive emptied under the syncer; re-reading history from the start",
        {{"file", filename_}});
    rewindToHead(false);
  }
  if (fd_ >= 0) {
    struct stat st {};
    if (::stat(filename_.c_str(), &st) == 0) {
      const bool same = static_cast<std::uint64_t>(st.st_dev) == fi_.Dev && static_cast<std::uint64_t>(st.st_ino) == fi_.Ino;
      if (!same) {
        // Replaced (rotated): the rest of the old file first.
        (void)drainToEOF(ctx);
        closeFile();
      }
    }
  }
  if (fd_ < 0) {
    if (missing(filename_)) {
      if (!warnedNoFile_) {
        log(base::LogLevel::kInfo, "jobqdsync: history file not present yet; waiting", {{"file", filename_}});
        warnedNoFile_ = true;
      }
      return {};
    }
    VELMAR_TRY(openCurrent(0));
    warnedNoFile_ = false;
  }
  base::Status drained = drainToEOF(ctx);
  base::Status flushed = flushArchive();
  lastArchiveCount_ = archive_->Count();
  if (!drained) return drained;
  return flushed;
}

// ---- Restore at start ----

base::Status HistorySync::restore(const base::ContextPtr& ctx) {
  dedup_ = true;
  if (!store_) {
    dedup_ = false;
    return {};
  }
  VELMAR_ASSIGN_OR_RETURN(std::optional<std::string> saved, store_->Load());
  std::optional<historyPos> pos;
  if (saved) {
    auto p = decodeHistoryPos(*saved);
    if (p) {
      pos = *p;
    } else {
      log(base::LogLevel::kWarn, "jobqdsync: unreadable saved history position; recovering from the archive",
          {{"err", p.error().message()}});
    }
  }
  const std::vector<historyEntry> chain = historyChain(filename_);
  enum class verdict { none, resume, lost, rederive } v = verdict::none;
  size_t at = 0;
  if (pos) {
    auto attrs = [&](const std::string& path) {
      return std::vector<base::LogAttr>{{"kind", kind_},
                                        {"file", path},
                                        {"dev", ustr(pos->File.Dev)},
                                        {"ino", ustr(pos->File.Ino)},
                                        {"offset", str(pos->Offset)}};
    };
    v = verdict::lost;
    for (size_t i = 0; i < chain.size(); i++) {
      if (sameFileIdentity(chain[i].id, pos->File)) {
        at = i;
        v = verdict::resume;
        break;
      }
    }
    if (v == verdict::resume) {
      const std::string& path = chain[at].path;
      const bool hasHead = !pos->Head.empty() || pos->HeadLen != 0;
      if (hasHead) {
        auto m = headMatches(path, pos->Head, pos->HeadLen);
        if (!m) {
          auto a = attrs(path);
          a.push_back({"err", m.error().message()});
          log(base::LogLevel::kWarn,
              "jobqdsync: cannot verify the saved position's file; re-deriving the resume point from the archive", a);
          v = verdict::rederive;
        } else if (!*m) {
          log(base::LogLevel::kWarn,
              "jobqdsync: saved position rejected: its inode was reused by a different file (the saved file was deleted)",
              attrs(path));
          v = verdict::lost;
        }
      }
      if (v == verdict::resume) {
        const std::string problem = recordBoundaryProblem(path, pos->Offset);
        auto a = attrs(path);
        if (!problem.empty()) {
          a.push_back({"reason", problem});
          if (!hasHead) {
            log(base::LogLevel::kWarn,
                "jobqdsync: saved position rejected: its offset is not a record boundary in the file now at its "
                "inode; treating the inode as reused",
                a);
            v = verdict::lost;
          } else {
            log(base::LogLevel::kWarn,
                "jobqdsync: saved position rejected: its offset is not a record boundary (file truncated or "
                "rewritten?); re-deriving the resume point from the archive",
                a);
            v = verdict::rederive;
          }
        } else if (!hasHead) {
          log(base::LogLevel::kWarn,
              "jobqdsync: saved position rejected: it has no content fingerprint (saved by an older release); "
              "re-deriving the resume point from the archive",
              a);
          v = verdict::rederive;
        }
      }
    }
  }
  std::int64_t openAt = 0;
  if (v == verdict::resume) {
    drainChain(ctx, chain, at, pos->Offset);
    if (chain[at].path == filename_) openAt = pos->Offset;
  } else {
    if (v == verdict::lost && !chain.empty()) {
      reportRetentionGap(chain);
    } else if (archive_->Count() == 0) {
      return {};
    }
    drainChain(ctx, chain, 0, 0);
  }
  if (ctx->Done()) return std::unexpected(ctx->Err().value_or(base::ErrCanceled));
  if (missing(filename_)) return {};
  return openCurrent(openAt);
}

void HistorySync::drainChain(const base::ContextPtr& ctx, const std::vector<historyEntry>& chain, size_t start,
                             std::int64_t startOffset) {
  for (size_t i = start; i < chain.size() && !ctx->Done(); i++) {
    const historyEntry& m = chain[i];
    if (m.path == filename_) continue;
    const bool first = i == start;
    if (dedup_ && !(first && startOffset > 0) && fileFullyArchived(m.path)) continue;
    if (auto st = drainRotatedFile(ctx, m.path, first ? startOffset : 0); !st && !isCanceled(st.error())) {
      log(base::LogLevel::kWarn, "jobqdsync: reading rotated history file failed",
          {{"file", m.path}, {"err", st.error().message()}});
    }
  }
}

base::Status HistorySync::drainRotatedFile(const base::ContextPtr& ctx, const std::string& path, std::int64_t off) {
  VELMAR_ASSIGN_OR_RETURN(int fd, openRegular(path));
  fdCloser c{fd};
  recordSplitter split;
  struct finish {
    HistorySync& s;
    ~finish() { s.finishRecords(); }
  } finished{*this};
  std::string buf(kReadChunk, '\0');
  std::int64_t at = std::max<std::int64_t>(off, 0);
  for (;;) {
    if (ctx->Done()) return std::unexpected(ctx->Err().value_or(base::ErrCanceled));
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("read", path));
    }
    if (n == 0) break;
    at += n;
    processRecords(split, std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return {};
}

bool HistorySync::fileFullyArchived(const std::string& path) {
  auto last = lastRecordAd(path);
  return last && *last && alreadyArchived(**last);
}

void HistorySync::reportRetentionGap(const std::vector<historyEntry>& chain) {
  resyncs_++;
  lastResync_ = now_();
  std::int64_t oldest = 0;
  for (const auto& m : chain) {
    if (auto d = firstCompletionDate(m.path)) {
      oldest = *d;
      break;
    }
  }
  log(base::LogLevel::kWarn,
      "jobqdsync: saved history file rotated out of retention while down; some completed jobs may be missing",
      {{"oldest_available_completion", str(oldest)}});
  if (onResync_) onResync_(ResyncEvent{"history-file-rotated-out-of-retention", oldest});
}

// ---- Rewinds ----

void HistorySync::rewindToHead(bool withDedup) {
  dedup_ = withDedup;
  lastArchiveCount_ = archive_->Count();
  if (fd_ >= 0) {
    offset_ = 0;
    split_.clear();
    checkpoint();
    closeFile();
  } else if (store_) {
    if (auto st = store_->Save(""); !st) {
      log(base::LogLevel::kWarn, "jobqdsync: clearing history position failed", {{"err", st.error().message()}});
    }
  }
}

void HistorySync::truncateAndRewind() {
  archive_->Truncate();
  log(base::LogLevel::kWarn, "jobqdsync: archive truncated by operator; re-reading from the start",
      {{"kind", kind_}, {"file", filename_}});
  rewindToHead(false);
}

void HistorySync::Resync() { resyncReq_.store(true); }

// ---- Truncation handshake ----

base::Status HistorySync::Truncate(const base::ContextPtr& ctx) {
  auto req = std::make_shared<truncRequest>();
  {
    std::lock_guard lk(truncMu_);
    if (exited_) return std::unexpected(base::Errorf("the {} syncer is not running", kind_));
    truncQ_.push_back(req);
  }
  signal_->Notify();
  const auto cb = ctx->AddCallback([this] {
    std::lock_guard lk(truncMu_);
    truncCv_.notify_all();
  });
  std::unique_lock lk(truncMu_);
  truncCv_.wait(lk, [&] { return req->taken || exited_ || ctx->Done(); });
  base::Status result;
  if (req->taken) {
    truncCv_.wait(lk, [&] { return req->done; });
  } else {
    std::erase(truncQ_, req);
    if (exited_) {
      result = std::unexpected(base::Errorf("the {} syncer is not running", kind_));
    } else {
      result = std::unexpected(base::Error::Wrap(
          fmt::format("the {} syncer did not take the truncate (busy?); nothing was truncated", kind_),
          ctx->Err().value_or(base::ErrCanceled)));
    }
  }
  lk.unlock();
  ctx->RemoveCallback(cb);
  return result;
}

bool HistorySync::serveTruncate() {
  std::shared_ptr<truncRequest> req;
  {
    std::lock_guard lk(truncMu_);
    if (truncQ_.empty()) return false;
    req = truncQ_.front();
    truncQ_.erase(truncQ_.begin());
    req->taken = true;
    truncCv_.notify_all();
  }
  truncateAndRewind();
  {
    std::lock_guard lk(truncMu_);
    req->done = true;
    truncCv_.notify_all();
  }
  return true;
}

// ---- The task ----

base::Status HistorySync::Run(const base::ContextPtr& ctx) {
  if (auto st = Poll(ctx); !st && !isCanceled(st.error())) {
    log(base::LogLevel::kWarn, "history initial poll failed", {{"err", st.error().message()}});
  }
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<FileWatcher> watcher =
      (noNotify_ || filename_.empty()) ? newNopWatcher() : newPlatformWatcher(filename_, signal_);
  const auto cb = ctx->AddCallback([s = signal_] { s->Notify(); });
  std::chrono::nanoseconds wait = interval_;
  Clock::time_point lastPoll = Clock::now();
  Clock::time_point timerAt = lastPoll + wait;
  auto pollOnce = [&] {
    const std::int64_t before = offset_;
    if (auto st = Poll(ctx); !st && !isCanceled(st.error())) {
      log(base::LogLevel::kWarn, "history poll failed", {{"err", st.error().message()}});
    }
    std::chrono::nanoseconds next = interval_;
    if (offset_ == before && wait >= interval_) {
      const double twice = std::chrono::duration<double>(wait).count() * 2;
      const double cap = std::chrono::duration<double>(idleMax_).count();
      next = (std::isfinite(twice) && twice > 0 && twice <= cap)
                 ? std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(twice))
                 : idleMax_;
      if (next < interval_) next = interval_;
    }
    wait = next;
    lastPoll = Clock::now();
    timerAt = lastPoll + wait;
  };
  while (!ctx->Done()) {
    const bool changed = signal_->WaitUntil(timerAt);
    if (ctx->Done()) break;
    if (serveTruncate()) {
      pollOnce();
      continue;
    }
    const auto now = Clock::now();
    if (changed) {
      if (now - lastPoll < interval_) {
        timerAt = lastPoll + interval_;
        continue;
      }
      pollOnce();
      continue;
    }
    if (now >= timerAt) pollOnce();
  }
  ctx->RemoveCallback(cb);
  closeFile();
  watcher->Close();
  {
    std::lock_guard lk(truncMu_);
    exited_ = true;
    truncCv_.notify_all();
  }
  return std::unexpected(ctx->Err().value_or(base::ErrCanceled));
}

}  // namespace jobqdsync
