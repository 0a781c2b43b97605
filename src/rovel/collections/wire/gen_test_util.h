// Random record texts for the differential tests of the encoded-record
// transforms: every node kind of the format, names in several letter cases.
#pragma once

#include <random>
#include <string>

namespace rovel::wire::testing {

// Builds texts by recursive descent driven by one seeded generator, so a failing seed can be run
// again in the same build. Passing strings = false replaces string literals with "true".
class RecordGen {
 public:
  explicit RecordGen(uint32_t seed, bool strings = true) : rng_(seed), strings_(strings) {}

  // "[ n1 = e1; n2 = e2; ... ]" with 0 to 6 attributes.
  std::string Record(int depth = 3) {
    std::string s = "[ ";
    // Names are drawn independently, so a record may repeat a name, exactly or in another letter
    // case.
    const int n = pick(7);
    for (int i = 0; i < n; ++i) {
      if (i) s += "; ";
      s += name() + " = " + expr(depth);
    }
    return s + " ]";
  }

  std::string expr(int depth) {
    static const char* kBin[] = {"+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=",
                                 "&", "|", "^", "<<", ">>", ">>>", "&&", "||", "is", "isnt"};
    static const char* kUn[] = {"-", "!"};
    // At depth 0 or below only the six leaf cases can be drawn. Each nested expression gets depth
    // - 1, which is what ends the recursion.
    const int k = depth <= 0 ? pick(6) : pick(17);
    switch (k) {
      // The draw is shifted to run from -2147483648 to 2147483647, so negative numbers appear
      // without parentheses.
      case 0: return std::to_string(static_cast<int64_t>(rng_()) - (1LL << 31));
      case 1: return pick(2) ? "2.5" : "1e21";
      // The literal contains an escaped quote, to exercise unescaping.
      case 2: return strings_ ? "\"s\\\"" + std::to_string(pick(9)) + "\"" : "true";
      case 3: return pick(2) ? "undefined" : "error";
      case 4: {
        static const char* kScope[] = {"", "MY.", "TARGET.", "PARENT."};
        return std::string(kScope[pick(4)]) + name();
      }
      case 5: return "false";
      // The outer parentheses keep the operands grouped as generated, whatever the operator's
      // precedence.
      case 6: return "(" + expr(depth - 1) + " " + kBin[pick(21)] + " " + expr(depth - 1) + ")";
      case 7: return "(" + std::string(kUn[pick(2)]) + "(" + expr(depth - 1) + "))";
      case 8: return "{ " + expr(depth - 1) + ", " + expr(depth - 1) + " }";
      case 9: return Record(depth - 1);
      case 10: return std::string(pick(2) ? "strcat" : "F") + "(" + expr(depth - 1) + ")";
      case 11: return "(" + expr(depth - 1) + " ? " + expr(depth - 1) + " : " + expr(depth - 1) + ")";
      case 12: return "(" + expr(depth - 1) + " ?: " + expr(depth - 1) + ")";
      case 13: return name() + "." + name();
      case 14: return name() + "[" + expr(depth - 1) + "]";
      case 15: return "(-" + std::to_string(pick(100)) + ")";
      default: return "((" + expr(depth - 1) + "))";
    }
  }

  std::string name() {
    static const char* kNames[] = {"a", "A", "b", "Bee", "bee", "c", "sx", "Sy", "x", "y"};
    return kNames[pick(10)];
  }

 private:
  // n must be above zero, as it is the divisor; the result lies in 0 to n - 1.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::mt19937 rng_;
  bool strings_;
};

}  // namespace rovel::wire::testing
