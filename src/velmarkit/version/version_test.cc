/*
 * Checks how readBuild weighs build-time values against embedded information, and the texts made
 * from the result. Two tables feed it invented build information, one comparing the fields and the
 * build ID, the other the library stack. The last test looks at the build of the test program
 * itself, so its expectations also depend on how that program was configured.
 */
#include "velmarkit/version/version.h"

#include <gtest/gtest.h>

namespace velmarkit::version {
namespace {

TEST(Version, BuildIdentifiers) {
  // The build-time version, revision and info are the inputs; the fields from module on are
  // expected results. In the modified release, "unknown" gives way to the embedded
  // fedcba9876543210, which is cut to 12 characters between v1.2.3 and "-dirty". Where the
  // modified flag reads "TRUE", dirty stays false because only the exact text "true" counts.
  struct Case {
    std::string what;
    std::string buildVersion, buildRevision;
    std::optional<BuildInfo> info;
    std::string module, version, revision;
    bool dirty;
    std::string id;
  } cases[] = {
      {"no build information", "dev", "unknown", std::nullopt, "", "dev", "", false, "unknown"},
      {"no build information, revision set at build time", "dev", "0123456789abcdef", std::nullopt, "", "dev",
       "0123456789abcdef", false, "0123456789ab"},
      {"release from a modified copy", "v1.2.3", "unknown",
       BuildInfo{{"velmardb", "(devel)", false}, {}, {{"vcs.revision", "fedcba9876543210"}, {"vcs.modified", "true"}}},
       "velmardb", "v1.2.3", "fedcba9876543210", true, "v1.2.3-fedcba987654-dirty"},
      {"dev stays dev beside a (devel) main module", "dev", "unknown",
       BuildInfo{{"velmardb", "(devel)", false}, {}, {{"vcs.revision", "abc"}, {"vcs.modified", "false"}}}, "velmardb",
       "dev", "abc", false, "abc"},
      {"main module version replaces dev", "dev", "unknown", BuildInfo{{"velmardb", "v2.0.0", false}, {}, {}},
       "velmardb", "v2.0.0", "", false, "v2.0.0"},
      {"build-time revision wins over the embedded one", "", "1111111111111111",
       BuildInfo{{"velmardb", "", false}, {}, {{"vcs.revision", "2222"}, {"vcs.modified", "TRUE"}}}, "velmardb", "",
       "1111111111111111", false, "111111111111"},
      {"nothing at all", "", "unknown", BuildInfo{}, "", "", "", false, "unknown"},
      {"dirty without a version or revision", "dev", "unknown",
       BuildInfo{{"velmardb", "(devel)", false}, {}, {{"vcs.modified", "true"}}}, "velmardb", "dev", "", true,
       "unknown"},
  };
  for (const Case& c : cases) {
    Build b = readBuild(c.buildVersion, c.buildRevision, "g++ 12", c.info);
    EXPECT_EQ(b.Module, c.module) << c.what;
    EXPECT_EQ(b.Version, c.version) << c.what;
    EXPECT_EQ(b.Revision, c.revision) << c.what;
    EXPECT_EQ(b.Dirty, c.dirty) << c.what;
    EXPECT_EQ(b.BuildID(), c.id) << c.what;
  }
}

TEST(Version, StackTexts) {
  // The info lists the libraries in varying order, while the text keeps the order velmarkit,
  // rovel, tolvan, toolchain. In the replaced case velmarkit loses its v1.4.0, and since the
  // program is only "dev" there is no version to fall back on.
  struct Case {
    std::string what;
    BuildInfo info;
    std::string version;
    std::string want;
  } cases[] = {
      {"all three libraries",
       BuildInfo{{"velmardb", "(devel)", false},
                 {{kTolvanModule, "v0.3.0", false}, {kVelmarkitModule, "v1.4.0", false}, {kRovelModule, "v0.9.1", false}},
                 {}},
       "dev", "velmarkit v1.4.0, rovel v0.9.1, tolvan v0.3.0, g++ 12"},
      {"a replaced library is left out",
       BuildInfo{{"velmardb", "(devel)", false},
                 {{kVelmarkitModule, "v1.4.0", true}, {kRovelModule, "v0.9.1", false}, {kTolvanModule, "(devel)", false}},
                 {}},
       "dev", "rovel v0.9.1, g++ 12"},
      {"pseudo-version is left out",
       BuildInfo{{"velmardb", "(devel)", false}, {{kTolvanModule, "v0.0.0-00010101000000-000000000000", false}}, {}},
       "dev", "g++ 12"},
      {"the client library as main module", BuildInfo{{kVelmarkitModule, "v3.1.0", false}, {}, {}}, "dev",
       "velmarkit v3.1.0, g++ 12"},
      {"client library without its own version takes the program's",
       BuildInfo{{"velmardb", "(devel)", false}, {{kVelmarkitModule, "(devel)", false}}, {}}, "v5.0.0",
       "velmarkit v5.0.0, g++ 12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readBuild(c.version, "unknown", "g++ 12", c.info).Stack.String(), c.want) << c.what;
  }
  // With no parts at all there must be no stray separator either.
  EXPECT_EQ(Stack{}.String(), "");
}

TEST(Version, ThisProgram) {
  // The stack check below holds as long as the build version is empty or "dev"; with a release
  // version the client library would take it over and appear in the text.
  const Build& b = GetBuild();
  EXPECT_EQ(&b, &GetBuild());  // computed once
  EXPECT_EQ(b.Module, "velmardb");
  EXPECT_FALSE(b.Stack.Toolchain.empty());
  // Built from this tree: the libraries have no versions of their own.
  EXPECT_EQ(b.Stack.String(), b.Stack.Toolchain);
  // The revision is empty when the source was not a git checkout. A full SHA-1 commit hash has 40
  // hex digits, and the build ID starts with its first 12 only because no version goes in front.
  if (!b.Revision.empty()) {
    EXPECT_EQ(b.Revision.size(), 40u);
    EXPECT_TRUE(b.BuildID().starts_with(b.Revision.substr(0, 12)));
  }
}

}  // namespace
}  // namespace velmarkit::version
