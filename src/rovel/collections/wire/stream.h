// Writers of the binary record format that need no syntax tree.
//
// NodeEmitter writes expression nodes as a parser recognises them: operands first,
// then the node's head inserted in front of them at a mark taken before the first
// operand. StreamEncoder builds one whole record attribute by attribute (a name with
// a scalar, a syntax-tree expression or expression text) and then writes it with
// its hot table. Both write either key form: interned names through an
// InternTable, or inline names; both store the bytes the tree encoders store.
//
// A NodeEmitter and a StreamEncoder each belong to one thread at a time. The
// InternTable they intern through may be shared; the hot sets a StreamEncoder was
// given must outlive it and must not change while it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"

namespace rovel::wire {

class InternTable;

class NodeEmitter {
 public:
  NodeEmitter() = default;
  // Appends to *buf; `table` is used only when !inlineKeys.
  NodeEmitter(std::string* buf, InternTable* table, bool inlineKeys) { Attach(buf, table, inlineKeys); }

  // Points the emitter at another buffer and key form, keeping its scratch storage.
  void Attach(std::string* buf, InternTable* table, bool inlineKeys);

  void Reset();  // empties the buffer, keeping its capacity
  const std::string& Bytes() const { return *buf_; }
  size_t Mark() const { return buf_->size(); }

  void Int(int64_t v);
  void Real(double f);
  void Str(std::string_view s);
  void Bool(bool b);
  void Undef();
  void Err();
  void AttrRef(int scope, std::string_view name);
  // The head of a unary node; the operand follows.
  void UnOp(std::string_view op);
  // Stores the unary node from `mark` to the end as one literal when it negates a
  // positive integer or a sign-clear real.
  void FoldNegate(size_t mark);

  // Each Wrap inserts a node head at `mark`, moving the bytes written since.
  void WrapBinOp(size_t mark, std::string_view op);
  void WrapParen(size_t mark) { wrapTag(mark, TagParen); }
  void WrapCond(size_t mark) { wrapTag(mark, TagCond); }
  void WrapElvis(size_t mark) { wrapTag(mark, TagElvis); }
  void WrapSubscript(size_t mark) { wrapTag(mark, TagSubscript); }
  void WrapList(size_t mark, uint64_t n);
  // 0 inline; otherwise interns the function name now, before its arguments.
  uint32_t FuncNameID(std::string_view name);
  void WrapFuncID(size_t mark, std::string_view name, uint32_t id, uint64_t n);
  void RecordKey(std::string_view name);
  void WrapRecord(size_t mark, uint64_t n);
  // Inserts the tag at `mark` and appends the selected name (interned now).
  void WrapSelect(size_t mark, std::string_view name);

  // Deferred heads. Heads that all go to one mark (an operator chain a+b+c, a
  // postfix run x.a.b[1]) are queued and inserted together by FlushHeads, so a
  // chain moves its operands once instead of once per operator; the bytes are
  // those the Wrap calls in the same order would give. Queues nest: OpenHeads
  // returns a level, and FlushHeads inserts only the heads queued since it.
  size_t OpenHeads() const { return pendingStarts_.size(); }
  void DeferBinOp(std::string_view op);
  void DeferTag(Tag tag);
  void DeferSelect(std::string_view name);
  void FlushHeads(size_t mark, size_t level);

 private:
  void binOpHead(std::string& dst, std::string_view op);
  void nameOrID(std::string& dst, std::string_view name);
  void insertAt(size_t mark, std::string_view head);
  void wrapTag(size_t mark, Tag tag);

  std::string* buf_ = nullptr;
  InternTable* table_ = nullptr;
  bool inline_ = true;
  std::string scratch_;  // multi-byte heads, assembled before insertion
  std::string pending_;  // queued heads, back to back
  std::vector<size_t> pendingStarts_;
};

class StreamEncoder {
 public:
  void Int(std::string_view name, int64_t v);
  void Real(std::string_view name, double f);
  void String(std::string_view name, std::string_view s);
  void StringBytes(std::string_view name, std::string_view b) { String(name, b); }
  void Bool(std::string_view name, bool b);
  void Undefined(std::string_view name);
  void Error(std::string_view name);

  // A syntax-tree value, written as the tree encoders write it. A value nesting
  // past the limit (or one the format has no bytes for) is not written; the first
  // such error is kept for Err and Bytes.
  void Expr(std::string_view name, const ast::Expr* expr);
  // Expression text parsed straight into nodes. On error nothing is stored for
  // the attribute (names interned meanwhile stay in the table) and the error is
  // returned, not kept: ErrNotNative and the parser's other errors mean the text
  // should go through the tree parser and Expr; ErrValueTooDeep that it nests past
  // the limit. With inline names an expression's bytes depend on its text
  // alone, so the encoder keeps those of the last few texts it parsed and
  // copies them when a text comes again (the same requirement on every
  // record of a bulk load), across Reset.
  [[nodiscard]] base::Status ExprWire(std::string_view name, std::string_view text);

  // Appends the finished record to dst. Fails, leaving dst as it was, when an
  // attribute was skipped (the error Err reports) or a hot entry lies past what a
  // 32-bit offset reaches: such a record would silently lack data. The contents
  // stay until Reset.
  [[nodiscard]] base::Status Bytes(std::string& dst);
  // Empties the record, keeping buffers, table, hot sets and form.
  void Reset();
  // The first error recorded by Expr (or a hot offset past 32 bits), or none.
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  friend StreamEncoder NewStreamEncoder(InternTable& table, const HotIDSet* hotIDs);
  friend StreamEncoder NewInlineStreamEncoder(const HotNameSet* hotNames);
  StreamEncoder() = default;

  // Writes the key; returns the body offset of the value.
  size_t key(std::string_view name);
  void registerEntry(std::string_view name);
  void record(base::Error err);
  void reorderHotFirstInline();

  InternTable* table_ = nullptr;
  const HotIDSet* hotIDs_ = nullptr;
  const HotNameSet* hotNames_ = nullptr;
  bool inline_ = false;
  std::string body_;
  std::vector<hotPair> pairs_;
  uint64_t count_ = 0;
  uint32_t curID_ = 0;
  size_t curEntry_ = 0;  // body offset of the current key (inline) or value (interned)
  std::optional<base::Error> err_;
  // Expression texts parsed with inline names and the value bytes each made,
  // replaced in turn; only short texts are kept, so the memory is bounded.
  struct exprMemo {
    std::string text, bytes;
  };
  static constexpr size_t kExprMemoSlots = 8;
  static constexpr size_t kExprMemoText = 512;
  std::vector<exprMemo> memo_;
  size_t memoNext_ = 0;
};

// An empty encoder for interned names; hotIDs may be null.
StreamEncoder NewStreamEncoder(InternTable& table, const HotIDSet* hotIDs);
// An empty encoder for inline names; hotNames (folded to lower case) may be null.
StreamEncoder NewInlineStreamEncoder(const HotNameSet* hotNames);

}  // namespace rovel::wire
