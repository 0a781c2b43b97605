// The client-side reduction, fed one matching record at a time. Each group keeps
// only the running state its aggregates need (counts, the sum and extremes, the
// distinct display texts), so a reduction over many records holds neither the
// records nor a tree per record. A row in wire form whose group and argument
// attributes are all literals is read straight from its bytes; any other row is
// read as a record. The texts equal those aggregateAds gives over the group's
// records in fetch order, which stays the reference.
//
// Statements whose aggregates need every record of a group (user aggregates and
// the distributions) cannot stream: named, positional and ungrouped answer nothing
// for them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repl/parse/statement.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}

namespace repl {

class aggStream {
 public:
  // Groups by the named attributes.
  static std::optional<aggStream> named(const Statement& s, const std::vector<std::string>& groupCols);
  // Groups by the items without an aggregate, in item order (buckets and computed
  // keys); nothing when a key expression does not parse, so the record path reports it.
  static std::optional<aggStream> positional(const Statement& s);
  // Over the given aggregate calls with no group columns.
  static std::optional<aggStream> ungrouped(const std::vector<AggCall>& calls);

  aggStream(aggStream&&) noexcept;
  aggStream& operator=(aggStream&&) noexcept;
  ~aggStream();

  // One record joins its group (or none, for a bucket without a number).
  void addRecord(const rovel::Rovel& r);
  // One inline-names wire row, read from its bytes; false when the row must be read
  // as a record instead (nothing was added then).
  bool addWire(std::string_view row);
  // Forgets every group, as before the first row.
  void reset();
  // The one empty group of an ungrouped aggregate over nothing.
  void addEmptyGroup();

  // Asked with the bytes a new group or COUNT DISTINCT text would keep, before
  // it is kept; once it answers false nothing more is kept (refused() is then
  // true, and the groups are not the answer).
  void setAdmit(std::function<bool(size_t bytes)> admit);
  bool refused() const;

  size_t groupCount() const;
  const std::vector<std::string>& keys(size_t g) const;
  const std::vector<rovel::Value>& keyVals(size_t g) const;
  // The aggregate texts of group g, in aggregate order.
  std::vector<std::string> texts(size_t g) const;

  struct state;

 private:
  explicit aggStream(std::unique_ptr<state> st);
  std::unique_ptr<state> st_;
};

}  // namespace repl
