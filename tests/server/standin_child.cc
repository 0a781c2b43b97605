// A stand-in for a plug-in child program, for tests of the server's child
// supervision. It follows the child-program protocol: invoked as
//   standin_child run -name NAME -addr ADDR
// it takes its session from VELMAR_PRIVATE_INHERIT, connects back to ADDR's
// database command with it, reads its exporter definition, and saves an
// exporter state with a status beat until it is told to stop. It resumes
// its count from the state it finds.
//
// The definition's JSON configuration tells it how to behave; every member
// is optional:
//   "beat_ms"      period of the beat (default 200)
//   "no_beat"      never save a state
//   "exit_after_ms" exit after that long with "exit_code" (default 0)
//   "ignore_term"  keep running on SIGTERM
// Log lines go to standard output ("standin NAME started from=N") and
// standard error ("standin NAME stopping").
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "rovel/dbrpc/catalog_client.h"
#include "rovel/dbrpc/client.h"
#include "rovel/dbrpc/transport.h"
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

}  // namespace

int main(int argc, char** argv) {
  std::string name, addr;
  if (argc < 2 || std::string(argv[1]) != "run") return 2;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-name") name = argv[i + 1];
    if (flag == "-addr") addr = argv[i + 1];
  }
  if (name.empty() || addr.empty()) return 2;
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

  auto def = rovel::dbrpc::GetExporter(client, ctx, name);
  if (!def) return fail(name, "reading definition: " + def.error().message());
  auto cfg = nlohmann::json::parse(def->Config.empty() ? std::string("{}") : def->Config, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) cfg = nlohmann::json::object();
  const auto beatEvery = std::chrono::milliseconds(cfg.value("beat_ms", 200));
  const bool noBeat = cfg.value("no_beat", false);
  const bool ignoreTerm = cfg.value("ignore_term", false);
  const std::int64_t exitAfter = cfg.value("exit_after_ms", std::int64_t{-1});
  const int exitCode = cfg.value("exit_code", 0);

  std::uint64_t count = 0;
  if (auto prev = rovel::dbrpc::GetExporterState(client, ctx, name); prev && prev->Found && !prev->State.empty()) {
    auto j = nlohmann::json::parse(prev->State, nullptr, false);
    if (j.is_object()) count = j.value("count", std::uint64_t{0});
  }
  std::printf("standin %s started from=%llu user=%s\n", name.c_str(), static_cast<unsigned long long>(count),
              neg->User.c_str());
  std::fflush(stdout);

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
      ++count;
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      nlohmann::json state = {{"status", {{"beat", secs}, {"docsIndexed", count}, {"docsSkipped", 0}, {"inFlight", 1}}},
                              {"count", count}};
      if (auto put = rovel::dbrpc::PutExporterState(client, ctx, name, state.dump()); !put) {
        return fail(name, "saving state: " + put.error().message());
      }
      next = now + beatEvery;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "standin %s stopping\n", name.c_str());
  (void)client->Close();
  return 0;
}
