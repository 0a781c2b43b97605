#include "schedule/validate.h"

#include "base/typed_error.h"

namespace schedule {

namespace {
const base::Error kTodo = base::Error::Sentinel("schedule validation: not ready");
}

base::Error MakeUnusable(std::string cls, base::Error err) {
  std::string msg = err.message();
  return base::MakeTypedError(UnusableError{std::move(cls), err}, std::move(msg), {err});
}

const std::vector<std::string>& UnusableClasses() {
  static const std::vector<std::string> classes{"name", "interval", "dialect", "statement",
                                                "mismatch"};
  return classes;
}

base::Result<Checked> checkStored(const Definition&) { return std::unexpected(kTodo); }

Validator::Validator(rovel::db::Catalog& catalog, std::function<bool(std::string_view)> owned)
    : catalog_(catalog), owned_(std::move(owned)) {}

base::Result<Defined> Validator::define(std::string_view, std::string_view, std::string_view,
                                        std::string_view, std::string_view, Time) const {
  return std::unexpected(kTodo);
}
base::Status Validator::checkTarget(std::string_view, const std::vector<std::string>&) const {
  return std::unexpected(kTodo);
}
bool Validator::sourceExists(std::string_view) const { return false; }
base::Result<std::string> Validator::checkRetention(std::string_view, std::string_view) const {
  return std::unexpected(kTodo);
}
rovel::db::ArchivePtr Validator::retainedArchive(std::string_view) const { return nullptr; }

std::vector<lowerBound> windowLowerBounds(std::string_view) { return {}; }
bool clockArithmetic(std::string_view) { return false; }
std::vector<std::string> topLevelConjuncts(std::string_view) { return {}; }
std::string stripParens(std::string_view) { return {}; }
std::string fmtSeconds(double) { return {}; }

}  // namespace schedule
