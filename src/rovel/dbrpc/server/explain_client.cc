/*
 * Asks a server how it would answer a constraint or a match, and decodes the JSON text it sends
 * back. Each call builds its frame around the id that the client passes to the callback, callText
 * yields the reply's text or the server's refusal, and a decoder copies the members into the
 * result struct. Decoding reports bad input by throwing, and decode turns those JSON exceptions
 * into error values.
 */
#include "rovel/dbrpc/server/explain_client.h"

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>

namespace rovel::dbrpc {
namespace {

using json = nlohmann::json;

// An object's members by lower-cased key; of keys equal but for case the
// last one counts.
class fields {
 public:
  // Only pointers to the members are kept, so j has to outlive this object.
  explicit fields(const json& j) {
    if (!j.is_object())
      throw json::type_error::create(302, "type must be an object, but is " + std::string(j.type_name()), &j);
    // The library's default object iterates in byte order of its keys, so of "Plan" and "plan" the
    // lower-case one is stored last and wins, wherever it stood in the text.
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string k = it.key();
      // tolower is undefined for negative values other than EOF, and char may be signed, hence the
      // detour through unsigned char.
      for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      m_[std::move(k)] = &it.value();
    }
  }
  // Reads the member into out when present and not null.
  template <typename T>
  void get(const char* lowerKey, T& out) const {
    auto it = m_.find(lowerKey);
    // A missing or null member leaves out at its default, while a member of the wrong type makes
    // get_to throw.
    if (it != m_.end() && !it->second->is_null()) it->second->get_to(out);
  }
  const json* find(const char* lowerKey) const {
    auto it = m_.find(lowerKey);
    return it == m_.end() || it->second->is_null() ? nullptr : it->second;
  }

 private:
  std::map<std::string, const json*> m_;
};

// Appends one element to out for each entry of the named array and has fill set its members. A
// missing or null list adds nothing; a value that is not an array, or an entry that is not an
// object, throws.
template <typename T, typename F>
void list(const fields& f, const char* key, std::vector<T>& out, F fill) {
  const json* j = f.find(key);
  if (!j) return;
  if (!j->is_array()) throw json::type_error::create(302, std::string(key) + " is not a list", j);
  for (const auto& e : *j) fill(fields(e), out.emplace_back());
}

void probe(const fields& f, collections::ProbeExplain& p) {
  f.get("attr", p.Attr);
  f.get("op", p.Op);
  f.get("indexed", p.Indexed);
  f.get("kind", p.Kind);
  f.get("hasselectivity", p.HasSelectivity);
  f.get("selectivity", p.Selectivity);
  f.get("estcandidates", p.EstCandidates);
  f.get("coalesced", p.Coalesced);
}

template <typename T, typename F>
base::Result<T> decode(std::string_view text, F fill) {
  try {
    T out;
    // The parsed document is a temporary that lives to the end of this statement, which covers all
    // of fill and so every use of the pointers in fields.
    fill(fields(json::parse(text)), out);
    return out;
  } catch (const json::exception& e) {
    return std::unexpected(base::Error::New(std::string("dbrpc: explain reply: ") + e.what()));
  }
}

base::Result<std::string> callText(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                   const FrameFn& fn) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, fn));
  reader b = rep.body();
  // On any status but OK the same body is read for the error instead of a result.
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, b));
  // A cut reply leaves the text empty, which no decoder takes.
  return b.str();
}

}  // namespace

base::Result<collections::MatchExplain> decodeMatchExplain(std::string_view text) {
  return decode<collections::MatchExplain>(text, [](const fields& f, collections::MatchExplain& e) {
    f.get("hasrequirements", e.HasRequirements);
    f.get("slotpredicate", e.SlotPredicate);
    list(f, "probes", e.Probes, probe);
    f.get("indexusable", e.IndexUsable);
    f.get("plan", e.Plan);
    f.get("parallelism", e.Parallelism);
    f.get("shards", e.Shards);
    f.get("totalresources", e.TotalResources);
    list(f, "evalorder", e.EvalOrder, [](const fields& g, collections::ConjunctExplain& c) {
      g.get("text", c.Text);
      g.get("probed", c.Probed);
      g.get("indexed", c.Indexed);
      g.get("hasselectivity", c.HasSelectivity);
      g.get("truefrac", c.TrueFrac);
      g.get("resourceside", c.ResourceSide);
    });
  });
}

base::Result<QueryExplain> ExplainTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                        std::string_view table, std::string_view constraint) {
  VELMAR_ASSIGN_OR_RETURN(auto text, callText(c, ctx, [&](uint64_t id) {
    std::string f = req(id, op::Explain);
    putStr(f, table);
    putStr(f, constraint);
    return f;
  }));
  return decodeQueryExplain(text);
}

base::Result<collections::MatchExplain> MatchExplain(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                     std::string_view requestTable,
                                                     std::string_view requestConstraint,
                                                     std::string_view resourceTable,
                                                     std::string_view resourceConstraint) {
  VELMAR_ASSIGN_OR_RETURN(auto text, callText(c, ctx, [&](uint64_t id) {
    std::string f = req(id, op::MatchExplain);
    // The four strings must go out in the order InspectOps::matchExplain reads them.
    putStr(f, requestTable);
    putStr(f, requestConstraint);
    putStr(f, resourceTable);
    putStr(f, resourceConstraint);
    return f;
  }));
  return decodeMatchExplain(text);
}

}  // namespace rovel::dbrpc
