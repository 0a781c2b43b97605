// The real restore program over a drop box the real drop-box plug-in wrote
// while the real velmardb supervised it and the plug-in was killed again
// and again, so that batches repeat records and hold several versions of
// each job. The drop box is then damaged (one batch cut short, a bit of
// another flipped, the manifest of a third removed) and restored into an
// archive of the same server: every readable record is there once, each
// damage is in the report, the exit status is 1; a second run appends
// nothing. Every process started is stopped also when a check fails.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <fstream>
#include <thread>
#include <string>

#include "plugins/archivedropbox/session.h"
#include "plugins/dropboxmanifest/manifest.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/watch_client.h"
#include "server/standin_support.h"
#include "exporter_fixture.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::PidsOf;
using velmardb_home::Process;
using velmardb_home::WaitFor;
namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;

const base::ContextPtr kCtx = base::Context::Background();

using Version = std::pair<std::string, long>;  // GlobalJobId, V

// The GlobalJobId and V of a record's text, in either syntax.
std::optional<Version> versionOf(const std::string& text) {
  const std::string mark = "GlobalJobId = \"";
  std::size_t at = text.find(mark);
  if (at == std::string::npos) return std::nullopt;
  at += mark.size();
  const std::size_t end = text.find('"', at);
  if (end == std::string::npos) return std::nullopt;
  for (std::size_t v = text.find("V = "); v != std::string::npos; v = text.find("V = ", v + 1)) {
    if (v > 0 && std::isalpha(static_cast<unsigned char>(text[v - 1]))) continue;
    std::size_t e = v + 4;
    while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) ++e;
    if (e > v + 4) return Version{text.substr(at, end - at), std::stol(text.substr(v + 4, e - v - 4))};
  }
  return std::nullopt;
}

// The versions in a tar batch, read with libarchive alone.
std::vector<Version> tarVersions(const std::string& path) {
  std::vector<Version> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string body(static_cast<std::size_t>(archive_entry_size(e)), '\0');
      if (!body.empty()) archive_read_data(a, body.data(), body.size());
      if (auto v = versionOf(body)) out.push_back(*v);
    }
  }
  archive_read_free(a);
  return out;
}

struct runResult {
  int status = -1;
  std::string out, err;
};

class RestoreE2E : public exporter_fixture::ExporterTest {
 protected:
  void SetUp() override {
    // The plug-in writes into the drop box as nobody, from a copy of its
    // program that nobody can reach.
    dropbox_ = tmp_.path() + "/dropbox";
    fs::create_directories(dropbox_);
    ASSERT_EQ(::chmod(dropbox_.c_str(), 0777), 0);
    bin_ = pluginCopy(DROPBOX_PLUGIN);
    ASSERT_NO_FATAL_FAILURE(makeHome({bin_}, "VELMARDB_EXPORTER_DROPBOX_USER = nobody\n"
                                             "VELMARDB_EXPORTER_DROPBOX_BINARY = " +
                                                 bin_ + "\n"));
  }
  // The restore program as the operator, standard output and error apart.
  runResult restore(std::vector<std::string> args) {
    const std::string out = tmp_.path() + "/restore-out", err = tmp_.path() + "/restore-err";
    fs::remove(out);
    fs::remove(err);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), "velmardb-restore-dropbox");
    Process p = velmardb_home::SpawnWith(fa, RESTORE_PATH, std::move(args),
                                         velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home_->configPath()}));
    posix_spawn_file_actions_destroy(&fa);
    runResult r;
    r.status = velmardb_home::ExitCode(p.wait(600s));
    r.out = velmardb_home::ReadText(out);
    r.err = velmardb_home::ReadText(err);
    return r;
  }
  bool change(const std::string& key, long v) {
    return commit(key, "GlobalJobId = \"" + key + "\"\nV = " + std::to_string(v) + "\nQDate = " +
                           std::to_string(1700000000 + v));
  }
  bool caughtUp() {
    const std::string at = tableCursor("jobs");
    return !at.empty() && WaitFor(
                              [&] {
                                auto got = dbrpc::GetExporterState(client_, kCtx, "drop1");
                                if (!got || !got->Found) return false;
                                auto st = archivedropbox::decodeState(got->State);
                                return st && st->WireCursor == at;
                              },
                              180s, 100ms);
  }
  std::multiset<Version> archived() {
    std::multiset<Version> out;
    auto rows = dbrpc::QueryRawProject(client_, kCtx, "restored", "true", 0, {});
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    if (!rows) return out;
    for (const auto& text : *rows) {
      auto v = versionOf(text);
      EXPECT_TRUE(v.has_value()) << text;
      if (v) out.insert(*v);
    }
    return out;
  }

  std::string bin_;  // this test's copy of the plug-in
  std::string dropbox_;
};

TEST_F(RestoreE2E, DamagedDropboxRestoredOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(dbrpc::CreateTable(client_, kCtx, "jobs").has_value());
  ASSERT_EQ(plugin(DROPBOX_PLUGIN, {"velmardb-plugin-dropbox", "create", "-addr", addr_, "-name", "drop1", "-table", "jobs", "-dir",
                    dropbox_, "-roll-jobs", "20", "-roll-interval", "1s"}),
            0)
      << pluginOut();
  ASSERT_TRUE(WaitFor([&] { return !PidsOf(bin_).empty(); }, 60s, 50ms)) << home_->log();
  // Jobs change again and again (a drop box holds each job's successive
  // versions), and the plug-in is killed between rounds (it sends some
  // records again after each restart).
  std::mt19937 rng(97);
  long next = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 40; ++i) (void)change("j" + std::to_string(rng() % 30), next++);
    if (round % 3 == 1) {
      for (pid_t p : PidsOf(bin_)) ::kill(p, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 500));
  }
  ASSERT_TRUE(caughtUp()) << home_->log();

  // What the drop box holds, batch by batch, read without the restore code.
  std::vector<fs::path> batches;
  for (const auto& e : fs::directory_iterator(dropbox_)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("batch-") && name.ends_with(".tar.gz")) batches.push_back(e.path());
  }
  std::sort(batches.begin(), batches.end());
  ASSERT_GE(batches.size(), 5u);
  std::map<std::string, std::vector<Version>> held;
  std::set<Version> all;
  // A kill between a batch and its manifest leaves the batch without one.
  std::vector<fs::path> checked;
  for (const auto& b : batches) {
    if (dropboxmanifest::Read(b.string())) checked.push_back(b);
    held[b.filename().string()] = tarVersions(b.string());
    all.insert(held[b.filename().string()].begin(), held[b.filename().string()].end());
  }
  ASSERT_GE(checked.size(), 4u);
  ASSERT_GT(all.size(), 30u);
  const std::size_t unchecked = batches.size() - checked.size();

  // The damage.
  const std::string cut = checked[1].string(), flipped = checked[2].string(), bare = checked[3].string();
  const auto cutSize = fs::file_size(cut);
  fs::resize_file(cut, cutSize / 2);
  {
    std::string data = velmardb_home::ReadText(flipped);
    data[data.size() / 2] ^= 0x04;
    std::ofstream(flipped, std::ios::binary | std::ios::trunc) << data;
  }
  fs::remove(dropboxmanifest::Path(bare));

  const std::vector<std::string> args = {"-dir", dropbox_, "-table", "restored", "-addr", addr_, "-quiet"};
  runResult first = restore(args);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  const std::string cutName = checked[1].filename().string(), flipName = checked[2].filename().string();
  for (const std::string& line :
       {"DAMAGED BATCH: " + cutName + ": " + std::to_string(cutSize / 2) + " bytes, manifest says " +
            std::to_string(cutSize) + " -- truncated or modified (its readable records were still restored)\n",
        "DAMAGED BATCH: " + flipName + ": checksum mismatch -- the bytes are not what was written (its readable "
                                       "records were still restored)\n",
        std::to_string(unchecked + 1) +
            " batch(es) had no manifest and could not be checked (written before manifests, or the manifest was "
            "lost)\n",
        std::to_string(checked.size() - 3) + " batch(es) matched their manifest\n"}) {
    EXPECT_NE(first.out.find(line), std::string::npos) << line << "\n" << first.out;
  }
  EXPECT_NE(first.out.find("SHORT READ: " + cutName + ": recovered "), std::string::npos) << first.out;
  EXPECT_EQ(first.err.rfind("velmardb-restore-dropbox: ", 0), 0u) << first.err;
  EXPECT_NE(first.err.find(" damaged batch(es), "), std::string::npos) << first.err;

  // Every readable record once: all of the batches left whole, none twice,
  // none that the drop box did not hold.
  const std::multiset<Version> got = archived();
  std::set<Version> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size()) << "a record was appended twice";
  for (const auto& [name, versions] : held) {
    if (name == cutName || name == flipName) continue;
    for (const auto& v : versions) EXPECT_TRUE(distinct.contains(v)) << v.first << " V=" << v.second << " of " << name;
  }
  for (const auto& v : distinct) EXPECT_TRUE(all.contains(v)) << v.first << " V=" << v.second;

  // Again: nothing appended, the same damage reported.
  runResult second = restore(args);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.out.find(" records read, 0 appended, "), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("DAMAGED BATCH: " + flipName), std::string::npos) << second.out;
  EXPECT_EQ(archived().size(), got.size());

  // Verify needs no server and no table.
  runResult verify = restore({"-verify", "-quiet", "-dir", dropbox_});
  EXPECT_EQ(verify.status, 1) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("(dry run -- nothing was written)\n"), std::string::npos) << verify.out;
}

}  // namespace
