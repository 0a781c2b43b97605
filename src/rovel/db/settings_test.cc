/*
 * Exercises the settings layer in real temporary directories: the JSON text of the record, the
 * holder that keeps it in memory and on disk, the merge of encrypted names at table open, the
 * hot-name filter and the choice of base codec. File-based tests plant bytes with writeAll or let
 * the code write them, then compare both the returned value and what is left on disk. Several
 * tests go through successive states of one directory, so their steps depend on order.
 */
#include "rovel/db/settings.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/temp_dir.h"
#include "rovel/db/test_files.h"
#include "rovel/collections/format/codec.h"

namespace rovel::db {
namespace {

using testfiles::readAll;
using testfiles::writeAll;

// Every field gets a non-default value, because empty members are left out of the text and would
// go unchecked. Comparing the whole string pins member names, order and indentation, which files
// already on disk rely on.
TEST(IndexConfig, GoldenText) {
  PersistedIndexConfig c;
  c.Categorical = {"Owner", "JobStatus"};
  c.Value = {"QDate"};
  c.Auto = {"jobstatus"};
  c.Hot = {"Owner"};
  c.AutoHot = {"cmd"};
  c.AutoComposites = {{"Owner", "JobStatus"}};
  c.Text = {{"*"}, {"Args", "Env"}};
  c.Encrypted = {"secret"};
  c.SchemaRequire = {"clusterid"};
  c.PrimaryKey = {"ClusterId", "ProcId"};
  c.TimeTravel = true;
  c.TimeTravelMaxSeconds = 90;
  c.TimeTravelCheckpointSeconds = 5;
  const std::string want = R"({
  "categorical": [
    "Owner",
    "JobStatus"
  ],
  "value": [
    "QDate"
  ],
  "auto": [
    "jobstatus"
  ],
  "hot": [
    "Owner"
  ],
  "autoHot": [
    "cmd"
  ],
  "autoComposites": [
    [
      "Owner",
      "JobStatus"
    ]
  ],
  "text": [
    [
      "*"
    ],
    [
      "Args",
      "Env"
    ]
  ],
  "encrypted": [
    "secret"
  ],
  "schemaRequire": [
    "clusterid"
  ],
  "primaryKey": [
    "ClusterId",
    "ProcId"
  ],
  "timeTravel": true,
  "timeTravelMaxSeconds": 90,
  "timeTravelCheckpointSeconds": 5
})";
  auto text = encodeConfig(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, want);
  PersistedIndexConfig back;
  ASSERT_TRUE(decodeConfig(*text, back));
  EXPECT_EQ(back, c);
  // With every member at its default nothing is left to write, so only the braces remain.
  EXPECT_EQ(*encodeConfig(PersistedIndexConfig{}), "{}");
}

// null is accepted both as the whole text and as a member, while a wrong type at any depth refuses
// the text. 18446744073709551615 is 2^64 - 1, too large for the signed 64-bit field.
TEST(IndexConfig, Decoding) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"unknown": [1, 2], "hot": ["a"]})", true},
      {R"({"hot": null})", true},
      {"not json", false},
      {"[]", false},
      {R"({"hot": "a"})", false},
      {R"({"hot": [1]})", false},
      {R"({"timeTravel": 1})", false},
      {R"({"timeTravelMaxSeconds": 1.5})", false},
      {R"({"timeTravelMaxSeconds": 18446744073709551615})", false},
      {R"({"text": [["a"], "b"]})", false},
  };
  for (const auto& c : cases) {
    PersistedIndexConfig cfg;
    cfg.Hot = {"left"};
    bool ok = decodeConfig(c.text, cfg);
    EXPECT_EQ(ok, c.valid) << c.text;
    if (!ok) {
      EXPECT_EQ(cfg.Hot, NameList{"left"}) << "a refused text changes nothing";
    }
  }
}

TEST(IndexConfig, RefusesNamesThatCannotRoundTrip) {
  PersistedIndexConfig c;
  // Three letters and the byte 0xFF, which occurs nowhere in valid UTF-8.
  c.Hot = {std::string("bad\xff", 4)};
  EXPECT_FALSE(encodeConfig(c).has_value());
}

// Two conditions must hold together, the switch and a non-zero reach. A checkpoint interval left
// at 0 is handed on as 0 and does not turn the feature off.
TEST(IndexConfig, TimeTravelOptions) {
  PersistedIndexConfig c;
  c.TimeTravel = true;
  EXPECT_FALSE(c.timeTravelOptions().has_value()) << "a reach of 0 leaves time travel off";
  c.TimeTravelMaxSeconds = 90;
  auto o = c.timeTravelOptions();
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->MaxDistance, std::chrono::seconds(90));
  EXPECT_EQ(o->CheckpointInterval, std::chrono::seconds(0));
  c.TimeTravel = false;
  EXPECT_FALSE(c.timeTravelOptions().has_value());
}

TEST(ConfigFile, ReadStates) {
  base::TempDir dir;
  auto& fs = base::PosixFs();
  auto r = readConfigFile<PersistedIndexConfig>(fs, dir.path(), kIndexConfigFile);
  EXPECT_FALSE(r.present);
  EXPECT_FALSE(r.valid);
  // The good "hot" comes before the bad "value", so a decoder that filled the result as it went
  // would leave a trace in cfg.
  writeAll(dir.Join("indexcfg.json"), "{\"hot\": [\"a\"], \"value\": 3}");
  r = readConfigFile<PersistedIndexConfig>(fs, dir.path(), kIndexConfigFile);
  EXPECT_TRUE(r.present);
  EXPECT_FALSE(r.valid);
  EXPECT_TRUE(r.cfg.Hot.empty()) << "nothing of a half-decoded file survives";
  writeAll(dir.Join("indexcfg.json"), "{\"hot\": [\"a\"]}");
  r = readConfigFile<PersistedIndexConfig>(fs, dir.path(), kIndexConfigFile);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.cfg.Hot, NameList{"a"});
  // An empty directory name returns before the file system is asked, even though a good file was
  // just read from dir.
  r = readConfigFile<PersistedIndexConfig>(fs, "", kIndexConfigFile);
  EXPECT_FALSE(r.present);
}

TEST(ConfigFile, UpdateWritesWholeRecordAndMemoryWritesNothing) {
  base::TempDir dir;
  ConfigFile<PersistedIndexConfig> f(base::PosixFs(), dir.path(), "indexcfg.json");
  ASSERT_TRUE(f.update([](PersistedIndexConfig& c) { c.Hot = {"a"}; }).has_value());
  EXPECT_EQ(readAll(dir.Join("indexcfg.json")), "{\n  \"hot\": [\n    \"a\"\n  ]\n}");
  // The rename uses up the temporary file, so nothing of it remains after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("indexcfg.json.tmp")));

  // Without a directory the edit still takes effect and the update reports success.
  ConfigFile<PersistedIndexConfig> mem(base::PosixFs(), "", "indexcfg.json");
  EXPECT_FALSE(mem.path().has_value());
  ASSERT_TRUE(mem.update([](PersistedIndexConfig& c) { c.Hot = {"b"}; }).has_value());
  EXPECT_EQ(mem.snapshot().Hot, NameList{"b"});
}

TEST(ConfigFile, FailedWriteKeepsEditInMemoryAndOldFile) {
  base::TempDir dir;
  ConfigFile<PersistedIndexConfig> f(base::PosixFs(), dir.path(), "indexcfg.json");
  ASSERT_TRUE(f.update([](PersistedIndexConfig& c) { c.Hot = {"a"}; }).has_value());
  // The invalid byte makes encodeConfig fail before writeAtomic is reached, so the file keeps "a"
  // while the edit, applied first, stays in memory.
  auto st = f.update([](PersistedIndexConfig& c) { c.Hot = {std::string("\xff", 1)}; });
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(f.snapshot().Hot.size(), 1u);
  EXPECT_EQ(f.snapshot().Hot[0], "\xff");
  EXPECT_EQ(readAll(dir.Join("indexcfg.json")), "{\n  \"hot\": [\n    \"a\"\n  ]\n}");
}

TEST(Sealing, OpenSealingFor) {
  base::TempDir dir;
  auto& fs = base::PosixFs();
  // With no settings file the requested list comes back as given and there is nothing to rewrite.
  auto s = openSealingFor(fs, dir.path(), {"A"});
  EXPECT_EQ(s.encrypt, NameList{"A"});
  EXPECT_FALSE(s.rewrite);

  writeAll(dir.Join("indexcfg.json"), R"({"encrypted": ["secret", "a"]})");
  // Saved names come first in their saved spelling. "A" matches the saved "a", and only "Token" is
  // new, which gives three names and asks for a rewrite.
  s = openSealingFor(fs, dir.path(), {"A", "Token"});
  EXPECT_EQ(s.encrypt, (NameList{"secret", "a", "Token"}));
  EXPECT_TRUE(s.rewrite);
  // "SECRET" differs from the saved name only in case, so the list does not grow.
  s = openSealingFor(fs, dir.path(), {"SECRET"});
  EXPECT_EQ(s.encrypt, (NameList{"secret", "a"}));
  EXPECT_FALSE(s.rewrite);

  // A stored encrypted name that the stored lists index is ignored.
  writeAll(dir.Join("indexcfg.json"), R"({"categorical": ["Secret.Inner"], "encrypted": ["secret"]})");
  // The part of "Secret.Inner" before the dot matches "secret", so only the requested "Token" is
  // left.
  s = openSealingFor(fs, dir.path(), {"Token"});
  EXPECT_EQ(s.encrypt, NameList{"Token"});
  EXPECT_FALSE(s.rewrite);
  EXPECT_EQ(openSealingFor(fs, "", {"x"}).encrypt, NameList{"x"});
}

TEST(Sealing, AnyIndexed) {
  NameList cat = {"Owner", "Req.Memory"};
  NameList val;
  EXPECT_TRUE(anyIndexed({"owner"}, {&cat, &val}));
  EXPECT_TRUE(anyIndexed({"REQ"}, {&cat, &val}));
  EXPECT_TRUE(anyIndexed({"req.memory"}, {&cat, &val}));
  // "memory" stands after the dot of "Req.Memory", and only the whole name or the leading part
  // counts.
  EXPECT_FALSE(anyIndexed({"memory"}, {&cat, &val}));
  EXPECT_FALSE(anyIndexed({}, {&cat, &val}));
}

TEST(HotNames, AutoHotNames) {
  // "owner" drops out as the explicit "Owner"; "A" (0x41) then sorts before "b" (0x62), whatever
  // the order in the hot set.
  EXPECT_EQ(autoHotNames({"Owner"}, {"owner", "b", "A"}), (NameList{"A", "b"}));
  EXPECT_TRUE(autoHotNames({"x"}, {}).empty());
}

TEST(BaseCodec, Choice) {
  base::TempDir root;
  auto& fs = base::PosixFs();
  EXPECT_NE(chooseBaseCodec(fs, "").value(), nullptr) << "in memory: zstd";

  // The directory does not exist yet; the first call creates it and the second reads the choice
  // back from the file.
  const std::string fresh = root.Join("fresh");
  EXPECT_NE(chooseBaseCodec(fs, fresh).value(), nullptr);
  EXPECT_EQ(readAll(fresh + "/basecodec"), "zstd");
  EXPECT_NE(chooseBaseCodec(fs, fresh).value(), nullptr);

  const std::string old = root.Join("old");
  // Shard data without a codec file selects no codec, and that choice is written down, so the next
  // call finds it in the file.
  std::filesystem::create_directories(old + "/0");
  EXPECT_EQ(chooseBaseCodec(fs, old).value(), nullptr);
  EXPECT_EQ(readAll(old + "/basecodec"), "identity");
  EXPECT_EQ(chooseBaseCodec(fs, old).value(), nullptr);

  writeAll(old + "/basecodec", "identity\n");
  EXPECT_NE(chooseBaseCodec(fs, old).value(), nullptr) << "only the exact 8 bytes select no codec";
}

}  // namespace
}  // namespace rovel::db
