/*
 * Sends a Rovel over a Message as an entry count, that many "name = value" strings and, unless
 * switched off, two type strings, and rebuilds it on the other side. Before writing, attribute
 * names pass through the whitelist and privacy filters, and the count is taken from what remains.
 * On a stream with working secret crypto, a private entry travels as a marker string followed by
 * its text under that crypto, and both sides must switch modes at the same frame boundary. The
 * reader tries a quick literal path before the full parser and charges each string against one
 * shared size budget.
 */
#include "tolvan/message/rovel_message.h"

#include <algorithm>
#include <charconv>

#include "rovel/private_attrs.h"
#include "rovel/text.h"
#include "tolvan/stream/net.h"

namespace tolvan::message {
namespace {

// Sent as a string of its own just before a secret entry. An ordinary entry contains " = ", so it
// cannot be mistaken for the marker. Marker and entry together count as one in the expression
// count.
constexpr std::string_view kSecretMarker = "ZKM";
// What error texts show in place of a private or secret entry's value.
constexpr std::string_view kWithheld = "(withheld)";

// Matches exactly, case included, unlike the built-in private name checks below, which fold ASCII
// case.
bool inList(std::string_view name, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the argument's storage and lives no longer than it. Blank input gives
// an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The entry's name, for deciding whether an error may show its text.
bool entryIsPrivate(std::string_view text) {
  // Without '=' the whole text is taken as the name.
  size_t eq = text.find('=');
  std::string_view name = trim(text.substr(0, eq == std::string_view::npos ? text.size() : eq));
  return rovel::IsPrivateAttribute(name) || RovelAttributeIsPrivateAny(name);
}

// The entry as error texts may show it: a private one with its value withheld.
std::string shownEntry(std::string_view text, bool secret) {
  // An entry that came after the marker is withheld whatever its name: the sender may have chosen
  // it through its own PrivateAttrs list, which the reader does not have.
  if (!secret && !entryIsPrivate(text)) return std::string(text);
  size_t eq = text.find('=');
  // With no '=' there is no telling name from value, so nothing of the text is shown.
  if (eq == std::string_view::npos) return std::string(kWithheld);
  return std::string(trim(text.substr(0, eq))) + " = " + std::string(kWithheld);
}

// Null when the stream does not implement SecretCrypto; callers test for that and then skip the
// mode switch.
SecretCrypto* secretCryptoOf(Message& m) { return dynamic_cast<SecretCrypto*>(m.stream()); }

}  // namespace

bool RovelAttributeIsPrivateV1(std::string_view name) {
  // Rejects other names without making a lowered copy. The bounds are the shortest and longest
  // names below, "claimid" (7) and "childclaimids" (13), and each starts with c or t. A name added
  // to the list must also pass these two tests.
  if (name.size() < 7 || name.size() > 13) return false;
  char f = name[0];
  if (f != 'c' && f != 'C' && f != 't' && f != 'T') return false;
  std::string l = lowerAscii(name);
  return l == "capability" || l == "childclaimids" || l == "claimid" || l == "claimidlist" || l == "claimids" ||
         l == "transferkey";
}

bool RovelAttributeIsPrivateV2(std::string_view name) {
  return name.size() >= 12 && lowerAscii(name.substr(0, 12)) == "_velmar_priv";
}

bool RovelAttributeIsPrivateAny(std::string_view name) {
  return RovelAttributeIsPrivateV1(name) || RovelAttributeIsPrivateV2(name);
}

// Keeps the input order. excludePrivate drops both built-in kinds and privateList; excludePrefixed
// alone drops just the prefixed names and lets the others through.
std::vector<std::string> filterAttributesByPrivacy(const std::vector<std::string>& names, bool excludePrivate,
                                                   bool excludePrefixed, const std::vector<std::string>& privateList) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (excludePrivate && (RovelAttributeIsPrivateAny(n) || inList(n, privateList))) continue;
    if (excludePrefixed && RovelAttributeIsPrivateV2(n)) continue;
    out.push_back(n);
  }
  return out;
}

// Being on the whitelist does not exempt a name from the privacy filter, which runs on whatever
// the whitelist keeps. Names that lookupInternal does not find are dropped too.
std::vector<std::string> filterAttributesByWhitelist(const std::vector<std::string>& names, const rovel::Rovel& r,
                                                     const std::vector<std::string>& whitelist, bool excludePrivate,
                                                     bool excludePrefixed,
                                                     const std::vector<std::string>& privateList) {
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (inList(n, whitelist) && r.lookupInternal(n) != nullptr) kept.push_back(n);
  }
  return filterAttributesByPrivacy(kept, excludePrivate, excludePrefixed, privateList);
}

base::Status putSecretExpr(Message& m, const base::ContextPtr& ctx, std::string_view text) {
  VELMAR_TRY(m.PutString(ctx, kSecretMarker));
  // The marker and anything buffered before it must leave before the crypto mode changes;
  // otherwise they would share a frame with the secret text.
  VELMAR_TRY(m.FlushFrame(ctx, false));
  SecretCrypto* sc = secretCryptoOf(m);
  if (sc) sc->PrepareCryptoForSecret();
  auto s = m.PutString(ctx, text);
  // The text has to be flushed before the mode is restored, or it would go out later under the
  // ordinary mode. The status is held in s instead of returned early, so that the restore also
  // runs after a failure.
  if (s) s = m.FlushFrame(ctx, false);
  if (sc) sc->RestoreCryptoAfterSecret();
  return s;
}

base::Status PutRovel(Message& m, const base::ContextPtr& ctx, const rovel::Rovel& r) {
  return PutRovelWithOptions(m, ctx, r, nullptr);
}

base::Status PutRovelWithOptions(Message& m, const base::ContextPtr& ctx, const rovel::Rovel& r,
                                 const PutRovelOptions* opts) {
  static const PutRovelOptions kNone;
  const PutRovelOptions& o = opts ? *opts : kNone;
  // PutNoPrivate wins when both flags are set; with neither, private attributes stay out.
  bool includePrivate = (o.Flags & PutIncludePrivate) && !(o.Flags & PutNoPrivate);
  bool excludePrivate = !includePrivate;
  // Prefixed names are also held back from a peer known to be older than 9.9.0, even when private
  // ones are included: a 9.8.0 peer gets ClaimId but no _velmar_priv name. An unset PeerVersion
  // does not hold them back.
  bool excludePrefixed =
      excludePrivate || (o.PeerVersion && !o.PeerVersion->AtLeast(version::VelmarVersion{9, 9, 0}));
  std::vector<std::string> names = r.GetAttributes();
  if (!o.Whitelist.empty()) {
    names = filterAttributesByWhitelist(names, r, o.Whitelist, excludePrivate, excludePrefixed, o.PrivateAttrs);
  } else {
    names = filterAttributesByPrivacy(names, excludePrivate, excludePrefixed, o.PrivateAttrs);
  }
  bool serverTime = (o.Flags & PutServerTime) != 0;
  // The reader loops exactly this many times, so the count must come after filtering and include
  // ServerTime: three names plus ServerTime give 4. Markers and the two type strings are not
  // counted.
  VELMAR_TRY_CTX(m.PutInt(ctx, static_cast<int64_t>(names.size()) + (serverTime ? 1 : 0)),
                 "failed to write expression count");
  if (serverTime) {
    VELMAR_TRY_CTX(m.PutString(ctx, fmt::format("ServerTime = {}", kServerTimeValue)), "failed to write ServerTime");
  }
  SecretCrypto* sc = secretCryptoOf(m);
  bool secretCapable = sc != nullptr && !sc->CryptoForSecretIsNoop();
  for (const auto& name : names) {
    auto e = r.Lookup(name);
    // A name whose lookup finds nothing is still written, as undefined, because the count already
    // sent includes it.
    std::string text = name + " = " + (e ? e->UnparseOld() : std::string("undefined"));
    if (secretCapable && (rovel::IsPrivateAttribute(name) || inList(name, o.PrivateAttrs))) {
      VELMAR_TRY_CTX(putSecretExpr(m, ctx, text), fmt::format("failed to write secret expression {}", name));
    } else {
      VELMAR_TRY_CTX(m.PutString(ctx, text), fmt::format("failed to write expression {}", name));
    }
  }
  // GetRovelWithMaxSize reads both type strings unconditionally, so PutNoTypes suits a reader that
  // does not expect them. A type that yields no string is sent as an empty one to hold its place.
  if (!(o.Flags & PutNoTypes)) {
    VELMAR_TRY_CTX(m.PutString(ctx, r.EvaluateAttrString("MyType").value_or("")), "failed to write MyType");
    VELMAR_TRY_CTX(m.PutString(ctx, r.EvaluateAttrString("TargetType").value_or("")), "failed to write TargetType");
  }
  return {};
}

base::Result<std::string> getSecretString(Message& m, const base::ContextPtr& ctx) {
  return getSecretStringWithMaxSize(m, ctx, 0);
}

// Mirrors putSecretExpr: the marker ended its frame, so the secret text is fetched from the stream
// after the switch. The mode is restored before the result is looked at, so a failed read restores
// it too. A limit of 0 or less means no limit here.
base::Result<std::string> getSecretStringWithMaxSize(Message& m, const base::ContextPtr& ctx, int64_t limit) {
  SecretCrypto* sc = secretCryptoOf(m);
  if (sc) sc->PrepareCryptoForSecret();
  auto s = limit > 0 ? m.GetStringWithMaxSize(ctx, limit) : m.GetString(ctx);
  if (sc) sc->RestoreCryptoAfterSecret();
  return s;
}

// Handles plain booleans, numbers and strings without the parser. False means nothing was inserted
// and the caller should parse the value in full.
bool tryInsertLiteral(rovel::Rovel& r, std::string_view name, std::string_view value) {
  std::string_view v = trim(value);
  // Compared in place: values are often long strings, not worth a copy each.
  auto foldIs = [&](std::string_view word) {
    // Only v is folded, so word must be given in capitals. The equal size also keeps word[i] in
    // range.
    if (v.size() != word.size()) return false;
    for (std::size_t i = 0; i < v.size(); i++) {
      char c = v[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (foldIs("TRUE") || foldIs("FALSE")) {
    // The text is one of the two words by now, and a length of 4 means TRUE.
    r.InsertAttrBool(name, v.size() == 4);
    return true;
  }
  if (!v.empty() && (v[0] == '-' || (v[0] >= '0' && v[0] <= '9'))) {
    const char* end = v.data() + v.size();
    // The dot decides the type: "5" becomes an integer, "5.0" a float. The whole value must be
    // consumed, so "1 + 2" and "1e5" stop early and fall through to the parser, as does
    // 9223372036854775808, which overflows int64_t.
    if (v.find('.') != std::string_view::npos) {
      double d = 0;
      auto [p, ec] = std::from_chars(v.data(), end, d, std::chars_format::general);
      if (ec == std::errc() && p == end) {
        r.InsertAttrFloat(name, d);
        return true;
      }
    } else {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(v.data(), end, i, 10);
      if (ec == std::errc() && p == end) {
        r.InsertAttr(name, i);
        return true;
      }
    }
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string_view inner = v.substr(1, v.size() - 2);
    // A value such as "a" + "b" also starts and ends with a quote, so an inner quote sends it to
    // the parser; a backslash does the same because escapes are not decoded here.
    if (inner.find('\\') == std::string_view::npos && inner.find('"') == std::string_view::npos) {
      r.InsertAttrString(name, std::string(inner));
      return true;
    }
  }
  return false;
}

base::Status parseAndInsertExpression(rovel::Rovel& r, std::string_view text) {
  // Splits at the first '=', so "Req = A == 1" gives the name Req and the value "A == 1".
  size_t eq = text.find('=');
  bool priv = entryIsPrivate(text);
  if (eq == std::string_view::npos) {
    return std::unexpected(base::Errorf("invalid expression format, missing '=': {}", priv ? kWithheld : text));
  }
  std::string_view name = trim(text.substr(0, eq));
  std::string_view value = trim(text.substr(eq + 1));
  if (name.empty()) return std::unexpected(base::Errorf("empty attribute name in expression: {}", text));
  if (tryInsertLiteral(r, name, value)) return {};
  auto e = rovel::ParseExprOld(value);
  if (!e) {
    // The parser's text may quote the value, so a private entry keeps only this.
    if (priv) return std::unexpected(base::Errorf("failed to parse expression value '{}'", kWithheld));
    return std::unexpected(base::Error::Wrap(fmt::format("failed to parse expression value '{}'", value), e.error()));
  }
  r.InsertExpr(name, &*e);
  return {};
}

base::Result<std::shared_ptr<rovel::Rovel>> GetRovel(Message& m, const base::ContextPtr& ctx) {
  return GetRovelWithMaxSize(m, ctx, 0);
}

base::Result<std::shared_ptr<rovel::Rovel>> GetRovelWithMaxSize(Message& m, const base::ContextPtr& ctx,
                                                               int64_t limit) {
  VELMAR_ASSIGN_OR_RETURN_CTX(int64_t count, m.GetInt(ctx), "failed to read expression count");
  auto r = rovel::Rovel::New();
  int64_t used = 0;
  bool bounded = limit > 0;
  // The count comes from the peer and reserves no memory; zero or a negative value skips the loop
  // and goes on to the type strings.
  for (int64_t i = 0; i < count; i++) {
    // Must come before the read: with a limit of 0, GetStringWithMaxSize succeeds with an empty
    // string and reads nothing, which would pass for an entry.
    if (bounded && limit - used <= 0) {
      return std::unexpected(
          base::Errorf("Rovel exceeds maximum size ({} bytes) while reading expression {}", limit, i));
    }
    auto s = bounded ? m.GetStringWithMaxSize(ctx, limit - used) : m.GetString(ctx);
    if (!s) {
      return std::unexpected(base::Error::Wrap(
          fmt::format("failed to read expression {} (expected {}; partial ad: {})", i, count, r->String()),
          s.error()));
    }
    // Charges the text and its terminator: with a limit of 20, "A = 1" costs 6 and leaves 14. The
    // marker is charged the same way, 4 bytes.
    used += static_cast<int64_t>(s->size()) + 1;
    std::string text = std::move(*s);
    bool secret = false;
    if (text == kSecretMarker) {
      secret = true;
      // The marker may have used up the budget, and a remainder of 0 passed on to
      // getSecretStringWithMaxSize would lift the limit altogether.
      if (bounded && limit - used <= 0) {
        return std::unexpected(
            base::Errorf("Rovel exceeds maximum size ({} bytes) while reading secret expression {}", limit, i));
      }
      auto sec = getSecretStringWithMaxSize(m, ctx, bounded ? limit - used : 0);
      if (!sec) {
        return std::unexpected(base::Error::Wrap(
            fmt::format("failed to read secret expression {} (expected {})", i, count), sec.error()));
      }
      used += static_cast<int64_t>(sec->size()) + 1;
      text = std::move(*sec);
    }
    if (auto ins = parseAndInsertExpression(*r, text); !ins) {
      return std::unexpected(base::Error::Wrap(
          fmt::format("failed to parse expression {} (expected {}; expression contents '{}')", i, count,
                      shownEntry(text, secret)),
          ins.error()));
    }
  }
  // Same order as the writer, since the strings carry no names. They draw on the same budget as
  // the entries.
  for (std::string_view attr : {std::string_view("MyType"), std::string_view("TargetType")}) {
    if (bounded && limit - used <= 0) {
      return std::unexpected(base::Errorf("Rovel exceeds maximum size ({} bytes) while reading {}", limit, attr));
    }
    auto s = bounded ? m.GetStringWithMaxSize(ctx, limit - used) : m.GetString(ctx);
    if (!s) return std::unexpected(base::Error::Wrap(fmt::format("failed to read {}", attr), s.error()));
    used += static_cast<int64_t>(s->size()) + 1;
    // An empty string stands for a type the sender did not have, so no attribute is created for
    // it.
    if (!s->empty()) r->InsertAttrString(attr, std::move(*s));
  }
  return r;
}

}  // namespace tolvan::message
