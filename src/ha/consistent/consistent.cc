#include "ha/consistent/consistent.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "rovel/record.h"

namespace consistent {

Batch NewBatch() { return Batch{}; }

namespace {

Batch& add(Batch& b, OpKind kind, std::string table, std::string key, std::string name, std::string value,
           std::string wire = {}) {
  b.Ops.push_back(Op{.Kind = kind,
                     .Table = std::move(table),
                     .Key = std::move(key),
                     .Name = std::move(name),
                     .Value = std::move(value),
                     .Wire = std::move(wire)});
  return b;
}

}  // namespace

Batch& Batch::NewRovel(std::string key, std::string text) { return add(*this, OpNewRovel, {}, std::move(key), {}, std::move(text)); }
Batch& Batch::DestroyRovel(std::string key) { return add(*this, OpDestroyRovel, {}, std::move(key), {}, {}); }
Batch& Batch::SetAttribute(std::string key, std::string name, std::string expr) {
  return add(*this, OpSetAttribute, {}, std::move(key), std::move(name), std::move(expr));
}
Batch& Batch::DeleteAttribute(std::string key, std::string name) {
  return add(*this, OpDeleteAttribute, {}, std::move(key), std::move(name), {});
}
Batch& Batch::NewRovelIn(std::string table, std::string key, std::string text) {
  return add(*this, OpNewRovel, std::move(table), std::move(key), {}, std::move(text));
}
Batch& Batch::NewRovelWireIn(std::string table, std::string key, std::string text, std::string wire) {
  return add(*this, OpNewRovel, std::move(table), std::move(key), {}, std::move(text), std::move(wire));
}
Batch& Batch::DestroyRovelIn(std::string table, std::string key) {
  return add(*this, OpDestroyRovel, std::move(table), std::move(key), {}, {});
}
Batch& Batch::SetAttributeIn(std::string table, std::string key, std::string name, std::string expr) {
  return add(*this, OpSetAttribute, std::move(table), std::move(key), std::move(name), std::move(expr));
}
Batch& Batch::DeleteAttributeIn(std::string table, std::string key, std::string name) {
  return add(*this, OpDeleteAttribute, std::move(table), std::move(key), std::move(name), {});
}

base::Result<Batch> DecodeBatch(std::string_view) { return Batch{}; }
base::Result<std::shared_ptr<rovel::Rovel>> Op::ad() const { return rovel::Rovel::New(); }

std::shared_ptr<rovel::Rovel> BuildRegisterRequest(const std::string& id, const std::string& addr) {
  auto req = rovel::Rovel::New();
  req->InsertAttrString("ControlOp", "register");
  req->InsertAttrString("PeerID", id);
  req->InsertAttrString("PeerAddress", addr);
  return req;
}

base::Status ControlClient::Register(const base::ContextPtr& ctx, const std::string& id, const std::string& addr) const {
  return doWithRedirect(ctx, *BuildRegisterRequest(id, addr));
}

base::Result<std::string> Batch::Encode() const {
  // Ordered, so that the members keep the order the receiver documents.
  nlohmann::ordered_json ops = nlohmann::ordered_json::array();
  for (const Op& op : Ops) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["k"] = op.Kind;
    if (!op.Table.empty()) o["t"] = op.Table;
    o["key"] = op.Key;
    if (!op.Name.empty()) o["n"] = op.Name;
    if (!op.Value.empty()) o["v"] = op.Value;
    if (!op.Wire.empty()) o["w"] = base::Base64Encode(op.Wire);
    ops.push_back(std::move(o));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["ops"] = std::move(ops);
  try {
    // Bytes that are not UTF-8 become U+FFFD rather than failing the batch.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(base::Error::New(std::string("consistent: encoding batch: ") + e.what()));
  }
}

base::Result<std::shared_ptr<rovel::Rovel>> BuildApplyRequest(const Batch& b) {
  VELMAR_ASSIGN_OR_RETURN(std::string text, b.Encode());
  auto req = rovel::Rovel::New();
  req->InsertAttrString("ControlOp", "apply");
  req->InsertAttrString("Batch", std::move(text));
  return req;
}

base::Status ControlClient::doWithRedirect(const base::ContextPtr& ctx, const rovel::Rovel& request) const {
  if (!Exchange) return std::unexpected(base::Error::New("consistent: no exchange function"));
  std::string addr = Addr;
  for (int redirects = 0;; redirects++) {
    VELMAR_ASSIGN_OR_RETURN(std::shared_ptr<rovel::Rovel> reply, Exchange(ctx, addr, request));
    if (!reply) return std::unexpected(base::Error::New("consistent: empty reply"));
    if (reply->EvaluateAttrBool("Result").value_or(false)) return {};
    if (reply->EvaluateAttrBool("Redirect").value_or(false)) {
      std::string leader = reply->EvaluateAttrString("LeaderAddress").value_or("");
      // A node that names itself would send us round in a circle.
      if (leader.empty() || leader == addr)
        return std::unexpected(base::Error::New("consistent: redirected but no leader address available"));
      if (redirects >= MaxRedirects) return std::unexpected(base::Error::New("consistent: too many leader redirects"));
      addr = std::move(leader);
      continue;
    }
    return std::unexpected(base::Error::New("consistent: " + reply->EvaluateAttrString("ErrorString").value_or("")));
  }
}

base::Status ControlClient::Apply(const base::ContextPtr& ctx, const Batch& b) const {
  VELMAR_ASSIGN_OR_RETURN(std::shared_ptr<rovel::Rovel> req, BuildApplyRequest(b));
  return doWithRedirect(ctx, *req);
}

}  // namespace consistent
