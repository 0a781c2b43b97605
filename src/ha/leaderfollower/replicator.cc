#include "ha/leaderfollower/replicator.h"

namespace leaderfollower {

Replicator::Replicator(ReplicatorConfig c) : cfg(std::move(c)) {}
Replicator::~Replicator() = default;

base::Status Replicator::Run(const base::ContextPtr& ctx) {
  ctx->Wait();
  return std::unexpected(*ctx->Err());
}

std::optional<std::string> Replicator::cursorFor(std::string_view) { return std::nullopt; }
void Replicator::flushCursors() {}

base::Result<std::unique_ptr<Replicator>> NewReplicator(ReplicatorConfig cfg) {
  if (cfg.Catalog == nullptr) return std::unexpected(base::Error::New("leaderfollower: Catalog is required"));
  if (!cfg.Dial) return std::unexpected(base::Error::New("leaderfollower: Dial is required"));
  return std::make_unique<Replicator>(std::move(cfg));
}

}  // namespace leaderfollower
