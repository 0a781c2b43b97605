/*
 * Opens a join side as a sequence of rows and answers attribute reads on those rows, from the wire
 * bytes while a literal is enough and from a decoded record otherwise. joinSource picks the
 * reader; adRows and wireRows then pass rows to the callback, either one reused row or rows held
 * in an arena. A read tries the decoded record first, then nodes noted for prepared names, then a
 * lookup in the bytes. Once record() has decoded a row, later reads use that record. Decoded and
 * projected records are published by compare-and-swap, so threads racing on one row end up sharing
 * one result.
 */
#include "rovel/db/join/join_row.h"

#include <cstring>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/db/catalog.h"
#include "rovel/db/join/join_read_plan.h"
#include "rovel/db/join/join_spec.h"
#include "rovel/db/view.h"

namespace rovel::db {

namespace {

// Rows with no bytes and rows that fail to decode share this one record, so nothing may be
// inserted into it through a returned pointer.
RovelPtr emptyRecord() {
  static const RovelPtr empty = Rovel::New();
  return empty;
}

}  // namespace

// A prepared name answers as LookupByName does, without lowering and hashing
// the name at every row.
std::optional<std::string_view> joinRow::wireNode(std::string_view name, const wire::NameLookup::Key* key) const {
  if (!key) return wire::Ad(w).LookupByName(name);
  std::string_view found;
  if (found_ != nullptr) {
    // An answer of 0 is final, the row lacks the name; -1 only says the name was not among the
    // noted keys, so the bytes are searched below.
    if (const int got = found_->find(*key, &found); got >= 0) {
      if (got == 0) return std::nullopt;
      return found;
    }
  }
  wire::NameLookup look;
  look.Reset(w);
  if (look.Find(*key, &found) != wire::NameLookup::Status::kFound) return std::nullopt;
  return found;
}

RovelPtr joinRow::record() const {
  if (RovelPtr cur = decoded()) return cur;
  RovelPtr made;
  if (!w.empty()) {
    auto tree = wire::Decode(w, nullptr);
    if (tree) made = Rovel::FromAST(std::move(*tree));
  }
  if (!made) made = emptyRecord();
  RovelPtr expected;
  // If another thread published first, the exchange fails and loads that thread's record into
  // expected; this copy is dropped, so callers all see the same record.
  if (ad.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    // Set after the record is stored: decoded() reads the flag first and, on true, must find the
    // pointer in place.
    hasAd.store(true, std::memory_order_release);
    return made;
  }
  hasAd.store(true, std::memory_order_release);
  return expected;
}

Value litValue(uint8_t kind, bool b, int64_t i, std::string_view s, double r) {
  switch (kind) {
    case wire::kLitError: return NewErrorValue();
    case wire::kLitBool: return NewBoolValue(b);
    case wire::kLitInt: return NewIntValue(i);
    case wire::kLitReal: return NewRealValue(r);
    case wire::kLitString: return NewStringValue(s);
    default: return NewUndefinedValue();
  }
}

namespace {

// What a found literal says (findLit, litAt: got < 0 nothing was found, 0 the
// attribute is absent).
std::optional<Value> foundValue(int got, const wire::ScalarView& lit) {
  if (got < 0) return std::nullopt;
  // Absence is an answer, the undefined value, so the caller does not go on to search the bytes.
  if (got == 0) return NewUndefinedValue();
  return litValue(lit.Kind, lit.Bool, lit.Int, lit.Str, lit.Real);
}

}  // namespace

std::pair<Value, bool> joinRow::attrOf(std::string_view name, bool borrow, bool* fromWire,
                                       const wire::NameLookup::Key* key) const {
  if (RovelPtr rec = decoded()) return {rec->EvaluateAttr(name), true};
  // Undecided rather than undefined, which sends eval to record() and its empty record.
  if (w.empty()) return {NewUndefinedValue(), false};
  if (fromWire) *fromWire = true;
  const std::optional<std::string_view> node = wireNode(name, key);
  if (!node) return {NewUndefinedValue(), true};
  if (auto lit = wire::ScalarValue(*node); lit && wire::IsLiteralNode(*node)) {
    // No owner: the value points into the row's bytes and keeps nothing alive.
    if (borrow && lit->Kind == wire::kLitString) return {NewSharedStringValue(nullptr, lit->Str), true};
    return {litValue(lit->Kind, lit->Bool, lit->Int, lit->Str, lit->Real), true};
  }
  // The attribute holds an expression, so its value needs the decoded record.
  return {NewUndefinedValue(), false};
}

int joinRow::wireScalar(const wire::NameLookup::Key& key, wire::ScalarView* lit) const {
  // A decoded row answers -1 even for a literal, so the caller must then read through the record.
  if (w.empty() || hasAd.load(std::memory_order_acquire)) return -1;
  if (found_ != nullptr) {
    if (const int got = found_->findLit(key, lit); got >= 0) return got;
  }
  // The name may be empty because wireNode goes by the key when one is given. Nodes noted without
  // literals make findLit answer -1, but are still used here.
  const std::optional<std::string_view> node = wireNode({}, &key);
  if (!node) return 0;
  auto v = wire::ScalarValue(*node);
  if (!v || !wire::IsLiteralNode(*node)) return -1;
  *lit = *v;
  return 1;
}

std::pair<Value, bool> joinRow::attr(std::string_view name) const { return attrOf(name, false); }

std::optional<Value> joinRow::literal(std::string_view name) const { return literalAs(name, nullptr); }

std::optional<Value> joinRow::literal(std::string_view name, const wire::NameLookup::Key& key) const {
  return literalAs(name, &key);
}

std::optional<Value> joinRow::literalAs(std::string_view name, const wire::NameLookup::Key* key) const {
  RovelPtr rec = decoded();
  // With neither bytes nor a record, the row takes the empty record, so any name reads as
  // undefined instead of as an expression.
  if (!rec && w.empty()) rec = record();
  if (rec) {
    const ast::ExprPtr e = rec->lookupInternal(name);
    if (!e) return NewUndefinedValue();
    switch (e->kind()) {
      case ast::NodeKind::IntegerLiteral: return NewIntValue(ast::As<ast::IntegerLiteral>(*e).Value);
      case ast::NodeKind::RealLiteral: return NewRealValue(ast::As<ast::RealLiteral>(*e).Value);
      case ast::NodeKind::BooleanLiteral: return NewBoolValue(ast::As<ast::BooleanLiteral>(*e).Value);
      // The string value takes the literal's node as its owner, so its text outlives the row.
      case ast::NodeKind::StringLiteral: return NewSharedStringValue(e, ast::As<ast::StringLiteral>(*e).Value);
      case ast::NodeKind::UndefinedLiteral: return NewUndefinedValue();
      case ast::NodeKind::ErrorLiteral: return NewErrorValue();
      default: return std::nullopt;
    }
  }
  if (key && found_ != nullptr) {
    wire::ScalarView lit;
    if (auto v = foundValue(found_->findLit(*key, &lit), lit)) return v;
  }
  const std::optional<std::string_view> node = wireNode(name, key);
  if (!node) return NewUndefinedValue();
  if (auto lit = wire::ScalarValue(*node); lit && wire::IsLiteralNode(*node)) {
    return litValue(lit->Kind, lit->Bool, lit->Int, lit->Str, lit->Real);
  }
  return std::nullopt;
}

// Keep a separate keysOf and at pair for each key: only the address of the key array is compared,
// so a second key sharing the pair would get the first key's position. With keys k and v, a read
// of v scans once, stores 1, and later rows over the same array go straight to lits[1]. A stored
// -1 is kept too and gives nullopt.
std::optional<Value> joinRow::foundLiteral(const wire::NameLookup::Key& key, const wire::NameLookup::Key** keysOf,
                                           std::ptrdiff_t* at) const {
  // As literalAs: a decoded record, or a row without its wire form, answers first.
  if (found_ == nullptr || found_->lits.empty() || w.empty() || hasAd.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  if (found_->keys.data() != *keysOf) {
    *keysOf = found_->keys.data();
    *at = found_->at(key);
  }
  wire::ScalarView lit;
  return foundValue(found_->litAt(*at, &lit), lit);
}

Value joinRow::eval(std::string_view name) const {
  auto [v, decided] = attrOf(name, false);
  if (decided) return v;
  return record()->EvaluateAttr(name);
}

Value joinRow::evalBorrowed(std::string_view name, bool* literal) const {
  return evalBorrowedAs(name, nullptr, literal);
}

Value joinRow::evalBorrowed(std::string_view name, const wire::NameLookup::Key& key, bool* literal) const {
  return evalBorrowedAs(name, &key, literal);
}

// An undecided read decodes the row, so later reads go to the record and report *literal as false,
// even for attributes that hold literals.
Value joinRow::evalBorrowedAs(std::string_view name, const wire::NameLookup::Key* key, bool* literal) const {
  bool wire = false;
  auto [v, decided] = attrOf(name, true, &wire, key);
  if (literal) *literal = wire && decided;
  if (decided) return v;
  return record()->EvaluateAttr(name);
}

// Attributes are carried over as expressions, not evaluated. A null record gives an empty one when
// names are given, but comes back null when they are absent.
RovelPtr project(const RovelPtr& record, const NameListOpt& names) {
  if (!names) return record;
  auto out = Rovel::New();
  if (!record) return out;
  for (const auto& n : *names) {
    if (auto e = record->lookupInternal(n)) out->Insert(n, std::move(e));
  }
  return out;
}

RovelPtr joinRow::member(const NameListOpt& projection) const {
  // Decodes just the named nodes and leaves the row in wire form; without a projection, or once
  // decoded, the whole record is the source.
  if (projection && !w.empty() && !decoded()) {
    auto out = Rovel::New();
    const wire::Ad a(w);
    bool ok = true;
    for (const auto& n : *projection) {
      auto node = a.LookupByName(n);
      if (!node) continue;
      auto e = wire::DecodeNodeInline(*node);
      if (!e) {
        // One node that fails to decode discards the partial result, and the projection is redone
        // from the whole record.
        ok = false;
        break;
      }
      out->Insert(n, std::move(*e));
    }
    if (ok) return out;
  }
  return project(record(), projection);
}

// The first call's projection fixes the result: a later call with another list gets the same
// record until reset.
RovelPtr joinRow::memberKept(const NameListOpt& projection) const {
  if (RovelPtr m = held.load(std::memory_order_acquire)) return m;
  RovelPtr made = member(projection);
  RovelPtr expected;
  if (held.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    // Stored after held, so that the bare pointer is never visible without its owner. reset also
    // clears held only when this pointer is set; without it a reused row would carry the old
    // member over to its next record.
    heldRef.store(made.get(), std::memory_order_release);
    return made;
  }
  return expected;
}

const Rovel* joinRow::memberKeptRef(const NameListOpt& projection) const {
  if (const Rovel* m = heldRef.load(std::memory_order_acquire)) return m;
  // The temporary shared pointer ends here, but held still owns the record.
  return memberKept(projection).get();
}

// ---- arena ----

joinRow* rowArena::nextRow() {
  // blockUsed_ starts at kBlock, so the first call allocates; row 513 opens the second block.
  // Growing blocks_ moves only the owning pointers, so rows handed out keep their address.
  if (blockUsed_ == kBlock) {
    blocks_.push_back(std::make_unique<joinRow[]>(kBlock));
    blockUsed_ = 0;
  }
  return &blocks_.back()[blockUsed_++];
}

const joinRow* rowArena::holdWire(std::string_view bytes) {
  // A record is never split. With 65000 of 65536 bytes used, a 1000-byte record opens a new chunk
  // and the last 536 bytes stay unused. A 70000-byte record gets a chunk of exactly its size.
  if (chunks_.empty() || chunks_.back().size - chunks_.back().used < bytes.size()) {
    chunk c;
    c.size = bytes.size() > kChunk ? bytes.size() : kChunk;
    c.bytes = std::make_unique<char[]>(c.size);
    chunks_.push_back(std::move(c));
  }
  chunk& c = chunks_.back();
  char* dst = c.bytes.get() + c.used;
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
  c.used += bytes.size();
  joinRow* r = nextRow();
  r->reset(std::string_view(dst, bytes.size()), nullptr);
  return r;
}

const joinRow* rowArena::holdDecoded(RovelPtr record) {
  joinRow* r = nextRow();
  r->reset({}, std::move(record));
  return r;
}

// A row with wire bytes counts those alone, even if it has also been decoded. The scratch buffer
// is per thread, so repeated calls can reuse its capacity.
int64_t heldBytes(const joinRow& row) {
  if (!row.wire().empty()) return static_cast<int64_t>(row.wire().size());
  RovelPtr rec = row.record();
  thread_local std::string scratch;
  scratch.clear();
  if (rec && rec->tree() && wire::EncodeInline(scratch, rec->tree().get())) {
    return static_cast<int64_t>(scratch.size());
  }
  // A record the encoder refuses still occupies memory: count its text.
  return rec ? static_cast<int64_t>(rec->String().size()) : 0;
}

// ---- sources ----

namespace {

using AdSeq = Seq<ast::RovelPtr>;

// Decoded records as join rows.
std::shared_ptr<joinSourceSeq> adRows(std::vector<AdSeq> parts) {
  auto src = std::make_shared<joinSourceSeq>();
  // A bare pointer, because a shared one captured in run would make the source own itself and
  // never be freed. The source must therefore outlive the call to run.
  joinSourceSeq* self = src.get();
  src->run = [parts = std::move(parts), self](const JoinRowFn& fn, bool hold) {
    std::shared_ptr<rowArena> arena;
    if (hold) {
      arena = std::make_shared<rowArena>();
      // Each held run replaces the arena, so rows of an earlier run stay valid only if someone
      // else kept their arena.
      self->arena = arena;
    }
    joinRow reused;
    bool stopped = false;
    for (const auto& part : parts) {
      part([&](const ast::RovelPtr& tree) {
        RovelPtr rec = Rovel::FromAST(tree);
        if (hold) {
          stopped = !fn(arena->holdDecoded(std::move(rec)));
        } else {
          reused.reset({}, std::move(rec));
          stopped = !fn(&reused);
        }
        return !stopped;
      });
      // Returning false ends only the current part; this keeps a stopped reader from being given
      // rows of the next one.
      if (stopped) break;
    }
  };
  return src;
}

// Wire-form records as join rows: a held row's bytes are copied into the
// arena, since the read reuses its buffer.
std::shared_ptr<joinSourceSeq> wireRows(DB::WireSeq seq) {
  auto src = std::make_shared<joinSourceSeq>();
  src->narrowed = true;
  joinSourceSeq* self = src.get();
  src->run = [seq = std::move(seq), self](const JoinRowFn& fn, bool hold) {
    std::shared_ptr<rowArena> arena;
    if (hold) {
      arena = std::make_shared<rowArena>();
      self->arena = arena;
    }
    joinRow reused;
    seq([&](std::string_view bytes) {
      if (hold) return fn(arena->holdWire(bytes));
      // Also drops the record decoded for the previous row, so that its values cannot answer for
      // these bytes.
      reused.reset(bytes, nullptr);
      return fn(&reused);
    });
  };
  return src;
}

}  // namespace

base::Result<std::shared_ptr<joinSourceSeq>> joinSource(Catalog& cat, const NameListOpt& readAttrs,
                                                        const JoinSide& side, bool redacted) {
  const std::string constraint = blankText(side.Constraint) ? std::string("true") : side.Constraint;
  // The first kind that knows the name wins, and redacted has to reach whichever read is opened,
  // the fan included.
  if (auto [db, ok] = cat.Table(side.Table); ok && db) {
    if (readAttrs) {
      if (auto [seq, opened] = narrowTableRead(*db, constraint, *readAttrs, redacted); opened) {
        auto src = wireRows(std::move(seq));
        // Takes the same constraint, attributes and redaction as the sequence, since both must
        // yield the same rows. Narrowed archive reads below get no fan.
        src->fan = narrowTableFan(db, constraint, *readAttrs, redacted);
        return src;
      }
    }
    VELMAR_ASSIGN_OR_RETURN(auto seq, redacted ? db->QueryRedacted(constraint) : db->Query(constraint));
    return adRows({std::move(seq)});
  }
  // A view ignores readAttrs and is read whole, as decoded rows.
  if (auto backing = cat.ViewBacking(side.Table)) {
    std::vector<AdSeq> parts;
    VELMAR_ASSIGN_OR_RETURN(auto live, redacted ? backing->QueryRedacted(constraint) : backing->Query(constraint));
    parts.push_back(std::move(live));
    if (auto [view, found] = cat.View(side.Table); found && view) {
      if (auto [sealed, has] = view->SealedArchive(); has && sealed) {
        // An error here fails the whole side instead of returning the live rows alone, which would
        // pass for a complete answer.
        VELMAR_ASSIGN_OR_RETURN(auto old, redacted ? sealed->QueryLimitRedacted(constraint, 0)
                                                   : sealed->QueryLimit(constraint, 0));
        parts.push_back(std::move(old));
      }
    }
    return adRows(std::move(parts));
  }
  if (auto [arch, ok] = cat.ArchiveTable(side.Table); ok && arch) {
    if (readAttrs) {
      if (auto [seq, opened] = narrowArchiveRead(*arch, constraint, *readAttrs, redacted); opened) {
        return wireRows(std::move(seq));
      }
    }
    VELMAR_ASSIGN_OR_RETURN(auto seq, redacted ? arch->QueryLimitRedacted(constraint, 0) : arch->QueryLimit(constraint, 0));
    return adRows({std::move(seq)});
  }
  return std::unexpected(base::Error::New("no such table: " + side.Table));
}

}  // namespace rovel::db
