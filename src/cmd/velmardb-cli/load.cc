#include "cmd/velmardb-cli/load.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/thread_sched.h"
#include "repl/exec/exec.h"
#include "rovel/ast/ast.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "rovel/value.h"

namespace cli {

namespace {

bool isBlankByte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isBlank(std::string_view s) { return std::all_of(s.begin(), s.end(), isBlankByte); }

// Lines of a byte source, each at most kMaxLoadLine bytes, read as they arrive
// so that a paced pipe is loaded while it is still being written.
class lineScanner {
 public:
  explicit lineScanner(const ReadFn& in) : in_(in) {}

  // Called before each read, which may wait for more input.
  std::function<base::Status()> beforeRead;

  // The next line without its line end (and a carriage return before it);
  // nullopt at the end of input. The view lasts until the next call.
  base::Result<std::optional<std::string_view>> next() {
    for (;;) {
      const std::string_view have(buf_.data() + start_, end_ - start_);
      const size_t nl = have.find('\n', scanned_ - start_);
      if (nl != std::string_view::npos) {
        if (nl > kMaxLoadLine) return tooLong();
        return take(start_ + nl, start_ + nl + 1);
      }
      scanned_ = end_;
      if (have.size() > kMaxLoadLine) return tooLong();
      if (eof_) {
        if (have.empty()) return std::optional<std::string_view>();
        return take(end_, end_);
      }
      VELMAR_TRY(fill());
    }
  }

 private:
  // The least room a read is given: a quarter of the pipe widenInputPipe
  // asks for, so that a full pipe is drained in few reads.
  static constexpr size_t kChunk = 256 << 10;

  // Reads once into the free end of the buffer, first moving the lines
  // already handed out away or growing it.
  base::Status fill() {
    if (beforeRead) VELMAR_TRY(beforeRead());
    if (buf_.size() - end_ < kChunk) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned_ -= start_;
        start_ = 0;
      }
      // A held line is at most kMaxLoadLine bytes here, so this bounds the buffer.
      if (buf_.size() - end_ < kChunk)
        buf_.resize(std::min(std::max(buf_.size() * 2, end_ + kChunk), kMaxLoadLine + 2 * kChunk));
    }
    VELMAR_ASSIGN_OR_RETURN(const size_t n, in_(buf_.data() + end_, buf_.size() - end_));
    if (n == 0) eof_ = true;
    end_ += std::min(n, buf_.size() - end_);
    return {};
  }
  std::optional<std::string_view> take(size_t end, size_t next) {
    std::string_view line(buf_.data() + start_, end - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = next;
    scanned_ = next;
    return line;
  }
  static base::Result<std::optional<std::string_view>> tooLong() {
    return std::unexpected(base::Error::New("reading input: line longer than 16 MiB"));
  }

  const ReadFn& in_;
  std::string buf_;
  size_t start_ = 0;    // the first byte not yet handed out
  size_t scanned_ = 0;  // bytes from start_ up to here hold no line end
  size_t end_ = 0;      // the end of the bytes read
  bool eof_ = false;
};

// 8 random bytes as 16 lower-case hex digits.
std::string newLoadID() {
  unsigned char b[8] = {};
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;  // no entropy source: the clock still tells runs apart
    }
  }
  if (got < sizeof b) {
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid();
    std::memcpy(b, &t, sizeof b);
  }
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// The backoff before attempt i + 1 of a batch.
std::chrono::milliseconds retryWait(int i) {
  std::chrono::milliseconds w(100);
  for (int k = 0; k < i && w < std::chrono::milliseconds(2000); ++k) w *= 2;
  return std::min(w, std::chrono::milliseconds(2000));
}

constexpr int kMaxRetries = 8;

bool connDropped(const base::Error& e) { return base::Is(e, rovel::dbrpc::ErrConnClosed); }

// A commit that waited for the chunk before it and found that one not
// committed (yet): the caller decides, in order, what becomes of it.
const base::Error ErrEarlierChunkOpen = base::Error::Sentinel("load: an earlier chunk is not committed");

// The batch sink over sessions that are replaced when their connection drops.
// Each table has one open chunk: a transaction whose frames are sent as they
// fill, so that the server stages them while the next are read, committed
// once the chunk is full or the input ends. Chunks go out on up to `sessions`
// sessions, so that the server stages one while another commits; the
// commits are made strictly in input order, each only after the one before
// it succeeded, so that a failure leaves exactly the chunks before it
// committed. A chunk whose connection drops is kept whole and sent again
// over a new session under the same token.
class batchSender {
 public:
  batchSender(const base::ContextPtr& ctx, const SessionDialer& dial, DbSession first, const LoadOptions& opts,
              size_t chunk, size_t sessions)
      : ctx_(ctx), dial_(dial), opts_(opts), chunk_(std::max<size_t>(chunk, 1)),
        maxSessions_(std::max<size_t>(sessions, 1)) {
    sessions_.push_back(std::move(first));
    loadID_ = opts.loadID.empty() ? newLoadID() : opts.loadID;
  }
  ~batchSender() {
    abandon();
    open_.clear();  // cancels what is in flight before the sessions go
    for (auto& s : sessions_)
      if (s.close) s.close();
  }
  batchSender(const batchSender&) = delete;
  batchSender& operator=(const batchSender&) = delete;

  // Takes the writes' keys and texts.
  base::Status send(const std::string& table, std::vector<repl::WriteOp>& writes) {
    for (size_t i = 0; i < writes.size();) {
      chunk& c = open_[table];
      if (c.ads.empty()) c.token = fmt::format("cli-load-{}-{}", loadID_, ++batch_);
      const size_t from = c.ads.size();
      for (; i < writes.size() && c.ads.size() < chunk_ && c.bytes < kMaxChunkBytes; ++i) {
        const size_t n = writes[i].Key.size() + writes[i].Value.size();
        c.bytes += n;
        openBytes_ += n;
        c.ads.push_back({std::move(writes[i].Key), std::move(writes[i].Value)});
      }
      if (!c.broken) c.held.emplace_back(from, c.ads.size());
      VELMAR_TRY(streamHeld());
      if (c.ads.size() >= chunk_ || c.bytes >= kMaxChunkBytes) VELMAR_TRY(commit(table));
    }
    // The open chunks of many tables together stay bounded too (beside the
    // newest commit in flight): the largest goes first.
    while (openBytes_ + (inflight_.empty() ? 0 : inflight_.back().node.mapped().bytes) > 2 * kMaxChunkBytes &&
           !open_.empty()) {
      auto big = std::max_element(open_.begin(), open_.end(),
                                  [](const auto& a, const auto& b) { return a.second.bytes < b.second.bytes; });
      const std::string name = big->first;  // commit removes the entry
      VELMAR_TRY(commit(name));
    }
    return {};
  }

  // Commits every open chunk, stopping at the first that fails for good.
  base::Status finish() {
    while (!open_.empty()) {
      const std::string name = open_.begin()->first;  // commit removes the entry
      VELMAR_TRY(commit(name));
    }
    while (!inflight_.empty()) VELMAR_TRY(settleFront());
    return {};
  }

  // Records committed, in total and per table.
  int64_t loaded = 0;
  std::map<std::string, int64_t> perTable;

 private:
  static constexpr size_t kNoSession = static_cast<size_t>(-1);

  struct chunk {
    std::string token;
    std::vector<rovel::dbrpc::AdKV> ads;
    size_t bytes = 0;
    // The session the chunk went out on, once it began.
    size_t session = kNoSession;
    // The first attempt, sent as the chunk fills; gone once its connection dropped.
    std::optional<rovel::dbrpc::Tx> tx;
    std::unique_ptr<rovel::dbrpc::BatchPipeline> pipe;
    bool broken = false;
    // The spans of ads not sent yet, each sent as the frames it would have
    // made had it gone at once: they wait while a chunk on the same session
    // commits.
    std::vector<std::pair<size_t, size_t>> held;
    void drop() {
      pipe.reset();
      tx.reset();
      held.clear();
      broken = true;
    }
  };

  // A chunk handed over to commit, in input order, with its first attempt's
  // outcome and the skip counts when it was handed over.
  struct handed {
    std::map<std::string, chunk>::node_type node;
    std::shared_future<base::Status> done;
    int64_t skippedAt = 0;
    size_t notesAt = 0;
  };

  bool busy(size_t session) const {
    return std::any_of(inflight_.begin(), inflight_.end(),
                       [&](const handed& h) { return h.node.mapped().session == session; });
  }

  // Whether c may send now, on a session without a commit in flight: a chunk
  // not begun takes the first such session, or a new one while fewer than the
  // cap are open; with wait, commits are settled in order until its session
  // is free.
  base::Result<bool> place(chunk& c, bool wait) {
    for (;;) {
      if (c.session == kNoSession) {
        for (size_t s = 0; s < sessions_.size() && c.session == kNoSession; ++s)
          if (!busy(s)) c.session = s;
        if (c.session == kNoSession && sessions_.size() < maxSessions_) {
          if (auto next = dial_()) {
            sessions_.push_back(std::move(*next));
            c.session = sessions_.size() - 1;
          } else {
            maxSessions_ = sessions_.size();  // load on over the sessions there are
          }
        }
      }
      if (c.session != kNoSession && !busy(c.session)) return true;
      if (!wait || inflight_.empty()) return false;
      VELMAR_TRY(settleFront());
    }
  }

  base::Status stream(const std::string& table, chunk& c, size_t from, size_t to) {
    if (!c.tx) {
      VELMAR_TRY(ensureTable(c.session, table));
      VELMAR_ASSIGN_OR_RETURN(auto tx, rovel::dbrpc::BeginTable(sessions_[c.session].client, ctx_, table));
      c.tx.emplace(std::move(tx));
      c.pipe = std::make_unique<rovel::dbrpc::BatchPipeline>(*c.tx);
    }
    for (auto [a, b] : rovel::dbrpc::cutBatches(c.ads, static_cast<int>(kLoadBatchSize), from)) {
      if (a >= to) break;
      VELMAR_TRY(c.pipe->Send(ctx_, c.ads, a, std::min(b, to), static_cast<int>(a)));
    }
    return {};
  }

  // Sends what one open chunk held, once its session is free (waiting for
  // that with wait).
  base::Status streamChunk(const std::string& table, chunk& c, bool wait) {
    if (c.held.empty() || c.broken) return {};
    VELMAR_ASSIGN_OR_RETURN(const bool go, place(c, wait));
    while (go && !c.held.empty() && !c.broken) {
      const auto [from, to] = c.held.front();
      c.held.erase(c.held.begin());
      auto st = stream(table, c, from, to);
      if (!st) {
        if (!connDropped(st.error())) return st;
        c.drop();
      }
    }
    return {};
  }

  // Ends the commits already answered, then sends what the open chunks held
  // where their sessions are free.
  base::Status streamHeld() {
    while (!inflight_.empty() && inflight_.front().done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      VELMAR_TRY(settleFront());
    for (auto& [table, c] : open_) VELMAR_TRY(streamChunk(table, c, false));
    return {};
  }

  // Ends the table's chunk: its frames all sent, it is answered and committed
  // on a thread of its own while the next chunk is read and sent, after the
  // chunk handed over before it. At most as many chunks as sessions are in
  // flight, which bounds the memory they hold.
  base::Status commit(const std::string& table) {
    VELMAR_TRY(streamHeld());
    VELMAR_TRY(streamChunk(table, open_[table], true));
    while (inflight_.size() >= maxSessions_) VELMAR_TRY(settleFront());
    handed h;
    h.node = open_.extract(table);
    h.skippedAt = counts_ != nullptr ? counts_->skipped : 0;
    h.notesAt = counts_ != nullptr ? counts_->skipNotes.size() : 0;
    openBytes_ -= h.node.mapped().bytes;
    std::shared_future<base::Status> before;
    if (!inflight_.empty()) before = inflight_.back().done;
    chunk* c = &h.node.mapped();
    h.done = std::async(std::launch::async,
                        [this, c, before]() -> base::Status {
                          if (before.valid() && !before.get()) return std::unexpected(ErrEarlierChunkOpen);
                          return firstAttempt(*c);
                        })
                 .share();
    inflight_.push_back(std::move(h));
    return {};
  }

  // Waits for the oldest commit in flight; where its connection dropped, the
  // whole chunk goes again on a new session. A chunk that fails for good
  // leaves the skip counts as they were when it was handed over, and no
  // chunk after it commits: the load ended there.
  base::Status settleFront() {
    handed& h = inflight_.front();
    auto st = h.done.get();
    const std::string table = h.node.key();
    chunk& c = h.node.mapped();
    if (c.session == kNoSession) c.session = 0;
    if (!st && base::Is(st.error(), ErrEarlierChunkOpen)) st = firstAttempt(c);
    for (int i = 0; !st; ++i) {
      if (!connDropped(st.error()) || i == kMaxRetries) {
        if (counts_ != nullptr) {
          counts_->skipped = h.skippedAt;
          counts_->skipNotes.resize(std::min(counts_->skipNotes.size(), h.notesAt));
        }
        abandon();
        return st;
      }
      reconnect(c.session);
      pause(retryWait(i));
      st = attempt(c.session, table, c.ads, c.token);
    }
    const auto n = static_cast<int64_t>(c.ads.size());
    loaded += n;
    perTable[table] += n;
    inflight_.pop_front();
    return {};
  }

  // Drops every chunk in flight; the ones after a failed chunk see it and
  // never commit.
  void abandon() {
    for (auto& h : inflight_)
      if (h.done.valid()) h.done.wait();
    inflight_.clear();
  }

  base::Status firstAttempt(chunk& c) {
    if (c.broken) return std::unexpected(rovel::dbrpc::ErrConnClosed);
    auto [rejects, err] = c.pipe->Wait(ctx_);
    base::Status st;
    if (err || !rejects.empty()) {
      (void)c.tx->Abort(ctx_);
      st = std::unexpected(err ? *err : rejects.front().Cause());
    } else {
      st = c.tx->CommitIdempotent(ctx_, c.token);
    }
    if (!st && connDropped(st.error())) c.drop();
    return st;
  }

  // The session replaced; the transactions of the old one went with it.
  void reconnect(size_t session) {
    // A chunk not begun yet has nothing on the old session.
    for (auto& [t, c] : open_)
      if (c.session == session && (c.tx || c.broken)) c.drop();
    DbSession& s = sessions_[session];
    if (s.close) s.close();
    // A failed dial leaves the closed session in place: the next attempt
    // fails on it and counts as one more.
    if (auto next = dial_()) s = std::move(*next);
  }

  base::Status ensureTable(size_t session, const std::string& table) {
    if (created_.contains(table)) return {};
    VELMAR_TRY(rovel::dbrpc::CreateTable(sessions_[session].client, ctx_, table));
    created_.insert(table);
    return {};
  }

  base::Status attempt(size_t session, const std::string& table, const std::vector<rovel::dbrpc::AdKV>& ads,
                       const std::string& token) {
    VELMAR_TRY(ensureTable(session, table));
    VELMAR_ASSIGN_OR_RETURN(auto tx, rovel::dbrpc::BeginTable(sessions_[session].client, ctx_, table));
    auto [rejects, err] = tx.NewRovelBatchPipelined(ctx_, ads, static_cast<int>(kLoadBatchSize));
    if (err || !rejects.empty()) {
      (void)tx.Abort(ctx_);
      if (err) return std::unexpected(*err);
      return std::unexpected(rejects.front().Cause());
    }
    return tx.CommitIdempotent(ctx_, token);
  }

  void pause(std::chrono::milliseconds d) {
    if (opts_.wait) {
      opts_.wait(d);
    } else {
      (void)ctx_->WaitFor(d);
    }
  }

  const base::ContextPtr& ctx_;
  const SessionDialer& dial_;
  std::vector<DbSession> sessions_;
  const LoadOptions& opts_;
  size_t chunk_;
  size_t maxSessions_;
  std::string loadID_;
  int64_t batch_ = 0;  // shared by all tables
  std::set<std::string> created_;
  std::map<std::string, chunk> open_;
  size_t openBytes_ = 0;  // bytes of the records in open_
  std::deque<handed> inflight_;
  LoadCounts* counts_ = nullptr;

 public:
  void watchCounts(LoadCounts* c) { counts_ = c; }
};

// A table's writes not yet sent, and the bytes of their texts.
struct tableWrites {
  std::vector<repl::WriteOp> writes;
  size_t bytes = 0;
};
using pendingWrites = std::map<std::string, tableWrites>;

base::Status flushTable(pendingWrites::iterator it, const BatchSink& sink, LoadCounts& counts) {
  auto& writes = it->second.writes;
  if (writes.empty()) return {};
  VELMAR_TRY(sink(it->first, writes));
  const auto n = static_cast<int64_t>(writes.size());
  counts.loaded += n;
  counts.perTable[it->first] += n;
  writes.clear();
  it->second.bytes = 0;
  return {};
}

void skipRecord(const recordText& r, std::string_view why, LoadCounts& counts) {
  ++counts.skipped;
  if (counts.skipNotes.size() < kMaxSkipNotes) counts.skipNotes.push_back(fmt::format("line {}: {}", r.line, why));
}

// The first line of a parser message (the rest repeats the input with a caret).
std::string_view firstLine(std::string_view msg) { return msg.substr(0, msg.find('\n')); }

}  // namespace

void prepareRecord(recordText& r, std::string_view keyAttr, const TableChooser& choose, const scanRouting* scan,
                   preparedRecord& out) {
  out = preparedRecord{};
  if (isBlank(r.text)) return;
  if (scan != nullptr && scanOldRecord(r, keyAttr, *scan, out)) return;
  const auto skip = [&](std::string why) {
    out.what = preparedRecord::kind::skip;
    out.why = std::move(why);
  };
  std::string& text = r.text;
  auto rec = r.bracketed ? rovel::Parse(text) : rovel::ParseOld(text);
  if (!rec) return skip(std::string(firstLine(rec.error().message())));
  if (r.bracketed) {
    // The server takes records in the old line syntax.
    auto old = rovel::MarshalOldWithPrivate(**rec);
    if (!old) return skip(old.error().message());
    text = std::move(*old);
    text.push_back('\n');
  }
  std::string key = keyString((*rec)->EvaluateAttr(keyAttr));
  if (key.empty()) return skip(fmt::format("no {} attribute with a value to key the record by", keyAttr));
  if ((*rec)->lookupInternal("Key") == nullptr) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text += "\nKey = ";
    text += quoteRovel(key);
    text += '\n';
  }
  out.what = preparedRecord::kind::write;
  out.table = choose(**rec);
  out.key = std::move(key);
}

namespace {

base::Status applyRecord(recordText& r, preparedRecord& p, size_t batchSize, const BatchSink& sink,
                         pendingWrites& pending, LoadCounts& counts) {
  switch (p.what) {
    case preparedRecord::kind::blank: return {};
    case preparedRecord::kind::skip: skipRecord(r, p.why, counts); return {};
    case preparedRecord::kind::write: break;
  }
  auto it = pending.try_emplace(std::move(p.table)).first;
  it->second.bytes += p.key.size() + r.text.size();
  it->second.writes.push_back(repl::WriteOp{repl::WriteNew, std::move(p.key), {}, std::move(r.text)});
  if (it->second.writes.size() >= batchSize || it->second.bytes >= kMaxChunkBytes)
    return flushTable(it, sink, counts);
  return {};
}

// Records held to be prepared together, and the threads that prepare them.
constexpr size_t kPrepareBlock = 1024;
constexpr size_t kPrepareBlockBytes = 8u << 20;

// The processors this process may run on (its affinity, not the machine's
// count), at most 8: preparing is the client's main cost, and the server
// wants processors of its own.
size_t prepareThreads() { return std::clamp<size_t>(static_cast<size_t>(base::ProcessorsAllowed()), 1, 8); }

// Threads that prepare the records of one block at a time while the caller
// reads the next; made on the first block large enough to share.
class preparePool {
 public:
  using work = std::function<void(size_t)>;
  preparePool() = default;
  ~preparePool() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    wake_.notify_all();
  }
  preparePool(const preparePool&) = delete;
  preparePool& operator=(const preparePool&) = delete;

  // Starts fn over [0, n) on the pool; finish must be called before the
  // next start and before what fn reads goes.
  void start(size_t n, work fn) {
    if (threads_.empty()) {
      const size_t t = prepareThreads();
      for (size_t i = 0; i < t; ++i) threads_.emplace_back([this] { run(); });
    }
    {
      std::lock_guard l(mu_);
      fn_ = std::move(fn);
      n_ = n;
      next_.store(0, std::memory_order_relaxed);
      busy_ = threads_.size();
      ++gen_;
    }
    wake_.notify_all();
  }
  // Takes a share of the work, then waits until every item is done.
  void finish() {
    take();
    std::unique_lock l(mu_);
    done_.wait(l, [&] { return busy_ == 0; });
    fn_ = nullptr;
  }

 private:
  void take() {
    for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n_;) fn_(i);
  }
  void run() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock l(mu_);
        wake_.wait(l, [&] { return stop_ || gen_ != seen; });
        if (stop_) return;
        seen = gen_;
      }
      take();
      std::lock_guard l(mu_);
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  work fn_;
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;
  uint64_t gen_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Finds where bracketed records end, one byte at a time and across lines:
// brackets are counted outside string literals, quoted names and comments,
// which follow the record language's lexical rules. The parser judges the
// record afterwards; this only has to cut well-formed input right.
class bracketScanner {
 public:
  // Feeds bytes; the offset just past the closing bracket of the record when
  // it closes in them, else npos (feed more).
  size_t feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      switch (state_) {
        case st::code:
          if (c == '"' || c == '\'') {
            quote_ = c;
            state_ = st::quoted;
          } else if (c == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
            state_ = s[i + 1] == '/' ? st::lineComment : st::blockComment;
            ++i;
          } else if (c == '[') {
            ++depth_;
          } else if (c == ']' && depth_ > 0 && --depth_ == 0) {
            return i + 1;
          }
          break;
        case st::quoted:
          if (c == '\\') {
            state_ = st::escaped;
          } else if (c == quote_ || c == '\n') {
            state_ = st::code;
          }
          break;
        case st::escaped:
          state_ = st::quoted;
          break;
        case st::lineComment:
          if (c == '\n') state_ = st::code;
          break;
        case st::blockComment:
          if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
            state_ = st::code;
            ++i;
          }
          break;
      }
    }
    return std::string_view::npos;
  }
  void reset() { *this = bracketScanner(); }

 private:
  enum class st { code, quoted, escaped, lineComment, blockComment };
  st state_ = st::code;
  char quote_ = '"';
  int64_t depth_ = 0;
};

// Cuts the input into record texts of either syntax and processes them.
class recordReader {
 public:
  recordReader(std::string_view keyAttr, const TableChooser& choose, const scanRouting* scan, size_t batchSize,
               const BatchSink& sink, LoadCounts& counts)
      : keyAttr_(keyAttr), choose_(choose), scan_(scan), batchSize_(batchSize), sink_(sink), counts_(counts) {}

  base::Status line(std::string_view l, int64_t lineNo) {
    if (!cur_.bracketed) {
      if (isBlank(l)) return endRecord();
      if (cur_.text.empty()) {
        const size_t at = l.find_first_not_of(" \t\v\f\r");
        if (l[at] == '[') return bracketed(l.substr(at), lineNo);
        cur_.line = lineNo;
      }
      return append(l);
    }
    return bracketed(l, lineNo);
  }
  base::Status end() {
    VELMAR_TRY(endRecord());
    return flush();
  }

 private:
  // The rest of a line in a bracketed record: where it closes, the record is
  // processed and what follows starts the next one.
  base::Status bracketed(std::string_view l, int64_t lineNo) {
    for (;;) {
      if (!cur_.bracketed) {
        const size_t at = l.find_first_not_of(" \t\v\f\r");
        if (at == std::string_view::npos) return {};
        l.remove_prefix(at);
        cur_.bracketed = true;
        cur_.line = lineNo;
      }
      const size_t close = brackets_.feed(l);
      if (close == std::string_view::npos) {
        // The line end is part of the record: a line comment ends there.
        VELMAR_TRY(append(l));
        (void)brackets_.feed("\n");
        return {};
      }
      if (cur_.text.size() + close > kMaxLoadRecord) return tooLong();
      cur_.text.append(l.substr(0, close));
      VELMAR_TRY(endRecord());
      l.remove_prefix(close);
      if (isBlank(l)) return {};
    }
  }
  base::Status append(std::string_view l) {
    if (cur_.text.size() + l.size() + 1 > kMaxLoadRecord) return tooLong();
    cur_.text.append(l);
    cur_.text.push_back('\n');
    return {};
  }
  base::Status endRecord() {
    blockBytes_ += cur_.text.size();
    block_.push_back(std::move(cur_));
    cur_ = recordText{};
    brackets_.reset();
    if (block_.size() >= kPrepareBlock || blockBytes_ >= kPrepareBlockBytes) return handOver();
    return {};
  }
  // The records held before an input error are applied first, as if each had
  // been on its own; an error of theirs came first and is the one returned.
  base::Status tooLong() {
    VELMAR_TRY(flush());
    return std::unexpected(base::Errorf("reading input: the record from line {} is longer than 64 MiB", cur_.line));
  }

 public:
  // Prepares and applies every record held, in input order.
  base::Status flush() {
    VELMAR_TRY(settle());
    if (block_.size() < kShareMin) {
      for (size_t i = 0; i < block_.size(); ++i) {
        preparedRecord p;
        prepareRecord(block_[i], keyAttr_, choose_, scan_, p);
        prepared_.push_back(std::move(p));
      }
      ahead_.swap(block_);
      blockBytes_ = 0;
      return apply();
    }
    VELMAR_TRY(handOver());
    return settle();
  }

 private:
  // Blocks of fewer records are prepared on the caller's thread.
  static constexpr size_t kShareMin = 64;

  // Applies the block being prepared, then starts preparing the held one
  // while the caller reads on.
  base::Status handOver() {
    VELMAR_TRY(settle());
    ahead_.swap(block_);
    blockBytes_ = 0;
    prepared_.resize(ahead_.size());
    pool_.start(ahead_.size(),
                [this](size_t i) { prepareRecord(ahead_[i], keyAttr_, choose_, scan_, prepared_[i]); });
    preparing_ = true;
    return {};
  }
  // Ends the preparing of the block handed over and applies it.
  base::Status settle() {
    if (!preparing_) return {};
    pool_.finish();
    preparing_ = false;
    return apply();
  }
  // Applies the prepared block in order; an error drops what follows, as
  // records after a failed one were never loaded.
  base::Status apply() {
    base::Status st;
    for (size_t i = 0; i < ahead_.size() && st; ++i)
      st = applyRecord(ahead_[i], prepared_[i], batchSize_, sink_, pending_, counts_);
    ahead_.clear();
    prepared_.clear();
    if (!st) {
      block_.clear();
      blockBytes_ = 0;
    }
    return st;
  }

 public:
  pendingWrites pending_;

 private:
  std::string_view keyAttr_;
  const TableChooser& choose_;
  const scanRouting* scan_;
  size_t batchSize_;
  const BatchSink& sink_;
  LoadCounts& counts_;
  recordText cur_;
  bracketScanner brackets_;
  std::vector<recordText> block_;  // records read, not handed over yet
  size_t blockBytes_ = 0;
  // The block handed over, and what its records make once prepared.
  std::vector<recordText> ahead_;
  std::vector<preparedRecord> prepared_;
  bool preparing_ = false;
  preparePool pool_;  // last: its threads stop before what they read goes
};

}  // namespace

void widenInputPipe(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // With the default 64 KiB the writer is often still waking when the pipe
  // runs dry, and a dry pipe sends what was read on before reading more (so
  // that a paced pipe is loaded as it is written): blocks of a hundred-odd
  // records. A larger pipe keeps a fast writer ahead. Refused (past the
  // user's limit): the pipe stays as it was.
  (void)::fcntl(fd, F_SETPIPE_SZ, kLoadPipeBytes);
}

ReadyFn fdReady(int fd) {
  return [fd] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
}

ReadFn fdReader(int fd) {
  return [fd](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return std::unexpected(base::Errorf("reading input: {}", std::strerror(errno)));
    }
  };
}

std::string keyString(const rovel::Value& v) {
  if (v.IsString()) return std::string(v.StringView());
  if (v.IsUndefined() || v.IsError()) return {};
  return v.String();
}

std::string quoteRovel(std::string_view text) {
  std::string out;
  rovel::ast::AppendQuoteStringOld(out, text);
  return out;
}

std::string tableForType(const rovel::Rovel& r, const std::string& def) {
  return tableForTypeName(r.EvaluateAttrString("MyType"), def);
}

base::Status loadAds(const ReadFn& in, std::string_view keyAttr, const TableChooser& choose, size_t batchSize,
                     const BatchSink& sink, LoadCounts& counts, const ReadyFn& ready, const scanRouting* scan) {
  batchSize = std::max<size_t>(batchSize, 1);
  recordReader records(keyAttr, choose, scan, batchSize, sink, counts);
  lineScanner lines(in);
  // What was read is handled before waiting for more, so that a paced pipe
  // is loaded while it is still being written; input that is there already
  // is read on while the records before it are prepared.
  lines.beforeRead = [&] { return ready && ready() ? base::Status{} : records.flush(); };
  for (int64_t n = 1;; ++n) {
    auto line = lines.next();
    if (!line) {
      VELMAR_TRY(records.flush());
      return std::unexpected(line.error());
    }
    if (!*line) break;
    VELMAR_TRY(records.line(**line, n));
  }
  VELMAR_TRY(records.end());
  for (auto it = records.pending_.begin(); it != records.pending_.end(); ++it) VELMAR_TRY(flushTable(it, sink, counts));
  return {};
}

base::Status runLoadWith(const base::ContextPtr& ctx, const SessionDialer& dial, const Flags& f, const ReadFn& in,
                         std::ostream& out, const LoadOptions& opts) {
  auto first = dial();
  if (!first) return std::unexpected(first.error());
  const std::string keyAttr = f.loadKey.empty() ? "Name" : f.loadKey;
  const std::string defTable = f.loadTable.empty() ? std::string(rovel::dbrpc::kDefaultTable) : f.loadTable;
  // One routing for the records the scanner decides and those it parses.
  const scanRouting scan{f.loadAuto, defTable};
  TableChooser choose = [&](const rovel::Rovel& r) { return scan.byType ? tableForType(r, scan.def) : scan.def; };

  LoadCounts counts;
  base::Status st;
  {
    const size_t chunk = f.loadChunk > 0 ? static_cast<size_t>(f.loadChunk) : kLoadChunk;
    batchSender sender(ctx, dial, std::move(*first), opts, chunk, opts.sessions);
    sender.watchCounts(&counts);
    st = loadAds(
        in, keyAttr, choose, kLoadBatchSize,
        [&](const std::string& table, std::vector<repl::WriteOp>& writes) { return sender.send(table, writes); },
        counts, opts.inputReady, &scan);
    // After a failure the open chunks of other tables are not sent.
    if (st) st = sender.finish();
    // What the sink took is committed only with its chunk.
    counts.loaded = sender.loaded;
    counts.perTable = sender.perTable;
  }
  out << fmt::format("loaded {} ads ({} skipped for a missing {} key)\n", counts.loaded, counts.skipped, keyAttr);
  if (f.loadAuto || !f.loadTable.empty()) {
    for (const auto& [table, n] : counts.perTable) {
      if (n > 0) out << fmt::format("  {}: {}\n", table, n);
    }
  }
  out.flush();
  if (counts.skipped > 0) {
    std::ostream& notes = opts.notes ? *opts.notes : std::cerr;
    for (const auto& n : counts.skipNotes) notes << "velmardb-cli: load: skipped the record at " << n << "\n";
    if (counts.skipped > static_cast<int64_t>(counts.skipNotes.size()))
      notes << fmt::format("velmardb-cli: load: and {} more\n", counts.skipped - static_cast<int64_t>(counts.skipNotes.size()));
    notes.flush();
    // A load that left records out has not done what it was asked.
    if (st) return std::unexpected(base::Errorf("load: {} records skipped", counts.skipped));
  }
  return st;
}

base::Status runLoad(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg, const std::string& address,
                     const Flags& f) {
  SessionDialer dial = [&] { return connectDB(ctx, cfg, address); };
  widenInputPipe(STDIN_FILENO);
  LoadOptions opts;
  opts.inputReady = fdReady(STDIN_FILENO);
  opts.sessions = kLoadSessions;
  return runLoadWith(ctx, dial, f, fdReader(STDIN_FILENO), std::cout, opts);
}

}  // namespace cli
