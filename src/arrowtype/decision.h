// Arrow column types for schemaless records. One attribute may hold an integer in
// one record, a real or an expression in another and be missing from a third;
// Arrow readers need one fixed type per column. A measurement of what a table's
// attributes actually hold (profiles of a sample of its records) becomes one
// `Decision` per attribute: a typed column with a reason code and a sentence that
// explains it, or no column of its own, the attribute then travelling as record
// text in the one tail column "_ad".
//
// Every call is a pure function of its arguments; `Options` is only read, so one
// may serve concurrent derivations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ansi/lower.h"

namespace arrowtype {

// The Arrow data types columns are given.
enum class TypeId : int { None = 0, Int64, Float64, Bool, Utf8, Timestamp };

struct DataType {
  TypeId Id = TypeId::None;
  // Timestamps only: "s" and "UTC" for the ones made here.
  std::string Unit;
  std::string TimeZone;

  // "int64", "float64", "bool", "utf8", "timestamp[s, tz=UTC]"; "null" for none.
  std::string ToString() const;
  bool operator==(const DataType&) const = default;
};

DataType Int64();
DataType Float64();
DataType Boolean();
DataType Utf8();
DataType TimestampUTC();  // seconds, time zone UTC

struct Field {
  std::string Name;
  DataType Type;
  bool Nullable = true;
  std::vector<std::pair<std::string, std::string>> Metadata;  // keys in byte order
};

struct ArrowSchema {
  std::vector<Field> Fields;
};

enum Verdict : int {
  VerdictColumn = 0,  // a typed column of its own
  VerdictTail = 1,    // no column; carried as text by the tail column when there is one
};

struct Decision {
  std::string Name;
  arrowtype::Verdict Verdict = VerdictColumn;
  arrowtype::Field Field;  // set only for VerdictColumn
  std::string Reason;
  std::string Detail;
  bool Tail = false;  // the tail column
};

// The measurement of one attribute.
struct Measured {
  std::string Name;
  int64_t Sampled = 0;
  int64_t Present = 0;
  std::map<std::string, int64_t> ValueClasses;  // never "undefined" or "error"
  int64_t Nulls = 0;
  int64_t LossyAsFloat = 0;  // integers beyond plus or minus 2^53
  bool Complete = false;     // every record of the table was sampled
};

// A declaration for one attribute.
struct Override {
  bool Exclude = false;
  std::string Kind;               // empty: none declared
  std::optional<bool> Nullable;   // absent: not declared
};

struct Options {
  std::map<std::string, Override> Overrides;  // keys lower-case
  std::set<std::string> TimeAttrs;            // lower-case names holding unix-epoch seconds
  bool StrictMixedKinds = false;
  bool Tail = false;
};

// What the derivation reads of the value counts of one attribute's sampled
// values, as the storage engine profiles them.
struct ValueCounts {
  std::map<std::string, int64_t> Classes;
  int64_t IntsLossyAsFloat = 0;  // integers beyond plus or minus 2^53

  // "undefined" plus "error".
  int64_t Nulls() const;
  // Classes without "undefined" and "error".
  std::map<std::string, int64_t> ValueClasses() const;
};

struct Profile {
  std::string Name;
  int64_t Present = 0;
  ValueCounts Counts;                    // of the stored values
  std::optional<ValueCounts> Evaluated;  // of the evaluated values, when measured
};

Decision Derive(const Measured& m, const Options& o);
// The schema of the typed fields and every decision, both in measurement order.
std::pair<ArrowSchema, std::vector<Decision>> Schema(const std::vector<Measured>& measured, const Options& o);

Measured FromProfileComplete(const Profile& p, int64_t sampled, bool complete);
std::vector<Measured> FromProfilesComplete(const std::vector<Profile>& profiles, int64_t sampled, bool complete);

// The column-kind lookup of ANSI lowering: every decision's name, without regard
// to case; an attribute without a typed column is found with KindNone.
ansi::ColumnLookup Columns(const std::vector<Decision>& decisions);
ansi::Kind KindOf(const Decision& d);

// "bool", "int", "real", "string", "timestamp" (seconds, any zone); nullopt otherwise.
std::optional<std::string> KindName(const DataType& t);
// The type of a kind name, compared exactly.
std::optional<DataType> TypeOfKind(std::string_view kind);
std::vector<std::string> KnownKinds();
bool KnownKind(std::string_view kind);
std::set<std::string> DefaultTimeAttrs();
Decision TailDecision();
// 32 lowercase hexadecimal digits over names, verdicts, types, nullability, tail
// flags and order (reasons and details do not count).
std::string Fingerprint(const std::vector<Decision>& decisions);

}  // namespace arrowtype
