// The build description of the program: its module, version, source revision
// and whether it was built from a modified working copy, and the versions of
// the client library, the record-language library, the Tolvan library and the
// toolchain. The revision and modified flag are captured when the build is
// configured (from git, when the source is a git checkout). Computed once and
// shared; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmarkit::version {

// Module paths of the libraries as the build information names them.
inline constexpr const char* kVelmarkitModule = "velmarkit";
inline constexpr const char* kRovelModule = "rovel";
inline constexpr const char* kTolvanModule = "tolvan";

struct Stack {
  std::string Velmarkit;
  std::string Rovel;
  std::string Tolvan;
  std::string Toolchain;
  // "velmarkit V, rovel V, tolvan V, <toolchain>", leaving out empty parts.
  [[nodiscard]] std::string String() const;
};

struct Build {
  std::string Module;
  std::string Version;
  std::string Revision;
  bool Dirty = false;
  ::velmarkit::version::Stack Stack;
  // The version (unless empty, "(devel)" or "dev") and the revision's first 12
  // characters joined by "-", then "-dirty" when Dirty; "unknown" for neither.
  [[nodiscard]] std::string BuildID() const;
};

// What the build embedded about itself.
struct ModuleInfo {
  std::string Path;
  std::string Version;
  bool Replaced = false;
  // The module that stands in for this one, when Replaced.
  std::string ReplacePath = {};
  std::string ReplaceVersion = {};
};
struct BuildInfo {
  ModuleInfo Main;
  std::vector<ModuleInfo> Deps;
  std::vector<std::pair<std::string, std::string>> Settings;  // "vcs.revision", "vcs.modified", ...
};

// The build description from the build-time version and revision, the
// toolchain text and the embedded information (nullopt: none available).
[[nodiscard]] Build readBuild(std::string buildVersion, std::string buildRevision, std::string toolchain,
                              const std::optional<BuildInfo>& info);
// This program's embedded information.
[[nodiscard]] std::optional<BuildInfo> embeddedBuildInfo();
// This program's build, computed on first use.
[[nodiscard]] const Build& GetBuild();

}  // namespace velmarkit::version
