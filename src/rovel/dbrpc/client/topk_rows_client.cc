/*
 * Sends one streaming request for the top k rows of each group in a table and gathers the reply
 * frames into a list of groups with their values and rows. TopKRowsPerGroupTable builds the
 * request and takes frames until the stream closes; readTopKRowsFrame appends each frame's entries
 * to that one list, so the frames must be read in order. When wire names are wanted, a single
 * decoder serves the whole stream. An error drops the groups gathered so far.
 */
#include "rovel/db/agg_types.h"
#include "rovel/dbrpc/client/topk_client.h"
#include "rovel/dbrpc/reads/topk_rows.h"
#include "rovel/dbrpc/value_batch.h"
#include "rovel/dbrpc/wire_names.h"

namespace rovel::dbrpc {

// The entries come first and, when dec is set, the names follow them. A failure can leave groups
// partly extended, so the caller must then drop the list.
base::Status readTopKRowsFrame(reader r, WireNameDec* dec, std::vector<TopKWireGroup>& groups) {
  const uint32_t n = r.u32();
  if (r.failed()) return std::unexpected(ErrShortFrame);
  // A row waiting for the names. The group is an index, not a pointer, because the groups vector
  // moves its elements as it grows; bytes still points into the frame.
  struct heldRow {
    size_t group;
    std::string_view bytes;
  };
  std::vector<heldRow> rows;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t tag = r.u8();
    if (r.failed()) return std::unexpected(ErrShortFrame);
    if (tag == kTopKGroupEntry) {
      const uint32_t nv = r.u32();
      if (r.failed() || nv > static_cast<uint32_t>(kTopKRowsMaxNames)) return std::unexpected(ErrShortFrame);
      TopKWireGroup g;
      for (uint32_t j = 0; j < nv; ++j) {
        ExcValue v = readExcValue(r);
        if (!v.Ok) return std::unexpected(ErrShortFrame);
        g.Values.push_back(v.NonScalar ? db::ParseGroupValue(v.Value.StringView()) : std::move(v.Value));
      }
      groups.push_back(std::move(g));
    } else if (tag == kTopKRowEntry) {
      std::string_view bytes = r.strView();
      // The list also holds the groups of earlier frames, so a frame may open with rows of the
      // last group before it. Only a row ahead of the stream's first group is refused.
      if (r.failed() || groups.empty()) return std::unexpected(ErrShortFrame);
      if (dec)
        rows.push_back({groups.size() - 1, bytes});
      else
        groups.back().Rows.emplace_back(bytes);
    } else {
      return std::unexpected(ErrShortFrame);
    }
  }
  if (!dec) return {};
  // The reader now stands just past the n entries, where the names begin; the held rows cannot be
  // decoded before this.
  if (auto st = dec->readNames(r); !st) return st;
  for (const auto& h : rows) {
    auto row = dec->row(h.bytes);
    if (!row) return std::unexpected(row.error());
    groups[h.group].Rows.emplace_back(*row);
  }
  return {};
}

base::Result<std::vector<TopKWireGroup>> TopKRowsPerGroupTable(const std::shared_ptr<Client>& c,
                                                               const base::ContextPtr& ctx, std::string_view table,
                                                               std::string_view constraint,
                                                               const std::vector<GroupCol>& groups,
                                                               const std::vector<TopKOrderTerm>& order, int32_t k,
                                                               const std::vector<std::string>& attrs) {
  if (c->Supports("topkrows") == Support::No) return std::unexpected(ErrNoTopKRows);
  std::optional<WireNameDec> dec;
  if (wireNamesWanted(*c)) dec.emplace(wireNameSeed(attrs));
  const bool names = dec.has_value();
  auto call = c->callStream(ctx, [&](uint64_t id) {
    std::string f = req(id, op::TopKRows);
    putStr(f, table);
    putStr(f, constraint);
    putU8(f, 0);
    putI32(f, static_cast<int32_t>(groups.size()));
    for (const auto& g : groups) putStr(f, g.Attr);
    putI32(f, static_cast<int32_t>(order.size()));
    for (const auto& t : order) {
      putStr(f, t.Attr);
      putU8(f, t.Desc ? 1 : 0);
    }
    putI32(f, k);
    putI32(f, static_cast<int32_t>(attrs.size()));
    for (const auto& a : attrs) putStr(f, a);
    // Sent only when there is a decoder, because readTopKRowsFrame expects names in a frame
    // exactly when it is given one.
    if (names) putU8(f, 2);
    return f;
  }, true);
  if (!call) return std::unexpected(call.error());
  std::vector<TopKWireGroup> out;
  std::string frame;
  for (;;) {
    const auto got = call->entry->take(ctx, frame);
    if (got == pending::Got::Done) {
      c->abandon(call->entry);
      return std::unexpected(*ctx->Err());
    }
    if (got == pending::Got::Closed) {
      // A closed queue alone does not mean success: streamEnd tells a complete stream from a
      // broken one, and only a complete one returns its groups.
      if (auto st = c->streamEnd(call->entry); !st) return std::unexpected(st.error());
      return out;
    }
    auto head = respHeader(frame);
    if (!head) {
      c->abandon(call->entry);
      return std::unexpected(head.error());
    }
    if (head->status != kStatusItem) {
      c->abandon(call->entry);
      return std::unexpected(statusErr(head->status, head->body));
    }
    if (auto st = readTopKRowsFrame(head->body, dec ? &*dec : nullptr, out); !st) {
      c->abandon(call->entry);
      return std::unexpected(st.error());
    }
  }
}

}  // namespace rovel::dbrpc
