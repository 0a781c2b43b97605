// Wire-form join rows: `JoinWire` runs a join whose output rows are encoded
// records (binary record format, names inline, no hot table) with the content
// of `Join`'s composite records: one attribute per side present in the row,
// named by its alias, holding a nested record of that side's projected
// attributes. Where every present side projects and its row is held in wire
// form with inline names, the row is spliced from the sides' encoded attribute
// nodes, copied byte for byte; otherwise the composite record is built and
// encoded.
//
// A redacted join reads every side through the tables' redacted reads (no
// private attributes, values sealed at rest left closed), so that its
// constraints, ON, WHERE and key terms see only what such a caller may, and
// drops private names from every projection.
//
// Threads: as `Join`. The builder state lives in each walk, so parallel lanes
// splice with their own buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/db/join/join.h"
#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_row.h"
#include "rovel/db/join/join_tuning.h"
#include "rovel/db/join/join_walk.h"

namespace rovel::db {

// A row passed to the consumer (JoinWireConsumer) is valid only during the
// call that passes it.
using JoinWireSeq = std::function<JoinEnd(const JoinWireConsumer& consume)>;

// Recognised by identity: the protocol answers it as a request it cannot serve.
inline const base::Error ErrRedactedWireJoinUnprojected =
    base::Error::Sentinel("db: a redacted wire-form join needs a projection on each side");

// `limits` are clamped to the defaults; `stats` may be null. A redacted join
// needs a projection on every side whose rows reach the output, and is refused
// with ErrRedactedWireJoinUnprojected before any side is read.
[[nodiscard]] base::Result<JoinWireSeq> JoinWire(Catalog& cat, JoinSpec spec, JoinLimits limits, bool redacted,
                                                 JoinStats* stats);

// For tests and benchmarks: the same with the planners or the lanes off.
[[nodiscard]] base::Result<JoinWireSeq> joinWireTuned(Catalog& cat, JoinSpec spec, JoinLimits limits, bool redacted,
                                                      JoinStats* stats, joinTuning tuning);

// The projection with every private attribute name removed when redacted;
// unchanged otherwise, and when absent.
NameListOpt publicProjection(const NameListOpt& projection, bool redacted);

// The spliced content of one side for the current row.
struct memberBody {
  std::string_view entries;  // inline key and encoded node per projected attribute
  int64_t n = 0;
  bool ok = false;  // the side is present in the row
};

// (body, ok): ok false when the row cannot be spliced (no projection, a
// decoded row, a record whose names are not inline). The entries are written
// into `buffer`, which must outlive the body.
std::pair<memberBody, bool> memberBodyInto(const joinRow* row, std::string& buffer,
                                           const NameListOpt& projection);
// The alias as key, then a nested record node holding the entries.
void appendMemberEntry(std::string& out, std::string_view alias, std::string_view entries, int64_t n);
void appendUvarint(std::string& out, uint64_t v);

// Builds one walk's output rows; reused from row to row.
class wireRowBuilder {
 public:
  // The row of the current slots, spliced or encoded; valid until the next
  // call. An error when the composite record cannot be encoded.
  [[nodiscard]] base::Result<std::string_view> build(const joinPlan& plan, const joinSlots& rows);
  // A new scan row: side 0's cached body no longer holds.
  void scanRow() { member0Cached_ = false; }
  // Appends the spliced row to `out`; false (out unchanged) when it cannot.
  bool spliceComposite(const joinPlan& plan, std::string& out, const joinSlots& rows);

 private:
  std::string buf_;
  std::vector<memberBody> bodies_;
  std::vector<std::string> entBufs_;
  memberBody member0_;
  bool member0OK_ = false;
  bool member0Cached_ = false;
};

// The sink of a serial walk: each row built and handed to the consumer.
class wireSink final : public rowSink {
 public:
  explicit wireSink(const JoinWireConsumer& consume) : consume_(consume) {}
  bool build(const joinPlan& plan, const joinSlots& rows) override;
  bool emit() override { return consume_(row_); }
  void scanRow() override { b_.scanRow(); }
  const std::optional<base::Error>& failed() const override { return err_; }

 private:
  const JoinWireConsumer& consume_;
  wireRowBuilder b_;
  std::string_view row_;
  std::optional<base::Error> err_;
};

}  // namespace rovel::db
