#include "repl/exec/keyread.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "base/format.h"

#include "repl/exec/exec.h"
#include "rovel/ast/ast.h"
#include "rovel/ast/rebuild.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/client/key_proof_client.h"
#include "rovel/dbrpc/client/key_read_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/watch_client.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/key_read.h"
#include "rovel/evaluator.h"
#include "rovel/operators.h"
#include "rovel/parser/parser.h"
#include "rovel/private_attrs.h"
#include "rovel/text.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;
namespace ast = rovel::ast;

namespace {

// Key reads tried before the SELECT scans instead: each retry follows the
// commits that came between the proof and the read.
constexpr int kKeyReadTries = 3;

const ast::Expr* unparen(const ast::Expr* e) {
  while (e && e->kind() == ast::NodeKind::ParenExpr) e = ast::As<ast::ParenExpr>(*e).Inner.get();
  return e;
}

// Calls f on every node of the tree, without recursion (a WHERE may nest deep).
template <class F>
void eachNode(const ast::Expr& root, F&& f) {
  std::vector<const ast::Expr*> todo{&root};
  while (!todo.empty()) {
    const ast::Expr* n = todo.back();
    todo.pop_back();
    f(*n);
    ast::ForEachExprChild(*n, [&](const ast::ExprPtr& k) {
      if (k) todo.push_back(k.get());
    });
  }
}

// Whether a record read back from the old line text may evaluate apart from
// the record as stored, which the scan's wire rows carry: the text writes a
// negative literal as a minus before a literal, and the minus of a zero real
// loses its sign while a magnitude past the integers turns an integer into a
// real. Such a record is left to the scan.
bool textMayDiffer(const rovel::Rovel& record) {
  const ast::RovelPtr tree = record.attrs();
  if (!tree) return false;
  bool differs = false;
  auto look = [&](const ast::Expr& n) {
    if (differs || n.kind() != ast::NodeKind::UnaryOp || ast::As<ast::UnaryOp>(n).Op != ast::UnaryOperator::Neg)
      return;
    const ast::Expr* x = unparen(ast::As<ast::UnaryOp>(n).Operand.get());
    if (x && x->kind() == ast::NodeKind::RealLiteral) {
      const double v = ast::As<ast::RealLiteral>(*x).Value;
      if (v == 0 || !(v < 9.2e18)) differs = true;
    }
  };
  // Most values are a lone literal, which holds no minus: only the others are walked.
  for (const auto& a : tree->Attributes) {
    if (differs) break;
    if (!a || !a->Value) continue;
    switch (a->Value->kind()) {
      case ast::NodeKind::IntegerLiteral:
      case ast::NodeKind::RealLiteral:
      case ast::NodeKind::StringLiteral:
      case ast::NodeKind::BooleanLiteral:
      case ast::NodeKind::UndefinedLiteral: continue;
      default: eachNode(*a->Value, look);
    }
  }
  return differs;
}

std::string doubtfulWhy(const keyProof& p) {
  return fmt::format("{} record(s) hold a key attribute that may differ from their row key", p.Doubtful.size());
}

// The string of `keyAttr == "text"` (either side, parentheses anywhere).
std::optional<std::string> equalityText(const ast::Expr* e, std::string_view keyAttr) {
  e = unparen(e);
  if (!e || e->kind() != ast::NodeKind::BinaryOp) return std::nullopt;
  const auto& op = ast::As<ast::BinaryOp>(*e);
  if (op.Op != ast::BinaryOperator::Eq) return std::nullopt;
  const ast::Expr* l = unparen(op.Left.get());
  const ast::Expr* r = unparen(op.Right.get());
  if (!l || !r) return std::nullopt;
  if (l->kind() == ast::NodeKind::StringLiteral) std::swap(l, r);
  if (l->kind() != ast::NodeKind::AttributeReference || r->kind() != ast::NodeKind::StringLiteral)
    return std::nullopt;
  const auto& ref = ast::As<ast::AttributeReference>(*l);
  if (ref.Scope != ast::ScopeNone || rovel::foldCompare(ref.Name, keyAttr) != 0) return std::nullopt;
  return ast::As<ast::StringLiteral>(*r).Value;
}

bool scalarLiteral(ast::NodeKind k) {
  switch (k) {
    case ast::NodeKind::IntegerLiteral:
    case ast::NodeKind::RealLiteral:
    case ast::NodeKind::StringLiteral:
    case ast::NodeKind::BooleanLiteral:
    case ast::NodeKind::UndefinedLiteral:
    case ast::NodeKind::ErrorLiteral: return true;
    default: return false;
  }
}


}  // namespace

std::optional<std::string> KeyEqualityText(std::string_view where, std::string_view keyAttr) {
  auto parsed = rovel::parser::ParseExpr(where);
  if (!parsed || !*parsed) return std::nullopt;
  return equalityText(parsed->get(), keyAttr);
}

namespace {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The WHERE a point SELECT by key carries, `name == "text"` with a bare name
// and printable ASCII text without quote or backslash, read without the
// expression parser (which reads it as the same equality): true and the name
// and text when it has that shape.
bool plainEquality(std::string_view w, std::string_view& name, std::string_view& text) {
  size_t i = 0;
  const size_t n = w.size();
  while (i < n && blank(w[i])) i++;
  const size_t nameAt = i;
  while (i < n && (std::isalnum(static_cast<unsigned char>(w[i])) || w[i] == '_')) i++;
  name = w.substr(nameAt, i - nameAt);
  if (!ast::IsBareAttributeName(name)) return false;
  while (i < n && blank(w[i])) i++;
  if (w.substr(i, 2) != "==") return false;
  i += 2;
  while (i < n && blank(w[i])) i++;
  if (i >= n || w[i] != '"') return false;
  const size_t textAt = ++i;
  while (i < n && w[i] >= 0x20 && w[i] <= 0x7e && w[i] != '"' && w[i] != '\\') i++;
  if (i >= n || w[i] != '"') return false;
  text = w.substr(textAt, i - textAt);
  for (i++; i < n; i++)
    if (!blank(w[i])) return false;
  return true;
}

}  // namespace

std::optional<keyConjunct> KeyConjunct(std::string_view where, std::string_view keyAttr) {
  if (std::string_view name, text; plainEquality(where, name, text)) {
    if (rovel::foldCompare(name, keyAttr) != 0) return std::nullopt;
    return keyConjunct{std::string(text), nullptr};
  }
  auto parsed = rovel::parser::ParseExpr(where);
  if (!parsed || !*parsed) return std::nullopt;
  if (auto t = equalityText(parsed->get(), keyAttr)) return keyConjunct{std::move(*t), nullptr};
  // The first equality among the top-level conjuncts; the rest are decided on
  // the records it finds, together with the equality itself.
  std::vector<const ast::Expr*> todo{parsed->get()};
  while (!todo.empty()) {
    const ast::Expr* e = unparen(todo.back());
    todo.pop_back();
    if (!e || e->kind() != ast::NodeKind::BinaryOp) continue;
    const auto& op = ast::As<ast::BinaryOp>(*e);
    if (op.Op != ast::BinaryOperator::And) {
      if (e == unparen(parsed->get())) return std::nullopt;
      if (auto t = equalityText(e, keyAttr)) return keyConjunct{std::move(*t), *parsed};
      continue;
    }
    // Right first onto the stack so that the left is looked at first.
    todo.push_back(op.Right.get());
    todo.push_back(op.Left.get());
  }
  return std::nullopt;
}

std::string LocalWhereWhy(const ast::Expr& where) {
  std::string why;
  eachNode(where, [&](const ast::Expr& n) {
    if (!why.empty()) return;
    switch (n.kind()) {
      case ast::NodeKind::AttributeReference: {
        const auto& ref = ast::As<ast::AttributeReference>(n);
        if (ref.Scope != ast::ScopeNone)
          why = "a further condition reads a scoped attribute";
        else if (rovel::Evaluator::IsCurrentTimeName(ref.Name))
          why = "a further condition reads CurrentTime";
        else if (rovel::IsPrivateAttribute(ref.Name))
          why = "a further condition reads a private attribute";
        break;
      }
      case ast::NodeKind::BinaryOp:
      case ast::NodeKind::UnaryOp:
      case ast::NodeKind::ParenExpr:
      case ast::NodeKind::ConditionalExpr:
      case ast::NodeKind::ElvisExpr: break;
      default:
        if (!scalarLiteral(n.kind())) why = "a further condition holds a function call, list, record or selection";
    }
  });
  return why;
}

bool ReadsOnlyLiterals(const rovel::Rovel& record, const ast::Expr& where) {
  bool ok = true;
  eachNode(where, [&](const ast::Expr& n) {
    if (!ok || n.kind() != ast::NodeKind::AttributeReference) return;
    ast::ExprPtr v = record.lookupInternal(ast::As<ast::AttributeReference>(n).Name);
    const ast::Expr* e = unparen(v.get());
    // The old text writes a negative number as a minus before a literal.
    while (e && e->kind() == ast::NodeKind::UnaryOp) e = unparen(ast::As<ast::UnaryOp>(*e).Operand.get());
    if (e && !scalarLiteral(e->kind())) ok = false;
  });
  return ok;
}

std::optional<std::string> KeyLiteral(const rovel::Rovel& record, std::string_view keyAttr) {
  ast::ExprPtr e = record.lookupInternal(keyAttr);
  if (!e || e->kind() != ast::NodeKind::StringLiteral) return std::nullopt;
  return ast::As<ast::StringLiteral>(*e).Value;
}

// ---- on the executor ----

std::string Executor::keyReadShapeWhy(const Statement& s, std::string* text, ast::ExprPtr* further) {
  if (keyReadsOff) return "key reads are off";
  if (!s.AsOf.empty()) return "an AS OF read";
  if (s.Where.empty()) return "no WHERE";
  auto t = KeyConjunct(s.Where, keyAttr);
  if (!t)
    return "WHERE is not an equality of the key attribute " + base::Quote(keyAttr) +
           " and a string, alone or among conditions joined by &&";
  if (t->Where)
    if (std::string w = LocalWhereWhy(*t->Where); !w.empty()) return w;
  if (rovel::IsPrivateAttribute(keyAttr)) return "the key attribute is private";
  if (txReads(s.Table)) return "the open transaction's writes are read through its own reads";
  if (isArchive(s.Table)) return "an append-only table";
  if (text) *text = std::move(t->Text);
  if (further) *further = std::move(t->Where);
  return "";
}

namespace {

// Brings p from its cursor to the table's head through the watch; seen, when
// given, is shown every event before p takes it.
base::Status followKeyProof(const std::shared_ptr<rovel::dbrpc::Client>& c, const base::ContextPtr& ctx,
                            std::string_view table, keyProof& p, std::string_view keyAttr,
                            const std::function<void(const dbrpc::WireWatchEvent&)>& seen) {
  auto watch = dbrpc::WatchWireTable(c, ctx, table, p.Cursor);
  if (!watch) return std::unexpected(watch.error());
  struct stopAtEnd {
    std::function<void()>& stop;
    ~stopAtEnd() {
      if (stop) stop();
    }
  } stopper{watch->Stop};
  dbrpc::WireWatchEvent ev;
  while (watch->Events->Next(ctx, ev)) {
    if (seen) seen(ev);
    if (p.apply(ev.Kind, ev.Key, ev.Ad, ev.Cursor, keyAttr)) return {};
    ev = dbrpc::WireWatchEvent{};
  }
  p.Cursor.clear();
  return std::unexpected(base::Error::New("the table's watch ended before it caught up"));
}

}  // namespace

namespace {

// The largest proof a catch-up asks of the server: its reply carries every
// doubtful and upper-case key, so a larger one is cheaper followed.
constexpr size_t kServerCatchUpKeys = 256;

}  // namespace

bool Executor::serverCatchUpApplies(const keyProof& p) const {
  if (serverKeyProofsOff || serverCatchUpsOff || p.GivenUp || p.Cursor.empty()) return false;
  return p.Doubtful.size() + p.Upper.size() <= kServerCatchUpKeys;
}

bool Executor::serverCatchUp(std::string_view table, keyProof& p, const dbrpc::StreamCall* asked) {
  if (!serverCatchUpApplies(p)) return false;
  auto got = asked ? dbrpc::KeyProofReplyOf(c, ctx(), *asked) : dbrpc::KeyProofOf(c, ctx(), table, keyAttr);
  if (!got) return false;
  if (!*got) {
    serverKeyProofsOff = true;
    return false;
  }
  std::optional<keyProof>& sp = (*got)->Proof;
  if (!sp || (!sp->GivenUp && sp->Cursor.empty())) {
    serverCatchUpsOff = true;
    return false;
  }
  p = std::move(*sp);
  return true;
}

base::Status Executor::advanceKeyProof(std::string_view table, keyProof& p) {
  if (serverCatchUp(table, p)) return {};
  if (p.Cursor.empty() && !p.GivenUp && !serverKeyProofsOff) {
    // The server's proof, at its cursor, is what replaying the watch from the
    // beginning would give; any answer short of one leaves the replay to do.
    auto got = dbrpc::KeyProofOf(c, ctx(), table, keyAttr);
    if (got && !*got) serverKeyProofsOff = true;
    if (got && *got && (*got)->Proof) {
      p = std::move(*(*got)->Proof);
      if (p.GivenUp || !p.Cursor.empty()) return {};
    }
  }
  return followKeyProof(c, ctx(), table, p, keyAttr, nullptr);
}

namespace {

// Event kinds of the wire-form watch, as the protocol numbers them.
constexpr uint8_t kWatchUpsert = 0, kWatchDelete = 1, kWatchSynced = 3;

// Brings p from its cursor to the table's head through the watch, as
// advanceKeyProof does once p has a cursor; *named when an event named one of
// keys, or stood for more than its key (a reset).
base::Status catchUpKeyProof(const std::shared_ptr<rovel::dbrpc::Client>& c, const base::ContextPtr& ctx,
                             std::string_view table, keyProof& p, std::string_view keyAttr,
                             const std::vector<std::string>& keys, bool* named) {
  return followKeyProof(c, ctx, table, p, keyAttr, [&](const dbrpc::WireWatchEvent& ev) {
    if (ev.Kind == kWatchUpsert || ev.Kind == kWatchDelete) {
      if (!*named) *named = std::find(keys.begin(), keys.end(), ev.Key) != keys.end();
    } else if (ev.Kind != kWatchSynced) {
      *named = true;
    }
  });
}

}  // namespace

bool Executor::keyReadPlan(const Statement& s, std::vector<std::string>* keys, std::string* why) {
  std::string text;
  if (std::string w = keyReadShapeWhy(s, &text); !w.empty()) {
    *why = std::move(w);
    return false;
  }
  keyProof& p = keyProofs[s.Table];
  if (!p.GivenUp) {
    auto head = dbrpc::WatchHead(c, ctx(), s.Table);
    if (!head) {
      *why = "reading the table's head: " + head.error().message();
      return false;
    }
    if (p.Cursor.empty() || head->value_or(std::string()) != p.Cursor) {
      if (auto st = advanceKeyProof(s.Table, p); !st) {
        *why = "following the table's watch: " + st.error().message();
        return false;
      }
    }
  }
  if (p.GivenUp) {
    *why = p.GivenUpWhy;
    return false;
  }
  auto got = p.candidates(text);
  if (!got) {
    *why = doubtfulWhy(p);
    return false;
  }
  *keys = std::move(*got);
  return true;
}

base::Result<std::optional<std::vector<rovel::RovelPtr>>> Executor::readByKey(const Statement& s,
                                                                            std::string* why) {
  using none = std::optional<std::vector<rovel::RovelPtr>>;
  std::string text;
  ast::ExprPtr further;
  if (std::string w = keyReadShapeWhy(s, &text, &further); !w.empty()) {
    if (why) *why = std::move(w);
    return none();
  }
  keyProof& p = keyProofs[s.Table];
  auto fail = [&](std::string w) {
    if (why) *why = std::move(w);
    return none();
  };
  bool caughtUp = false;  // the proof was just brought to the head
  bool proofPast = false;  // the server's proof came back past the read's head
  for (int attempt = 0; attempt < kKeyReadTries; attempt++) {
    if (p.GivenUp) return fail(p.GivenUpWhy);
    if ((attempt > 0 && !caughtUp) || p.Cursor.empty()) {
      if (auto st = advanceKeyProof(s.Table, p); !st) return fail("following the table's watch: " + st.error().message());
      if (p.GivenUp) return fail(p.GivenUpWhy);
    }
    auto keys = p.candidates(text);
    if (!keys) return fail(doubtfulWhy(p));
    std::vector<std::string> texts;
    std::optional<std::string> head;
    // After this session's own commit, while others commit, or after a proof
    // that came back past the read's head, the head is likely past the proof:
    // the server's proof, which the catch-up below would ask for next,
    // travels right behind the read. The server answers a session's key read
    // and proof in order, so the proof stands at the read's head, or past it
    // where a commit came between. Whatever the server ran first, the proof
    // is taken only where its cursor is the read's head. The last try asks
    // for none: it follows the watch, which always ends at a head.
    std::optional<dbrpc::StreamCall> proofAsked;
    struct cancelUntaken {
      const std::shared_ptr<dbrpc::Client>& c;
      std::optional<dbrpc::StreamCall>& call;
      ~cancelUntaken() {
        if (call) c->cancelPending(call->id);
      }
    } untaken{c, proofAsked};
    const bool own = attempt == 0 && committedSinceKeyRead.erase(s.Table) > 0;
    const bool others = attempt == 0 && othersCommitTo.contains(s.Table);
    const bool headMoved = attempt == 0 ? own || others : proofPast;
    const bool askProof = headMoved && attempt + 1 < kKeyReadTries && !serverKeyReadsOff &&
                          keys->size() <= dbrpc::kMaxKeyReadKeys && serverCatchUpApplies(p);
    proofPast = false;
    // One request where the server knows it: the records and the head read
    // after them, as the four requests below answer them.
    if (!serverKeyReadsOff && keys->size() <= dbrpc::kMaxKeyReadKeys) {
      auto readKeys = [&]() -> base::Result<std::optional<dbrpc::KeyReadReply>> {
        if (!askProof) return dbrpc::KeyReadOf(c, ctx(), s.Table, *keys);
        // The read and the proof (and a Begin sent ahead) leave in one write.
        dbrpc::Client::SendHold hold(c);
        VELMAR_ASSIGN_OR_RETURN(dbrpc::StreamCall read, dbrpc::SendKeyRead(c, ctx(), s.Table, *keys));
        if (auto sent = dbrpc::SendKeyProof(c, ctx(), s.Table, keyAttr)) proofAsked = std::move(*sent);
        return dbrpc::KeyReadReplyOf(c, ctx(), read, keys->size());
      };
      auto got = readKeys();
      // A failed KeyRead (a reply past the transport's message limit, a
      // missing table) leaves the requests below, which answer a record at a
      // time and name the failure as they always have.
      if (got && *got) {
        for (auto& t : (*got)->Texts)
          if (t) texts.push_back(std::move(*t));
        head = std::move((*got)->Head);
      } else if (got) {
        serverKeyReadsOff = true;
      }
    }
    if (!head) {
      auto tx = dbrpc::BeginTable(c, ctx(), s.Table);
      if (!tx) return fail("beginning the read: " + tx.error().message());
      base::Status st;
      for (const auto& k : *keys) {
        auto got = tx->LookupRovel(ctx(), k);
        if (!got) {
          st = std::unexpected(got.error());
          break;
        }
        if (got->Found) texts.push_back(std::move(got->Text));
      }
      tx->AbortUnanswered(ctx());
      if (!st) return fail("reading by key: " + st.error().message());
      auto watched = dbrpc::WatchHead(c, ctx(), s.Table);
      if (!watched) return fail("reading the table's head: " + watched.error().message());
      head = watched->value_or(std::string());
    }
    caughtUp = false;
    bool follow = *head != p.Cursor;
    // Others committing now are likely committing at the next read too; a
    // move that this session's own commit explains says nothing of them.
    if (attempt == 0) {
      if (follow && (others || !own)) {
        othersCommitTo.emplace(s.Table);
      } else if (!follow) {
        othersCommitTo.erase(s.Table);
      }
    }
    if (follow && (attempt == 0 || proofAsked) && serverCatchUp(s.Table, p, proofAsked ? &*proofAsked : nullptr)) {
      // Commits came between the proof and the read (the first read after
      // this session's own commit, say), and the server's proof took their
      // place. Where the keys to read stay the same and it stands at the
      // read's head, the records read answer as read there; where it stands
      // before the head (a server that answered it first), the few commits
      // between are followed below, which tells whether they named a key
      // read; else they are read again at its cursor.
      if (p.GivenUp) return fail(p.GivenUpWhy);
      caughtUp = true;
      auto now = p.candidates(text);
      if (!now) return fail(doubtfulWhy(p));
      follow = p.Cursor != *head;
      proofPast = follow && !CursorNotAfter(p.Cursor, *head);
      if (*now != *keys || proofPast) continue;
    }
    if (follow) {
      // Commits came between the proof and the read. The proof follows them;
      // when none named a key read and the keys to read stay the same, the
      // records read are those at the proof's new cursor, and they answer as
      // read there.
      bool named = false;
      if (auto st = catchUpKeyProof(c, ctx(), s.Table, p, keyAttr, *keys, &named); !st)
        return fail("following the table's watch: " + st.error().message());
      if (p.GivenUp) return fail(p.GivenUpWhy);
      caughtUp = true;
      auto now = p.candidates(text);
      if (!now) return fail(doubtfulWhy(p));
      if (named || *now != *keys) continue;
    }
    std::vector<rovel::RovelPtr> out;
    for (const auto& t : texts) {
      auto rec = rovel::ParseOld(t);
      if (!rec) return fail("parsing a record read by key: " + rec.error().message());
      auto lit = KeyLiteral(**rec, keyAttr);
      if (!lit || rovel::CompareStringsFold(*lit, text) != 0) continue;
      if (textMayDiffer(**rec)) return fail("the record read by key holds a value its text form cannot carry");
      if (further) {
        if (!ReadsOnlyLiterals(**rec, *further))
          return fail("a further condition reads an attribute that the record read by key computes");
        // Kept, as by the scan, only where the WHERE is the boolean true.
        const rovel::Value v = (*rec)->EvaluateExpr(further);
        if (!v.IsBool() || v.intVal == 0) continue;
      }
      out.push_back(std::move(*rec));
    }
    // Two matches would come in the scan's order, which a key read does not know.
    if (out.size() > 1) return fail("more than one row key folds to the text");
    return std::optional(std::move(out));
  }
  return fail("the table changed during each key read tried");
}

}  // namespace repl
