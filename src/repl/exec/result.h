// The outcome of one SQL statement as the executor hands it to its caller, which prints
// it or writes it as an Arrow stream. Kept apart from the executor so that output code
// needs no RPC headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rovel/value.h"

namespace repl {

// The records behind a result's rows, held like an optional vector. A read that
// rendered its cells straight from encoded rows leaves them to be made on first
// use: the table output never asks for them, the record and JSON outputs do.
// Making them is guarded, so readers of a const result on several threads see one
// vector; a copy holds its own vector.
class RowRecords {
 public:
  using Records = std::vector<rovel::RovelPtr>;
  using MakeFn = std::function<Records()>;
  // The record at a position, made afresh on each call.
  using AtFn = std::function<rovel::RovelPtr(size_t)>;

  RowRecords() = default;
  RowRecords(std::nullopt_t) {}  // NOLINT: as optional
  RowRecords(Records v) : v_(std::move(v)) {}  // NOLINT: as optional
  RowRecords(const RowRecords& o);
  RowRecords(RowRecords&& o) noexcept = default;
  RowRecords& operator=(const RowRecords& o);
  RowRecords& operator=(RowRecords&& o) noexcept = default;
  RowRecords& operator=(Records v);
  RowRecords& operator=(std::nullopt_t);

  // Records to be made by make when first asked for.
  static RowRecords Later(MakeFn make);
  // As Later, and the n records can also be made one at a time by at.
  static RowRecords Later(MakeFn make, size_t n, AtFn at);

  // Calls fn with each record in order. Records not made yet that can be made
  // one at a time are made, handed over and let go, so that one walk holds a
  // single record, not the whole vector.
  void Walk(const std::function<void(const rovel::RovelPtr&)>& fn) const;
  // As Walk, and records already made are let go once fn had them.
  void Drain(const std::function<void(const rovel::RovelPtr&)>& fn);

  bool has_value() const { return v_.has_value() || lazy_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const Records& operator*() const { return get(); }
  Records& operator*() { return get(); }
  const Records* operator->() const { return &get(); }
  Records* operator->() { return &get(); }
  const Records& value() const { return get(); }
  Records& value() { return get(); }
  Records value_or(Records other) const { return has_value() ? get() : std::move(other); }
  Records& emplace();
  void reset();

 private:
  struct pending {
    std::once_flag once;
    std::atomic<bool> isMade{false};
    MakeFn make;
    Records made;
    size_t n = 0;
    AtFn at;
  };
  const Records& get() const;
  Records& get();

  std::optional<Records> v_;
  std::shared_ptr<pending> lazy_;  // never shared between two RowRecords
};

struct Result {
  bool IsSelect = false;                     // rows, not a message
  std::vector<std::string> Columns;          // headings, in order
  std::vector<std::vector<std::string>> Rows;  // rendered cells, in column order
  int64_t Affected = 0;                      // records a write statement wrote
  std::string Note;                          // message of a statement without rows
  // Absent and present-but-empty differ: output code picks its source by presence.
  RowRecords Ads;        // whole records behind the rows
  RowRecords Projected;  // one record per row, typed cells
  bool Star = false;                         // columns come from SELECT *
  int64_t Duration = 0;                      // nanoseconds; 0 when not measured
};

}  // namespace repl
