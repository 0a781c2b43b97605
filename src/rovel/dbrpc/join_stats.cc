/*
 * Turns a join run's statistics into a status-5 reply frame and back, with one JSON object as the
 * body. The writer names every field it sends, and the reader looks the same names up one by one,
 * so a name changed on one side silently reads as a default on the other. Exceptions from the JSON
 * library stop here and come out as nullopt. The run's error crosses as text and lands in
 * JoinStatsRead::Err, not in the statistics.
 */
#include "rovel/dbrpc/join_stats.h"

#include <nlohmann/json.hpp>

namespace rovel::dbrpc {

namespace {

using nlohmann::json;

// An absent or null key leaves out at the value it had, which lets the two ends differ in the
// fields they know. A value of the wrong type throws, and readJoinStats catches it.
template <typename T>
void get(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

std::optional<std::string> joinStatsTrailer(uint64_t id, const db::JoinStats& s) {
  std::string text;
  try {
    json j = {{"HashRows", s.HashRows},
              {"HashBytes", s.HashBytes},
              {"OuterDrivenBatches", s.OuterDrivenBatches},
              {"ScanRows", s.ScanRows},
              {"BandWindows", s.BandWindows},
              {"BandCandidates", s.BandCandidates},
              {"Pairs", s.Pairs},
              {"Rows", s.Rows},
              {"Groups", s.Groups},
              {"ProbeAttr", s.ProbeAttr},
              {"ProbeKeys", s.ProbeKeys},
              {"ProbeWhy", s.ProbeWhy},
              {"BuildSideSwapped", s.BuildSideSwapped},
              {"BuildSideWhy", s.BuildSideWhy},
              {"BuildSideCost", s.BuildSideCost},
              {"BuildSideSwapCost", s.BuildSideSwapCost},
              {"ChainFromAlias", s.ChainFromAlias},
              {"ChainOrderWhy", s.ChainOrderWhy},
              {"ChainOrderCost", s.ChainOrderCost},
              {"ChainOrderAsWrittenCost", s.ChainOrderAsWrittenCost}};
    // Starts as an explicit array so that a run without probe steps sends [] and not null.
    json steps = json::array();
    for (const auto& p : s.ProbeSteps)
      steps.push_back({{"Alias", p.Alias},
                       {"Attr", p.Attr},
                       {"Keys", p.Keys},
                       {"EstRecords", p.EstRecords},
                       {"Why", p.Why},
                       {"Tuple", p.Tuple},
                       {"TupleComposite", p.TupleComposite},
                       {"TupleWhy", p.TupleWhy}});
    j["ProbeSteps"] = std::move(steps);
    // Without an error the key is left out, and the reader's Err stays an empty string.
    if (s.Err) j["Err"] = s.Err->message();
    // Texts that are not UTF-8 are replaced rather than failing the trailer.
    text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The frame is begun after encoding has succeeded, so a failure leaves no half-written trailer.
  std::string f = resp(id, kStatusJoinStats);
  putStr(f, text);
  return f;
}

std::optional<JoinStatsRead> readJoinStats(reader& r) {
  std::string_view text = r.strView();
  if (r.failed()) return std::nullopt;
  JoinStatsRead out;
  try {
    json j = json::parse(text);
    // Text such as [] or 5 is valid JSON; without this check [] would pass as statistics with
    // every field at its default.
    if (!j.is_object()) return std::nullopt;
    db::JoinStats& s = out.Stats;
    get(j, "HashRows", s.HashRows);
    get(j, "HashBytes", s.HashBytes);
    get(j, "OuterDrivenBatches", s.OuterDrivenBatches);
    get(j, "ScanRows", s.ScanRows);
    get(j, "BandWindows", s.BandWindows);
    get(j, "BandCandidates", s.BandCandidates);
    get(j, "Pairs", s.Pairs);
    get(j, "Rows", s.Rows);
    get(j, "Groups", s.Groups);
    get(j, "ProbeAttr", s.ProbeAttr);
    get(j, "ProbeKeys", s.ProbeKeys);
    get(j, "ProbeWhy", s.ProbeWhy);
    get(j, "BuildSideSwapped", s.BuildSideSwapped);
    get(j, "BuildSideWhy", s.BuildSideWhy);
    get(j, "BuildSideCost", s.BuildSideCost);
    get(j, "BuildSideSwapCost", s.BuildSideSwapCost);
    get(j, "ChainFromAlias", s.ChainFromAlias);
    get(j, "ChainOrderWhy", s.ChainOrderWhy);
    get(j, "ChainOrderCost", s.ChainOrderCost);
    get(j, "ChainOrderAsWrittenCost", s.ChainOrderAsWrittenCost);
    // A missing list, or a value that is not an array, reads as no steps, but one element that is
    // not an object refuses the whole trailer.
    if (auto it = j.find("ProbeSteps"); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) return std::nullopt;
        db::JoinProbeStat p;
        get(e, "Alias", p.Alias);
        get(e, "Attr", p.Attr);
        get(e, "Keys", p.Keys);
        get(e, "EstRecords", p.EstRecords);
        get(e, "Why", p.Why);
        get(e, "Tuple", p.Tuple);
        get(e, "TupleComposite", p.TupleComposite);
        get(e, "TupleWhy", p.TupleWhy);
        s.ProbeSteps.push_back(std::move(p));
      }
    }
    get(j, "Err", out.Err);
  } catch (const std::exception&) {
    // Fields read before the failure are thrown away with out, so a caller gets no partly filled
    // statistics.
    return std::nullopt;
  }
  return out;
}

}  // namespace rovel::dbrpc
