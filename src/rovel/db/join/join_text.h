// Text join rows: the bracketed text of each row `Join` would return (one
// attribute per side present, named by its alias, holding a nested record of
// that side's projected attributes), written straight from the sides' rows
// without building the composite record. The bytes equal the composite
// record's text: with private names, or with the private names of the
// composite and of each side's record left out.
//
// Threads: as `Join`; each walk writes into its own buffer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/db/join/join.h"
#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_walk.h"

namespace rovel::db {

// A row passed to the consumer is valid only during the call that passes it.
using JoinTextSeq = std::function<JoinEnd(const JoinWireConsumer& consume)>;

// `redacted` reads every side as JoinRedacted does; `withPrivate` keeps
// private names in the text.
[[nodiscard]] base::Result<JoinTextSeq> JoinText(Catalog& cat, JoinSpec spec, JoinLimits limits, bool redacted,
                                                 bool withPrivate, JoinStats* stats);

// The slots in the order the composite record's text lists its sides (the
// record's own order of names), all of them; a row lists those present.
std::vector<size_t> joinTextOrder(const joinPlan& plan);

// Appends the text of the current rows; `order` is joinTextOrder's.
void appendJoinedText(std::string& out, const joinPlan& plan, const std::vector<size_t>& order,
                      const joinSlots& rows, bool withPrivate);

// The sink of a serial walk.
class textSink final : public rowSink {
 public:
  textSink(const JoinWireConsumer& consume, bool withPrivate) : consume_(consume), withPrivate_(withPrivate) {}
  bool build(const joinPlan& plan, const joinSlots& rows) override {
    if (order_.empty()) order_ = joinTextOrder(plan);
    buf_.clear();
    appendJoinedText(buf_, plan, order_, rows, withPrivate_);
    return true;
  }
  bool emit() override { return consume_(buf_); }

 private:
  const JoinWireConsumer& consume_;
  bool withPrivate_;
  std::vector<size_t> order_;
  std::string buf_;
};

}  // namespace rovel::db
