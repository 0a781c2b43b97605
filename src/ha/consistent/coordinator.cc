#include "ha/consistent/coordinator.h"

#include "rovel/record.h"

namespace consistent {

Coordinator::Coordinator(CoordinatorConfig cfg) : cfg_(std::move(cfg)) {}
Coordinator::~Coordinator() = default;

base::Status Coordinator::Apply(const Batch& b) {
  if (b.Ops.empty()) return {};
  return std::unexpected(base::Error::New("consistent: not built yet"));
}

base::Status Coordinator::RegisterPeer(const std::string&, const std::string&) {
  return std::unexpected(base::Error::New("consistent: not built yet"));
}

base::Status Coordinator::Close() { return {}; }

std::shared_ptr<rovel::Rovel> Coordinator::HandleControlAs(const rovel::Rovel&,
                                                           const std::function<bool(std::string_view)>&) {
  return nullptr;
}

bool Coordinator::IsLeader() { return false; }
std::pair<std::string, std::string> Coordinator::LeaderAddr() { return {}; }
std::map<std::string, std::string> Coordinator::Members() { return {}; }

base::Result<std::unique_ptr<Coordinator>> NewCoordinator(CoordinatorConfig cfg) {
  return std::unique_ptr<Coordinator>(new Coordinator(std::move(cfg)));
}

rovel::dbrpc::ProposeFunc ProposeHook(Coordinator* c) {
  return [c](std::string_view, const std::vector<rovel::dbrpc::WriteOp>&) -> base::Status {
    (void)c;
    return {};
  };
}

}  // namespace consistent
