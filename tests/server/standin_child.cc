// A stand-in for the server's child programs (exporter plug-ins and history
// importers), for tests of the server's child supervision. It follows the
// child-program protocol. Invoked as
//   standin_child run -name NAME -addr ADDR
// it is an exporter: it takes its session from VELMAR_PRIVATE_INHERIT,
// connects back to ADDR's database command with it, reads its exporter
// definition, and saves an exporter state with a status beat until it is
// told to stop, resuming its count from the state it finds. Invoked as
//   standin_child run -name NAME -addr ADDR -cursor-file C -status-file S
// it is an import job: at every beat it writes one record to its target
// table, saves its count in the cursor file (resuming from it) and rewrites
// the status file with a fresh beat. A write the server refuses because the
// table is read-only for it ends it with status 3, as the importer does.
//
// Its behaviour is a JSON object: an exporter's definition configuration,
// an import job's environment variable STANDIN_JOB_<NAME>. Every member is
// optional:
//   "beat_ms"       period of the beat (default 200)
//   "no_beat"       never save a state
//   "exit_after_ms" exit after that long with "exit_code" (default 0)
//   "ignore_term"   keep running on SIGTERM
//   "table"         an import job's target table (default "history")
//   "last_error"    an import job's "lastError" in its status file
// Log lines go to standard output ("standin NAME started from=N user=U") and
// standard error ("standin NAME stopping").
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/transport.h"
#include "rovel/dbrpc/client/tx.h"
#include "tolvan/security/security.h"
#include "tolvan/security/session_cache.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace {

std::atomic<bool> gTerm{false};

void onTerm(int) { gTerm.store(true); }

int fail(const std::string& name, const std::string& what) {
  std::fprintf(stderr, "standin %s: %s\n", name.c_str(), what.c_str());
  return 1;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json jsonObject(const std::string& text) {
  auto j = nlohmann::json::parse(text.empty() ? std::string("{}") : text, nullptr, false);
  return j.is_discarded() || !j.is_object() ? nlohmann::json::object() : j;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces path whole, so a reader never sees half a file.
bool writeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, addr, cursorFile, statusFile;
  if (argc < 2 || std::string(argv[1]) != "run") return 2;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-name") name = argv[i + 1];
    if (flag == "-addr") addr = argv[i + 1];
    if (flag == "-cursor-file") cursorFile = argv[i + 1];
    if (flag == "-status-file") statusFile = argv[i + 1];
  }
  if (name.empty() || addr.empty() || cursorFile.empty() != statusFile.empty()) return 2;
  const bool importer = !cursorFile.empty();
  std::signal(SIGTERM, onTerm);

  auto ctx = base::Context::Background();
  auto cache = tolvan::security::GetSessionCache();
  auto [session, found] = cache->LookupByCommand("", addr, "74000");
  if (!found) return fail(name, "no inherited session for " + addr);
  if (std::getenv("VELMAR_PRIVATE_INHERIT") != nullptr) return fail(name, "session left in the environment");

  auto conn = tolvan::stream::Dial(ctx, addr, std::chrono::seconds(5));
  if (!conn) return fail(name, "dial: " + conn.error().message());
  auto st = std::make_shared<tolvan::stream::Stream>(std::shared_ptr<tolvan::stream::NetConn>(std::move(*conn)));
  tolvan::security::SecurityConfig sc;
  sc.Command = 74000;
  sc.SessionID = session->ID();
  tolvan::security::Authenticator auth(sc, st.get());
  auto neg = auth.ClientHandshake(ctx);
  if (!neg) return fail(name, "handshake: " + neg.error().message());
  auto client = rovel::dbrpc::Client::NewClient(rovel::dbrpc::NewTolvanConn(ctx, st), {});

  nlohmann::json cfg;
  if (importer) {
    const char* behave = std::getenv(("STANDIN_JOB_" + name).c_str());
    cfg = jsonObject(behave != nullptr ? behave : "");
  } else {
    auto def = rovel::dbrpc::GetExporter(client, ctx, name);
    if (!def) return fail(name, "reading definition: " + def.error().message());
    cfg = jsonObject(def->Config);
  }
  const auto beatEvery = std::chrono::milliseconds(cfg.value("beat_ms", 200));
  const bool noBeat = cfg.value("no_beat", false);
  const bool ignoreTerm = cfg.value("ignore_term", false);
  const std::int64_t exitAfter = cfg.value("exit_after_ms", std::int64_t{-1});
  const int exitCode = cfg.value("exit_code", 0);
  const std::string table = cfg.value("table", std::string("history"));
  const std::string lastError = cfg.value("last_error", std::string());

  std::uint64_t count = 0;
  if (importer) {
    count = jsonObject(readFile(cursorFile)).value("count", std::uint64_t{0});
    (void)rovel::dbrpc::CreateTable(client, ctx, table);  // it may be there already
  } else if (auto prev = rovel::dbrpc::GetExporterState(client, ctx, name);
             prev && prev->Found && !prev->State.empty()) {
    count = jsonObject(prev->State).value("count", std::uint64_t{0});
  }
  std::printf("standin %s started from=%llu user=%s\n", name.c_str(), static_cast<unsigned long long>(count),
              neg->User.c_str());
  // Apart from the line above, whose form tests match whole: which run this
  // is, for a test that must know the run it waits on is the one now up.
  std::printf("standin %s up pid=%d\n", name.c_str(), static_cast<int>(::getpid()));
  std::fflush(stdout);

  // One beat: an exporter saves its state; an import job writes a record,
  // its cursor and its status.
  auto beat = [&]() -> int {
    ++count;
    const std::int64_t secs = unixNow();
    if (!importer) {
      nlohmann::json state = {
          {"status", {{"beat", secs}, {"docsIndexed", count}, {"docsSkipped", 0}, {"inFlight", 1}}},
          {"count", count}};
      if (auto put = rovel::dbrpc::PutExporterState(client, ctx, name, state.dump()); !put) {
        return fail(name, "saving state: " + put.error().message());
      }
      return 0;
    }
    auto tx = rovel::dbrpc::BeginTable(client, ctx, table);
    base::Status wrote = tx ? tx->NewRovel(ctx, name + "." + std::to_string(count), "Seq = " + std::to_string(count))
                            : base::Status(std::unexpected(tx.error()));
    if (wrote) wrote = tx->Commit(ctx);
    if (!wrote) {
      std::fprintf(stderr, "history-import: %s\n", wrote.error().message().c_str());
      return base::Is(wrote.error(), rovel::dbrpc::ErrTableReadOnly) ? 3 : 1;
    }
    nlohmann::json status = {{"beat", secs},     {"lastCycle", secs},     {"jobqds", 1},
                             {"failures", 0},    {"importedTotal", count}};
    if (!lastError.empty()) status["lastError"] = lastError;
    if (!writeFile(cursorFile, nlohmann::json{{"count", count}}.dump()) || !writeFile(statusFile, status.dump())) {
      return fail(name, "writing the cursor and status files");
    }
    return 0;
  };

  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (true) {
    if (gTerm.load() && !ignoreTerm) break;
    auto now = std::chrono::steady_clock::now();
    if (exitAfter >= 0 && now - start >= std::chrono::milliseconds(exitAfter)) {
      std::fprintf(stderr, "standin %s exiting with %d\n", name.c_str(), exitCode);
      return exitCode;
    }
    if (!noBeat && now >= next) {
      if (int rc = beat(); rc != 0) return rc;
      next = now + beatEvery;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "standin %s stopping\n", name.c_str());
  (void)client->Close();
  return 0;
}
