// SQL statements run end to end: for every case file beside this test, the real
// velmardb program is started on a free loopback port in a temporary directory,
// an executor is built over a database protocol client connected to it, and each
// case's result, printed in the chosen output format, is compared with the file
// (see exec_cases.h for the file format). The server is stopped also when a
// check fails.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/temp_dir.h"
#include "exec_cases.h"
#include "repl/exec/exec.h"
#include "repl/exec/format.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;
using velmardb_home::Home;
using velmardb_home::Process;

const base::ContextPtr kCtx = base::Context::Background();

std::vector<std::string> CaseFiles() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(VELMAR_SQL_EXEC_CASES_DIR)) {
    if (e.path().extension() == ".case") files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One server for one case file, with the named sessions over it: each an
// executor over a connection of its own, connected on first use.
class Session {
 public:
  // The test's identity may also run administration actions (time travel).
  explicit Session(const std::string& root) : home_(VELMARDB_PATH, root) {
    home_.configure("ALLOW_ADMINISTRATOR = alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n");
  }

  // Starts the server (again) and connects; an error text, empty on success.
  std::string start() {
    home_.clearAddress();
    proc_ = home_.start();
    if (!proc_.running()) return "velmardb did not start";
    addr_ = home_.waitAddress(proc_);
    if (addr_.empty()) return "no address file; out:\n" + home_.out() + "\nlog:\n" + home_.log();
    auto c = velmardb_home::Connect(addr_);
    if (!c) return "connect: " + c.error().message();
    client_ = *c;
    return "";
  }

  // SIGTERM and the wait for the end, or SIGKILL; then a fresh start on the same
  // directory. Every session reconnects on its next use.
  std::string restart(bool kill = false) {
    for (auto& [name, n] : named_) {
      n.exec.reset();
      n.client.reset();
    }
    client_.reset();
    if (kill) {
      proc_.kill();
    } else {
      proc_.signal(SIGTERM);
      const int code = velmardb_home::ExitCode(proc_.wait(60s));
      if (code != 0) return "velmardb stopped with status " + std::to_string(code) + "; log:\n" + home_.log();
    }
    return start();
  }

  // Makes name the session of the cases that follow; words: empty, or "batch"
  // and the table its apply-batch callback writes.
  void use(const std::string& name, const std::vector<std::string>& words) {
    Named& n = named_[name];
    if (!words.empty() && n.batchTable != words[1]) {
      n.batchTable = words[1];
      n.exec.reset();
    }
    current_ = name;
  }

  // The writes the apply-batch callbacks were given since the last call.
  std::string takeBatches() { return std::exchange(batches_, ""); }

  repl::Executor& exec() {
    Named& n = named_[current_];
    if (!n.exec) {
      auto c = velmardb_home::Connect(addr_);
      if (c) {
        n.client = *c;
      } else {
        ADD_FAILURE() << "connecting session " << current_ << ": " << c.error().message();
        n.client = client_;
      }
      repl::ApplyBatchFn apply;
      if (!n.batchTable.empty()) {
        apply = [this, client = n.client, table = n.batchTable](std::string_view,
                                                                  const std::vector<repl::WriteOp>& w) -> base::Status {
          record(w);
          auto tx = dbrpc::BeginTable(client, kCtx, table);
          if (!tx) return std::unexpected(tx.error());
          if (auto st = repl::applyOps(*tx, w); !st) {
            (void)tx->Abort(kCtx);
            return st;
          }
          return tx->Commit(kCtx);
        };
      }
      n.exec = repl::NewExecutor(n.client, "", nullptr, std::move(apply), nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, false, repl::PlaceDecide, nullptr, 0, 0);
    }
    return *n.exec;
  }

  // The records into table, made first when it does not exist.
  std::string load(const std::string& table, const std::vector<std::pair<std::string, std::string>>& records) {
    if (std::string err = ensureTable(table); !err.empty()) return err;
    auto tx = dbrpc::BeginTable(client_, kCtx, table);
    if (!tx) return "begin: " + tx.error().message();
    // In the binary record format, so that every value arrives as written.
    std::vector<dbrpc::AdWire> batch;
    auto flush = [&]() -> std::string {
      auto [rejects, err] = tx->NewRovelBatchWire(kCtx, batch);
      if (err) return "writing: " + err->message();
      if (!rejects.empty()) return "record " + batch[rejects[0].Index].Key + " refused: " + rejects[0].Err;
      batch.clear();
      return "";
    };
    for (const auto& [key, text] : records) {
      auto tree = rovel::parser::ParseRovel(text);
      if (!tree) return "record " + key + ": " + tree.error().message();
      batch.push_back({key, rovel::Rovel::FromAST(*tree)});
      if (batch.size() == 1000) {
        if (std::string err = flush(); !err.empty()) return err;
      }
    }
    if (std::string err = flush(); !err.empty()) return err;
    if (auto st = tx->Commit(kCtx); !st) return "commit: " + st.error().message();
    return "";
  }

  // An administration action on table, made first when it does not exist.
  std::string admin(const std::string& table, const std::vector<std::string>& words) {
    if (std::string err = ensureTable(table); !err.empty()) return err;
    auto r = dbrpc::AdminTable(client_, kCtx, table, words[0], {words.begin() + 1, words.end()});
    return r ? "" : words[0] + ": " + r.error().message();
  }


 private:
  struct Named {
    std::string batchTable;  // empty: no apply-batch callback
    std::shared_ptr<dbrpc::Client> client;
    std::unique_ptr<repl::Executor> exec;
  };

  void record(const std::vector<repl::WriteOp>& writes) {
    for (const auto& w : writes) {
      batches_ += w.Kind == repl::WriteNew ? "new " : w.Kind == repl::WriteSet ? "set " : "destroy ";
      batches_ += w.Key + " ";
      if (w.Kind == repl::WriteSet) batches_ += w.Name + " ";
      batches_ += base::Quote(w.Value) + "\n";
    }
    batches_ += "--\n";
  }

  std::string ensureTable(const std::string& table) {
    auto tables = dbrpc::Tables(client_, kCtx);
    if (!tables) return "listing tables: " + tables.error().message();
    if (std::find(tables->begin(), tables->end(), table) != tables->end()) return "";
    auto st = dbrpc::CreateTable(client_, kCtx, table);
    return st ? "" : "creating " + table + ": " + st.error().message();
  }

  Home home_;
  Process proc_;
  std::string addr_;
  std::shared_ptr<dbrpc::Client> client_;  // loads and administration actions
  std::map<std::string, Named> named_;
  std::string current_ = "main";
  std::string batches_;
};

class ExecCases : public ::testing::TestWithParam<std::string> {};

TEST_P(ExecCases, Run) {
  const fs::path path = fs::path(VELMAR_SQL_EXEC_CASES_DIR) / GetParam();
  std::string bad;
  const auto steps = sqlexec::ReadSteps(path, &bad);
  ASSERT_TRUE(bad.empty()) << bad;
  base::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  Session s(tmp.path());
  if (const std::string err = s.start(); !err.empty()) FAIL() << err;
  repl::Format format = repl::Format::Table;
  for (const auto& st : steps) {
    const std::string where = GetParam() + ":" + std::to_string(st.line);
    switch (st.kind) {
      case sqlexec::Step::Load:
        if (const std::string err = s.load(st.arg, st.records); !err.empty()) FAIL() << where << ": " << err;
        break;
      case sqlexec::Step::Admin:
        if (const std::string err = s.admin(st.arg, st.words); !err.empty()) FAIL() << where << ": " << err;
        break;
      case sqlexec::Step::Restart:
      case sqlexec::Step::Kill:
        if (const std::string err = s.restart(st.kind == sqlexec::Step::Kill); !err.empty())
          FAIL() << where << ": " << err;
        break;
      case sqlexec::Step::SetSession: s.use(st.arg, st.words); break;
      case sqlexec::Step::Batches: EXPECT_EQ(s.takeBatches(), st.expect) << where; break;
      case sqlexec::Step::SetFormat: {
        auto f = repl::ParseFormat(st.arg);
        ASSERT_TRUE(f.has_value()) << where << ": " << f.error().message();
        format = *f;
        break;
      }
      case sqlexec::Step::Case: {
        auto r = s.exec().ExecString(st.arg);
        if (st.wantError) {
          EXPECT_FALSE(r.has_value()) << where << ": " << st.arg << "\nwant the error: " << st.expect;
          if (!r) {
            EXPECT_EQ(r.error().message(), st.expect) << where << ": " << st.arg;
          }
          break;
        }
        if (!r) {
          ADD_FAILURE() << where << ": " << st.arg << "\nfailed: " << r.error().message();
          break;
        }
        r->Duration = 0;  // not the same twice
        std::ostringstream out;
        repl::FormatResult(out, *r, format);
        if (!sqlexec::MatchLines(out.str(), st.expect)) {
          EXPECT_EQ(sqlexec::TrimLines(out.str()), sqlexec::TrimLines(st.expect)) << where << ": " << st.arg;
        }
        break;
      }
    }
  }
}

// Cancelling the operation context of a read in flight ends it with the
// context's error; the next statement under a live context reads again.
TEST(ExecCancel, CancelEndsRunningRead) {
  base::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  Session s(tmp.path());
  if (const std::string err = s.start(); !err.empty()) FAIL() << err;
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < 20000; i++) {
    const std::string key = "job" + std::to_string(i);
    records.emplace_back(key, "[ Key = \"" + key + "\"; Owner = \"alice\"; Cpus = " + std::to_string(i % 64) + " ]");
  }
  if (const std::string err = s.load("big", records); !err.empty()) FAIL() << err;

  bool cancelledMidRead = false;
  for (int attempt = 0; attempt < 5 && !cancelledMidRead; attempt++) {
    auto [ctx, cancel] = base::Context::WithCancel(kCtx);
    auto restore = s.exec().SetOpContext(ctx);
    std::thread canceller([&, delay = 20 >> attempt] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      cancel();
    });
    auto r = s.exec().ExecString("SELECT * FROM big ORDER BY Cpus");
    canceller.join();
    restore();
    if (r) continue;  // finished before the cancel: again, cancelling sooner
    ASSERT_TRUE(ctx->Err().has_value()) << r.error().message();
    EXPECT_EQ(r.error().message(), ctx->Err()->message());
    cancelledMidRead = true;
  }
  EXPECT_TRUE(cancelledMidRead) << "every read finished before its cancel";

  auto again = s.exec().ExecString("SELECT Key FROM big WHERE Key = 'job7'");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Rows.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Files, ExecCases, ::testing::ValuesIn(CaseFiles()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string name = p.param.substr(0, p.param.rfind('.'));
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
