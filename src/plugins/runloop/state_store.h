// Where an exporter's resume state lives: the server's catalog, through the
// database protocol (GetExporterState, PutExporterState). Sessions take the
// interface so that tests can keep states in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace rovel::dbrpc {
class Client;
}

namespace plugins {

class StateStore {
 public:
  virtual ~StateStore() = default;
  // The stored bytes; empty when none are stored.
  [[nodiscard]] virtual base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view name) = 0;
  [[nodiscard]] virtual base::Status Put(const base::ContextPtr& ctx, std::string_view name,
                                         std::string_view bytes) = 0;
};

[[nodiscard]] std::shared_ptr<StateStore> RPCStateStore(std::shared_ptr<rovel::dbrpc::Client> c);

}  // namespace plugins
