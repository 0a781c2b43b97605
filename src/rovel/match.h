// The matching pair: two records evaluated against each other, each the other's
// target, as matchmaking does for a request record and each candidate record. The
// pair does not own the records; it only sets their target links.
//
// A pair changes the target links of both records, so a pair and its records
// belong to one thread at a time; no other thread may read the records while the
// pair links them.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel {

class MatchRovel {
 public:
  // Either record may be null.
  MatchRovel(std::shared_ptr<Rovel> left, std::shared_ptr<Rovel> right);

  // Installs a new right record (null allowed) and links both sides to each other;
  // the old right record's target link is left as it is.
  void ReplaceRightAd(std::shared_ptr<Rovel> right);

  const std::shared_ptr<Rovel>& left() const { return left_; }
  const std::shared_ptr<Rovel>& right() const { return right_; }

  // Undefined without the record.
  Value EvaluateAttrLeft(std::string_view name) const;
  Value EvaluateAttrRight(std::string_view name) const;
  Value EvaluateExprLeft(const ast::ExprPtr& expr) const;

  // True when the left attribute is the boolean true and then the right one is;
  // the right side is not evaluated when the left fails.
  bool Symmetry(std::string_view leftName, std::string_view rightName) const;
  // Symmetry("Requirements", "Requirements").
  bool Match() const;
  // The left record's Rank as a real: (value, true) for an integer or a real,
  // (0, false) for anything else.
  std::pair<double, bool> EvaluateRankLeft() const;

 private:
  std::shared_ptr<Rovel> left_;
  std::shared_ptr<Rovel> right_;
};

inline MatchRovel NewMatchRovel(std::shared_ptr<Rovel> left, std::shared_ptr<Rovel> right) {
  return MatchRovel(std::move(left), std::move(right));
}

}  // namespace rovel
