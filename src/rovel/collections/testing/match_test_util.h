// Helpers the matchmaking tests share: records from text, match results as
// comparable rows, what the tree evaluator alone says, and wide records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/matchmaking.h"
#include "rovel/collections/query/scan.h"
#include "rovel/match.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections::matchtest {

inline std::shared_ptr<Rovel> Ad(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return Rovel::FromAST(r ? *r : nullptr);
}

inline ast::RovelPtr Tree(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return r ? *r : nullptr;
}

inline std::string NameOf(const std::shared_ptr<Rovel>& ad) {
  auto s = ad ? ad->EvaluateAttrString("Name") : std::nullopt;
  return s ? *s : "?";
}

// One match result as compared: the resource's name and its rank.
struct Row {
  std::string name;
  bool hasRank;
  double rank;
  bool operator==(const Row& o) const {
    if (name != o.name || hasRank != o.hasRank) return false;
    return (std::isnan(rank) && std::isnan(o.rank)) || rank == o.rank;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.name << (r.hasRank ? "@" + std::to_string(r.rank) : "@-");
}

inline std::vector<Row> Rows(const std::vector<RankedMatch>& ms) {
  std::vector<Row> out;
  for (const auto& m : ms) out.push_back({NameOf(m.Ad), m.HasRank, m.Rank});
  return out;
}

// What the tree evaluator alone says: every record of the store tested with
// the pair's own match, then ordered by rank (numbers high to low, NaN, then
// unranked; ties in store order).
inline std::vector<Row> Reference(const Collection& c, std::string_view job, std::int64_t limit,
                           bool redacted) {
  std::vector<Row> got;
  auto visit = [&](std::string, ast::RovelPtr tree) {
    auto ad = Rovel::FromAST(tree);
    auto j = Ad(job);
    MatchRovel mc(j, ad);
    if (mc.Match()) {
      auto [rank, has] = mc.EvaluateRankLeft();
      got.push_back({NameOf(ad), has, has ? rank : 0});
    }
    ad->SetTarget(nullptr);
    j->SetTarget(nullptr);
    return true;
  };
  (void)c.forEachAdAs(visit, redacted);
  auto cls = [](const Row& r) { return !r.hasRank ? 2 : std::isnan(r.rank) ? 1 : 0; };
  std::stable_sort(got.begin(), got.end(), [&](const Row& a, const Row& b) {
    if (cls(a) != cls(b)) return cls(a) < cls(b);
    return cls(a) == 0 && a.rank > b.rank;
  });
  if (limit > 0 && static_cast<std::size_t>(limit) < got.size()) got.resize(limit);
  return got;
}


// A record of more than 64 attributes: Pad0..Pad69 and the named ones.
inline std::string Wide(int i, std::string_view extra) {
  std::string t = "[ Name = \"w" + std::to_string(i) + "\"; ";
  for (int a = 0; a < 70; a++) t += "Pad" + std::to_string(a) + " = " + std::to_string(a) + "; ";
  t += extra;
  t += " ]";
  return t;
}

// The encoded records of a store, in scan order.
inline std::vector<std::string> Encoded(const Collection& c) {
  std::vector<std::string> out;
  ScanTasks g = gatherTasksPruned(c, ScanPlan{});
  TaskWalker walker(c, ScanPlan{}, c.reverseScan());
  for (const scanTask& t : g.tasks) {
    (void)walker.walk(t, [&](std::string_view, std::string_view rec) {
      out.emplace_back(rec);
      return true;
    });
  }
  return out;
}

inline std::vector<std::string> AttrNames(const std::shared_ptr<Rovel>& r) {
  std::vector<std::string> out;
  for (const auto& a : r->AST()->Attributes) out.push_back(a->Name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace rovel::collections::matchtest
