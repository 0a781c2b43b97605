// The status command (74005) asked by a test: the record the server describes
// itself with, requested with an empty record as alice, whom a test server
// serves unauthenticated.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "rovel/record.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace velmardb_home {

inline base::Result<std::shared_ptr<rovel::Rovel>> AskStatus(const std::string& addr) {
  const base::ContextPtr ctx = base::Context::Background();
  auto nc = tolvan::stream::Dial(ctx, addr, std::chrono::seconds(5));
  if (!nc) return std::unexpected(nc.error());
  tolvan::stream::Stream st(std::shared_ptr<tolvan::stream::NetConn>(std::move(*nc)));
  tolvan::security::SecurityConfig cc;
  cc.AuthMethods = {"CLAIMTOBE"};
  cc.User = "alice";
  cc.Command = 74005;
  cc.Authentication = "OPTIONAL";
  tolvan::security::Authenticator auth(cc, &st);
  if (auto neg = auth.ClientHandshake(ctx); !neg) return std::unexpected(neg.error());
  auto request = tolvan::message::Message::NewMessageForStream(&st);
  if (auto put = tolvan::message::PutRovel(request, ctx, *rovel::Rovel::New()); !put) {
    return std::unexpected(put.error());
  }
  if (auto fin = request.FinishMessage(ctx); !fin) return std::unexpected(fin.error());
  auto reply = tolvan::message::Message::NewMessageFromStream(&st);
  return tolvan::message::GetRovel(reply, ctx);
}

}  // namespace velmardb_home
