#include "cmd/velmardb-cli/flags.h"

#include <charconv>
#include <string_view>

#include "base/ascii.h"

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
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

Flags parseFlags(const std::vector<std::string>& words) {
  Flags f;
  const size_t n = words.size();
  for (size_t i = 0; i < n; i++) {
    const std::string& w = words[i];
    const bool hasValue = i + 1 < n;
    if (w == "-limit" || w == "--limit" || w == "-chunk" || w == "--chunk") {
      // A value that does not parse is still consumed; it leaves the number as it was.
      if (hasValue) {
        int64_t v = 0;
        if (parseDecimal(words[i + 1], &v)) (w.ends_with("limit") ? f.arrowLimit : f.loadChunk) = v;
        i++;
      }
      continue;
    }
    bool matched = false;
    for (const auto& vf : kValueFlags) {
      if (w != vf.spelling) continue;
      matched = true;
      if (hasValue) f.*vf.field = words[++i];
      break;
    }
    if (matched) continue;
    for (const auto& sf : kSwitchFlags) {
      if (w != sf.spelling) continue;
      matched = true;
      f.*sf.field = true;
      break;
    }
    if (!matched) f.args.push_back(w);
  }
  return f;
}

std::string oneShotStatements(const Flags& f) {
  if (!base::TrimSpace(f.stmt).empty()) return f.stmt;
  std::string joined;
  for (size_t i = 0; i < f.args.size(); i++) {
    if (i > 0) joined += ' ';
    joined += f.args[i];
  }
  return joined;
}

}  // namespace cli
