// The real velmardb supervising the real exporter plug-ins: two drop-box
// exporters (tar batches and framed batches) and a Kafka exporter (on
// librdkafka's mock cluster, run in this process) are created with the
// programs' create commands and follow one table while it is written,
// updated and deleted from, and while the plug-ins and the server are
// killed and the broker goes down at random. At the end every key's last
// Kafka record equals the table's final record or is a tombstone (or the key
// never reached the topic), read both with librdkafka and with kafkajs (the
// plug-in's batches are snappy-compressed), and each drop box holds every live record's
// final version in batches that match their manifests, and no loss report:
// the server is restarted only once everything is exported. Every
// process started is stopped also when a check fails.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/hex.h"
#include "plugins/archivedropbox/session.h"
#include "plugins/dropboxframe/frame.h"
#include "plugins/dropboxmanifest/manifest.h"
#include "plugins/kafkasync/testing_mock.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/watch_client.h"
#include "rovel/record.h"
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

// The version each key's records carry ("V = n"), or -1 for none.
long versionIn(const std::string& text) {
  for (std::size_t at = text.find("V = "); at != std::string::npos; at = text.find("V = ", at + 1)) {
    if (at > 0 && std::isalpha(static_cast<unsigned char>(text[at - 1]))) continue;
    std::size_t end = at + 4;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + 4) return std::stol(text.substr(at + 4, end - at - 4));
  }
  return -1;
}

// The GlobalJobId of a record's text; empty when none.
std::string jobIdIn(const std::string& text) {
  const std::string mark = "GlobalJobId = \"";
  std::size_t at = text.find(mark);
  if (at == std::string::npos) return {};
  at += mark.size();
  std::size_t end = text.find('"', at);
  return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

// The entries of a gzip-compressed tar: name and body.
std::vector<std::pair<std::string, std::string>> tarEntries(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string body(static_cast<std::size_t>(archive_entry_size(e)), '\0');
      if (!body.empty()) archive_read_data(a, body.data(), body.size());
      out.emplace_back(archive_entry_pathname(e), std::move(body));
    }
  }
  archive_read_free(a);
  return out;
}

// A record as kafkajs read it.
struct jsRecord {
  std::string key;
  std::optional<std::string> value;            // none for a tombstone
  std::map<std::string, std::string> headers;  // values in hex
};

// Reads topic from its start to its end with kafkajs (tests/plugins/
// read_kafka.js under node, with the npm packages scripts/install-deps puts
// under build/node); the records in order, or why the read failed.
base::Result<std::vector<jsRecord>> kafkajsRead(const std::string& bootstraps, const std::string& topic,
                                                const std::string& dir) {
  const std::string out = dir + "/kafkajs.out", err = dir + "/kafkajs.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Process node = velmardb_home::SpawnWith(fa, VELMAR_NODE, {VELMAR_NODE, READ_KAFKA_JS, bootstraps, topic},
                                          velmardb_home::ChildEnv({std::string("NODE_PATH=") + VELMAR_NODE_MODULES}));
  posix_spawn_file_actions_destroy(&fa);
  // The script gives up by itself after eight minutes.
  const int code = velmardb_home::ExitCode(node.wait(600s));
  if (code != 0) {
    return std::unexpected(base::Errorf("kafkajs read ended with {}: {}", code, velmardb_home::ReadText(err)));
  }
  std::vector<jsRecord> records;
  std::istringstream lines(velmardb_home::ReadText(out));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j["key"].is_string()) {
      return std::unexpected(base::Errorf("kafkajs read: not a record: {}", line));
    }
    jsRecord r;
    r.key = j["key"].get<std::string>();
    if (j["value"].is_string()) r.value = j["value"].get<std::string>();
    for (const auto& [k, v] : j["headers"].items()) r.headers[k] = v.get<std::string>();
    records.push_back(std::move(r));
  }
  return records;
}

class ExportersE2E : public exporter_fixture::ExporterTest {
 protected:
  void SetUp() override {
    // The plug-ins write into the drop boxes as nobody.
    dropbox_ = tmp_.path() + "/dropbox";
    framed_ = tmp_.path() + "/framed";
    for (const auto& d : {dropbox_, framed_}) {
      fs::create_directories(d);
      ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    }
    // The build tree may sit where only its owner can enter: nobody runs
    // copies of the plug-ins.
    dropboxBin_ = pluginCopy(DROPBOX_PLUGIN);
    kafkaBin_ = pluginCopy(KAFKA_PLUGIN);
    ASSERT_NO_FATAL_FAILURE(makeHome({dropboxBin_, kafkaBin_}, "VELMARDB_EXPORTER_DROPBOX_USER = nobody\n"
                                                               "VELMARDB_EXPORTER_DROPBOX_BINARY = " +
                                                                   dropboxBin_ + "\n" +
                                                                   "VELMARDB_EXPORTER_KAFKA_BINARY = " + kafkaBin_ +
                                                                   "\n"));
    ASSERT_EQ(rd_kafka_mock_topic_create(mc_.cluster(), "orders", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  // One change in its own transaction (a delete for v < 0); false when the
  // server refused or was away (the model is then left as it was).
  bool change(const std::string& key, long v) {
    return commit(key, v < 0 ? "" : "GlobalJobId = \"" + key + "\"\nV = " + std::to_string(v) + "\nQDate = " +
                                      std::to_string(1700000000 + v));
  }

  // Waits until both drop boxes have stored the table's cursor: everything
  // committed is in them and checkpointed.
  bool dropboxesCaughtUp() {
    const std::string at = tableCursor("jobs");
    return !at.empty() && WaitFor(
                              [&] {
                                for (const char* name : {"drop1", "drop2"}) {
                                  auto got = dbrpc::GetExporterState(client_, kCtx, name);
                                  if (!got || !got->Found) return false;
                                  auto st = archivedropbox::decodeState(got->State);
                                  if (!st || st->WireCursor != at) return false;
                                }
                                return true;
                              },
                              120s, 100ms);
  }

  // key -> the text of its record, as the text-form watch delivers it.
  std::map<std::string, std::string> tableTexts() {
    std::map<std::string, std::string> out;
    auto w = dbrpc::WatchTable(client_, kCtx, "jobs", "");
    if (!w) return out;
    dbrpc::WatchEvent ev;
    auto [ctx, cancel] = base::Context::WithTimeout(kCtx, 60s);
    while (w->Events->Next(ctx, ev) && ev.Kind != 3) {
      if (ev.Kind == 0) out[ev.Key] = ev.AdText;
    }
    cancel();
    w->Stop();
    return out;
  }

  // The number of the last batch a drop-box exporter has stored.
  std::uint64_t tarballSeq(const std::string& name) {
    auto got = dbrpc::GetExporterState(client_, kCtx, name);
    if (!got || !got->Found) return 0;
    auto st = archivedropbox::decodeState(got->State);
    return st ? st->TarballSeq : 0;
  }

  // key -> version of its last Kafka record, -2 for a tombstone.
  std::map<std::string, long> kafkaLast() {
    std::map<std::string, long> last;
    for (const auto& r : mc_.consumeAll("orders", SIZE_MAX, 3s)) last[r.key] = r.value ? versionIn(*r.value) : -2;
    return last;
  }
  // key -> the versions a drop box holds; false when a batch does not
  // match its manifest.
  // copies, when given, gets the batch numbers holding each key's version,
  // and files the names of the batch files of each number.
  bool dropboxVersions(const std::string& dir, std::map<std::string, std::set<long>>& out,
                       std::map<std::pair<std::string, long>, std::set<std::uint64_t>>* copies = nullptr,
                       std::map<std::uint64_t, std::set<std::string>>* files = nullptr) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      const bool tar = name.ends_with(".tar.gz");
      if (!name.starts_with("batch-") || !(tar || name.ends_with(".zuvf"))) continue;
      // A plug-in killed between a batch and its manifest leaves a batch
      // that cannot be checked; it was not checkpointed, so its records
      // come again in a later batch.
      auto m = dropboxmanifest::Read(e.path());
      if (!m && base::Is(m.error(), dropboxmanifest::ErrNotExist)) continue;
      auto h = dropboxmanifest::HashFile(e.path());
      if (!m || !h || m->SHA256 != h->hex || m->Bytes != h->size) {
        why_ = "batch " + name + " does not match its manifest";
        return false;
      }
      if (files != nullptr) (*files)[m->Seq].insert(name);
      std::int64_t records = 0;
      if (tar) {
        for (const auto& [entry, body] : tarEntries(e.path())) {
          ++records;
          if (std::string k = jobIdIn(body); !k.empty()) {
            out[k].insert(versionIn(body));
            if (copies != nullptr) (*copies)[{k, versionIn(body)}].insert(m->Seq);
          }
        }
      } else {
        dropboxframe::ReadStats stats;
        auto st = dropboxframe::Read(velmardb_home::ReadText(e.path()),
                                     [&](std::string rec) -> base::Status {
                                       ++records;
                                       auto r = dbrpc::DecodeWatchAd(rec);
                                       if (!r || !*r) return std::unexpected(base::Error::New("not a wire record"));
                                       auto k = (*r)->EvaluateAttrString("GlobalJobId");
                                       auto v = (*r)->EvaluateAttrInt("V");
                                       if (k && v) {
                                         out[*k].insert(*v);
                                         if (copies != nullptr) (*copies)[{*k, *v}].insert(m->Seq);
                                       }
                                       return {};
                                     },
                                     stats);
        if (!st || stats.Damaged != 0 || !stats.Notes.empty()) {
          why_ = "batch " + name + " is damaged";
          return false;
        }
      }
      if (records != m->Records) {
        why_ = "batch " + name + " holds another record count than its manifest";
        return false;
      }
    }
    return true;
  }

  kafkasync::mockCluster mc_;
  std::string dropboxBin_, kafkaBin_;  // this test's copies of the plug-ins
  std::string dropbox_;
  std::string framed_;
  std::string why_;  // what the last check found missing
};

TEST_F(ExportersE2E, FinalStateSurvivesKills) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(dbrpc::CreateTable(client_, kCtx, "jobs").has_value());
  std::map<std::string, long> table;  // key -> version, absent when deleted
  long next = 0;
  // Far more records than the watch's queues hold: the exporters store
  // their state many times while the snapshot still pours in.
  {
    std::vector<dbrpc::AdKV> bulk;
    for (int i = 0; i < 2000; ++i) {
      const std::string key = "b" + std::to_string(i);
      const long v = next++;
      bulk.push_back({key, "GlobalJobId = \"" + key + "\"\nV = " + std::to_string(v) + "\nQDate = " +
                               std::to_string(1700000000 + v)});
      table[key] = v;
    }
    auto tx = dbrpc::BeginTable(client_, kCtx, "jobs");
    ASSERT_TRUE(tx.has_value());
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, bulk, 64);
    ASSERT_FALSE(err.has_value()) << err->message();
    ASSERT_TRUE(rejects.empty());
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
  }
  ASSERT_EQ(plugin(DROPBOX_PLUGIN, {"velmardb-plugin-dropbox", "create", "-addr", addr_, "-name", "drop1", "-table",
                                    "jobs", "-dir", dropbox_, "-roll-jobs", "25", "-roll-interval", "1s"}),
            0)
      << pluginOut();
  ASSERT_EQ(plugin(DROPBOX_PLUGIN, {"velmardb-plugin-dropbox", "create", "-addr", addr_, "-name", "drop2", "-table",
                                    "jobs", "-dir", framed_, "-container", "frames", "-roll-jobs", "30",
                                    "-roll-interval", "1s"}),
            0)
      << pluginOut();
  ASSERT_EQ(plugin(KAFKA_PLUGIN, {"velmardb-plugin-kafka", "create", "-addr", addr_, "-name", "kaf1", "-table", "jobs",
                                  "-brokers", mc_.bootstraps(), "-topic", "orders", "-no-manage-topic", "-batch",
                                  "20"}),
            0)
      << pluginOut();
  // Both programs run, found beside the server.
  ASSERT_TRUE(WaitFor([&] { return PidsOf(dropboxBin_).size() == 2 && !PidsOf(kafkaBin_).empty(); },
                      60s, 50ms))
      << home_->log();

  std::mt19937 rng(93);
  int restarts = 0;
  // Per drop box, each restart's window: from the last batch written before
  // it to the last batch written when the drop box had caught up again. The
  // full snapshot after a restart delivers every record again, and a watch
  // that ends before that snapshot is checkpointed starts over once more.
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> resets;
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string key = "k" + std::to_string(rng() % 60);
      const bool del = table.contains(key) && rng() % 5 == 0;
      const long v = del ? -1 : next++;
      if (change(key, v)) {
        if (del) {
          table.erase(key);
        } else {
          table[key] = v;
        }
      }
    }
    switch (rng() % 5) {
      case 0:
        for (pid_t p : PidsOf(kafkaBin_)) ::kill(p, SIGKILL);
        break;
      case 1:
        for (pid_t p : PidsOf(dropboxBin_)) ::kill(p, SIGKILL);
        break;
      case 2:
        rd_kafka_mock_broker_set_down(mc_.cluster(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1000));
        rd_kafka_mock_broker_set_up(mc_.cluster(), 1);
        break;
      case 3:
        // Nothing is left to export when the server goes down, and nothing
        // is written until the drop boxes are back, so the full snapshots
        // after the restart show every commit and lose nothing. A commit in
        // between could be a delete they cannot see, which is reported.
        ASSERT_TRUE(dropboxesCaughtUp()) << home_->log();
        resets[dropbox_].emplace_back(tarballSeq("drop1"), 0);
        resets[framed_].emplace_back(tarballSeq("drop2"), 0);
        ASSERT_NO_FATAL_FAILURE(restart(rng() % 2 == 0));
        ASSERT_TRUE(dropboxesCaughtUp()) << home_->log();
        resets[dropbox_].back().second = tarballSeq("drop1");
        resets[framed_].back().second = tarballSeq("drop2");
        ++restarts;
        break;
      default:
        break;
    }
  }

  // Kafka: each key's last record is the table's final version, or a
  // tombstone for a deleted key (or nothing, for one the topic never saw).
  std::map<std::string, long> last;
  const bool kafkaDone = WaitFor(
      [&] {
        last = kafkaLast();
        for (const auto& [k, v] : table) {
          if (!last.contains(k) || last[k] != v) {
            why_ = "key " + k + ": topic has " + (last.contains(k) ? std::to_string(last[k]) : "nothing") +
                   ", table " + std::to_string(v);
            return false;
          }
        }
        for (const auto& [k, v] : last) {
          if (!table.contains(k) && v != -2) {
            why_ = "deleted key " + k + " ends with version " + std::to_string(v);
            return false;
          }
        }
        return true;
      },
      300s, 1s);
  EXPECT_TRUE(kafkaDone) << why_ << "\n" << home_->log();

  // The same topic through kafkajs: each live key's last record holds the
  // table's final text with the upsert headers, each deleted key's is a
  // tombstone (or the topic never saw it).
  if (kafkaDone) {
    const std::map<std::string, std::string> texts = tableTexts();
    ASSERT_EQ(texts.size(), table.size());
    auto read = kafkajsRead(mc_.bootstraps(), "orders", tmp_.path());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    std::map<std::string, jsRecord> lastJs;
    auto header = [](const jsRecord& r, const std::string& name) {
      auto it = r.headers.find(name);
      return it == r.headers.end() ? std::string() : it->second;
    };
    for (auto& r : *read) {
      EXPECT_EQ(header(r, "vyx-source-table"), base::HexLower("jobs")) << r.key;
      EXPECT_EQ(header(r, "vyx-version").size(), 16u) << r.key;
      lastJs[r.key] = std::move(r);
    }
    for (const auto& [k, text] : texts) {
      ASSERT_TRUE(lastJs.contains(k)) << "kafkajs: key " << k << " is not in the topic";
      const jsRecord& r = lastJs[k];
      EXPECT_EQ(r.value, std::optional<std::string>(text)) << "kafkajs: key " << k;
      EXPECT_EQ(header(r, "content-type"), base::HexLower("application/x-rovel")) << "kafkajs: key " << k;
    }
    for (const auto& [k, r] : lastJs) {
      if (!texts.contains(k)) {
        EXPECT_FALSE(r.value.has_value()) << "kafkajs: deleted key " << k << " has " << r.value.value_or("");
      }
    }
  }

  // Both drop boxes (tar and framed): every live record's final version in
  // a batch that matches its manifest.
  for (const auto& dir : {dropbox_, framed_}) {
    std::map<std::string, std::set<long>> held;
    std::map<std::pair<std::string, long>, std::set<std::uint64_t>> copies;
    std::map<std::uint64_t, std::set<std::string>> files;
    const bool dropDone = WaitFor(
        [&] {
          held.clear();
          copies.clear();
          files.clear();
          if (!dropboxVersions(dir, held, &copies, &files)) return false;
          for (const auto& [k, v] : table) {
            if (!held[k].contains(v)) {
              why_ = "key " + k + " version " + std::to_string(v) + " is in no batch";
              return false;
            }
          }
          return true;
        },
        300s, 1s);
    EXPECT_TRUE(dropDone) << dir << ": " << why_ << "\n" << home_->log();
    // A record comes twice only behind a lost checkpoint or a reset (a
    // restart lies between the batches holding it). A lost checkpoint has its
    // batch written again under the same number; when the resumed watch
    // brings another first record, the new file has another name, the old
    // one stays, and records of the old file come again in later batches.
    auto names = [&](std::uint64_t seq) {
      std::string out;
      for (const auto& n : files[seq]) out += " " + n;
      return out;
    };
    for (const auto& [kv, seqs] : copies) {
      for (auto a = seqs.begin(), b = std::next(a); b != seqs.end(); a = b++) {
        const bool apart = std::any_of(resets[dir].begin(), resets[dir].end(), [&](const auto& r) {
          return *a <= r.second && r.first < *b;
        });
        const bool rewritten = files[*a].size() > 1;
        EXPECT_TRUE(apart || rewritten) << dir << ": " << kv.first << " version " << kv.second << " is in batches "
                                        << *a << " (" << names(*a) << " ) and " << *b << " (" << names(*b)
                                        << " ) with no restart between";
      }
    }
  }
  // Every restart came with everything exported: the resumed watches start
  // over, yet nothing was lost, and no loss is reported.
  for (const auto& dir : {dropbox_, framed_}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("loss-")) << e.path() << home_->log();
    }
  }
  EXPECT_GT(restarts, 0);
}

// A drop box at its ceiling writes no further batch and keeps beating until
// the consumer drains it; then the rest follows.
TEST_F(ExportersE2E, PausesAtTheCeiling) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(dbrpc::CreateTable(client_, kCtx, "jobs").has_value());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(change("k" + std::to_string(i), i));
  ASSERT_EQ(plugin(DROPBOX_PLUGIN, {"velmardb-plugin-dropbox", "create", "-addr", addr_, "-name", "drop1", "-table",
                                    "jobs", "-dir", dropbox_, "-roll-jobs", "10", "-max-bytes", "1"}),
            0)
      << pluginOut();
  auto batches = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dropbox_)) {
      const std::string name = e.path().filename();
      if (name.starts_with("batch-") && !name.ends_with(".manifest")) out.push_back(e.path());
    }
    return out;
  };
  auto beat = [&] {
    auto got = dbrpc::GetExporterState(client_, kCtx, "drop1");
    if (!got || !got->Found) return std::int64_t{0};
    auto st = archivedropbox::decodeState(got->State);
    return st ? st->Status.beat : 0;
  };
  ASSERT_TRUE(WaitFor([&] { return home_->log().find("dropbox full; pausing") != std::string::npos; }, 120s, 50ms))
      << home_->log();
  ASSERT_EQ(batches().size(), 1u);
  // The paused exporter still beats (every 2 s; the beat counts seconds).
  const std::int64_t first = beat();
  ASSERT_TRUE(WaitFor([&] { return beat() > first; }, 120s, 100ms)) << home_->log();
  EXPECT_EQ(batches().size(), 1u);
  // The consumer takes each batch; the exporter goes on with the next.
  std::set<long> seen;
  const bool drained = WaitFor(
      [&] {
        for (const auto& b : batches()) {
          for (const auto& [entry, body] : tarEntries(b)) seen.insert(versionIn(body));
          fs::remove(b + ".manifest");
          fs::remove(b);
        }
        return seen.size() == 30;
      },
      120s, 100ms);
  EXPECT_TRUE(drained) << seen.size() << " records\n" << home_->log();
}

}  // namespace
