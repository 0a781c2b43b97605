// The point SELECT by key: a SELECT whose WHERE is `<key attribute> == "<text>"`
// reads the few row keys that can hold a matching record instead of scanning
// the table, where the answer is provably the same as the scan's.
//
// The scan keeps every record whose key attribute is a string equal to the text
// with ASCII letters folded (the language's ==), wherever the record is stored.
// A key read finds only the records stored under the keys it reads. The two
// agree when every record whose key attribute could equal a string holds, as a
// string literal, exactly its own row key: then a match is stored under a key
// that folds to the text, and those keys are the text lower-cased plus the keys
// with upper-case letters that fold to it.
//
// Nothing in a table keeps that agreement (any writer may store any record under
// any key), so the executor checks it: a keyProof follows the table through its
// watch from one cursor to the next, sorting each upserted record into agreeing
// or doubtful and keeping the agreeing keys with upper-case letters. A key read
// runs inside one server transaction and then reads the table's head cursor (one
// KeyRead, or Begin, LookupRovel, Abort and WatchHead from a server without it);
// the answer stands only when that head is the cursor the proof was brought to,
// so that no commit came between the proof and the read. Otherwise, and while
// any doubtful record exists, the SELECT scans as before.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/dbrpc/key_proof.h"
#include "rovel/record.h"

namespace repl {

// The text of a WHERE that is exactly `keyAttr == "text"` (either side, with
// any parentheses around the whole or an operand; the attribute unscoped and
// named without regard to case); nullopt for every other WHERE.
std::optional<std::string> KeyEqualityText(std::string_view where, std::string_view keyAttr);

// A WHERE that is such an equality, or a conjunction (`&&` at the top, in any
// grouping) with one among its conjuncts. A conjunction is true only where each
// conjunct is, so its matches lie among the equality's.
struct keyConjunct {
  std::string Text;
  // The whole WHERE when it holds further conjuncts, to be decided on each
  // record read by key; null when the WHERE is the equality alone.
  rovel::ast::ExprPtr Where;
};
std::optional<keyConjunct> KeyConjunct(std::string_view where, std::string_view keyAttr);

// Why a WHERE cannot be decided here exactly as the server decides it; empty
// when it can. It can when it is built of literals, operators, conditionals
// and unscoped references to public attributes other than CurrentTime: no
// function (the server may define its own), no clock, nothing hidden.
std::string LocalWhereWhy(const rovel::ast::Expr& where);

// Whether every attribute the WHERE reads is, in the record, absent or a
// literal, so that evaluating it here reads only the stored values and nothing
// the record computes (which could call a function or read the clock).
bool ReadsOnlyLiterals(const rovel::Rovel& record, const rovel::ast::Expr& where);

// The string a record's key attribute holds as a literal; nullopt when the
// attribute is absent or anything but a string literal.
std::optional<std::string> KeyLiteral(const rovel::Rovel& record, std::string_view keyAttr);

// What is known of one table's records, as of Cursor (key_proof.h).
using rovel::dbrpc::keyProof;
using rovel::dbrpc::FoldASCII;
using rovel::dbrpc::CursorNotAfter;

}  // namespace repl
