/*
 * Writes expression nodes and whole records as wire bytes. The format puts an operator before its
 * operands, so the emitter can append operands first and then insert the head at a remembered
 * offset, or queue several heads and insert them in one go. The record encoder appends key and
 * value to a body, then registers the entry for the count and the hot index. Bytes puts the header
 * in front, and refuses once an error has been recorded, until Reset.
 */
#include "rovel/collections/wire/stream.h"

#include <bit>
#include <utility>

#include "rovel/collections/wire/direct_parse.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/internal/encoder.h"

namespace rovel::wire {

using internal::AppendBytes;
using internal::AppendUvarint;

// ---- NodeEmitter ----

void NodeEmitter::Attach(std::string* buf, InternTable* table, bool inlineKeys) {
  // The buffer and table are borrowed and must outlive their use here. The buffer's content stays,
  // but heads queued for an earlier buffer are dropped.
  buf_ = buf;
  table_ = table;
  inline_ = inlineKeys;
  pending_.clear();
  pendingStarts_.clear();
}

void NodeEmitter::Reset() {
  buf_->clear();
  pending_.clear();
  pendingStarts_.clear();
}

void NodeEmitter::Int(int64_t v) { AppendIntNode(*buf_, v); }
void NodeEmitter::Real(double f) { AppendRealNode(*buf_, f); }
void NodeEmitter::Str(std::string_view s) { AppendStringNode(*buf_, s); }
void NodeEmitter::Bool(bool b) { AppendBoolNode(*buf_, b); }
void NodeEmitter::Undef() { AppendUndefinedNode(*buf_); }
void NodeEmitter::Err() { buf_->push_back(static_cast<char>(TagError)); }

void NodeEmitter::nameOrID(std::string& dst, std::string_view name) {
  if (inline_) {
    AppendBytes(dst, name);
  } else {
    AppendUvarint(dst, table_->Intern(name));
  }
}

void NodeEmitter::AttrRef(int scope, std::string_view name) {
  buf_->push_back(static_cast<char>(inline_ ? TagAttrRefName : TagAttrRefID));
  buf_->push_back(static_cast<char>(static_cast<uint8_t>(scope)));
  nameOrID(*buf_, name);
}

void NodeEmitter::UnOp(std::string_view op) {
  const int id = UnaryOpID(op);
  if (id >= 0) {
    buf_->push_back(static_cast<char>(TagUnOp));
    buf_->push_back(static_cast<char>(id));
  } else {
    buf_->push_back(static_cast<char>(TagUnOpText));
    AppendBytes(*buf_, op);
  }
}

// Turns a minus over a number literal into a negative literal: 5 is zigzag 10, so the operand byte
// 0A becomes 09 for -5. The minus must stand at mark and the literal must reach the end of the
// buffer; otherwise nothing changes.
void NodeEmitter::FoldNegate(size_t mark) {
  std::string& b = *buf_;
  if (mark > b.size() || b.size() - mark <= 2) return;
  if (static_cast<uint8_t>(b[mark]) != TagUnOp || static_cast<uint8_t>(b[mark + 1]) != kUnaryMinusID) {
    return;
  }
  const auto operand = static_cast<uint8_t>(b[mark + 2]);
  if (operand == TagInt) {
    size_t pos = mark + 3;
    uint64_t u = 0;
    if (!internal::ReadUvarint(b, &pos, &u) || pos != b.size()) return;
    const int64_t v = internal::UnZigZag(u);
    // Zero and negative operands keep their minus node, so INT64_MIN, whose negation would
    // overflow, is not negated.
    if (v <= 0) return;
    b.resize(mark);
    AppendIntNode(b, -v);
    return;
  }
  if (operand == TagReal && b.size() - (mark + 3) == 8) {
    const uint64_t bits = internal::LoadU64(b.data() + mark + 3);
    // An operand whose sign bit is set is left alone. Working on the bits also turns 0.0 into
    // -0.0.
    if (bits >> 63) return;
    b.resize(mark);
    AppendRealNode(b, std::bit_cast<double>(bits | (uint64_t{1} << 63)));
  }
}

void NodeEmitter::binOpHead(std::string& dst, std::string_view op) {
  const int id = BinaryOpID(op);
  if (id >= 0) {
    dst.push_back(static_cast<char>(TagBinOp));
    dst.push_back(static_cast<char>(id));
  } else {
    dst.push_back(static_cast<char>(TagBinOpText));
    AppendBytes(dst, op);
  }
}

// Bytes from mark on move up, so an offset taken past mark no longer points at its node.
void NodeEmitter::insertAt(size_t mark, std::string_view head) { buf_->insert(mark, head); }

void NodeEmitter::wrapTag(size_t mark, Tag tag) {
  const char t = static_cast<char>(tag);
  insertAt(mark, std::string_view(&t, 1));
}

// Both operands must already stand at mark, one after the other: a b becomes op a b.
void NodeEmitter::WrapBinOp(size_t mark, std::string_view op) {
  scratch_.clear();
  binOpHead(scratch_, op);
  insertAt(mark, scratch_);
}

void NodeEmitter::WrapList(size_t mark, uint64_t n) {
  scratch_.clear();
  scratch_.push_back(static_cast<char>(TagList));
  AppendUvarint(scratch_, n);
  insertAt(mark, scratch_);
}

// Called before the arguments are emitted, this interns the function's name ahead of the names in
// them. The inline 0 is a filler that WrapFuncID does not read.
uint32_t NodeEmitter::FuncNameID(std::string_view name) { return inline_ ? 0 : table_->Intern(name); }

void NodeEmitter::WrapFuncID(size_t mark, std::string_view name, uint32_t id, uint64_t n) {
  scratch_.clear();
  if (inline_) {
    scratch_.push_back(static_cast<char>(TagCallName));
    AppendBytes(scratch_, name);
  } else {
    scratch_.push_back(static_cast<char>(TagCallID));
    AppendUvarint(scratch_, id);
  }
  AppendUvarint(scratch_, n);
  insertAt(mark, scratch_);
}

void NodeEmitter::RecordKey(std::string_view name) { nameOrID(*buf_, name); }

// For [ a = 1 ] in inline form, 0B 00 01 goes in front of the key and value 01 61 04 02 already in
// the buffer.
void NodeEmitter::WrapRecord(size_t mark, uint64_t n) {
  scratch_.clear();
  scratch_.push_back(static_cast<char>(TagRecord));
  scratch_.push_back(0);
  AppendUvarint(scratch_, n);
  insertAt(mark, scratch_);
}

// A selection has its tag before the base and its name after it, so the base must be the last
// thing in the buffer.
void NodeEmitter::WrapSelect(size_t mark, std::string_view name) {
  wrapTag(mark, inline_ ? TagSelectName : TagSelectID);
  nameOrID(*buf_, name);
}

void NodeEmitter::DeferBinOp(std::string_view op) {
  pendingStarts_.push_back(pending_.size());
  binOpHead(pending_, op);
}

void NodeEmitter::DeferTag(Tag tag) {
  pendingStarts_.push_back(pending_.size());
  pending_.push_back(static_cast<char>(tag));
}

// The tag waits but the name is written now, because it follows the base directly.
void NodeEmitter::DeferSelect(std::string_view name) {
  DeferTag(inline_ ? TagSelectName : TagSelectID);
  nameOrID(*buf_, name);
}

// Puts the heads queued since level in front of mark with a single move of the operand bytes. For
// a - b - c the queue holds the inner minus, then the outer, and a b c becomes outer inner a b c.
// Heads below level belong to an enclosing expression and stay queued.
void NodeEmitter::FlushHeads(size_t mark, size_t level) {
  if (level >= pendingStarts_.size()) return;
  // The head queued last is the outermost node, so it comes first.
  scratch_.clear();
  size_t end = pending_.size();
  for (size_t i = pendingStarts_.size(); i-- > level;) {
    scratch_.append(pending_, pendingStarts_[i], end - pendingStarts_[i]);
    end = pendingStarts_[i];
  }
  pending_.resize(pendingStarts_[level]);
  pendingStarts_.resize(level);
  insertAt(mark, scratch_);
}

// ---- StreamEncoder ----

StreamEncoder NewStreamEncoder(InternTable& table, const HotIDSet* hotIDs) {
  StreamEncoder e;
  e.table_ = &table;
  e.hotIDs_ = hotIDs;
  e.inline_ = false;
  return e;
}

StreamEncoder NewInlineStreamEncoder(const HotNameSet* hotNames) {
  StreamEncoder e;
  e.hotNames_ = hotNames;
  e.inline_ = true;
  return e;
}

void StreamEncoder::record(base::Error err) {
  if (!err_) err_ = std::move(err);
}

// Returns where the value begins. The hot offset may differ: inline it points at the name,
// interned at the value. For a first attribute a, the inline key is 01 61, so the offset is 0 and
// the result 2.
size_t StreamEncoder::key(std::string_view name) {
  if (inline_) {
    curEntry_ = body_.size();
    AppendBytes(body_, name);
  } else {
    curID_ = table_->Intern(name);
    AppendUvarint(body_, curID_);
    curEntry_ = body_.size();
  }
  return body_.size();
}

// Relies on the id and offset left by the last key call, so it must run before the next one.
void StreamEncoder::registerEntry(std::string_view name) {
  bool hot = false;
  uint32_t id = curID_;
  if (inline_) {
    hot = hotNames_ != nullptr && !hotNames_->empty() && internal::HotNameIn(*hotNames_, name);
    if (hot) id = NameHash32(name);
  } else {
    hot = hotIDs_ != nullptr && hotIDs_->contains(curID_);
  }
  if (hot) {
    if (curEntry_ > UINT32_MAX) {
      record(NotEncodable("hot offset past 32 bits"));
    } else {
      pairs_.push_back({id, static_cast<uint32_t>(curEntry_)});
    }
  }
  ++count_;
}

void StreamEncoder::Int(std::string_view name, int64_t v) {
  key(name);
  AppendIntNode(body_, v);
  registerEntry(name);
}

void StreamEncoder::Real(std::string_view name, double f) {
  key(name);
  AppendRealNode(body_, f);
  registerEntry(name);
}

void StreamEncoder::String(std::string_view name, std::string_view s) {
  key(name);
  AppendStringNode(body_, s);
  registerEntry(name);
}

void StreamEncoder::Bool(std::string_view name, bool b) {
  key(name);
  AppendBoolNode(body_, b);
  registerEntry(name);
}

void StreamEncoder::Undefined(std::string_view name) {
  key(name);
  AppendUndefinedNode(body_);
  registerEntry(name);
}

void StreamEncoder::Error(std::string_view name) {
  key(name);
  body_.push_back(static_cast<char>(TagError));
  registerEntry(name);
}

void StreamEncoder::Expr(std::string_view name, const ast::Expr* expr) {
  const int64_t depth = ExprDepth(expr);
  if (depth > kMaxDepth) {
    record(DepthError{std::string(name), depth}.ToError());
    return;
  }
  // Cutting back to here on failure removes the key as well; count_ has not moved by then, so it
  // still matches the body.
  const size_t start = body_.size();
  key(name);
  internal::Encoder enc(&body_, table_, inline_);
  if (!enc.Value(name, expr)) {
    // A value the format has no bytes for: skipped, and the record refused later.
    body_.resize(start);
    record(enc.error());
    return;
  }
  registerEntry(name);
}

// Errors are returned, not recorded, so a refused text leaves the encoder usable. Short inline
// values are memoised by text; interned ones are not, as their ids belong to a table.
base::Status StreamEncoder::ExprWire(std::string_view name, std::string_view text) {
  const bool memoable = inline_ && text.size() <= kExprMemoText;
  if (memoable) {
    for (const exprMemo& m : memo_) {
      if (m.text != text) continue;
      key(name);
      body_ += m.bytes;
      registerEntry(name);
      return {};
    }
  }
  const size_t start = body_.size();
  const size_t valueAt = key(name);
  base::Status st = parseExprToWire(text, table_, inline_, body_);
  if (st && !nodeFits(std::string_view(body_).substr(valueAt), inline_)) {
    st = std::unexpected(ErrValueTooDeep);
  }
  if (!st) {
    body_.resize(start);
    return st;
  }
  if (memoable) {
    // Only what parsed and fit is kept: a refused text is parsed again each
    // time, and refused again in the same words.
    if (memo_.size() < kExprMemoSlots) memo_.emplace_back();
    // While the memo grows, memoNext_ is the slot just added; once it is full, the index wraps to
    // 0 and the oldest entry is overwritten.
    exprMemo& m = memo_[memoNext_];
    memoNext_ = (memoNext_ + 1) % kExprMemoSlots;
    m.text.assign(text);
    m.bytes.assign(body_, valueAt, std::string::npos);
  }
  registerEntry(name);
  return {};
}

// Moves hot entries to the front and keeps the order within both groups. With cold bytes 0-3, a
// hot entry at 4-8 and cold bytes 9-11, the hot entry goes first and its offset changes from 4 to
// 0. An early return leaves body and offsets as they were, so they still agree.
void StreamEncoder::reorderHotFirstInline() {
  if (pairs_.empty()) return;
  struct Span {
    size_t off, end;
  };
  std::vector<Span> spans;
  spans.reserve(pairs_.size());
  for (const auto& p : pairs_) {
    if (p.off > body_.size()) return;
    internal::Cursor c{body_, p.off, true, true};
    c.readNameBytes();
    internal::SkipNode(c, 0);
    if (!c.ok) return;
    spans.push_back({p.off, c.pos});
  }
  bool inPlace = true;
  size_t at = 0;
  for (const auto& s : spans) {
    if (s.off != at) inPlace = false;
    at = s.end;
  }
  if (inPlace) return;
  // The rest keeps its order only when the hot entries do not overlap and come in
  // body order, which is how they were registered.
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].off < spans[i - 1].end) return;
  }
  std::string out;
  out.reserve(body_.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    // At most the old offset, so it still fits 32 bits.
    pairs_[i].off = static_cast<uint32_t>(out.size());
    out.append(body_, spans[i].off, spans[i].end - spans[i].off);
  }
  size_t from = 0;
  for (const auto& s : spans) {
    out.append(body_, from, s.off - from);
    from = s.end;
  }
  out.append(body_, from, body_.size() - from);
  body_.swap(out);
}

base::Status StreamEncoder::Bytes(std::string& dst) {
  if (err_) return std::unexpected(*err_);
  // Must come before the sizes are added up, since it changes the offsets and with them their
  // uvarint lengths.
  if (inline_) reorderHotFirstInline();
  const uint8_t flags = inline_ ? FlagInlineNames : 0;
  size_t size = 3 + internal::UvarintLen(pairs_.size()) + internal::UvarintLen(count_) + body_.size();
  for (const auto& p : pairs_) size += internal::UvarintLen(p.id) + internal::UvarintLen(p.off);
  dst.reserve(dst.size() + size);
  dst.push_back(static_cast<char>(kMagic));
  dst.push_back(static_cast<char>(kVersion));
  dst.push_back(static_cast<char>(flags));
  AppendUvarint(dst, pairs_.size());
  for (const auto& p : pairs_) {
    AppendUvarint(dst, p.id);
    AppendUvarint(dst, p.off);
  }
  AppendUvarint(dst, count_);
  dst.append(body_);
  return {};
}

// The mode, tables and memo stay: memoised inline bytes hold names in full and do not depend on
// the record.
void StreamEncoder::Reset() {
  body_.clear();
  pairs_.clear();
  count_ = 0;
  err_.reset();
}

}  // namespace rovel::wire
