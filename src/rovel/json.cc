/*
 * Converts records to JSON text and back, using explicit stacks in both directions instead of
 * recursion. Writing walks the expression tree frame by frame, appends to one output string and
 * finishes with a pass over the whole text that escapes the expression markers. Reading feeds
 * parser events to a builder whose open containers sit on a stack; finished values, or the errors
 * they met, move up into the parent container. The top-level members are sorted and checked before
 * the target record is touched. Both stacks share one depth limit, and both sides sort nested
 * members by the same name order.
 */
#include "rovel/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "rovel/parser/parser.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel {

namespace {

// ---- Writing ----

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out.append("\\u");
  for (int s = 12; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 0xF]);
}

// Length of the valid UTF-8 sequence at s[i] (no overlongs, surrogates or values
// above U+10FFFF), 0 when the bytes there are not one; the code point in *cp.
size_t Utf8At(std::string_view s, size_t i, uint32_t* cp) {
  // s[i] is read unchecked, so i must be below s.size(). Later bytes are bounds-checked by cont,
  // which is why at(k) may only be used once cont(k) has held.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  // Starting at 0xC2 rules out two-byte overlongs by the lead byte alone; the longer forms need
  // the check on the decoded value.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *cp = ((b0 & 0x1Fu) << 6) | at(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    // For bytes E2 80 A8 this gives 0x2000 | 0 | 0x28 = 0x2028. E0 80 80 gives 0, which is below
    // 0x800 and so rejected as overlong.
    uint32_t v = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t v = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // The lead byte F4 still allows values past the Unicode range: F4 90 80 80 decodes to 0x110000
    // and is refused here.
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          // The remaining control characters must be escaped in JSON; 0x7F is not among them and
          // is copied as it is.
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = Utf8At(s, i, &cp);
    // Advances by one byte only, so decoding resumes at the very next byte. A cut-off sequence E2
    // 80 at the end therefore yields two replacement characters, and a valid character after a bad
    // byte is kept.
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

namespace {

// The shortest text that reads back to x: plain decimals from 1e-6 up to 1e21,
// exponent form outside ("1e-07" shortened to "1e-7").
void AppendJSONReal(std::string& out, double x) {
  char buf[64];
  const double a = std::fabs(x);
  // Zero is excluded because it is below 1e-6 yet has to come out in plain form.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // With no precision given, to_chars picks the fewest digits that round-trip. A real 2.0 comes
  // out as "2", which the reader turns into an integer.
  auto res = std::to_chars(buf, buf + sizeof buf, x,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // to_chars pads exponents to two digits. In "1e-07" n is 5, the '0' at index 3 is overwritten
  // with '7' and n drops to 4. "1e-10" has no '0' there, and positive exponents such as "1e+21"
  // keep their form.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendInt(std::string& out, int64_t v) {
  // The longest value, the minimum int64_t, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Names that foldCompare treats as equal are told apart by plain string order, so two different
// names never tie. SortedMembers applies the same rule to what is read.
bool CanonicalLess(const ast::AssignmentPtr& x, const ast::AssignmentPtr& y) {
  const int c = foldCompare(x->Name, y->Name);
  if (c != 0) return c < 0;
  return x->Name < y->Name;
}

// A nested tree record's entries in canonical order (one per name, sorted).
std::vector<ast::AssignmentPtr> CanonicalEntries(const ast::Rovel& t) {
  std::vector<ast::AssignmentPtr> list = dedupAssignments(t.Attributes);
  std::stable_sort(list.begin(), list.end(), CanonicalLess);
  return list;
}

// The marker slashes are written escaped, wherever the marker stands in the text.
std::string EscapeMarkers(std::string s) {
  static constexpr std::string_view kOpen = "\"/Expr(";
  static constexpr std::string_view kClose = ")/\"";
  if (s.find(kOpen) == std::string::npos && s.find(kClose) == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 16);
  std::string_view v = s;
  size_t i = 0;
  while (i < v.size()) {
    if (v.substr(i).starts_with(kOpen)) {
      out.append("\"\\/Expr(");
      i += kOpen.size();
    } else if (v.substr(i).starts_with(kClose)) {
      out.append(")\\/\"");
      i += kClose.size();
    } else {
      out.push_back(v[i++]);
    }
  }
  return out;
}

// Frames move when the stack grows, so a record frame reaches its entries through
// a span over their elements (which stay put), never through its own members.
struct WriteFrame {
  bool record = false;
  std::vector<ast::AssignmentPtr> owned;     // a nested record's sorted entries
  std::span<const ast::AssignmentPtr> attrs;  // a record's entries
  std::span<const ast::ExprPtr> elems;        // a list's elements
  // Index of the entry or element to write next; it is advanced before the value is written, so
  // the frame resumes after a nested container closes.
  size_t next = 0;
  // Decides the comma in a record. next cannot serve for that, as it also counts private
  // attributes that were skipped.
  bool wrote = false;
  std::string_view current;  // the record's attribute being written
};

// The reader refuses deeper documents, so the writer does not write them either.
std::string TooDeep() { return fmt::format("json: nesting deeper than {} levels", kMaxJSONNesting); }

base::Result<std::string> WriteJSON(const Rovel& r, bool withPrivate) {
  // listing must live until the walk ends: the root frame's span, the spans of nested lists and
  // the names in current all point into what it holds.
  ast::RovelPtr listing = r.attrs();
  if (!listing) return std::string("{}");
  std::string out;
  std::string scratch;
  std::vector<WriteFrame> stack;
  stack.push_back({});
  stack.back().record = true;
  stack.back().attrs = listing->Attributes;
  out.push_back('{');

  auto fail = [&](std::string message) {
    // Wrapped once per record level above the one holding the value.
    base::Error err = base::Error::New(std::move(message));
    // Collects the attribute being written in each open record, outermost first; list frames have
    // no name. For a failure at a, b, c the loop below wraps b and then a, leaving c out, so a
    // failure directly in the top record is not wrapped at all.
    std::vector<std::string_view> names;
    for (const auto& f : stack) {
      if (f.record) names.push_back(f.current);
    }
    for (size_t k = names.size(); k-- > 1;) {
      err = base::Error::Wrap("failed to marshal attribute " + std::string(names[k - 1]), err);
    }
    return err;
  };

  // Each turn either closes the top frame or writes one entry of it. A nested container is only
  // opened here; its contents follow in later turns, once its frame is on top.
  while (!stack.empty()) {
    WriteFrame& f = stack.back();
    const ast::Expr* e = nullptr;
    if (f.record) {
      // Skipping comes before the end test, so a record whose remaining attributes are all private
      // closes without a stray comma. Nested records pass through here too, which applies the
      // filter at any depth.
      while (f.next < f.attrs.size() && !withPrivate && IsPrivateAttribute(f.attrs[f.next]->Name)) {
        ++f.next;
      }
      if (f.next == f.attrs.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      const auto& a = f.attrs[f.next++];
      if (f.wrote) out.push_back(',');
      f.wrote = true;
      f.current = a->Name;
      AppendJSONString(out, a->Name);
      out.push_back(':');
      e = a->Value.get();
    } else {
      if (f.next == f.elems.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      e = f.elems[f.next++].get();
    }
    // `f` may dangle from here on: the stack can grow.
    using ast::As;
    using ast::NodeKind;
    switch (e ? e->kind() : NodeKind::UndefinedLiteral) {
      case NodeKind::UndefinedLiteral:
        out.append("null");  // an absent value as well
        break;
      case NodeKind::IntegerLiteral:
        AppendInt(out, As<ast::IntegerLiteral>(*e).Value);
        break;
      case NodeKind::BooleanLiteral:
        out.append(As<ast::BooleanLiteral>(*e).Value ? "true" : "false");
        break;
      case NodeKind::RealLiteral: {
        const double x = As<ast::RealLiteral>(*e).Value;
        if (!std::isfinite(x)) {
          return std::unexpected(fail(std::string("json: unsupported value: ") +
                                      (std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf")));
        }
        AppendJSONReal(out, x);
        break;
      }
      case NodeKind::StringLiteral:
        AppendJSONString(out, As<ast::StringLiteral>(*e).Value);
        break;
      case NodeKind::ListLiteral: {
        // The root record counts as the first level. With 1000 frames open another one is refused,
        // the same test that open() makes when reading.
        if (stack.size() >= static_cast<size_t>(kMaxJSONNesting)) return std::unexpected(fail(TooDeep()));
        out.push_back('[');
        WriteFrame nf;
        nf.elems = As<ast::ListLiteral>(*e).Elements;
        stack.push_back(std::move(nf));
        break;
      }
      case NodeKind::RecordLiteral: {
        const auto& rec = As<ast::RecordLiteral>(*e).Record;
        // Checked before the empty case because the reader opens a frame for "{}" as well;
        // otherwise text could be written that does not read back.
        if (stack.size() >= static_cast<size_t>(kMaxJSONNesting)) return std::unexpected(fail(TooDeep()));
        if (!rec) {
          out.append("{}");
          break;
        }
        out.push_back('{');
        WriteFrame nf;
        nf.record = true;
        nf.owned = CanonicalEntries(*rec);
        // The span points at the heap elements of owned. Moving the frame hands over that buffer
        // without relocating the elements, so the span stays valid; copying the frame would leave
        // it pointing at the source's elements.
        nf.attrs = nf.owned;
        stack.push_back(std::move(nf));
        break;
      }
      default:
        // The text is built in scratch first because it must go through string escaping as a
        // whole. The 6 passed below equals the length of "/Expr(", the offset at which the
        // expression text starts.
        scratch.assign("/Expr(");
        e->AppendString(scratch);
        rawNulInCompactText(scratch, 6);
        scratch.append(")/");
        AppendJSONString(out, scratch);
        break;
    }
  }
  return EscapeMarkers(std::move(out));
}

// ---- Reading ----

// A converted value, or the failure that converting it met. Failures are carried
// up instead of ending the parse, so that a member given twice keeps only its last
// value's outcome and a malformed document is reported as such.
struct Converted {
  // Null when err is set, so err has to be checked before the expression is used.
  ast::ExprPtr expr;
  std::optional<base::Error> err;
};

// One open container. An object fills members and an array fills elems; key holds the name last
// read until its value arrives.
struct ReadFrame {
  bool object = false;
  bool secret = false;  // inside a private attribute: no text in messages
  std::vector<std::pair<std::string, Converted>> members;
  std::vector<Converted> elems;
  std::string key;
};

ast::ExprPtr IntegralOrReal(double d) {
  // The upper bound is exclusive since 2^63 does not fit int64_t and casting it would be
  // undefined, while -2^63 fits exactly. 3.0 survives the round trip and becomes integer 3; 2.5
  // truncates to 2, compares unequal and stays real.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    const auto i = static_cast<int64_t>(d);
    if (static_cast<double>(i) == d) return std::make_shared<const ast::IntegerLiteral>(i);
  }
  return std::make_shared<const ast::RealLiteral>(d);
}

Converted StringValue(std::string&& s, bool secret) {
  // The 8 is the 6 characters of "/Expr(" plus the 2 of ")/". For "/Expr(a)/", 9 characters long,
  // the inner text is the single character at index 6.
  if (s.size() >= 8 && s.starts_with("/Expr(") && s.ends_with(")/")) {
    std::string_view inner = std::string_view(s).substr(6, s.size() - 8);
    auto e = parser::ParseExpr(inner);
    if (e) return {*std::move(e), std::nullopt};
    // The parser's own error is dropped along with the text, as either might reveal part of the
    // value.
    if (secret) {
      return {nullptr, base::Error::New("failed to parse expression of a private attribute")};
    }
    return {nullptr, base::Error::Wrap("failed to parse expression " + base::Quote(inner), e.error())};
  }
  return {std::make_shared<const ast::StringLiteral>(std::move(s)), std::nullopt};
}

// Members in canonical order, a name given twice keeping its last value; the first
// failure among them (in that order) when any.
std::optional<base::Error> SortedMembers(std::vector<std::pair<std::string, Converted>>& members,
                                         std::vector<ast::AssignmentPtr>* out,
                                         std::string* failedName) {
  // The keys are views into the members' names. The names are moved out at the end of the
  // function, so the map must not be consulted after that.
  absl::flat_hash_map<std::string_view, size_t> last;
  for (size_t i = 0; i < members.size(); i++) last[members[i].first] = i;
  std::vector<size_t> keep;
  keep.reserve(last.size());
  for (size_t i = 0; i < members.size(); i++) {
    // Keeps only the last position of each name. For a, b, a at 0, 1, 2 the map holds a=2 and b=1,
    // keep becomes 1, 2 and sorting makes it 2, 1.
    if (last[members[i].first] == i) keep.push_back(i);
  }
  std::sort(keep.begin(), keep.end(), [&](size_t x, size_t y) {
    const int c = foldCompare(members[x].first, members[y].first);
    if (c != 0) return c < 0;
    return members[x].first < members[y].first;
  });
  // Errors are looked for before anything is moved, and in sorted order, so the one reported does
  // not depend on the order of members in the document.
  for (size_t i : keep) {
    if (members[i].second.err) {
      if (failedName) *failedName = members[i].first;
      return members[i].second.err;
    }
  }
  out->reserve(keep.size());
  for (size_t i : keep) {
    out->push_back(std::make_shared<const ast::AttributeAssignment>(
        std::move(members[i].first), std::move(members[i].second.expr)));
  }
  return std::nullopt;
}

// Event handler for the nlohmann SAX parser. Returning false from an event stops the parse, so the
// handlers that do so set err_ first. A value that merely fails to convert returns true and
// carries its error in Converted.
class Builder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return add({ast::Undefined(), std::nullopt}); }
  bool boolean(bool v) { return add({std::make_shared<const ast::BooleanLiteral>(v), std::nullopt}); }
  // Integers go through double like other numbers, so those beyond 2^53 may be rounded:
  // 9007199254740993 is read as 9007199254740992.
  bool number_integer(number_integer_t v) { return add({IntegralOrReal(static_cast<double>(v)), std::nullopt}); }
  bool number_unsigned(number_unsigned_t v) { return add({IntegralOrReal(static_cast<double>(v)), std::nullopt}); }
  bool number_float(number_float_t v, const string_t&) { return add({IntegralOrReal(v), std::nullopt}); }
  bool string(string_t& s) {
    // Tested before the conversion so that a document consisting of one string is refused without
    // parsing it as an expression.
    if (stack_.empty()) return notObject();
    return add(StringValue(std::move(s), secret()));
  }
  bool binary(binary_t&) { return notObject(); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) {
    if (stack_.empty()) return notObject();
    return open(false);
  }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    // The frame is popped before the result is added, because add() appends to whatever is on top,
    // which must now be the parent.
    ReadFrame f = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
      // The outermost members are kept unsorted and unchecked; UnmarshalJSON processes them itself
      // so that it can name the failing attribute.
      top_ = std::move(f.members);
      done_ = true;
      return true;
    }
    std::vector<ast::AssignmentPtr> list;
    if (auto err = SortedMembers(f.members, &list, nullptr)) return add({nullptr, std::move(err)});
    return add({std::make_shared<const ast::RecordLiteral>(std::make_shared<const ast::Rovel>(std::move(list))),
                std::nullopt});
  }
  bool end_array() {
    ReadFrame f = std::move(stack_.back());
    stack_.pop_back();
    std::vector<ast::ExprPtr> elems;
    elems.reserve(f.elems.size());
    for (auto& c : f.elems) {
      // The first failing element, in document order, stands for the whole array.
      if (c.err) return add({nullptr, std::move(c.err)});
      elems.push_back(std::move(c.expr));
    }
    return add({std::make_shared<const ast::ListLiteral>(std::move(elems)), std::nullopt});
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The offending token is not shown: it may be a private value.
    err_ = base::Errorf("json: invalid JSON near byte {}", position);
    return false;
  }

  std::optional<base::Error> err_;
  bool done_ = false;
  std::vector<std::pair<std::string, Converted>> top_;

 private:
  bool secret() const {
    if (stack_.empty()) return false;
    const ReadFrame& f = stack_.back();
    // Private either because an enclosing container already was, or because the value about to be
    // read belongs to a private key of this object.
    return f.secret || (f.object && IsPrivateAttribute(f.key));
  }
  bool notObject() {
    err_ = base::Error::New("json: the document is not an object");
    return false;
  }
  bool open(bool object) {
    if (stack_.size() >= static_cast<size_t>(kMaxJSONNesting)) {
      err_ = base::Error::New(TooDeep());
      return false;
    }
    // Must be computed before the new frame is pushed, since secret() looks at the top frame and
    // has to see the parent with its pending key.
    const bool s = secret();
    stack_.emplace_back();
    stack_.back().object = object;
    stack_.back().secret = s;
    return true;
  }
  bool add(Converted c) {
    if (stack_.empty()) return notObject();
    ReadFrame& f = stack_.back();
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::move(c));
    } else {
      f.elems.push_back(std::move(c));
    }
    return true;
  }

  std::vector<ReadFrame> stack_;
};

}  // namespace

base::Result<std::string> MarshalJSON(const Rovel& r) { return WriteJSON(r, false); }
base::Result<std::string> MarshalJSONWithPrivate(const Rovel& r) { return WriteJSON(r, true); }

base::Status UnmarshalJSON(Rovel& r, std::string_view bytes) {
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &b);
  } catch (const std::exception&) {
    // The SAX parser reports through parse_error; anything else (out of memory)
    // is turned into an error value here rather than crossing the interface.
    if (!b.err_) b.err_ = base::Error::New("json: decoding failed");
  }
  // done_ alone is not enough: text after the closing brace makes the parse fail when the
  // top-level object has already been completed.
  if (!ok || !b.done_) {
    return std::unexpected(b.err_ ? *b.err_ : base::Error::New("json: decoding failed"));
  }
  std::vector<ast::AssignmentPtr> list;
  std::string failed;
  if (auto err = SortedMembers(b.top_, &list, &failed)) {
    return std::unexpected(base::Error::Wrap("failed to unmarshal attribute " + failed, *err));
  }
  // Clearing waits until parsing and all conversions have succeeded, which is what leaves the
  // record as it was on those failures.
  r.Clear();
  for (auto& a : list) r.Insert(a->Name, a->Value);
  return {};
}

}  // namespace rovel
