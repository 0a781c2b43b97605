// The client of KeyProof: the server's key proof of one table and key
// attribute (key_proof.h), as the caller's own watch would have built it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/key_proof.h"

namespace rovel::dbrpc {

// The server's answer; none when the server does not know the request (it
// answers bad request, as servers before it do), so that the caller follows
// the watch itself.
base::Result<std::optional<keyProofReply>> KeyProofOf(const std::shared_ptr<Client>& c,
                                                       const base::ContextPtr& ctx, std::string_view table,
                                                       std::string_view keyAttr);

// KeyProofOf in two halves, so that the request can travel beside others: the
// request sent without waiting, then its reply read (the caller's to take
// once; a call never taken is cancelled by the caller). The caller makes a
// call that waits right after sending, which reads this reply too.
base::Result<StreamCall> SendKeyProof(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                      std::string_view table, std::string_view keyAttr);
base::Result<std::optional<keyProofReply>> KeyProofReplyOf(const std::shared_ptr<Client>& c,
                                                           const base::ContextPtr& ctx, const StreamCall& call);

}  // namespace rovel::dbrpc
