/*
 * Sends a table name with a list of keys and decodes the reply into a head cursor and one optional
 * text per key. KeyReadOf waits for the reply itself; SendKeyRead and KeyReadReplyOf do the same
 * in two steps, where the caller carries the number of keys from one to the other. The key limit
 * is checked before anything is sent.
 */
#include "rovel/dbrpc/client/key_read_client.h"

#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/key_read.h"

namespace rovel::dbrpc {

namespace {

// The returned function holds a view of the table and a reference to the keys, not copies, so it
// may run only while the caller's arguments are alive. Keys go out in the given order with
// duplicates kept, because the reply is matched to them by position alone.
FrameFn keyReadFrame(std::string_view table, const std::vector<std::string>& keys) {
  return [table, &keys](uint64_t id) {
    std::string f = req(id, op::KeyRead);
    putStr(f, table);
    putU32(f, static_cast<uint32_t>(keys.size()));
    for (const auto& k : keys) putStr(f, k);
    return f;
  };
}

// Reads the head, the count, then one flag byte per key, followed by a text only when the flag is
// 1. For three keys with flags 1, 0, 1 the result holds a text, nullopt and a text, so Texts[i]
// belongs to keys[i].
base::Result<std::optional<KeyReadReply>> keyReadAnswer(int32_t status, reader b, size_t keys) {
  if (status == kStatusBadRequest) return std::optional<KeyReadReply>();
  if (status != kStatusOK) return std::unexpected(statusErr(status, b));
  KeyReadReply out;
  out.Head = b.str();
  const uint32_t n = b.u32();
  // A reply for other keys than those asked is no answer to this request.
  if (b.failed() || n != keys) return std::unexpected(ErrShortFrame);
  out.Texts.reserve(n);
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t found = b.u8();
    // Another flag value would leave it unclear whether a text follows, and the rest of the body
    // could not be read in step.
    if (found > 1) return std::unexpected(ErrShortFrame);
    if (found == 1) {
      out.Texts.emplace_back(b.str());
    } else {
      out.Texts.emplace_back(std::nullopt);
    }
    if (b.failed()) return std::unexpected(ErrShortFrame);
  }
  return std::optional(std::move(out));
}

base::Error tooManyKeys() { return base::Error::New("dbrpc: too many keys for one KeyRead"); }

}  // namespace

base::Result<std::optional<KeyReadReply>> KeyReadOf(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                    std::string_view table, const std::vector<std::string>& keys) {
  if (keys.size() > kMaxKeyReadKeys) return std::unexpected(tooManyKeys());
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, keyReadFrame(table, keys)));
  return keyReadAnswer(rep.status, rep.body(), keys.size());
}

base::Result<StreamCall> SendKeyRead(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                     std::string_view table, const std::vector<std::string>& keys) {
  if (keys.size() > kMaxKeyReadKeys) return std::unexpected(tooManyKeys());
  // Its caller waits for the reply right after sending what follows it.
  return c->sendSingle(ctx, keyReadFrame(table, keys), true);
}

// The keys argument must be the number sent with this call; a different number makes a good reply
// fail as a short frame.
base::Result<std::optional<KeyReadReply>> KeyReadReplyOf(const std::shared_ptr<Client>& c,
                                                         const base::ContextPtr& ctx, const StreamCall& call,
                                                         size_t keys) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->singleReply(ctx, call));
  return keyReadAnswer(rep.status, rep.body(), keys);
}

}  // namespace rovel::dbrpc
