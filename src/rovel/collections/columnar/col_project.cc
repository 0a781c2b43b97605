/*
 * Turns a list of wanted names into a lookup plan and decides whether a record holds what its
 * wanted attributes need for evaluation. The plan matches by id in id-keyed records and by name in
 * inline-named ones. The closure check splits a record into parallel key and node arrays in the
 * caller's scratch, then follows references out from the wanted entries. Whatever it cannot
 * resolve exactly yields false.
 */
#include "rovel/collections/columnar/col_project.h"

#include <algorithm>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

bool projPlan::wantsID(std::uint32_t id) const { return std::binary_search(ids.begin(), ids.end(), id); }

bool projPlan::wantsName(std::string_view name) const {
  if (names == nullptr) return false;
  const std::uint32_t h = wire::NameHash32(name);
  for (std::size_t i = 0; i < nameHashes.size(); i++) {
    // The hash is only a filter; a collision is settled by comparing the names. Index i ties
    // nameHashes to names, so both must keep the same order.
    if (nameHashes[i] == h && wire::FoldEqualBytes(name, (*names)[i])) return true;
  }
  return false;
}

std::optional<projPlan> newProjPlan(const wire::InternTable& table, const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  projPlan p;
  p.names = &names;
  p.nameHashes.reserve(names.size());
  for (const std::string& n : names) {
    if (auto [id, ok] = table.LookupID(n); ok) p.ids.push_back(id);
    p.nameHashes.push_back(wire::NameHash32(n));
  }
  // wantsID searches ids by bisection, and unique drops only adjacent equals, so the sort comes
  // first: 7, 3, 7 becomes 3, 7.
  std::sort(p.ids.begin(), p.ids.end());
  p.ids.erase(std::unique(p.ids.begin(), p.ids.end()), p.ids.end());
  return p;
}

bool adClosed(const wire::InternTable& table, std::string_view rec, const projPlan* plan, selfClosedScratch& s) {
  const wire::Ad ad(rec);
  const wire::Ad::Split sp = ad.SplitBody();
  if (!sp.ok) return false;
  const bool inlineKeys = sp.inlineKeys;
  s.ids.clear();
  s.names.clear();
  s.nodes.clear();
  bool mixed = false;
  bool walked;
  if (inlineKeys) {
    walked = ad.ForEachNameNode([&](std::string_view name, std::string_view node) {
      s.names.push_back(name);
      s.nodes.push_back(node);
      return true;
    });
  } else {
    walked = ad.ForEachRaw([&](std::uint32_t id, std::string name, std::string_view node) {
      if (!name.empty()) {
        // The flag makes the check fail whatever the walk returns after an early stop.
        mixed = true;
        return false;
      }
      s.ids.push_back(id);
      s.nodes.push_back(node);
      return true;
    });
  }
  if (!walked || mixed) return false;
  const std::size_t n = s.nodes.size();
  s.reach.assign(n, plan == nullptr);
  s.done.assign(n, false);
  if (plan != nullptr) {
    for (std::size_t i = 0; i < n; i++) s.reach[i] = inlineKeys ? plan->wantsNameBytes(s.names[i]) : plan->wantsID(s.ids[i]);
  }
  // A call that reads attributes it does not name (or a function id the
  // table cannot name) makes the references inexact.
  const auto wholeRecord = [&](std::uint32_t fn) {
    auto [name, ok] = table.Name(fn);
    if (!ok) return true;
    return wire::FoldEqualBytes(name, "eval") || wire::FoldEqualBytes(name, "textmatchall");
  };
  // Runs until a pass marks nothing new. If entry 2 is wanted and refers to entry 0, the first
  // pass marks 0 after its turn has gone by, and the second reads it. The loop ends because reach
  // only goes from false to true, and done keeps a node from being read twice.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < n; i++) {
      if (!s.reach[i] || s.done[i]) continue;
      s.done[i] = true;
      s.refs.IDs.clear();
      s.refs.Names.clear();
      s.refs.Sealed = false;
      if (!wire::AppendNodeRefsExact(s.nodes[i], inlineKeys, s.refs, wholeRecord)) return false;
      // A sealed value may open to an expression whose references no one
      // can see here.
      if (s.refs.Sealed) return false;
      if (inlineKeys) {
        if (!s.refs.IDs.empty()) return false;
        for (std::string_view ref : s.refs.Names) {
          bool found = false;
          // No break on a match, so duplicate entries of one name are all marked.
          for (std::size_t j = 0; j < n; j++) {
            if (!wire::FoldEqualBytes(s.names[j], ref)) continue;
            found = true;
            if (!s.reach[j]) {
              s.reach[j] = true;
              grew = true;
            }
          }
          // A reference with no entry here passes only if the plan wants it; without a plan it
          // fails the record.
          if (!found && (plan == nullptr || !plan->wantsNameBytes(ref))) return false;
        }
      } else {
        if (!s.refs.Names.empty()) return false;
        for (std::uint32_t ref : s.refs.IDs) {
          bool found = false;
          for (std::size_t j = 0; j < n; j++) {
            if (s.ids[j] != ref) continue;
            found = true;
            if (!s.reach[j]) {
              s.reach[j] = true;
              grew = true;
            }
          }
          if (!found && (plan == nullptr || !plan->wantsID(ref))) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace rovel::collections
