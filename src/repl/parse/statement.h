// The statement model of the SQL-like language: one `Statement` record type with the
// union of every statement kind's fields, each kind filling only its own and leaving
// the rest at their zero values. Conditions and computed values are held as
// record-language text beside the SQL text where a later step needs the latter.
//
// A statement tree is made by one `Parse` call and belongs to its caller; every
// statement it refers to belongs to it. Trees are plain data: reading one from several
// threads is safe, changing one is the owner's business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace repl {

struct Statement;

enum StmtKind : int {
  StmtSelect = 0,
  StmtInsert = 1,
  StmtUpdate = 2,
  StmtDelete = 3,
  StmtCreateTable = 4,
  StmtAlterTable = 5,
  StmtDropTable = 6,
  StmtCreateIndex = 7,
  StmtDropIndex = 8,
  StmtMatch = 9,
  StmtWatch = 10,
  StmtCreateView = 11,
  StmtDropView = 12,
  StmtBegin = 13,
  StmtCommit = 14,
  StmtRollback = 15,
  StmtExplain = 16,
  StmtCreateSchedule = 17,
  StmtDropSchedule = 18,
  StmtAdoptSchedules = 19,
};

// One aggregate call inside an expression item or HAVING.
struct AggCall {
  std::string Func;  // upper-case name, or "COUNT DISTINCT"
  std::string Arg;   // "*", an attribute as written, or translated expression text
  std::string Filter;
  bool ArgExpr = false;
  double Param = 0;
};

struct OrderTerm;

// One select-list entry, ORDER BY item or window ORDER BY item.
struct SelectItem {
  bool Star = false;
  std::string Agg;
  std::string Col;
  std::string Alias;
  std::string Expr;
  std::string Window;
  std::vector<std::string> WinPartition;
  std::vector<OrderTerm> WinOrder;
  std::string AggFilter;
  bool AggArgExpr = false;
  double AggParam = 0;
  std::vector<AggCall> Aggs;
  bool fromOrderBy = false;
  bool Bucket = false;
  int64_t BucketWidth = 0;
  bool BucketExpr = false;

  bool IsAggregate() const { return !Agg.empty(); }
  bool GroupLevel() const { return !Agg.empty() || !Aggs.empty(); }
  // The column heading used for result columns and in messages.
  std::string Header() const;
  // A window item's canonical text: RANK() OVER (PARTITION BY a ORDER BY b DESC).
  std::string windowText() const;
};

struct OrderTerm {
  SelectItem Item;
  bool Desc = false;
};

struct Assignment {
  std::string Col;
  std::string Expr;
};

enum JoinKind : int { JoinInner = 0, JoinLeft = 1, JoinCross = 2 };
// "JOIN", "LEFT JOIN", "CROSS JOIN" ("JOIN" for any other value).
const char* JoinKindString(JoinKind k);

struct TableRef {
  std::string Table;
  std::string Alias;
  std::shared_ptr<Statement> Derived;  // the inner SELECT of a derived table
};

struct BandClause {
  std::string Attr;
  std::string Lo;
  std::string Hi;
  std::string Raw;
};

struct JoinClause {
  JoinKind Kind = JoinInner;
  std::string Table;
  std::string Alias;
  std::shared_ptr<Statement> Derived;
  std::string On;
  std::vector<BandClause> Bands;
};

enum SubqueryKind : int {
  SubExists = 0,
  SubNotExists = 1,
  SubIn = 2,
  SubNotIn = 3,
  SubScalar = 4,
};
// The display text of a kind ("EXISTS" for values outside the enumeration).
const char* SubqueryKindString(SubqueryKind k);

struct Subquery {
  SubqueryKind Kind = SubExists;
  std::string Expr;
  std::string Raw;
  std::shared_ptr<Statement> Inner;
  std::string Placeholder;
};

enum SetOpKind : int { SetUnion = 0 };

struct SetBranch {
  SetOpKind Kind = SetUnion;
  bool All = false;
  std::shared_ptr<Statement> Stmt;
};

struct ScheduleSpec {
  std::string Name;
  int64_t Every = 0;  // seconds
  std::string EveryText;
  std::string Body;
  std::shared_ptr<Statement> Inner;
};

struct Statement {
  StmtKind Kind = StmtSelect;
  std::unique_ptr<Statement> Inner;
  bool Analyze = false;
  std::string Table;
  std::string IndexKind;
  bool InMemory = false;
  std::string ViewName;
  std::unique_ptr<Statement> ViewSelect;
  int64_t ViewMaxSeries = 0;
  int64_t ViewGrace = 0;
  int64_t ViewRetention = 0;
  std::unique_ptr<ScheduleSpec> Schedule;
  std::string MatchResource;
  std::string TargetWhere;
  std::string Key;
  std::vector<std::string> MatchUsing;
  bool NoPreempt = false;
  std::vector<SetBranch> SetBranches;
  std::vector<TableRef> From;
  std::vector<JoinClause> Joins;
  std::vector<SelectItem> Items;
  bool Distinct = false;
  std::vector<std::string> GroupBy;
  std::vector<OrderTerm> OrderBy;
  int64_t Limit = 0;
  std::vector<std::string> Columns;
  std::vector<std::string> Values;
  std::unique_ptr<Statement> Source;
  std::vector<std::string> PrimaryKey;
  std::string AlterAction;
  std::vector<Assignment> Assignments;
  std::string Where;
  std::vector<Subquery> Subqueries;
  std::string WhereRaw;
  std::string TargetWhereRaw;
  std::string Qualify;
  std::string Having;
  std::vector<AggCall> HavingAggs;
  std::string Since;
  std::string AsOf;
  // Set when the statement read a derived table: flattening leaves no trace of it in
  // the other fields, and the ANSI dialect reads the statement differently then.
  bool ReadDerived = false;

  bool IsJoin() const { return !Joins.empty(); }
  bool IsSetOp() const { return !SetBranches.empty(); }
};

// The display name of a statement's kind: "a SELECT", "INSERT ... VALUES", ...
std::string StatementKindName(const Statement& s);

// Every set field of the statement, one per line in field order, as "Path value"
// (texts quoted, nested records as dotted and indexed paths). Two statements with the
// same dump hold the same fields; the case-file tests compare these texts.
std::string Dump(const Statement& s);

// The group list an aggregate request uses: GROUP BY as written, or the columns of a
// SELECT DISTINCT over plain items, else empty.
std::vector<std::string> effectiveGroupBy(const Statement& s);

}  // namespace repl
