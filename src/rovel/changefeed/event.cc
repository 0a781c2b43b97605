/*
 * Turns a change into an event, and the event into one compact JSON object built directly in a
 * string. ToEvent copies the fields and renders an upsert's record; MarshalEvent then writes the
 * members in order, passing text through AppendJSONString and copying the record's JSON as it
 * stands.
 */
#include "rovel/changefeed/event.h"

#include <charconv>

#include <utf8proc.h>

#include "base/base64.h"
#include "rovel/json.h"
#include "rovel/record.h"

namespace rovel::changefeed {
namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF refused).
std::size_t utf8Len(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void appendInt(std::string& out, std::int64_t v) {
  // The longest 64-bit value takes 20 characters, the smallest int64 with its sign, so to_chars
  // cannot run out of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

bool AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Marks where to cut back to when a bad sequence turns up midway, opening quote included.
  const std::size_t start = out.size();
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8Len(text, i);
      if (n == 0) {
        out.resize(start);
        return false;
      }
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

base::Result<Event> ToEvent(const Change& c) {
  Event e;
  e.Kind = c.Kind;
  e.Src = c.Src;
  e.Ver = c.Ver;
  e.Key = c.Key;
  e.Cursor = c.Cursor;
  e.TS = c.TS;
  e.FromMillis = c.FromMillis;
  e.ToMillis = c.ToMillis;
  e.Reason = c.Reason;
  // An upsert without a record leaves Ad empty, and MarshalEvent then omits the member.
  if (c.Kind == "upsert" && c.Record) {
    auto ad = MarshalJSON(*c.Record);
    if (!ad) {
      return std::unexpected(
          base::Error::Wrap("changefeed: marshaling ad for " + c.Key, ad.error()));
    }
    e.Ad = std::move(*ad);
  }
  return e;
}

base::Result<std::string> MarshalEvent(const Event& e) {
  std::string out;
  // Base64 writes four characters for three bytes. This is only an estimate; escapes may still
  // make the string grow.
  out.reserve(64 + e.Key.size() + e.Ad.size() + e.Cursor.size() * 4 / 3);
  bool ok = true;
  const auto text = [&](std::string_view key, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    out += ",\"";
    out += key;
    out += "\":";
    // Once false, ok stays false, so a later good member cannot hide an earlier bad one.
    ok = AppendJSONString(out, v) && ok;
  };
  out += "{\"kind\":";
  ok = AppendJSONString(out, e.Kind);
  text("src", e.Src);
  if (e.Ver != 0) {
    out += ",\"ver\":";
    appendUint(out, e.Ver);
  }
  text("key", e.Key);
  if (!e.Ad.empty()) {
    out += ",\"ad\":";
    // Not escaped or checked here, so Ad must already be valid JSON.
    out += e.Ad;
  }
  if (!e.Cursor.empty()) {
    out += ",\"cursor\":\"";
    // The base64 alphabet needs no escaping, and raw cursor bytes need not be UTF-8.
    out += base::Base64Encode(e.Cursor);
    out += '"';
  }
  const auto num = [&](std::string_view key, std::int64_t v) {
    if (v == 0) return;
    out += ",\"";
    out += key;
    out += "\":";
    appendInt(out, v);
  };
  num("ts", e.TS);
  num("fromMillis", e.FromMillis);
  num("toMillis", e.ToMillis);
  text("reason", e.Reason);
  out += '}';
  if (!ok) return std::unexpected(base::Error::New("changefeed: event text is not UTF-8"));
  return out;
}

}  // namespace rovel::changefeed
