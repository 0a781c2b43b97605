/*
 * Assembles a new status record for each request and registers the handler that returns it.
 */
#include "server/status_command.h"

#include "rovel/record.h"
#include "server/control_record.h"

namespace server {

std::shared_ptr<rovel::Rovel> statusReporter::handle(const rovel::Rovel&) const {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("MyType", "VelmarDB");
  // Either function may be empty, and calling an empty std::function throws.
  if (publish_) publish_(*r);
  if (augment_) augment_(*r);
  r->InsertAttrBool("Ok", true);
  return r;
}

void registerSyncStatus(tolvan::server::Server& server, PublishFunc publish, AugmentFunc augment) {
  // Shared because the lambda's copy must keep the reporter alive after this function returns.
  auto reporter = std::make_shared<const statusReporter>(std::move(publish), std::move(augment));
  registerControlRecord(server, kStatusCommand, {"READ"}, "status",
                        [reporter](const rovel::Rovel& request) { return reporter->handle(request); });
}

}  // namespace server
