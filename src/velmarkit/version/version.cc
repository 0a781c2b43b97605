/*
 * Works out the program's version, revision and library versions from build-time constants and
 * embedded build information, and formats them as text. GetBuild feeds both sources to readBuild
 * once and keeps the result. A usable build-time value takes precedence, and embedded information
 * fills what is left open. Versions that identify no release are left empty, and the formatters
 * skip empty parts.
 */
#include "velmarkit/version/version.h"

#include "velmarkit/version/build_info.inc"

namespace velmarkit::version {

namespace {

bool unusableModuleVersion(const std::string& v) {
  return v == "(devel)" || v == "v0.0.0-00010101000000-000000000000";
}

// Clang defines __GNUC__ as well, so it has to be tested first.
std::string toolchainVersion() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "";
#endif
}

}  // namespace

std::string Stack::String() const {
  std::string out;
  auto add = [&](const std::string& prefix, const std::string& v) {
    if (v.empty()) return;
    if (!out.empty()) out += ", ";
    out += prefix + v;
  };
  add("velmarkit ", Velmarkit);
  add("rovel ", Rovel);
  add("tolvan ", Tolvan);
  add("", Toolchain);
  return out;
}

std::string Build::BuildID() const {
  std::string out;
  if (!Version.empty() && Version != "(devel)" && Version != "dev") out = Version;
  if (!Revision.empty()) {
    if (!out.empty()) out += "-";
    // substr stops at the end of a shorter revision, so "abc" stays "abc".
    out += Revision.substr(0, 12);
  }
  // Tested before the suffix is added, so a modified build with neither version nor revision is
  // "unknown", not "-dirty".
  if (out.empty()) return "unknown";
  if (Dirty) out += "-dirty";
  return out;
}

Build readBuild(std::string buildVersion, std::string buildRevision, std::string toolchain,
                const std::optional<BuildInfo>& info) {
  Build b;
  b.Version = std::move(buildVersion);
  // "unknown" leaves Revision empty, which lets the embedded vcs.revision fill it below.
  if (buildRevision != "unknown") b.Revision = std::move(buildRevision);
  b.Stack.Toolchain = std::move(toolchain);
  if (!info) return b;
  b.Module = info->Main.Path;
  if ((b.Version.empty() || b.Version == "dev") && info->Main.Version != "(devel)" && !info->Main.Version.empty()) {
    b.Version = info->Main.Version;
  }
  for (const auto& [key, value] : info->Settings) {
    if (key == "vcs.modified") b.Dirty = value == "true";
    if (key == "vcs.revision" && b.Revision.empty()) b.Revision = value;
  }
  bool foundVelmarkit = false;
  if (info->Main.Path == kVelmarkitModule) {
    foundVelmarkit = true;
    if (info->Main.Version != "(devel)") b.Stack.Velmarkit = info->Main.Version;
  }
  for (const ModuleInfo& m : info->Deps) {
    // A replaced module was built from other code, so its listed version would mislead.
    std::string v = m.Replaced || unusableModuleVersion(m.Version) ? "" : m.Version;
    if (m.Path == kTolvanModule) b.Stack.Tolvan = v;
    if (m.Path == kRovelModule) b.Stack.Rovel = v;
    if (m.Path == kVelmarkitModule) {
      b.Stack.Velmarkit = v;
      foundVelmarkit = true;
    }
  }
  // A client library that is present but has no usable version takes the program's: with "(devel)"
  // for the library and v5.0.0 for the program, the stack shows "velmarkit v5.0.0". A library that
  // was not found stays empty.
  if (foundVelmarkit && b.Stack.Velmarkit.empty() && !b.Version.empty() && b.Version != "dev") {
    b.Stack.Velmarkit = b.Version;
  }
  return b;
}

std::optional<BuildInfo> embeddedBuildInfo() {
  BuildInfo info;
  // "(devel)" as the main version means that a build version of "dev" stays "dev".
  info.Main = {kBuildModule, "(devel)", false};
  // The libraries are built from this same source tree.
  for (const char* m : {kVelmarkitModule, kRovelModule, kTolvanModule}) info.Deps.push_back({m, "(devel)", false});
  if (*kBuildRevision != '\0') info.Settings.emplace_back("vcs.revision", kBuildRevision);
  if (*kBuildModified != '\0') info.Settings.emplace_back("vcs.modified", kBuildModified);
  return info;
}

const Build& GetBuild() {
  // The revision is passed as "unknown" so that it comes from the embedded settings.
  static const Build build = readBuild(kBuildVersion, "unknown", toolchainVersion(), embeddedBuildInfo());
  return build;
}

}  // namespace velmarkit::version
