#include "schedule/scheduler.h"

#include "rovel/db/catalog.h"

namespace schedule {

std::shared_ptr<Scheduler> Scheduler::New(Config cfg) { return std::shared_ptr<Scheduler>(new Scheduler(std::move(cfg))); }
Scheduler::Scheduler(Config cfg) : cfg_(std::move(cfg)) {}
Scheduler::~Scheduler() = default;
void Scheduler::Start(Duration) {}
void Scheduler::Close() {}
void Scheduler::Tick(Time) {}
void Scheduler::Disable(std::string) {}
bool Scheduler::Active() const { return !cfg_.Active || cfg_.Active(); }
base::Result<std::string> Scheduler::Create(std::string_view, std::string_view, std::string_view, std::string_view,
                                            std::string_view) {
  return std::unexpected(ErrShutdown);
}
base::Result<std::string> Scheduler::Drop(std::string_view) { return std::unexpected(ErrShutdown); }
std::vector<Snapshot> Scheduler::Snapshots() { return {}; }
base::ContextPtr WithShutdown(const base::ContextPtr& ctx, const base::ContextPtr&) { return ctx; }
base::ContextPtr ShutdownContext(const base::ContextPtr&) { return nullptr; }
Duration retryDelay(Duration every, int64_t) { return every; }

}  // namespace schedule
