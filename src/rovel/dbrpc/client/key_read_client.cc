#include "rovel/dbrpc/client/key_read_client.h"

#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/key_read.h"

namespace rovel::dbrpc {

base::Result<std::optional<KeyReadReply>> KeyReadOf(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                    std::string_view table, const std::vector<std::string>& keys) {
  if (keys.size() > kMaxKeyReadKeys) return std::unexpected(base::Error::New("dbrpc: too many keys for one KeyRead"));
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, op::KeyRead);
    putStr(f, table);
    putU32(f, static_cast<uint32_t>(keys.size()));
    for (const auto& k : keys) putStr(f, k);
    return f;
  }));
  reader b = rep.body();
  if (rep.status == kStatusBadRequest) return std::optional<KeyReadReply>();
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, b));
  KeyReadReply out;
  out.Head = b.str();
  const uint32_t n = b.u32();
  // A reply for other keys than those asked is no answer to this request.
  if (b.failed() || n != keys.size()) return std::unexpected(ErrShortFrame);
  out.Texts.reserve(n);
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t found = b.u8();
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

}  // namespace rovel::dbrpc
