/*
 * Writes lists of names as line-based text and migration progress as JSON, and reads both back.
 * sealStampFor puts a name on its line plain, or quoted through base::Quote when it needs
 * escaping, and unquote undoes that form when parseSealStamp meets a line that starts with a
 * quote. sealStampCovers parses both stamps before comparing, so line order and repeated names do
 * not matter.
 */
#include "rovel/collections/crypt/seal_stamp.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace rovel::collections {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No branch rejects surrogates or values above 0x10FFFF, so the caller must have ruled them out.
// For 0xF6 the second branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x36 = 0xB6.
void appendUTF8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The text base::Quote was given, or none when q is not such a form.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); i++) {
    const char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    std::size_t digits = 0;
    switch (q[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (digits == 0) continue;
    // i still stands on the letter x, u or U, so q.size() - i - 1 characters follow it and the
    // subtraction cannot wrap.
    if (q.size() - i - 1 < digits) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 1; k <= digits; k++) {
      const int h = hexValue(q[i + k]);
      if (h < 0) return std::nullopt;
      // Eight digits fill exactly 32 bits, so nothing is shifted out even for the longest form.
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    i += digits;
    if (digits == 2) {
      out.push_back(static_cast<char>(v));  // a raw byte
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
      appendUTF8(out, v);
    }
  }
  return out;
}

void appendStampName(std::string& out, std::string_view name) {
  const std::string q = base::Quote(name);
  // Quoting adds two characters when nothing is escaped, so "ab" gives 4 and stays plain. The
  // empty name also gives 0 + 2, but written plain it would be an empty line, which parseSealStamp
  // skips.
  if (!name.empty() && q.size() == name.size() + 2) {
    out.append(name);  // nothing needed escaping, so it holds no quote either
  } else {
    out.append(q);
  }
}

}  // namespace

std::string sealStampFor(const std::vector<std::string>& names) {
  std::string out = "sealed v" + std::to_string(kSealStampVersion) + "\n";
  for (const auto& n : names) {
    appendStampName(out, n);
    out.push_back('\n');
  }
  return out;
}

parsedSealStamp parseSealStamp(std::string_view stamp) {
  parsedSealStamp p;
  bool first = true;
  while (true) {
    const std::size_t nl = stamp.find('\n');
    // Without a further line feed nl is npos and substr takes the rest. After a closing line feed
    // that rest is empty and adds no name.
    const std::string_view line = stamp.substr(0, nl);
    if (first) {
      p.header.assign(line);
      first = false;
    } else if (!line.empty()) {
      std::optional<std::string> name;
      if (line.front() == '"') name = unquote(line);
      p.names.insert(name ? std::move(*name) : std::string(line));
    }
    if (nl == std::string_view::npos) break;
    stamp.remove_prefix(nl + 1);
  }
  return p;
}

bool sealStampCovers(std::string_view a, std::string_view b) {
  const parsedSealStamp pa = parseSealStamp(a);
  const parsedSealStamp pb = parseSealStamp(b);
  // Two empty headers are equal, so emptiness needs its own test.
  if (pa.header.empty() || pa.header != pb.header) return false;
  for (const auto& n : pb.names) {
    if (!pa.names.contains(n)) return false;
  }
  return true;
}

std::string encodeSealProgress(const sealProgress& p) {
  // The ordered type keeps members in insertion order, which fixes the output bytes.
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["stamp"] = p.stamp;
  j["retired_below"] = p.retiredBelow;
  if (p.verified.empty()) {
    j["verified"] = nullptr;
  } else {
    j["verified"] = p.verified;
  }
  // Bytes that are not UTF-8 become the replacement character, where the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<sealProgress> decodeSealProgress(std::string_view data) {
  // With exceptions off, malformed text gives a discarded value that the next line turns into
  // none.
  const nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto v = j.find("version");
  if (v == j.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  auto s = j.find("stamp");
  if (s == j.end() || !s->is_string() || s->get_ref<const std::string&>().empty())
    return std::nullopt;
  sealProgress p;
  p.stamp = s->get<std::string>();
  if (auto r = j.find("retired_below"); r != j.end()) {
    // The parser stores non-negative integers as unsigned, so -1 and 3.0 fail here. The range is
    // checked at 64 bits, since 4294967296 would narrow to 0.
    if (!r->is_number_unsigned() || r->get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
    p.retiredBelow = static_cast<std::uint32_t>(r->get<std::uint64_t>());
  }
  if (auto ver = j.find("verified"); ver != j.end() && !ver->is_null()) {
    if (!ver->is_array()) return std::nullopt;
    for (const auto& e : *ver) {
      if (!e.is_string()) return std::nullopt;
      p.verified.push_back(e.get<std::string>());
    }
  }
  return p;
}

}  // namespace rovel::collections
