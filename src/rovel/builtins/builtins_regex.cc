#include "rovel/builtins/builtins_regex.h"

#include <re2/re2.h>
#include <time.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rovel/builtins/builtins_case.h"
#include "rovel/builtins/builtins_internal.h"
#include "rovel/builtins/builtins_strlist.h"
#include "rovel/call_budget.h"

namespace rovel {

namespace {

using builtins_internal::ListWalker;
using builtins_internal::TooBig;

struct CachedRegexp {
  std::shared_ptr<const re2::RE2> re;
  std::optional<base::Error> err;
};

// What an entry keeps alive, roughly: the key, the compiled forward program (RE2
// instructions are about 16 bytes) or the error text.
int64_t EntryBytes(std::string_view pattern, const CachedRegexp& e) {
  int64_t n = static_cast<int64_t>(pattern.size()) + 256;
  if (e.re) n += static_cast<int64_t>(e.re->ProgramSize()) * 16 + static_cast<int64_t>(e.re->pattern().size());
  if (e.err) n += static_cast<int64_t>(e.err->message().size());
  return n;
}

// Compiling a pattern is charged to the evaluation's work in the search meter's
// units (below, about 256 ns each), so that an evaluation that builds one large
// pattern after another ends with error like any other that runs out of work.
// RE2 cannot be stopped once it has begun, so what grows with the text is
// charged before it begins, from the text: each byte (parsing and simplifying
// take up to about 300 ns a byte), each character class (case folding one may
// take 16 us) and escape (a negated Perl class about 3 us), each Unicode class
// (\p, \P: up to about 200 us to build) and each counted repetition, which RE2
// expands into as many copies as its larger count (up to about 150 ns each).
// The program is charged once built, per instruction: up to about 800 ns for
// the forward program and about half that again for the reverse one that a
// search for a match's start builds. A pattern refused as too large is charged
// for the largest program, which RE2 has walked towards before refusing.
constexpr int64_t kWorkPerPatternByte = 2;
constexpr int64_t kWorkPerClass = 64;
constexpr int64_t kWorkPerEscape = 16;
constexpr int64_t kWorkPerUnicodeClass = 1024;
constexpr int64_t kMaxRepeatCount = 1000;  // RE2 refuses larger counts while parsing
constexpr int64_t kWorkPerInstruction = 6;
constexpr int64_t kMaxInstructions = 700'000;  // under RE2's default memory budget

// The larger count of a repetition "{n}", "{n,}" or "{n,m}" that starts at p[i]
// (at most kMaxRepeatCount), or 0 when the brace starts none and is a literal.
int64_t RepeatCount(std::string_view p, size_t i) {
  size_t j = i + 1;
  auto number = [&] {
    int64_t n = 0;
    for (; j < p.size() && p[j] >= '0' && p[j] <= '9'; j++) n = std::min(n * 10 + (p[j] - '0'), kMaxRepeatCount);
    return n;
  };
  int64_t count = number();
  if (j == i + 1) return 0;
  if (j < p.size() && p[j] == ',') {
    j++;
    count = std::max(count, number());
  }
  return j < p.size() && p[j] == '}' ? count : 0;
}

int64_t ProgramWork(const re2::RE2& re) {
  if (re.ok()) return static_cast<int64_t>(re.ProgramSize()) * kWorkPerInstruction;
  return re.error_code() == re2::RE2::ErrorPatternTooLarge ? kMaxInstructions * kWorkPerInstruction : 0;
}

// Sharded so that evaluations on many threads, which nearly always hit, rarely
// wait on one another. Each shard holds at most its part of the entries and
// bytes and, when full, drops its least recently used entry: a query that
// builds a new pattern for every row then only cycles its own patterns through
// the cache, and the pattern every row of another query uses stays.
class RegexpCache {
 public:
  std::optional<CachedRegexp> Find(std::string_view pattern) {
    Shard& s = ShardOf(pattern);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(pattern);
    if (it == s.map.end()) return std::nullopt;
    it->second.used.store(tick_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
    return it->second.e;
  }

  void Insert(std::string_view pattern, const CachedRegexp& entry) {
    const int64_t bytes = EntryBytes(pattern, entry);
    if (bytes > kShardBytes) return;
    Shard& s = ShardOf(pattern);
    std::unique_lock lock(s.mu);
    if (s.map.contains(pattern)) return;
    while (!s.map.empty() && (static_cast<int64_t>(s.map.size()) >= kShardEntries || s.bytes > kShardBytes - bytes)) {
      auto oldest = s.map.begin();
      for (auto it = s.map.begin(); it != s.map.end(); ++it) {
        if (it->second.used.load(std::memory_order_relaxed) < oldest->second.used.load(std::memory_order_relaxed))
          oldest = it;
      }
      s.bytes -= oldest->second.bytes;
      bytes_.fetch_sub(oldest->second.bytes, std::memory_order_relaxed);
      s.map.erase(oldest);
    }
    auto [it, added] = s.map.try_emplace(std::string(pattern));
    it->second.e = entry;
    it->second.bytes = bytes;
    it->second.used.store(tick_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
    s.bytes += bytes;
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }

  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

  int64_t Size() {
    int64_t n = 0;
    for (Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += static_cast<int64_t>(s.map.size());
    }
    return n;
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr int64_t kShardEntries = kRegexpCacheLimit / kShards;
  static constexpr int64_t kShardBytes = kRegexpCacheBytes / kShards;
  // Transparent, so that a hit needs no std::string of the pattern.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Slot {
    CachedRegexp e;
    int64_t bytes = 0;
    std::atomic<uint64_t> used{0};  // the tick of the last hit; written under the shared lock
  };
  struct Shard {
    std::shared_mutex mu;  // guards map and bytes
    std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>> map;
    int64_t bytes = 0;
  };

  Shard& ShardOf(std::string_view pattern) {
    return shards_[std::hash<std::string_view>{}(pattern) % kShards];
  }

  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> tick_{1};
  std::atomic<int64_t> bytes_{0};  // the EntryBytes of every entry
};

// The last few patterns this thread compiled or found, in front of the shared
// cache: a scan worker evaluating one query's rows meets the same few texts
// again and again, and finds them here without hashing into a shared shard.
// Small entries only, so that what a thread keeps alive stays small.
constexpr size_t kThreadMemoEntries = 4;
constexpr int64_t kThreadMemoEntryBytes = int64_t{256} << 10;
struct threadMemo {
  struct slot {
    std::string pattern;
    CachedRegexp e;
    uint64_t used = 0;
  };
  std::array<slot, kThreadMemoEntries> slots;
  uint64_t tick = 0;

  const CachedRegexp* find(std::string_view pattern) {
    for (auto& sl : slots) {
      if (sl.used != 0 && sl.pattern == pattern) {
        sl.used = ++tick;
        return &sl.e;
      }
    }
    return nullptr;
  }
  void keep(std::string_view pattern, const CachedRegexp& e) {
    if (EntryBytes(pattern, e) > kThreadMemoEntryBytes) return;
    slot* oldest = &slots[0];
    for (auto& sl : slots) {
      if (sl.used < oldest->used) oldest = &sl;
    }
    oldest->pattern.assign(pattern);
    oldest->e = e;
    oldest->used = ++tick;
  }
};
thread_local threadMemo memo;

std::atomic<int64_t> compiles{0};

RegexpCache& Cache() {
  static RegexpCache cache;
  return cache;
}

// The option letters as inline flags, in the fixed order i, m, s.
void AppendOptionPrefix(std::string& out, std::string_view options) {
  bool i = false, m = false, s = false;
  for (char c : options) {
    i |= c == 'i' || c == 'I';
    m |= c == 'm' || c == 'M';
    s |= c == 's' || c == 'S';
  }
  if (i) out += "(?i)";
  if (m) out += "(?m)";
  if (s) out += "(?s)";
}

// compileRegexpCached, with a compilation (not a hit) charged to ev's work when
// there is one. May raise cyclicEvalError, before compiling when the charge for
// the pattern's text is more than the work left.
base::Result<std::shared_ptr<const re2::RE2>> CompileCached(std::string_view pattern, Evaluator* ev) {
  if (const CachedRegexp* m = memo.find(pattern)) {
    if (m->err) return std::unexpected(*m->err);
    return m->re;
  }
  RegexpCache& cache = Cache();
  std::optional<CachedRegexp> hit = cache.Find(pattern);
  if (!hit) {
    // A pattern built per record is compiled per record: the one cost of a
    // scan that no record count shows, so it stops when its request ends.
    CallBudget::StopCurrentIfEnded();
    compiles.fetch_add(1, std::memory_order_relaxed);
    if (ev) ev->chargeWork(RegexpParseWork(pattern));
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    CachedRegexp entry;
    const int64_t programWork = ProgramWork(*re);
    if (re->ok()) {
      entry.re = std::move(re);
    } else {
      entry.err = base::Error::New("regexp: " + re->error());
    }
    cache.Insert(pattern, entry);
    // Cached first: the work is done, and another evaluation may use it.
    if (ev) ev->chargeWork(programWork);
    hit = std::move(entry);
  }
  memo.keep(pattern, *hit);
  if (hit->err) return std::unexpected(*hit->err);
  return hit->re;
}

// The pattern with its options compiled through the cache and charged to ev;
// null on a compile error. May raise cyclicEvalError.
std::shared_ptr<const re2::RE2> Compile(Evaluator& ev, std::string_view pattern, std::string_view options) {
  thread_local std::string key;  // reused: building the key allocates only when it grows
  key.clear();
  AppendOptionPrefix(key, options);
  std::string_view full = pattern;
  if (!key.empty()) {
    key.append(pattern);
    full = key;
  }
  auto r = CompileCached(full, &ev);
  return r ? *r : nullptr;
}

// Options argument where undefined means none: false for other non-strings.
bool OptionsArg(std::span<const Value> args, size_t i, std::string_view* out) {
  *out = {};
  if (args.size() <= i || args[i].IsUndefined()) return true;
  if (!args[i].IsString()) return false;
  *out = args[i].StringView();
  return true;
}

bool Contains(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

size_t RuneWidth(std::string_view s) {
  DecodedRune d = decodeRune(s);
  return d.len == 0 ? 1 : static_cast<size_t>(d.len);
}

bool IsNameRune(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) || cat == UTF8PROC_CATEGORY_ND;
}

// The group a template name refers to, or -1.
int GroupOf(const re2::RE2& re, std::string_view name, int groups) {
  bool numeric = true;
  for (char c : name) numeric &= c >= '0' && c <= '9';
  if (numeric) {
    int64_t n = 0;
    for (char c : name) {
      n = n * 10 + (c - '0');
      if (n > groups) return -1;  // also keeps n from overflowing
    }
    return static_cast<int>(n);
  }
  for (const auto& [groupName, index] : re.NamedCapturingGroups()) {
    if (groupName == name) return index;
  }
  return -1;
}

// Appends the template with $n, ${n}, $name, ${name} and $$ expanded for one match;
// false, before growing `out` past the value size limit, when it would.
bool Expand(std::string& out, const re2::RE2& re, std::string_view tmpl,
            std::span<const re2::StringPiece> groups) {
  const int ngroups = static_cast<int>(groups.size()) - 1;
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    std::string_view literal = tmpl.substr(0, dollar);
    // A "$" that follows adds at most one byte of its own.
    if (TooBig(out.size(), literal.size() + (dollar == std::string_view::npos ? 0 : 1))) return false;
    out.append(literal);
    if (dollar == std::string_view::npos) return true;
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    bool brace = !tmpl.empty() && tmpl[0] == '{';
    std::string_view rest = brace ? tmpl.substr(1) : tmpl;
    size_t len = 0;
    while (len < rest.size()) {
      auto r = strlist_internal::FrontRune(rest.substr(len));  // invalid bytes end a name
      if (!IsNameRune(r.cp)) break;
      len += r.len;
    }
    if (len == 0 || (brace && (len >= rest.size() || rest[len] != '}'))) {
      out.push_back('$');  // starts no reference: written unchanged
      continue;
    }
    std::string_view name = rest.substr(0, len);
    tmpl = rest.substr(len + (brace ? 1 : 0));
    int g = GroupOf(re, name, ngroups);
    if (g >= 0 && g <= ngroups && groups[static_cast<size_t>(g)].data() != nullptr) {
      const re2::StringPiece& piece = groups[static_cast<size_t>(g)];
      if (TooBig(out.size(), piece.size())) return false;
      out.append(piece.data(), piece.size());
    }
  }
  return true;
}

// A global replacement searches again from each match's end. RE2 may scan far past
// a match while a higher-priority branch can still match (`.*x|a` over a long run of
// "a" scans to the end every time), so k searches can cost k times the text, and
// nothing in a search's result tells such a search from a cheap one. The processor
// time the searches take is therefore charged to the evaluation's work, one unit per
// 256 ns, read every 256 searches (a reading costs about as much as a few short
// searches) once the text is long enough for one search to matter. 1 MB of text with
// 200,000 matches takes about 1% of the default work; a quadratic replacement ends
// with error after about four seconds of processor time.
class SearchMeter {
 public:
  static constexpr size_t kMeteredText = 4096;
  static constexpr int64_t kNanosPerUnit = 256;
  static constexpr int kSearchesPerReading = 256;

  SearchMeter(Evaluator& ev, size_t textSize) : ev_(ev), on_(textSize >= kMeteredText) {
    if (on_) last_ = ThreadNanos();
  }

  // May raise cyclicEvalError when the evaluation's work is used up.
  void AfterSearch() {
    if (!on_ || ++searches_ < kSearchesPerReading) return;
    searches_ = 0;
    const int64_t now = ThreadNanos();
    const int64_t units = (now - last_) / kNanosPerUnit;
    last_ += units * kNanosPerUnit;  // the rest counts next time
    ev_.chargeWork(units);
  }

 private:
  // Processor time of this thread: what a loaded machine's waiting does not inflate.
  static int64_t ThreadNanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  Evaluator& ev_;
  const bool on_;
  int searches_ = 0;
  int64_t last_ = 0;
};

// The three first arguments of regexps and replace, and the compiled pattern; a
// result when the call ends early.
std::optional<Value> ReplaceArgs(Evaluator& ev, std::span<const Value> args, std::shared_ptr<const re2::RE2>* re) {
  if (args.size() < 3 || args.size() > 4) return NewErrorValue();
  for (size_t i = 0; i < 3; i++) {
    if (args[i].IsError()) return NewErrorValue();
  }
  for (size_t i = 0; i < 3; i++) {
    if (args[i].IsUndefined()) return NewUndefinedValue();
  }
  for (size_t i = 0; i < 3; i++) {
    if (!args[i].IsString()) return NewErrorValue();
  }
  std::string_view options;
  if (!OptionsArg(args, 3, &options)) return NewErrorValue();
  *re = Compile(ev, args[0].StringView(), options);
  if (!*re) return NewErrorValue();
  return std::nullopt;
}

// Error, then undefined, then non-string tests of the pattern and the subject;
// `listSubject` wants a list instead of a string.
std::optional<Value> PatternAndSubject(const Value& pattern, const Value& subject, bool listSubject) {
  if (pattern.IsError() || subject.IsError()) return NewErrorValue();
  if (pattern.IsUndefined() || subject.IsUndefined()) return NewUndefinedValue();
  if (!pattern.IsString() || (listSubject ? !subject.IsList() : !subject.IsString())) {
    return NewErrorValue();
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::shared_ptr<const re2::RE2>> compileRegexpCached(std::string_view pattern) {
  return CompileCached(pattern, nullptr);
}

int64_t RegexpParseWork(std::string_view pattern) {
  int64_t work = static_cast<int64_t>(pattern.size()) * kWorkPerPatternByte;
  for (size_t i = 0; i < pattern.size(); i++) {
    switch (pattern[i]) {
      case '\\':
        work += kWorkPerEscape;
        if (i + 1 < pattern.size() && (pattern[i + 1] == 'p' || pattern[i + 1] == 'P')) {
          work += kWorkPerUnicodeClass;
        }
        i++;  // the escaped character is no operator
        break;
      case '[':
        work += kWorkPerClass;
        break;
      case '{':
        work += RepeatCount(pattern, i);
        break;
      default:
        break;
    }
  }
  return work;
}

int64_t RegexpCacheSize() { return Cache().Size(); }
int64_t RegexpCacheBytes() { return Cache().Bytes(); }
int64_t RegexpCompiles() { return compiles.load(std::memory_order_relaxed); }

Value BuiltinRegexp(Evaluator& ev, std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3) return NewErrorValue();
  if (auto early = PatternAndSubject(args[0], args[1], false)) return *early;
  std::string_view options;
  if (args.size() == 3) {
    if (args[2].IsUndefined()) return NewUndefinedValue();
    if (!args[2].IsString()) return NewErrorValue();
    options = args[2].StringView();
  }
  auto re = Compile(ev, args[0].StringView(), options);
  if (!re) return NewErrorValue();
  return NewBoolValue(Contains(*re, args[1].StringView()));
}

Value BuiltinRegexpMember(Evaluator& ev, std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3) return NewErrorValue();
  if (auto early = PatternAndSubject(args[0], args[1], true)) return *early;
  std::string_view options;
  if (!OptionsArg(args, 2, &options)) return NewErrorValue();
  auto re = Compile(ev, args[0].StringView(), options);
  if (!re) return NewErrorValue();
  ListWalker w(&ev, args[1]);
  Value scratch;
  for (int64_t i = 0; i < w.size(); i++) {
    const Value& e = w.at(i, scratch);
    if (e.IsString() && Contains(*re, e.StringView())) return NewBoolValue(true);
  }
  return NewBoolValue(false);
}

Value BuiltinRegexps(Evaluator& ev, std::span<const Value> args) {
  std::shared_ptr<const re2::RE2> re;
  if (auto early = ReplaceArgs(ev, args, &re)) return *early;
  const std::string_view src = args[1].StringView();
  const std::string_view tmpl = args[2].StringView();
  const re2::StringPiece text(src.data(), src.size());
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
  const int n = static_cast<int>(groups.size());
  std::string out;
  size_t lastEnd = 0, pos = 0;
  bool any = false;
  SearchMeter meter(ev, src.size());
  while (pos <= src.size() &&
         re->Match(text, pos, src.size(), re2::RE2::UNANCHORED, groups.data(), n)) {
    meter.AfterSearch();
    auto start = static_cast<size_t>(groups[0].data() - src.data());
    size_t end = start + groups[0].size();
    if (!any) out.reserve(src.size());
    any = true;
    if (TooBig(out.size(), start - lastEnd)) return NewErrorValue();
    out.append(src.substr(lastEnd, start - lastEnd));
    // An empty match right after the previous one would replace the same place twice.
    if ((end > lastEnd || start == 0) && !Expand(out, *re, tmpl, groups)) return NewErrorValue();
    lastEnd = end;
    size_t width = pos < src.size() ? RuneWidth(src.substr(pos)) : 1;
    pos = pos + width > end ? pos + width : end;
  }
  if (!any) return args[1];
  if (TooBig(out.size(), src.size() - lastEnd)) return NewErrorValue();
  out.append(src.substr(lastEnd));
  return NewStringValue(std::move(out));
}

Value BuiltinReplace(Evaluator& ev, std::span<const Value> args) {
  std::shared_ptr<const re2::RE2> re;
  if (auto early = ReplaceArgs(ev, args, &re)) return *early;
  const std::string_view src = args[1].StringView();
  re2::StringPiece m;
  if (!re->Match(re2::StringPiece(src.data(), src.size()), 0, src.size(), re2::RE2::UNANCHORED, &m, 1)) {
    return args[1];
  }
  auto start = static_cast<size_t>(m.data() - src.data());
  std::string_view repl = args[2].StringView();
  if (TooBig(src.size() - m.size() + repl.size())) return NewErrorValue();
  std::string out;
  out.reserve(src.size() - m.size() + repl.size());
  out.append(src.substr(0, start));
  out.append(repl);
  out.append(src.substr(start + m.size()));
  return NewStringValue(std::move(out));
}

Value BuiltinStringListRegexpMember(Evaluator& ev, std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 4) return NewErrorValue();
  if (auto early = PatternAndSubject(args[0], args[1], false)) return *early;
  std::string_view delims, options;
  if (!OptionsArg(args, 2, &delims) || !OptionsArg(args, 3, &options)) return NewErrorValue();
  auto re = Compile(ev, args[0].StringView(), options);
  if (!re) return NewErrorValue();
  bool found = false;
  ForEachStringListItem(args[1].StringView(), delims, [&](std::string_view item) {
    found = !item.empty() && Contains(*re, item);
    return !found;
  });
  return NewBoolValue(found);
}

}  // namespace rovel
