// The .version report, read from the build information the program embeds
// (velmarkit/version: module, source revision, modified flag, dependencies).
#include <ostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "repl/shell/shell_session.h"

namespace repl {

namespace {

namespace version = velmarkit::version;

void line(std::ostream& w, std::string_view label, std::string_view value) {
  fmt::print(w, "  {:<15} {}\n", label, value);
}

// Finds the first setting whose key equals key exactly. The pointer refers into info, so info must
// outlive its use; nullptr means that the key is absent, which differs from a key with an empty
// value.
const std::string* setting(const version::BuildInfo& info, std::string_view key) {
  for (const auto& [k, v] : info.Settings)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

void writeVersion(std::ostream& w, const version::BuildInfo& info, bool present) {
  // Taken from GetBuild and not from info, so the toolchain can be named even when present is
  // false.
  const std::string& toolchain = version::GetBuild().Stack.Toolchain;
  fmt::print(w, "velmardb {}\n", release.empty() ? std::string("dev") : release);
  if (!present) {
    line(w, "toolchain", toolchain);
    line(w, "build info", "none embedded in this program");
    return;
  }
  const std::string& v = info.Main.Version;
  if (v.empty() || v == "(devel)") {
    line(w, "module", info.Main.Path);
  } else {
    fmt::print(w, "  {:<15} {} {}\n", "module", info.Main.Path, v);
  }
  if (const std::string* rev = setting(info, "vcs.revision"); rev != nullptr && !rev->empty()) {
    // A revision shorter than 12 characters is kept whole, as substr stops at the end.
    std::string text = rev->substr(0, 12);
    if (const std::string* mod = setting(info, "vcs.modified"); mod != nullptr && *mod == "true") text += " (dirty)";
    line(w, "revision", text);
  }
  // This list, not the order of info.Deps, fixes the order of the lines. The first entry with a
  // matching path is the one printed, and a module without an entry gets no line.
  for (const char* name : {version::kVelmarkitModule, version::kRovelModule, version::kTolvanModule}) {
    for (const version::ModuleInfo& dep : info.Deps) {
      if (dep.Path != name) continue;
      std::string text = dep.Version;
      if (dep.Replaced) {
        const std::string& rv = dep.ReplaceVersion;
        // A replacement with a version of its own shows that version; an empty or "(devel)" one
        // shows the path that stands in.
        text = rv.empty() || rv == "(devel)" ? "(replaced by " + dep.ReplacePath + ")" : rv;
      }
      line(w, name, text);
      break;
    }
  }
  line(w, "toolchain", toolchain);
  fmt::print(w, "  {:<15} {}/{}\n", "platform", "linux", "amd64");
}

void runVersion(std::ostream& w) {
  auto info = version::embeddedBuildInfo();
  writeVersion(w, info.value_or(version::BuildInfo{}), info.has_value());
}

}  // namespace repl
