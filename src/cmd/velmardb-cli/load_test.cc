#include "cmd/velmardb-cli/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>

#include "repl/exec/exec.h"
#include "rovel/dbrpc/testing/txn_test_util.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "rovel/value.h"

namespace cli {
namespace {

namespace dbrpc = rovel::dbrpc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Input handed out at most chunk bytes per read, so that lines cross reads.
ReadFn stringReader(std::string text, size_t chunk = 7) {
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), chunk, pos](char* buf, size_t n) -> base::Result<size_t> {
    const size_t k = std::min({n, chunk, text.size() - *pos});
    std::copy_n(text.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

struct Batch {
  std::string table;
  std::vector<repl::WriteOp> writes;
};

struct Loaded {
  std::vector<Batch> batches;
  LoadCounts counts;
  base::Status st;
};

Loaded loadText(const std::string& input, const std::string& keyAttr = "Name", bool autoRoute = false,
                size_t chunk = 7) {
  Loaded l;
  TableChooser choose = [&](const rovel::Rovel& r) { return autoRoute ? tableForType(r, "ads") : "ads"; };
  // As the subcommand loads: the scanner first, the full parse where it cannot decide.
  const scanRouting scan{autoRoute, "ads"};
  l.st = loadAds(
      stringReader(input, chunk), keyAttr, choose, kLoadBatchSize,
      [&](const std::string& table, const std::vector<repl::WriteOp>& w) {
        l.batches.push_back({table, w});
        return base::Status{};
      },
      l.counts, {}, &scan);
  return l;
}

// (table, key) of every write, in the order sent.
std::vector<std::pair<std::string, std::string>> placed(const Loaded& l) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& b : l.batches)
    for (const auto& w : b.writes) out.emplace_back(b.table, w.Key);
  return out;
}

std::string records(int n, int from = 0) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += "Name = \"r" + std::to_string(i) + "\"\nSeq = " + std::to_string(i) + "\n\n";
  return s;
}

// Standard input as a pipe is widened so that a fast writer stays ahead of
// the reads (unless the system's limit for a user's pipe is lower); any other
// descriptor is left as it is.
TEST(LoadInput, PipeIsWidenedWithinTheLimit) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int before = ::fcntl(p[0], F_GETPIPE_SZ);
  widenInputPipe(p[0]);
  const int after = ::fcntl(p[0], F_GETPIPE_SZ);
  long limit = 0;
  if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  if (limit >= kLoadPipeBytes || ::geteuid() == 0) {
    EXPECT_GE(after, kLoadPipeBytes);
  }
  EXPECT_GE(after, before);
  // The pipe still carries bytes both ways round.
  ASSERT_EQ(::write(p[1], "ab", 2), 2);
  char got[2] = {};
  ASSERT_EQ(::read(p[0], got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ab");
  ::close(p[0]);
  ::close(p[1]);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  widenInputPipe(null);
  EXPECT_EQ(::fcntl(null, F_GETPIPE_SZ), -1);
  ::close(null);
}

TEST(LoadAds, RecordsKeysAndSkips) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, input;
    P want;
    int64_t skipped;
  };
  const std::vector<Case> cases = {
      {"no trailing blank line", "Name = \"a\"\nX = 1", {{"ads", "a"}}, 0},
      {"several blank lines", "\n\nName = \"a\"\n\n\n  \n\t\r\nName = \"b\"\r\n\n\n", {{"ads", "a"}, {"ads", "b"}}, 0},
      {"integer key", "Name = 12\n", {{"ads", "12"}}, 0},
      {"boolean and real keys", "Name = true\n\nName = 2.5\n", {{"ads", "true"}, {"ads", "2.5"}}, 0},
      {"list key", "Name = { 1, \"x\" }\n", {{"ads", rovel::ParseOld("N = { 1, \"x\" }").value()->EvaluateAttr("N").String()}}, 0},
      {"undefined key skipped", "X = 1\n\nName = undefined\n\nName = \"\"\n\nName = \"c\"\n", {{"ads", "c"}}, 3},
      {"parse error skipped", "Name = \"open\n\nName = (1 +\n\nName = \"d\"\n", {{"ads", "d"}}, 2},
      {"comment-only record skipped", "# nothing here\n\nName = \"e\"\n", {{"ads", "e"}}, 1},
      {"empty input", "", {}, 0},
      {"only blank lines", "\n \n\t\n", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = loadText(c.input);
    ASSERT_TRUE(l.st) << l.st.error().message();
    EXPECT_EQ(placed(l), c.want);
    EXPECT_EQ(l.counts.skipped, c.skipped);
    EXPECT_EQ(l.counts.loaded, static_cast<int64_t>(c.want.size()));
  }
}

TEST(LoadAds, BracketedRecords) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, input;
    P want;
    int64_t skipped;
  };
  const std::vector<Case> cases = {
      {"one a line", "[ Name = \"a\"; X = 1 ]\n[ Name = \"b\" ]\n", {{"ads", "a"}, {"ads", "b"}}, 0},
      {"two on a line", "[ Name = \"a\" ] [ Name = \"b\" ]", {{"ads", "a"}, {"ads", "b"}}, 0},
      {"over several lines", "[\n  Name = \"a\";\n\n  L = { 1, 2 };\n]\n", {{"ads", "a"}}, 0},
      {"brackets in strings and comments", "[ Name = \"x]\\\"]\"; // ] here\n /* ] */ R = [ a = 1 ] ]\n[ Name = \"c\" ]",
       {{"ads", "x]\"]"}, {"ads", "c"}}, 0},
      {"then old syntax", "[ Name = \"a\" ]\n\nName = \"b\"\n", {{"ads", "a"}, {"ads", "b"}}, 0},
      {"old syntax then bracketed", "Name = \"a\"\n\n  [ Name = \"b\" ]\n", {{"ads", "a"}, {"ads", "b"}}, 0},
      {"bad one skipped", "[ Name = ]\n[ Name = \"b\" ]\n", {{"ads", "b"}}, 1},
      {"never closed", "[ Name = \"a\"\n", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = loadText(c.input);
    ASSERT_TRUE(l.st) << l.st.error().message();
    EXPECT_EQ(placed(l), c.want);
    EXPECT_EQ(l.counts.skipped, c.skipped);
  }
  // What is sent is old line text with the Key line, and reads back equal.
  auto l = loadText("[ Name = \"a\"; L = { 1, \"q\" }; R = [ b = 2.5 ] ]\n");
  ASSERT_EQ(l.batches.size(), 1u);
  auto rec = rovel::ParseOld(l.batches[0].writes[0].Value);
  ASSERT_TRUE(rec) << l.batches[0].writes[0].Value;
  EXPECT_EQ((*rec)->EvaluateAttrString("Key"), "a");
  EXPECT_EQ((*rec)->EvaluateAttr("L").String(), rovel::Parse("[ L = { 1, \"q\" } ]").value()->EvaluateAttr("L").String());
}

TEST(LoadAds, SkipNotesNameTheLine) {
  auto l = loadText("Name = \"a\"\n\nX = 1\nY = 2\n\n\n[ Name = ]\n");
  ASSERT_TRUE(l.st);
  ASSERT_EQ(l.counts.skipNotes.size(), 2u);
  EXPECT_EQ(l.counts.skipNotes[0], "line 3: no Name attribute with a value to key the record by");
  EXPECT_THAT(l.counts.skipNotes[1], testing::StartsWith("line 7: "));
  std::string many;
  for (int i = 0; i < 15; ++i) many += "X = 1\n\n";
  EXPECT_EQ(loadText(many).counts.skipNotes.size(), kMaxSkipNotes);
}

TEST(LoadAds, KeyAttributeChosen) {
  auto l = loadText("GlobalJobId = \"submit01.example.org#1.0\"\nName = \"x\"\n\nName = \"y\"\n", "GlobalJobId");
  ASSERT_TRUE(l.st);
  EXPECT_EQ(placed(l), (std::vector<std::pair<std::string, std::string>>{{"ads", "submit01.example.org#1.0"}}));
  EXPECT_EQ(l.counts.skipped, 1);
}

TEST(LoadAds, KeyLineAddedOrOwnKeyKept) {
  auto l = loadText("Name = \"slot1@host7\"\nCpus = 4\n\nName = \"n\"\nKey = \"other\"\n");
  ASSERT_TRUE(l.st);
  ASSERT_EQ(l.batches.size(), 1u);
  const auto& w = l.batches[0].writes;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].Kind, repl::WriteNew);
  EXPECT_EQ(w[0].Value, "Name = \"slot1@host7\"\nCpus = 4\nKey = \"slot1@host7\"\n");
  EXPECT_EQ(w[1].Key, "n");
  EXPECT_EQ(w[1].Value, "Name = \"n\"\nKey = \"other\"\n");
}

// Keys that the added Key line must carry unchanged: the line is read in the
// old syntax, where a backslash escapes only a double quote.
const std::vector<std::string> kAwkwardKeys = {
    "a\\b", "a\"b", "a\\\"b", "a\\", "\\", "\"", "a\\\\", "\\\"", "\"\\", "x\\\\\"y", "slot1@host7 'q'"};

TEST(QuoteRovel, KeyLineReadsBackEqual) {
  for (const auto& key : kAwkwardKeys) {
    SCOPED_TRACE(key);
    auto rec = rovel::ParseOld("Name = 1\nKey = " + quoteRovel(key) + "\n");
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ((*rec)->EvaluateAttrString("Key"), key);
  }
}

TEST(LoadAds, AwkwardKeysThroughTheLoad) {
  std::string input;
  for (const auto& key : kAwkwardKeys) input += "Name = " + quoteRovel(key) + "\n\n";
  auto l = loadText(input);
  ASSERT_TRUE(l.st);
  ASSERT_EQ(l.batches.size(), 1u);
  ASSERT_EQ(l.batches[0].writes.size(), kAwkwardKeys.size());
  for (const auto& w : l.batches[0].writes) {
    auto rec = rovel::ParseOld(w.Value);
    ASSERT_TRUE(rec) << w.Value;
    EXPECT_EQ((*rec)->EvaluateAttrString("Key"), w.Key);
    EXPECT_EQ((*rec)->EvaluateAttrString("Name"), w.Key);
  }
}

TEST(TableForType, Routing) {
  struct Case {
    std::string myType;  // the MyType line, empty for none
    std::string want;
  };
  const std::vector<Case> cases = {
      {"MyType = \"Machine\"", "machines"},
      {"MyType = \"Jobs\"", "jobs"},
      {"MyType = \"Job\"", "jobs"},
      {"MyType = \"4Slots\"", "ads"},
      {"MyType = \"-x\"", "ads"},
      {"MyType = \"_private\"", "_privates"},
      {"MyType = \"Dead-Letter\"", "dead-letters"},
      {"MyType = \"a b\"", "ads"},
      {"MyType = \"a/b\"", "ads"},
      {"MyType = \"\"", "ads"},
      {"MyType = 7", "ads"},
      {"MyType = \"" + std::string(127, 'q') + "\"", std::string(127, 'q') + "s"},
      {"MyType = \"" + std::string(128, 'q') + "\"", "ads"},
      {"MyType = \"" + std::string(127, 'q') + "s\"", std::string(127, 'q') + "s"},
      {"", "ads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.myType);
    auto rec = rovel::ParseOld("Name = \"n\"\n" + c.myType + "\n");
    ASSERT_TRUE(rec);
    EXPECT_EQ(tableForType(**rec, "ads"), c.want);
  }
}

TEST(LoadAds, AutoRoutesByMyType) {
  auto l = loadText(
      "Name = \"m\"\nMyType = \"Machine\"\n\nName = \"j\"\nMyType = \"Jobs\"\n\n"
      "Name = \"d\"\nMyType = \"9lives\"\n\nName = \"none\"\n",
      "Name", true);
  ASSERT_TRUE(l.st);
  auto got = placed(l);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"ads", "d"}, {"ads", "none"}, {"jobs", "j"}, {"machines", "m"}}));
  EXPECT_EQ(l.counts.perTable, (std::map<std::string, int64_t>{{"ads", 2}, {"jobs", 1}, {"machines", 1}}));
}

TEST(LoadAds, BatchesOfTheBatchSize) {
  auto l = loadText(records(450));
  ASSERT_TRUE(l.st);
  std::vector<size_t> sizes;
  for (const auto& b : l.batches) sizes.push_back(b.writes.size());
  EXPECT_THAT(sizes, ElementsAre(200, 200, 50));
  EXPECT_EQ(l.batches[2].writes.back().Key, "r449");
  EXPECT_EQ(l.counts.loaded, 450);
}

TEST(LoadAds, SinkErrorStopsWithCountsSoFar) {
  LoadCounts counts;
  int calls = 0;
  auto st = loadAds(
      stringReader(records(5)), "Name", [](const rovel::Rovel&) { return std::string("ads"); }, 2,
      [&](const std::string&, const std::vector<repl::WriteOp>&) -> base::Status {
        if (++calls == 2) return std::unexpected(base::Error::New("sink refused"));
        return {};
      },
      counts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sink refused");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(counts.loaded, 2);
}

// Input that is there already is read on while the blocks before it are
// prepared on other threads: every record reaches the sink once, in input
// order, with its skips named by line, whatever the block boundaries; and
// before a read that may wait, everything read so far has been sent.
TEST(LoadAds, ReadAheadKeepsOrderAndCounts) {
  struct Case {
    std::string name;
    int records;
    size_t readChunk;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"many blocks, input ready", 5000, 4096, true},
      {"many blocks, every read may wait", 5000, 4096, false},
      {"one block and a tail, input ready", 1030, 1 << 16, true},
      {"fewer than share, input ready", 10, 7, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every 97th record has no key and is skipped.
    std::string text;
    for (int i = 0; i < tc.records; ++i) {
      if (i % 97 == 50) {
        text += "Other = " + std::to_string(i) + "\n\n";
      } else {
        text += "Name = \"r" + std::to_string(i) + "\"\nSeq = " + std::to_string(i) + "\n\n";
      }
    }
    std::vector<std::string> keys;
    LoadCounts counts;
    size_t sentAtRead = 0;
    bool lagged = false;
    ReadFn src = stringReader(text, tc.readChunk);
    std::vector<size_t> ends;  // where each record's blank line ends
    for (size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ends.push_back(at + 2);
    size_t given = 0;
    ReadFn in = [&](char* buf, size_t n) -> base::Result<size_t> {
      // Records fully read before this read, against those handled: a read
      // that may wait comes only after everything before it was handled.
      const auto done = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), given) - ends.begin());
      if (!tc.ready && sentAtRead + static_cast<size_t>(counts.skipped) < done) lagged = true;
      auto got = src(buf, n);
      if (got) given += *got;
      return got;
    };
    auto st = loadAds(
        in, "Name", [](const rovel::Rovel&) { return std::string("ads"); }, 1,
        [&](const std::string&, const std::vector<repl::WriteOp>& w) {
          for (const auto& op : w) keys.push_back(op.Key);
          sentAtRead = keys.size();
          return base::Status{};
        },
        counts, [&] { return tc.ready; });
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::string> want;
    for (int i = 0; i < tc.records; ++i)
      if (i % 97 != 50) want.push_back("r" + std::to_string(i));
    EXPECT_EQ(keys, want);
    EXPECT_EQ(counts.loaded, static_cast<int64_t>(want.size()));
    EXPECT_EQ(counts.skipped, static_cast<int64_t>(tc.records - want.size()));
    if (tc.records > 50) {
      ASSERT_FALSE(counts.skipNotes.empty());
      EXPECT_THAT(counts.skipNotes.front(), HasSubstr("line 151: "));
    }
    EXPECT_FALSE(lagged);
  }
}

// A sink that fails in the middle of a block handed ahead ends the load
// there: nothing after the failed batch is sent, and the counts stop with it.
TEST(LoadAds, ReadAheadSinkErrorStopsThere) {
  LoadCounts counts;
  std::vector<std::string> keys;
  int calls = 0;
  auto st = loadAds(
      stringReader(records(5000), 4096), "Name", [](const rovel::Rovel&) { return std::string("ads"); }, 100,
      [&](const std::string&, const std::vector<repl::WriteOp>& w) -> base::Status {
        if (++calls == 23) return std::unexpected(base::Error::New("sink refused"));
        for (const auto& op : w) keys.push_back(op.Key);
        return {};
      },
      counts, [] { return true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sink refused");
  EXPECT_EQ(calls, 23);
  EXPECT_EQ(counts.loaded, 2200);
  ASSERT_EQ(keys.size(), 2200u);
  EXPECT_EQ(keys.back(), "r2199");
}

TEST(LoadAds, InputLimits) {
  // A line of exactly the limit is read; one byte more is a read error.
  std::string at = "Name = \"" + std::string(kMaxLoadLine - 9, 'x') + "\"";
  ASSERT_EQ(at.size(), kMaxLoadLine);
  auto l = loadText(at + "\n", "Name", false, 1 << 20);
  ASSERT_TRUE(l.st) << l.st.error().message();
  EXPECT_EQ(l.counts.loaded, 1);

  auto over = loadText("Name = \"a\"\n\n" + at + "x", "Name", false, 1 << 20);
  ASSERT_FALSE(over.st);
  EXPECT_THAT(over.st.error().message(), HasSubstr("line longer than 16 MiB"));
  EXPECT_EQ(over.counts.loaded, 0);  // nothing is sent before the error ends the load

  LoadCounts counts;
  auto failing = loadAds(
      [](char*, size_t) -> base::Result<size_t> { return std::unexpected(base::Error::New("disk on fire")); }, "Name",
      [](const rovel::Rovel&) { return std::string("ads"); }, 1,
      [](const std::string&, const std::vector<repl::WriteOp>&) { return base::Status{}; }, counts);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "disk on fire");
}

// ---- The batch sink against an in-memory server whose connections a test can drop.

enum class Fault { None, DropBefore, DropAfterReply, WriteFails };

// What every connection of one test sent, and the faults it is to suffer.
struct Wire {
  std::mutex mu;  // guards everything below
  std::vector<std::pair<dbrpc::op, std::string>> sent;  // each request's op and payload
  // The fault of a request: its op and how many of that op were sent before
  // it on all connections.
  std::function<Fault(dbrpc::op, int)> rule = [](dbrpc::op, int) { return Fault::None; };

  int count(dbrpc::op o) {
    std::lock_guard l(mu);
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.first == o; }));
  }
  std::vector<std::string> tokens() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [o, payload] : sent) {
      if (o != dbrpc::op::CommitIdempotent) continue;
      dbrpc::reader r(payload);
      (void)r.u64();
      out.push_back(r.str());
    }
    return out;
  }
};

const base::Error ErrDropped = base::Error::Sentinel("test: connection dropped");

class FaultConn final : public dbrpc::MsgConn {
 public:
  FaultConn(std::unique_ptr<dbrpc::MsgConn> inner, Wire& wire) : inner_(std::move(inner)), wire_(wire) {}
  base::Status Close() override { return inner_->Close(); }
  base::Result<std::string> ReadMsg() override {
    auto m = inner_->ReadMsg();
    if (!m || m->size() < 8) return m;
    dbrpc::reader r(*m);
    const uint64_t id = r.u64();
    std::lock_guard l(mu_);
    if (dropOnReply_.contains(id)) {
      (void)inner_->Close();
      return std::unexpected(ErrDropped);
    }
    return m;
  }
  base::Status WriteMsg(std::string_view frame) override {
    auto head = dbrpc::reqHeaderExt(frame);
    if (!head) return inner_->WriteMsg(frame);
    const auto o = static_cast<dbrpc::op>(head->code & 0x7f);
    Fault f;
    {
      std::lock_guard l(wire_.mu);
      int before = 0;
      for (const auto& s : wire_.sent) before += s.first == o ? 1 : 0;
      wire_.sent.emplace_back(o, std::string(head->payload.rest()));
      f = wire_.rule(o, before);
    }
    if (f == Fault::DropBefore) {
      // Lost on the way: the reader then finds the connection gone.
      (void)inner_->Close();
      return {};
    }
    if (f == Fault::WriteFails) {
      // The peer is gone and the system says so at once.
      (void)inner_->Close();
      return std::unexpected(base::Error::New("write: broken pipe"));
    }
    if (f == Fault::DropAfterReply) {
      std::lock_guard l(mu_);
      dropOnReply_.insert(head->id);
    }
    return inner_->WriteMsg(frame);
  }

 private:
  std::unique_ptr<dbrpc::MsgConn> inner_;
  Wire& wire_;
  std::mutex mu_;  // guards dropOnReply_
  std::set<uint64_t> dropOnReply_;
};

struct Harness {
  dbrpc::testing::TxnServer server;
  Wire wire;
  int dials = 0;
  std::function<bool(int)> dialFails = [](int) { return false; };  // by dial number from 1
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::shared_ptr<dbrpc::Client>> clients;
  std::ostringstream out;

  SessionDialer dialer() {
    return [this]() -> base::Result<DbSession> {
      ++dials;
      if (dialFails(dials)) return std::unexpected(base::Error::New("connecting to test: refused"));
      auto p = tolvan::stream::SocketPair();
      if (!p) return std::unexpected(p.error());
      std::shared_ptr<dbrpc::MsgConn> sside = dbrpc::NewStreamConn(std::move(p->first));
      auto c = dbrpc::Client::NewClient(std::make_unique<FaultConn>(dbrpc::NewStreamConn(std::move(p->second)), wire),
                                        {dbrpc::Client::WithPeerSessionAttrs(server.server->SessionAttrs())});
      server.serving.emplace_back([s = server.server, sside] { (void)s->ServeConn(sside); });
      clients.push_back(c);
      return DbSession{c, [c] { (void)c->Close(); }};
    };
  }

  base::Status run(const Flags& f, const std::string& input) {
    LoadOptions opts;
    opts.wait = [this](std::chrono::milliseconds d) {
      waits.push_back(d);
      if (onWait) onWait();
    };
    opts.sessions = sessions;
    return runLoadWith(base::Context::Background(), dialer(), f, stringReader(input, 4096), out, opts);
  }
  std::function<void()> onWait;
  size_t sessions = 1;  // LoadOptions::sessions of run

  // The loaded rows of a table (the server's own idempotency markers left out).
  std::vector<std::string> keys(std::string_view table) {
    auto t = std::dynamic_pointer_cast<dbrpc::DBTable>(server.cat->Table(table));
    if (!t) return {};
    std::vector<std::string> out;
    for (auto& k : t->db->Keys())
      if (!k.starts_with('\0')) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }
  ~Harness() {
    for (auto& c : clients) (void)c->Close();
  }
};

std::vector<std::string> rowKeys(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("r" + std::to_string(i));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RunLoad, BatchTokensAndSummary) {
  Harness h;
  Flags f;
  f.loadKey = "Name";
  f.loadTable = "jobs";
  f.loadChunk = 200;
  ASSERT_FALSE(h.run(f, records(450) + "X = 1\n"));
  EXPECT_EQ(h.out.str(), "loaded 450 ads (1 skipped for a missing Name key)\n  jobs: 450\n");
  EXPECT_EQ(h.keys("jobs"), rowKeys(450));
  auto tokens = h.wire.tokens();
  ASSERT_EQ(tokens.size(), 3u);
  const std::string id = tokens[0].substr(9, 16);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << id;
  EXPECT_THAT(tokens, ElementsAre("cli-load-" + id + "-1", "cli-load-" + id + "-2", "cli-load-" + id + "-3"));
  EXPECT_EQ(h.wire.count(dbrpc::op::CreateTable), 1);
  EXPECT_EQ(h.wire.count(dbrpc::op::NewRovel), 0);
  EXPECT_EQ(h.wire.count(dbrpc::op::NewRovelBatch), 3);
  EXPECT_EQ(h.dials, 1);
  EXPECT_TRUE(h.waits.empty());

  // A stored row carries its Key line.
  auto t = std::dynamic_pointer_cast<dbrpc::DBTable>(h.server.cat->Table("jobs"));
  auto row = t->db->LookupRovel("r7");
  ASSERT_TRUE(row);
  EXPECT_EQ(rovel::Rovel::FromAST(*row)->EvaluateAttrString("Key"), "r7");
}

TEST(RunLoad, SummaryLines) {
  struct Case {
    std::string name;
    Flags f;
    std::string want;
  };
  Flags byKey;
  byKey.loadKey = "GlobalJobId";
  Flags autoRoute;
  autoRoute.loadAuto = true;
  const std::string input =
      "GlobalJobId = \"g1\"\nName = \"m1\"\nMyType = \"Machine\"\n\nName = \"j1\"\nMyType = \"Job\"\n\n"
      "Name = \"j2\"\nMyType = \"Job\"\n";
  const std::vector<Case> cases = {
      {"default table, no table lines", Flags{}, "loaded 3 ads (0 skipped for a missing Name key)\n"},
      {"-key GlobalJobId", byKey, "loaded 1 ads (2 skipped for a missing GlobalJobId key)\n"},
      {"-auto", autoRoute, "loaded 3 ads (0 skipped for a missing Name key)\n  jobs: 2\n  machines: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A load that skipped records fails after its summary.
    EXPECT_EQ(static_cast<bool>(h.run(c.f, input)), c.want.find("(0 skipped") != std::string::npos);
    EXPECT_EQ(h.out.str(), c.want);
  }
}

TEST(RunLoad, CommitReplyLostIsRetriedWithItsTokenAndAppliedOnce) {
  Harness h;
  h.wire.rule = [](dbrpc::op o, int before) {
    return o == dbrpc::op::CommitIdempotent && before == 0 ? Fault::DropAfterReply : Fault::None;
  };
  // Changed between the lost reply and the retry: a second application of
  // the first batch would put the loaded record back.
  h.onWait = [&] {
    ASSERT_TRUE(h.server.table("ads")->Put("r0", rovel::parser::ParseRovel("[ Name = \"changed\" ]").value()));
  };
  Flags f;
  f.loadChunk = 200;
  ASSERT_TRUE(h.run(f, records(250)));
  EXPECT_EQ(h.out.str(), "loaded 250 ads (0 skipped for a missing Name key)\n");
  EXPECT_EQ(h.dials, 2);
  EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)}));
  auto tokens = h.wire.tokens();
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], tokens[1]);
  EXPECT_TRUE(tokens[2].ends_with("-2"));
  EXPECT_EQ(h.keys("ads"), rowKeys(250));
  auto row = h.server.table("ads")->LookupRovel("r0");
  ASSERT_TRUE(row);
  EXPECT_EQ(rovel::Rovel::FromAST(*row)->EvaluateAttrString("Name"), "changed");
}

TEST(RunLoad, DropMidBatchRetriesTheWholeBatch) {
  Harness h;
  // The last of the chunk's three frames is lost.
  h.wire.rule = [](dbrpc::op o, int before) {
    return o == dbrpc::op::NewRovelBatch && before == 2 ? Fault::DropBefore : Fault::None;
  };
  Flags f;
  ASSERT_TRUE(h.run(f, records(450)));
  EXPECT_EQ(h.out.str(), "loaded 450 ads (0 skipped for a missing Name key)\n");
  EXPECT_EQ(h.dials, 2);
  EXPECT_EQ(h.wire.count(dbrpc::op::Begin), 2);
  // The retry sends the whole chunk again.
  EXPECT_EQ(h.wire.count(dbrpc::op::NewRovelBatch), 3 + 3);
  EXPECT_EQ(h.wire.tokens().size(), 1u);
  EXPECT_EQ(h.keys("ads"), rowKeys(450));
}

TEST(RunLoad, OneTransactionPerChunk) {
  struct Case {
    int64_t chunk;
    int records, commits, frames;
  };
  const std::vector<Case> cases = {
      {0, 450, 1, 3},       // the default chunk holds them all
      {100, 450, 5, 5},     // frames never cross a chunk
      {300, 450, 2, 4},     // 200 + 100, then 100 + 50
      {1, 3, 3, 3},
      {-5, 10, 1, 1},       // below 1: the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    Harness h;
    Flags f;
    f.loadChunk = c.chunk;
    ASSERT_TRUE(h.run(f, records(c.records)));
    EXPECT_EQ(h.wire.count(dbrpc::op::Begin), c.commits);
    EXPECT_EQ(h.wire.tokens().size(), static_cast<size_t>(c.commits));
    EXPECT_EQ(h.wire.count(dbrpc::op::NewRovelBatch), c.frames);
    EXPECT_EQ(h.keys("ads"), rowKeys(c.records));
  }
}

TEST(RunLoad, RefusedRecordAbortsItsChunk) {
  Harness h;
  Flags f;
  f.loadChunk = 2;
  // The server refuses the fourth record, nested deeper than a record may be
  // stored; the chunk holding it is aborted whole and the load ends there.
  const std::string deep = "Name = \"deep\"\nX = " + std::string(1500, '{') + "1" + std::string(1500, '}') + "\n";
  ASSERT_TRUE(rovel::ParseOld(deep)) << "the client must take it";
  auto st = h.run(f, records(3) + deep + "\n" + records(2, 3));
  ASSERT_FALSE(st);
  EXPECT_EQ(h.out.str(), "loaded 2 ads (0 skipped for a missing Name key)\n");
  EXPECT_EQ(h.keys("ads"), rowKeys(2));
}

// A chunk commits while the next is read; when it fails for good the load ends
// there, as if nothing after it had been read: later records are not sent and
// their skips are not counted.
TEST(RunLoad, FailedChunkEndsTheLoadWhereItWasHandedOver) {
  Harness h;
  Flags f;
  f.loadChunk = 200;
  const std::string deep = "Name = \"deep\"\nX = " + std::string(1500, '{') + "1" + std::string(1500, '}') + "\n";
  const std::string input = records(200) + deep + "\n" + records(199, 200) + "X = 1\n\n" + records(300, 400);
  auto st = h.run(f, input);
  ASSERT_FALSE(st);
  EXPECT_EQ(h.out.str(), "loaded 200 ads (0 skipped for a missing Name key)\n");
  EXPECT_EQ(h.keys("ads"), rowKeys(200));
  EXPECT_EQ(h.wire.count(dbrpc::op::Begin), 2);
  EXPECT_EQ(h.wire.tokens().size(), 1u);
}

TEST(RunLoad, FailedWriteIsADroppedConnection) {
  Harness h;
  h.wire.rule = [](dbrpc::op o, int before) {
    return o == dbrpc::op::Begin && before == 0 ? Fault::WriteFails : Fault::None;
  };
  ASSERT_TRUE(h.run(Flags{}, records(3)));
  EXPECT_EQ(h.out.str(), "loaded 3 ads (0 skipped for a missing Name key)\n");
  EXPECT_EQ(h.dials, 2);
  EXPECT_EQ(h.keys("ads"), rowKeys(3));
}

TEST(RunLoad, FailedReconnectCountsAsAnAttempt) {
  Harness h;
  h.wire.rule = [](dbrpc::op o, int before) {
    return o == dbrpc::op::CreateTable && before == 0 ? Fault::DropBefore : Fault::None;
  };
  h.dialFails = [](int n) { return n == 2; };
  Flags f;
  f.loadTable = "jobs";
  ASSERT_TRUE(h.run(f, records(3)));
  EXPECT_EQ(h.out.str(), "loaded 3 ads (0 skipped for a missing Name key)\n  jobs: 3\n");
  EXPECT_EQ(h.dials, 3);
  EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                              std::chrono::milliseconds(200)}));
  EXPECT_EQ(h.wire.count(dbrpc::op::CreateTable), 2);  // the attempt on the closed session sent nothing
  EXPECT_EQ(h.keys("jobs"), rowKeys(3));
}

TEST(RunLoad, GivesUpAfterEightRetries) {
  Harness h;
  // The first batch commits; every later Begin is lost.
  h.wire.rule = [](dbrpc::op o, int before) {
    return o == dbrpc::op::Begin && before > 0 ? Fault::DropBefore : Fault::None;
  };
  Flags f;
  f.loadTable = "jobs";
  f.loadChunk = 200;
  auto st = h.run(f, records(300));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), dbrpc::ErrConnClosed)) << st.error().message();
  EXPECT_EQ(h.out.str(), "loaded 200 ads (0 skipped for a missing Name key)\n  jobs: 200\n");
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(h.waits, (std::vector<ms>{ms(100), ms(200), ms(400), ms(800), ms(1600), ms(2000), ms(2000), ms(2000)}));
  EXPECT_EQ(h.dials, 9);
  EXPECT_EQ(h.wire.count(dbrpc::op::Begin), 1 + 9);
  EXPECT_EQ(h.keys("jobs").size(), 200u);
}

TEST(RunLoad, SkippedRecordsAreNamedAndFailTheLoad) {
  Harness h;
  std::ostringstream notes;
  LoadOptions opts;
  opts.notes = &notes;
  Flags f;
  f.loadKey = "Key";
  const std::string input = "[ Key = \"k1\"; a = 1 ]\nKey = \"k2\"\nb = (1 +\n\nKey = \"k3\"\n\n[ a = 2 ]\n";
  auto st = runLoadWith(base::Context::Background(), h.dialer(), f, stringReader(input), h.out, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "load: 2 records skipped");
  EXPECT_EQ(h.out.str(), "loaded 2 ads (2 skipped for a missing Key key)\n");
  EXPECT_THAT(notes.str(), HasSubstr("velmardb-cli: load: skipped the record at line 2: "));
  EXPECT_THAT(notes.str(), HasSubstr("velmardb-cli: load: skipped the record at line 7: no Key attribute"));
  EXPECT_EQ(h.keys("ads"), (std::vector<std::string>{"k1", "k3"}));
}

TEST(RunLoad, OtherErrorsEndTheLoadAtOnce) {
  Harness h;
  Flags f;
  f.loadTable = "a/b";
  auto st = h.run(f, records(3));
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Is(st.error(), dbrpc::ErrConnClosed));
  EXPECT_THAT(st.error().message(), HasSubstr("invalid table name"));
  EXPECT_EQ(h.out.str(), "loaded 0 ads (0 skipped for a missing Name key)\n");
  EXPECT_EQ(h.dials, 1);
  EXPECT_TRUE(h.waits.empty());
}

TEST(RunLoad, FirstConnectionErrorEndsBeforeReading) {
  Harness h;
  h.dialFails = [](int) { return true; };
  auto st = h.run(Flags{}, records(3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connecting to test: refused");
  EXPECT_EQ(h.out.str(), "");
}

// The tokens committed, each once, in the order their commits were sent.
std::vector<std::string> committedOnce(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens)
    if (out.empty() || out.back() != t) out.push_back(t);
  return out;
}

std::vector<std::string> tokensUpTo(const std::string& any, int n) {
  const std::string prefix = any.substr(0, any.rfind('-') + 1);
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::string deepRecord() {
  return "Name = \"deep\"\nX = " + std::string(1500, '{') + "1" + std::string(1500, '}') + "\n";
}

// Chunks in flight on several sessions load what one session loads: the
// same rows, each chunk committed once and in input order, a later record
// of a key kept over an earlier one; a failed chunk ends the load with the
// chunks before it committed and none after, whatever was in flight.
TEST(RunLoad, SeveralSessionsLoadAsOne) {
  struct Case {
    std::string name;
    std::string input;
    std::function<Fault(dbrpc::op, int)> rule;
    bool ok;
    std::string out;
    int rows;        // rows r0..r(rows-1) in the table, and nothing else but "dup"
    int commits;     // chunks committed
    int maxDials;    // sessions dialed at most (reconnections included)
  };
  const std::string dupFirst = "Name = \"dup\"\nV = 1\n\n";
  const std::string dupLater = "Name = \"dup\"\nV = 2\n\n";
  const std::vector<Case> cases = {
      {"plain", records(2050), {}, true, "loaded 2050 ads (0 skipped for a missing Name key)\n", 2050, 11, 4},
      {"a key again in a later chunk", records(150) + dupFirst + records(449, 150) + dupLater + records(400, 599),
       {}, true, "loaded 1001 ads (0 skipped for a missing Name key)\n", 999, 6, 4},
      {"refused record in the third chunk", records(400) + deepRecord() + "\n" + records(1000, 400) + "X = 1\n\n",
       {}, false, "loaded 400 ads (0 skipped for a missing Name key)\n", 400, 2, 4},
      {"frame lost on the way", records(2000),
       [](dbrpc::op o, int before) { return o == dbrpc::op::NewRovelBatch && before == 4 ? Fault::DropBefore : Fault::None; },
       true, "loaded 2000 ads (0 skipped for a missing Name key)\n", 2000, 10, 5},
      {"commit reply lost", records(2000),
       [](dbrpc::op o, int before) {
         return o == dbrpc::op::CommitIdempotent && before == 1 ? Fault::DropAfterReply : Fault::None;
       },
       true, "loaded 2000 ads (0 skipped for a missing Name key)\n", 2000, 10, 5},
  };
  for (const size_t sessions : {size_t{1}, size_t{2}, size_t{4}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", sessions " + std::to_string(sessions));
      Harness h;
      h.sessions = sessions;
      if (c.rule) h.wire.rule = c.rule;
      Flags f;
      f.loadChunk = 200;
      auto st = h.run(f, c.input);
      EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
      EXPECT_EQ(h.out.str(), c.out);
      auto keys = h.keys("ads");
      const bool dup = std::erase(keys, "dup") == 1;
      EXPECT_EQ(keys, rowKeys(c.rows));
      EXPECT_EQ(dup, c.input.find(dupFirst) != std::string::npos);
      if (dup) {
        auto row = h.server.table("ads")->LookupRovel("dup");
        ASSERT_TRUE(row);
        EXPECT_EQ(rovel::Rovel::FromAST(*row)->EvaluateAttr("V").String(), "2");
      }
      const auto tokens = h.wire.tokens();
      ASSERT_FALSE(tokens.empty());
      // A failed chunk's commit is never sent: its refusal came first.
      EXPECT_EQ(committedOnce(tokens), tokensUpTo(tokens[0], c.commits));
      EXPECT_LE(h.dials, static_cast<int>(sessions) + (c.maxDials - 4));
    }
  }
}

}  // namespace
}  // namespace cli
