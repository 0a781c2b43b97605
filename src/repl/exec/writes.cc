// INSERT ... VALUES, UPDATE and DELETE: each statement becomes an ordered list of
// writes handed to commit, which applies them at once or stages them in the open
// transaction. A DELETE outside a transaction, without an apply-batch callback, is
// one delete by constraint on the server.
//
// A generated key never replaces a record: it is looked up first, inside the server
// transaction that will carry the write where there is one, so that a writer who
// takes the same number in between makes that transaction conflict at commit
// instead of being overwritten.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/exec.h"
#include "repl/exec/keyread.h"
#include "repl/parse/parser.h"
#include "repl/exec/rowstream.h"
#include "repl/parse/sql.h"
#include "rovel/ast/ast.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/parser/old_syntax.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

std::string keyFromLiteral(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return unquoteRovelOld(t);
  return std::string(t);
}

namespace {

// The attributes of the record itself that an expression reads: unscoped and MY.
// references, lower-cased; references inside a nested record literal read that
// record and are left out.
std::vector<std::string> ownReads(const rovel::ast::Node& root) {
  namespace ast = rovel::ast;
  std::vector<std::string> out;
  std::vector<const ast::Node*> stack{&root};
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (!n || n->kind() == ast::NodeKind::RecordLiteral) continue;
    if (n->kind() == ast::NodeKind::AttributeReference) {
      const auto& ref = ast::As<ast::AttributeReference>(*n);
      if (ref.Scope == ast::ScopeNone || ref.Scope == ast::ScopeMy) out.push_back(ref.NormalizedName());
      continue;
    }
    ast::ForEachChild(*n, [&](const ast::Node* c) { stack.push_back(c); });
  }
  return out;
}

}  // namespace

// An UPDATE stores its expressions unevaluated, so SET n = n + 1, or SET a = b,
// b = a, would store expressions that read their own new value: they evaluate to
// error and the old value is lost. Such a statement is refused before any read.
base::Status refuseSelfReadingSets(const std::vector<Assignment>& sets) {
  const size_t n = sets.size();
  std::unordered_map<std::string, std::vector<size_t>> byName;
  for (size_t j = 0; j < n; ++j) byName[base::AsciiLower(sets[j].Col)].push_back(j);
  std::vector<std::vector<size_t>> reads(n);  // assignment i reads the new value of j
  for (size_t i = 0; i < n; ++i) {
    auto e = rovel::parser::ParseExprOld(sets[i].Expr);
    if (!e || !*e) continue;  // the server refuses what does not parse
    for (const auto& name : ownReads(**e))
      if (auto it = byName.find(name); it != byName.end())
        reads[i].insert(reads[i].end(), it->second.begin(), it->second.end());
  }
  // A cycle among the assignments, found by a depth-first walk with colours; the
  // walk keeps its own stack, so a long chain of assignments cannot exhaust ours.
  std::vector<int> colour(n, 0);  // 0 new, 1 on the path, 2 done
  auto findCycle = [&](size_t start) -> std::optional<std::vector<size_t>> {
    std::vector<std::pair<size_t, size_t>> path{{start, 0}};  // node, next edge
    colour[start] = 1;
    while (!path.empty()) {
      auto& [i, next] = path.back();
      if (next == reads[i].size()) {
        colour[i] = 2;
        path.pop_back();
        continue;
      }
      const size_t j = reads[i][next++];
      if (colour[j] == 1) {
        std::vector<size_t> cycle;
        bool on = false;
        for (const auto& p : path) {
          on = on || p.first == j;
          if (on) cycle.push_back(p.first);
        }
        return cycle;
      }
      if (colour[j] == 0) {
        colour[j] = 1;
        path.emplace_back(j, 0);
      }
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < n; ++i) {
    if (colour[i] != 0) continue;
    auto cycle = findCycle(i);
    if (!cycle) continue;
    std::string shown;
    for (size_t k : *cycle) {
      if (!shown.empty()) shown += ", ";
      shown += sets[k].Col + " = " + sets[k].Expr;
    }
    const bool self = cycle->size() == 1;
    return std::unexpected(base::Error::New(fmt::format(
        "UPDATE: SET {} {} {}, which evaluates to error once stored; set the new value as a literal", shown,
        self ? "stores an expression that reads" : "store expressions that read",
        self ? sets[(*cycle)[0]].Col + " itself" : std::string("each other"))));
  }
  return {};
}

namespace {

// Most calls of a caller's key generator for one row before the INSERT gives up;
// the counter generator skips taken numbers by search instead.
constexpr int kMaxKeyTries = 16;

using existsFn = std::function<base::Result<bool>(const std::string& key)>;

std::string rowKey(uint64_t n) { return "row-" + std::to_string(n); }

// The first counter number above the executor's whose key is free. A run of rows
// left by earlier sessions is crossed by doubling steps and then bisected, so a
// table of n generated rows costs about 2 log2(n) lookups once, then one per row.
base::Result<std::string> freeRowKey(Executor& e, const existsFn& exists) {
  const uint64_t first = e.keyCounter->fetch_add(1) + 1;
  VELMAR_ASSIGN_OR_RETURN(bool taken, exists(rowKey(first)));
  if (!taken) return rowKey(first);
  uint64_t lo = first;  // taken
  uint64_t hi = 0;      // free, once found
  for (uint64_t step = 1;; step = step < (uint64_t{1} << 62) ? step * 2 : step) {
    if (__builtin_add_overflow(lo, step, &hi))
      return std::unexpected(base::Error::New("INSERT: no free generated key above " + rowKey(lo)));
    VELMAR_ASSIGN_OR_RETURN(taken, exists(rowKey(hi)));
    if (!taken) break;
    lo = hi;
  }
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    VELMAR_ASSIGN_OR_RETURN(taken, exists(rowKey(mid)));
    (taken ? lo : hi) = mid;
  }
  uint64_t cur = e.keyCounter->load();
  while (cur < hi && !e.keyCounter->compare_exchange_weak(cur, hi)) {
  }
  return rowKey(hi);
}

// A generated key that no record holds as `exists` sees the table.
base::Result<std::string> freshKey(Executor& e, const existsFn& exists) {
  if (e.counterKeys) return freeRowKey(e, exists);
  std::string key;
  for (int i = 0; i < kMaxKeyTries; i++) {
    key = e.genKey();
    if (key.empty() || !quoteRovelOld(key).second) return key;  // refused by the caller with its message
    VELMAR_ASSIGN_OR_RETURN(bool taken, exists(key));
    if (!taken) return key;
  }
  return std::unexpected(
      base::Error::New(fmt::format("INSERT: generated key {} and {} before it already exist", base::Quote(key),
                                   kMaxKeyTries - 1)));
}

existsFn lookupIn(dbrpc::Tx& tx, const base::ContextPtr& ctx) {
  return [&tx, ctx](const std::string& key) -> base::Result<bool> {
    VELMAR_ASSIGN_OR_RETURN(dbrpc::Lookup l, tx.LookupRovel(ctx, key));
    return l.Found;
  };
}

Result writeNote(int64_t affected, std::string note) {
  Result r;
  r.Affected = affected;
  r.Note = std::move(note);
  return r;
}

}  // namespace

base::Result<Result> Executor::execInsert(Statement& s) {
  if (s.Source) return std::unexpected(base::Error::New("running INSERT ... SELECT is not supported yet"));
  std::string text;
  std::string key;
  bool haveKey = false;
  for (size_t i = 0; i < s.Columns.size() && i < s.Values.size(); i++) {
    text += s.Columns[i];
    text += " = ";
    text += s.Values[i];
    text += '\n';
    if (base::AsciiEqualFold(s.Columns[i], keyAttr)) {
      key = keyFromLiteral(s.Values[i]);
      haveKey = true;
    }
  }
  if (haveKey) {
    if (key.empty()) return std::unexpected(base::Error::New("INSERT: empty primary key"));
    VELMAR_TRY(commit(s.Table, {WriteOp{WriteNew, key, "", std::move(text)}}));
    return writeNote(1, "INSERT 1 (key " + key + ")");
  }

  // The key is generated: find a free one, then write it with its own line.
  auto withKey = [&](std::string k) -> base::Result<WriteOp> {
    auto [lit, ok] = quoteRovelOld(k);
    if (!ok)
      return std::unexpected(base::Error::New(
          fmt::format("INSERT: generated key {} cannot be written in old-Rovel format", base::Quote(k))));
    if (k.empty()) return std::unexpected(base::Error::New("INSERT: empty primary key"));
    key = k;
    return WriteOp{WriteNew, std::move(k), "", text + keyAttr + " = " + lit + "\n"};
  };
  // The lookups run in the server transaction that carries the write: the open
  // one, or the statement's own. On the apply-batch path nothing reaches the
  // server before the callback runs, so they see committed records, in a
  // transaction of their own that is dropped afterwards.
  dbrpc::Tx* lookups = nullptr;
  if (txActive) {
    // Binds the transaction to the table and begins its server transaction.
    VELMAR_TRY(stage(s.Table, {}));
    lookups = tx.get();
  }
  std::optional<dbrpc::Tx> own;
  if (!lookups) {
    VELMAR_ASSIGN_OR_RETURN(own, dbrpc::BeginTable(c, ctx(), s.Table));
    lookups = &*own;
  }
  const bool ownCarries = own && !applyBatch;
  auto k = freshKey(*this, lookupIn(*lookups, ctx()));
  base::Result<WriteOp> op = k ? withKey(std::move(*k)) : base::Result<WriteOp>(std::unexpected(k.error()));
  base::Status st;
  if (!op) {
    st = std::unexpected(op.error());
  } else if (ownCarries) {
    st = applyOps(*own, {*op});
  }
  if (own && (!st || !ownCarries)) (void)own->Abort(ctx());
  if (!st) return std::unexpected(st.error());
  if (ownCarries) {
    committedSinceKeyRead.emplace(s.Table);
    VELMAR_TRY(own->Commit(ctx()));
  } else {
    VELMAR_TRY(commit(s.Table, {std::move(*op)}));
  }
  return writeNote(1, "INSERT 1 (key " + key + ")");
}

base::Result<std::vector<std::string>> Executor::matchedKeys(std::string_view table, std::string_view where) {
  const std::string_view constraint = constraintOf(where);
  if (txReads(table)) {
    auto [keys, err] = tx->KeysWhere(ctx(), constraint);
    if (err) return std::unexpected(*err);
    return std::move(keys);
  }
  return dbrpc::QueryKeysTable(c, ctx(), table, constraint);
}

namespace {

// The row keys of the records a statement's WHERE matches, read by key; none
// where the key read cannot answer as the scan would.
base::Result<std::optional<std::vector<std::string>>> keysReadByKey(Executor& e, const Statement& s) {
  VELMAR_ASSIGN_OR_RETURN(auto byKey, e.readByKey(s, nullptr));
  if (!byKey) return std::nullopt;
  // The key proof holds each record's key attribute to be its row key.
  std::vector<std::string> keys;
  keys.reserve(byKey->size());
  for (const auto& rec : *byKey) {
    auto k = KeyLiteral(*rec, e.keyAttr);
    if (!k) return std::nullopt;
    keys.push_back(std::move(*k));
  }
  return keys;
}

// Ends, on every way out, a transaction begun beside a statement's reads
// that its writes did not take.
struct droppingBegun {
  Executor& e;
  std::optional<dbrpc::StreamCall>& begun;
  ~droppingBegun() { e.dropBegun(begun); }
};

}  // namespace

base::Result<std::vector<std::string>> Executor::matchedKeysOf(const Statement& s) {
  VELMAR_ASSIGN_OR_RETURN(auto keys, keysReadByKey(*this, s));
  if (!keys) return matchedKeys(s.Table, s.Where);
  return std::move(*keys);
}

base::Result<Result> Executor::execUpdate(const Statement& s) {
  for (const auto& a : s.Assignments) {
    if (base::AsciiEqualFold(a.Col, keyAttr))
      return std::unexpected(
          base::Error::New(fmt::format("cannot UPDATE the key attribute {}", base::Quote(keyAttr))));
  }
  VELMAR_TRY(refuseSelfReadingSets(s.Assignments));
  // Only beside a key read, whose round trip is the whole read.
  std::optional<dbrpc::StreamCall> begun;
  // The Begin leaves with the key read behind it, when the read waits.
  dbrpc::Client::SendHold hold(c);
  if (keyReadShapeWhy(s, nullptr).empty()) begun = beginBeside(s.Table);
  droppingBegun drop{*this, begun};
  VELMAR_ASSIGN_OR_RETURN(std::vector<std::string> keys, matchedKeysOf(s));
  if (keys.empty()) return writeNote(0, "UPDATE 0");
  std::vector<WriteOp> writes;
  writes.reserve(keys.size() * s.Assignments.size());
  for (const auto& k : keys)
    for (const auto& a : s.Assignments) writes.push_back(WriteOp{WriteSet, k, a.Col, a.Expr});
  if (auto st = commit(s.Table, writes, &begun); !st)
    return std::unexpected(base::Error::Wrap("updating", st.error()));
  const auto n = static_cast<int64_t>(keys.size());
  return writeNote(n, fmt::format("UPDATE {}", n));
}

base::Result<Result> Executor::execDelete(const Statement& s) {
  int64_t n = 0;
  if (applyBatch || txActive) {
    VELMAR_ASSIGN_OR_RETURN(std::vector<std::string> keys, matchedKeys(s.Table, s.Where));
    if (keys.empty()) return writeNote(0, "DELETE 0");
    std::vector<WriteOp> writes;
    writes.reserve(keys.size());
    for (auto& k : keys) writes.push_back(WriteOp{WriteDestroy, std::move(k), "", ""});
    if (auto st = commit(s.Table, writes); !st) return std::unexpected(base::Error::Wrap("deleting", st.error()));
    n = static_cast<int64_t>(writes.size());
  } else {
    // A DELETE by key alone reads its key as a point SELECT does, where the
    // server's delete would scan the table for the constraint; the destroys
    // then commit as an UPDATE by key's writes do. Further conditions are left
    // to the server, which tests each record again as it deletes it.
    std::optional<std::vector<std::string>> keys;
    std::optional<dbrpc::StreamCall> begun;
    dbrpc::Client::SendHold hold(c);
    droppingBegun drop{*this, begun};
    if (KeyEqualityText(s.Where, keyAttr)) {
      if (!keyReadsOff) begun = beginBeside(s.Table);
      VELMAR_ASSIGN_OR_RETURN(keys, keysReadByKey(*this, s));
    }
    // Nothing to delete, and a commit that failed (a caller who may not
    // write, a conflict) and so applied nothing, are the server's delete's to
    // answer, as they always were.
    if (keys && !keys->empty()) {
      std::vector<WriteOp> writes;
      writes.reserve(keys->size());
      for (auto& k : *keys) writes.push_back(WriteOp{WriteDestroy, std::move(k), "", ""});
      if (commit(s.Table, writes, &begun)) {
        n = static_cast<int64_t>(writes.size());
        return writeNote(n, fmt::format("DELETE {}", n));
      }
    }
    dropBegun(begun);
    auto removed = dbrpc::DeleteWhereTable(c, ctx(), s.Table, constraintOf(s.Where));
    if (!removed) return std::unexpected(base::Error::Wrap("deleting", removed.error()));
    n = *removed;
  }
  return writeNote(n, fmt::format("DELETE {}", n));
}

}  // namespace repl
