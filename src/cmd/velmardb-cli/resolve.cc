/*
 * Picks the daemon's address from one source: -addr exactly as given, a collector when -pool or
 * -name is set, or else the configuration through locateDaemon.
 */
#include "cmd/velmardb-cli/resolve.h"

#include <chrono>

#include "locate/locate.h"

namespace cli {

namespace {

// How long a collector may take to answer for the daemon's address.
constexpr std::chrono::seconds kPoolQueryTimeout{20};

}  // namespace

base::Result<std::string> resolveAddress(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                         const Flags& f) {
  bool inPool = !f.pool.empty() || !f.name.empty();
  if (!f.addr.empty()) {
    if (inPool) return std::unexpected(base::Error::New("-addr and -pool/-name both name a daemon; pass one"));
    return f.addr;
  }
  if (!inPool) return locateDaemon(cfg);
  // A null ctx becomes the background context, so the query has its time limit either way.
  auto [qctx, cancel] = base::Context::WithTimeout(ctx ? ctx : base::Context::Background(), kPoolQueryTimeout);
  auto addr = locate::DaemonInPool(qctx, cfg, f.pool, f.name);
  cancel();
  return addr;
}

base::Result<std::string> locateDaemon(const velmarkit::config::Config& cfg) {
  auto addr = locate::Daemon(cfg);
  if (!addr) {
    // The advice extends the message, while the original error stays attached as the cause.
    return std::unexpected(base::Error::WithCauses(
        addr.error().message() + " -- or pass -addr, or -pool/-name to find it through a collector", {addr.error()}));
  }
  return addr;
}

}  // namespace cli
