// A catalog in a temporary directory for the join tests, with helpers that
// fill tables, run a join and render its rows as comparable text.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/builtins/builtins_case.h"
#include "rovel/db/catalog.h"
#include "rovel/db/join/join.h"
#include "rovel/db/join/join_tuning.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::db {

inline ast::RovelPtr parseRec(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

// One record as "name=value,..." in its listing order.
inline std::string recordText(const Rovel& r) {
  std::string out;
  for (const auto& n : r.GetAttributes()) {
    if (!out.empty()) out += ',';
    out += n + "=" + r.EvaluateAttr(n).String();
  }
  return out;
}

// An output row as "alias{...} alias{...}".
inline std::string joinRowText(const Rovel& row) {
  std::string out;
  for (const auto& alias : row.GetAttributes()) {
    Value v = row.EvaluateAttr(alias);
    if (!out.empty()) out += ' ';
    out += alias + "{" + (v.rovel() ? recordText(*v.rovel()) : "?" + v.String()) + "}";
  }
  return out;
}

struct JoinCatalog : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    CatalogConfig c;
    c.Dir = dir.path();
    c.QueryPar = 1;  // one scan order, so that runs compare row by row
    auto opened = Catalog::OpenCatalogConfig(std::move(c));
    ASSERT_TRUE(opened) << opened.error().message();
    cat = std::move(*opened);
  }
  void TearDown() override {
    if (cat) {
      EXPECT_TRUE(cat->Close());
    }
  }

  void table(const std::string& name, const std::vector<std::string>& recs) {
    auto t = cat->CreateTable(name);
    ASSERT_TRUE(t) << t.error().message();
    for (size_t i = 0; i < recs.size(); ++i) {
      ASSERT_TRUE((*t)->Put(fmt::format("k{:05}", i), parseRec(recs[i])));
    }
  }
  void archive(const std::string& name, const std::vector<std::string>& recs) {
    auto t = cat->CreateArchiveTable(name, ArchiveConfig{});
    ASSERT_TRUE(t) << t.error().message();
    for (const auto& r : recs) ASSERT_TRUE((*t)->Append(parseRec(r)));
  }

  struct result {
    std::vector<std::string> rows;
    JoinEnd end;
    std::string err;  // set-up refusal
  };
  result run(const JoinSpec& spec, JoinLimits limits = {}, JoinStats* stats = nullptr,
             bool whole = false, int64_t stopAfter = -1) {
    result r;
    auto seq = whole ? joinWholeReads(*cat, spec, limits, stats) : joinTuned(*cat, spec, limits, stats, tuning);
    if (!seq) {
      r.err = seq.error().message();
      return r;
    }
    r.end = (*seq)([&](const RovelPtr& row) {
      r.rows.push_back(joinRowText(*row));
      return stopAfter < 0 || static_cast<int64_t>(r.rows.size()) < stopAfter;
    });
    return r;
  }

  base::TempDir dir;
  std::unique_ptr<Catalog> cat;
  joinTuning tuning;  // what run uses: planners and lanes on unless a test says otherwise
};

// Two keys equal as the join's key match compares them, for the nested-loop
// references: numbers (and booleans) by value, strings without letter case,
// anything else never.
inline bool keyEqual(const Value& a, const Value& b) {
  auto num = [](const Value& v, double& d) {
    if (v.IsBool() || v.IsInteger()) {
      d = static_cast<double>(v.intVal);
      return true;
    }
    if (v.IsReal()) {
      d = v.AsReal();
      return true;
    }
    return false;
  };
  double x = 0, y = 0;
  if (num(a, x) && num(b, y)) return x == y;
  if (a.IsString() && b.IsString()) {
    return toLowerKeepBytes(a.StringView()) == toLowerKeepBytes(b.StringView());
  }
  return false;
}

// A join aggregate's rows, each as "group|...value;...", in their order.
inline std::vector<std::string> aggTexts(const std::vector<collections::AggRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string t;
    for (const auto& g : r.Group) t += g + "|";
    for (const auto& v : r.Values) t += v + ";";
    out.push_back(t);
  }
  return out;
}
// aggTexts, sorted.
inline std::vector<std::string> sortedAggTexts(const std::vector<collections::AggRow>& rows) {
  std::vector<std::string> out = aggTexts(rows);
  std::sort(out.begin(), out.end());
  return out;
}

// A join aggregate's group column and aggregate.
inline collections::GroupCol gc(std::string attr) {
  collections::GroupCol g;
  g.Attr = std::move(attr);
  return g;
}
inline collections::AggSpec ag(collections::AggFunc f, std::string arg, std::string filter = "") {
  collections::AggSpec a;
  a.Func = f;
  a.Arg = std::move(arg);
  a.Filter = std::move(filter);
  return a;
}

// A catalog of small segments, so that a table of a few thousand records is
// many scan tasks for the store's workers to share.
inline std::unique_ptr<Catalog> openSmallSegmentCatalog(const std::string& dir, int64_t queryPar) {
  CatalogConfig c;
  c.Dir = dir;
  c.QueryPar = queryPar;
  c.SegmentSize = 64 << 10;
  auto opened = Catalog::OpenCatalogConfig(std::move(c));
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? std::move(*opened) : nullptr;
}

// A new table of the records keyed k00000, k00001, ..., one commit a thousand
// records (one commit each would take a test's time).
inline void fillTableInCommits(Catalog& cat, const std::string& name, const std::vector<std::string>& recs) {
  auto t = cat.CreateTable(name);
  ASSERT_TRUE(t) << t.error().message();
  for (size_t from = 0; from < recs.size(); from += 1000) {
    auto tx = (*t)->Begin();
    for (size_t i = from; i < std::min(recs.size(), from + 1000); ++i)
      tx->NewRovel(fmt::format("k{:05}", i), parseRec(recs[i]));
    ASSERT_TRUE(tx->Commit());
  }
}

// Two catalogs of small segments filled alike: `par` scans on four workers,
// `ser` never fans out, so that a fold in the store's workers is compared
// with the one without.
struct parSerCatalogs {
  void open() {
    par = openSmallSegmentCatalog(parDir.path(), 4);
    ser = openSmallSegmentCatalog(serDir.path(), 1);
    ASSERT_TRUE(par && ser);
  }
  void close() {
    for (auto* c : {&par, &ser}) {
      if (*c) {
        EXPECT_TRUE((*c)->Close());
      }
    }
  }
  base::TempDir parDir, serDir;
  std::unique_ptr<Catalog> par, ser;
};

inline JoinSide side(std::string table, std::string alias, std::string constraint = "",
                     std::optional<std::vector<std::string>> project = std::nullopt) {
  return JoinSide{std::move(table), std::move(alias), std::move(constraint), std::move(project)};
}

}  // namespace rovel::db
