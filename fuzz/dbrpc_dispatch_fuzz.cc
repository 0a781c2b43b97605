// Feeds a peer's requests to the database protocol server, over one
// connection of a server built as the program builds it, on a real catalogue
// in a temporary directory: two tables, an in-memory table and an archive
// table, all holding records. (No view: a view follows its base table on a
// task of its own, which would go on working between inputs.)
//
// The input's first byte picks the peer: bit 0 set, one that may write;
// clear, one that may only read. Then come up to 16 requests, each an op byte
// (bit 7 announces an extension block, as on the wire), a u16 little-endian
// payload length and the payload; the request ids are 1, 2, ... in order.
// A request is sent once the one before it has been answered (its reply, or
// a stream's end), so that a replay meets the state the fuzzer saw; a watch,
// a cancel and the restore frames are not waited for. Anything may be
// refused; nothing may crash, every reply holds a reply head, and every
// request waited for is answered. A reader's input changes nothing in the
// catalogue; a writer's that did has it built afresh for the next input.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/temp_dir.h"
#include "fuzz_table.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/server/admin_ops.h"
#include "rovel/dbrpc/server/db_catalog.h"
#include "rovel/dbrpc/server/inspect_ops.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace {

using namespace rovel::dbrpc;
using namespace std::chrono_literals;

constexpr size_t kMaxRequests = 16;
// Far beyond any request on these few records: a request still unanswered
// then never will be.
constexpr auto kReplyLimit = 60s;

const base::Error ErrScriptEnd = base::Error::Sentinel("fuzz: no more requests");

// A fixture step that failed leaves nothing to test: says what and traps.
template <class R>
void need(const R& r, const char* what) {
  if (r) return;
  std::fprintf(stderr, "fixture: %s: %s\n", what, r.error().message().c_str());
  __builtin_trap();
}

// What a request could have changed: the names in the catalogue and the
// position of every table's and archive's change stream, which any write
// moves.
std::string state(rovel::db::Catalog& db) {
  std::string out;
  auto cursor = [&](base::Result<std::string> c) { out.append(c ? *c : "?").push_back('\n'); };
  for (const auto& n : db.Tables()) {
    out.append("table ").append(n).push_back(' ');
    auto t = db.Table(n);
    cursor(t.second ? t.first->WatchCursor() : base::Result<std::string>(""));
  }
  for (const auto& n : db.ArchiveTables()) {
    out.append("archive ").append(n).push_back(' ');
    auto a = db.ArchiveTable(n);
    cursor(a.second ? a.first->WatchCursor() : base::Result<std::string>(""));
  }
  for (const auto& n : db.Views()) out.append("view ").append(n).push_back('\n');
  for (const auto& e : db.Exporters()) out.append("exporter ").append(e.Name).push_back('\n');
  return out;
}

struct Fixture {
  base::TempDir dir;
  std::shared_ptr<rovel::db::Catalog> db;
  std::shared_ptr<DBCatalog> cat;
  std::string built;  // the state as built (see state below)

  ~Fixture() {
    cat.reset();
    if (db) (void)db->Close();
  }
};

std::unique_ptr<Fixture> build() {
  auto fx = std::make_unique<Fixture>();
  rovel::db::CatalogConfig cfg;
  cfg.Dir = fx->dir.Join("db");
  auto opened = rovel::db::Catalog::OpenCatalogConfig(std::move(cfg));
  need(opened, "opening the catalogue");
  fx->db = std::move(*opened);
  auto table = [&](const char* name) -> rovel::db::DB& {
    auto t = fx->db->CreateTable(name);
    need(t, name);
    return **t;
  };
  fuzz::PutRecords(table("ads"), {
      "[ MyType = \"Job\"; Owner = \"alice\"; Cpus = 2; Memory = 2048; Requirements = TARGET.Memory >= MY.Memory; "
      "Rank = TARGET.Cpus; ClaimId = \"c1\" ]",
      "[ MyType = \"Job\"; Owner = \"bob\"; Cpus = 1; Memory = 512; Requirements = true; Tags = { \"a\", \"b\" } ]",
      "[ MyType = \"Job\"; Owner = \"carol\"; Cpus = 4.5; Memory = undefined; Nested = [ x = 1; y = \"z\" ] ]",
  });
  fuzz::PutRecords(table("machines"), {
      "[ MyType = \"Machine\"; Name = \"m1\"; Cpus = 8; Memory = 4096; Requirements = TARGET.Cpus <= MY.Cpus ]",
      "[ MyType = \"Machine\"; Name = \"m2\"; Cpus = 2; Memory = 1024; Requirements = true; Rank = 1 ]",
  });
  fx->cat = std::make_shared<DBCatalog>(fx->db);
  need(fx->cat->CreateTableInMemory("cache"), "cache");
  auto cache = fx->db->Table("cache");
  if (!cache.second) __builtin_trap();
  fuzz::PutRecords(*cache.first, {"[ Key = \"k\"; Value = 7 ]"});
  need(fx->cat->CreateArchiveTable("history", {}), "history");
  auto history = fx->cat->ArchiveTable("history");
  if (!history) __builtin_trap();
  need(history->AppendOld("Owner = \"alice\"\nCpus = 2\nCompletionDate = 1700000000"), "history record");
  need(history->AppendOld("Owner = \"bob\"\nCpus = 1\nCompletionDate = 1700000100"), "history record");
  fx->built = state(*fx->db);
  return fx;
}

// The requests of one input, as frames.
std::vector<std::string> requests(const uint8_t* p, size_t n) {
  std::vector<std::string> out;
  while (n >= 3 && out.size() < kMaxRequests) {
    const uint8_t opByte = p[0];
    size_t len = static_cast<size_t>(p[1]) | static_cast<size_t>(p[2]) << 8;
    p += 3;
    n -= 3;
    if (len > n) len = n;
    std::string f;
    putU64(f, out.size() + 1);
    putU8(f, opByte);
    f.append(reinterpret_cast<const char*>(p), len);
    out.push_back(std::move(f));
    p += len;
    n -= len;
  }
  return out;
}

bool restoreOp(uint8_t code) { return code >= 26 && code <= 28; }

// A transport that hands the server the input's requests, each once the one
// before it was answered, and checks every frame the server writes.
class ScriptConn final : public MsgConn {
 public:
  explicit ScriptConn(std::vector<std::string> frames) : frames_(std::move(frames)) {}

  base::Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  base::Result<std::string> ReadMsg() override {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kReplyLimit, [&] { return closed_ || !awaiting_; })) {
      std::fprintf(stderr, "request %llu (op %u) got no reply\n", static_cast<unsigned long long>(awaitID_),
                   awaitCode_);
      __builtin_trap();
    }
    if (closed_ || next_ == frames_.size()) return std::unexpected(ErrScriptEnd);
    std::string f = frames_[next_++];
    awaitID_ = next_;
    awaitCode_ = static_cast<uint8_t>(f[8]) & 0x7f;
    const ReplyKind kind = replyKind(awaitCode_);
    const bool watch = awaitCode_ == static_cast<uint8_t>(op::Watch) ||
                       awaitCode_ == static_cast<uint8_t>(op::WatchWire);
    awaiting_ = !watch && !restoreOp(awaitCode_) && kind != ReplyKind::None;
    // A counted stream always ends with its end frame; the snapshot stream
    // ends with one or with an error.
    awaitEnd_ = kind != ReplyKind::Single;
    return f;
  }

  base::Status WriteMsg(std::string_view frame) override {
    auto head = respHeader(frame);
    if (!head || head->id == 0 || head->id > frames_.size()) __builtin_trap();
    std::lock_guard l(mu_);
    if (closed_) return std::unexpected(ErrScriptEnd);
    if (awaiting_ && head->id == awaitID_ &&
        (!awaitEnd_ || head->status == kStatusEnd ||
         (replyKind(awaitCode_) == ReplyKind::StreamNoCount && head->status < 0))) {
      awaiting_ = false;
      cv_.notify_all();
    }
    return {};
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  const std::vector<std::string> frames_;
  size_t next_ = 0;
  bool closed_ = false;
  bool awaiting_ = false;
  bool awaitEnd_ = false;
  uint64_t awaitID_ = 0;
  uint8_t awaitCode_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the tables outlive the thread-local state torn down at
  // exit. Only the directory of the last one is removed then.
  static std::unique_ptr<Fixture>& fx = *new std::unique_ptr<Fixture>;
  if (size == 0) return 0;
  if (!fx) {
    fx = build();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fx->dir.path(), ec);
    });
  }
  const bool writer = (data[0] & 1) != 0;
  std::vector<std::string> frames = requests(data + 1, size - 1);

  // The operations as the program chains them, fresh for each input.
  auto txn = std::make_shared<TxnOps>(fx->cat);
  auto admin = std::make_shared<AdminOps>(fx->cat, txn);
  auto inspect = std::make_shared<InspectOps>(fx->cat, admin);
  auto reads = std::make_shared<ReadOps>(fx->cat, inspect);
  auto server = Server::New(fx->cat, reads);
  admin->Bind(server);
  server->EnableQueryStats({});
  server->CloseGrace = kReplyLimit;

  ServeOptions opts;
  opts.ReadOnly = !writer;
  opts.Peer = writer ? "writer@example.org" : "reader@example.org";
  (void)server->ServeConnOpts(std::make_shared<ScriptConn>(std::move(frames)), std::move(opts));
  server->Close();
  // A reader changes nothing. A writer's change is undone by building the
  // catalogue again.
  if (state(*fx->db) != fx->built) {
    if (!writer) {
      std::fprintf(stderr, "a reader changed the catalogue\n");
      __builtin_trap();
    }
    fx.reset();
    fx = build();
  }
  return 0;
}
