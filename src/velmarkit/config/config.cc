/*
 * Loads settings from several layers into one map and answers reads from it. NewWithOptions writes
 * the defaults, the main file, the local files, the local directory and the environment overrides
 * in that order through Set, so a later layer replaces an earlier one. Values are stored raw; Get
 * and Expand resolve macros at read time through ExpandInto and Lookup, so a macro sees the final
 * value of the key it names. The warning sink is the one piece of global mutable state and has its
 * own mutex.
 */
#include "velmarkit/config/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <re2/re2.h>

#include "base/ascii.h"
#include "base/read_file.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velmarkit::config {
namespace {

constexpr std::string_view kStandardFile = "/etc/velmar/velmar_config";
constexpr std::string_view kOverridePrefix = "_VELMAR_";
// Bounds macro expansion so a hostile or mistaken file cannot blow up memory.
constexpr std::size_t kMaxExpandedSize = 1 << 20;
// Self-reference is caught separately, so this bounds long chains of distinct keys.
constexpr std::size_t kMaxExpandDepth = 64;

// ASCII only and independent of the locale. The dot admits scoped keys such as "EAST.MODE".
bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

std::mutex gSinkMu;  // guards gSink
std::function<void(std::string_view)> gSink;

// The sink is copied under the lock and called after it is released, so a sink may itself call
// SetWarningSink without deadlock.
void Warn(std::string_view text) {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(gSinkMu);
    sink = gSink;
  }
  if (sink) {
    sink(text);
    return;
  }
  std::string line(text);
  line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
}

struct Default {
  const char* key;
  const char* value;
};

// Macros here stay unexpanded until read. TRUST_DOMAIN goes through UID_DOMAIN to FULL_HOSTNAME,
// so a file that sets just UID_DOMAIN changes TRUST_DOMAIN too.
constexpr Default kDefaults[] = {
    {"SEC_DEFAULT_AUTHENTICATION_METHODS", "FS,TOKEN"},
    {"FS_ROOT_TO_VELMAR", "true"},
    {"SEC_TOKEN_SYSTEM_DIRECTORY", "$(ETC)/tokens.d"},
    {"SEC_PASSWORD_DIRECTORY", "$(ETC)/passwords.d"},
    {"SEC_TOKEN_POOL_SIGNING_KEY_FILE", "$(SEC_PASSWORD_FILE)"},
    {"AUTH_SSL_SERVER_USE_DEFAULT_CAS", "true"},
    {"AUTH_SSL_CLIENT_USE_DEFAULT_CAS", "true"},
    {"TRUST_DOMAIN", "$(UID_DOMAIN)"},
    {"UID_DOMAIN", "$(FULL_HOSTNAME)"},
    {"SPOOL", "$(LOCAL_DIR)/spool"},
    {"CERTIFICATE_MAPFILE_ASSUME_HASH_KEYS", "false"},
    {"SEC_SCITOKENS_ALLOW_FOREIGN_TOKEN_TYPES", "true"},
    {"SEC_SCITOKENS_FOREIGN_TOKEN_ISSUERS", "https://tokens.example.org"},
    {"LOCAL_CONFIG_DIR_EXCLUDE_REGEXP",
     R"(^((\..*)|(#.*)|(.*\.pl)|(.*\.py)|(.*\.sh)|(.*~)|(.*\.rpmsave)|(.*\.rpmnew)|(.*\.dpkg-old)|(.*\.dpkg-dist)|(.*\.cfsaved))$)"},
};

base::Result<std::string> ReadFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(base::Error::Wrap("config: read " + path, text.error()));
  return text;
}

}  // namespace

void SetWarningSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(gSinkMu);
  gSink = std::move(sink);
}

// Upper-casing on every write is what makes lookups ignore case; Raw compares exactly.
void Config::Set(std::string_view key, std::string value) { values_[base::AsciiUpper(key)] = std::move(value); }

// The key must already be upper-cased. The pointer refers into the map, so a later Set of the same
// key changes what it shows.
const std::string* Config::Raw(std::string_view upperKey) const {
  auto it = values_.find(upperKey);
  return it == values_.end() ? nullptr : &it->second;
}

// With LocalName "east" and Subsystem "VELMARDB", "log" is tried as EAST.LOG, VELMARDB.LOG and
// then LOG. Macros resolve through here as well, so they follow the same precedence.
const std::string* Config::Lookup(std::string_view key) const {
  std::string upper = base::AsciiUpper(key);
  for (const std::string* prefix : {&options_.LocalName, &options_.Subsystem}) {
    if (prefix->empty()) continue;
    if (const std::string* v = Raw(base::AsciiUpper(*prefix) + "." + upper)) return v;
  }
  return Raw(upper);
}

// Appends the expansion of text to out, recursing into the raw value of each macro. The stack
// holds the upper-cased names now being expanded. On failure out is left partly written and the
// stack is not unwound, so callers must discard both.
base::Status Config::ExpandInto(std::string_view text, std::string& out, std::vector<std::string>& stack) const {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find("$(", pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    std::size_t end = text.find(')', start + 2);
    // For "$(ROOT)/log", start is 0 and end is 6, so the name is the 4 characters from index 2.
    std::string_view name = end == std::string_view::npos ? std::string_view{} : text.substr(start + 2, end - start - 2);
    const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), IsKeyChar);
    if (!valid) {  // not a macro: keep the text as written
      out.append(text.substr(pos, start + 2 - pos));
      // Skips just the "$(", so a real macro further on is still found: "$(a $(ROOT)" keeps "$(a "
      // and expands ROOT.
      pos = start + 2;
      continue;
    }
    out.append(text.substr(pos, start - pos));
    std::string upper = base::AsciiUpper(name);
    if (std::find(stack.begin(), stack.end(), upper) != stack.end())
      return std::unexpected(base::Errorf("config: macro $({}) refers to itself", name));
    if (stack.size() >= kMaxExpandDepth)
      return std::unexpected(base::Errorf("config: macros nested deeper than {} at $({})", kMaxExpandDepth, name));
    // An unset macro expands to nothing and is not an error.
    if (const std::string* v = Lookup(name)) {
      stack.push_back(std::move(upper));
      VELMAR_TRY(ExpandInto(*v, out, stack));
      stack.pop_back();
    }
    // All levels append to the same out, so checking after each macro stops values that multiply
    // through nesting before the whole text is built.
    if (out.size() > kMaxExpandedSize)
      return std::unexpected(base::Errorf("config: expansion of $({}) exceeds {} bytes", name, kMaxExpandedSize));
    pos = end + 1;
  }
  if (out.size() > kMaxExpandedSize)
    return std::unexpected(base::Errorf("config: expansion exceeds {} bytes", kMaxExpandedSize));
  return {};
}

base::Result<std::string> Config::Expand(std::string_view text) const {
  std::string out;
  std::vector<std::string> stack;
  VELMAR_TRY(ExpandInto(text, out, stack));
  return out;
}

std::optional<std::string> Config::Get(std::string_view key) const {
  key = base::TrimSpace(key);
  // "$(LOG)" has 6 characters, so the 3 from index 2 give "LOG".
  if (key.size() > 3 && key.starts_with("$(") && key.ends_with(")")) key = key.substr(2, key.size() - 3);
  const std::string* raw = Lookup(key);
  if (raw == nullptr) return std::nullopt;
  std::string out;
  // Seeding the stack with the key catches a direct self-reference at the first level. Names are
  // held without scope, so under Subsystem VELMARDB the value "$(LOG)/x" for VELMARDB.LOG also
  // counts as one.
  std::vector<std::string> stack{base::AsciiUpper(key)};
  if (!ExpandInto(*raw, out, stack)) return *raw;
  return out;
}

std::vector<std::string> Config::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& [key, value] : values_) keys.push_back(key);
  return keys;
}

// A key that is set but empty is not a boolean either: it warns and gives def.
bool Config::GetBool(std::string_view key, bool def) const {
  std::optional<std::string> v = Get(key);
  if (!v) return def;
  std::string word = base::AsciiLower(base::TrimSpace(*v));
  if (word == "true" || word == "yes" || word == "1" || word == "t") return true;
  if (word == "false" || word == "no" || word == "0" || word == "f") return false;
  Warn("config: not a valid boolean; set it to True or False");
  return def;
}

base::Status Config::ParseText(std::string_view text, std::string_view name) {
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One logical line: physical lines joined where they end in a backslash.
    std::string logical;
    std::size_t firstLine = lineNo + 1;
    for (;;) {
      std::size_t nl = text.find('\n', pos);
      std::string_view phys = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      ++lineNo;
      // The carriage return goes first, so that a backslash before CRLF still continues the line.
      if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);
      // A backslash with no text after its line has nothing to join and stays in the value.
      if (!phys.empty() && phys.back() == '\\' && pos < text.size()) {
        logical.append(phys.substr(0, phys.size() - 1));
        continue;
      }
      logical.append(phys);
      break;
    }
    std::string_view line = base::TrimSpace(logical);
    // Tested after joining, so a comment that ends in a backslash takes the next line with it.
    if (line.empty() || line.front() == '#') continue;
    // The first '=' separates, so a value may itself contain '='.
    std::size_t eq = line.find('=');
    std::string_view key = eq == std::string_view::npos ? std::string_view{} : base::TrimSpace(line.substr(0, eq));
    // Settings from earlier lines remain in the map when a later line fails.
    if (key.empty() || !std::all_of(key.begin(), key.end(), IsKeyChar))
      return std::unexpected(base::Errorf("config: {}:{}: expected KEY = value", name, firstLine));
    Set(key, std::string(base::TrimSpace(line.substr(eq + 1))));
  }
  return {};
}

base::Result<Config> NewWithOptions(ConfigOptions options) {
  Config cfg;
  cfg.options_ = std::move(options);
  if (!cfg.options_.SkipDefaults) {
    for (const Default& d : kDefaults) cfg.Set(d.key, d.value);
    char host[256] = {};
    // Set before any file is read, so a file can replace it. If the call fails the key stays
    // unset. The buffer's last byte is held back so that a truncated name is still terminated.
    if (::gethostname(host, sizeof host - 1) == 0) cfg.Set("FULL_HOSTNAME", host);
  }

  auto load = [&cfg](const std::string& path) -> base::Status {
    VELMAR_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
    return cfg.ParseText(text, path);
  };

  std::string main = cfg.options_.ConfigFile;
  if (main.empty()) {
    if (const char* env = std::getenv("VELMAR_CONFIG"); env != nullptr && *env != '\0') main = env;
  }
  if (!main.empty()) {
    VELMAR_TRY(load(main));
  } else {
    struct stat st{};
    // Unlike a named file, the standard one may be absent; it is loaded only if stat finds it.
    if (::stat(std::string(kStandardFile).c_str(), &st) == 0) VELMAR_TRY(load(std::string(kStandardFile)));
  }

  if (!cfg.options_.NoLocalAccess) {
    // The list is fixed before its files load, so a local file cannot extend it. LOCAL_CONFIG_DIR
    // is read afterwards, so a local file can set that.
    if (auto files = cfg.Get("LOCAL_CONFIG_FILE")) {
      for (const std::string& f : SplitConfigList(*files)) VELMAR_TRY(load(f));
    }
    if (auto dirs = cfg.Get("LOCAL_CONFIG_DIR")) {
      std::string pattern = cfg.Get("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP").value_or("");
      std::unique_ptr<RE2> exclude;
      if (!pattern.empty()) {
        exclude = std::make_unique<RE2>(pattern, RE2::Quiet);
        if (!exclude->ok())
          return std::unexpected(base::Errorf("config: LOCAL_CONFIG_DIR_EXCLUDE_REGEXP: {}", exclude->error()));
      }
      for (const std::string& dir : SplitConfigList(*dirs)) {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) continue;  // an absent local directory adds nothing
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n == "." || n == "..") continue;
          // The whole name must match: "30-c.rpmnew" is skipped, "10-a" is kept. An empty pattern
          // turns the filter off.
          if (exclude && RE2::FullMatch(n, *exclude)) continue;
          names.push_back(std::move(n));
        }
        ::closedir(d);
        // readdir promises no order, and the last write wins, so sorting makes the result
        // repeatable. The order is by bytes: "10-x" loads before "9-x".
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
          std::string path = dir + "/" + n;
          struct stat st{};
          // stat follows symbolic links, so a link to a regular file is loaded, while
          // subdirectories and dangling links are skipped.
          if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
          VELMAR_TRY(load(path));
        }
      }
    }
  }

  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    if (!kv.starts_with(kOverridePrefix)) continue;
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // In "_VELMAR_LOG=/tmp" the prefix is 8 long and '=' is at 11, which leaves the 3 characters
    // "LOG".
    std::string_view key = kv.substr(kOverridePrefix.size(), eq - kOverridePrefix.size());
    // A malformed name is ignored here, whereas in a file it is an error. The value is taken
    // untrimmed.
    if (key.empty() || !std::all_of(key.begin(), key.end(), IsKeyChar)) continue;
    cfg.Set(key, std::string(kv.substr(eq + 1)));
  }
  return cfg;
}

base::Result<Config> New() { return NewWithOptions(ConfigOptions{}); }

std::vector<std::string> SplitConfigList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace velmarkit::config
