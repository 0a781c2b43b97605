// The status command: a client asks the database for its status directly,
// without a collector, and gets the record the collector receives, built
// fresh for the request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "server/status_record.h"

namespace tolvan::server {
class Server;
}

namespace server {

inline constexpr std::int64_t kStatusCommand = 74005;

// Adds the daemon framework's generic attributes to a record.
using PublishFunc = std::function<void(rovel::Rovel&)>;

// Builds status replies; holds no mutable state, so any number of requests
// may be answered at once.
class statusReporter {
 public:
  statusReporter(PublishFunc publish, AugmentFunc augment)
      : publish_(std::move(publish)), augment_(std::move(augment)) {}

  // MyType first, the generic attributes, the database part, Ok last. The
  // request's content is not read.
  [[nodiscard]] std::shared_ptr<rovel::Rovel> handle(const rovel::Rovel& request) const;

 private:
  PublishFunc publish_;   // may be empty
  AugmentFunc augment_;   // may be empty
};

// Answers the status command on server at the READ level: one record read,
// the status record written back as one message.
void registerSyncStatus(tolvan::server::Server& server, PublishFunc publish, AugmentFunc augment);

}  // namespace server
