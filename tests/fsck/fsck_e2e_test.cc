// velmardb-cli fsck end to end: database directories written by the real
// velmardb (one stopped cleanly, one killed with SIGKILL) and by the store
// library (several shards, a trained dictionary with replicas and
// fingerprints in segment trailers), one plain copy per case damaged in one
// way. For each case the real program's report lines and exit status are
// checked, every file of the copy is byte-identical afterwards, and where the
// report forecasts what a normal open loads, reopening the copy loads that.
// Every process started is killed and reaped also when a check fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crc.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/shard/txn_mark.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/format/seg_trailer.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/testing/test_sidecar.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/fsck/fsck.h"
#include "rovel/collections/testing/test_store_files.h"
#include "rovel/db/archive.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/parser/parser.h"
#include "shell_harness.h"
#include "velmardb_home.h"

namespace {

using velmardb_home::Home;
using velmardb_home::Process;
namespace coll = rovel::collections;
namespace dbrpc = rovel::dbrpc;
namespace fsys = std::filesystem;

const base::ContextPtr kCtx = base::Context::Background();

constexpr int kServedJobs = 300;
constexpr int kLibJobs = 3000;
constexpr int kPlainJobs = 600;
constexpr int kArchiveJobs = 400;

std::string ReadAll(const std::string& path) { return velmardb_home::ReadText(path); }

void WriteAll(const std::string& path, std::string_view data) { coll::testing::WriteTestFile(path, data); }

// Overwrites bytes of path at off.
void Patch(const std::string& path, std::uint64_t off, std::string_view bytes) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(static_cast<std::streamoff>(off));
  io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string U64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string U32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

std::string BaseName(const std::string& p) { return fsys::path(p).filename().string(); }

// Every file under dir (relative path -> size and CRC-32C of its bytes): the
// copy before and after a check must be the same list with the same bytes.
std::map<std::string, std::pair<std::uintmax_t, std::uint32_t>> Tree(const std::string& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::uint32_t>> out;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    const std::string rel = fsys::relative(e.path(), dir).string();
    if (!e.is_regular_file()) {
      out[rel + "/"] = {0, 0};
      continue;
    }
    const std::string bytes = ReadAll(e.path().string());
    out[rel] = {bytes.size(), base::Crc32c(bytes)};
  }
  return out;
}

// One frame of a sound segment.
struct Frame {
  std::int64_t off = 0, len = 0;
  std::uint32_t flags = 0;
  std::uint64_t seq = 0, sup = 0;
  std::string key;
  bool data() const { return (flags & coll::kFlagNotData) == 0; }
};

// The frames of a segment file up to its arena's end (the trailer, if any,
// follows), as the store wrote them.
struct SegWalk {
  std::string path;
  std::int64_t size = 0;
  std::int64_t arenaEnd = 0;  // where the trailer starts, or the file's size
  std::int64_t end = 0;       // the end of the last frame
  std::vector<Frame> frames;
  std::int64_t records() const { return static_cast<std::int64_t>(frames.size()); }
};

SegWalk Walk(const std::string& path) {
  SegWalk w;
  w.path = path;
  const std::string bytes = ReadAll(path);
  w.size = static_cast<std::int64_t>(bytes.size());
  auto end = coll::segArenaEnd(base::PosixFs(), path);
  w.arenaEnd = end ? static_cast<std::int64_t>(*end) : w.size;
  const std::string_view arena(bytes.data(), static_cast<std::size_t>(w.arenaEnd));
  std::int64_t off = 0;
  while (off + 32 <= w.arenaEnd) {
    const std::uint32_t len = coll::LoadU32(arena.data() + off + coll::kOffFrameLen);
    if (len == 0 || len % 8 != 0 || off + len > w.arenaEnd ||
        !coll::recVerifyCRC(arena, static_cast<std::uint32_t>(off)))
      break;
    Frame f;
    f.off = off;
    f.len = len;
    f.flags = coll::LoadU32(arena.data() + off + coll::kOffFlags);
    f.seq = coll::LoadU64(arena.data() + off + coll::kOffSeq);
    f.sup = coll::LoadU64(arena.data() + off + coll::kOffSup);
    if (auto k = coll::recKey(arena, static_cast<std::uint32_t>(off))) f.key = std::string(*k);
    // Transaction marks are bookkeeping, not records (fsck does not count them).
    auto deleted = coll::recDeleteMarkerKey(arena, static_cast<std::uint32_t>(off));
    if (!(coll::IsMarker(f.flags) && deleted && coll::IsTxnMarkKey(*deleted))) w.frames.push_back(f);
    off += len;
  }
  w.end = off;
  return w;
}

// The segments of a table directory, by path.
std::vector<SegWalk> WalkTable(const std::string& tableDir) {
  std::vector<SegWalk> out;
  for (const auto& p : coll::testing::SegmentTestFiles(tableDir)) out.push_back(Walk(p));
  return out;
}

std::int64_t RecordsOf(const std::vector<SegWalk>& segs) {
  std::int64_t n = 0;
  for (const auto& s : segs) n += s.records();
  return n;
}

// The highest commit sequence of the table's frames and directory snapshots.
std::uint64_t MaxSeqOf(const std::string& tableDir, const std::vector<SegWalk>& segs) {
  std::uint64_t m = 0;
  for (const auto& s : segs)
    for (const auto& f : s.frames)
      if (f.data()) m = std::max(m, f.seq);
  for (const auto& e : fsys::directory_iterator(tableDir)) {
    const std::string snap = ReadAll(e.path().string() + "/dir.snap");
    if (snap.size() >= 20 && snap.starts_with("DIRS")) m = std::max(m, coll::LoadU64(snap.data() + 8));
  }
  return m;
}

// velmardb-cli with a configuration of its own and nothing inherited.
struct Cli {
  std::string config;
  std::string scratch;
  shell_e2e::Ran run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {VELMARDB_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return shell_e2e::RunProgram(argv, velmardb_home::ChildEnv({"VELMAR_CONFIG=" + config}), "", scratch);
  }
};

// Writes jobs [from, to) into the server's default table in batches.
base::Status PutJobs(const std::shared_ptr<dbrpc::Client>& c, int from, int to) {
  constexpr int kPerTx = 100;
  for (int lo = from; lo < to; lo += kPerTx) {
    auto tx = dbrpc::Begin(c, kCtx);
    if (!tx) return std::unexpected(tx.error());
    std::vector<dbrpc::AdKV> ads;
    for (int i = lo; i < std::min(to, lo + kPerTx); i++)
      ads.push_back({"job" + std::to_string(i) + ".submit01.example.org",
                     "Owner = \"carol\"\nProcId = " + std::to_string(i) + "\nCmd = \"/bin/sleep\"\n"});
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 0);
    if (err) return std::unexpected(*err);
    if (!rejects.empty()) return std::unexpected(base::Error::New("rejected: " + rejects.front().Err));
    VELMAR_TRY(tx->Commit(kCtx));
  }
  return {};
}

// The number of rows the server at home/db serves from its default table.
std::int64_t ServedRows(const std::string& root, std::string* err) {
  Home home(VELMARDB_PATH, root);
  Process p;
  std::string addr;
  auto c = home.startAndConnect(p, &addr);
  if (!c) {
    *err = c.error().message();
    return -1;
  }
  auto keys = dbrpc::QueryKeysTable(*c, kCtx, "ads", "true");
  std::int64_t n = keys ? static_cast<std::int64_t>(keys->size()) : -1;
  if (!keys) *err = keys.error().message();
  c->reset();
  if (velmardb_home::Terminate(p) != 0) *err += " velmardb did not stop cleanly";
  return n;
}

coll::Options LibOptions(const std::string& dir) {
  coll::Options o;
  o.Shards = 2;
  o.SegmentSize = 32 << 10;
  o.Dir = dir;
  return o;
}

std::string JobText(int i) {
  return "[ Owner = \"alice" + std::to_string(i % 7) + "\"; JobId = " + std::to_string(i) +
         "; Cmd = \"/bin/job\"; Site = \"submit01.example.org\"; Pad = \"" + std::string(120, 'p') + "\" ]";
}

// Puts n jobs keyed prefix0, prefix1, ...; empty, or what went wrong.
std::string PutAll(coll::Collection& c, const std::string& prefix, int n) {
  for (int i = 0; i < n; i++) {
    auto r = rovel::parser::ParseRovel(JobText(i));
    if (!r) return "parse";
    if (auto st = c.Put(prefix + std::to_string(i), *r); !st) return st.error().message();
  }
  return "";
}

// Removes the sidecars a close wrote: the cases below forecast opens of
// segments without them (the sidecar cases write their own).
void DropSidecars(const std::string& dir) {
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".idx") fsys::remove(e.path());
  }
}

// A closed store of n jobs under trained dictionary 1, with three replicas of
// it in segment trailers when replicate; without sidecars.
// The master key file the table layer keeps beside every table's shards
// (unprotected: no pool keys).
void WriteTableKey(const std::string& dir) {
  WriteAll(dir + "/masterkey.unprotected", base::Base64Encode(std::string(32, 'k')) + "\n");
}

std::string FillLib(const std::string& dir, int n, bool replicate) {
  const std::string dict = *coll::stampDictID(coll::testing::TrainTestDict(1), 1);
  WriteAll(dir + "/dicts/1.zst", dict);
  // With its check beside it, as the store writes every dictionary.
  WriteAll(dir + "/dicts/1.zst.sum", coll::dictSumText(dict));
  // As the table layer keeps it beside compressed records.
  WriteAll(dir + "/basecodec", "zstd");
  WriteTableKey(dir);
  auto c = coll::Open(LibOptions(dir));
  if (!c) return c.error().message();
  if (auto e = PutAll(**c, "k", n); !e.empty()) return e;
  if (replicate) {
    auto states = (*c)->EnsureDictReplicas();
    if (states.size() != 1 || states[0].Copies != 3) return "no three replicas";
  }
  if (auto st = (*c)->Close(); !st) return st.error().message();
  DropSidecars(dir);
  return "";
}

// A closed append-only store (one shard) of n jobs, as archive tables are;
// without sidecars.
std::string FillArchive(const std::string& dir, int n) {
  WriteTableKey(dir);
  WriteAll(dir + "/archiveconfig.json", "{}");
  coll::Options o = LibOptions(dir);
  o.AppendOnly = true;
  auto c = coll::Open(o);
  if (!c) return c.error().message();
  if (auto e = PutAll(**c, "h", n); !e.empty()) return e;
  if (auto st = (*c)->Close(); !st) return st.error().message();
  DropSidecars(dir);
  return "";
}

// One segment crafted as a sealed segment of interned names looks: its
// attribute dictionary frame first, then records.
void WriteShapes(const std::string& path, int records) {
  std::string body;
  coll::appendSegDict(body, {"Owner", "JobId", "Cmd"});
  std::string file;
  auto add = [&](std::uint64_t seq, std::string_view key, std::uint32_t flags, std::string_view b) {
    std::string f(coll::FrameLen(key.size(), b.size()), '\0');
    coll::WriteFrame(f.data(), seq, coll::kNoSeg, 0, key, flags, b, true);
    file += f;
  };
  add(0, "", coll::kFlagsDict, body);
  for (int i = 0; i < records; i++)
    add(static_cast<std::uint64_t>(i + 1), "shape" + std::to_string(i), coll::kFlagRaw, "[ JobId = " + std::to_string(i) + " ]");
  WriteAll(path, file);
}

// The databases every case copies, each built once: the library's at the
// start, the servers' when a case first needs them.
struct Fixtures {
  base::TempDir tmp;
  std::string err;
  std::string served, killed, lib;  // database directories
  Cli cli;

  void build() {
    cli.config = tmp.Join("cli_config");
    cli.scratch = tmp.Join("scratch");
    fsys::create_directories(cli.scratch);
    std::ofstream(cli.config) << "LOG = " << cli.scratch << "\n";
    lib = tmp.Join("lib/db");
    if (err.empty()) err = FillLib(lib + "/tables/jobs", kLibJobs, true);
    if (err.empty()) err = FillLib(lib + "/tables/plainjobs", kPlainJobs, false);
    if (err.empty()) WriteShapes(lib + "/tables/shapes/0/seg-1.d0.dat", 5);
    if (err.empty()) WriteTableKey(lib + "/tables/shapes");
    if (err.empty()) err = FillArchive(lib + "/archives/history", kArchiveJobs);
  }

  // kServedJobs rows written into the default table of a real server, which is
  // then stopped cleanly (served) or killed with SIGKILL (killed). Empty, or
  // what went wrong.
  std::string servers() {
    if (!killed.empty() || !serverErr.empty()) return serverErr;
    for (const std::string name : {"served", "killed"}) {
      const std::string root = tmp.Join(name);
      fsys::create_directories(root);
      Home home(VELMARDB_PATH, root);
      Process p;
      std::string addr;
      auto c = home.startAndConnect(p, &addr);
      if (!c) return serverErr = c.error().message();
      if (auto st = PutJobs(*c, 0, kServedJobs); !st) return serverErr = st.error().message();
      c->reset();
      if (name == "killed") {
        p.kill();
      } else if (velmardb_home::Terminate(p) != 0) {
        return serverErr = "velmardb did not stop cleanly: " + home.log();
      }
    }
    served = tmp.Join("served/db");
    killed = tmp.Join("killed/db");
    return "";
  }
  std::string serverErr;
};

Fixtures* F = nullptr;

class FsckE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    F = new Fixtures;
    F->build();
  }
  static void TearDownTestSuite() {
    delete F;
    F = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(F->err.empty()) << F->err; }
  // The copies go with their case: the servers' segments take 8 MiB each.
  void TearDown() override {
    std::error_code ec;
    for (const auto& root : copies_) fsys::remove_all(root, ec);
  }

  // A plain copy of db as <fresh root>/db.
  std::string copyOf(const std::string& db) {
    const std::string root = F->tmp.Join("case" + std::to_string(++serial_));
    copies_.push_back(root);
    fsys::create_directories(root);
    fsys::copy(db, root + "/db", fsys::copy_options::recursive);
    return root + "/db";
  }

  // Runs fsck over db (with -table when given) and checks that no file changed.
  shell_e2e::Ran fsck(const std::string& db, const std::string& table = "") {
    const auto before = Tree(db);
    std::vector<std::string> args = {"fsck", "-dir", db};
    if (!table.empty()) args.insert(args.end(), {"-table", table});
    auto r = F->cli.run(args);
    EXPECT_EQ(Tree(db), before) << "fsck changed the files of " << db;
    return r;
  }

  // A copy of the library's database, one of its tables and that table's
  // segments as written.
  struct TableCopy {
    std::string db, dir;
    std::vector<SegWalk> segs;
  };
  TableCopy libTable(const std::string& table) {
    TableCopy c;
    c.db = copyOf(F->lib);
    c.dir = c.db + "/tables/" + table;
    c.segs = WalkTable(c.dir);
    return c;
  }

  std::vector<std::string> copies_;
  static int serial_;
};
int FsckE2E::serial_ = 0;

// ---- expected text ----

std::string Num(std::int64_t v) { return std::to_string(v); }

// Lines of the report of a damaged table, as runFsck indents them.
std::string SegLine(const SegWalk& s, std::int64_t records, const std::string& sidecar = "absent") {
  return "    " + BaseName(s.path) + ": " + Num(records) + " records, sidecar " + sidecar;
}
std::string RunLine(bool tail, std::int64_t off, std::int64_t len, std::int64_t records, const std::string& why) {
  return std::string("      ") + (tail ? "torn tail" : "DAMAGE") + " at " + Num(off) + " (+" + Num(len) + " bytes, " +
         (records == 0 ? std::string("record count unknown (framing lost)") : Num(records) + " record(s)") + ", " + why +
         ")";
}
std::string StopsLine(std::int64_t off, std::int64_t notLoaded) {
  return "      note: no trusted extent, so a normal open stops at " + Num(off) + " and does not load the " +
         Num(notLoaded) + " readable record(s) after it";
}
std::string TableLine(const std::string& name, bool damaged, std::size_t segs, std::int64_t readable) {
  return name + ": " + (damaged ? "DAMAGED" : "ok") + " -- " + Num(static_cast<std::int64_t>(segs)) +
         " segment(s), " + Num(readable) + " record(s) readable";
}
std::string DamagedSummary(std::int64_t unreadable, std::int64_t ignored) {
  return "1 table(s) damaged: " + Num(unreadable) + " unreadable record(s), " + Num(ignored) +
         " ignored file(s)";
}
std::string ThinLine(std::uint32_t id, std::int64_t copies) {
  return "    THIN dictionary " + Num(id) + ": " + Num(copies) + " of 3 segment copies -- losing dicts/" + Num(id) +
         ".zst would take the segments naming it";
}
const std::string kNoDamage = "    no damage found";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The exit status, and want as lines of the output in that order (others may
// lie between them).
void ExpectReport(const shell_e2e::Ran& r, int code, const std::vector<std::string>& want) {
  EXPECT_EQ(r.code, code) << r.out << r.err;
  const auto got = Lines(r.out);
  std::size_t at = 0;
  for (const auto& w : want) {
    while (at < got.size() && got[at] != w) at++;
    if (at == got.size()) {
      ADD_FAILURE() << "missing (or out of order): \"" << w << "\"\nin:\n" << r.out << r.err;
      return;
    }
    at++;
  }
}

bool Has(const shell_e2e::Ran& r, std::string_view part) { return r.out.find(part) != std::string::npos; }

// The segment of segs whose path ends in tail.
const SegWalk& Seg(const std::vector<SegWalk>& segs, const std::string& tail) {
  for (const auto& s : segs)
    if (s.path.ends_with(tail)) return s;
  ADD_FAILURE() << "no segment " << tail;
  return segs.front();
}

// Breaks the checksum of a frame (its first key byte is covered).
void BreakFrame(const SegWalk& s, std::size_t i) {
  ASSERT_FALSE(s.frames[i].key.empty());
  coll::testing::FlipTestBit(s.path, static_cast<std::uint64_t>(s.frames[i].off) + coll::kFrameHeader, 0);
}

// A file of a shard directory that recovery ignores, so that the details of
// findings that alone leave a table "ok" are printed; its IGNORED line.
std::string Witness(const std::string& tableDir) {
  WriteAll(tableDir + "/1/witness.txt", "left here by hand\n");
  return "    IGNORED " + tableDir + "/1/witness.txt: not a segment data file; recovery ignores it";
}

// The store of a library table reopened: the records it serves (each key
// read back), or -1 with *err.
std::int64_t Reopened(const std::string& tableDir, std::string* err) {
  auto c = coll::Open(LibOptions(tableDir));
  if (!c) {
    *err = c.error().message();
    return -1;
  }
  std::int64_t n = 0;
  for (const auto& k : (*c)->Keys()) {
    auto r = (*c)->Get(k);
    n += r && *r ? 1 : 0;
  }
  if (auto st = (*c)->Close(); !st) *err = st.error().message();
  return n;
}

// The error lines logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    prev_ = base::SetLogSink([this](const base::LogRecord& r) {
      std::lock_guard lock(mu_);
      if (r.level >= base::LogLevel::kWarn) text_ += base::FormatLogRecord(r) + "\n";
    });
  }
  ~LogCapture() { base::SetLogSink(std::move(prev_)); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  base::LogSink prev_;
};

// A library table opened: the records it serves, the records its open counted
// as not loaded, and what it logged; served is -1 (with err) when refused.
// An archive is counted as its readers read it, by a scan: its records may
// share keys, and a lookup by key does not reach its active segment.
struct LibOpen {
  std::int64_t served = -1, notLoaded = 0;
  std::string err, log;
};
LibOpen OpenLib(const std::string& tableDir, bool appendOnly = false) {
  LibOpen o;
  LogCapture cap;
  coll::Options opts = LibOptions(tableDir);
  opts.AppendOnly = appendOnly;
  auto c = coll::Open(opts);
  if (!c) {
    o.err = c.error().message();
    o.log = cap.text();
    return o;
  }
  o.notLoaded = (*c)->DamagedAtOpen();
  o.served = 0;
  if (appendOnly) {
    (*c)->ForEachAd([&](std::string, rovel::ast::RovelPtr ad) {
      o.served += ad ? 1 : 0;
      return true;
    });
  } else {
    for (const auto& k : (*c)->Keys()) {
      auto r = (*c)->Get(k);
      o.served += r && *r ? 1 : 0;
    }
  }
  if (auto st = (*c)->Close(); !st) o.err = st.error().message();
  o.log = cap.text();
  return o;
}

// ---- undamaged ----

TEST_F(FsckE2E, UndamagedDatabasesAreOkAndTheServerServesEveryRow) {
  {
    const std::string db = copyOf(F->lib);
    const auto jobs = WalkTable(db + "/tables/jobs"), plain = WalkTable(db + "/tables/plainjobs"),
               shapes = WalkTable(db + "/tables/shapes"), history = WalkTable(db + "/archives/history");
    ASSERT_EQ(jobs.size(), 12u);
    ASSERT_EQ(RecordsOf(history), kArchiveJobs);
    const std::int64_t all = RecordsOf(jobs) + RecordsOf(plain) + RecordsOf(shapes) + RecordsOf(history);
    auto r = fsck(db);
    EXPECT_EQ(r.code, 0) << r.err;
    // Archive tables sort before the tables by name.
    EXPECT_EQ(r.out, "fsck " + db + "\n4 table(s)\n\n" +
                         TableLine("archives/history", false, history.size(), kArchiveJobs) + "\n\n" +
                         TableLine("jobs", false, 12, RecordsOf(jobs)) + "\n\n" +
                         TableLine("plainjobs", false, plain.size(), RecordsOf(plain)) + "\n\n" +
                         TableLine("shapes", false, 1, 6) + "\n\nsummary: " + Num(all) +
                         " record(s) readable across 4 table(s)\nno damage found\n");
    // A bare name selects the archive table too; its full name only it.
    for (const char* filter : {"history", "archives/history"}) {
      EXPECT_EQ(fsck(db, filter).out, "fsck " + db + "\n1 table(s)\n\n" +
                                          TableLine("archives/history", false, history.size(), kArchiveJobs) +
                                          "\n\nsummary: " + Num(kArchiveJobs) +
                                          " record(s) readable across 1 table(s)\nno damage found\n");
    }
    std::string err;
    EXPECT_EQ(Reopened(db + "/tables/jobs", &err), kLibJobs) << err;
  }
  ASSERT_EQ(F->servers(), "");
  for (const std::string* src : {&F->served, &F->killed}) {
    SCOPED_TRACE(*src);
    const std::string db = copyOf(*src);
    const auto ads = WalkTable(db + "/tables/ads");
    ASSERT_EQ(ads.size(), 16u);
    EXPECT_EQ(RecordsOf(ads), kServedJobs);
    auto r = fsck(db);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "fsck " + db + "\n1 table(s)\n\n" + TableLine("ads", false, 16, kServedJobs) +
                         "\n\nsummary: " + Num(kServedJobs) + " record(s) readable across 1 table(s)\nno damage found\n");
    std::string err;
    EXPECT_EQ(ServedRows(fsys::path(db).parent_path().string(), &err), kServedJobs) << err;
  }
}

TEST_F(FsckE2E, NoTableToCheckEndsTheProgramWithStatusOne) {
  const std::string db = copyOf(F->lib);
  const std::string empty = F->tmp.Join("empty");
  fsys::create_directories(empty);
  const struct {
    std::string dir, table, err;
  } cases[] = {
      {empty, "", "velmardb-cli: no tables found under " + empty + " (is that the database directory?)\n"},
      {db, "nosuch", "velmardb-cli: no table named \"nosuch\" under " + db + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = fsck(c.dir, c.table);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A dictionary directory that cannot be listed ends that table's check, not
// the others'.
TEST_F(FsckE2E, ATableThatCannotBeListedIsReportedAndCountsAsDamaged) {
  const std::string db = copyOf(F->lib);
  const std::string t = db + "/tables/plainjobs";
  fsys::remove_all(t + "/dicts");
  WriteAll(t + "/dicts", "not a directory\n");
  auto r = fsck(db);
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string head = "plainjobs: CANNOT READ: fsck: reading " + t + "/dicts: ";
  const auto at = r.out.find("\n" + head);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n\n", at + 1), r.out.find('\n', at + 1)) << "an empty line closes the table";
  ExpectReport(r, 1, {"4 table(s)", TableLine("jobs", false, 12, RecordsOf(WalkTable(db + "/tables/jobs"))),
                      TableLine("shapes", false, 1, 6), DamagedSummary(0, 0), "nothing was modified; fsck only reads"});
}

// ---- frames: one segment in the middle of shard 0 ----

// A damaged run as frames of the sound segment: the first (counted from the
// damaged frame), how many it spans, its record count and reason.
struct DamagedRun {
  std::size_t first, frames;
  std::int64_t records;
  const char* reason;
};

struct FrameCase {
  const char* name;
  std::function<void(const SegWalk&, std::size_t)> damage;  // of the frames from the one given
  std::vector<DamagedRun> runs;
  std::int64_t lost;  // verified records fewer than before
  bool last = false;  // the frame given is the segment's last: nothing sound follows it
};

TEST_F(FsckE2E, DamagedFramesAreFoundAndAnOpenIsForecast) {
  constexpr std::size_t kFrameAt = 100;
  const FrameCase cases[] = {
      {"a flipped byte in a record", [](const SegWalk& s, std::size_t i) { BreakFrame(s, i); }, {{0, 1, 1, "crc"}}, 1},
      {"framing broken mid-file",
       [](const SegWalk& s, std::size_t i) {
         Patch(s.path, static_cast<std::uint64_t>(s.frames[i].off) + coll::kOffFrameLen,
               U32(static_cast<std::uint32_t>(s.frames[i].len) + 4));
       },
       {{0, 1, 0, "framing"}}, 1},
      {"two adjacent bad frames are one run",
       [](const SegWalk& s, std::size_t i) {
         BreakFrame(s, i);
         BreakFrame(s, i + 1);
       },
       {{0, 2, 2, "crc"}}, 2},
      {"a good frame between two bad ones splits them",
       [](const SegWalk& s, std::size_t i) {
         BreakFrame(s, i);
         BreakFrame(s, i + 2);
       },
       {{0, 1, 1, "crc"}, {2, 1, 1, "crc"}}, 2},
      // Where the open stops, with no sound record after it: a sealed
      // segment's last record is damage, not a torn tail.
      {"the last record of a sealed segment", [](const SegWalk& s, std::size_t i) { BreakFrame(s, i); },
       {{0, 1, 1, "crc"}}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [db, t, segs] = libTable("jobs");
    const SegWalk& s = Seg(segs, "/0/seg-3.d1.dat");
    ASSERT_GT(s.frames.size(), kFrameAt + 2);
    ASSERT_LT(s.arenaEnd, s.size) << "no trailer";
    const std::size_t kAt = c.last ? s.frames.size() - 1 : kFrameAt;
    c.damage(s, kAt);
    std::int64_t unreadable = 0;
    std::vector<std::string> runs;
    for (const DamagedRun& run : c.runs) {
      std::int64_t len = 0;
      for (std::size_t k = 0; k < run.frames; k++) len += s.frames[kAt + run.first + k].len;
      runs.push_back(RunLine(false, s.frames[kAt + run.first].off, len, run.records, run.reason));
      unreadable += run.records;
    }
    // The open stops at the first damage: what follows it is not loaded, so
    // it is not counted readable either.
    const std::int64_t notLoaded = s.records() - c.lost - static_cast<std::int64_t>(kAt);
    const std::int64_t readable = RecordsOf(segs) - c.lost - notLoaded;
    std::vector<std::string> want = {"fsck " + db, "1 table(s)", "", TableLine("jobs", true, segs.size(), readable),
                                     "    " + Num(static_cast<std::int64_t>(c.runs.size())) + " damaged run(s), " +
                                         Num(unreadable) + " record(s) unreadable"};
    if (notLoaded > 0)
      want.push_back("    " + Num(notLoaded) + " sound record(s) past damage that a normal open does not load");
    want.push_back(SegLine(s, s.records() - c.lost));
    want.insert(want.end(), runs.begin(), runs.end());
    if (notLoaded > 0) want.push_back(StopsLine(s.frames[kAt].off, notLoaded));
    want.insert(want.end(), {"summary: " + Num(readable) + " record(s) readable across 1 table(s)",
                             DamagedSummary(unreadable + notLoaded, 0), "nothing was modified; fsck only reads"});
    auto r = fsck(db, "jobs");
    ExpectReport(r, 1, want);
    // The trailers behind the arenas are no tail.
    EXPECT_FALSE(Has(r, "torn tail")) << r.out;
    // Even past the directory snapshot of a clean close, the open serves what
    // fsck counts readable, counts what fsck counts unreadable as not
    // loaded, and logs the file.
    const LibOpen o = OpenLib(t);
    EXPECT_EQ(o.served, readable) << o.err;
    EXPECT_EQ(o.notLoaded, unreadable + notLoaded);
    EXPECT_NE(o.log.find(s.path), std::string::npos) << o.log;
  }
}

// ---- tails, strays: the last segments of shard 0 ----

TEST_F(FsckE2E, TornTailsAreNoDamageAndShortTailsAreNotExamined) {
  struct TailCase {
    const char* name;
    const char* segment;
    std::function<std::vector<std::string>(const SegWalk&)> damage;  // the expected segment lines
    std::int64_t lost;
  };
  const TailCase cases[] = {
      {"a torn tail of zeros", "/0/seg-6.d1.dat",
       [](const SegWalk& s) {
         const Frame& f = s.frames.back();
         Patch(s.path, static_cast<std::uint64_t>(f.off + f.len / 2), std::string(static_cast<std::size_t>(f.len - f.len / 2), '\0'));
         return std::vector<std::string>{SegLine(s, s.records() - 1), RunLine(true, f.off, f.len, 1, "crc")};
       },
       1},
      {"an unframed tail that is not zero", "/0/seg-6.d1.dat",
       [](const SegWalk& s) {
         Patch(s.path, static_cast<std::uint64_t>(s.end), std::string(40, '\xa5'));
         return std::vector<std::string>{SegLine(s, s.records()), RunLine(true, s.end, s.size - s.end, 0, "framing")};
       },
       0},
      {"fewer than 32 bytes after the last frame", "/0/seg-1.d1.dat",
       [](const SegWalk& s) {
         EXPECT_LT(s.size - s.end, 32);
         Patch(s.path, static_cast<std::uint64_t>(s.end), std::string(static_cast<std::size_t>(s.size - s.end), '\xa5'));
         return std::vector<std::string>{SegLine(s, s.records())};
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [db, t, segs] = libTable("jobs");
    const SegWalk& s = Seg(segs, c.segment);
    const auto segLines = c.damage(s);
    const std::int64_t readable = RecordsOf(segs) - c.lost;
    // Alone, a tail leaves the table ok.
    auto r = fsck(db, "jobs");
    ExpectReport(r, 0, {TableLine("jobs", false, segs.size(), readable), "no damage found"});
    // Printed for another reason, the segment shows it.
    std::vector<std::string> want = {TableLine("jobs", true, segs.size(), readable), kNoDamage};
    want.insert(want.end(), segLines.begin(), segLines.end());
    want.push_back(Witness(t));
    want.push_back(DamagedSummary(0, 1));
    r = fsck(db, "jobs");
    ExpectReport(r, 1, want);
    if (segLines.size() == 1) {
      EXPECT_FALSE(Has(r, "torn tail") || Has(r, "DAMAGE ")) << r.out;
    }
    // No forecast, and the open loads every readable record.
    EXPECT_FALSE(Has(r, "note: no trusted extent")) << r.out;
    std::string err;
    EXPECT_EQ(Reopened(t, &err), readable) << err;
  }
}

TEST_F(FsckE2E, StrayFilesMakeATableDamagedAndRecoveryIgnoresThem) {
  const auto [db, t, segs] = libTable("jobs");
  fsys::copy_file(t + "/0/seg-2.d1.dat", t + "/0/seg-old.dat");
  WriteAll(t + "/1/notes.txt", "moved aside by hand\n");
  ExpectReport(fsck(db, "jobs"), 1,
               {TableLine("jobs", true, segs.size(), RecordsOf(segs)), kNoDamage,
                "    IGNORED " + t +
                    "/0/seg-old.dat: does not match seg-<n>.d<dict>.dat; recovery ignores it, and the dictionary it "
                    "needs may be pruned at the next open",
                "    IGNORED " + t + "/1/notes.txt: not a segment data file; recovery ignores it",
                DamagedSummary(0, 2)});
  std::string err;
  EXPECT_EQ(Reopened(t, &err), kLibJobs) << err;
}

// ---- dictionaries and their copies ----

// Segments whose verified trailer records a fingerprint.
std::int64_t Fingerprinted(const std::vector<SegWalk>& segs) {
  std::int64_t n = 0;
  for (const auto& s : segs) {
    coll::segTrailer t;
    if (coll::readSegTrailerState(base::PosixFs(), s.path, t) != coll::TrailerState::kValid) continue;
    n += std::any_of(t.sections.begin(), t.sections.end(),
                     [](const coll::segTrailerSection& x) { return x.id == coll::kSecDictFingerprint; });
  }
  return n;
}

TEST_F(FsckE2E, MissingDictionariesAreTracedToTheirCopies) {
  struct DictCase {
    const char* name;
    const char* table;
    std::function<std::vector<std::string>(const std::string& t)> damage;  // lines after UNDECODABLE
    std::function<void(const std::string& t)> reopen;
  };
  const DictCase cases[] = {
      {"missing, with replicas in trailers", "jobs",
       [](const std::string& t) {
         fsys::remove(t + "/dicts/1.zst");
         return std::vector<std::string>{
             kNoDamage, "    RECOVERABLE dictionary 1: a copy is carried in a segment -- reopening the store restores it"};
       },
       [](const std::string& t) {
         std::string err;
         EXPECT_EQ(Reopened(t, &err), kLibJobs) << err;
         EXPECT_TRUE(fsys::exists(t + "/dicts/1.zst"));
       }},
      {"a damaged dictionary file, with replicas in trailers", "jobs",
       [](const std::string& t) {
         fsys::resize_file(t + "/dicts/1.zst", 3);
         return std::vector<std::string>{
             kNoDamage, "    DAMAGED dictionary 1: " + t + "/dicts/1.zst -- not a zstd dictionary (3 bytes, wrong magic)",
             "    RECOVERABLE dictionary 1: a copy is carried in a segment -- reopening the store restores it"};
       },
       nullptr},
      {"missing, with a copy in the attic", "plainjobs",
       [](const std::string& t) {
         fsys::create_directories(t + "/dicts/attic");
         fsys::rename(t + "/dicts/1.zst", t + "/dicts/attic/1.zst");
         return std::vector<std::string>{
             kNoDamage, "    RECOVERABLE dictionary 1: in dicts/attic/1.zst -- move it back to dicts/ to read those segments"};
       },
       [](const std::string& t) {
         std::string err;
         EXPECT_EQ(Reopened(t, &err), -1);
         EXPECT_NE(err.find("dicts/1.zst"), std::string::npos) << err;
       }},
      {"missing, with no copy anywhere", "plainjobs",
       [](const std::string& t) {
         fsys::remove(t + "/dicts/1.zst");
         return std::vector<std::string>{kNoDamage, "    MISSING dictionary 1: segments naming it cannot be decoded"};
       },
       [](const std::string& t) {
         std::string err;
         EXPECT_EQ(Reopened(t, &err), -1);
         EXPECT_NE(err.find("dicts/1.zst"), std::string::npos) << err;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [db, t, segs] = libTable(c.table);
    std::vector<std::string> want = {TableLine(c.table, true, segs.size(), 0),
                                     "    " + Num(static_cast<std::int64_t>(segs.size())) + " segment(s), " +
                                         Num(RecordsOf(segs)) +
                                         " record(s) UNDECODABLE: their compression dictionary is missing or does not load"};
    for (auto& l : c.damage(t)) want.push_back(std::move(l));
    want.push_back("summary: 0 record(s) readable across 1 table(s)");
    want.push_back(DamagedSummary(0, 0));
    auto r = fsck(db, c.table);
    ExpectReport(r, 1, want);
    // Each segment that records a fingerprint has nothing left to match it.
    const std::int64_t fingerprinted = Fingerprinted(segs);
    std::int64_t mismatches = 0;
    for (const auto& l : Lines(r.out)) {
      if (!l.starts_with("    DICTIONARY MISMATCH ")) continue;
      mismatches++;
      EXPECT_TRUE(l.ends_with(": the recorded fingerprint of dictionary 1 does not match the file, and no record could "
                              "be sampled to settle it"))
          << l;
    }
    EXPECT_EQ(mismatches, fingerprinted);
    if (c.reopen) c.reopen(t);
  }
}

TEST_F(FsckE2E, MislabelledAndThinDictionariesLeaveATableOk) {
  {
    SCOPED_TRACE("mislabelled");
    const auto [db, t, segs] = libTable("jobs");
    WriteAll(t + "/dicts/7.zst", *coll::stampDictID(coll::testing::TrainTestDict(2), 9));
    ExpectReport(fsck(db, "jobs"), 0, {TableLine("jobs", false, segs.size(), RecordsOf(segs)), "no damage found"});
    const std::string witness = Witness(t);
    auto r = fsck(db, "jobs");
    ExpectReport(r, 1,
                 {TableLine("jobs", true, segs.size(), RecordsOf(segs)), kNoDamage, witness,
                  "    MISLABELLED " + t + "/dicts/7.zst: it carries dictionary id 9, not 7 -- the segments naming 7 "
                                          "would decode to nothing",
                  ThinLine(7, 0), DamagedSummary(0, 1)});
    EXPECT_FALSE(Has(r, "THIN dictionary 1:")) << r.out;
  }
  {
    SCOPED_TRACE("no replicas");
    const auto [db, t, segs] = libTable("plainjobs");
    ExpectReport(fsck(db, "plainjobs"), 1,
                 {TableLine("plainjobs", true, segs.size(), RecordsOf(segs)), kNoDamage, Witness(t), ThinLine(1, 0)});
  }
}

// ---- trailers ----

TEST_F(FsckE2E, DamagedTrailersCostReplicasNotRecords) {
  for (bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "directory" : "section");
    const auto [db, t, segs] = libTable("jobs");
    // The first segment that carries a replica.
    const SegWalk* carrier = nullptr;
    coll::segTrailer tr;
    for (const auto& s : segs) {
      if (coll::readSegTrailerState(base::PosixFs(), s.path, tr) == coll::TrailerState::kValid &&
          !tr.dictReplicaIDs().empty()) {
        carrier = &s;
        break;
      }
    }
    ASSERT_NE(carrier, nullptr);
    std::string line;
    if (directory) {
      // The checksum of the trailer's table.
      coll::testing::FlipTestBit(carrier->path, static_cast<std::uint64_t>(carrier->size) - 8, 3);
      line = "    DAMAGED trailer " + BaseName(carrier->path) +
             ": a trailer was written and its directory does not verify (the segment's records are unaffected)";
    } else {
      // A byte of the replica's body: the bodies lie back to back from the
      // trailer's start in table order.
      const std::string bytes = ReadAll(carrier->path);
      const std::uint32_t n = coll::LoadU32(bytes.data() + bytes.size() - 12);
      std::uint64_t at = static_cast<std::uint64_t>(carrier->arenaEnd);
      const char* table = bytes.data() + bytes.size() - 20 - 12 * n;
      for (std::uint32_t k = 0; k < n; k++) {
        const std::uint16_t id = static_cast<std::uint16_t>(coll::LoadU32(table + 12 * k) & 0xFFFF);
        if (id == coll::kSecDictReplica) break;
        at += coll::LoadU32(table + 12 * k + 4);
      }
      coll::testing::FlipTestBit(carrier->path, at + 100, 2);
      line = "    DAMAGED trailer section(s) [1] in " + BaseName(carrier->path) + " (the rest of the trailer is intact)";
    }
    ExpectReport(fsck(db, "jobs"), 0, {TableLine("jobs", false, segs.size(), RecordsOf(segs)), "no damage found"});
    const std::string witness = Witness(t);
    auto r = fsck(db, "jobs");
    std::vector<std::string> want = {TableLine("jobs", true, segs.size(), RecordsOf(segs)), kNoDamage};
    if (directory) {
      // Without a directory the arena's end is unknown: the trailer's bytes
      // past the last frame read as a torn tail, which is no damage.
      want.push_back(SegLine(*carrier, carrier->records()));
      want.push_back(RunLine(true, carrier->end, carrier->size - carrier->end, 0, "framing"));
    } else {
      EXPECT_FALSE(Has(r, "torn tail")) << r.out;
    }
    want.insert(want.end(), {witness, line, ThinLine(1, 2)});
    ExpectReport(r, 1, want);
  }
}

// ---- superseded-by ----

TEST_F(FsckE2E, ImpossibleSupersededBySequencesAreListed) {
  for (bool atOwn : {true, false}) {
    SCOPED_TRACE(atOwn ? "at its own sequence" : "above every commit");
    const auto [db, t, segs] = libTable("jobs");
    const std::uint64_t maxSeq = MaxSeqOf(t, segs);
    const SegWalk& s = Seg(segs, "/0/seg-3.d1.dat");
    const Frame& f = s.frames[40];
    ASSERT_EQ(f.sup, coll::kSupCurrent);
    const std::uint64_t sup = atOwn ? f.seq : maxSeq + 1000;
    Patch(s.path, static_cast<std::uint64_t>(f.off) + coll::kOffSup, U64(sup));
    std::vector<std::string> want = {
        TableLine("jobs", true, segs.size(), RecordsOf(segs)), kNoDamage,
        "    1 record(s) with an impossible supersededBySeq (highest commit seen: " + std::to_string(maxSeq) + "):",
        "      seg-3.d1.dat@" + Num(f.off) + " key=\"" + f.key + "\" seq=" + std::to_string(f.seq) +
            " supersededBy=" + std::to_string(sup) + " -- " +
            (atOwn ? "superseded at or before the commit that wrote it" : "superseded by a commit that never happened"),
        "      That field is not covered by the record checksum, and it alone",
        "      decides whether a record is live, so such a key may simply not be",
        "      returned. Repair is a JUDGEMENT CALL and fsck will not make it: a",
        "      corrupted tombstone is indistinguishable from a real delete, so",
        "      restoring the record could un-delete data someone removed."};
    want.push_back(Witness(t));
    ExpectReport(fsck(db, "jobs"), 1, want);
  }
}

// ---- the sidecar's extent ----

TEST_F(FsckE2E, ASidecarExtentIsTrustedOnlyWhereItMatchesTheSegment) {
  constexpr std::size_t kBad = 20;
  struct SidecarCase {
    const char* name;
    std::function<std::int64_t(const SegWalk&)> used;
    bool trusted;
    bool recordsDamage;  // the sidecar records the bad frame as a damaged span
  };
  const SidecarCase cases[] = {
      // The extent matches, but a frame in it no longer verifies: the open
      // walks the segment and stops there, as without a sidecar.
      {"the end of the frames, a frame damaged since", [](const SegWalk& s) { return s.end; }, false, false},
      {"the end of the frames, with the damage recorded", [](const SegWalk& s) { return s.end; }, true, true},
      {"not a multiple of 8", [](const SegWalk& s) { return s.end - 4; }, false, false},
      {"a frame's length word past it", [](const SegWalk& s) { return s.frames[50].off; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [db, t, segs] = libTable("jobs");
    const SegWalk& s = Seg(segs, "/0/seg-6.d1.dat");
    const Frame& f = s.frames[kBad];
    std::vector<std::pair<std::uint16_t, std::string>> sections;
    if (c.recordsDamage) {
      const auto set = coll::newDamageSet(
          {{static_cast<std::uint32_t>(f.off), static_cast<std::uint32_t>(f.off + f.len)}});
      sections.emplace_back(coll::kSidecarSecDamage, coll::encodeDamage(set.get()));
    }
    WriteAll(s.path + ".idx", coll::testing::TestSidecar(sections, c.used(s), 0, 0));
    const bool damaged = c.trusted || c.used(s) == s.end;
    const std::int64_t after = c.trusted || !damaged ? 0 : s.records() - 1 - static_cast<std::int64_t>(kBad);
    std::vector<std::string> want = {TableLine("jobs", true, segs.size(), RecordsOf(segs) - (damaged ? 1 : 0) - after)};
    if (c.trusted) {
      // Trusted, the segment is printed only for its damage, which the open
      // skips where the sidecar records it.
      BreakFrame(s, kBad);
      want.insert(want.end(), {"    1 damaged run(s), 1 record(s) unreadable", SegLine(s, s.records() - 1, "ok"),
                               RunLine(false, f.off, f.len, 1, "crc"),
                               "      note: inside the sidecar's trusted extent, which records 1 "
                               "damaged span(s) that a normal open skips",
                               DamagedSummary(1, 0)});
    } else if (damaged) {
      BreakFrame(s, kBad);
      want.insert(want.end(), {"    1 damaged run(s), 1 record(s) unreadable",
                               SegLine(s, s.records() - 1, "frames inside its extent fail their checksums; recovery will rewalk"),
                               RunLine(false, f.off, f.len, 1, "crc"), StopsLine(f.off, after),
                               DamagedSummary(1 + after, 0)});
    } else {
      want.insert(want.end(), {kNoDamage, SegLine(s, s.records(), "extent does not match the segment; recovery will rewalk"),
                               Witness(t), DamagedSummary(0, 1)});
    }
    auto r = fsck(db, "jobs");
    ExpectReport(r, 1, want);
    EXPECT_EQ(Has(r, "note: no trusted extent"), after > 0) << r.out;
    // The open serves what fsck counts readable.
    std::string err;
    EXPECT_EQ(Reopened(t, &err), RecordsOf(segs) - (damaged ? 1 : 0) - after) << err;
  }
}

// ---- a damaged attribute dictionary ----

// None of the segment's records can be read, so the table is DAMAGED, none is
// counted readable, and the summary counts them unreadable beside the run.
TEST_F(FsckE2E, ADamagedAttributeDictionaryLeavesNoRecordReadable) {
  const auto [db, t, segs] = libTable("shapes");
  ASSERT_EQ(segs.size(), 1u);
  const SegWalk& s = segs[0];
  ASSERT_EQ(s.frames[0].flags, coll::kFlagsDict);
  coll::testing::FlipTestBit(s.path, 40, 1);  // inside the dictionary's body
  auto r = fsck(db, "shapes");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "fsck " + db + "\n1 table(s)\n\n" + TableLine("shapes", true, 1, 0) +
                       "\n"
                       "    1 damaged run(s), 1 record(s) unreadable\n"
                       "    1 segment(s) with a damaged attribute dictionary, 5 record(s) unreadable\n" +
                       SegLine(s, 5) + "\n" + RunLine(false, 0, s.frames[0].len, 1, "crc") +
                       "\n"
                       "      DICTIONARY DAMAGED: every record of this segment is keyed by its attribute dictionary, so "
                       "none can be read; repair leaves this segment alone\n" +
                       StopsLine(0, 5) +
                       "; the attribute dictionary is past it too, so the records before it cannot be read either\n"
                       "\n"
                       "summary: 0 record(s) readable across 1 table(s)\n" +
                       DamagedSummary(1 + 5, 0) + "\nnothing was modified; fsck only reads\n");
}

// ---- the forecast of a normal open after a crash ----

// Without a sidecar the report forecasts that the open stops at the damage;
// the server reopening the copy serves exactly the rows before it, after a
// SIGKILL (the open walks every segment) and after a clean stop alike (the
// directory snapshot's extents are not taken past damage).
TEST_F(FsckE2E, TheServerLoadsWhatTheForecastSays) {
  ASSERT_EQ(F->servers(), "");
  for (const std::string* src : {&F->killed, &F->served}) {
    SCOPED_TRACE(*src);
    const std::string db = copyOf(*src);
    const auto segs = WalkTable(db + "/tables/ads");
    ASSERT_EQ(RecordsOf(segs), kServedJobs);
    // The fullest segment, damaged at its middle record.
    const SegWalk& s = *std::max_element(segs.begin(), segs.end(),
                                         [](const SegWalk& a, const SegWalk& b) { return a.records() < b.records(); });
    const std::size_t at = s.frames.size() / 2;
    BreakFrame(s, at);
    const std::int64_t after = s.records() - 1 - static_cast<std::int64_t>(at);
    ExpectReport(fsck(db), 1,
                 {TableLine("ads", true, segs.size(), kServedJobs - 1 - after),
                  "    1 damaged run(s), 1 record(s) unreadable",
                  "    " + Num(after) + " sound record(s) past damage that a normal open does not load",
                  SegLine(s, s.records() - 1), RunLine(false, s.frames[at].off, s.frames[at].len, 1, "crc"),
                  StopsLine(s.frames[at].off, after), DamagedSummary(1 + after, 0)});
    // fsck's readable count is what the server serves.
    std::string err;
    EXPECT_EQ(ServedRows(fsys::path(db).parent_path().string(), &err), kServedJobs - 1 - after) << err;
  }
}

// ---- one damage per file kind: fsck and the open say the same ----

// Opens the store and closes it again, so that it holds what a clean close
// leaves: a directory snapshot per shard and an index file per sealed segment.
void CloseWithIndexFiles(const std::string& dir) {
  auto c = coll::Open(LibOptions(dir));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Close());
  ASSERT_TRUE(fsys::exists(dir + "/0/seg-3.d1.dat.idx"));
  ASSERT_TRUE(fsys::exists(dir + "/0/dir.snap"));
}

// Each kind of file a table keeps, damaged the way a crash, a full disk or an
// operator's slip damages it. fsck's counts are the open's: what fsck counts
// readable is what the open serves, what it counts unreadable is what the
// open counts as not loaded, and both name the file; where the open refuses
// the table, fsck counts nothing readable and both name the file.
TEST_F(FsckE2E, EachKindOfFileDamagedIsReportedAlikeByFsckAndTheOpen) {
  struct KindCase {
    const char* name;
    const char* table;
    // Damages the copy; the file both must name.
    std::function<std::string(const TableCopy&)> damage;
    std::int64_t lost;  // records lost, -1: the open refuses the table, -2: some
    // fsck finds the file gone but a copy the open puts back: nothing is lost,
    // and no record is readable before the open restores it.
    bool restores = false;
    const char* fsckSays = nullptr;  // how fsck names the file, when not by its name
    std::int64_t uncounted = 0;      // records in lost framing, which no one can count
  };
  const auto seg = [](const TableCopy& c) -> const SegWalk& { return Seg(c.segs, "/0/seg-3.d1.dat"); };
  // Bytes of the test dictionary that end inside its entropy tables.
  constexpr std::uintmax_t kCutInTables = 100;
  // Sixteen bytes of a record turned over, from off on.
  const auto flip16 = [](const SegWalk& s, std::uint64_t off) {
    std::string b = ReadAll(s.path).substr(static_cast<std::size_t>(off), 16);
    for (char& ch : b) ch = static_cast<char>(~ch);
    Patch(s.path, off, b);
  };
  const KindCase cases[] = {
      {"segment with its index files: 16 bytes of a record's body flipped", "jobs",
       [&](const TableCopy& c) {
         CloseWithIndexFiles(c.dir);
         const Frame& f = seg(c).frames[100];
         flip16(seg(c), static_cast<std::uint64_t>(f.off + f.len / 2) & ~std::uint64_t{7});
         return seg(c).path;
       },
       -2},
      {"segment with its index files: 16 bytes over a record's header flipped", "jobs",
       [&](const TableCopy& c) {
         CloseWithIndexFiles(c.dir);
         flip16(seg(c), static_cast<std::uint64_t>(seg(c).frames[100].off) + 16);
         return seg(c).path;
       },
       -2, false, nullptr, 1},
      {"segment: a record's bytes flipped", "jobs",
       [&](const TableCopy& c) {
         BreakFrame(seg(c), 100);
         return seg(c).path;
       },
       -2},
      {"segment: cut to half its length", "jobs",
       [&](const TableCopy& c) {
         fsys::resize_file(seg(c).path, static_cast<std::uintmax_t>(seg(c).end / 2));
         return seg(c).path;
       },
       -2},
      {"segment: cut to nothing", "jobs",
       [&](const TableCopy& c) {
         fsys::resize_file(seg(c).path, 0);
         return seg(c).path;
       },
       -2},
      {"segment: deleted", "jobs",
       [&](const TableCopy& c) {
         fsys::remove(seg(c).path);
         return seg(c).path;
       },
       -2},
      {"trailer: its directory flipped", "jobs",
       [&](const TableCopy& c) {
         coll::testing::FlipTestBit(seg(c).path, static_cast<std::uint64_t>(seg(c).size) - 8, 3);
         return BaseName(seg(c).path);
       },
       0},
      {"dir.snap: a byte flipped", "jobs",
       [&](const TableCopy& c) {
         coll::testing::FlipTestBit(c.dir + "/0/dir.snap", 12, 0);
         return std::string();
       },
       0},
      {"dictionary: deleted, copies in trailers", "jobs",
       [&](const TableCopy& c) {
         fsys::remove(c.dir + "/dicts/1.zst");
         return std::string("RECOVERABLE dictionary 1");
       },
       0, true},
      {"dictionary: deleted, no copy", "plainjobs",
       [&](const TableCopy& c) {
         fsys::remove(c.dir + "/dicts/1.zst");
         return std::string("dicts/1.zst");
       },
       -1, false, "MISSING dictionary 1"},
      {"dictionary: cut to half, copies in trailers", "jobs",
       [&](const TableCopy& c) {
         const std::string d = c.dir + "/dicts/1.zst";
         fsys::resize_file(d, fsys::file_size(d) / 2);
         return std::string("DAMAGED dictionary 1: " + d + " -- fails its integrity check");
       },
       0, true},
      {"dictionary: cut to half, no copy", "plainjobs",
       [&](const TableCopy& c) {
         const std::string d = c.dir + "/dicts/1.zst";
         fsys::resize_file(d, fsys::file_size(d) / 2);
         return std::string("dicts/1.zst");
       },
       -1, false, "fails its integrity check"},
      // From before the check files: the header is all there is to check,
      // and a cut inside its entropy tables fails it as a check would.
      {"dictionary without a check file: cut inside its tables, copies in trailers", "jobs",
       [&](const TableCopy& c) {
         const std::string d = c.dir + "/dicts/1.zst";
         fsys::remove(d + ".sum");
         fsys::resize_file(d, kCutInTables);
         return std::string("DAMAGED dictionary 1: " + d + " -- fails its integrity check");
       },
       0, true},
      {"dictionary without a check file: cut inside its tables, no copy", "plainjobs",
       [&](const TableCopy& c) {
         const std::string d = c.dir + "/dicts/1.zst";
         fsys::remove(d + ".sum");
         fsys::resize_file(d, kCutInTables);
         return std::string("dicts/1.zst");
       },
       -1, false, "fails its integrity check: no check file records it"},
      {"transaction floors: a byte flipped", "jobs",
       [&](const TableCopy& c) {
         const std::string f = c.dir + "/txn.floor";
         if (fsys::exists(f)) {
           coll::testing::FlipTestBit(f, 12, 0);
         } else {
           WriteAll(f, "not the floors of any store");
         }
         return f;
       },
       -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TableCopy c = libTable(k.table);
    const std::string named = k.damage(c);
    auto rep = coll::Fsck(base::PosixFs(), c.dir);
    ASSERT_TRUE(rep) << rep.error().message();
    const std::int64_t readable = coll::fsckReadableRecords(*rep);
    const std::int64_t unreadable = coll::fsckUnreadableRecords(*rep);
    const auto r = fsck(c.db, k.table);
    const LibOpen o = OpenLib(c.dir);
    if (k.lost == -1) {
      EXPECT_EQ(readable, 0);
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_EQ(o.served, -1);
      EXPECT_NE(o.err.find(named), std::string::npos) << o.err;
      EXPECT_TRUE(Has(r, k.fsckSays != nullptr ? k.fsckSays : named)) << r.out;
      continue;
    }
    if (k.lost >= 0) {
      EXPECT_EQ(unreadable, k.lost);
    }
    if (k.restores) {
      EXPECT_EQ(readable, 0);
      EXPECT_EQ(o.served, kLibJobs) << o.err;
      EXPECT_EQ(o.notLoaded, 0);
      EXPECT_TRUE(Has(r, named)) << r.out;
      EXPECT_EQ(r.code, 1) << r.out;
      continue;
    }
    EXPECT_EQ(o.served, readable) << o.err;
    EXPECT_EQ(o.notLoaded, unreadable);
    EXPECT_EQ(readable + unreadable + k.uncounted, kLibJobs) << r.out;
    if (unreadable > 0) {
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_TRUE(Has(r, BaseName(named))) << r.out;
      EXPECT_NE(o.log.find(named), std::string::npos) << o.log;
    }
    if (!named.empty()) {
      EXPECT_TRUE(Has(r, BaseName(named)) || unreadable == 0) << r.out;
    }
  }
}

// An archive's segments cut to half, to nothing, or deleted after a clean
// close: fsck and the open count the same records lost (those the segment
// held at the close that are no longer readable), both name the file, and
// the open logs it; what fsck counts readable is what the open serves.
TEST_F(FsckE2E, ArchiveSegmentsDamagedAreCountedAlikeByFsckAndTheOpen) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"cut to half", [](const std::string& p) { fsys::resize_file(p, fsys::file_size(p) / 2); }},
      {"cut to nothing", [](const std::string& p) { fsys::resize_file(p, 0); }},
      {"deleted", [](const std::string& p) { fsys::remove(p); }},
  };
  {
    SCOPED_TRACE("untouched");
    const LibOpen o = OpenLib(copyOf(F->lib) + "/archives/history", true);
    EXPECT_EQ(o.served, kArchiveJobs) << o.err;
    EXPECT_EQ(o.notLoaded, 0);
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string db = copyOf(F->lib);
    const std::string a = db + "/archives/history";
    const auto segs = WalkTable(a);
    ASSERT_GE(segs.size(), 3u);
    const std::string victim = segs[1].path;
    k.damage(victim);
    auto rep = coll::Fsck(base::PosixFs(), a);
    ASSERT_TRUE(rep) << rep.error().message();
    const std::int64_t readable = coll::fsckReadableRecords(*rep);
    const std::int64_t unreadable = coll::fsckUnreadableRecords(*rep);
    EXPECT_GT(unreadable, 0);
    EXPECT_EQ(readable + unreadable, kArchiveJobs);
    const auto r = fsck(db, "archives/history");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(Has(r, BaseName(victim))) << r.out;
    const LibOpen o = OpenLib(a, true);
    EXPECT_EQ(o.served, readable) << o.err;
    EXPECT_EQ(o.notLoaded, unreadable);
    EXPECT_NE(o.log.find(BaseName(victim)), std::string::npos) << o.log;
  }
}

// What a crash leaves in a shard directory (a rewrite's output and commit
// marker, a segment index half written) is reported as such: the table is ok,
// fsck exits 0, and the open serves every record and tidies them away.
TEST_F(FsckE2E, CrashLeftoversAreReportedAsSuchAndAreNoDamage) {
  const auto [db, t, segs] = libTable("jobs");
  fsys::copy_file(t + "/0/seg-2.d1.dat", t + "/0/tmp-merge-40.d1.dat");
  fsys::copy_file(t + "/0/seg-2.d1.dat", t + "/1/tmp-merge-41.d1.dat");
  WriteAll(t + "/1/tmp-merge-41.d1.dat.merging", "seg-1.d1.dat\nend 1 000000");
  WriteAll(t + "/1/seg-2.d1.dat.idx.tmp", "half an index");
  const auto r = fsck(db, "jobs");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r, "jobs: ok -- ")) << r.out;
  EXPECT_TRUE(Has(r, "no damage found")) << r.out;
  for (const std::string f : {"/0/tmp-merge-40.d1.dat", "/1/tmp-merge-41.d1.dat", "/1/tmp-merge-41.d1.dat.merging",
                              "/1/seg-2.d1.dat.idx.tmp"}) {
    EXPECT_FALSE(Has(r, "IGNORED " + t + f)) << r.out;
    EXPECT_TRUE(Has(r, "LEFTOVER " + t + f + ": ")) << r.out;
  }
  const LibOpen o = OpenLib(t);
  EXPECT_EQ(o.served, kLibJobs) << o.err;
  EXPECT_EQ(o.notLoaded, 0);
  for (const std::string f : {"/0/tmp-merge-40.d1.dat", "/1/tmp-merge-41.d1.dat", "/1/seg-2.d1.dat.idx.tmp"})
    EXPECT_FALSE(fsys::exists(t + f)) << f;
}

// A dictionary file from before the check files (none beside it) replaced
// by another dictionary under its number: fsck decodes with it, counts every
// record it cannot decode as unreadable and names the file; the open serves
// none of them, and says so in its log rather than answering as if the table
// were empty.
TEST_F(FsckE2E, AnUncheckedWrongDictionaryIsFoundByDecodingAndNeverSilent) {
  const auto [db, t, segs] = libTable("plainjobs");
  fsys::remove(t + "/dicts/1.zst.sum");
  WriteAll(t + "/dicts/1.zst", *coll::stampDictID(coll::testing::TrainTestDict(2), 1));
  auto rep = coll::Fsck(base::PosixFs(), t);
  ASSERT_TRUE(rep) << rep.error().message();
  const std::int64_t readable = coll::fsckReadableRecords(*rep);
  const auto r = fsck(db, "plainjobs");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Has(r, "plainjobs: DAMAGED -- ")) << r.out;
  EXPECT_TRUE(Has(r, "UNDECODABLE with dicts/1.zst")) << r.out;
  const LibOpen o = OpenLib(t);
  EXPECT_EQ(o.served, readable) << o.err;
  EXPECT_LT(o.served, kPlainJobs);
  EXPECT_NE(o.log.find("left out of the answer"), std::string::npos) << o.log;
}

// The files the table layer reads before any segment: a damaged or missing
// key file refuses the table, and an archive without its settings file is
// refused; fsck finds each, names the file, counts nothing readable, and the
// open's refusal names the same file.
TEST_F(FsckE2E, FilesTheOpenNeedsAreCheckedByFsckAndNamedByTheOpen) {
  ASSERT_EQ(F->servers(), "");
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;  // given the table directory
  } keyCases[] = {
      {"masterkey.unprotected garbled", [](const std::string& t) { WriteAll(t + "/masterkey.unprotected", "not base64!"); }},
      {"masterkey.unprotected cut short",
       [](const std::string& t) { fsys::resize_file(t + "/masterkey.unprotected", 10); }},
      {"masterkey.unprotected deleted", [](const std::string& t) { fsys::remove(t + "/masterkey.unprotected"); }},
  };
  for (const auto& k : keyCases) {
    SCOPED_TRACE(k.name);
    const std::string db = copyOf(F->served);
    const std::string t = db + "/tables/ads";
    ASSERT_TRUE(fsys::exists(t + "/masterkey.unprotected"));
    k.damage(t);
    auto r = fsck(db);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(Has(r, "ads: DAMAGED -- ")) << r.out;
    EXPECT_TRUE(Has(r, " 0 record(s) readable")) << r.out;
    EXPECT_TRUE(Has(r, "REFUSED " + t + "/masterkey.unprotected: ")) << r.out;
    const std::string root = fsys::path(db).parent_path().string();
    std::string err;
    EXPECT_EQ(ServedRows(root, &err), -1);
    const std::string said = err + velmardb_home::ReadText(root + "/log/VelmardbLog");
    EXPECT_NE(said.find("masterkey.unprotected"), std::string::npos) << said;
  }
  {
    SCOPED_TRACE("archiveconfig.json deleted");
    const std::string db = copyOf(F->lib);
    const std::string a = db + "/archives/history";
    ASSERT_TRUE(fsys::exists(a + "/archiveconfig.json"));
    fsys::remove(a + "/archiveconfig.json");
    auto r = fsck(db, "archives/history");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(Has(r, " 0 record(s) readable")) << r.out;
    EXPECT_TRUE(Has(r, "REFUSED " + a + "/archiveconfig.json: ")) << r.out;
    auto opened = rovel::db::openArchiveTable(a, rovel::db::ArchiveKeyOptions{}, {}, nullptr);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message().find(a + "/archiveconfig.json is missing"), std::string::npos)
        << opened.error().message();
    EXPECT_FALSE(fsys::exists(a + "/archiveconfig.json"));
  }
}

// The table layer's files, under the real server: a missing base codec file
// refuses the table (fsck forecasts it, no record readable) and is not
// written anew; a settings file that does not decode is logged, and every
// record is served as fsck counts.
TEST_F(FsckE2E, TableFilesDamagedAreReportedAlikeByFsckAndTheServer) {
  ASSERT_EQ(F->servers(), "");
  {
    SCOPED_TRACE("basecodec deleted");
    const std::string db = copyOf(F->served);
    const std::string t = db + "/tables/ads";
    ASSERT_TRUE(fsys::exists(t + "/basecodec"));
    fsys::remove(t + "/basecodec");
    auto r = fsck(db);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(Has(r, "MISSING basecodec")) << r.out;
    EXPECT_TRUE(Has(r, "ads: DAMAGED -- ")) << r.out;
    EXPECT_TRUE(Has(r, " 0 record(s) readable")) << r.out;
    std::string err;
    EXPECT_EQ(ServedRows(fsys::path(db).parent_path().string(), &err), -1);
    EXPECT_NE(err.find("basecodec file is missing"), std::string::npos) << err;
    EXPECT_FALSE(fsys::exists(t + "/basecodec"));
  }
  {
    SCOPED_TRACE("settings file garbled");
    const std::string db = copyOf(F->served);
    const std::string t = db + "/tables/ads";
    WriteAll(t + "/indexcfg.json", "{ \"hot\": [ 1, ");
    auto r = fsck(db);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(Has(r, "ads: ok -- ")) << r.out;
    const std::string root = fsys::path(db).parent_path().string();
    std::string err;
    EXPECT_EQ(ServedRows(root, &err), kServedJobs) << err;
    EXPECT_NE(velmardb_home::ReadText(root + "/log/VelmardbLog").find("settings file does not decode"),
              std::string::npos);
  }
}

}  // namespace
