/*
 * Builds JSON text by appending to one string, and reads typed members out of parsed objects. The
 * writer keeps no nesting state: the separator step looks only at the last character written, so
 * calls must come in document order and the caller must balance the brackets. The readers share
 * one ok flag that is cleared and never set again, so a caller can read a whole object and test it
 * once.
 */
#include "rovel/dbrpc/diag_json.h"

#include <charconv>
#include <cmath>

#include "base/ascii.h"

namespace rovel::dbrpc::jsonw {

// The string step adds any comma before the key, and the trailing ':' keeps one from going before
// the value: after {"a":1 a key b gives {"a":1,"b":
Writer& Writer::key(std::string_view k) {
  str(k);
  out_ += ':';
  return *this;
}

Writer& Writer::str(std::string_view v) {
  sep();
  out_ += nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return *this;
}

Writer& Writer::i64(int64_t v) { return raw(std::string_view(std::to_string(v))); }

// JSON has no text for NaN or the infinities; the reports never hold one, but
// the text must stay valid JSON, so they are written as 0.
Writer& Writer::real(double v) {
  if (!std::isfinite(v)) v = 0;
  // The shortest round-trip text of a double takes at most 24 characters, so 32 cannot run out.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

Writer& Writer::boolean(bool v) { return raw(v ? "true" : "false"); }

Writer& Writer::names(const std::vector<std::string>& v) {
  if (v.empty()) return null();
  openList();
  for (const auto& s : v) str(s);
  return closeList();
}

// Inner lists go through names, so an empty one becomes null as well: {{"a"},{}} is written as
// [["a"],null], which the reader takes back as an empty list.
Writer& Writer::nameLists(const std::vector<std::vector<std::string>>& v) {
  if (v.empty()) return null();
  openList();
  for (const auto& l : v) names(l);
  return closeList();
}

const json* member(const json& o, std::string_view k) {
  if (!o.is_object()) return nullptr;
  if (auto it = o.find(k); it != o.end()) return &*it;
  // Keys are visited in sorted order, so if several differ only in case the first in that order
  // wins: "AB" before "Ab" when asked for "ab".
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (base::AsciiEqualFold(it.key(), k)) return &*it;
  }
  return nullptr;
}

void Reader::i64(const json& o, std::string_view k, int64_t& out) {
  const json* m = member(o, k);
  if (!m || m->is_null()) return;
  if (m->is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion, so
    // 9223372036854775808 is refused. A number such as 1.0 is parsed as a real and is refused
    // below.
    if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      ok = false;
      return;
    }
    out = m->get<int64_t>();
    return;
  }
  ok = false;
}

void Reader::real(const json& o, std::string_view k, double& out) {
  const json* m = member(o, k);
  if (!m || m->is_null()) return;
  if (m->is_number()) {
    out = m->get<double>();
    return;
  }
  ok = false;
}

void Reader::boolean(const json& o, std::string_view k, bool& out) {
  const json* m = member(o, k);
  if (!m || m->is_null()) return;
  if (m->is_boolean()) {
    out = m->get<bool>();
    return;
  }
  ok = false;
}

void Reader::str(const json& o, std::string_view k, std::string& out) {
  const json* m = member(o, k);
  if (!m || m->is_null()) return;
  if (m->is_string()) {
    out = m->get<std::string>();
    return;
  }
  ok = false;
}

namespace {
// Appends to out without clearing it; null counts as an empty list.
bool namesOf(const json& m, std::vector<std::string>& out) {
  if (m.is_null()) return true;
  if (!m.is_array()) return false;
  for (const auto& e : m) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}
}  // namespace

void Reader::names(const json& o, std::string_view k, std::vector<std::string>& out) {
  const json* m = member(o, k);
  if (m && !namesOf(*m, out)) ok = false;
}

void Reader::nameLists(const json& o, std::string_view k, std::vector<std::vector<std::string>>& out) {
  const json* m = member(o, k);
  if (!m || m->is_null()) return;
  if (!m->is_array()) {
    ok = false;
    return;
  }
  for (const auto& e : *m) {
    std::vector<std::string> l;
    if (!namesOf(e, l)) {
      ok = false;
      return;
    }
    out.push_back(std::move(l));
  }
}

const json* Reader::object(const json& o, std::string_view k) {
  const json* m = member(o, k);
  if (!m || m->is_null()) return nullptr;
  if (!m->is_object()) {
    ok = false;
    return nullptr;
  }
  return m;
}

}  // namespace rovel::dbrpc::jsonw
