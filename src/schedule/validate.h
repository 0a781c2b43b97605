// The checks that decide whether a schedule can run safely: a usable name and
// interval, a known dialect, a plain INSERT ... SELECT, a mutable target that no
// writer inside the server maintains and whose primary key lets a rerun replace
// what the last run wrote, an existing source, and a window that stays within what
// the source keeps.
//
// The checks only read the catalog (through its own locks) and the ownership test;
// they never write. The WHERE text is outside input: every scan over it is linear.
// Threads: Validator's methods and the free functions may run on any number of
// threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repl/parse/statement.h"
#include "rovel/db/catalog.h"
#include "schedule/record.h"
#include "schedule/where.h"

namespace schedule {

// Why a stored schedule cannot run. Attached to an error whose message is Err's
// message and whose cause is Err; find it with base::As<UnusableError>.
struct UnusableError {
  std::string Class;  // one of UnusableClasses()
  base::Error Err;
};

// An error carrying UnusableError{cls, err}.
[[nodiscard]] base::Error MakeUnusable(std::string cls, base::Error err);

// Every unusable class in a fixed order, so statistics can report each one.
const std::vector<std::string>& UnusableClasses();

// A stored schedule that passed checkStored.
struct Checked {
  std::shared_ptr<repl::Statement> stmt;
  std::vector<std::string> columns;  // what the SELECT produces
  std::string target, source;        // as the statement writes them
  std::string where;                 // the SELECT's WHERE text; empty when none
};

// Re-checks a stored definition; failures carry an UnusableError.
[[nodiscard]] base::Result<Checked> checkStored(const Definition& def);

// A new schedule's definition and the retention warning (empty when none).
struct Defined {
  Definition def;
  std::string warning;
};

class Validator {
 public:
  // owned: whether a writer inside the server holds the table; empty: no such test.
  Validator(rovel::db::Catalog& catalog, std::function<bool(std::string_view)> owned);

  [[nodiscard]] base::Result<Defined> define(std::string_view name, std::string_view everyText,
                                             std::string_view statement,
                                             std::string_view dialect, std::string_view by,
                                             Time now) const;
  [[nodiscard]] base::Status checkTarget(std::string_view target,
                                         const std::vector<std::string>& columns) const;
  // Whether a mutable table, an archive table or a materialized view has the name.
  bool sourceExists(std::string_view name) const;
  // The warning (with its "warning: " prefix; empty when none) or the refusal.
  [[nodiscard]] base::Result<std::string> checkRetention(std::string_view source,
                                                         std::string_view where) const;
  // The archive table of that name, else the sealed archive of the continuous view
  // of that name, else null.
  rovel::db::ArchivePtr retainedArchive(std::string_view name) const;

 private:
  rovel::db::Catalog& catalog_;
  std::function<bool(std::string_view)> owned_;
};

}  // namespace schedule
