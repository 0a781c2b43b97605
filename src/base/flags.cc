/*
 * Parses command-line flags into variables owned by the caller. Each definition stores the default
 * in its target and records a typeless pointer with a kind, which later tells set how to convert
 * the text and what to write. Parse walks the arguments up to the first non-flag, keeps the
 * remainder in rest_, and marks errors other than a help request with ErrUsage. Usage prints the
 * same records as help text.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/format.h"

namespace base {

void FlagSet::add(Flag f) {
  // A program that defines a flag twice is wrong; the later one would be dead.
  if (find(f.name) != nullptr) std::abort();
  flags_.push_back(std::move(f));
}

// The target gets its default at once, so it is usable even if Parse is never called. Only its
// address is kept, so it must outlive every later Parse.
void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  add(Flag{std::move(name), std::move(usage), std::move(def), Kind::kString, target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  add(Flag{std::move(name), std::move(usage), def ? "true" : "false", Kind::kBool, target});
}

void FlagSet::Int64(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  add(Flag{std::move(name), std::move(usage), std::to_string(def), Kind::kInt64, target});
}

void FlagSet::Int(int* target, std::string name, int def, std::string usage) {
  *target = def;
  add(Flag{std::move(name), std::move(usage), std::to_string(def), Kind::kInt, target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

template <class T>
bool parseInt(std::string_view v, T& out) {
  // from_chars takes a leading minus but no plus, so "+5" needs the sign removed.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // The whole text must be consumed: "12x" stops at the x and is refused, as are empty text, a
  // lone "+" and numbers out of range for T.
  return ec == std::errc() && p == v.data() + v.size() && !v.empty();
}

}  // namespace

// Writes the target only after the value has been converted, so a bad value leaves the earlier one
// in place.
Status FlagSet::set(const Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return {};
    case Kind::kBool: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
        *static_cast<bool*>(f.target) = true;
        return {};
      }
      if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
        *static_cast<bool*>(f.target) = false;
        return {};
      }
      return std::unexpected(Errorf("invalid boolean value {} for -{}", Quote(value), f.name));
    }
    case Kind::kInt64: {
      std::int64_t n = 0;
      if (!parseInt(value, n)) return std::unexpected(Errorf("invalid value {} for flag -{}", Quote(value), f.name));
      *static_cast<std::int64_t*>(f.target) = n;
      return {};
    }
    case Kind::kInt: {
      // Parsing straight into an int makes a value too large for it an error; going through a
      // wider type would need a separate range check.
      int n = 0;
      if (!parseInt(value, n)) return std::unexpected(Errorf("invalid value {} for flag -{}", Quote(value), f.name));
      *static_cast<int*>(f.target) = n;
      return {};
    }
  }
  return {};
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  auto st = parse(args);
  if (st || Is(st.error(), ErrHelp)) return st;
  // The text stays the same, but the new error has ErrUsage as its only cause. ErrHelp is returned
  // as it is, so callers can tell a help request from a mistake.
  return std::unexpected(Error::WithCauses(st.error().message(), {ErrUsage}));
}

bool IsHelpArg(std::string_view arg) { return arg == "-h" || arg == "-help" || arg == "--help" || arg == "--h"; }

Status FlagSet::parse(const std::vector<std::string>& args) {
  // Cleared first, so a failed parse leaves no remainder from an earlier one. Flags already set
  // before the failure keep their new values.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    std::string_view a = args[i];
    // A lone "-", an empty argument or a plain word ends the flags and stays in the remainder.
    if (a.size() < 2 || a[0] != '-') break;
    std::string_view body = a.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {  // "--" ends the flags
        i++;
        break;
      }
    }
    // One or two dashes are gone by now, so this refuses forms such as "---x" and "-=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return std::unexpected(Errorf("bad flag syntax: {}", a));
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first equals sign: "-a=b=c" gives a the value "b=c", and "-a=" gives an empty
    // value, which is not the same as giving none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    // Defined flags are looked up first, so a program may define its own h or help.
    const Flag* f = find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") return std::unexpected(ErrHelp);
      return std::unexpected(Errorf("flag provided but not defined: -{}", name));
    }
    if (f->kind == Kind::kBool) {
      // A boolean never takes the next argument: in "-v false", v becomes true and "false" ends
      // the flags.
      VELMAR_TRY(set(*f, hasValue ? value : std::string_view("true")));
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return std::unexpected(Errorf("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-name -x" sets name to "-x";
      // advancing i keeps it from being read as a flag.
      value = args[++i];
    }
    VELMAR_TRY(set(*f, value));
  }
  // i is the first argument not consumed; after "--" it was already moved past the marker.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  // Sorting pointers gives output by name without copying the flags or changing their order of
  // definition.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string_view type;
    switch (f->kind) {
      case Kind::kString: type = " string"; break;
      case Kind::kBool: type = ""; break;
      case Kind::kInt64: type = " int"; break;
      case Kind::kInt: type = " int"; break;
    }
    out += fmt::format("  -{}{}\n    \t{}", f->name, type, f->usage);
    // Defaults that read as empty, false or zero are left out of the text.
    bool zero = f->defText.empty() || f->defText == "false" || f->defText == "0";
    if (!zero) {
      out += f->kind == Kind::kString ? fmt::format(" (default {})", Quote(f->defText))
                                      : fmt::format(" (default {})", f->defText);
    }
    out += '\n';
  }
  return out;
}

}  // namespace base
