#include "server/status_command.h"

#include "rovel/record.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/stream.h"

namespace server {

std::shared_ptr<rovel::Rovel> statusReporter::handle(const rovel::Rovel&) const {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("MyType", "VelmarDB");
  if (publish_) publish_(*r);
  if (augment_) augment_(*r);
  r->InsertAttrBool("Ok", true);
  return r;
}

void registerSyncStatus(tolvan::server::Server& server, PublishFunc publish, AugmentFunc augment) {
  auto reporter = std::make_shared<const statusReporter>(std::move(publish), std::move(augment));
  server.Handle(
      kStatusCommand,
      [reporter](const base::ContextPtr& ctx, tolvan::server::Conn& conn) -> base::Status {
        namespace tm = tolvan::message;
        // A follow-on command carries its request in the message that named
        // it; the first command of a connection sends it in a message of its own.
        std::optional<tm::Message> own;
        tm::Message* in = conn.Message;
        if (in != nullptr) {
          auto atEnd = in->PeekEndOfMessage(ctx);
          if (!atEnd) return std::unexpected(atEnd.error());
          if (*atEnd) in = nullptr;
        }
        if (in == nullptr) in = &own.emplace(tm::Message::NewMessageFromStream(conn.Stream.get()));
        auto request = tm::GetRovel(*in, ctx);
        if (!request) return std::unexpected(base::Error::Wrap("status: reading request", request.error()));
        auto reply = reporter->handle(**request);
        auto out = tm::Message::NewMessageForStream(conn.Stream.get());
        if (auto st = tm::PutRovel(out, ctx, *reply); !st) {
          return std::unexpected(base::Error::Wrap("status: writing reply", st.error()));
        }
        if (auto st = out.FinishMessage(ctx); !st) {
          return std::unexpected(base::Error::Wrap("status: finishing reply", st.error()));
        }
        return {};
      },
      {"READ"});
}

}  // namespace server
