/*
 * Keeps exporter state in the server by forwarding both calls to the catalog functions of the
 * database client, which the store shares and so keeps alive.
 */
#include "plugins/runloop/state_store.h"

#include "rovel/dbrpc/client/catalog_client.h"

namespace plugins {
namespace {

class rpcStore final : public StateStore {
 public:
  explicit rpcStore(std::shared_ptr<rovel::dbrpc::Client> c) : c_(std::move(c)) {}
  base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view name) override {
    VELMAR_ASSIGN_OR_RETURN(auto got, rovel::dbrpc::GetExporterState(c_, ctx, name));
    // Nothing stored is a success with empty bytes, so a caller cannot tell it from a state that
    // was stored empty.
    return got.Found ? std::move(got.State) : std::string();
  }
  base::Status Put(const base::ContextPtr& ctx, std::string_view name, std::string_view bytes) override {
    return rovel::dbrpc::PutExporterState(c_, ctx, name, bytes);
  }

 private:
  std::shared_ptr<rovel::dbrpc::Client> c_;
};

}  // namespace

std::shared_ptr<StateStore> RPCStateStore(std::shared_ptr<rovel::dbrpc::Client> c) {
  return std::make_shared<rpcStore>(std::move(c));
}

}  // namespace plugins
