// The client of KeyRead (rovel/dbrpc/key_read.h): the records under a few
// keys and the head cursor read after them, in one round trip.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/client/client.h"

namespace rovel::dbrpc {

struct KeyReadReply {
  // The table's head cursor, read after the records.
  std::string Head;
  // One per key asked, in order; nullopt where no record is stored.
  std::vector<std::optional<std::string>> Texts;
};

// The server's answer; none when the server does not know the request (it
// answers bad request, as servers before it do). At most kMaxKeyReadKeys keys.
base::Result<std::optional<KeyReadReply>> KeyReadOf(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                    std::string_view table, const std::vector<std::string>& keys);

// KeyReadOf in two halves, so that another request can follow it before its
// reply is read: the request sent without waiting, then its reply read (the
// caller's to take once; a call never taken is cancelled by the caller).
base::Result<StreamCall> SendKeyRead(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                     std::string_view table, const std::vector<std::string>& keys);
base::Result<std::optional<KeyReadReply>> KeyReadReplyOf(const std::shared_ptr<Client>& c,
                                                         const base::ContextPtr& ctx, const StreamCall& call,
                                                         size_t keys);

}  // namespace rovel::dbrpc
