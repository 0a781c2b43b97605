/*
 * Links two records as each other's target and evaluates attributes of either side in that
 * setting. The constructor and ReplaceRightAd set the links, and the evaluations rely on them
 * still being in place. A missing side evaluates to undefined, which makes a match fail and a rank
 * come back as not found.
 */
#include "rovel/match.h"

#include "rovel/record.h"

namespace rovel {

MatchRovel::MatchRovel(std::shared_ptr<Rovel> left, std::shared_ptr<Rovel> right)
    : left_(std::move(left)), right_(std::move(right)) {
  if (left_) left_->SetTarget(right_);
  if (right_) right_->SetTarget(left_);
}

void MatchRovel::ReplaceRightAd(std::shared_ptr<Rovel> right) {
  right_ = std::move(right);
  if (right_) right_->SetTarget(left_);
  // Runs for a null right record too, which clears the left record's target instead of leaving it
  // on the old candidate.
  if (left_) left_->SetTarget(right_);
}

Value MatchRovel::EvaluateAttrLeft(std::string_view name) const {
  return left_ ? left_->evaluateAttr(name, false) : NewUndefinedValue();
}

Value MatchRovel::EvaluateAttrRight(std::string_view name) const {
  return right_ ? right_->evaluateAttr(name, false) : NewUndefinedValue();
}

Value MatchRovel::EvaluateExprLeft(const ast::ExprPtr& expr) const {
  return left_ ? left_->EvaluateExpr(expr) : NewUndefinedValue();
}

bool MatchRovel::Symmetry(std::string_view leftName, std::string_view rightName) const {
  // The kind is tested first because intVal also holds integers; Requirements = 1 therefore does
  // not match.
  auto isTrue = [](const Value& v) { return v.IsBool() && v.intVal != 0; };
  if (!isTrue(EvaluateAttrLeft(leftName))) return false;
  return isTrue(EvaluateAttrRight(rightName));
}

bool MatchRovel::Match() const { return Symmetry("Requirements", "Requirements"); }

std::pair<double, bool> MatchRovel::EvaluateRankLeft() const {
  const Value v = EvaluateAttrLeft("Rank");
  if (v.IsInteger()) return {static_cast<double>(v.intVal), true};
  if (v.IsReal()) return {v.AsReal(), true};
  return {0, false};
}

}  // namespace rovel
