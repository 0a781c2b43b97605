// Wire rows: matching records handed out in the binary record format, cut
// down to the attributes a caller asked for (always with MyType and
// TargetType), names inline and sealed values opened, so that a receiver reads
// them without the table's intern table, dictionaries or data key. The layout
// is the format's header 0xCA 0x01 0x02, an empty hot table, a five-byte
// padded attribute count, then each attribute as its name and value node.
//
// The "Refs" forms also carry every attribute a carried value references,
// transitively, so that the receiver can evaluate what it was given.
//
// Sequences run when walked; each walk plans afresh. The row handed to the
// visitor is a view into a buffer the read reuses: a visitor that keeps a row
// copies it. A row that cannot be made (malformed record, a failed name
// conversion) is left out; no error reaches the visitor. Scans of a table that
// allows it run on parallel workers, the rows still reaching the visitor on the
// calling thread (in no set order, or newest first on a newest-first table).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/projection.h"
#include "rovel/collections/wire/transcode.h"

namespace rovel::vm {
class Query;
}
namespace rovel::wire {
class Sealer;
}

namespace rovel::collections {

struct ScanStats;

using WireRowVisitor = std::function<bool(std::string_view row)>;
using WireRowSeq = std::function<void(const WireRowVisitor& visit)>;

// Rows handed to the scan's own workers instead of the calling thread, for a
// consumer that needs no order and does its work where the rows are made:
// `make` is called once on each worker's thread for that worker's visitor
// (several visitors run at once, each on its own rows); `keepGoing` is asked
// on the calling thread between batches, false stopping every worker. The
// sequence answers false, having handed nothing over, when the read would not
// fan out (too little work, too few free query slots, an ordered or indexed
// read); the caller then reads the rows in its own way. A failure escaping a
// worker is raised as a WorkerPanic once every worker has ended.
struct WireRowWorkers {
  std::function<WireRowVisitor()> make;
  std::function<bool()> keepGoing;
};
using WireRowFanSeq = std::function<bool(const WireRowWorkers& to)>;

WireRowFanSeq QueryRawWireRefsInWorkers(const Collection& c, std::shared_ptr<const vm::Query> q,
                                        NameList names, bool redact, ScanStats* stats);

// An empty names list asks for every attribute.
WireRowSeq ScanRawWire(const Collection& c, NameList names, bool redact);
WireRowSeq ScanRawWireStats(const Collection& c, NameList names, bool redact, ScanStats* stats);
WireRowSeq QueryRawWire(const Collection& c, std::shared_ptr<const vm::Query> q, NameList names,
                        bool redact);
WireRowSeq QueryRawWireStats(const Collection& c, std::shared_ptr<const vm::Query> q,
                             NameList names, bool redact, ScanStats* stats);
WireRowSeq ScanRawWireRefs(const Collection& c, NameList names, bool redact);
WireRowSeq ScanRawWireRefsStats(const Collection& c, NameList names, bool redact,
                                ScanStats* stats);
WireRowSeq QueryRawWireRefs(const Collection& c, std::shared_ptr<const vm::Query> q,
                            NameList names, bool redact);
WireRowSeq QueryRawWireRefsStats(const Collection& c, std::shared_ptr<const vm::Query> q,
                                 NameList names, bool redact, ScanStats* stats);

// Which attributes a row keeps. Immutable once built; shared read-only by the
// workers of a parallel scan.
struct wireSubsetSelector {
  bool wantAll = true;
  bool redact = false;
  bool chaseRefs = false;
  // The wanted names as given, duplicates (ASCII case ignored) and, when
  // redacting, private names removed; hashes are NameHash32Bytes of each.
  NameList names;
  std::vector<std::uint32_t> hashes;
  // Set for a redacted read of a table that seals values: its
  // keylessHidesBytes test.
  const Collection* hideIn = nullptr;

  // 0 when every attribute is wanted, else the names plus the two type
  // attributes: the most attributes a complete row holds.
  std::int64_t neededCount() const { return wantAll ? 0 : static_cast<std::int64_t>(names.size()) + 2; }
  bool hides(std::string_view name) const { return hideIn != nullptr && hideIn->keylessHidesBytes(name); }
  bool keep(std::string_view name, std::string_view node) const;
  bool keepHashed(std::string_view name, std::uint32_t hash, std::string_view node) const;
  // Whether name is one of the selector's names.
  bool inProjection(std::string_view name, std::uint32_t hash) const;
};

wireSubsetSelector newWireSubsetSelector(const Collection& c, const NameList& names, bool redact);
wireSubsetSelector newWireSubsetSelectorRefs(const Collection& c, const NameList& names,
                                             bool redact, bool chaseRefs);

// A small set of names searched by hash, then by bytes ignoring ASCII case;
// emptied, not freed, between records.
struct wireRefSet {
  std::vector<std::string> names;
  std::vector<std::uint32_t> hashes;
  std::vector<bool> found;
  std::size_t n = 0;  // live entries

  // (position, true) when present.
  std::pair<std::size_t, bool> index(std::string_view name, std::uint32_t hash) const;
  void add(std::string_view name, std::uint32_t hash);
  void clear() { n = 0; }
  std::size_t size() const { return n; }
};

// Builds the wire rows of one task (the serial visitor, or one worker).
class wireRowAssembler {
 public:
  wireRowAssembler(const Collection& c, const wireSubsetSelector& sel) : c_(c), sel_(sel) {}
  // A record as stored, with its segment dictionary or none: brought to
  // inline names first. Appends the row to buf; false (buf unchanged) when
  // no row could be made.
  bool appendRowConverted(std::string& buf, const SegDictHandle* dict, std::string_view rec,
                          std::int64_t needed, const wire::Sealer* sealer);
  // A record with inline names or intern-table ids. Also given a prefix of a
  // record: true only when everything it had to read lay within the bytes.
  bool appendRow(std::string& buf, std::string_view rec, std::int64_t needed,
                 const wire::Sealer* sealer);
  // Fills the set of the record's sealed attribute names (only when chasing
  // references as a full reader of a table with a data key).
  void markSealed(std::string_view rec, const SegDictHandle* dict);
  bool keep(std::string_view name, std::uint32_t hash, std::string_view node);
  // Records the names a kept value references; whether any was new.
  bool note(std::string_view node);

 private:
  bool appendChased(std::string& buf, std::string_view rec, std::int64_t needed,
                    const wire::Sealer* sealer);

  const Collection& c_;
  const wireSubsetSelector& sel_;
  wire::SubsetScratch sc_;
  wireRefSet refs_, sealed_;
  std::vector<std::string_view> scratch_;
  std::string flat_, inl_;
  std::int64_t selBase_ = 0, refsFound_ = 0;
  bool noteOff_ = false;
  // Keep tests left for this row: a record whose references chain deep is
  // refused rather than walked once per link.
  std::int64_t budget_ = 0;
  bool overBudget_ = false;
};

// The visitor of the serial wire-row reads: each record (with its segment
// dictionary or none) becomes a row handed to visit; records that give no row
// are passed over.
class wireRowYield {
 public:
  wireRowYield(const Collection& c, const wireSubsetSelector& sel, const WireRowVisitor& visit)
      : c_(c), sel_(sel), visit_(visit), asm_(c, sel) {}
  bool operator()(std::string_view rec, const SegDictHandle* dict);

 private:
  const Collection& c_;
  const wireSubsetSelector& sel_;
  const WireRowVisitor& visit_;
  wireRowAssembler asm_;
  wireNarrower narrow_;
  std::string row_;
};

// The record narrowed to the entries whose id is wanted or is referenced by a
// kept entry, transitively (inline-names records come back unchanged); false
// for a malformed record.
bool narrowAdRefs(wireNarrower& n, std::string_view rec, const std::vector<std::uint32_t>& wanted,
                  std::string_view& out);

}  // namespace rovel::collections
