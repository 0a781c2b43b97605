// Which columnar payloads of a table no longer match its installed columnar
// mode (base schema, hot fields, group schemas) and the table's settings.
// A stale payload still answers correctly through its escapes and remnants;
// it is rebuilt so that it carries the columns the query engine expects.
//
// A check holds the state it was built for; it reads the segments' payload
// pointers and marks atomically and is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace rovel::collections {

class Collection;
class Segment;
struct colSegment;
struct schemaScanState;

class staleCheck {
 public:
  // Built by Collection::newStaleCheck; st may be null (then every payload
  // with blocks is stale). The second form borrows st, which must outlive
  // the check.
  staleCheck(const Collection& c, std::shared_ptr<const schemaScanState> st);
  staleCheck(const Collection& c, const schemaScanState* st);

  // Whether payload p was built for another state or against the table's
  // list-move setting. A payload without blocks is never stale.
  bool payloadStale(const colSegment& p) const;
  // Whether the segment's payload is stale and worth rebuilding: not when it
  // has none, is known damaged, or a rebuild under this state already left
  // it stale.
  bool segStale(const Segment& seg) const;
  const schemaScanState* state() const { return st_; }

 private:
  const Collection* c_;
  std::shared_ptr<const schemaScanState> keep_;
  const schemaScanState* st_;
  // The state's group schemas, each named by its field ids.
  std::set<std::vector<std::uint32_t>> groupNames_;
};

}  // namespace rovel::collections
