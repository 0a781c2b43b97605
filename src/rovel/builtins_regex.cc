#include "rovel/builtins_regex.h"

#include <re2/re2.h>
#include <time.h>
#include <utf8proc.h>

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

#include "rovel/builtins_case.h"
#include "rovel/builtins_internal.h"
#include "rovel/builtins_strlist.h"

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

// Sharded so that evaluations on many threads, which nearly always hit, rarely
// wait on one another.
class RegexpCache {
 public:
  std::optional<CachedRegexp> Find(std::string_view pattern) {
    Shard& s = ShardOf(pattern);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(pattern);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  void Insert(std::string_view pattern, const CachedRegexp& entry) {
    const int64_t bytes = EntryBytes(pattern, entry);
    if (bytes > kRegexpCacheBytes) return;
    if (added_.load(std::memory_order_relaxed) >= kRegexpCacheLimit ||
        bytes_.load(std::memory_order_relaxed) > kRegexpCacheBytes - bytes) {
      Clear();
    }
    Shard& s = ShardOf(pattern);
    std::unique_lock lock(s.mu);
    if (s.map.try_emplace(std::string(pattern), entry).second) {
      added_.fetch_add(1, std::memory_order_relaxed);
      bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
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
  // Transparent, so that a hit needs no std::string of the pattern.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::shared_mutex mu;  // guards map
    std::unordered_map<std::string, CachedRegexp, KeyHash, std::equal_to<>> map;
  };

  Shard& ShardOf(std::string_view pattern) {
    return shards_[std::hash<std::string_view>{}(pattern) % kShards];
  }

  // Racing inserts on other shards may land before or after; the only effect is a
  // count a little off or a pattern compiled again later.
  void Clear() {
    added_.store(0, std::memory_order_relaxed);
    bytes_.store(0, std::memory_order_relaxed);
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }

  std::array<Shard, kShards> shards_;
  std::atomic<int64_t> added_{0};  // entries added since the last clearing
  std::atomic<int64_t> bytes_{0};  // their EntryBytes
};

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

// The pattern with its options compiled through the cache; null on a compile error.
std::shared_ptr<const re2::RE2> Compile(std::string_view pattern, std::string_view options) {
  thread_local std::string key;  // reused: building the key allocates only when it grows
  key.clear();
  AppendOptionPrefix(key, options);
  std::string_view full = pattern;
  if (!key.empty()) {
    key.append(pattern);
    full = key;
  }
  auto r = compileRegexpCached(full);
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
std::optional<Value> ReplaceArgs(std::span<const Value> args, std::shared_ptr<const re2::RE2>* re) {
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
  *re = Compile(args[0].StringView(), options);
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
  RegexpCache& cache = Cache();
  std::optional<CachedRegexp> hit = cache.Find(pattern);
  if (!hit) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    CachedRegexp entry;
    if (re->ok()) {
      entry.re = std::move(re);
    } else {
      entry.err = base::Error::New("regexp: " + re->error());
    }
    cache.Insert(pattern, entry);
    hit = std::move(entry);
  }
  if (hit->err) return std::unexpected(*hit->err);
  return hit->re;
}

int64_t RegexpCacheSize() { return Cache().Size(); }
int64_t RegexpCacheBytes() { return Cache().Bytes(); }

Value BuiltinRegexp(Evaluator&, std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3) return NewErrorValue();
  if (auto early = PatternAndSubject(args[0], args[1], false)) return *early;
  std::string_view options;
  if (args.size() == 3) {
    if (args[2].IsUndefined()) return NewUndefinedValue();
    if (!args[2].IsString()) return NewErrorValue();
    options = args[2].StringView();
  }
  auto re = Compile(args[0].StringView(), options);
  if (!re) return NewErrorValue();
  return NewBoolValue(Contains(*re, args[1].StringView()));
}

Value BuiltinRegexpMember(Evaluator& ev, std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3) return NewErrorValue();
  if (auto early = PatternAndSubject(args[0], args[1], true)) return *early;
  std::string_view options;
  if (!OptionsArg(args, 2, &options)) return NewErrorValue();
  auto re = Compile(args[0].StringView(), options);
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
  if (auto early = ReplaceArgs(args, &re)) return *early;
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

Value BuiltinReplace(Evaluator&, std::span<const Value> args) {
  std::shared_ptr<const re2::RE2> re;
  if (auto early = ReplaceArgs(args, &re)) return *early;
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

Value BuiltinStringListRegexpMember(Evaluator&, std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 4) return NewErrorValue();
  if (auto early = PatternAndSubject(args[0], args[1], false)) return *early;
  std::string_view delims, options;
  if (!OptionsArg(args, 2, &delims) || !OptionsArg(args, 3, &options)) return NewErrorValue();
  auto re = Compile(args[0].StringView(), options);
  if (!re) return NewErrorValue();
  bool found = false;
  ForEachStringListItem(args[1].StringView(), delims, [&](std::string_view item) {
    found = !item.empty() && Contains(*re, item);
    return !found;
  });
  return NewBoolValue(found);
}

}  // namespace rovel
