#include "ha/consistent/node/node.h"

namespace consistent {

struct Node::Impl {};

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Node::~Node() = default;

base::Result<std::unique_ptr<Node>> Node::Open(NodeConfig) {
  return std::unexpected(base::Error::New("consistent: node not built yet"));
}
bool Node::HasExistingState() const { return false; }
base::Status Node::Bootstrap(const std::vector<Server>&) { return {}; }
base::Status Node::Start() { return {}; }
base::Result<base::Status> Node::Propose(std::span<const std::byte>, std::chrono::milliseconds) {
  return std::unexpected(ErrShutdown);
}
base::Status Node::AddVoter(const std::string&, const std::string&, std::chrono::milliseconds) {
  return std::unexpected(ErrShutdown);
}
std::pair<std::string, std::string> Node::Leader() const { return {}; }
bool Node::IsLeader() const { return false; }
base::Result<std::vector<Server>> Node::Configuration() const { return std::vector<Server>{}; }
uint64_t Node::AppliedIndex() const { return 0; }
base::Status Node::SetAppliedIndex(uint64_t) { return {}; }
void Node::Halt(base::Error) {}
base::Status Node::Close() { return {}; }
uint64_t EngineID(const std::string&) { return 1; }

}  // namespace consistent
