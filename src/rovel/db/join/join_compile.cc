/*
 * Turns a join spec into a joinPlan and answers what a row walk asks of it: whether a condition
 * holds and which hash key a row has. compileJoin flattens the spec into sides and steps, where
 * side 0 is the scan and step i folds in side i + 1, and refuses out-of-scope reads. A condition
 * is kept as a parsed tree and, where its terms allow, as an alias-compiled program and as direct
 * comparisons; evaluation takes the direct form first and the tree last. rowKey and sideKey must
 * write identical bytes for values that are to match.
 */
#include "rovel/db/join/join_compile.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <cmath>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/builtins/builtins_case.h"
#include "rovel/db/join/join_read_plan.h"
#include "rovel/operators.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::db {

namespace {

base::Error refusal(std::string msg) { return base::Error::New(std::move(msg)); }

// A term's alias references when it is non-blank and compiles alias-native;
// nullopt otherwise (it then reads no side for the scope checks).
std::optional<std::vector<vm::AliasRef>> nativeRefs(std::string_view text,
                                                   std::span<const std::string> aliases) {
  if (blankText(text)) return std::nullopt;
  // A text that does not parse gives nullopt here without an error; compileJoin reports it when it
  // parses the same text with ParseExpr.
  auto q = vm::ParseAliases(text, aliases);
  if (!q || !*q || !(*q)->AliasNative()) return std::nullopt;
  return (*q)->AliasRefs();
}

// False both for a term that names no side and for one that is not alias-native. Code that must
// tell these apart calls nativeRefs itself, as the later steps of compileJoin do.
bool namesASide(std::string_view text, std::span<const std::string> aliases) {
  auto refs = nativeRefs(text, aliases);
  return refs && !refs->empty();
}

// maxSide is the last side a term may read: s for the ON terms of step s, s - 1 for its equality
// row halves and band bounds. With sides a, b, c, an ON term of step 1 that reads c has alias
// index 2 > 1 and is refused. Terms that are not alias-native pass unchecked.
base::Status refuseUnscopedSides(std::string_view clause, std::span<const std::string> terms,
                                 std::span<const std::string> aliases, int64_t maxSide) {
  for (const auto& t : terms) {
    auto refs = nativeRefs(t, aliases);
    if (!refs) continue;
    for (const auto& r : *refs) {
      if (r.Alias > maxSide && static_cast<size_t>(r.Alias) < aliases.size()) {
        return std::unexpected(refusal(fmt::format(
            "{} term {} reads {}, which a later step folds in; SQL does not allow a forward "
            "reference",
            clause, base::Quote(t), aliases[static_cast<size_t>(r.Alias)])));
      }
    }
  }
  return {};
}

// Refuses terms that read the one side s; `what` is the join kind as the message words it.
base::Status refuseSideRead(std::string_view clause, std::span<const std::string> terms,
                            std::span<const std::string> aliases, int64_t s, std::string_view what) {
  for (const auto& t : terms) {
    auto refs = nativeRefs(t, aliases);
    if (!refs) continue;
    for (const auto& r : *refs) {
      if (r.Alias == s) {
        return std::unexpected(refusal(
            fmt::format("{} term {} reads {}, which {} tests but does not fold in; its attributes "
                        "are in no row",
                        clause, base::Quote(t), aliases[static_cast<size_t>(s)], what)));
      }
    }
  }
  return {};
}

// A semi or anti join only tests its side, so no row carries that side's attributes afterwards.
// The step's own ON may still read them; WHERE, and the ON terms and equality row halves of later
// steps, may not.
base::Status refuseSemiSideRefs(const std::vector<JoinSide>& sides, const std::vector<JoinStep>& steps,
                                const std::vector<std::string>& post,
                                std::span<const std::string> aliases) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const JoinKind k = steps[i].Kind;
    if (k != JoinSemi && k != JoinAnti) continue;
    const auto s = static_cast<int64_t>(i + 1);
    const std::string_view what = k == JoinSemi ? "a semi join" : "an anti join";
    if (sides[i + 1].Project) {
      return std::unexpected(refusal(
          fmt::format("{} contributes no attributes, so {} may not be projected from; drop its Project",
                      what, aliases[i + 1])));
    }
    VELMAR_TRY(refuseSideRead("WHERE", post, aliases, s, what));
    // Starts after step i, since that step is the one that tests side s.
    for (size_t j = i + 1; j < steps.size(); ++j) {
      VELMAR_TRY(refuseSideRead("ON", steps[j].Cond, aliases, s, what));
      for (const auto& eq : steps[j].Equi) {
        const std::string left[] = {eq.Left};
        VELMAR_TRY(refuseSideRead("join equality", left, aliases, s, what));
      }
    }
  }
  return {};
}

// Keeps the order of the terms and stops at the first that fails to parse, naming the clause and
// the term in the error.
base::Result<std::vector<ast::ExprPtr>> compileAll(std::string_view clause,
                                                   const std::vector<std::string>& terms) {
  std::vector<ast::ExprPtr> out;
  out.reserve(terms.size());
  for (const auto& t : terms) {
    auto e = parser::ParseExpr(t);
    if (!e) {
      return std::unexpected(
          base::Error::Wrap(fmt::format("{} term {}", clause, base::Quote(t)), std::move(e.error())));
    }
    out.push_back(std::move(*e));
  }
  return out;
}

// All or nothing: one term that is not alias-native gives null, and the whole condition is then
// left to the tree. No error is reported, because compileJoin has already passed the same terms
// through compileAll.
std::unique_ptr<aliasedCond> compileAliasedCond(const std::vector<std::string>& terms,
                                                std::span<const std::string> aliases) {
  if (terms.empty()) return nullptr;
  std::vector<vm::QueryPtr> qs;
  for (const auto& t : terms) {
    auto q = vm::ParseAliases(t, aliases);
    if (!q || !*q || !(*q)->AliasNative()) return nullptr;
    qs.push_back(std::move(*q));
  }
  return std::make_unique<aliasedCond>(std::move(qs));
}

// Null means the value has no compiled form and has to be evaluated from its parsed tree.
std::unique_ptr<aliasedValue> compileAliasedValue(std::string_view text,
                                                  std::span<const std::string> aliases) {
  auto q = vm::ParseAliases(text, aliases);
  if (!q || !*q || !(*q)->AliasNative()) return nullptr;
  return std::make_unique<aliasedValue>(std::move(*q));
}

// In an alias-compiled program a name without an alias reads as undefined. That is why a bare
// `Owner` on the first step, which means side 0's attribute, must not be answered by such a
// program.
Value unqualifiedUndefined(std::string_view, ast::AttributeScope) { return NewUndefinedValue(); }

// Strips any depth of parentheses, so `((j).Cpus)` is seen as a selection; null stays null.
const ast::Expr* unparen(const ast::Expr* e) {
  while (e && e->kind() == ast::NodeKind::ParenExpr) e = ast::As<ast::ParenExpr>(*e).Inner.get();
  return e;
}

// The side and name of a bound that reads one attribute of one side joined
// before step s: `alias.name`, or on the first step a bare name (side 0);
// side -1 for anything else.
std::pair<int, std::string> plainSideAttr(std::string_view text, std::span<const std::string> aliases, int64_t s) {
  text = base::TrimSpace(text);
  // Only the first step has a single side in its row, so only there does a bare name say which
  // side it means.
  if (s == 1) {
    if (std::string bare = bareAttrName(text); !bare.empty()) return {0, std::move(bare)};
  }
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return {-1, {}};
  const std::string alias = ast::LowerName(base::TrimSpace(text.substr(0, dot)));
  const std::string_view rest = base::TrimSpace(text.substr(dot + 1));
  std::string name = bareAttrName(rest);
  // The parsed name must be the very text after the dot. If anything else surrounds it the two
  // differ, and the bound does not count as plain.
  if (name.empty() || name != rest) return {-1, {}};
  // Sides from s on are not joined yet. With aliases j, u and s = 2, `u.Rank` gives {1, "Rank"};
  // with s = 1 the loop stops before u and the result is side -1.
  for (int64_t k = 0; k < s && static_cast<size_t>(k) < aliases.size(); ++k) {
    if (ast::LowerName(aliases[static_cast<size_t>(k)]) == alias) return {static_cast<int>(k), std::move(name)};
  }
  return {-1, {}};
}

// A bound of the form `side attribute + number` (either order) or
// `side attribute - number` / `number - side attribute`, the attribute as
// plainSideAttr reads it; side -1 for anything else.
std::pair<int, std::string> shiftedSideAttr(const ast::Expr* e, std::span<const std::string> aliases, int64_t s,
                                            bandPlan::shift& out) {
  e = unparen(e);
  if (!e || e->kind() != ast::NodeKind::BinaryOp) return {-1, {}};
  const auto& b = ast::As<ast::BinaryOp>(*e);
  if (b.Op != ast::BinaryOperator::Add && b.Op != ast::BinaryOperator::Sub) return {-1, {}};
  // Accepts an integer or real literal, in parentheses or not. Another constant form such as `1 +
  // 2` is a BinaryOp and returns false.
  auto number = [&](const ast::Expr* x, Value& v) {
    x = unparen(x);
    if (!x) return false;
    if (x->kind() == ast::NodeKind::IntegerLiteral) {
      v = NewIntValue(ast::As<ast::IntegerLiteral>(*x).Value);
      return true;
    }
    if (x->kind() == ast::NodeKind::RealLiteral) {
      v = NewRealValue(ast::As<ast::RealLiteral>(*x).Value);
      return true;
    }
    return false;
  };
  auto attrOf = [&](const ast::Expr* x) -> std::pair<int, std::string> {
    x = unparen(x);
    if (!x) return {-1, {}};
    if (x->kind() == ast::NodeKind::AttributeReference) {
      attrSet one;
      if (s != 1 || !walkSideRefs(one, x)) return {-1, {}};
      return {0, one.names[0]};
    }
    // Passing s as the number of sides keeps the side being joined, and those after it, from
    // matching.
    return selectedSideAttr(x, aliases, static_cast<size_t>(s));
  };
  bandPlan::shift sh;
  sh.op = b.Op;
  std::pair<int, std::string> found{-1, {}};
  // The right operand is tried as the number first. `j.Start + 10` gives op Add and num 10; `10 -
  // j.Start` sets numFirst, which matters because subtraction is not symmetric. With two literals
  // the left one fails attrOf, and the result is side -1.
  if (number(b.Right.get(), sh.num)) {
    found = attrOf(b.Left.get());
  } else if (number(b.Left.get(), sh.num)) {
    sh.numFirst = true;
    found = attrOf(b.Right.get());
  }
  if (found.first < 0) return {-1, {}};
  sh.on = true;
  // Written only on success, so a failed match leaves the caller's shift as it was.
  out = std::move(sh);
  return found;
}

// A step's bands, each end parsed and compiled with the aliases; a band that
// cannot window anything, or whose bound reads a side not yet joined, is
// refused.
base::Result<std::vector<bandPlan>> compileBands(const std::vector<JoinBand>& bands,
                                                 std::span<const std::string> aliases, int64_t s,
                                                 JoinKind kind) {
  std::vector<bandPlan> out;
  if (bands.empty()) return out;
  const std::string& alias = aliases[static_cast<size_t>(s)];
  if (kind == JoinCross) {
    return std::unexpected(refusal(fmt::format(
        "a cross join pairs every row with every row, so it has no band to window on; drop the band "
        "or give {} a condition",
        alias)));
  }
  for (size_t i = 0; i < bands.size(); ++i) {
    const JoinBand& b = bands[i];
    bandPlan bp;
    bp.attr = std::string(base::TrimSpace(b.Attr));
    if (bp.attr.empty()) {
      return std::unexpected(refusal(fmt::format("band {} of {} names no attribute to window on", i, alias)));
    }
    if (blankText(b.Lo) && blankText(b.Hi)) {
      return std::unexpected(refusal(fmt::format(
          "band {} of {} bounds {} at neither end, so it admits every row; drop it", i, alias, bp.attr)));
    }
    for (int end = 0; end < 2; ++end) {
      const std::string& text = end == 0 ? b.Lo : b.Hi;
      // A blank end keeps the defaults of bandPlan, so the band is bounded at its other end only;
      // both ends blank was refused above.
      if (blankText(text)) continue;
      auto e = parser::ParseExpr(text);
      if (!e) {
        return std::unexpected(base::Error::Wrap(
            fmt::format("band {} of {}, {} bound {}", i, alias, end == 0 ? "lower" : "upper", base::Quote(text)),
            std::move(e.error())));
      }
      const std::string term[] = {text};
      // A bound is worked out before side s has a row, so it may read sides up to s - 1 only.
      VELMAR_TRY(refuseUnscopedSides("band bound", term, aliases, s - 1));
      // On the first step a bare name reads side 0, which the aliased form
      // would answer as undefined: there it is used only when it names a side,
      // as for equality row halves.
      auto aliased = s == 1 && !namesASide(text, aliases) ? nullptr : compileAliasedValue(text, aliases);
      auto [side, name] = plainSideAttr(text, aliases, s);
      // Reads the parsed tree through e, so it has to run before *e is moved into bp below.
      if (side < 0) std::tie(side, name) = shiftedSideAttr(e->get(), aliases, s, end == 0 ? bp.loShift : bp.hiShift);
      (end == 0 ? bp.lo : bp.hi) = std::move(*e);
      (end == 0 ? bp.loAlias : bp.hiAlias) = std::move(aliased);
      (end == 0 ? bp.loSide : bp.hiSide) = side;
      (end == 0 ? bp.loAttr : bp.hiAttr) = std::move(name);
    }
    bp.loOpen = b.LoOpen;
    bp.hiOpen = b.HiOpen;
    out.push_back(std::move(bp));
  }
  return out;
}

// Every term must be boolean true: an undefined, an error or a number fails the condition, and the
// first failure ends the loop. No terms at all means true.
bool evalTrue(const std::vector<ast::ExprPtr>& terms, const RovelPtr& rec) {
  for (const auto& t : terms) {
    if (!isTrue(rec->EvaluateExpr(t))) return false;
  }
  return true;
}

}  // namespace

namespace {

bool asciiName(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return !s.empty();
}

// Only comparisons qualify; logical and arithmetic operators leave the condition to the program or
// the tree.
bool directOp(ast::BinaryOperator op) {
  switch (op) {
    case ast::BinaryOperator::Eq:
    case ast::BinaryOperator::Ne:
    case ast::BinaryOperator::Lt:
    case ast::BinaryOperator::Le:
    case ast::BinaryOperator::Gt:
    case ast::BinaryOperator::Ge:
    case ast::BinaryOperator::Is:
    case ast::BinaryOperator::Isnt: return true;
    default: return false;
  }
}

}  // namespace

std::unique_ptr<directCond> compileDirectCond(const std::vector<std::string>& terms,
                                              std::span<const std::string> aliases) {
  // One unsuitable term gives null for the whole list. `j.Owner == u.Owner` becomes {Eq, 0, 1,
  // Owner, Owner}, while `u.Rank > 2` has a literal where a side attribute is needed, so a list
  // that holds it has no direct form.
  if (terms.empty()) return nullptr;
  auto out = std::make_unique<directCond>();
  for (const auto& t : terms) {
    auto e = parser::ParseExpr(t);
    if (!e || !*e) return nullptr;
    const ast::Expr* u = unparen(e->get());
    if (!u || u->kind() != ast::NodeKind::BinaryOp) return nullptr;
    const auto& b = ast::As<ast::BinaryOp>(*u);
    if (!directOp(b.Op)) return nullptr;
    auto [ls, la] = selectedSideAttr(b.Left.get(), aliases);
    auto [rs, ra] = selectedSideAttr(b.Right.get(), aliases);
    if (ls < 0 || rs < 0) return nullptr;
    // Names the side's own scope could answer otherwise stay with the program.
    for (const std::string* n : {&la, &ra}) {
      if (!asciiName(*n) || ast::LowerName(*n) == "currenttime") return nullptr;
    }
    out->terms.push_back(directCond::term{b.Op, ls, rs, std::move(la), std::move(ra)});
  }
  return out;
}

namespace {

// What sideResolver answers, with strings viewing the rows' bytes.
Value slotValueBorrowed(const joinSlots& rows, int64_t k, std::string_view name) {
  if (k < 0 || static_cast<size_t>(k) >= rows.size()) return NewUndefinedValue();
  // A slot is null when its side has no row, as for an unmatched left join; its attributes then
  // read as undefined, just as sideResolver answers them.
  const joinRow* r = rows[static_cast<size_t>(k)];
  return r ? r->evalBorrowed(name) : NewUndefinedValue();
}

}  // namespace

// The borrowed operands live only for the one comparison, while the slots still hold their rows.
// An empty slot enters as undefined and the operator decides the outcome; any result but boolean
// true ends the test.
bool directCond::holdsOn(const joinSlots& rows) const {
  for (const auto& t : terms) {
    if (!isTrue(applyBinaryValues(t.op, slotValueBorrowed(rows, t.leftSide, t.leftAttr),
                                  slotValueBorrowed(rows, t.rightSide, t.rightAttr))))
      return false;
  }
  return true;
}

// ---- pools ----

std::unique_ptr<matcherPool::Set> matcherPool::take() const {
  {
    // The lock covers just the free list. A set handed out belongs to one caller until give(), so
    // no two threads run the same matcher at once.
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto s = std::move(free_.back());
      free_.pop_back();
      return s;
    }
  }
  // Built outside the lock, so a slow first use does not hold up other threads. The matchers
  // follow the order of qs_, which callers rely on when they index the set.
  auto s = std::make_unique<Set>();
  s->reserve(qs_.size());
  for (const auto& q : qs_) s->push_back(q->Matcher());
  return s;
}

// Keeps every set it receives, so the pool grows to the largest number that were in use at the
// same time.
void matcherPool::give(std::unique_ptr<Set> s) const {
  std::lock_guard lk(mu_);
  free_.push_back(std::move(s));
}

// Returns {holds, decided}. When decided is false the first value means nothing and the caller
// must evaluate the tree instead. A false term before an undecided one settles the condition,
// since the loop stops there.
std::pair<bool, bool> aliasedCond::holds(const AliasResolver& resolve) const {
  auto set = pool.take();
  std::pair<bool, bool> out{true, true};
  for (auto& m : *set) {
    auto [v, decided] = m.EvalAliased(resolve, unqualifiedUndefined);
    if (!decided) {
      out = {false, false};
      // Leaves the loop rather than the function, so that the set still goes back to the pool.
      break;
    }
    if (!isTrue(v)) {
      out = {false, true};
      break;
    }
  }
  pool.give(std::move(set));
  return out;
}

std::pair<Value, bool> aliasedValue::eval(const AliasResolver& resolve) const {
  // The pool was built from a single query, so the set has one matcher, at index 0. As in holds(),
  // the second value says whether the first can be used.
  auto set = pool.take();
  auto out = (*set)[0].EvalAliased(resolve, unqualifiedUndefined);
  pool.give(std::move(set));
  return out;
}

// ---- helpers ----

std::pair<int, std::string> selectedSideAttr(const ast::Expr* e, std::span<const std::string> aliases, size_t sides) {
  // With aliases j and Users, `USERS.group` gives {1, "group"}: the alias is compared in lower
  // case and the attribute name is returned as written.
  e = unparen(e);
  if (!e || e->kind() != ast::NodeKind::SelectExpr) return {-1, {}};
  const auto& sel = ast::As<ast::SelectExpr>(*e);
  const ast::Expr* rec = unparen(sel.Record.get());
  if (!rec || rec->kind() != ast::NodeKind::AttributeReference) return {-1, {}};
  const auto& ref = ast::As<ast::AttributeReference>(*rec);
  // A scope prefix such as `MY.` makes the name an attribute of that scope, not a side of the
  // join.
  if (ref.Scope != ast::ScopeNone) return {-1, {}};
  const std::string alias = ast::LowerName(ref.Name);
  for (size_t k = 0; k < sides && k < aliases.size(); ++k) {
    if (ast::LowerName(aliases[k]) == alias) return {static_cast<int>(k), sel.Attr};
  }
  return {-1, {}};
}

// IsBool comes first because intVal also carries integers: the number 1 is not true here.
bool isTrue(const Value& v) { return v.IsBool() && v.intVal != 0; }

// An empty result means the text is blank, does not parse or is not one bare attribute. The plan
// stores that empty name as the sign to take the slower route.
std::string bareAttrName(std::string_view text) {
  if (blankText(text)) return {};
  auto e = parser::ParseExpr(text);
  attrSet one;
  if (!e || !walkSideRefs(one, e->get())) return {};
  return one.names[0];
}

void appendKeyDouble(std::string& buf, double d) {
  if (std::isnan(d)) {
    buf += "NaN";
    return;
  }
  if (std::isinf(d)) {
    buf += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Large enough for each form below: scientific needs at most 24 characters, and fixed is used
  // only for exponents from -4 to 5.
  char tmp[64];
  if (d == 0) {
    buf += std::signbit(d) ? "-0" : "0";
    return;
  }
  // A whole number below 10^6 prints as its digits in the plain form: the
  // common key, made without formatting the double twice.
  if (d > -1e6 && d < 1e6 && d == std::trunc(d)) {
    // Here 3.0 and the integer 3 both print as 3. The general path below would print the same
    // text, as these numbers have an exponent of at most 5.
    auto r = std::to_chars(tmp, tmp + sizeof tmp, static_cast<int64_t>(d));
    buf.append(tmp, static_cast<size_t>(r.ptr - tmp));
    return;
  }
  // The shortest digits, in exponent form; their exponent decides the form.
  auto r = std::to_chars(tmp, tmp + sizeof tmp, d, std::chars_format::scientific);
  std::string_view sci(tmp, static_cast<size_t>(r.ptr - tmp));
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars takes a minus sign but no plus sign, so a plus is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // 123456.5 has exponent 5 and prints in full, 1000000 has exponent 6 and prints as 1e+06; 0.0001
  // prints in full and 0.00001 as 1e-05.
  if (exp < -4 || exp > 5) {
    buf += sci;
    return;
  }
  r = std::to_chars(tmp, tmp + sizeof tmp, d, std::chars_format::fixed);
  buf.append(tmp, static_cast<size_t>(r.ptr - tmp));
}

namespace {
// Integers of at most 2^53 in magnitude are exact as reals.
bool exactInt(int64_t i) {
  // Past this limit neighbours share a double: 2^53 + 1 converts to 2^53, so equal key bytes would
  // no longer prove that the integers are equal.
  constexpr int64_t kExactInt = int64_t{1} << 53;
  return i >= -kExactInt && i <= kExactInt;
}
}  // namespace

// Whether equal key bytes are enough to prove two values equal. Booleans are left out because true
// writes the same n1 as the integer 1; reals and strings with bytes past ASCII are left out too.
bool exactKey(const Value& v) {
  if (v.IsInteger()) return exactInt(v.intVal);
  if (!v.IsString()) return false;
  const std::string_view s = v.StringView();
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Returns true when the whole string was ASCII, which is what the callers report as exact. The
// leading s keeps the string 1 (s1) apart from the number 1 (n1).
bool appendKeyString(std::string& buf, std::string_view str) {
  buf += 's';
  // Zero bytes separate the values of several equalities: inside a string
  // 0x00 becomes 0x01 0x01 and 0x01 becomes 0x01 0x02, so a key splits
  // back into its values in one way only.
  // ASCII maps to itself but A-Z, so the common key is written without
  // decoding; LowerBytes takes over at the first byte past ASCII, which
  // starts a code point of its own.
  auto plain = [&](size_t at) {
    const auto c = static_cast<unsigned char>(str[at]);
    return c > 1 && c < 0x80;
  };
  size_t i = 0;
  while (i < str.size()) {
    // A run of bytes that stand for themselves but for case: copied at
    // once, then lowered in place.
    size_t j = i;
    while (j < str.size() && plain(j)) ++j;
    if (j > i) {
      const size_t from = buf.size();
      buf.append(str.data() + i, j - i);
      for (size_t k = from; k < buf.size(); ++k) {
        if (buf[k] >= 'A' && buf[k] <= 'Z') buf[k] = static_cast<char>(buf[k] + ('a' - 'A'));
      }
      i = j;
      continue;
    }
    const auto c = static_cast<unsigned char>(str[i]);
    // From here on the rest of the string, including any later ASCII, goes through LowerBytes.
    if (c >= 0x80) break;
    buf += c == 0 ? "\x01\x01" : "\x01\x02";
    ++i;
  }
  // Also the way out for an empty string, whose key is the lone s.
  if (i == str.size()) return true;
  LowerBytes lb(str.substr(i));
  // Applies the same two escapes as the ASCII loop, so a zero byte after a non-ASCII letter still
  // cannot pass for a separator.
  for (int c = lb.Next(); c >= 0; c = lb.Next()) {
    if (c == 0) {
      buf += "\x01\x01";
    } else if (c == 1) {
      buf += "\x01\x02";
    } else {
      buf += static_cast<char>(c);
    }
  }
  return false;
}

// Must write the same bytes as appendKeyValue for the same value, because one half of a join may
// be keyed from its wire form and the other from a Value. False means the literal kind has no key.
bool appendKeyLiteral(std::string& buf, const wire::ScalarView& lit, bool* exact) {
  *exact = false;
  switch (lit.Kind) {
    case wire::kLitBool:
      buf += lit.Bool ? "n1" : "n0";
      return true;
    case wire::kLitInt:
      buf += 'n';
      appendKeyDouble(buf, static_cast<double>(lit.Int));
      *exact = exactInt(lit.Int);
      return true;
    case wire::kLitReal:
      buf += 'n';
      appendKeyDouble(buf, lit.Real);
      return true;
    case wire::kLitString:
      *exact = appendKeyString(buf, lit.Str);
      return true;
    default: return false;
  }
}

// Booleans, integers and reals share the prefix n, so true, 1 and 1.0 all become n1 and land on
// one key. The types that fall to the default have no key, and the caller gives up the whole key.
bool appendKeyValue(std::string& buf, const Value& v) {
  switch (v.Type()) {
    case ValueType::Boolean:
      buf += v.intVal != 0 ? "n1" : "n0";
      return true;
    case ValueType::Integer:
      buf += 'n';
      appendKeyDouble(buf, static_cast<double>(v.intVal));
      return true;
    case ValueType::Real:
      buf += 'n';
      appendKeyDouble(buf, v.AsReal());
      return true;
    case ValueType::String:
      appendKeyString(buf, v.StringView());
      return true;
    default: return false;
  }
}

// Captures the pointer, not the rows: the resolver sees whatever the slots hold when it is called,
// and the slots must outlive it.
AliasResolver sideResolver(const joinSlots* rows) {
  return [rows](int64_t k, std::string_view name) -> Value {
    if (k < 0 || static_cast<size_t>(k) >= rows->size()) return NewUndefinedValue();
    const joinRow* r = (*rows)[static_cast<size_t>(k)];
    return r ? r->eval(name) : NewUndefinedValue();
  };
}

namespace {

// The direct terms an exact key match leaves to test: those that are not an
// equality of the two bare attributes of one of the step's hash keys; null
// when every term is left.
std::unique_ptr<directCond> condBeyondKeyOf(const directCond& cond, const joinStepPlan& step) {
  auto same = [](const std::string& a, const std::string& b) { return ast::LowerName(a) == ast::LowerName(b); };
  auto keyed = [&](const directCond::term& t) {
    if (t.op != ast::BinaryOperator::Eq) return false;
    for (size_t j = 0; j < step.equiRowAttr.size() && j < step.equiSideAttr.size(); ++j) {
      const std::string& row = step.equiRowAttr[j];
      const std::string& side = step.equiSideAttr[j];
      // An empty name marks a half that is more than a bare attribute, so a match on its key says
      // nothing about one attribute.
      if (row.empty() || side.empty()) continue;
      // The row half is side 0 because equiRowAttr is filled on the first step only. With the
      // equality Owner/Owner, `j.Owner == u.Owner` is dropped here, and the mirrored `u.Owner ==
      // j.Owner` by the next test.
      if (t.leftSide == 0 && t.rightSide == step.side && same(t.leftAttr, row) && same(t.rightAttr, side))
        return true;
      if (t.rightSide == 0 && t.leftSide == step.side && same(t.rightAttr, row) && same(t.leftAttr, side))
        return true;
    }
    return false;
  };
  auto rest = std::make_unique<directCond>();
  for (const auto& t : cond.terms) {
    if (!keyed(t)) rest->terms.push_back(t);
  }
  if (rest->terms.size() == cond.terms.size()) return nullptr;
  // May hold no terms at all, which holdsOn answers with true: the key match has then settled the
  // whole condition.
  return rest;
}

}  // namespace

// ---- plan evaluation ----

namespace {

// The record with each attribute that holds an expression replaced by its
// value in the record's own scope. Nested under an alias in the record row, an
// expression would otherwise read names of the row (another side's alias, a
// cycle through the row), and answer otherwise than the compiled program,
// which reads a side's attribute in its own record.
RovelPtr ownScope(const RovelPtr& rec) {
  const ast::RovelPtr& tree = rec ? rec->tree() : nullptr;
  if (!tree) return rec;
  const auto& attrs = tree->Attributes;
  const bool anyExpr = std::any_of(attrs.begin(), attrs.end(), [](const ast::AssignmentPtr& a) {
    return a && a->Value && !isLiteralExpr(a->Value.get());
  });
  // A record of literals alone answers the same under an alias, so it is used as it is.
  if (!anyExpr) return rec;
  auto out = Rovel::New();
  for (const auto& a : attrs) {
    if (!a) continue;
    if (!a->Value || isLiteralExpr(a->Value.get())) {
      out->Insert(a->Name, a->Value);
    } else {
      // Evaluated in rec rather than in out, so the result does not depend on which attributes
      // were copied already: `Level = Group` becomes the value of Group.
      out->Insert(a->Name, valueToExpr(rec->EvaluateAttr(a->Name)));
    }
  }
  return out;
}

}  // namespace

RovelPtr joinPlan::recordRow(const joinSlots& rows) const {
  auto out = Rovel::New();
  for (size_t k = 0; k < rows.size() && k < aliases.size(); ++k) {
    // A side without a row adds no attribute, so its alias is missing from the record instead of
    // naming an empty one.
    if (!rows[k]) continue;
    RovelPtr rec = ownScope(rows[k]->record());
    out->InsertAttrRovel(aliases[k], rec.get());
  }
  return out;
}

// On the first step the expression runs in side 0's own record, where bare names resolve. Later
// steps nest each side under its alias, so there a name must be qualified.
RovelPtr joinPlan::rowHalfScope(const joinStepPlan& step, const joinSlots& rows) const {
  if (step.side == 1) {
    if (!rows.empty() && rows[0]) return rows[0]->record();
    return Rovel::New();
  }
  return recordRow(rows);
}

// Goes from the cheapest form to the dearest. The direct form always decides; the program may not,
// and then a record row is built for the tree. r has to resolve over the same rows, or the forms
// would answer for different data.
bool joinPlan::condHolds(const joinStepPlan& step, const joinSlots& rows, const AliasResolver& r) const {
  if (step.cond.empty()) return true;
  if (step.condDirect) return step.condDirect->holdsOn(rows);
  if (step.condAlias) {
    auto [ok, decided] = step.condAlias->holds(r);
    if (decided) return ok;
  }
  return evalTrue(step.cond, recordRow(rows));
}

// The same order of forms as condHolds, applied to the WHERE terms once for a complete row.
bool joinPlan::postHolds(const joinSlots& rows, const AliasResolver& r) const {
  if (post.empty()) return true;
  if (postDirect) return postDirect->holdsOn(rows);
  if (postAlias) {
    auto [ok, decided] = postAlias->holds(r);
    if (decided) return ok;
  }
  return evalTrue(post, recordRow(rows));
}

// False means there is no value to read: j is out of range, or a bare attribute has no side 0 row.
// True can still carry an undefined value, which appendKeyValue then rejects.
bool joinPlan::rowHalfValueAt(const joinStepPlan& step, const joinSlots& rows, const AliasResolver& r,
                              size_t j, Value& v) const {
  if (j >= step.equiRow.size()) return false;
  if (!step.equiRowAttr[j].empty()) {
    if (rows.empty() || !rows[0]) return false;
    v = rows[0]->eval(step.equiRowAttr[j]);
    return true;
  }
  if (step.rowAliased[j]) {
    auto [val, decided] = step.rowAliased[j]->eval(r);
    if (decided) {
      v = std::move(val);
      return true;
    }
  }
  v = rowHalfScope(step, rows)->EvaluateExpr(step.equiRow[j]);
  return true;
}

// Joins the values with zero bytes: Owner "A" and Cpus 2 give sa, a zero byte, then n2. On false,
// key may hold the bytes of earlier values and must not be used, and exact is not set.
bool joinPlan::rowKey(const joinStepPlan& step, const joinSlots& rows, const AliasResolver& r,
                      std::string& key, bool* exact) const {
  key.clear();
  const size_t n = step.equiRow.size();
  bool allExact = true;
  Value v;
  for (size_t j = 0; j < n; ++j) {
    bool literal = false;
    if (!step.equiRowAttr[j].empty()) {
      // The bare attribute of the scan row: a literal's key bytes written
      // straight from its wire form, else its value read with the string in
      // place.
      if (rows.empty() || !rows[0]) return false;
      wire::ScalarView lit;
      // Positive means lit holds the literal and zero means the attribute is absent; a negative
      // result goes on to evaluation below.
      const int got = rows[0]->wireScalar(step.equiRowKey[j], &lit);
      if (got == 0) return false;  // absent: undefined, which has no key bytes
      if (got > 0) {
        bool litExact = false;
        if (!appendKeyLiteral(key, lit, &litExact)) return false;
        allExact = allExact && litExact;
        if (j + 1 < n) key += '\0';
        continue;
      }
      v = rows[0]->evalBorrowed(step.equiRowAttr[j], step.equiRowKey[j], &literal);
    } else if (!rowHalfValueAt(step, rows, r, j, v)) {
      return false;
    }
    if (!appendKeyValue(key, v)) return false;
    // literal stays false for a half computed by rowHalfValueAt, so a key with such a half is
    // never exact.
    allExact = allExact && literal && exactKey(v);
    if (j + 1 < n) key += '\0';
  }
  if (exact) *exact = allExact;
  return true;
}

// The counterpart of rowKey for a row of the step's side; the two meet only if type prefixes,
// separators and the order of the equalities agree byte for byte. A half that is not a bare
// attribute is evaluated in the row's own record.
bool joinPlan::sideKey(const joinStepPlan& step, const joinRow& row, std::string& key, bool* exact) const {
  key.clear();
  const size_t n = step.equiSide.size();
  bool allExact = true;
  for (size_t j = 0; j < n; ++j) {
    bool literal = false;
    Value v = !step.equiSideAttr[j].empty() ? row.evalBorrowed(step.equiSideAttr[j], &literal)
                                            : row.record()->EvaluateExpr(step.equiSide[j]);
    if (!appendKeyValue(key, v)) return false;
    allExact = allExact && literal && exactKey(v);
    if (j + 1 < n) key += '\0';
  }
  if (exact) *exact = allExact;
  return true;
}

// ---- compilation ----

base::Result<std::unique_ptr<joinPlan>> compileJoin(const JoinLimits& limits, const JoinSpec& spec) {
  VELMAR_ASSIGN_OR_RETURN(JoinChain ch, chain(spec));
  // The walk recurses once per step: a request may not make it arbitrarily deep.
  if (ch.sides.size() > kMaxJoinSides) {
    return std::unexpected(refusal(fmt::format(
        "a join may fold in at most {} sides, this one has {}; split it", kMaxJoinSides, ch.sides.size())));
  }
  auto plan = std::make_unique<joinPlan>();
  plan->limit = spec.Limit;
  plan->limits = limits;
  for (const auto& side : ch.sides) {
    if (side.Alias.empty()) return std::unexpected(refusal("a join needs an alias for each side"));
    // Aliases are looked up in lower case everywhere, so j and J would be the same side and are
    // refused.
    const std::string low = ast::LowerName(side.Alias);
    for (const auto& a : plan->aliases) {
      if (ast::LowerName(a) == low) {
        return std::unexpected(
            refusal(fmt::format("two sides of the join are named {}", base::Quote(side.Alias))));
      }
    }
    plan->aliases.push_back(side.Alias);
    plan->projects.push_back(side.Project);
  }
  // Taken after the last push_back, since growth of the vector would leave the span pointing at
  // freed memory.
  const std::span<const std::string> aliases(plan->aliases);
  VELMAR_TRY(refuseSemiSideRefs(ch.sides, ch.steps, spec.Post, aliases));

  VELMAR_ASSIGN_OR_RETURN(plan->post, compileAll("WHERE", spec.Post));
  VELMAR_TRY(refuseUnscopedSides("WHERE", spec.Post, aliases, static_cast<int64_t>(ch.sides.size()) - 1));
  plan->postAlias = compileAliasedCond(spec.Post, aliases);
  // The direct form is tried only when the alias program exists, so it never covers a condition
  // that the program could not take.
  if (plan->postAlias) plan->postDirect = compileDirectCond(spec.Post, aliases);

  plan->steps.reserve(ch.steps.size());
  for (size_t i = 0; i < ch.steps.size(); ++i) {
    const JoinStep& st = ch.steps[i];
    // Side 0 starts the row, so step i brings in side i + 1; both the scope checks and the alias
    // lookups count in sides.
    const auto s = static_cast<int64_t>(i + 1);
    joinStepPlan sp;
    sp.kind = st.Kind;
    sp.side = static_cast<int>(s);
    // Runs before the alias and direct compilers, which return null on a parse error and would
    // hide it.
    VELMAR_ASSIGN_OR_RETURN(sp.cond, compileAll("ON", st.Cond));
    VELMAR_TRY(refuseUnscopedSides("ON", st.Cond, aliases, s));
    sp.condAlias = compileAliasedCond(st.Cond, aliases);
    if (sp.condAlias) sp.condDirect = compileDirectCond(st.Cond, aliases);
    VELMAR_ASSIGN_OR_RETURN(sp.band, compileBands(st.Band, aliases, s, st.Kind));
    for (size_t j = 0; j < st.Equi.size(); ++j) {
      const JoinEqui& eq = st.Equi[j];
      auto left = parser::ParseExpr(eq.Left);
      if (!left) {
        return std::unexpected(base::Error::Wrap(
            fmt::format("join equality {} of step {}, row half {}", j, i, base::Quote(eq.Left)),
            std::move(left.error())));
      }
      auto right = parser::ParseExpr(eq.Right);
      if (!right) {
        return std::unexpected(base::Error::Wrap(
            fmt::format("join equality {} of step {}, table half {}", j, i, base::Quote(eq.Right)),
            std::move(right.error())));
      }
      sp.equiRow.push_back(std::move(*left));
      sp.equiSide.push_back(std::move(*right));
      sp.equiSideAttr.push_back(bareAttrName(eq.Right));
      const std::string leftTerm[] = {eq.Left};
      VELMAR_TRY(refuseUnscopedSides("join equality", leftTerm, aliases, s - 1));
      if (s == 1) {
        std::string a = bareAttrName(eq.Left);
        // A program is used only if the text names a side. For a bare expression such as `Cpus +
        // 1` it would read Cpus as undefined, so rowAliased stays null and the tree runs over side
        // 0's record.
        sp.rowAliased.push_back(a.empty() && namesASide(eq.Left, aliases)
                                    ? compileAliasedValue(eq.Left, aliases)
                                    : nullptr);
        // The lookup key is made from a before the next line moves it away.
        sp.equiRowKey.push_back(wire::NameLookup::Key::Of(a));
        sp.equiRowAttr.push_back(std::move(a));
      } else {
        auto refs = nativeRefs(eq.Left, aliases);
        // Only a native term known to name no side is refused. One that is not alias-native gives
        // no refs and goes on, to be evaluated by the tree.
        if (refs && refs->empty()) {
          std::string all;
          for (size_t k = 0; k < plan->aliases.size(); ++k) {
            if (k) all += ", ";
            all += plan->aliases[k];
          }
          return std::unexpected(refusal(fmt::format(
              "join equality row half {} names no side; past the first step the row holds several, "
              "so it must say which one ({})",
              base::Quote(eq.Left), all)));
        }
        sp.rowAliased.push_back(compileAliasedValue(eq.Left, aliases));
        // Empty entries keep equiRowAttr and equiRowKey in step with equiRow, since one index j is
        // used for all of them.
        sp.equiRowAttr.emplace_back();
        sp.equiRowKey.emplace_back();
      }
    }
    // Has to follow the equality loop, as it reads the equiRowAttr and equiSideAttr filled there.
    if (sp.condDirect) sp.condBeyondKey = condBeyondKeyOf(*sp.condDirect, sp);
    // Which row halves read side 0 only (the planners of later issues use it).
    for (const auto& eq : st.Equi) {
      bool only0 = true;
      if (s != 1) {
        auto refs = nativeRefs(eq.Left, aliases);
        // A half whose references are unknown, or that has none, counts as not limited to side 0;
        // the first step needs no check because its row is side 0 alone.
        only0 = refs && !refs->empty();
        if (only0) {
          for (const auto& r : *refs) only0 = only0 && r.Alias == 0;
        }
      }
      sp.rowOnSide0.push_back(only0);
    }
    // Starts false when there are no equalities, so that the loop over an empty list does not
    // leave it true.
    sp.rowReadsOnlySide0 = !st.Equi.empty();
    for (bool b : sp.rowOnSide0) sp.rowReadsOnlySide0 = sp.rowReadsOnlySide0 && b;
    plan->steps.push_back(std::move(sp));
  }
  return plan;
}

}  // namespace rovel::db
