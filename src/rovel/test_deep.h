// Texts of deep shapes for the tests: record-language expressions whose syntax trees
// are as high as asked, a few bytes of text per level, around a leaf expression at
// the bottom. A request can carry any of them, so every walk of a tree must be
// iterative or refuse the tree by its height.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::deep {

inline std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// leaf + 1 + ... + 1 and leaf && true && ... && true: left-nested chains of n terms.
inline std::string Plus(size_t n, std::string_view leaf = "1") { return std::string(leaf) + Repeat("+1", n - 1); }
inline std::string And(size_t n, std::string_view leaf = "true") {
  return std::string(leaf) + Repeat("&&true", n - 1);
}
// leaf || false || ... || false.
inline std::string Or(size_t n, std::string_view leaf = "false") {
  return std::string(leaf) + Repeat("||false", n - 1);
}
// ((...(leaf)...)): n parentheses.
inline std::string Parens(size_t n, std::string_view leaf = "1") {
  return Repeat("(", n) + std::string(leaf) + Repeat(")", n);
}
// f(f(...f(leaf)...)): n calls of the function.
inline std::string Calls(size_t n, std::string_view leaf = "1", std::string_view f = "f") {
  return Repeat(std::string(f) + "(", n) + std::string(leaf) + Repeat(")", n);
}
// true ? (true ? ... leaf : 0) : 0: n conditionals nested in their true branch.
inline std::string Ternary(size_t n, std::string_view leaf = "1") {
  return Repeat("true?", n) + std::string(leaf) + Repeat(":0", n);
}
// [a = [a = ... leaf ...]]: n record literals.
inline std::string Records(size_t n, std::string_view leaf = "1", std::string_view name = "a") {
  return Repeat("[" + std::string(name) + "=", n) + std::string(leaf) + Repeat("]", n);
}
// - - ... - leaf and ! ! ... ! leaf: n prefix operators.
inline std::string Neg(size_t n, std::string_view leaf = "1") { return Repeat("-", n) + std::string(leaf); }
inline std::string Not(size_t n, std::string_view leaf = "true") { return Repeat("!", n) + std::string(leaf); }
// {{...{leaf}...}}: n nested lists.
inline std::string Lists(size_t n, std::string_view leaf = "1") {
  return Repeat("{", n) + std::string(leaf) + Repeat("}", n);
}
// leaf.a.a...a: n selections.
inline std::string Selects(size_t n, std::string_view leaf = "x") { return std::string(leaf) + Repeat(".a", n); }
// leaf[0][0]...[0]: n subscripts.
inline std::string Subscripts(size_t n, std::string_view leaf = "x") {
  return std::string(leaf) + Repeat("[0]", n);
}
// undefined ?: (undefined ?: ... leaf): n Elvis operators nested to the right.
inline std::string Elvis(size_t n, std::string_view leaf = "1") { return Repeat("undefined?:", n) + std::string(leaf); }
// true && (true && (... leaf)): a chain nested to the right, under parentheses.
inline std::string AndRight(size_t n, std::string_view leaf = "true") {
  return Repeat("true&&(", n) + std::string(leaf) + Repeat(")", n);
}

struct Shape {
  std::string name;
  std::string text;
};

using Maker = std::string (*)(size_t n, std::string_view leaf);
struct Kind {
  const char* name;
  Maker make;
};
inline const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"plus", [](size_t n, std::string_view l) { return Plus(n, l); }},
      {"and", [](size_t n, std::string_view l) { return And(n, l); }},
      {"or", [](size_t n, std::string_view l) { return Or(n, l); }},
      {"parens", [](size_t n, std::string_view l) { return Parens(n, l); }},
      {"calls", [](size_t n, std::string_view l) { return Calls(n, l); }},
      {"ternary", [](size_t n, std::string_view l) { return Ternary(n, l); }},
      {"records", [](size_t n, std::string_view l) { return Records(n, l); }},
      {"neg", [](size_t n, std::string_view l) { return Neg(n, l); }},
      {"not", [](size_t n, std::string_view l) { return Not(n, l); }},
      {"lists", [](size_t n, std::string_view l) { return Lists(n, l); }},
      {"selects", [](size_t n, std::string_view l) { return Selects(n, l); }},
      {"subscripts", [](size_t n, std::string_view l) { return Subscripts(n, l); }},
      {"elvis", [](size_t n, std::string_view l) { return Elvis(n, l); }},
      {"and-right", [](size_t n, std::string_view l) { return AndRight(n, l); }},
  };
  return kinds;
}

// Each shape with n levels above `leaf`.
inline std::vector<Shape> Shapes(size_t n, std::string_view leaf) {
  std::vector<Shape> out;
  for (const Kind& k : Kinds()) out.push_back({k.name, k.make(n, leaf)});
  return out;
}

// The sizes hostile requests were seen with: a 5,000-term sum, the unary operators
// and the && chain a million deep, every other shape 100,000 levels.
inline size_t HostileSize(std::string_view shape) {
  if (shape == "plus") return 5000;
  if (shape == "neg" || shape == "not" || shape == "and") return 1000000;
  return 100000;
}
inline std::vector<Shape> HostileShapes(std::string_view leaf) {
  std::vector<Shape> out;
  for (const Kind& k : Kinds()) out.push_back({k.name, k.make(HostileSize(k.name), leaf)});
  return out;
}

}  // namespace rovel::deep
