/*
 * Turns source rows or aggregate results into records and stores them under keys derived from the
 * records' own primary key attributes. Both routes validate the column list and require a declared
 * key before any row is handled. CopyRowsInto projects, checks and stages rows one at a time as
 * they stream in, while InsertSelectInto builds the full set of records first and passes it to
 * InsertDerived. Each route stages its rows in a single transaction, so an error found before the
 * commit leaves the table as it was.
 */
#include "rovel/db/copy_rows.h"

#include <set>
#include <unordered_map>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/db/db.h"
#include "rovel/db/agg_types.h"
#include "rovel/db/primary_key.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::db {

namespace {

using RecordPtr = std::shared_ptr<const Rovel>;

// Folds ASCII letters only; used wherever attribute names are compared without regard to case.
std::string lower(std::string_view s) { return base::AsciiLower(s); }

// An undefined value succeeds without adding anything, so the attribute is simply absent from the
// record. An error value is refused, which makes the caller give up the whole insert.
base::Status setInsertAttr(Rovel& rec, const std::string& name, const Value& v) {
  switch (v.Type()) {
    case ValueType::Undefined:
      return {};
    case ValueType::Error:
      return std::unexpected(base::Error::New("value is error"));
    case ValueType::Boolean:
      rec.InsertAttrBool(name, *v.BoolValue());
      return {};
    case ValueType::Integer:
      rec.InsertAttr(name, *v.IntValue());
      return {};
    case ValueType::Real:
      rec.InsertAttrFloat(name, v.AsReal());
      return {};
    case ValueType::String:
      rec.InsertAttrString(name, std::string(v.StringView()));
      return {};
    default: {
      // Values with no direct insert call are written out as text and parsed back into an
      // expression, so this text has to be valid Rovel syntax.
      const std::string text = GroupValueText(v);
      auto expr = parser::ParseExpr(text);
      if (!expr)
        return std::unexpected(base::Error::Wrap(
            fmt::format("value {} cannot be written as a Rovel expression", text), expr.error()));
      rec.Insert(name, *expr);
      return {};
    }
  }
}

// The word is the operation's name and becomes the prefix of the message, such as "copy" or
// "insert".
base::Error noKeyDeclared(std::string_view word) {
  return base::Errorf(
      "{}: table declares no primary key, so a row's key cannot be derived from its contents; "
      "declare one with PRIMARY KEY (...)",
      word);
}

}  // namespace

// An empty attribute list means the whole record is copied, and names are then refused because
// they would have nothing to pair with. Otherwise Attrs[i] is written as Names[i], so the two
// lists must have equal length.
base::Status CopySpec::Validate() const {
  if (Attrs.empty()) {
    if (Names.empty()) return {};
    return std::unexpected(base::Error::New("copy: SELECT * takes no column names"));
  }
  if (Attrs.size() != Names.size())
    return std::unexpected(base::Errorf("copy: {} source attributes but {} target names",
                                        Attrs.size(), Names.size()));
  // Holds lowered names, so Owner and OWNER count as the same column.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < Attrs.size(); ++i) {
    if (!validAttrName(Attrs[i]))
      return std::unexpected(
          base::Errorf("copy: {} is not a valid attribute name", base::Quote(Attrs[i])));
    if (!validAttrName(Names[i]))
      return std::unexpected(base::Errorf(
          "copy: {} is not a valid attribute name (an expression needs an alias to name the "
          "column it is written to)",
          base::Quote(Names[i])));
    if (IsPrivateAttribute(Names[i]))
      return std::unexpected(base::Errorf("copy: {} is a private attribute", base::Quote(Names[i])));
    if (!seen.insert(lower(Names[i])).second)
      return std::unexpected(base::Errorf("copy: column {} named twice", base::Quote(Names[i])));
  }
  return {};
}

// Names are matched by position, group columns first and aggregates after them. Two group columns
// and one aggregate need three names, the third naming the aggregate.
base::Status InsertSpec::Validate() const {
  if (Names.size() != GroupCols.size() + Aggs.size())
    return std::unexpected(base::Errorf("insert: {} column names for {} group columns and {} aggregates",
                                        Names.size(), GroupCols.size(), Aggs.size()));
  if (GroupCols.empty() && Aggs.empty())
    return std::unexpected(
        base::Error::New("insert: nothing to insert (no group columns and no aggregates)"));
  std::set<std::string> seen;
  for (const auto& n : Names) {
    if (!validAttrName(n))
      return std::unexpected(base::Errorf(
          "insert: {} is not a valid attribute name (an aggregate or an expression needs an "
          "alias to name the column it is written to)",
          base::Quote(n)));
    if (IsPrivateAttribute(n))
      return std::unexpected(base::Errorf("insert: {} is a private attribute", base::Quote(n)));
    if (!seen.insert(lower(n)).second)
      return std::unexpected(base::Errorf("insert: column {} named twice", base::Quote(n)));
  }
  return {};
}

// Lets a statement fail before any row is read when its columns can never form a key. With key (A,
// B) and written columns (a, C), A is covered despite its case and B is reported missing.
base::Status checkKeyCovered(const NameList& written, const NameList& key, std::string_view word) {
  std::set<std::string> have;
  for (const auto& n : written) have.insert(lower(n));
  NameList missing;
  for (const auto& k : key)
    if (!have.contains(lower(k))) missing.push_back(k);
  if (missing.empty()) return {};
  return std::unexpected(base::Errorf(
      "{}: the target's primary key is ({}) but the written columns ({}) do not include {}, so "
      "no row can be given a key",
      word, joinNames(key), joinNames(written), joinNames(missing)));
}

// Both lists hold names of encrypted columns. A null rename map means each column keeps its name;
// otherwise the map's keys must already be lower case, because the lookup uses the lowered source
// name.
base::Status CheckSealedCopy(const NameList& source, const NameList& target,
                             const std::multimap<std::string, std::string>* rename) {
  if (source.empty()) return {};
  std::set<std::string> sealed;
  for (const auto& t : target) sealed.insert(lower(t));
  NameList offending;
  auto check = [&](const std::string& s, const std::string& to) {
    if (sealed.contains(lower(to))) return;
    // The target name is shown only when it differs by more than case, as in "Secret (as Plain)".
    offending.push_back(base::AsciiEqualFold(s, to) ? s : s + " (as " + to + ")");
  };
  for (const auto& s : source) {
    if (rename == nullptr) {
      check(s, s);
      continue;
    }
    // Not in the map: not copied.
    auto [from, to] = rename->equal_range(lower(s));
    // One source column may be written to several targets, and each must be encrypted. If Secret
    // goes to both A and B and only A is sealed, the copy is refused because of B.
    for (auto it = from; it != to; ++it) check(s, it->second);
  }
  if (offending.empty()) return {};
  return std::unexpected(base::Errorf(
      "copy: {} is encrypted at rest in the source but not in the target, so copying would store "
      "it in the clear; encrypt the column in the target first, or leave it out of the copy",
      joinNames(offending)));
}

// Tells whether an attribute should be treated as absent. Nothing is evaluated: a function call or
// operator counts as defined even if it would later yield undefined. A null pointer, for an
// attribute that was not found, counts as undefined.
bool isUndefinedExpr(const ast::ExprPtr& e) {
  if (e == nullptr) return true;
  // Literals answer by their kind; printing every copied value to compare
  // its text was most of a copy's work. Only a reference can still print as
  // the word.
  switch (e->kind()) {
    case ast::NodeKind::UndefinedLiteral: return true;
    case ast::NodeKind::IntegerLiteral:
    case ast::NodeKind::RealLiteral:
    case ast::NodeKind::StringLiteral:
    case ast::NodeKind::BooleanLiteral:
    case ast::NodeKind::ErrorLiteral:
    case ast::NodeKind::ListLiteral:
    case ast::NodeKind::RecordLiteral:
    case ast::NodeKind::Rovel:
    case ast::NodeKind::FunctionCall:
    case ast::NodeKind::BinaryOp:
    case ast::NodeKind::ParenExpr: return false;
    default: break;
  }
  // Reached by kinds not listed above, such as a reference whose name is the word in some letter
  // case.
  return base::AsciiEqualFold(base::TrimSpace(e->String()), "undefined");
}

// Returns the same shared record when there is nothing to drop, which spares a rebuild in that
// case. Otherwise it fills a new record and leaves the source untouched.
RecordPtr dropUndefined(const RecordPtr& record) {
  const auto names = record->GetAttributes();
  bool any = false;
  for (const auto& n : names)
    if (isUndefinedExpr(record->lookupInternal(n))) any = true;
  if (!any) return record;
  auto out = Rovel::New();
  for (const auto& n : names) {
    auto e = record->lookupInternal(n);
    if (!isUndefinedExpr(e)) out->Insert(n, std::move(e));
  }
  return out;
}

// Moves expressions across unevaluated, so a renamed attribute still refers to other attributes by
// their source names. A chosen attribute that is missing or undefined is left out instead of being
// stored as undefined.
RecordPtr projectRow(const RecordPtr& record, const CopySpec& spec) {
  if (spec.Whole()) return dropUndefined(record);
  auto out = Rovel::New();
  for (std::size_t i = 0; i < spec.Attrs.size(); ++i) {
    auto e = record->lookupInternal(spec.Attrs[i]);
    if (!isUndefinedExpr(e)) out->Insert(spec.Names[i], std::move(e));
  }
  return out;
}

// Makes one record per row, in the same order, and returns no records at all if any row is
// refused.
base::Result<std::vector<RecordPtr>> BuildInsertAds(const std::vector<AggRow>& rows,
                                                    const InsertSpec& spec) {
  VELMAR_TRY(spec.Validate());
  const std::size_t groups = spec.GroupCols.size();
  const std::size_t aggs = spec.Aggs.size();
  std::vector<RecordPtr> out;
  out.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Messages count rows from 1.
    const std::size_t row = r + 1;
    const AggRow& a = rows[r];
    // Extra group cells are tolerated, but a missing one would be read out of bounds below.
    if (a.Group.size() < groups)
      return std::unexpected(
          base::Errorf("insert: row {} has {} group cells, want {}", row, a.Group.size(), groups));
    // Aggregates need an exact count of typed values, because text alone cannot tell the number 1
    // from the string "1".
    if (aggs > 0 && a.TypedValues.size() != aggs)
      return std::unexpected(base::Errorf(
          "insert: row {} carries no typed aggregate values ({} of {}), so its aggregates can only "
          "be read back as text; refusing rather than guessing their types",
          row, a.TypedValues.size(), aggs));
    auto rec = Rovel::New();
    for (std::size_t k = 0; k < groups + aggs; ++k) {
      Value v;
      if (k < groups) {
        // Prefers the typed group value and parses the text cell only where the row carries no
        // typed value at that position.
        v = k < a.GroupValues.size() ? a.GroupValues[k] : ParseGroupValue(a.Group[k]);
      } else {
        // Aggregates follow the groups: with two group columns, k = 2 reads TypedValues[0].
        v = a.TypedValues[k - groups];
      }
      if (auto st = setInsertAttr(*rec, spec.Names[k], v); !st)
        return std::unexpected(base::Error::Wrap(
            fmt::format("insert: row {}, column {}", row, base::Quote(spec.Names[k])), st.error()));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// Returns the number of rows copied. The stop callback may be empty; when set, it is asked before
// each row is processed, and a true answer discards everything staged so far.
base::Result<std::int64_t> DB::CopyRowsInto(const Seq<ast::RovelPtr>& rows, const CopySpec& spec,
                                            const CopyLimits& limits,
                                            const std::function<bool()>& stop) {
  VELMAR_TRY(spec.Validate());
  const NameList key = PrimaryKey();
  if (key.empty()) return std::unexpected(noKeyDeclared("copy"));
  // A whole-record copy names no columns, so a missing key attribute can only show up row by row,
  // in DeriveKey.
  if (!spec.Whole()) VELMAR_TRY(checkKeyCovered(spec.Names, key, "copy"));

  auto tx = Begin();
  // Zero or a negative limit selects the default; it does not mean unlimited.
  const std::int64_t maxRows = limits.MaxRows > 0 ? limits.MaxRows : kDefaultCopyMaxRows;
  const std::int64_t maxBytes = limits.MaxBytes > 0 ? limits.MaxBytes : kDefaultCopyMaxBytes;
  std::int64_t taken = 0;
  std::int64_t bytes = 0;
  // Finds clashes among the rows of this copy only; keys already in the target are not looked up
  // here.
  std::unordered_map<std::string, std::int64_t> seen;  // derived key -> row number
  // The row callback can only answer whether to go on, so the reason for stopping is carried out
  // through this variable.
  std::optional<base::Error> failed;
  rows([&](const ast::RovelPtr& src) {
    if (stop && stop()) {
      failed = base::Errorf("copy: cancelled after {} rows; nothing was written", taken);
      return false;
    }
    // Tested when a further row arrives, so a limit of 5 accepts exactly five rows and fails on
    // the sixth.
    if (taken >= maxRows) {
      failed = base::Errorf(
          "copy: more than {} rows match; narrow it with a WHERE clause and copy in parts (the "
          "parts compose, because each row's key comes from the row)",
          maxRows);
      return false;
    }
    const std::int64_t row = taken + 1;
    // Chosen attributes are looked up a few times in a record read once: an
    // unindexed view of its tree spares building a name index per row.
    auto rec = projectRow(spec.Whole() ? Rovel::FromAST(src) : Rovel::NewView(src), spec);
    auto k = DeriveKey(*rec, key);
    if (!k) {
      failed = base::Error::Wrap(fmt::format("copy: row {}", row), k.error());
      return false;
    }
    // A failed emplace keeps the existing entry, so it->second is the earlier row and the message
    // can name both.
    auto [it, fresh] = seen.emplace(*k, row);
    if (!fresh) {
      failed = base::Errorf(
          "copy: rows {} and {} both derive primary key {} from ({}): the target's declared key "
          "does not identify a source row, so copying them would keep only one",
          it->second, row, *k, joinNames(key));
      return false;
    }
    // An estimate from the attribute count, not a measurement: the size of the values plays no
    // part. It uses the projected record, so columns left out cost nothing.
    bytes += kCopyBytesPerAttr * static_cast<std::int64_t>(rec->Size()) + kCopyBytesPerRow;
    if (bytes > maxBytes) {
      failed = base::Errorf(
          "copy: the rows would hold about {} bytes ({} rows so far); narrow it with a WHERE "
          "clause and copy in parts",
          bytes, row);
      return false;
    }
    // Stages the row only after all checks have passed; it takes effect with the commit below.
    tx->NewRovel(*k, rec->AST());
    taken++;
    return true;
  });
  // Covers each early stop in the callback, so rows staged before the failing one are dropped with
  // it.
  if (failed) {
    tx->Abort();
    return std::unexpected(std::move(*failed));
  }
  // With no source rows there is nothing to commit, and zero is a success.
  if (taken == 0) {
    tx->Abort();
    return 0;
  }
  VELMAR_TRY(tx->Commit());
  return taken;
}

// The key check comes first, so a table without a declared key is an error even for an empty list.
base::Result<std::int64_t> DB::InsertDerived(const std::vector<RecordPtr>& records) {
  const NameList key = PrimaryKey();
  if (key.empty())
    return std::unexpected(base::Error::New(
        "insert: this table declares no primary key, so a row's key cannot be derived from its "
        "contents; declare one (CREATE TABLE ... PRIMARY KEY (...)) or insert rows with explicit "
        "keys"));
  // All keys are derived before the transaction begins, so a bad record needs no abort. The result
  // runs parallel to the records, and keys[i] belongs to records[i].
  VELMAR_ASSIGN_OR_RETURN(auto keys, DeriveKeys(records, key));
  if (records.empty()) return 0;
  auto tx = Begin();
  for (std::size_t i = 0; i < records.size(); ++i) tx->NewRovel(keys[i], records[i]->AST());
  VELMAR_TRY(tx->Commit());
  return static_cast<std::int64_t>(records.size());
}

// Settles everything that depends on the statement alone before building records, so a column list
// that misses the key fails without looking at the rows.
base::Result<std::int64_t> DB::InsertSelectInto(const std::vector<AggRow>& rows,
                                                const InsertSpec& spec) {
  VELMAR_TRY(spec.Validate());
  const NameList key = PrimaryKey();
  if (key.empty()) return std::unexpected(noKeyDeclared("insert"));
  VELMAR_TRY(checkKeyCovered(spec.Names, key, "insert"));
  VELMAR_ASSIGN_OR_RETURN(auto records, BuildInsertAds(rows, spec));
  return InsertDerived(records);
}

}  // namespace rovel::db
