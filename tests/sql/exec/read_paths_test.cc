// Every SELECT read path against its older one over random tables, through the
// real velmardb program: a point SELECT read by key against the scan, wire-form
// rows against text rows (whole records and projections), and the wire-form
// watch against the text watch. Each statement runs on four executors: the
// present paths, the key read through Begin, LookupRovel, Abort and WatchHead
// instead of KeyRead, key reads off, and key reads and wire rows both off;
// their printed results must be byte for byte the same (rows compared as a
// sorted list, since a scan's order is not part of its answer).
//
// The tables mix records whose key attribute is their row key with ones that
// break the agreement a key read relies on (another key's text, a case
// variant, a number, an expression, no key attribute), and keys that differ
// only in case, and they change between rounds, so both the key read and its
// fallback are met.
//
// Another counts the requests a session's steady point SELECT sends.
//
// A further test runs plain SELECTs with their cells rendered from wire rows
// against the same SELECTs read as records, in every output format.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "repl/exec/exec.h"
#include "repl/exec/format.h"
#include "repl/parse/sql.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/watch_client.h"
#include "rovel/dbrpc/key_proof.h"
#include "rovel/dbrpc/transport.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

// Keys over a small alphabet, so that case variants of one another are common.
std::string randomKey(std::mt19937& rng) {
  static const std::string kLetters = "abAB1_";
  std::string k;
  const int n = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int i = 0; i < n; i++) k += kLetters[std::uniform_int_distribution<size_t>(0, kLetters.size() - 1)(rng)];
  return k;
}

std::string flipCase(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 32);
    } else if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch + 32);
    }
  }
  return s;
}

// A record for key: its key attribute agrees in most, and breaks the agreement
// in every way a record can in the rest (only when breaking is set).
std::string randomRecord(std::mt19937& rng, const std::string& key, bool breaking, bool wireOnly) {
  std::string keyLine = "Key = " + rovel::Quote(key) + "; ";
  if (breaking) {
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0: keyLine = "Key = " + rovel::Quote(randomKey(rng)) + "; "; break;
      case 1: keyLine = "Key = " + rovel::Quote(flipCase(key)) + "; "; break;
      case 2: keyLine = "Key = 7; "; break;
      case 3: keyLine = "Key = strcat(" + rovel::Quote(key) + "); "; break;
      default: keyLine = ""; break;
    }
  }
  static const std::vector<std::string> kOwners = {"\"alice\"", "\"Bob\"", "\"tab\\tsep\"", "\"q\\\"uote\"",
                                                   "\"caf\xc3\xa9\"", "undefined", "error"};
  static const std::vector<std::string> kMems = {"2048", "2.5", "1e300", "-7", "0.1", "{ 1, \"x\" }",
                                                 "[ a = 1; b = \"c\" ]", "Cpus * 2", "true", "-2.5"};
  if (wireOnly && std::uniform_int_distribution<int>(0, 3)(rng) == 0)
    return "[ " + keyLine + "Owner = \"z\"; Cpus = 0; Mem = " + (std::uniform_int_distribution<int>(0, 1)(rng) ? "-0.0" : "1.0") + " ]";
  const int cpus = std::uniform_int_distribution<int>(-3, 64)(rng);
  return "[ " + keyLine + "Owner = " + pick(rng, kOwners) + "; Cpus = " + std::to_string(cpus) +
         "; Mem = " + pick(rng, kMems) + " ]";
}

std::string sqlQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

// The printed result with its row lines sorted; the error text for a failure.
std::string printed(repl::Executor& ex, const std::string& sql) {
  auto r = ex.ExecString(sql);
  if (!r) return "error: " + r.error().message();
  r->Duration = 0;
  std::ostringstream out;
  repl::FormatResult(out, *r, repl::Format::Table);
  std::istringstream in(out.str());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (lines.size() > 3) std::sort(lines.begin() + 2, lines.end() - 1);
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  return joined;
}

// Upserts and deletes of a watch from the start until it has caught up, as
// sorted "key|record text" lines.
std::vector<std::string> watchLines(const std::shared_ptr<dbrpc::Client>& c, const std::string& table, bool wire) {
  std::vector<std::string> out;
  // Each attribute's value as it evaluates: a wire record keeps a negative
  // literal where the text has a minus before one, and both evaluate alike.
  auto add = [&](uint8_t kind, const std::string& key, const rovel::Rovel* rec) {
    std::string line = std::to_string(kind) + "|" + key;
    if (rec)
      for (const auto& name : rec->GetAttributes())
        line += "|" + name + "=" + rovel::UnparseValue(rec->EvaluateAttr(name)).value_or("?");
    out.push_back(std::move(line));
  };
  if (wire) {
    auto w = dbrpc::WatchWireTable(c, kCtx, table, "");
    EXPECT_TRUE(w) << w.error().message();
    if (!w) return out;
    dbrpc::WireWatchEvent ev;
    while (w->Events->Next(kCtx, ev) && ev.Kind != 3) {
      auto rec = dbrpc::DecodeWatchAd(ev.Ad);
      EXPECT_TRUE(rec) << rec.error().message();
      if (ev.Kind != 2) add(ev.Kind, ev.Key, rec ? rec->get() : nullptr);
    }
    w->Stop();
  } else {
    auto w = dbrpc::WatchTable(c, kCtx, table, "");
    EXPECT_TRUE(w) << w.error().message();
    if (!w) return out;
    dbrpc::WatchEvent ev;
    while (w->Events->Next(kCtx, ev) && ev.Kind != 3) {
      rovel::RovelPtr rec;
      if (!ev.AdText.empty()) {
        auto tree = rovel::parser::ParseRovel(ev.AdText);
        EXPECT_TRUE(tree) << tree.error().message();
        if (tree) rec = rovel::Rovel::FromAST(*tree);
      }
      if (ev.Kind != 2) add(ev.Kind, ev.Key, rec.get());
    }
    w->Stop();
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The velmardb program on a temporary home, and connections to it.
// extra: configuration lines after the home's own.
struct servedProgram {
  explicit servedProgram(std::string extraConfig = "") : extra(std::move(extraConfig)) {}
  std::string extra;
  base::TempDir tmp;
  velmardb_home::Home home{VELMARDB_PATH, tmp.path()};
  bool configured = extra.empty() || (home.configure(extra), true);
  velmardb_home::Process proc = home.start();
  std::string addr = proc.running() ? home.waitAddress(proc) : "";

  bool up() const { return !tmp.path().empty() && proc.running() && !addr.empty(); }
  std::shared_ptr<dbrpc::Client> connect(const std::string& user = "alice") {
    auto c = velmardb_home::Connect(addr, user);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
};

TEST(ReadPaths, OldAndNewGiveTheSameReplies) {
  servedProgram served;
  ASSERT_TRUE(served.up()) << served.home.log();
  auto connect = [&] { return served.connect(); };
  auto writer = connect();
  ASSERT_TRUE(writer);
  auto present = repl::NewExecutor(connect());
  // The key read through Begin, LookupRovel, Abort and WatchHead, as before KeyRead.
  auto fourRequests = repl::NewExecutor(connect());
  fourRequests->serverKeyReadsOff = true;
  auto noKeyReads = repl::NewExecutor(connect());
  noKeyReads->keyReadsOff = true;
  auto oldest = repl::NewExecutor(connect());
  oldest->keyReadsOff = true;
  oldest->wireRowsOff = true;
  // The proof brought along by the session's own watch, never the server's.
  auto ownProof = repl::NewExecutor(connect());
  ownProof->serverKeyProofsOff = true;

  int keyReads = 0, scans = 0, compared = 0, furtherRead = 0, furtherScanned = 0;
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    // Values the text forms do not carry are met by the wire paths only, in
    // one table: text rows lose the sign of a negative zero (the old line text
    // writes it as the minus of a zero) and the text watch turns a whole real
    // into an integer.
    const bool wireOnly = seed == 3;
    const std::string table = "t" + std::to_string(seed);
    ASSERT_TRUE(dbrpc::CreateTable(writer, kCtx, table));
    std::set<std::string> keys;
    for (int round = 0; round < 4; round++) {
      // Writes: new and replaced records (breaking ones only in some rounds,
      // so that the agreement holds at times and fails at others), and deletes.
      auto tx = dbrpc::BeginTable(writer, kCtx, table);
      ASSERT_TRUE(tx) << tx.error().message();
      const bool breaking = round % 2 == 1;
      for (int i = 0; i < 40; i++) {
        const std::string k = randomKey(rng);
        auto tree = rovel::parser::ParseRovel(randomRecord(rng, k, breaking && i % 5 == 0, wireOnly));
        ASSERT_TRUE(tree) << tree.error().message();
        ASSERT_TRUE(tx->NewRovelWire(kCtx, k, *rovel::Rovel::FromAST(*tree)));
        keys.insert(k);
      }
      if (round == 2) {
        // Round 1's breaking records go again, one way or the other.
        for (const auto& k : keys) {
          auto tree = rovel::parser::ParseRovel(randomRecord(rng, k, false, wireOnly));
          ASSERT_TRUE(tree);
          ASSERT_TRUE(tx->NewRovelWire(kCtx, k, *rovel::Rovel::FromAST(*tree)));
        }
      }
      for (int i = 0; i < 5 && !keys.empty(); i++) {
        auto it = keys.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, keys.size() - 1)(rng));
        ASSERT_TRUE(tx->DestroyRovel(kCtx, *it));
        keys.erase(it);
      }
      ASSERT_TRUE(tx->Commit(kCtx));

      std::vector<std::string> texts(keys.begin(), keys.end());
      for (int i = 0; i < 10; i++) texts.push_back(randomKey(rng));
      for (size_t i = 0; i < 10 && i < keys.size(); i++) texts.push_back(flipCase(texts[i]));
      texts.push_back("");
      texts.push_back("it's");
      const std::vector<std::string> shapes = {
          "SELECT * FROM {t} WHERE Key = {k}",
          "SELECT Owner, Cpus FROM {t} WHERE Key = {k}",
          "SELECT Cpus * 2 AS Twice, Mem FROM {t} WHERE {k} = Key",
          "SELECT DISTINCT Owner FROM {t} WHERE Key = {k} ORDER BY Owner LIMIT 1",
          // Further conditions, decided on the record read by key; Mem is at
          // times computed from Cpus, and then the SELECT scans.
          "SELECT * FROM {t} WHERE Key = {k} AND Cpus > 10",
          "SELECT Owner, Mem FROM {t} WHERE Cpus >= 0 AND (Key = {k} AND (Owner = 'alice' OR Mem > 100))",
          "SELECT Key FROM {t} WHERE Mem < 3 AND Key = {k}",
          "SELECT Key FROM {t} WHERE Key = {k} AND Owner IS NULL",
      };
      std::vector<std::string> statements;
      for (const auto& text : texts)
        for (const auto& shape : shapes) {
          std::string sql = shape;
          sql.replace(sql.find("{t}"), 3, table);
          sql.replace(sql.find("{k}"), 3, sqlQuote(text));
          statements.push_back(sql);
        }
      for (int cut : {-1, 10, 40}) {
        statements.push_back("SELECT * FROM " + table + " WHERE Cpus > " + std::to_string(cut));
        statements.push_back("SELECT Key, Owner, Mem FROM " + table + " WHERE Cpus > " + std::to_string(cut));
      }
      for (const auto& sql : statements) {
        if (auto st = repl::Parse(sql); st) {
          std::vector<std::string> got;
          std::string why;
          rovel::ast::ExprPtr further;
          if (present->keyReadShapeWhy(**st, nullptr, &further).empty()) {
            (present->keyReadPlan(**st, &got, &why) ? keyReads : scans)++;
            if (further) {
              auto byKey = present->readByKey(**st, &why);
              ASSERT_TRUE(byKey) << byKey.error().message();
              (*byKey ? furtherRead : furtherScanned)++;
            }
          }
        }
        const std::string want = printed(*noKeyReads, sql);
        EXPECT_EQ(printed(*present, sql), want) << "seed " << seed << " round " << round << ": " << sql;
        EXPECT_EQ(printed(*fourRequests, sql), want) << "seed " << seed << " round " << round << ": " << sql;
        EXPECT_EQ(printed(*ownProof, sql), want) << "seed " << seed << " round " << round << ": " << sql;
        if (!wireOnly) {
          EXPECT_EQ(printed(*oldest, sql), want) << "seed " << seed << " round " << round << ": " << sql;
        }
        compared++;
      }
      if (!wireOnly) {
        EXPECT_EQ(watchLines(writer, table, true), watchLines(writer, table, false))
            << "seed " << seed << " round " << round;
      }
    }
  }
  EXPECT_GT(keyReads, 100) << "the key read must be met";
  EXPECT_GT(scans, 100) << "its fallback must be met";
  EXPECT_GT(furtherRead, 100) << "further conditions must be decided on records read by key";
  EXPECT_GT(furtherScanned, 20) << "and fall back where they read a computed attribute";
  RecordProperty("compared", compared);
}

// A DELETE by key alone reads its key as a point SELECT does; the server's
// delete scans for the constraint. Over two tables with one history (records
// that break the agreement a key read relies on in some rounds, keys differing
// only in case), each DELETE runs on one table through the key read and on the
// other through the server's delete: their replies and what the tables hold
// afterwards must be the same. A reader is refused on both paths.
TEST(ReadPaths, DeleteByKeyRemovesWhatTheServersDeleteRemoves) {
  // The local user, proved by the file system, writes; everyone else is
  // unauthenticated and may only read.
  const std::string local = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
  servedProgram served(std::string("SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n") +
                       (::geteuid() == 0 ? "FS_ROOT_TO_VELMAR = false\n" : "") + "ALLOW_READ = " + local +
                       ", unauthenticated@unmapped/127.0.0.1\nALLOW_WRITE = " + local + "\n");
  ASSERT_TRUE(served.up()) << served.home.log();
  auto proved = [&] {
    auto c = velmardb_home::Connect(served.addr, "", {"FS"});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  };
  auto writer = proved();
  ASSERT_TRUE(writer);
  auto byKey = repl::NewExecutor(proved());
  auto byServer = repl::NewExecutor(proved());
  byServer->keyReadsOff = true;
  auto readerByKey = repl::NewExecutor(served.connect("reader"));
  auto readerByServer = repl::NewExecutor(served.connect("reader"));
  readerByServer->keyReadsOff = true;

  int keyDeletes = 0, removed = 0;
  for (uint32_t seed : {11u, 12u}) {
    std::mt19937 rng(seed);
    const std::string a = "da" + std::to_string(seed), b = "db" + std::to_string(seed);
    ASSERT_TRUE(dbrpc::CreateTable(writer, kCtx, a));
    ASSERT_TRUE(dbrpc::CreateTable(writer, kCtx, b));
    std::set<std::string> keys;
    for (int round = 0; round < 4; round++) {
      const bool breaking = round % 2 == 1;
      std::vector<std::pair<std::string, std::string>> writes;
      for (int i = 0; i < 40; i++) {
        const std::string k = randomKey(rng);
        writes.emplace_back(k, randomRecord(rng, k, breaking && i % 5 == 0, false));
        keys.insert(k);
      }
      if (round == 2)
        for (const auto& k : keys) writes.emplace_back(k, randomRecord(rng, k, false, false));
      for (const std::string& t : {a, b}) {
        auto tx = dbrpc::BeginTable(writer, kCtx, t);
        ASSERT_TRUE(tx) << tx.error().message();
        for (const auto& [k, text] : writes) {
          auto tree = rovel::parser::ParseRovel(text);
          ASSERT_TRUE(tree) << tree.error().message();
          ASSERT_TRUE(tx->NewRovelWire(kCtx, k, *rovel::Rovel::FromAST(*tree)));
        }
        auto st = tx->Commit(kCtx);
        ASSERT_TRUE(st) << st.error().message();
      }
      std::vector<std::string> texts;
      for (int i = 0; i < 8 && !keys.empty(); i++) {
        auto it = keys.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, keys.size() - 1)(rng));
        texts.push_back(i % 3 == 0 ? flipCase(*it) : *it);
      }
      for (int i = 0; i < 4; i++) texts.push_back(randomKey(rng));
      texts.push_back("");
      const std::vector<std::string> shapes = {
          "DELETE FROM {t} WHERE Key = {k}",
          "DELETE FROM {t} WHERE {k} = Key",
          "DELETE FROM {t} WHERE Key = {k} AND Cpus > 10",
      };
      for (const auto& text : texts) {
        for (const auto& shape : shapes) {
          auto on = [&](const std::string& t) {
            std::string sql = shape;
            sql.replace(sql.find("{t}"), 3, t);
            sql.replace(sql.find("{k}"), 3, sqlQuote(text));
            return sql;
          };
          if (auto st = repl::Parse(on(a)); st) {
            std::vector<std::string> got;
            std::string why;
            rovel::ast::ExprPtr further;
            if (byKey->keyReadShapeWhy(**st, nullptr, &further).empty() && !further &&
                byKey->keyReadPlan(**st, &got, &why))
              keyDeletes++;
          }
          // A reader's DELETE is refused whether or not a record matches.
          {
            const std::string refused = printed(*readerByServer, on(a));
            EXPECT_TRUE(refused.starts_with("error: ")) << on(a) << ": " << refused;
            EXPECT_EQ(printed(*readerByKey, on(a)), refused) << on(a);
          }
          const std::string mine = printed(*byKey, on(a)), theirs = printed(*byServer, on(b));
          EXPECT_EQ(mine, theirs) << "seed " << seed << " round " << round << ": " << on(a);
          if (mine.starts_with("DELETE 1")) removed++;
        }
        EXPECT_EQ(watchLines(writer, a, true), watchLines(writer, b, true)) << "seed " << seed << " round " << round;
      }
    }
  }
  EXPECT_GT(keyDeletes, 20) << "the key read must be met";
  EXPECT_GT(removed, 20) << "deletes must remove records";
}

// The requests written on one connection, by operation.
using opCounts = std::array<std::atomic<int>, 128>;
class countingConn final : public dbrpc::MsgConn {
 public:
  countingConn(std::unique_ptr<dbrpc::MsgConn> inner, std::shared_ptr<opCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  base::Status Close() override { return inner_->Close(); }
  base::Result<std::string> ReadMsg() override { return inner_->ReadMsg(); }
  base::Status WriteMsg(std::string_view frame) override {
    count(frame);
    return inner_->WriteMsg(frame);
  }
  base::Status WriteMsgs(std::span<const std::string> frames) override {
    for (const auto& f : frames) count(f);
    return inner_->WriteMsgs(frames);
  }
  bool InputPending() override { return inner_->InputPending(); }

 private:
  void count(std::string_view frame) {
    if (frame.size() >= dbrpc::kReqHeadLen) (*counts_)[static_cast<uint8_t>(frame[8]) & 0x7f]++;
  }
  std::unique_ptr<dbrpc::MsgConn> inner_;
  std::shared_ptr<opCounts> counts_;
};

// Each count, zeroed.
std::vector<int> takeCounts(opCounts& c) {
  std::vector<int> out(c.size());
  for (size_t i = 0; i < c.size(); i++) out[i] = c[i].exchange(0);
  return out;
}
int total(const std::vector<int>& c) {
  int n = 0;
  for (int x : c) n += x;
  return n;
}
int countOf(const std::vector<int>& c, dbrpc::op o) { return c[static_cast<size_t>(o)]; }
std::string named(const std::vector<int>& c) {
  std::string out;
  for (size_t i = 0; i < c.size(); i++)
    if (c[i] > 0) out += std::string(dbrpc::OpName(static_cast<uint8_t>(i))) + " x" + std::to_string(c[i]) + " ";
  return out;
}

// A session that has run a point SELECT on a table sends one request for the
// next one through the real program, where it sent four; after writes to the
// key read and to other keys it follows them, and every answer is the one the
// four requests and the scan give. A read that met others' commits has the
// next one carry the proof behind it once.
TEST(ReadPaths, SteadyPointSelectSendsOneRequest) {
  // alice may write; reader may only read.
  servedProgram served("ALLOW_READ = alice@example.org/127.0.0.1, reader@example.org/127.0.0.1\n");
  ASSERT_TRUE(served.up()) << served.home.log();
  auto writer = served.connect();
  ASSERT_TRUE(writer);
  for (const std::string user : {"alice", "reader"}) {
    SCOPED_TRACE(user);
    auto counts = std::make_shared<opCounts>();
    auto session = velmardb_home::Handshake(served.addr, user);
    ASSERT_TRUE(session) << session.error().message();
    auto counted = dbrpc::Client::NewClient(
        std::make_unique<countingConn>(dbrpc::NewTolvanConn(kCtx, session->stream), counts),
        {dbrpc::Client::WithPeerSessionAttrs(session->negotiated.SessionAttrs)});
    auto present = repl::NewExecutor(counted);
    auto fourRequests = repl::NewExecutor(served.connect(user));
    fourRequests->serverKeyReadsOff = true;
    auto scan = repl::NewExecutor(served.connect(user));
    scan->keyReadsOff = true;

    const std::string table = "points_" + user;
    ASSERT_TRUE(dbrpc::CreateTable(writer, kCtx, table));
    std::vector<std::string> keys;
    for (int i = 0; i < 12; i++) keys.push_back((i % 3 == 0 ? "Job" : "job") + std::to_string(i));
    // A record of step n for key: the key attribute its own key, at times a
    // private attribute a plain caller does not see, at times a computed one.
    auto put = [&](dbrpc::Tx& tx, const std::string& key, int n) {
      std::string text = "[ Key = " + rovel::Quote(key) + "; N = " + std::to_string(n) + "; ";
      if (n % 3 == 0) text += "_velmar_priv_x = 7; ";
      if (n % 4 == 1) text += "Twice = N * 2; ";
      auto tree = rovel::parser::ParseRovel(text + "]");
      ASSERT_TRUE(tree) << text;
      ASSERT_TRUE(tx.NewRovelWire(kCtx, key, *rovel::Rovel::FromAST(*tree)));
    };
    {
      auto tx = dbrpc::BeginTable(writer, kCtx, table);
      ASSERT_TRUE(tx) << tx.error().message();
      for (size_t i = 0; i < keys.size(); i++) put(*tx, keys[i], static_cast<int>(i));
      ASSERT_TRUE(tx->Commit(kCtx));
    }
    auto select = [&](const std::string& key) { return "SELECT * FROM " + table + " WHERE Key = " + sqlQuote(key); };
    // Each session's first SELECT learns the table.
    for (auto* ex : {present.get(), fourRequests.get()}) (void)printed(*ex, select(keys[0]));
    takeCounts(*counts);

    std::mt19937 rng(7);
    int steady = 0, followed = 0, followedAgain = 0;
    bool metCommits = false;  // the last step's read met commits of the writer
    for (int step = 0; step < 40; step++) {
      const std::string key = step % 5 == 4 ? "job99" : keys[rng() % keys.size()];
      // Between some SELECTs, commits to the key read, to other keys, or both.
      bool wrote = false, wroteRead = false;
      // Whether a commit named a key the SELECT reads (one folding alike).
      auto write = [&](const std::string& k) { wroteRead = wroteRead || dbrpc::FoldASCII(k) == dbrpc::FoldASCII(key); };
      if (step % 3 != 0) {
        auto tx = dbrpc::BeginTable(writer, kCtx, table);
        ASSERT_TRUE(tx) << tx.error().message();
        if (rng() % 2 == 0) {
          put(*tx, key, step);
          write(key);
        }
        const std::string other = keys[rng() % keys.size()];
        put(*tx, other, step);
        write(other);
        if (step % 7 == 0) {
          const std::string gone = keys[rng() % keys.size()];
          ASSERT_TRUE(tx->DestroyRovel(kCtx, gone));
          write(gone);
        }
        ASSERT_TRUE(tx->Commit(kCtx));
        wrote = true;
      }
      const std::string sql = select(key);
      const std::string want = printed(*scan, sql);
      EXPECT_EQ(printed(*fourRequests, sql), want) << "step " << step << ": " << sql;
      EXPECT_EQ(printed(*present, sql), want) << "step " << step << ": " << sql;
      EXPECT_EQ(want.find("_velmar_priv"), std::string::npos) << "step " << step;
      const std::vector<int> sent = takeCounts(*counts);
      for (dbrpc::op o : {dbrpc::op::Begin, dbrpc::op::LookupRovel, dbrpc::op::Abort, dbrpc::op::WatchHead}) {
        EXPECT_EQ(countOf(sent, o), 0) << "step " << step << ": " << dbrpc::String(o);
      }
      if (wrote) {
        // The proof is the server's, at the head the key read saw: the
        // records read stand, whether or not a commit named their keys.
        EXPECT_EQ(countOf(sent, dbrpc::op::KeyRead), 1) << "step " << step;
        EXPECT_EQ(countOf(sent, dbrpc::op::KeyProof), 1) << "step " << step;
        EXPECT_EQ(total(sent), 2) << "step " << step << ": " << named(sent);
        (wroteRead ? followedAgain : followed)++;
      } else {
        // After a read that met others' commits, the proof travels behind
        // the next read once more.
        EXPECT_EQ(countOf(sent, dbrpc::op::KeyRead), 1) << "step " << step;
        EXPECT_EQ(countOf(sent, dbrpc::op::KeyProof), metCommits ? 1 : 0) << "step " << step;
        EXPECT_EQ(total(sent), metCommits ? 2 : 1) << "step " << step << ": " << named(sent);
        steady++;
      }
      metCommits = wrote;
    }
    EXPECT_GT(steady, 10);
    EXPECT_GT(followed, 5);
    EXPECT_GT(followedAgain, 5);
    EXPECT_FALSE(present->serverKeyReadsOff);
  }
}

// Plain SELECTs rendered from wire rows, and from text rows (old-syntax text for
// projections, bracketed record texts for *), against the same SELECTs read as
// records: every output format (table, JSON, both record syntaxes, Arrow) must
// print the same bytes. The records mix what the cells can be read from
// directly (literals of every kind) with what needs the record (expressions,
// lists, nested records, names written twice in two cases, private names), so
// both ways are met.
size_t below(std::mt19937& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

// One record text: a key attribute most of the time, then a few attributes
// whose names and values come from pools of every shape.
std::string cellsRecord(std::mt19937& rng, const std::string& key) {
  static const std::vector<std::string> kNames = {"Owner", "owner", "Cpus", "Mem", "Name", "Note",
                                                  "_velmar_priv_x", "Mem2"};
  static const std::vector<std::string> kValues = {
      "0", "-7", "42", "9223372036854775807", "-9223372036854775807", "1.0", "-0.0", "0.1", "2.5", "1e300",
      "12345678.9", "1e21", "-1.5e-7", "true", "false", "undefined", "error", "\"alice\"", "\"\"",
      "\"a string longer than the small buffer\"", "\"tab\\tsep\"", "\"q\\\"uote\"", "\"caf\xc3\xa9\"",
      "\"1e+07\"", "\"12\"", "\"semi; colon ] = [ // x\"", "{ 1, \"x\" }", "{ }", "[ a = 1; b = \"c\" ]", "Cpus * 2", "Missing + 1",
      "strcat(\"a\", \"b\")", "-(3)"};
  std::string text = "[ ";
  if (below(rng, 8) != 0) text += "Key = \"" + key + "\"; ";
  const size_t n = below(rng, 6);
  for (size_t i = 0; i < n; i++)
    text += kNames[below(rng, kNames.size())] + " = " + kValues[below(rng, kValues.size())] + "; ";
  return text + "]";
}

// What one executor prints for a statement in every format, errors included.
std::string printedAll(repl::Executor& ex, const std::string& sql) {
  std::string all;
  auto st = repl::Parse(sql);
  if (!st) return "parse: " + st.error().message();
  auto r = ex.Exec(**st);
  if (!r) return "error: " + r.error().message();
  r->Duration = 0;
  for (auto f : {repl::Format::Table, repl::Format::JSON, repl::Format::Rovel, repl::Format::RovelNew}) {
    std::ostringstream out;
    repl::FormatResult(out, *r, f);
    all += std::string(repl::String(f)) + ":\n" + out.str();
  }
  std::ostringstream arrow;
  auto written = ex.WriteArrow(arrow, **st, *r);
  all += "arrow:\n" + (written ? arrow.str() : "error: " + written.error().message()) + "\n";
  // The records behind the rows, as a later step reads them.
  const repl::Result copy = *r;
  for (const auto* recs : {&copy.Ads, &copy.Projected}) {
    all += recs->has_value() ? "records " + std::to_string((*recs)->size()) + "\n" : "no records\n";
    if (recs->has_value())
      for (const auto& rec : **recs) all += (rec ? rec->StringWithPrivate() : "null") + "\n";
  }
  return all;
}

TEST(RowCells, EveryFormatPrintsAlikeFromWireRowsAndRecords) {
  servedProgram served;
  ASSERT_TRUE(served.up()) << served.home.log();
  auto connect = [&] { return served.connect(); };
  auto writer = connect();
  ASSERT_TRUE(writer);
  auto cells = repl::NewExecutor(connect());
  auto records = repl::NewExecutor(connect());
  records->rowCellsOff = true;
  // The same through text rows: cells read from the text, and the text parsed
  // into records.
  auto textCells = repl::NewExecutor(connect());
  textCells->wireRowsOff = true;
  auto textRecords = repl::NewExecutor(connect());
  textRecords->wireRowsOff = true;
  textRecords->rowCellsOff = true;

  int compared = 0;
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    const std::string table = "cells" + std::to_string(seed);
    ASSERT_TRUE(dbrpc::CreateTable(writer, kCtx, table));
    auto tx = dbrpc::BeginTable(writer, kCtx, table);
    ASSERT_TRUE(tx) << tx.error().message();
    // Seed 4 holds only records whose cells are literals.
    const size_t count = 30 + below(rng, 60);
    for (size_t i = 0; i < count; i++) {
      const std::string key = "k" + std::to_string(i);
      std::string text = cellsRecord(rng, key);
      if (seed == 4) text = "[ Key = \"" + key + "\"; Owner = \"bob\"; Cpus = " + std::to_string(i) + "; Mem = 2.5 ]";
      auto tree = rovel::parser::ParseRovel(text);
      if (!tree) continue;  // a pool combination the language refuses
      ASSERT_TRUE(tx->NewRovelWire(kCtx, key, *rovel::Rovel::FromAST(*tree)));
    }
    // Records DISTINCT must fold: alike but for their row key, an integer and a
    // real that print alike, and one that differs only in a name's case.
    const std::vector<std::string> alike = {"[ Owner = \"dup\"; Cpus = 1 ]", "[ Owner = \"dup\"; Cpus = 1 ]",
                                            "[ Owner = \"dup\"; Cpus = 1.0 ]", "[ owner = \"dup\"; Cpus = 1 ]",
                                            "[ Owner = \"dup\"; Cpus = Mem ]", "[ Owner = \"dup\"; Cpus = Mem ]"};
    for (size_t i = 0; i < alike.size(); i++) {
      if (seed == 4 && alike[i].find("Mem") != std::string::npos) continue;  // literals only
      auto tree = rovel::parser::ParseRovel(alike[i]);
      ASSERT_TRUE(tree) << alike[i];
      ASSERT_TRUE(tx->NewRovelWire(kCtx, "dup" + std::to_string(i), *rovel::Rovel::FromAST(*tree)));
    }
    ASSERT_TRUE(tx->Commit(kCtx));

    const std::vector<std::string> statements = {
        "SELECT * FROM {t}",
        "SELECT * FROM {t} WHERE Cpus > 3",
        "SELECT * FROM {t} LIMIT 7",
        "SELECT Key, Owner, Cpus, Mem FROM {t}",
        "SELECT Key, Owner, Cpus, Mem FROM {t} WHERE Cpus > 3",
        "SELECT Owner, owner, Cpus AS c FROM {t} LIMIT 5",
        "SELECT Mem FROM {t}",
        "SELECT Mem2, Name, Note FROM {t}",
        "SELECT Nope FROM {t}",
        "SELECT _velmar_priv_x, Key FROM {t}",
        "SELECT Key FROM {t} WHERE Mem > 1",
        "SELECT * FROM {t} ORDER BY Cpus",
        "SELECT * FROM {t} ORDER BY owner DESC, Cpus LIMIT 9",
        "SELECT * FROM {t} WHERE Cpus > 3 ORDER BY Key DESC LIMIT 3",
        "SELECT Key, Owner FROM {t} ORDER BY Cpus DESC",
        "SELECT Owner, Cpus FROM {t} ORDER BY Mem, Key DESC LIMIT 6",
        "SELECT Mem FROM {t} WHERE Cpus > 3 ORDER BY Mem DESC",
        "SELECT Key FROM {t} ORDER BY Nope, Note, Key DESC",
        "SELECT DISTINCT * FROM {t}",
        "SELECT DISTINCT * FROM {t} ORDER BY Owner LIMIT 5",
        "SELECT DISTINCT * FROM {t} WHERE Cpus < 5 LIMIT 4",
    };
    for (std::string sql : statements) {
      sql.replace(sql.find("{t}"), 3, table);
      EXPECT_EQ(printedAll(*cells, sql), printedAll(*records, sql)) << "seed " << seed << ": " << sql;
      EXPECT_EQ(printedAll(*textCells, sql), printedAll(*textRecords, sql)) << "seed " << seed << ": text: " << sql;
      compared++;
    }
  }
  RecordProperty("compared", compared);
}

}  // namespace
