// The Velmar configuration: KEY = value settings read from the configuration
// file chain (the built-in defaults, the main file, the local file and the
// local directory) with `_VELMAR_<KEY>` environment overrides on top. Keys
// compare without regard to case; values expand their $(KEY) macros when they
// are read. A Config is immutable after loading and safe to share between
// threads.
//
// Where the main file comes from: ConfigOptions::ConfigFile, else the
// VELMAR_CONFIG environment variable (a named file that cannot be read is an
// error), else "/etc/velmar/velmar_config" when it exists. No file at all is a
// valid configuration of defaults only.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmarkit::config {

struct ConfigOptions {
  std::string LocalName;  // keys "<LocalName>.KEY" win over "KEY"
  std::string Subsystem;  // keys "<Subsystem>.KEY" win over "KEY"
  bool VelmarCompat = false;
  bool NoLocalAccess = false;  // skip LOCAL_CONFIG_FILE and LOCAL_CONFIG_DIR
  bool NoInclude = false;
  bool SkipDefaults = false;  // start without the built-in defaults
  std::string ConfigFile;     // the main file, in place of the usual search
};

// The small read interface the policy and privilege settings take.
class ConfigGetter {
 public:
  virtual ~ConfigGetter() = default;
  // The key's value and whether it is set (nullopt when unset).
  [[nodiscard]] virtual std::optional<std::string> Get(std::string_view key) const = 0;
};

// A getter over a fixed table of exact keys, for policies built from a list
// (table owners answer only ALLOW_WRITE) and for tests.
class MapGetter final : public ConfigGetter {
 public:
  MapGetter() = default;
  explicit MapGetter(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}
  MapGetter(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  [[nodiscard]] std::optional<std::string> Get(std::string_view key) const override {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

class Config : public ConfigGetter {
 public:
  Config() = default;

  // The value of key with its macros expanded (unexpanded when expansion
  // fails, for example on a macro that refers to itself); nullopt when unset.
  // key may be written "$(KEY)". "<LocalName>.KEY" and then "<Subsystem>.KEY"
  // take precedence over KEY.
  [[nodiscard]] std::optional<std::string> Get(std::string_view key) const override;

  // The key's boolean (true, yes, 1, t / false, no, 0, f in any case); unset
  // gives def; anything else is reported through the warning sink and gives def.
  [[nodiscard]] bool GetBool(std::string_view key, bool def) const;

  // Expands the $(KEY) macros of text; fails on a macro that refers to itself
  // or a result beyond the size limit.
  [[nodiscard]] base::Result<std::string> Expand(std::string_view text) const;

  [[nodiscard]] const ConfigOptions& Options() const { return options_; }

  // Every key this configuration defines, upper-cased and in sorted order, as
  // written: a key scoped as "<Name>.KEY" is listed with its scope.
  [[nodiscard]] std::vector<std::string> Keys() const;

  // Sets key (as read from a file or override); the last write wins.
  void Set(std::string_view key, std::string value);

  // Parses KEY = value text into this configuration; name is used in errors.
  [[nodiscard]] base::Status ParseText(std::string_view text, std::string_view name);

 private:
  friend base::Result<Config> NewWithOptions(ConfigOptions options);
  [[nodiscard]] const std::string* Raw(std::string_view upperKey) const;
  [[nodiscard]] const std::string* Lookup(std::string_view key) const;
  [[nodiscard]] base::Status ExpandInto(std::string_view text, std::string& out,
                                        std::vector<std::string>& stack) const;

  ConfigOptions options_;
  std::map<std::string, std::string, std::less<>> values_;  // upper-cased key -> raw value
};

// Loads the defaults and the files that the options, the environment and the
// standard location name, then the `_VELMAR_<KEY>` overrides.
[[nodiscard]] base::Result<Config> NewWithOptions(ConfigOptions options);
// NewWithOptions with default options.
[[nodiscard]] base::Result<Config> New();

// Replaces commas by blanks and splits at white space, dropping empty items.
[[nodiscard]] std::vector<std::string> SplitConfigList(std::string_view text);

// Where configuration warnings go (an unparseable boolean). Standard error
// until the daemon log installs itself; pass nullptr to restore that.
void SetWarningSink(std::function<void(std::string_view)> sink);

}  // namespace velmarkit::config
