/*
 * Turns the words of the command line into one Flags record in a single pass from left to right,
 * and picks the statement for a one-shot run. Each word is tried as a numeric flag, then against
 * the value flags, then against the switches; what is left is either an error or a positional
 * word. Every failure goes through usageError, so a caller can tell it by ErrUsage.
 */
#include "cmd/velmardb-cli/flags.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"

namespace cli {
namespace {

// A value flag: which text field of Flags takes the next word.
struct ValueFlag {
  std::string_view spelling;
  std::string Flags::*field;
};

// A switch: which boolean it sets.
struct SwitchFlag {
  std::string_view spelling;
  bool Flags::*field;
};

// Spellings are compared whole, so each accepted form needs its own entry: -e pairs with
// --execute, and neither --e nor -execute is known. Entries may share a field, as -o and -out do,
// and the later one on the command line wins.
constexpr ValueFlag kValueFlags[] = {
    {"-addr", &Flags::addr},         {"--addr", &Flags::addr},
    {"-pool", &Flags::pool},         {"--pool", &Flags::pool},
    {"-name", &Flags::name},         {"--name", &Flags::name},
    {"-e", &Flags::stmt},            {"--execute", &Flags::stmt},
    {"-format", &Flags::format},     {"--format", &Flags::format},
    {"-dialect", &Flags::dialect},   {"--dialect", &Flags::dialect},
    {"-key-attr", &Flags::keyAttr},  {"--key-attr", &Flags::keyAttr},
    {"-table", &Flags::loadTable},   {"--table", &Flags::loadTable},
    {"-key", &Flags::loadKey},       {"--key", &Flags::loadKey},
    {"-dir", &Flags::fsckDir},       {"--dir", &Flags::fsckDir},
    {"-o", &Flags::arrowOut},        {"--o", &Flags::arrowOut},
    {"-out", &Flags::arrowOut},      {"--out", &Flags::arrowOut},
    {"-where", &Flags::arrowWhere},  {"--where", &Flags::arrowWhere},
};

// A switch can only set its field to true; no spelling turns one off again.
constexpr SwitchFlag kSwitchFlags[] = {
    {"-consistent", &Flags::consistent}, {"--consistent", &Flags::consistent},
    {"-debug", &Flags::debug},           {"--debug", &Flags::debug},
    {"-h", &Flags::help},                {"-help", &Flags::help},
    {"--help", &Flags::help},            {"-version", &Flags::version},
    {"--version", &Flags::version},      {"-auto", &Flags::loadAuto},
    {"--auto", &Flags::loadAuto},
};

// A decimal integer with an optional sign, the whole text; false otherwise.
bool parseDecimal(std::string_view s, int64_t* out) {
  // from_chars takes a leading minus but no plus, so one plus is dropped by hand: "+3" gives 3.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both tests are needed: the error code catches text without digits and values beyond 64 bits,
  // while the end pointer catches "12abc", where from_chars succeeds with 12 and stops at the a.
  // On failure *out is left as it was.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// A word the user meant as a flag: dashes and then a letter. A lone
// dash and negative numbers ("-1", "-.5") stay words of a statement.
bool looksLikeFlag(std::string_view w) {
  if (!w.starts_with('-')) return false;
  while (w.starts_with('-')) w.remove_prefix(1);
  // With all dashes gone, "---addr" counts as a flag too, and "-1" leaves a digit, which does not.
  // For a lone dash nothing remains, and the 0 used instead falls in neither letter range.
  const char c = w.empty() ? 0 : w.front();
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Used only to word the error for a flag written with an equals sign; it takes no part in matching
// flags.
bool isFlag(std::string_view w) {
  if (w == "-limit" || w == "--limit" || w == "-connect-timeout" || w == "--connect-timeout") return true;
  for (const auto& vf : kValueFlags)
    if (w == vf.spelling) return true;
  for (const auto& sf : kSwitchFlags)
    if (w == sf.spelling) return true;
  return false;
}

// The message is what the user reads; ErrUsage travels as a cause, so callers test for it with
// base::Is and need not compare text.
std::unexpected<base::Error> usageError(std::string message) {
  return std::unexpected(base::Error::WithCauses(std::move(message), {ErrUsage}));
}

}  // namespace

base::Result<Flags> parseFlags(const std::vector<std::string>& words) {
  Flags f;
  bool inFunction = false;  // past the subcommand word "function"
  const size_t n = words.size();
  for (size_t i = 0; i < n; i++) {
    const std::string& w = words[i];
    const bool hasValue = i + 1 < n;
    if (w == "-limit" || w == "--limit" || w == "-chunk" || w == "--chunk") {
      if (!hasValue) return usageError(fmt::format("flag {} needs a value", w));
      int64_t v = 0;
      // Selects the target field, the unit in the message and whether zero is allowed: "-limit 0"
      // is accepted and means no limit, "-chunk 0" is refused.
      const bool limit = w.ends_with("limit");
      if (!parseDecimal(words[i + 1], &v) || v < 0 || (!limit && v == 0))
        return usageError(fmt::format("flag {} wants a whole number of {}, not {}", w, limit ? "rows" : "records",
                                      base::Quote(words[i + 1])));
      (limit ? f.arrowLimit : f.loadChunk) = v;
      i++;
      continue;
    }
    if (w == "-connect-timeout" || w == "--connect-timeout") {
      if (!hasValue) return usageError(fmt::format("flag {} needs a value", w));
      const std::string& t = words[i + 1];
      double secs = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
      // from_chars also reads "nan" as a number. The range is therefore written as a negated
      // condition: every comparison with NaN is false, so NaN is refused, which testing for secs <
      // 0.1 or secs > 3600 would not do.
      if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !(secs >= 0.1 && secs <= 3600))
        return usageError(
            fmt::format("flag {} wants a number of seconds from 0.1 to 3600, not {}", w, base::Quote(t)));
      // The range test above keeps this cast well inside int64_t; 0.5 becomes 500, and any
      // fraction of a millisecond is cut off.
      f.connectTimeoutMs = static_cast<int64_t>(secs * 1000);
      i++;
      continue;
    }
    bool matched = false;
    for (const auto& vf : kValueFlags) {
      if (w != vf.spelling) continue;
      matched = true;
      if (!hasValue) return usageError(fmt::format("flag {} needs a value", w));
      // Advancing i consumes the value, so it is never examined as a flag itself: "-e -version"
      // stores "-version" as the statement.
      f.*vf.field = words[++i];
      break;
    }
    if (matched) continue;
    for (const auto& sf : kSwitchFlags) {
      if (w != sf.spelling) continue;
      matched = true;
      f.*sf.field = true;
      break;
    }
    if (matched) continue;
    // Reached only when no known flag matched. That is why -addr still works after "function",
    // while an unknown -file there falls through to the positional words.
    if (looksLikeFlag(w) && !inFunction) {
      // The split is at the first equals sign: "--format=json" gives the known flag "--format" and
      // the value "json", and the error shows the form to write instead.
      if (const size_t eq = w.find('='); eq != std::string::npos && isFlag(w.substr(0, eq)))
        return usageError(fmt::format("unknown flag {}: write {} {}", w, w.substr(0, eq), w.substr(eq + 1)));
      return usageError(fmt::format("unknown flag {}", w));
    }
    // Only the first positional word can be the subcommand, so "load function" does not relax the
    // check for unknown flags.
    if (f.args.empty() && w == "function") inFunction = true;
    f.args.push_back(w);
  }
  // Checked after the loop because -e may stand before or after the other words. A blank -e does
  // not count as a statement and leaves the words in charge.
  if (!base::TrimSpace(f.stmt).empty() && !f.args.empty())
    return usageError(fmt::format("-e runs one statement, but more words follow: {} (quote the whole statement)",
                                  base::Quote(f.args.front())));
  return f;
}

std::string oneShotStatements(const Flags& f) {
  if (!base::TrimSpace(f.stmt).empty()) return f.stmt;
  std::string joined;
  // Empty words are kept, so "a", "" and "b" join to "a  b" with two blanks.
  for (size_t i = 0; i < f.args.size(); i++) {
    if (i > 0) joined += ' ';
    joined += f.args[i];
  }
  return joined;
}

}  // namespace cli
