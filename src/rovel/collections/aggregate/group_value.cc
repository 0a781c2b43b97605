#include "rovel/collections/aggregate/group_value.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "rovel/ast/ast.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {

namespace {

// 2^63 exactly; every double below it and at or above -2^63 fits int64.
constexpr double kTwo63 = 9223372036854775808.0;

bool integralInRange(double d) {
  return std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63;
}

void appendInt(std::string& out, std::int64_t i) {
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, i);
  out.append(tmp, static_cast<std::size_t>(res.ptr - tmp));
}

// A string's quoted text. Printable ASCII other than the quote and the
// backslash stands for itself, so such a string (most group values) is copied
// whole; any other byte takes the general quoting.
void appendQuoted(std::string& out, std::string_view s) {
  for (const char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u >= 0x7F || u == '"' || u == '\\') {
      base::AppendQuote(out, s);
      return;
    }
  }
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

void appendScalar(std::string& out, const Value& v) {
  if (v.IsInteger()) {
    appendInt(out, *v.IntValue());
  } else if (v.IsReal()) {
    const double d = v.AsReal();
    if (integralInRange(d)) {
      appendInt(out, static_cast<std::int64_t>(d));
    } else {
      ast::AppendRealG(out, d);
    }
  } else if (v.IsString()) {
    appendQuoted(out, v.StringView());
  } else {
    v.AppendString(out);
  }
}

std::vector<Value> elements(const Value& v) {
  auto l = v.ListValue();
  return l ? std::move(*l) : std::vector<Value>{};
}

bool plainQuoted(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
  return t.substr(1, t.size() - 2).find_first_of("\"\\") == std::string_view::npos;
}

bool canonicalInt(std::string_view t, std::int64_t& out) {
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
  if (t == "-0") return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  auto res = std::from_chars(t.data(), t.data() + t.size(), out);
  return res.ec == std::errc() && res.ptr == t.data() + t.size();
}

}  // namespace

Value GroupValue(const Value& v) {
  if (v.IsReal()) {
    const double d = v.AsReal();
    if (integralInRange(d)) return NewIntValue(static_cast<std::int64_t>(d));
    return v;
  }
  if (!v.IsList()) return v;
  // Iterative so that a deeply nested list cannot exhaust the stack.
  struct Frame {
    std::vector<Value> in;
    std::vector<Value> out;
  };
  std::vector<Frame> stack;
  stack.push_back({elements(v), {}});
  while (true) {
    Frame& f = stack.back();
    if (f.out.size() == f.in.size()) {
      Value done = NewListValue(std::move(f.out));
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().out.push_back(std::move(done));
      continue;
    }
    const Value& e = f.in[f.out.size()];
    if (e.IsList()) {
      stack.push_back({elements(e), {}});  // f is not used after this
    } else if (e.IsReal() && integralInRange(e.AsReal())) {
      f.out.push_back(NewIntValue(static_cast<std::int64_t>(e.AsReal())));
    } else {
      f.out.push_back(e);
    }
  }
}

std::string GroupValueText(const Value& v) {
  std::string out;
  if (!v.IsList()) {
    appendScalar(out, v);
    return out;
  }
  // A list built to share itself has a text exponential in its depth: cut it
  // at the bound the value texts share.
  const std::size_t bound = Value::ListTextBound();
  struct Frame {
    std::vector<Value> elems;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  out += "{ ";
  stack.push_back({elements(v), 0});
  while (!stack.empty()) {
    if (out.size() > bound) {
      out.resize(bound);
      out += "...";
      return out;
    }
    Frame& f = stack.back();
    if (f.next == f.elems.size()) {
      out += " }";
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += ',';
    const Value& e = f.elems[f.next++];
    if (e.IsList()) {
      out += "{ ";
      std::vector<Value> inner = elements(e);
      stack.push_back({std::move(inner), 0});  // f is not used after this
    } else {
      appendScalar(out, e);
    }
  }
  return out;
}

void AppendGroupValueText(std::string& out, const Value& v) {
  if (v.IsList()) {
    out += GroupValueText(v);
  } else {
    appendScalar(out, v);
  }
}

Value ParseGroupValue(std::string_view text) {
  if (plainQuoted(text)) return NewStringValue(text.substr(1, text.size() - 2));
  std::int64_t i = 0;
  if (canonicalInt(text, i)) return NewIntValue(i);
  auto expr = parser::ParseExpr(text);
  if (!expr || *expr == nullptr) return NewStringValue(text);
  auto empty = Rovel::New();
  return GroupValue(empty->EvaluateExpr(*expr));
}

}  // namespace rovel::collections
