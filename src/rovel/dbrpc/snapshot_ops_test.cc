/*
 * Tests snapshot and restore at two levels. SnapshotServe writes raw frames to a served connection
 * with fake tables, which allows malformed and stray frames; ClientSnapshot runs the client calls
 * against in-memory tables, and the last tests give the client hand-made replies. Server and test
 * share one process, so TMPDIR set by a fixture also steers the server's spool files, and the
 * tests look into that directory to see what is left. Restore chunks get no answer, so a test must
 * call sync() or wait before it looks at their effect.
 */
#include "rovel/dbrpc/snapshot_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/db.h"
#include "rovel/db/snapshot.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/client/snapshot_client.h"
#include "rovel/dbrpc/testing/test_conn.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/parser/parser.h"
#include "tolvan/stream/net.h"

namespace rovel::dbrpc {
namespace {

base::ContextPtr bg() { return base::Context::Background(); }

// Separate bits, so that opt() can combine them: kReadOnly | kAdmin is 5 and sets both fields.
enum : unsigned { kReadOnly = 1, kDaemon = 2, kAdmin = 4 };
// Leaving out writable gives an empty function, which the server takes as no gate.
ServeOptions opt(unsigned flags, std::function<bool(std::string_view)> writable = {}) {
  ServeOptions o;
  o.ReadOnly = flags & kReadOnly;
  o.Privileged = flags & kDaemon;
  o.Administrator = flags & kAdmin;
  o.TableWritable = std::move(writable);
  return o;
}

// A table whose snapshot is a fixed byte string and whose restore keeps what
// it read (or fails with the text given).
class fakeTable final : public CatalogTable {
 public:
  explicit fakeTable(std::string snap, bool encrypted = false) : snap_(std::move(snap)), encrypted_(encrypted) {}
  void StopMaintenance() override {}
  bool EncryptedAtRest() override { return encrypted_; }
  base::Status SnapshotWithKey(std::ostream& out) override {
    // Written in pieces of 4096, as the table's buffered writer does.
    for (size_t off = 0; off < snap_.size(); off += 4096) out.write(snap_.data() + off, std::min<size_t>(4096, snap_.size() - off));
    // Passes through the server's stream buffer, where a flush must not produce a frame.
    out.flush();
    if (!out) return std::unexpected(base::Error::New("fake: write failed"));
    return {};
  }
  base::Status Restore(std::istream& in) override {
    // The whole stream is read before failWith is looked at, so even a failing restore consumes
    // the upload.
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!failWith.empty()) return std::unexpected(base::Error::New(failWith));
    restored = std::move(got);
    ++restores;
    return {};
  }
  std::string failWith;
  std::string restored;
  // Counts successful restores, so 0 shows that the table was left alone.
  int restores = 0;

 private:
  std::string snap_;
  bool encrypted_;
};

class fakeArchive final : public CatalogArchive {
 public:
  void StopMaintenance() override {}
};

class fakeCatalog final : public Catalog {
 public:
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, std::shared_ptr<CatalogTable>, std::less<>> tables, views;
  std::map<std::string, std::shared_ptr<CatalogArchive>, std::less<>> archives;
  std::shared_ptr<CatalogTable> Table(std::string_view n) override { return find(tables, n); }
  std::vector<std::string> Tables() override { return {}; }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view n) override { return find(archives, n); }
  std::vector<std::string> ArchiveTables() override { return {}; }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view n) override { return find(views, n); }

 private:
  template <typename M>
  static typename M::mapped_type find(M& m, std::string_view n) {
    auto it = m.find(n);
    return it == m.end() ? nullptr : it->second;
  }
};

// i * 7 alone repeats every 256 bytes, so whole items could change places unnoticed. The i / 251
// term grows by 261 or 262 over 65536 bytes, which changes the byte by 5 or 6.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// The spool files in dir.
std::vector<std::string> spools(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Prefix and suffix are both required, so other files in the directory do not count.
    if (name.starts_with(kRestoreSpoolPrefix) && name.ends_with(kRestoreSpoolSuffix)) out.push_back(e.path().string());
  }
  return out;
}

// A served connection whose client side the test writes raw frames to, with
// TMPDIR pointing at a private directory for the spool files.
class SnapshotServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(spoolDir.path().empty());
    // Remembered so that TearDown can tell an unset variable from one to be restored.
    if (const char* t = std::getenv("TMPDIR")) oldTmp = t;
    ::setenv("TMPDIR", spoolDir.path().c_str(), 1);
  }
  void TearDown() override {
    // The serving threads must be joined before the environment changes, because the server reads
    // TMPDIR while it handles a Restore.
    stop();
    if (oldTmp)
      ::setenv("TMPDIR", oldTmp->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Both ends are closed before the join, which would otherwise wait for a thread still reading.
  // Everything is reset, so a test can call this between cases and TearDown can safely call it
  // again.
  void stop() {
    if (conn) (void)conn->Close();
    if (server) server->Close();
    for (auto& t : serving) t.join();
    serving.clear();
    conn.reset();
    server.reset();
  }
  // Starts a new server on one end of a socket pair and keeps the other end as conn.
  void serve(ServeOptions opts = opt(kDaemon)) {
    server = Server::New(cat);
    server->CloseGrace = std::chrono::milliseconds(400);
    auto p = tolvan::stream::SocketPair();
    ASSERT_TRUE(p.has_value());
    std::shared_ptr<MsgConn> sside = NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(p->first)));
    conn = NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(p->second)));
    // The options are captured by value because the thread outlives this call.
    serving.emplace_back([s = server, sside, opts] { (void)s->ServeConnOpts(sside, opts); });
  }
  void sendFrame(const std::string& f) { ASSERT_TRUE(conn->WriteMsg(f)); }
  void sendNamed(uint64_t id, op o, std::string_view name) {
    std::string f = req(id, o);
    putStr(f, name);
    sendFrame(f);
  }
  void sendChunk(uint64_t id, std::string_view bytes) {
    std::string f = req(id, op::RestoreChunk);
    putStr(f, bytes);
    sendFrame(f);
  }
  // The frame goes into the caller's buf, which must stay alive while the body of the returned
  // head is read. A failed read yields a default head and a recorded failure.
  RespHead next(std::string& buf) {
    auto m = conn->ReadMsg();
    EXPECT_TRUE(m.has_value());
    buf = m ? std::move(*m) : std::string();
    auto h = respHeader(buf);
    EXPECT_TRUE(h.has_value());
    return h ? *h : RespHead{};
  }
  // A frame every earlier restore frame has been handled before (the read
  // task handles them in order): an unknown operation answers bad request.
  void sync() {
    sendFrame(req(999, static_cast<op>(0)));
    std::string b;
    // The id check also proves that no reply to an earlier frame was waiting: such a frame would
    // be read here first.
    auto h = next(b);
    EXPECT_EQ(h.id, 999u);
  }
  std::string errorText(RespHead h) {
    EXPECT_EQ(h.status, kStatusError);
    return h.body.str();
  }

  base::TempDir spoolDir;
  std::optional<std::string> oldTmp;
  std::shared_ptr<fakeCatalog> cat = std::make_shared<fakeCatalog>();
  std::shared_ptr<Server> server;
  std::unique_ptr<MsgConn> conn;
  std::vector<std::thread> serving;
};

TEST_F(SnapshotServe, ItemsAreCutAtExactly64KiB) {
  struct Case {
    size_t bytes;
    std::vector<uint32_t> items;
  };
  // 200000 is three items of 65536 and a rest of 3392. 131072 is an exact multiple and must not
  // end in an empty item, and an empty table sends no item at all.
  for (const Case& c : {Case{200000, {65536, 65536, 65536, 3392}}, Case{131072, {65536, 65536}}, Case{0, {}},
                        Case{10, {10}}}) {
    SCOPED_TRACE(c.bytes);
    const std::string want = pattern(c.bytes);
    cat->tables["t"] = std::make_shared<fakeTable>(want);
    serve();
    sendNamed(7, op::Snapshot, "t");
    std::string got, buf;
    std::vector<uint32_t> sizes;
    for (;;) {
      auto h = next(buf);
      ASSERT_EQ(h.id, 7u);
      if (h.status == kStatusEnd) {
        // The end frame consists of the head alone.
        EXPECT_EQ(buf.size(), kRespHeadLen);
        break;
      }
      ASSERT_EQ(h.status, kStatusItem);
      std::string_view item = h.body.strView();
      ASSERT_FALSE(h.body.failed());
      // The length prefix covers the rest of the frame, with nothing after the item.
      EXPECT_EQ(h.body.remaining(), 0u);
      sizes.push_back(static_cast<uint32_t>(item.size()));
      got += item;
    }
    EXPECT_EQ(sizes, c.items);
    EXPECT_EQ(got, want);
    // The next case serves its own connection.
    stop();
  }
}

TEST_F(SnapshotServe, RefusalsAreTheOnlyFrame) {
  cat->tables["plain"] = std::make_shared<fakeTable>("p");
  cat->tables["sealed"] = std::make_shared<fakeTable>("s", true);
  cat->views["v"] = std::make_shared<fakeTable>("backing", true);
  cat->archives["arch"] = std::make_shared<fakeArchive>();
  // Administrator without Daemon is the level that separates plain tables from encrypted ones.
  serve(opt(kAdmin));
  std::string buf;
  sendNamed(1, op::Snapshot, "arch");
  EXPECT_EQ(errorText(next(buf)), "archive table \"arch\": Snapshot is not available for an archive");
  sendNamed(2, op::Snapshot, "nope");
  EXPECT_EQ(errorText(next(buf)), "no such table: nope");
  // The table exists and the caller has a level, so the refusal comes from the missing encryption
  // alone.
  sendNamed(3, op::Snapshot, "plain");
  EXPECT_EQ(errorText(next(buf)),
            "snapshot requires DAEMON authorization on a table that is not encrypted: the snapshot carries private "
            "attributes in the clear");
  // A table sealed at rest is open to ADMINISTRATOR; a view gives its backing table.
  for (auto [name, want] : {std::pair{"sealed", "s"}, std::pair{"v", "backing"}}) {
    sendNamed(4, op::Snapshot, name);
    auto h = next(buf);
    ASSERT_EQ(h.status, kStatusItem) << name;
    EXPECT_EQ(h.body.str(), want);
    EXPECT_EQ(next(buf).status, kStatusEnd);
  }
  // The next frame after each refusal was the next request's: nothing followed them.
  sync();
}

TEST_F(SnapshotServe, SnapshotNeedsALevel) {
  cat->tables["sealed"] = std::make_shared<fakeTable>("s", true);
  serve(opt(0));
  std::string buf;
  // Encryption lowers the level needed but does not remove the need for one.
  sendNamed(1, op::Snapshot, "sealed");
  EXPECT_EQ(errorText(next(buf)), "snapshot requires ADMINISTRATOR or DAEMON authorization");
}

TEST_F(SnapshotServe, UploadIsAppliedAtItsEndAndItsSpoolRemoved) {
  auto t = std::make_shared<fakeTable>("");
  cat->tables["t"] = t;
  serve();
  sendNamed(5, op::Restore, "t");
  sendChunk(5, "hello ");
  // Carries an id other than the upload's, so its bytes must not reach the spool.
  sendChunk(6, "ignored: another id");
  sendChunk(5, "world");
  // Without this the directory might be read before the chunks were handled.
  sync();
  auto files = spools(spoolDir.path());
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 6 bytes of "hello " and 5 of "world"; the stray chunk would have made it longer.
  EXPECT_EQ(st.st_size, 11);
  // The server's descriptor of it is close-on-exec.
  bool sawFd = false;
  // The server's descriptors show up here because it runs in a thread of this process.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // Entries can vanish during the walk, among them descriptors closed meanwhile, so a link that
    // cannot be read is skipped.
    if (ec || target.string() != files[0]) continue;
    const int fd = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    sawFd = true;
  }
  // Guards against a loop that matched no descriptor and so checked nothing.
  EXPECT_TRUE(sawFd);
  sendFrame(req(5, op::RestoreEnd));
  std::string buf;
  auto h = next(buf);
  EXPECT_EQ(h.id, 5u);
  EXPECT_EQ(h.status, kStatusOK);
  EXPECT_EQ(buf.size(), kRespHeadLen);
  EXPECT_EQ(t->restored, "hello world");
  // No waiting is needed, as the server removes the spool before it sends the reply.
  EXPECT_TRUE(spools(spoolDir.path()).empty());
}

TEST_F(SnapshotServe, UploadRefusals) {
  auto t = std::make_shared<fakeTable>("");
  cat->tables["t"] = t;
  cat->views["v"] = std::make_shared<fakeTable>("");
  struct Case {
    std::string name;
    ServeOptions opts;
    std::string table;
    std::string want;
  };
  // Each case passes the checks that precede the one it is about: the read-only case has a level,
  // and the gated table exists.
  const std::vector<Case> cases = {
      {"no level", opt(0), "t", "restore requires ADMINISTRATOR or DAEMON authorization"},
      {"read-only", opt(kReadOnly | kAdmin), "t", "read-only connection: restore not permitted"},
      {"absent", opt(kDaemon), "nope", "no such table: nope"},
      {"view", opt(kDaemon), "v", "no such table: v"},
      {"table gate",
       opt(kDaemon, [](std::string_view) { return false; }),
       "t",
       "read-only table \"t\": Restore not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.opts);
    sendNamed(9, op::Restore, c.table);
    std::string buf;
    auto h = next(buf);
    EXPECT_EQ(h.id, 9u);
    EXPECT_EQ(errorText(h), c.want);
    // Its chunks are ignored and its end finds no upload.
    sendChunk(9, "data");
    // The chunk before it gets no reply, so the next frame read must answer this one.
    sendFrame(req(9, op::RestoreEnd));
    EXPECT_EQ(errorText(next(buf)), "no restore in progress");
    EXPECT_TRUE(spools(spoolDir.path()).empty());
    stop();
  }
  // t is the target in three of the cases, and no refusal may have touched it.
  EXPECT_EQ(t->restores, 0);
  // A short payload is a bad request.
  serve();
  // Two bytes are too few for the four-byte length of the name, so the payload fails to parse.
  sendFrame(req(3, op::Restore) + "ab");
  std::string buf;
  EXPECT_EQ(next(buf).status, kStatusBadRequest);
}

TEST_F(SnapshotServe, SecondRestoreAbortsTheFirst) {
  auto t = std::make_shared<fakeTable>("");
  cat->tables["t"] = t;
  serve();
  sendNamed(1, op::Restore, "t");
  sendChunk(1, "first");
  // The first spool must exist before its name is recorded for the comparison below.
  sync();
  auto first = spools(spoolDir.path());
  ASSERT_EQ(first.size(), 1u);
  sendNamed(2, op::Restore, "t");
  // Belongs to the aborted upload and arrives while the second is open; it must not mix into that
  // one.
  sendChunk(1, "stray");
  sendChunk(2, "second");
  sync();
  auto now = spools(spoolDir.path());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);
  std::string buf;
  // The end of the old id is refused and leaves the second upload open, as its own end shows next.
  sendFrame(req(1, op::RestoreEnd));
  auto h = next(buf);
  EXPECT_EQ(h.id, 1u);
  EXPECT_EQ(errorText(h), "no restore in progress");
  sendFrame(req(2, op::RestoreEnd));
  h = next(buf);
  EXPECT_EQ(h.id, 2u);
  EXPECT_EQ(h.status, kStatusOK);
  EXPECT_EQ(t->restored, "second");
  EXPECT_TRUE(spools(spoolDir.path()).empty());
}

TEST_F(SnapshotServe, MalformedChunkFailsTheUpload) {
  auto t = std::make_shared<fakeTable>("");
  cat->tables["t"] = t;
  serve();
  sendNamed(1, op::Restore, "t");
  sendChunk(1, "good");
  std::string bad = req(1, op::RestoreChunk);
  // Announces 100 bytes where just 5 follow.
  putU32(bad, 100);
  bad += "short";
  sendFrame(bad);
  // Well formed, but the upload has already failed, so it is dropped and the error stays.
  sendChunk(1, "dropped");
  sync();  // no reply came for the chunks
  sendFrame(req(1, op::RestoreEnd));
  std::string buf;
  // The error of the bad chunk comes out here, at the end, and the good chunk before it is not
  // applied.
  EXPECT_EQ(errorText(next(buf)), "restore spool: malformed restore chunk");
  EXPECT_EQ(t->restores, 0);
  EXPECT_TRUE(spools(spoolDir.path()).empty());
}

TEST_F(SnapshotServe, RestoreErrorIsTheReply) {
  auto t = std::make_shared<fakeTable>("");
  t->failWith = "fake: bad snapshot";
  cat->tables["t"] = t;
  serve();
  sendNamed(1, op::Restore, "t");
  sendChunk(1, "x");
  sendFrame(req(1, op::RestoreEnd));
  std::string buf;
  // The table's own text arrives without the spool prefix, which is used when writing or reading
  // the spool failed.
  EXPECT_EQ(errorText(next(buf)), "fake: bad snapshot");
  EXPECT_TRUE(spools(spoolDir.path()).empty());
}

TEST_F(SnapshotServe, TableGoneBeforeTheEnd) {
  cat->tables["t"] = std::make_shared<fakeTable>("");
  serve();
  sendNamed(1, op::Restore, "t");
  sendChunk(1, "x");
  sync();
  // The sync before makes sure that the server is done with the map and waits for the next frame,
  // so the test can change it. The lookup at the end then finds no table.
  cat->tables.clear();
  sendFrame(req(1, op::RestoreEnd));
  std::string buf;
  EXPECT_EQ(errorText(next(buf)), "no such table: t");
  EXPECT_TRUE(spools(spoolDir.path()).empty());
}

TEST_F(SnapshotServe, LostConnectionLeavesNoSpool) {
  auto t = std::make_shared<fakeTable>("");
  cat->tables["t"] = t;
  serve();
  sendNamed(1, op::Restore, "t");
  sendChunk(1, pattern(100000));
  sync();
  ASSERT_EQ(spools(spoolDir.path()).size(), 1u);
  (void)conn->Close();
  // Once the thread has ended, the connection's restore state is gone, so the directory can be
  // checked without polling. Clearing the vector keeps TearDown from joining twice.
  for (auto& th : serving) th.join();
  serving.clear();
  EXPECT_TRUE(spools(spoolDir.path()).empty());
  // A lost connection must not count as the end of the upload.
  EXPECT_EQ(t->restores, 0);
}

TEST_F(SnapshotServe, ServerCloseLeavesNoSpool) {
  cat->tables["t"] = std::make_shared<fakeTable>("");
  serve();
  sendNamed(1, op::Restore, "t");
  sendChunk(1, "x");
  sync();
  // Same cleanup as for a lost connection, but started from the server's side while the client end
  // stays open.
  server->Close();
  for (auto& th : serving) th.join();
  serving.clear();
  EXPECT_TRUE(spools(spoolDir.path()).empty());
}

// Over a Client and real tables.

ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// The default configuration is used. A failed open is recorded and gives null.
std::shared_ptr<db::DB> memTable() {
  auto d = db::DB::OpenConfig(db::TableConfig{});
  EXPECT_TRUE(d.has_value());
  return d ? *d : nullptr;
}

// Keys run from job0 to job(n-1), so two tables filled this way share keys, and Gen tells whose
// record is stored.
void fill(db::DB& d, int n, std::string_view gen) {
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(d.Put("job" + std::to_string(i),
                      rec("[ Owner = \"alice\"; N = " + std::to_string(i) + "; Gen = \"" + std::string(gen) + "\" ]")));
}

// Collects each record's text under its key, so two tables compare equal whatever order their
// stores iterate in.
std::map<std::string, std::string> content(db::DB& d) {
  std::map<std::string, std::string> m;
  d.store().ForEachAd([&](std::string k, ast::RovelPtr ad) {
    // Returning true keeps the iteration going.
    m[k] = db::v1Text(ad);
    return true;
  });
  return m;
}

// Offers a client over two in-memory tables held in one catalog. Each connect() adds a client and
// a serving thread, which TearDown closes and joins before it puts TMPDIR back.
class ClientSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(spoolDir.path().empty());
    if (const char* t = std::getenv("TMPDIR")) oldTmp = t;
    ::setenv("TMPDIR", spoolDir.path().c_str(), 1);
    src = memTable();
    dst = memTable();
    // job0 to job499 exist in both tables with a different Gen, so a restore must replace those
    // 500 records and add the other 2500.
    fill(*src, 3000, "new");
    fill(*dst, 500, "old");
    cat->Add("src", src);
    cat->Add("dst", dst);
    server = Server::New(cat);
    server->CloseGrace = std::chrono::milliseconds(400);
  }
  void TearDown() override {
    for (auto& c : clients) (void)c->Close();
    server->Close();
    for (auto& t : serving) t.join();
    if (oldTmp)
      ::setenv("TMPDIR", oldTmp->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Options are given per connection, while the server and its tables are shared by all of a
  // test's clients.
  std::shared_ptr<Client> connect(ServeOptions opts = opt(kDaemon)) {
    auto p = tolvan::stream::SocketPair();
    EXPECT_TRUE(p.has_value());
    std::shared_ptr<MsgConn> sside = NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(p->first)));
    auto c = Client::NewClient(NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(p->second))));
    serving.emplace_back([s = server, sside, opts] { (void)s->ServeConnOpts(sside, opts); });
    clients.push_back(c);
    return c;
  }
  // Uses a background context, so it works even in a test whose own context has been cancelled.
  std::string snapshotOf(const std::shared_ptr<Client>& c, std::string_view table) {
    std::ostringstream out;
    auto st = SnapshotTable(c, bg(), table, out);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return out.str();
  }

  base::TempDir spoolDir;
  std::optional<std::string> oldTmp;
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  std::shared_ptr<db::DB> src, dst;
  std::shared_ptr<Server> server;
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::thread> serving;
};

TEST_F(ClientSnapshot, SnapshotThenRestoreReproducesTheTable) {
  auto c = connect();
  const std::string bytes = snapshotOf(c, "src");
  // The stream is the table's own snapshot.
  std::ostringstream local;
  ASSERT_TRUE(src->Snapshot(local));
  EXPECT_EQ(bytes.size(), local.str().size());
  std::istringstream in(bytes);
  auto st = RestoreTable(c, bg(), "dst", in);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Equality proves that the old records were replaced, since they carry another Gen.
  EXPECT_EQ(content(*dst), content(*src));
  EXPECT_TRUE(spools(spoolDir.path()).empty());
}

TEST_F(ClientSnapshot, DamagedUploadsLeaveTheTableUnchanged) {
  auto c = connect();
  const std::string bytes = snapshotOf(c, "src");
  // Makes sure that the offsets and cuts below lie inside the stream.
  ASSERT_GT(bytes.size(), 100u);
  const auto before = content(*dst);
  // Damage a reader can notice: the first frame's record count, the end mark.
  std::string badCount = bytes;
  // XOR with a value other than zero changes the byte whatever it was before.
  badCount[10] ^= 0x5a;
  std::string badEnd = bytes;
  badEnd.back() = 5;
  struct Case {
    std::string name, bytes;
  };
  for (const Case& k : {Case{"empty", ""}, Case{"truncated", bytes.substr(0, bytes.size() - 7)},
                        Case{"header only", bytes.substr(0, 9)}, Case{"record count", badCount},
                        Case{"end mark", badEnd},
                        Case{"not a snapshot", "hello"}}) {
    SCOPED_TRACE(k.name);
    std::istringstream in(k.bytes);
    auto st = RestoreTable(c, bg(), "dst", in);
    ASSERT_FALSE(st.has_value());
    // The error must come from the server's answer and not from a broken connection; the same
    // client goes on to the next case.
    EXPECT_TRUE(AsServerError(st.error())) << st.error().message();
    // Compared after each case, so a partly applied upload shows under the name of the case that
    // caused it.
    EXPECT_EQ(content(*dst), before);
    EXPECT_TRUE(spools(spoolDir.path()).empty());
  }
  // The empty upload runs once more, this time to check the text of the error.
  std::istringstream in("");
  auto st = RestoreTable(c, bg(), "dst", in);
  ASSERT_FALSE(st.has_value());
  // The empty upload fails reading the header.
  EXPECT_TRUE(st.error().message().starts_with("dbrpc: db: reading snapshot header")) << st.error().message();
}

TEST_F(ClientSnapshot, RefusedStartIsTheReply) {
  auto c = connect(opt(kReadOnly | kDaemon));
  const auto before = content(*dst);
  // Taking a snapshot is still allowed on a read-only connection.
  std::istringstream in(snapshotOf(c, "src"));
  auto st = RestoreTable(c, bg(), "dst", in);
  ASSERT_FALSE(st.has_value());
  // The server's text follows the dbrpc: prefix that the client puts in front.
  EXPECT_EQ(st.error().message(), "dbrpc: read-only connection: restore not permitted");
  EXPECT_EQ(content(*dst), before);
  EXPECT_TRUE(spools(spoolDir.path()).empty());
  // The connection still serves.
  EXPECT_FALSE(snapshotOf(c, "src").empty());
  std::ostringstream out;
  st = SnapshotTable(c, bg(), "nope", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "dbrpc: no such table: nope");
}

// A reader that fails after giving some bytes.
class failingBuf final : public std::streambuf {
 public:
  // The get area covers head_, so its bytes are read normally, and underflow runs after the last
  // of them.
  explicit failingBuf(std::string head) : head_(std::move(head)) { setg(head_.data(), head_.data(), head_.data() + head_.size()); }

 protected:
  // An istream catches this and by default sets badbit, which sets a failing source apart from an
  // ordinary end of file.
  int_type underflow() override { throw std::runtime_error("disk gone"); }

 private:
  std::string head_;
};

TEST_F(ClientSnapshot, ReaderErrorSendsNoEnd) {
  auto c = connect();
  const auto before = content(*dst);
  const std::string bytes = snapshotOf(c, "src");
  // With a long enough snapshot, 70000 bytes are more than one chunk of 65536, so data is on its
  // way before the failure.
  failingBuf fb(bytes.substr(0, 70000));
  std::istream in(&fb);
  auto st = RestoreTable(c, bg(), "dst", in);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "dbrpc: restore: reading the snapshot stream failed");
  // The partial upload waits for the connection's next Restore or end.
  for (int i = 0; i < 200 && spools(spoolDir.path()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The client sent no end, so the server still holds the partial upload.
  EXPECT_EQ(spools(spoolDir.path()).size(), 1u);
  std::istringstream good(bytes);
  // The new Restore drops the partial upload first, so the table gets the complete snapshot and no
  // leftover bytes.
  ASSERT_TRUE(RestoreTable(c, bg(), "dst", good));
  EXPECT_EQ(content(*dst), content(*src));
  EXPECT_TRUE(spools(spoolDir.path()).empty());
  (void)before;
}

TEST_F(ClientSnapshot, EndedContextStopsBothCalls) {
  auto c = connect();
  auto [ctx, cancel] = base::Context::WithCancel(bg());
  // Cancelled before either call starts, so both must report it without finishing any work.
  cancel();
  std::ostringstream out;
  auto st = SnapshotTable(c, ctx, "src", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  // Taken with the background context, which shows that the connection outlived the cancelled
  // snapshot.
  std::istringstream in(snapshotOf(c, "src"));
  st = RestoreTable(c, ctx, "dst", in);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  // The client still works afterwards.
  EXPECT_FALSE(snapshotOf(c, "src").empty());
}

TEST_F(ClientSnapshot, ConnectionLostMidUploadLeavesTableAndNoSpool) {
  auto c = connect();
  const auto before = content(*dst);
  const std::string bytes = snapshotOf(c, "src");
  // Upload part by hand and drop the connection before its end.
  auto call = c->sendSingle(bg(), [](uint64_t id) {
    std::string f = req(id, op::Restore);
    putStr(f, "dst");
    return f;
  });
  ASSERT_TRUE(call.has_value());
  std::string chunk = req(call->id, op::RestoreChunk);
  putStr(chunk, std::string_view(bytes).substr(0, bytes.size() / 2));
  ASSERT_TRUE(c->sendRaw(chunk));
  // The chunk gets no reply, so the test polls for the spool, up to 200 times 5 ms or about one
  // second.
  for (int i = 0; i < 200 && spools(spoolDir.path()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)c->Close();
  // After the join the serving side has finished its cleanup, so the checks below need no wait.
  for (auto& t : serving) t.join();
  serving.clear();
  EXPECT_TRUE(spools(spoolDir.path()).empty());
  EXPECT_EQ(content(*dst), before);
}

TEST(SnapshotClient, BadRequestIsAnErrorNotAnEmptyCopy) {
  testing::FakeClient f;
  std::ostringstream out;
  base::Status st;
  // Runs in a thread of its own because the call blocks until the reply that this test pushes.
  std::thread call([&] { st = SnapshotTable(f.c, bg(), "ads", out); });
  const std::string sent = f.conn->next();
  // Checked before byte 8, the op code, is read from the request.
  ASSERT_GE(sent.size(), kReqHeadLen);
  EXPECT_EQ(static_cast<uint8_t>(sent[8]), static_cast<uint8_t>(op::Snapshot));
  f.conn->push(resp(testing::idOf(sent), kStatusBadRequest));
  // Makes st and out readable here, since the other thread writes them.
  call.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrBadRequest)) << st.error().message();
  // An empty output is fine only together with an error; success here would look like a copy of an
  // empty table.
  EXPECT_TRUE(out.str().empty());
}

TEST(SnapshotClient, ShortItemIsAShortFrame) {
  testing::FakeClient f;
  std::ostringstream out;
  base::Status st;
  std::thread call([&] { st = SnapshotTable(f.c, bg(), "ads", out); });
  const std::string sent = f.conn->next();
  std::string item = resp(testing::idOf(sent), kStatusItem);
  // Promises 10 bytes while just 3 follow, so the client must reject the item instead of writing a
  // short one.
  putU32(item, 10);
  item += "abc";
  f.conn->push(item);
  call.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrShortFrame)) << st.error().message();
  (void)f.c->Close();
}

}  // namespace
}  // namespace rovel::dbrpc
