// Chain order planning: a chain whose every step is an inner join on one
// shared key is a star around that key, readable FROM any of its sides with
// the others in any order. Such a chain is priced FROM every side by the cost
// model and rewritten to read FROM the cheapest with the other sides folded in
// smallest first, unless the order as written is good enough.
//
// Threads: read-only over statistics; called by the task that plans a join.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rovel/db/join/join_spec.h"

namespace rovel::db {

class Catalog;

struct keyRef {
  int side = 0;
  std::string attr;  // lower case
  auto operator<=>(const keyRef&) const = default;
};
using keyUnion = std::map<keyRef, keyRef>;
keyRef ufFind(keyUnion& uf, const keyRef& k);
void ufUnion(keyUnion& uf, const keyRef& a, const keyRef& b);

struct chainCond {
  std::string src;
  std::vector<int> sides;
};
struct chainSideFacts {
  int64_t rows = 0;
  int64_t segments = 0;
  bool indexed = false;
};
struct chainCost {
  int64_t total = 0;
  int64_t streamRows = 0;
  int64_t hashRows = 0;
  bool fits = false;
};

struct chainStar {
  std::vector<JoinSide> sides;
  std::vector<std::string> attrs;
  std::vector<chainSideFacts> facts;
  std::vector<chainCond> extra;

  std::string readKeyClass(keyUnion& uf, const std::map<keyRef, std::string>& written,
                           const std::vector<std::string>& aliases);
  chainCost chainCostFrom(size_t from, int64_t maxHashRows) const;
  std::vector<size_t> spokeOrder(size_t from) const;
  JoinSpec rewriteOrder(size_t from, const std::vector<size_t>& order, const JoinSpec& spec) const;

 private:
  int64_t readFrom(size_t i, size_t from) const;
};

// (star, why): why is set when the chain is not a star.
std::pair<std::optional<chainStar>, std::string> chainToStar(const JoinSpec& spec);

struct rowHalf {
  int side = 0;
  std::string attr;     // lower case
  std::string written;  // as written
  std::string why;
};
rowHalf rowHalfRef(const std::string& text, const std::vector<std::string>& aliases, int side);

bool isEquality(const std::string& term, const std::vector<std::string>& aliases, int r, const std::string& ra,
                bool first, int s, const std::string& sa);
std::optional<std::vector<int>> condSides(const std::string& term, const std::vector<std::string>& aliases);

bool priceSides(Catalog& cat, chainStar& star);

}  // namespace rovel::db
