/*
 * Tests the definition's text format byte for byte, then the registry in both modes, then what is
 * particular to the disk. The parameterised suite runs the same steps with a directory and with an
 * empty one, so both modes must behave alike. The disk tests plant files by hand, open a second
 * registry on the same directory or make chosen file system calls fail, and check what is
 * registered and what is on disk afterwards.
 */
#include "rovel/db/exporters.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "rovel/db/test_files.h"

namespace rovel::db {
namespace {

using testfiles::readAll;
using testfiles::writeAll;
namespace fs = std::filesystem;

ExporterDef def(std::string name, std::string kind = "kafka", std::string config = "") {
  return ExporterDef{std::move(name), std::move(kind), std::move(config)};
}

// The batch holds numbers that a double would alter: 2.50 would lose its zero and the 30-digit
// integer its last digits. The members also keep their order, "dir" before "batch", and the empty
// object and array stay on one line.
TEST(ExporterDefFile, GoldenWithConfig) {
  auto text = encodeExporterDef(
      def("jobs-out", "dropbox", R"({"dir":"/var/drop","batch":[1, 2.50, 123456789012345678901234567890],"opts":{},"none":[]})"));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({
  "name": "jobs-out",
  "kind": "dropbox",
  "config": {
    "dir": "/var/drop",
    "batch": [
      1,
      2.50,
      123456789012345678901234567890
    ],
    "opts": {},
    "none": []
  }
})");
  auto back = decodeExporterDef(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "jobs-out");
  EXPECT_EQ(back->Kind, "dropbox");
  // Equal to the input except for the blanks after the commas in "batch", as reading gives the
  // compact form.
  EXPECT_EQ(back->Config, R"({"dir":"/var/drop","batch":[1,2.50,123456789012345678901234567890],"opts":{},"none":[]})");
}

TEST(ExporterDefFile, GoldenWithoutConfig) {
  auto text = encodeExporterDef(def("k1", "kafka"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"name\": \"k1\",\n  \"kind\": \"kafka\"\n}");
  auto back = decodeExporterDef(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, def("k1", "kafka"));
}

TEST(ExporterDefFile, ScalarConfigAndEscapes) {
  // The configuration is a bare string with blanks around it: the blanks go, the escaped quote
  // inside stays.
  auto text = encodeExporterDef(def("a", "say \"hi\"", R"( "x\"y" )"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"name\": \"a\",\n  \"kind\": \"say \\\"hi\\\"\",\n  \"config\": \"x\\\"y\"\n}");
  auto back = decodeExporterDef(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Kind, "say \"hi\"");
  EXPECT_EQ(back->Config, R"("x\"y")");
}

TEST(ExporterDefFile, RefusesWhatCannotBeReadBack) {
  // The three configurations are an unclosed object, two values in a row and a lone blank, which
  // is not empty and so must be a value.
  EXPECT_FALSE(encodeExporterDef(def("a", "k", "{")));
  EXPECT_FALSE(encodeExporterDef(def("a", "k", "1 2")));
  EXPECT_FALSE(encodeExporterDef(def("a", "k", " ")));
  // The byte 0xff never occurs in UTF-8.
  EXPECT_FALSE(encodeExporterDef(def("a", "k\xff")));
}

TEST(ExporterDefFile, DecodeIgnoresUnknownAndRefusesBroken) {
  // The "name" inside "extra" must not be picked up, the members come in another order than the
  // one written, and a null configuration is returned as the text "null".
  auto d = decodeExporterDef(R"({"extra":[{"name":"no"}],"kind":"k","name":"n","config":null})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, def("n", "k", "null"));
  EXPECT_FALSE(decodeExporterDef("[]"));
  EXPECT_FALSE(decodeExporterDef(R"({"name":1})"));
  // Cut off before the closing brace: the name is complete, but the text as a whole is refused.
  EXPECT_FALSE(decodeExporterDef("{\"name\":\"a\""));
  EXPECT_FALSE(decodeExporterDef(""));
}

// The parameter chooses the mode: true gives the registry a real directory, false an empty one,
// which keeps everything in memory.
class ExporterRegistryTest : public ::testing::TestWithParam<bool> {
 protected:
  bool persistent() const { return GetParam(); }
  std::string dir() const { return persistent() ? tmp_.path() : ""; }
  base::TempDir tmp_;
};

TEST_P(ExporterRegistryTest, Refusals) {
  ExporterRegistry r(dir());
  // A name may not start with a digit, nor contain path parts as in the next case.
  EXPECT_EQ(r.CreateExporter(def("9x")).error().message(), "invalid exporter name \"9x\"");
  EXPECT_EQ(r.CreateExporter(def("../tables")).error().message(),
            "invalid exporter name \"../tables\"");
  EXPECT_EQ(r.CreateExporter(def("a", "")).error().message(), "exporter \"a\": kind must be set");
  ASSERT_TRUE(r.CreateExporter(def("a")));
  // A different kind does not help: the name alone decides whether an exporter exists.
  EXPECT_EQ(r.CreateExporter(def("a", "other")).error().message(), "exporter \"a\" already exists");
  EXPECT_EQ(r.SaveExporterState("nope", "x").error().message(), "exporter \"nope\" does not exist");
  EXPECT_EQ(r.LoadExporterState("nope").error().message(), "exporter \"nope\" does not exist");
  EXPECT_TRUE(r.DropExporter("never-defined"));
}

TEST_P(ExporterRegistryTest, LifecycleAndState) {
  ExporterRegistry r(dir());
  ASSERT_TRUE(r.CreateExporter(def("b", "kafka", R"({"topic":"t"})")));
  ASSERT_TRUE(r.CreateExporter(def("B", "opensearch")));
  ASSERT_TRUE(r.CreateExporter(def("a", "dropbox")));
  auto all = r.Exporters();
  ASSERT_EQ(all.size(), 3u);
  // Byte order puts upper case first, so "B" precedes "a", and "b" and "B" are two exporters.
  EXPECT_EQ(all[0].Name, "B");
  EXPECT_EQ(all[1].Name, "a");
  EXPECT_EQ(all[2].Name, "b");
  auto [got, found] = r.Exporter("b");
  EXPECT_TRUE(found);
  EXPECT_EQ(got, def("b", "kafka", R"({"topic":"t"})"));
  auto [none, nf] = r.Exporter("c");
  EXPECT_FALSE(nf);
  EXPECT_EQ(none, ExporterDef{});

  auto st = r.LoadExporterState("b");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Found);
  EXPECT_EQ(st->Bytes, "");

  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end.
  std::string buf("\x00\x01state", 7);
  ASSERT_TRUE(r.SaveExporterState("b", buf));
  buf[2] = 'X';  // the caller may reuse its buffer
  st = r.LoadExporterState("b");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Found);
  EXPECT_EQ(st->Bytes, std::string("\x00\x01state", 7));
  if (persistent()) {
    EXPECT_EQ(readAll(tmp_.Join("exporters/b/state.bin")), std::string("\x00\x01state", 7));
  }

  ASSERT_TRUE(r.DropExporter("b"));
  EXPECT_FALSE(r.Exporter("b").second);
  EXPECT_FALSE(r.LoadExporterState("b"));
  if (persistent()) {
    EXPECT_FALSE(fs::exists(tmp_.Join("exporters/b")));
  }
  // Created again under the dropped name, the exporter must start without the old state.
  ASSERT_TRUE(r.CreateExporter(def("b")));
  st = r.LoadExporterState("b");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Found);
}

// Clear frees the names, so in memory the same exporter can be created again and finds the state
// saved before.
TEST_P(ExporterRegistryTest, ClearKeepsInMemoryState) {
  ExporterRegistry r(dir());
  ASSERT_TRUE(r.CreateExporter(def("a")));
  ASSERT_TRUE(r.SaveExporterState("a", "s1"));
  r.Clear();
  EXPECT_TRUE(r.Exporters().empty());
  if (!persistent()) {
    ASSERT_TRUE(r.CreateExporter(def("a")));
    auto st = r.LoadExporterState("a");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Found);
    EXPECT_EQ(st->Bytes, "s1");
  }
}

INSTANTIATE_TEST_SUITE_P(Both, ExporterRegistryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Persistent" : "InMemory"; });

TEST(ExporterRegistryDisk, FilesAndModes) {
  base::TempDir tmp;
  ExporterRegistry r(tmp.path());
  ASSERT_TRUE(r.CreateExporter(def("k", "kafka", "[1]")));
  // The array opens on the line of its key; its element is indented by four blanks and the closing
  // bracket by two.
  EXPECT_EQ(readAll(tmp.Join("exporters/k/def.json")),
            "{\n  \"name\": \"k\",\n  \"kind\": \"kafka\",\n  \"config\": [\n    1\n  ]\n}");
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("exporters/k").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(tmp.Join("exporters/k/def.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file may stay behind after a successful write.
  EXPECT_FALSE(fs::exists(tmp.Join("exporters/k/def.json.tmp")));
  // No configuration: no "config" member.
  ASSERT_TRUE(r.CreateExporter(def("n", "kafka")));
  EXPECT_EQ(readAll(tmp.Join("exporters/n/def.json")).find("config"), std::string::npos);
}

TEST(ExporterRegistryDisk, RecoverAfterReopen) {
  base::TempDir tmp;
  {
    // The inner scope ends the first registry, so the second one knows only what is on disk.
    ExporterRegistry r(tmp.path());
    ASSERT_TRUE(r.CreateExporter(def("k", "kafka", R"({"a": [1, {"b": null}]})")));
    ASSERT_TRUE(r.CreateExporter(def("d", "dropbox")));
    ASSERT_TRUE(r.SaveExporterState("k", "cursor-1"));
  }
  ExporterRegistry r(tmp.path());
  ASSERT_TRUE(r.recoverExporters());
  auto all = r.Exporters();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], def("d", "dropbox"));
  // Created with blanks in its configuration and stored indented, it comes back compact.
  EXPECT_EQ(all[1], def("k", "kafka", R"({"a":[1,{"b":null}]})"));
  auto st = r.LoadExporterState("k");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Found);
  EXPECT_EQ(st->Bytes, "cursor-1");
}

TEST(ExporterRegistryDisk, RecoverSkipsJunk) {
  base::TempDir tmp;
  const std::string root = tmp.Join("exporters");
  fs::create_directories(root + "/good");
  writeAll(root + "/good/def.json", R"({"name":"good","kind":"kafka"})");
  // A plain file among the directories is passed over.
  writeAll(root + "/plainfile", "x");
  // The definition inside is valid, but the directory's own name starts with a digit, so it is
  // never read.
  fs::create_directories(root + "/9bad");
  writeAll(root + "/9bad/def.json", R"({"name":"nine","kind":"kafka"})");
  fs::create_directories(root + "/broken");
  writeAll(root + "/broken/def.json", "{not json");
  // A directory without a definition is skipped, not reported.
  fs::create_directories(root + "/missing");
  fs::create_directories(root + "/other");
  writeAll(root + "/other/def.json", R"({"name":"renamed","kind":"kafka"})");
  ExporterRegistry r(tmp.path());
  ASSERT_TRUE(r.recoverExporters());
  auto all = r.Exporters();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "good");
  // Registered under the recorded name; its state then lives under that name.
  EXPECT_EQ(all[1].Name, "renamed");
  // The save makes a directory named "renamed" next to "other", since paths follow the recorded
  // name.
  ASSERT_TRUE(r.SaveExporterState("renamed", "s"));
  EXPECT_EQ(readAll(root + "/renamed/state.bin"), "s");
}

// Both directory names are valid while the names recorded inside are paths. If they were
// registered, a drop of "../tables" would remove the tables directory next to exporters.
TEST(ExporterRegistryDisk, PlantedPathNameChangesNothing) {
  base::TempDir tmp;
  const std::string root = tmp.Join("exporters");
  fs::create_directories(tmp.Join("tables/jobs"));
  writeAll(tmp.Join("tables/jobs/dbid"), "id");
  fs::create_directories(root + "/evil");
  writeAll(root + "/evil/def.json", R"({"name":"../tables","kind":"kafka"})");
  fs::create_directories(root + "/evil2");
  writeAll(root + "/evil2/def.json", R"({"name":"/tmp","kind":"kafka"})");

  std::vector<base::LogRecord> logged;
  auto prev = base::SetLogSink([&](const base::LogRecord& rec) { logged.push_back(rec); });
  ExporterRegistry r(tmp.path());
  auto st = r.recoverExporters();
  // Restored before the first assertion, which could otherwise return early and leave a sink that
  // refers to a destroyed vector.
  base::SetLogSink(prev);
  ASSERT_TRUE(st);
  EXPECT_TRUE(r.Exporters().empty());
  // One warning for each of the two refused definitions.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].message.find("name rule"), std::string::npos);

  // Dropping an unregistered name succeeds without touching the disk, which the file checks below
  // confirm.
  EXPECT_TRUE(r.DropExporter("../tables"));
  EXPECT_FALSE(r.SaveExporterState("../tables", "x"));
  EXPECT_FALSE(r.LoadExporterState("../tables"));
  EXPECT_TRUE(fs::exists(tmp.Join("tables/jobs/dbid")));
  EXPECT_FALSE(fs::exists(tmp.Join("tables/state.bin")));
  EXPECT_TRUE(fs::exists(root + "/evil/def.json"));
}

TEST(ExporterRegistryDisk, MissingAndUnreadableRoot) {
  base::TempDir tmp;
  ExporterRegistry missing(tmp.path());
  EXPECT_TRUE(missing.recoverExporters());
  // A plain file where the directory should be gives an error other than not found, so recovery
  // has to report it.
  writeAll(tmp.Join("exporters"), "not a directory");
  ExporterRegistry r(tmp.path());
  auto st = r.recoverExporters();
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix only, leaving the system's own wording open.
  EXPECT_EQ(st.error().message().rfind("catalog: reading exporters dir: ", 0), 0u)
      << st.error().message();
}

TEST(ExporterRegistryDisk, StateSaveRecreatesRemovedDirectory) {
  base::TempDir tmp;
  ExporterRegistry r(tmp.path());
  ASSERT_TRUE(r.CreateExporter(def("k")));
  // Only the files are gone; the definition is still registered in memory, so the save must make
  // the directory again.
  fs::remove_all(tmp.Join("exporters/k"));
  ASSERT_TRUE(r.SaveExporterState("k", "again"));
  EXPECT_EQ(readAll(tmp.Join("exporters/k/state.bin")), "again");
}

TEST(ExporterRegistryDisk, WriteFailures) {
  base::TempDir tmp;
  base::FaultFs ffs(base::PosixFs());
  ExporterRegistry r(tmp.path(), &ffs);
  // The new content is put in place by a rename, so failing that call stops the write at its last
  // visible step.
  ffs.FailCalls(base::FaultFs::Op::kRename, EIO);
  auto st = r.CreateExporter(def("k"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("exporter \"k\": persisting definition: ", 0), 0u)
      << st.error().message();
  // The definition is inserted after the write, so a failed write leaves nothing registered.
  EXPECT_FALSE(r.Exporter("k").second);
  ffs.Heal();
  ASSERT_TRUE(r.CreateExporter(def("k")));
  ASSERT_TRUE(r.SaveExporterState("k", "one"));
  ffs.FailCalls(base::FaultFs::Op::kRename, ENOSPC);
  st = r.SaveExporterState("k", "two");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("exporter \"k\": persisting state: ", 0), 0u);
  ffs.Heal();
  auto loaded = r.LoadExporterState("k");
  ASSERT_TRUE(loaded);
  // The failed save must not have damaged the earlier state.
  EXPECT_EQ(loaded->Bytes, "one");
}

TEST(ExporterRegistryDisk, DropFailureKeepsDefinition) {
  base::TempDir tmp;
  base::FaultFs ffs(base::PosixFs());
  ExporterRegistry r(tmp.path(), &ffs);
  ASSERT_TRUE(r.CreateExporter(def("k")));
  // The sync comes after the files are removed, so the drop fails with the directory already gone.
  ffs.FailCalls(base::FaultFs::Op::kSyncDir, EIO);
  auto st = r.DropExporter("k");
  ffs.Heal();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("exporter \"k\": removing on-disk state: ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(r.Exporter("k").second);
  // The second attempt finds nothing to remove, which is no error, and now completes.
  ASSERT_TRUE(r.DropExporter("k"));
  EXPECT_FALSE(r.Exporter("k").second);
}

TEST(ExporterRegistryDisk, LoadReadsStateAfresh) {
  base::TempDir tmp;
  ExporterRegistry r(tmp.path());
  ASSERT_TRUE(r.CreateExporter(def("k")));
  ASSERT_TRUE(r.SaveExporterState("k", "one"));
  // Changed behind the registry's back: a copy held in memory would still say "one".
  writeAll(tmp.Join("exporters/k/state.bin"), "edited");
  auto st = r.LoadExporterState("k");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Bytes, "edited");
}

TEST(ExporterRegistryDisk, ConcurrentSavesAndLoadsSeeWholeStates) {
  base::TempDir tmp;
  ExporterRegistry r(tmp.path());
  ASSERT_TRUE(r.CreateExporter(def("k")));
  // Saved before the threads start, so that each load finds a state of full length.
  ASSERT_TRUE(r.SaveExporterState("k", std::string(4096, 'a')));
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // Even threads save and odd ones load, two of each.
        if (t % 2 == 0) {
          // Each state is 4096 times one letter, so a mix of two saves shows up as a second letter
          // and a partial one as a wrong length.
          EXPECT_TRUE(r.SaveExporterState("k", std::string(4096, static_cast<char>('a' + (i % 26)))));
        } else {
          auto st = r.LoadExporterState("k");
          if (!st || st->Bytes.size() != 4096 ||
              st->Bytes.find_first_not_of(st->Bytes[0]) != std::string::npos)
            torn = true;
        }
      }
    });
  }
  // All threads must have ended before torn is judged and the registry goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace rovel::db
