// Generates a small record and an expression from the fuzz bytes and evaluates the
// expression against the record three ways: the tree evaluator, the compiled
// program (Matcher::Eval) and, over the record's inline encoding, the in-place
// matcher (Matcher::MatchEncoded, whenever it gives a verdict). Any disagreement
// aborts. Sizes are bounded so that no input can make the work blow up: at most
// kMaxAttrs attributes, expressions of at most kMaxDepth levels and kMaxNodes nodes,
// at most kMaxRefs attribute references per expression, and attributes refer only
// to later ones, so that following references costs at most about
// kMaxRefs^kMaxAttrs evaluations and every value is finite.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/evaluator.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

// Two attributes whose names differ only in letter case (or not at all) are not
// generated while the encoded matcher and the record disagree on which one counts;
// set to true to generate them.
constexpr bool kAllowDuplicateNames = false;

constexpr int kMaxAttrs = 6;
constexpr int kMaxDepth = 4;
constexpr int kMaxNodes = 24;
constexpr int kMaxRefs = 2;
constexpr int64_t kPinnedTime = 1700000000;

// The fuzz bytes read as a stream of choices; past the end every choice is 0.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  unsigned Pick(unsigned n) {
    if (n <= 1) return 0;
    return Byte() % n;
  }
  bool Done() const { return p_ == end_; }

 private:
  uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
  const uint8_t* p_;
  const uint8_t* end_;
};

constexpr const char* kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
constexpr const char* kAbsent[] = {"zz", "Missing"};
constexpr const char* kLiterals[] = {
    "0", "1", "-1", "2", "7", "64", "9223372036854775807", "-9223372036854775807 - 1", "0.0", "-0.0",
    "1.5", "2.5", "1e308", "-1e308", "\"\"", "\"a\"", "\"Abc\"", "\"ABC\"", "\"x86_64\"", "true",
    "false", "undefined", "error", "{}", "{ 1, 2 }", "{ \"a\", \"b\" }", "[ x = 1; y = \"q\" ]", "[ ]",
};
constexpr const char* kBinary[] = {
    " + ", " - ", " * ", " / ", " % ", " < ", " > ", " <= ", " >= ", " == ", " != ", " & ", " | ",
    " ^ ", " << ", " >> ", " >>> ", " && ", " || ", " =?= ", " =!= ", " is ", " isnt ",
};
constexpr const char* kUnary[] = {"-", "+", "!", "~"};
// Cheap built-ins whose result is at most about as large as their arguments.
// `string` is left out: the text of a list quotes its strings, so each level of
// nesting (and attributes chain levels) multiplies the escapes, and a handful of
// attributes build values of gigabytes before any limit on value sizes applies.
struct Func {
  const char* name;
  unsigned minArgs, maxArgs;
};
constexpr Func kFuncs[] = {
    {"size", 1, 1},        {"strcat", 0, 3},     {"member", 2, 2},      {"identicalMember", 2, 2},
    {"ifThenElse", 3, 3},  {"isUndefined", 1, 1}, {"isError", 1, 1},    {"isString", 1, 1},
    {"int", 1, 1},         {"real", 1, 1},       {"bool", 1, 1},
    {"floor", 1, 1},       {"toUpper", 1, 1},    {"substr", 2, 3},      {"min", 1, 1},
    {"max", 1, 1},         {"sum", 1, 1},        {"stringListMember", 2, 3},
};

class Gen {
 public:
  Gen(Choices& in, const std::vector<std::string>& names) : in_(in), names_(names) {}

  std::string Expr() {
    nodes_ = 0;
    refs_ = 0;
    return Node(0);
  }

  // A record value: a literal half the time, as most stored values are.
  std::string Value() {
    if (in_.Pick(2) == 0) return kLiterals[in_.Pick(std::size(kLiterals))];
    return Expr();
  }

  // A query: half the time a conjunction of comparisons of references with
  // literals, the shape the encoded matcher answers in place.
  std::string Query() {
    if (in_.Pick(2) == 0) return Expr();
    nodes_ = 0;
    refs_ = -kMaxRefs;  // one reference per conjunct
    std::string q;
    for (unsigned i = 0, n = 1 + in_.Pick(3); i < n; ++i) {
      if (i) q += " && ";
      const std::string lit = kLiterals[in_.Pick(std::size(kLiterals))];
      switch (in_.Pick(5)) {
        case 0:
          q += "member(" + Ref() + ", { " + lit + ", " + kLiterals[in_.Pick(std::size(kLiterals))] + " })";
          break;
        case 1:
          q += Ref();
          break;
        case 2:
          q += lit + kBinary[5 + in_.Pick(6)] + Ref();
          break;
        default: {
          const std::string r = Ref();
          q += r + kBinary[5 + in_.Pick(6)] + lit;
          break;
        }
      }
    }
    return q;
  }

 private:
  std::string Leaf() {
    if (refs_ < kMaxRefs && in_.Pick(3) == 0) return Ref();
    return kLiterals[in_.Pick(std::size(kLiterals))];
  }

  std::string Ref() {
    ++refs_;
    std::string name;
    if (names_.empty() || in_.Pick(6) == 0) {
      name = kAbsent[in_.Pick(std::size(kAbsent))];
    } else {
      name = names_[in_.Pick(static_cast<unsigned>(names_.size()))];
      if (in_.Pick(3) == 0) name[0] = static_cast<char>(name[0] ^ 0x20);  // the other case
    }
    switch (in_.Pick(6)) {
      case 0: return "MY." + name;
      case 1: return "TARGET." + name;
      default: return name;
    }
  }

  std::string Node(int depth) {
    ++nodes_;
    if (depth >= kMaxDepth || nodes_ >= kMaxNodes || in_.Done()) return Leaf();
    const int d = depth + 1;
    switch (in_.Pick(12)) {
      case 0:
      case 1:
        return Leaf();
      case 2:
      case 3:
      case 4: {
        std::string l = Node(d);
        return "(" + l + kBinary[in_.Pick(std::size(kBinary))] + Node(d) + ")";
      }
      case 5:
        return std::string("(") + kUnary[in_.Pick(std::size(kUnary))] + Node(d) + ")";
      case 6: {
        std::string c = Node(d);
        std::string t = Node(d);
        return "(" + c + " ? " + t + " : " + Node(d) + ")";
      }
      case 7: {
        std::string l = Node(d);
        return "(" + l + " ?: " + Node(d) + ")";
      }
      case 8: {
        std::string c = Node(d);
        return "(" + c + ")[" + Node(d) + "]";
      }
      case 9:
        return "(" + Node(d) + ").x";
      case 10: {
        std::string l = "{ ";
        for (unsigned i = 0, n = in_.Pick(4); i < n; ++i) l += (i ? ", " : "") + Node(d);
        return l + " }";
      }
      default: {
        const Func& f = kFuncs[in_.Pick(std::size(kFuncs))];
        const unsigned n = f.minArgs + in_.Pick(f.maxArgs - f.minArgs + 1);
        std::string s = std::string(f.name) + "(";
        for (unsigned i = 0; i < n; ++i) s += (i ? ", " : "") + Node(d);
        return s + ")";
      }
    }
  }

  Choices& in_;
  const std::vector<std::string>& names_;
  int nodes_ = 0;
  int refs_ = 0;
};

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

std::string Show(const rovel::Value& v) {
  return std::to_string(static_cast<int>(v.valueType)) + ":" + v.String();
}

[[noreturn]] void Disagree(const char* what, const std::string& record, const std::string& expr,
                           const std::string& want, const std::string& got) {
  std::fprintf(stderr, "eval_fuzz: %s disagrees\n  record: %s\n  expr: %s\n  tree: %s\n  got: %s\n",
               what, record.c_str(), expr.c_str(), want.c_str(), got.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Choices in(data, size);

  // The record: distinct names (unless duplicates are allowed), spelled in either case.
  std::vector<std::string> names;
  for (unsigned i = 0, n = in.Pick(kMaxAttrs + 1); i < n; ++i) {
    std::string name = kNames[in.Pick(std::size(kNames))];
    if (in.Pick(4) == 0) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    bool clash = false;
    for (const std::string& have : names) clash = clash || SameName(have, name);
    if (clash && !kAllowDuplicateNames) continue;
    names.push_back(std::move(name));
  }
  // An attribute refers only to the ones after it: a list that holds itself
  // ({ f, f } in f) is an endless value whose text and comparison cost grow
  // exponentially with the evaluation depth limit.
  std::string recordText = "[ ";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::vector<std::string> later(names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end());
    recordText += names[i] + " = " + Gen(in, later).Value() + "; ";
  }
  recordText += "]";
  std::string exprText = Gen(in, names).Query();

  auto tree = rovel::parser::ParseRovel(recordText);
  auto expr = rovel::parser::ParseExpr(exprText);
  if (!tree || !expr) return 0;  // the generator writes only what parses; be safe anyway
  auto record = rovel::Rovel::FromAST(*tree);

  rovel::Evaluator ev(record.get());
  ev.PinCurrentTime(kPinnedTime);
  const rovel::Value want = ev.RecoverCyclic([&] { return ev.Evaluate(*expr); });
  const std::string wantText = Show(want);

  rovel::vm::QueryPtr q = rovel::vm::Compile(*expr);
  if (!q) Disagree("compiling", recordText, exprText, wantText, "no query");
  rovel::vm::Matcher m = q->Matcher();
  const rovel::Value got = m.Eval(record.get());
  const std::string gotText = Show(got);
  if (gotText != wantText) Disagree("Matcher::Eval", recordText, exprText, wantText, gotText);

  std::string bytes;
  if (rovel::wire::EncodeInline(bytes, tree->get())) {
    const rovel::vm::EncodedMatch e = m.MatchEncoded(bytes);
    if (!e.fellBack && e.matched != rovel::vm::Matcher::isTrue(want)) {
      Disagree("Matcher::MatchEncoded", recordText, exprText, wantText, e.matched ? "matched" : "not matched");
    }
  }
  return 0;
}
