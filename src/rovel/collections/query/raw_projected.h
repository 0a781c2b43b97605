// Projected records in the old line syntax: one "name = value" entry per
// selected attribute (the named ones, or all when no names are given,
// optionally widened by the attributes the selected ones reference), with the
// type attributes taken apart as in raw_stream.h. Each entry reads back, split
// at its first " = ", to the stored attribute; a record that cannot be written
// so is left out.
//
// Sequences run on the caller's thread; the lines handed to the visitor are
// valid only until it returns.
#pragma once

#include "absl/container/flat_hash_map.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/raw_stream.h"

namespace rovel::wire {
class Ad;
class InternTable;
}  // namespace rovel::wire

namespace rovel::collections {

RawSeq ScanRawProjected(const Collection& c, NameList names, bool chaseRefs, bool redact);
RawSeq ScanRawProjectedStats(const Collection& c, NameList names, bool chaseRefs, bool redact,
                             ScanStats* stats);
RawSeq QueryRawProjected(const Collection& c, std::shared_ptr<const vm::Query> q, NameList names,
                         bool chaseRefs, bool redact);
RawSeq QueryRawProjectedStats(const Collection& c, std::shared_ptr<const vm::Query> q,
                              NameList names, bool chaseRefs, bool redact, ScanStats* stats);

// Whether name is a private attribute of the record language; most names are
// refused on their first byte.
bool isPrivateNameBytes(std::string_view name);

// Renders records one at a time into reused buffers.
class rawProjector {
 public:
  rawProjector(const Collection& c, const NameList& names, bool chaseRefs, bool redact);
  // One record (inline or interned names); false when it cannot be written.
  bool render(std::string_view rec);
  std::span<const std::string_view> lines() const { return exprs_; }
  std::string_view myType() const { return myType_; }
  std::string_view targetType() const { return targetType_; }

 private:
  bool step(std::string_view name, std::string_view node, bool interned);
  bool noteInlineRef(std::string_view name);
  bool walk(const wire::Ad& ad, bool interned);
  // Index of name (hash h) among the wanted names or the references noted for
  // this record; npos when absent. Hash chains keep each look-up constant, so a
  // record with many references costs no more than linear work per walk.
  static constexpr std::uint32_t npos = ~std::uint32_t{0};
  std::uint32_t findWanted(std::uint32_t h, std::string_view name) const;
  std::uint32_t findRef(std::uint32_t h, std::string_view name) const;

  const Collection& c_;
  const bool chaseRefs_, redact_, wantAll_;
  // Redacting over a store that seals values: the sealed set as of the current
  // record, taken again only when the store replaced it since the last record.
  const bool hideSealed_;
  bool encRead_ = false;
  std::uint64_t encVer_ = 0;
  std::shared_ptr<const FoldedSet> enc_;
  // What Collection::keylessHidesBytes answers, against the set held.
  bool hidden(std::string_view name) const;
  const wire::InternTable* table_;
  std::vector<std::string> inNames_;
  std::vector<std::uint32_t> inHashes_, inDone_;
  std::vector<std::string> inRefNames_;
  std::vector<std::uint32_t> inRefHashes_;
  std::vector<bool> inRefDone_;
  std::size_t refCount_ = 0;  // live entries of the inRef lists this record
  // Hash chains over inNames_ and the live inRef entries: head by hash, next by index.
  absl::flat_hash_map<std::uint32_t, std::uint32_t> wantedHead_, refHead_;
  std::vector<std::uint32_t> wantedNext_, refNext_;
  std::uint32_t gen_ = 0;
  bool noted_ = false, failed_ = false, haveMy_ = false, haveTarget_ = false;
  std::vector<std::uint32_t> hotScratch_, refIDs_;
  std::vector<std::string_view> refNames_;
  std::string buf_;
  std::vector<std::size_t> offs_;
  std::vector<std::string_view> exprs_;
  std::string myType_, targetType_;
  std::size_t emitted_ = 0;
};

}  // namespace rovel::collections
