/*
 * Serves and calls control commands that carry rovel records over a tolvan connection. On the
 * server side the register functions form a chain: each adapts its handler to the next wider
 * signature, and registerConnControlRecords at the end installs the callback that reads the
 * request, runs the handler and writes the replies. On the client side askControl dials, completes
 * the handshake and exchanges one request for one reply.
 */
#include "server/control_record.h"

#include <optional>

#include "base/log.h"
#include "rovel/record.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace server {

namespace tm = tolvan::message;

// A refusal quotes what it could not read; a request may be megabytes long.
constexpr std::size_t kMaxRefusalText = 2048;

void registerControlRecord(tolvan::server::Server& server, std::int64_t command, std::vector<std::string> perms,
                           std::string what, ControlHandler handle) {
  // Wraps the single reply in a vector of one, so the sending code at the end of the chain treats
  // one and many alike.
  registerControlRecords(server, command, std::move(perms), std::move(what),
                         [handle = std::move(handle)](const rovel::Rovel& request) {
                           return std::vector<std::shared_ptr<rovel::Rovel>>{handle(request)};
                         });
}

void registerControlRecords(tolvan::server::Server& server, std::int64_t command, std::vector<std::string> perms,
                            std::string what, ControlRecordsHandler handle) {
  registerPeerControlRecords(server, command, std::move(perms), std::move(what),
                             [handle = std::move(handle)](const rovel::Rovel& request, const std::string&) {
                               return handle(request);
                             });
}

void registerPeerControlRecords(tolvan::server::Server& server, std::int64_t command, std::vector<std::string> perms,
                                std::string what, PeerRecordsHandler handle) {
  registerConnControlRecords(server, command, std::move(perms), std::move(what),
                             [handle = std::move(handle)](const rovel::Rovel& request, tolvan::server::Conn& conn) {
                               // The peer is read from the connection that carries the request, so
                               // one handler can serve many users.
                               return handle(request, conn.AuthorizationUser());
                             });
}

void registerConnControlRecords(tolvan::server::Server& server, std::int64_t command, std::vector<std::string> perms,
                                std::string what, ConnRecordsHandler handle) {
  server.Handle(
      command,
      [what = std::move(what), handle = std::move(handle)](const base::ContextPtr& ctx,
                                                          tolvan::server::Conn& conn) -> base::Status {
        // A follow-on command carries its request in the message that named
        // it; the first command of a connection sends it in a message of its own.
        std::optional<tm::Message> own;
        // in points either at the connection's message or at own, which is declared outside the
        // branches so that it outlives the reads below.
        tm::Message* in = conn.Message;
        if (in != nullptr) {
          auto atEnd = in->PeekEndOfMessage(ctx);
          if (!atEnd) return std::unexpected(atEnd.error());
          // A message already read to its end holds no request, so the code falls back to a new
          // message on the stream.
          if (*atEnd) in = nullptr;
        }
        if (in == nullptr) in = &own.emplace(tm::Message::NewMessageFromStream(conn.Stream.get()));
        auto request = tm::GetRovel(*in, ctx);
        if (!request) {
          // The peer waits for an answer: it gets the refusal, and the log says
          // what was refused, before the connection ends.
          auto err = base::Error::Wrap(what + ": reading request", request.error());
          std::string text = err.message();
          // The cut leaves at most 2048 bytes plus three dots, 2051 in all. The log and the peer
          // get this text; the error returned below keeps its full length.
          if (text.size() > kMaxRefusalText) text = text.substr(0, kMaxRefusalText) + "...";
          base::LogWarn("control request refused: it could not be read",
                        {{"command", std::to_string(conn.Command)}, {"peer", conn.RemoteAddr}, {"err", text}});
          auto refusal = rovel::Rovel::New();
          refusal->InsertAttrBool("Ok", false);
          refusal->InsertAttrString("Error", text);
          auto out = tm::Message::NewMessageForStream(conn.Stream.get());
          // Sending the refusal is best effort: the read error is returned whether or not the peer
          // could be told.
          if (tm::PutRovel(out, ctx, *refusal)) (void)out.FinishMessage(ctx);
          return std::unexpected(err);
        }
        // handle has returned its whole vector before the first record is sent. An empty vector
        // sends nothing and still succeeds. Each pointer in it must be non-null, because it is
        // dereferenced.
        for (const auto& reply : handle(**request, conn)) {
          auto out = tm::Message::NewMessageForStream(conn.Stream.get());
          // A failure stops the loop: records already finished stay sent and the later ones are
          // dropped.
          if (auto st = tm::PutRovel(out, ctx, *reply); !st) {
            return std::unexpected(base::Error::Wrap(what + ": writing reply", st.error()));
          }
          if (auto st = out.FinishMessage(ctx); !st) {
            return std::unexpected(base::Error::Wrap(what + ": finishing reply", st.error()));
          }
        }
        return {};
      },
      std::move(perms));
}

base::Result<std::shared_ptr<rovel::Rovel>> askControl(const base::ContextPtr& ctx, const std::string& addr,
                                                       std::int64_t command,
                                                       const tolvan::security::SecurityConfig& security,
                                                       const rovel::Rovel& request,
                                                       std::chrono::nanoseconds dialTimeout) {
  // The cast truncates to whole milliseconds: 1999us becomes 1ms, and a positive value below 1ms
  // becomes 0.
  auto nc = tolvan::stream::Dial(ctx, addr, std::chrono::duration_cast<std::chrono::milliseconds>(dialTimeout));
  if (!nc) return std::unexpected(nc.error());
  // The authenticator and both messages are built on the address of st, so it is declared before
  // them and destroyed after them.
  tolvan::stream::Stream st(std::shared_ptr<tolvan::stream::NetConn>(std::move(*nc)));
  // The caller's config is const, so the command is set on a copy.
  tolvan::security::SecurityConfig cc = security;
  cc.Command = command;
  tolvan::security::Authenticator a(cc, &st);
  auto neg = a.ClientHandshake(ctx);
  if (!neg) return std::unexpected(neg.error());
  auto out = tm::Message::NewMessageForStream(&st);
  VELMAR_TRY(tm::PutRovel(out, ctx, request));
  // The request is finished before the reply is awaited, since the server answers after it has
  // read the record.
  VELMAR_TRY(out.FinishMessage(ctx));
  auto in = tm::Message::NewMessageFromStream(&st);
  // Reads one record; from a command that sends several, the caller gets the first.
  return tm::GetRovel(in, ctx);
}

}  // namespace server
