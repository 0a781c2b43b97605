#include "ha/consistent/control.h"

#include <fmt/core.h>

#include "base/format.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/record.h"

namespace consistent {
namespace {

using RovelPtr = std::shared_ptr<rovel::Rovel>;

// A missing attribute, or one that is not a string, reads as "".
std::string text(const rovel::Rovel& r, std::string_view name) { return r.EvaluateAttrString(name).value_or(""); }

RovelPtr success() {
  auto reply = rovel::Rovel::New();
  reply->InsertAttrBool("Result", true);
  return reply;
}

RovelPtr failure(std::string why) {
  auto reply = rovel::Rovel::New();
  reply->InsertAttrBool("Result", false);
  reply->InsertAttrString("ErrorString", std::move(why));
  return reply;
}

RovelPtr redirect(const ControlTarget& target) {
  auto [addr, id] = target.Leader();
  auto reply = rovel::Rovel::New();
  reply->InsertAttrBool("Result", false);
  reply->InsertAttrBool("Redirect", true);
  reply->InsertAttrString("LeaderAddress", std::move(addr));
  reply->InsertAttrString("LeaderID", std::move(id));
  return reply;
}

// The reply to the outcome of a change: a follower redirects to the leader.
RovelPtr outcome(const ControlTarget& target, const base::Status& st) {
  if (st) return success();
  if (base::Is(st.error(), ErrNotLeader)) return redirect(target);
  return failure(st.error().message());
}

// The database protocol's operation of the same kind, for its refusal text.
std::optional<rovel::dbrpc::op> protocolOp(OpKind k) {
  switch (k) {
    case OpNewRovel: return rovel::dbrpc::op::NewRovel;
    case OpDestroyRovel: return rovel::dbrpc::op::DestroyRovel;
    case OpSetAttribute: return rovel::dbrpc::op::SetAttribute;
    case OpDeleteAttribute: return rovel::dbrpc::op::DeleteAttribute;
  }
  return std::nullopt;
}

// Why the batch may not be proposed at all, or "" when it may: every check
// runs before anything is proposed, so a refused batch changes nothing.
std::string refusal(const ControlTarget& target, const Batch& b, const TableGate& gate) {
  for (const Op& op : b.Ops) {
    if (!op.Wire.empty()) {
      return fmt::format(
          "op on key {} carries a wire record; a DBControl batch carries ads as old-Rovel text only; batch not "
          "applied",
          base::Quote(op.Key));
    }
  }
  for (const Op& op : b.Ops) {
    // Applying stops at an unknown kind after the tables before it are
    // written; refusing here keeps the batch whole.
    auto o = protocolOp(op.Kind);
    if (!o) {
      return fmt::format("op on key {} has unknown kind {}; batch not applied", base::Quote(op.Key),
                         static_cast<unsigned>(op.Kind));
    }
    // System keys belong to the daemon; clients of the database protocol may
    // not write them either.
    if (auto why = rovel::dbrpc::systemKeyRefusal(*o, op.Key); !why.empty()) return why + "; batch not applied";
  }
  if (gate) {
    std::string fallback;
    for (const Op& op : b.Ops) {
      const std::string* table = &op.Table;
      if (table->empty()) {
        if (fallback.empty()) fallback = target.DefaultTable();
        table = &fallback;
      }
      if (!gate(*table)) {
        return fmt::format(
            "read-only table {}: it has an owner (a writer inside the daemon, or the identities "
            "VELMARDB_TABLE_<NAME>_OWNER names) and this client may not modify it; batch not applied",
            base::Quote(*table));
      }
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<rovel::Rovel> HandleControlAs(ControlTarget& target, const rovel::Rovel& request,
                                              const TableGate& gate) {
  const std::string op = text(request, "ControlOp");
  if (op == "leader") {
    auto [addr, id] = target.Leader();
    auto reply = rovel::Rovel::New();
    reply->InsertAttrBool("Result", !addr.empty());
    reply->InsertAttrString("LeaderAddress", std::move(addr));
    reply->InsertAttrString("LeaderID", std::move(id));
    return reply;
  }
  if (op == "register") {
    const std::string id = text(request, "PeerID");
    const std::string addr = text(request, "PeerAddress");
    if (id.empty() || addr.empty()) return failure("register requires PeerID and PeerAddress");
    return outcome(target, target.RegisterPeer(id, addr));
  }
  if (op == "apply") {
    auto b = DecodeBatch(text(request, "Batch"));
    if (!b) return failure(b.error().message());
    if (std::string why = refusal(target, *b, gate); !why.empty()) return failure(std::move(why));
    return outcome(target, target.Apply(*b));
  }
  return failure("unknown ControlOp: " + op);
}

}  // namespace consistent
