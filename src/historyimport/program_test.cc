/*
 * Runs the importer's Main inside the test process and checks its exit status, its exact output
 * and its retry timing. A helper hands Main temporary files as its streams and reads them back
 * afterwards. The tests that need a job write a small configuration and point VELMAR_CONFIG at it;
 * that variable belongs to the whole process, so such tests cannot share a process in parallel and
 * each unsets it at its end.
 */
#include "historyimport/program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/temp_dir.h"

namespace historyimport {
namespace {

struct run {
  int status = -1;
  std::string err;
  std::string out;
};

// Nothing in the body ends the context on purpose, so this helper suits command lines that return
// by themselves. A test that gets as far as connecting needs its own ProgramIO with a sleep hook,
// as the unreachable-server test has.
run main(const std::vector<std::string>& args) {
  std::FILE* f = std::tmpfile();
  std::FILE* o = std::tmpfile();
  ProgramIO io;
  io.err = f;
  io.out = o;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  io.ctx = ctx;
  run r;
  r.status = Main(args, io);
  // Main wrote through this same stream, so it must be repositioned before reading; that also
  // flushes what is still buffered.
  std::rewind(f);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) r.err.append(buf, n);
  std::fclose(f);
  std::rewind(o);
  while (std::size_t n = std::fread(buf, 1, sizeof buf, o)) r.out.append(buf, n);
  std::fclose(o);
  return r;
}

TEST(HistoryImportProgram, CommandLines) {
  base::TempDir dir;
  const std::string cfg = dir.Join("velmar_config");
  // The list names the job in lower case while its settings key spells it in upper case. The bad
  // cursor file case below asks for "X" and still finds the job.
  std::ofstream(cfg) << "VELMARDB_HISTORY_IMPORT = x\nVELMARDB_HISTORY_IMPORT_X_POOL = cm.example.org\n";
  ::setenv("VELMAR_CONFIG", cfg.c_str(), 1);
  struct tc {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string hint = "Run velmardb-history-import -h for the usage.\n";
  // A malformed command line gives status 2 and ends with the hint. A well-formed one that names
  // an unconfigured job gives status 1 without the hint.
  const tc cases[] = {
      {{"list"}, 2, "velmardb-history-import: unknown subcommand \"list\" (want run)\n" + hint},
      {{"run"}, 2, "velmardb-history-import: run: -name required\n" + hint},
      {{"run", "-bogus"}, 2, "velmardb-history-import: flag provided but not defined: -bogus\n" + hint},
      {{"run", "-name", "y"}, 1, "velmardb-history-import: no import job named \"y\" in VELMARDB_HISTORY_IMPORT\n"},
  };
  for (const auto& c : cases) {
    run r = main(c.args);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.err, c.err);
  }
  // Every help word, also after the subcommand, prints the usage on standard output.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-h"}, {"-help"}, {"--help"}, {"help"}, {"run", "-help"}}) {
    run r = main(args);
    EXPECT_EQ(r.status, 0) << (args.empty() ? "" : args.back());
    EXPECT_EQ(r.out, std::string(kUsage));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(std::count(kUsage.begin(), kUsage.end(), '\n'), 7);

  // A cursor file that does not parse ends the program before it connects.
  std::ofstream(dir.Join("bad.json")) << "[]";
  // No address is passed: the cursor file is parsed before a server is needed, so the run ends at
  // once instead of entering the retry loop.
  run bad = main({"run", "-name", "X", "-cursor-file", dir.Join("bad.json")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("velmardb-history-import: history-import: parsing cursor file ")) << bad.err;
  ::unsetenv("VELMAR_CONFIG");
}

TEST(HistoryImportProgram, DefaultPaths) {
  EXPECT_EQ(defaultCursorFile("/var/log/velmar", "/scratch", "x"), "/var/log/velmar/history-import-x.cursors.json");
  EXPECT_EQ(defaultCursorFile("", "/scratch", "x"), "/scratch/history-import-x.cursors.json");
  EXPECT_EQ(defaultCursorFile("", nullptr, "x"), "/tmp/history-import-x.cursors.json");
  // An empty TMPDIR counts as unset; otherwise the path would start at the root directory.
  EXPECT_EQ(defaultCursorFile("", "", "x"), "/tmp/history-import-x.cursors.json");
  // Only the directory of the cursor file is used; its own name, c.json, leaves no trace in the
  // result.
  EXPECT_EQ(defaultSkippedDir("/var/lib/imp/c.json", "x"), "/var/lib/imp/history-import-x.skipped");
}

TEST(HistoryImportProgram, ReconnectWaits) {
  std::vector<std::int64_t> waits;
  std::chrono::seconds w{1};
  // Eight steps go past the cap: 16 doubles to 32, and two more steps show that it stays there.
  for (int i = 0; i < 8; i++) {
    waits.push_back(w.count());
    w = nextWait(w);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 32, 32}));
}

TEST(HistoryImportProgram, AnUnreachableServerIsRetriedUntilTheSignal) {
  base::TempDir dir;
  const std::string cfg = dir.Join("velmar_config");
  std::ofstream(cfg) << "VELMARDB_HISTORY_IMPORT = x\nVELMARDB_HISTORY_IMPORT_X_POOL = cm.example.org\n";
  ::setenv("VELMAR_CONFIG", cfg.c_str(), 1);
  std::FILE* f = std::tmpfile();
  ProgramIO io;
  io.err = f;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  io.ctx = ctx;
  std::vector<std::int64_t> waits;
  // Stands in for the wait, so the 1+2+4+8 seconds pass at once. The fourth call ends the context
  // and returns true, which is how the hook reports that the wait was cut short.
  io.sleep = [&](const base::ContextPtr&, std::chrono::nanoseconds d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (waits.size() == 4) cancel();
    return waits.size() == 4;
  };
  int status = Main({"run", "-name", "x", "-addr", "<127.0.0.1:1>", "-cursor-file", dir.Join("c.json")}, io);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8}));
  std::rewind(f);
  std::string err;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) err.append(buf, n);
  std::fclose(f);
  std::size_t warnings = 0;
  // Stepping one character past each match start keeps find from returning the same place again.
  for (std::size_t at = 0; (at = err.find("history-import: stopped; reconnecting", at)) != std::string::npos; at++) {
    warnings++;
  }
  // Each failed attempt logs once before its wait, so four waits mean four warnings.
  EXPECT_EQ(warnings, 4u) << err;
  ::unsetenv("VELMAR_CONFIG");
}

}  // namespace
}  // namespace historyimport
