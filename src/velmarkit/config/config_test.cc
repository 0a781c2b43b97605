/*
 * Tests configuration loading against real files in temporary directories. Parsed() isolates the
 * text of one main file from defaults and local files, while the layering and error tests call
 * NewWithOptions or New directly. Some tests change process-wide state, namely the environment and
 * the warning sink, and put it back before they end.
 */
#include "velmarkit/config/config.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace velmarkit::config {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
  // Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the statement,
  // so the text is on disk before anyone reads it.
  std::ofstream(path, std::ios::binary) << text;
}

Config Parsed(const std::string& text, ConfigOptions opts = {}) {
  base::TempDir dir;
  opts.ConfigFile = dir.Join("main");
  opts.SkipDefaults = true;
  opts.NoLocalAccess = true;
  WriteFile(opts.ConfigFile, text);
  auto cfg = NewWithOptions(opts);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  // After a failed load the caller gets an empty Config, so the test goes on to report its own
  // mismatches.
  return cfg.value_or(Config{});
}

TEST(Config, GetExpandsMacrosAndPrefersPrefixedKeys) {
  ConfigOptions opts;
  opts.Subsystem = "VELMARDB";
  opts.LocalName = "east";
  Config cfg = Parsed(
      "# comment\n"
      "ROOT = /srv\n"
      "LOG = $(ROOT)/log\n"
      "velmardb.LOG = $(root)/db-log\n"
      "EAST.MODE = local\n"
      "MODE = plain\n"
      "LONG = a \\\n  b\r\n"
      "SELF = x $(SELF)\n"
      "A = $(B)\nB = $(A)\n"
      "EMPTY =\n",
      opts);
  EXPECT_EQ(cfg.Get("ROOT"), "/srv");
  // The subsystem's velmardb.LOG beats LOG, and its $(root) finds ROOT despite the case.
  EXPECT_EQ(cfg.Get("log"), "/srv/db-log");
  EXPECT_EQ(cfg.Get("$(LOG)"), "/srv/db-log");
  EXPECT_EQ(cfg.Get("MODE"), "local");
  // One blank before the backslash and two after the line break make three.
  EXPECT_EQ(cfg.Get("LONG"), "a   b");
  EXPECT_EQ(cfg.Get("SELF"), "x $(SELF)");  // expansion fails: unexpanded
  // A leads to B and back to A, so Get falls back to A's own raw text.
  EXPECT_EQ(cfg.Get("A"), "$(B)");
  EXPECT_EQ(cfg.Get("EMPTY"), "");
  EXPECT_EQ(cfg.Get("NOPE"), std::nullopt);
  EXPECT_FALSE(cfg.Expand("$(SELF)").has_value());
  // The unset macro vanishes, while the unclosed "$(" is kept as text.
  EXPECT_EQ(cfg.Expand("$(UNSET)/x $(").value(), "/x $(");
}

TEST(Config, GetBool) {
  Config cfg = Parsed("A = TRUE\nB = yes\nC = T\nD = 0\nE = No\nF = maybe\n");
  EXPECT_TRUE(cfg.GetBool("A", false));
  EXPECT_TRUE(cfg.GetBool("B", false));
  EXPECT_TRUE(cfg.GetBool("C", false));
  EXPECT_FALSE(cfg.GetBool("D", true));
  EXPECT_FALSE(cfg.GetBool("E", true));
  std::string warned;
  SetWarningSink([&](std::string_view w) { warned = w; });
  // The default is true here, so a true result shows that "maybe" was not read as false.
  EXPECT_TRUE(cfg.GetBool("F", true));
  EXPECT_EQ(warned, "config: not a valid boolean; set it to True or False");
  // The sink refers to the local string warned, so it must be removed before the test returns.
  SetWarningSink(nullptr);
  EXPECT_FALSE(cfg.GetBool("UNSET", false));
}

TEST(Config, LocalFileDirectoryAndOverrides) {
  base::TempDir dir;
  std::filesystem::create_directory(dir.Join("conf.d"));
  WriteFile(dir.Join("main"), "LOCAL_CONFIG_FILE = " + dir.Join("local") + "\nLOCAL_CONFIG_DIR = " +
                                  dir.Join("conf.d") + "\nX = main\n");
  WriteFile(dir.Join("local"), "X = local\nY = local\n");
  WriteFile(dir.Join("conf.d/10-a"), "Y = dir-a\n");
  WriteFile(dir.Join("conf.d/20-b"), "Z = dir-b\n");
  WriteFile(dir.Join("conf.d/30-c.rpmnew"), "Z = ignored\n");
  WriteFile(dir.Join("conf.d/.hidden"), "Z = ignored\n");
  ::setenv("_VELMAR_OVERRIDDEN", "env", 1);
  ConfigOptions opts;
  opts.ConfigFile = dir.Join("main");
  auto cfg = NewWithOptions(opts);
  ::unsetenv("_VELMAR_OVERRIDDEN");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Get("X"), "local");
  // The directory loads after the local file, so 10-a replaces the Y set there.
  EXPECT_EQ(cfg->Get("Y"), "dir-a");
  EXPECT_EQ(cfg->Get("Z"), "dir-b");
  EXPECT_EQ(cfg->Get("OVERRIDDEN"), "env");
  EXPECT_EQ(cfg->Get("SEC_DEFAULT_AUTHENTICATION_METHODS"), "FS,TOKEN");
  EXPECT_EQ(cfg->Options().ConfigFile, dir.Join("main"));
}

TEST(Config, MissingFilesAndBadLines) {
  base::TempDir dir;
  ConfigOptions opts;
  opts.ConfigFile = dir.Join("absent");
  EXPECT_FALSE(NewWithOptions(opts).has_value());
  WriteFile(dir.Join("bad"), "just words\n");
  opts.ConfigFile = dir.Join("bad");
  auto bad = NewWithOptions(opts);
  ASSERT_FALSE(bad.has_value());
  // The error carries the file path and the number of the offending line.
  EXPECT_EQ(bad.error().message(), "config: " + dir.Join("bad") + ":1: expected KEY = value");
  // No file at all: the defaults alone.
  ::unsetenv("VELMAR_CONFIG");
  auto none = New();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Get("FS_ROOT_TO_VELMAR"), "true");
}

TEST(Config, KeysListsEveryDefinedKey) {
  Config cfg = Parsed("b_key = 1\nvelmardb.A_Key = 2\nEMPTY =\nb_KEY = 3\n");
  // "b_key" and "b_KEY" are one key, so three names remain from four lines.
  EXPECT_EQ(cfg.Keys(), (std::vector<std::string>{"B_KEY", "EMPTY", "VELMARDB.A_KEY"}));
  EXPECT_TRUE(Config{}.Keys().empty());
}

TEST(Config, SplitConfigList) {
  EXPECT_EQ(SplitConfigList(" a, b,,c\td  "), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(SplitConfigList(" , ").empty());
}

}  // namespace
}  // namespace velmarkit::config
