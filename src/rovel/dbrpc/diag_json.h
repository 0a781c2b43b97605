// A compact JSON writer and member readers for the report texts of the
// protocol: keys in the order written, reals in their shortest round-trip
// form, texts escaped as JSON requires (bytes that are not UTF-8 become
// U+FFFD). Readers look members up without regard to case, as the clients of
// these reports always have.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace rovel::dbrpc::jsonw {

class Writer {
 public:
  Writer& open() { return raw('{'); }
  Writer& close() {
    out_ += '}';
    return *this;
  }
  Writer& openList() { return raw('['); }
  Writer& closeList() {
    out_ += ']';
    return *this;
  }
  Writer& key(std::string_view k);
  Writer& str(std::string_view v);
  Writer& i64(int64_t v);
  Writer& real(double v);
  Writer& boolean(bool v);
  Writer& null() { return raw("null"); }
  // A ready JSON value.
  Writer& json(std::string_view v) { return raw(v); }
  // null when empty.
  Writer& names(const std::vector<std::string>& v);
  Writer& nameLists(const std::vector<std::vector<std::string>>& v);
  std::string take() { return std::move(out_); }

 private:
  Writer& raw(char c) {
    sep();
    out_ += c;
    return *this;
  }
  Writer& raw(std::string_view v) {
    sep();
    out_ += v;
    return *this;
  }
  void sep() {
    if (!out_.empty() && out_.back() != '{' && out_.back() != '[' && out_.back() != ':') out_ += ',';
  }
  std::string out_;
};

using json = nlohmann::json;

// The member k of object o, matched exactly first, then without regard to
// case; null when absent or when o is no object.
const json* member(const json& o, std::string_view k);

// Readers: an absent or null member leaves out unchanged; a member of the
// wrong kind sets ok false.
struct Reader {
  bool ok = true;
  void i64(const json& o, std::string_view k, int64_t& out);
  void real(const json& o, std::string_view k, double& out);
  void boolean(const json& o, std::string_view k, bool& out);
  void str(const json& o, std::string_view k, std::string& out);
  void names(const json& o, std::string_view k, std::vector<std::string>& out);
  void nameLists(const json& o, std::string_view k, std::vector<std::vector<std::string>>& out);
  // Calls each(element) for every element of an array member.
  template <typename F>
  void list(const json& o, std::string_view k, F each) {
    const json* m = member(o, k);
    if (!m || m->is_null()) return;
    if (!m->is_array()) {
      ok = false;
      return;
    }
    for (const auto& e : *m) {
      if (!e.is_object()) {
        ok = false;
        return;
      }
      each(e);
    }
  }
  // The object member, or null (wrong kind: ok false).
  const json* object(const json& o, std::string_view k);
};

}  // namespace rovel::dbrpc::jsonw
