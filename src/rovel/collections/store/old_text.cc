#include "rovel/collections/store/old_text.h"
#include "rovel/collections/store/old_text_encoder.h"

#include <charconv>

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {

namespace {

// Signals that send a record to the full parser; never returned to callers.
const base::Error kRepeatedName = base::Error::Sentinel("collections: repeated name");
const base::Error kNeedsParser = base::Error::Sentinel("collections: needs the full parser");

std::string_view trim(std::string_view s) {
  while (!s.empty() && parser::isCSpaceByte(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && parser::isCSpaceByte(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool simpleName(std::string_view n) {
  if (n.empty() || !(isLetter(n[0]) || n[0] == '_')) return false;
  for (char c : n) {
    if (!(isLetter(c) || isDigit(c) || c == '_')) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

using sealPredicate = wire::FnRef<bool(std::string_view name)>;

base::Status encodeOldText(std::string_view text, wire::StreamEncoder& enc, oldNameHashes& hashes,
                           std::string& scratch, sealPredicate seals) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#' || line.starts_with("//")) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(base::Error::New("malformed line " + base::Quote(line)));
    }
    const std::string_view name = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (simpleName(name)) {
      if (!hashes.insert(oldNameHash(name)).second) return std::unexpected(kRepeatedName);
      if (seals(name)) return std::unexpected(kNeedsParser);
      if (fastScalar(enc, name, value) || fastString(enc, name, value, scratch)) continue;
      if (value.find('\\') != std::string_view::npos) return std::unexpected(kNeedsParser);
      if (enc.ExprWire(name, value)) continue;
      auto tree = parser::ParseExprOld(value);
      if (!tree) return std::unexpected(base::Error::Wrap("value of " + base::Quote(name), tree.error()));
      enc.Expr(name, tree->get());
      continue;
    }
    if (line.find('\\') != std::string_view::npos) return std::unexpected(kNeedsParser);
    std::string wrapped;
    wrapped.reserve(line.size() + 2);
    wrapped += '[';
    wrapped += line;
    wrapped += ']';
    auto r = parser::ParseRovel(wrapped);
    if (!r || !*r || (*r)->Attributes.size() != 1) {
      return std::unexpected(base::Error::New("malformed assignment " + base::Quote(line)));
    }
    const auto& a = (*r)->Attributes[0];
    // The bracketed form reads some lines differently from the line form (a
    // ";" before the name is a separator there): the parsed name must be the
    // text before "=", or the full parser decides.
    if (a->Name != name) return std::unexpected(kNeedsParser);
    if (!hashes.insert(oldNameHash(a->Name)).second) return std::unexpected(kRepeatedName);
    if (seals(a->Name)) return std::unexpected(kNeedsParser);
    enc.Expr(a->Name, a->Value.get());
  }
  return {};
}

// Bytes the line reader would store but the parser judges differently: a
// control byte other than a tab or line end (a NUL inside a string is
// refused), a byte beyond ASCII, and a number's point with no digit after it
// ("1.e5", "1."), which the parser refuses and the line reader would take as
// a real. Such texts go to the full parser so that what is stored is what it
// accepts. A point inside a string ("submit01.example.org") is no number's:
// it is passed over on a line without a backslash, a single quote or a
// block-comment mark, where every double quote opens or closes a string, when
// the string closes on its line.
bool parserJudges(std::string_view text) {
  bool plain = true;     // no byte on this line so far makes its quotes doubtful
  bool quoted = false;   // after an opening double quote on this line
  bool doubted = false;  // a point seen while quoted, a number's unless plain
  for (std::size_t i = 0; i < text.size(); i++) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch >= 0x7f) return true;
    switch (ch) {
      case '\n':
        if (doubted && (!plain || quoted)) return true;
        plain = true;
        quoted = doubted = false;
        continue;
      case '"': quoted = !quoted; continue;
      case '\\':
      case '\'': plain = false; continue;
      case '/':
      case '*':
        if (i + 1 < text.size() && (text[i + 1] == '*' || text[i + 1] == '/') && text[i + 1] != ch) plain = false;
        continue;
      case '.':
        if (i > 0 && isDigit(text[i - 1]) && (i + 1 == text.size() || !isDigit(text[i + 1]))) {
          if (!quoted) return true;
          doubted = true;
        }
        continue;
      default: break;
    }
    if (ch < 0x20 && ch != '\t' && !(ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) return true;
  }
  return doubted && (!plain || quoted);
}

}  // namespace

std::uint32_t oldNameHash(std::string_view name) {
  std::uint32_t h = 0x811c9dc5u;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

int classifyNumberOrString(std::string_view v) {
  if (v.empty()) return 0;
  if (v[0] == '"') {
    if (v.size() < 2 || v.back() != '"') return 0;
    for (std::size_t i = 1; i + 1 < v.size(); i++) {
      const auto c = static_cast<unsigned char>(v[i]);
      if (c < 0x20 || c > 0x7e || c == '\\' || c == '"') return 0;
    }
    return 3;
  }
  if (!isDigit(v[0])) return 0;
  bool dot = false, exp = false;
  for (std::size_t i = 0; i < v.size(); i++) {
    const char c = v[i];
    if (isDigit(c)) continue;
    if (c == '.' && !dot && !exp) {
      dot = true;
      continue;
    }
    if ((c == 'e' || c == 'E') && !exp && i > 0) {
      exp = true;
      if (i + 1 < v.size() && (v[i + 1] == '+' || v[i + 1] == '-')) i++;
      continue;
    }
    return 0;
  }
  if (dot || exp) return 2;
  if (v.size() >= 2 && v[0] == '0') return 0;
  return 1;
}

bool fastScalar(wire::StreamEncoder& enc, std::string_view name, std::string_view value) {
  if (value.empty()) return false;
  if (iequals(value, "true") || iequals(value, "false")) {
    enc.Bool(name, value.size() == 4);
    return true;
  }
  if (iequals(value, "undefined")) {
    enc.Undefined(name);
    return true;
  }
  if (iequals(value, "error")) {
    enc.Error(name);
    return true;
  }
  const char* end = value.data() + value.size();
  switch (classifyNumberOrString(value)) {
    case 1: {
      std::int64_t v = 0;
      auto r = std::from_chars(value.data(), end, v);
      if (r.ec != std::errc() || r.ptr != end) return false;
      enc.Int(name, v);
      return true;
    }
    case 2: {
      double f = 0;
      auto r = std::from_chars(value.data(), end, f);
      if (r.ec != std::errc() || r.ptr != end) return false;
      enc.Real(name, f);
      return true;
    }
    case 3:
      enc.String(name, value.substr(1, value.size() - 2));
      return true;
    default:
      return false;
  }
}

bool fastString(wire::StreamEncoder& enc, std::string_view name, std::string_view value,
                std::string& scratch) {
  if (value.size() < 2 || value[0] != '"') return false;
  scratch.clear();
  for (std::size_t i = 1; i < value.size(); i++) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
      scratch += '"';
      i++;
    } else if (c == '"') {
      if (i != value.size() - 1) return false;
      enc.String(name, scratch);
      return true;
    } else {
      scratch += c;
    }
  }
  return false;
}

wire::StreamEncoder Collection::newOldEncoder(oldEncoderHold& hold) const {
  if (inline_) {
    hold.names = hotNames_.load();
    return wire::NewInlineStreamEncoder(hold.names ? &hold.names->folded : nullptr);
  }
  hold.ids = hotSet_.load();
  return wire::NewStreamEncoder(*intern_, hold.ids.get());
}

base::Status Collection::encodeOld(std::string_view text, wire::StreamEncoder& enc,
                                   oldNameHashes& hashes, std::string& scratch, std::string& out) {
  enc.Reset();
  hashes.clear();
  out.clear();
  auto seals = [this](std::string_view n) { return sealer_ && shouldEncrypt(n); };
  auto st = parserJudges(text) ? base::Status(std::unexpected(kNeedsParser))
                               : encodeOldText(text, enc, hashes, scratch, seals);
  if (!st && (base::Is(st.error(), kRepeatedName) || base::Is(st.error(), kNeedsParser))) {
    auto tree = parser::ParseOldRovel(text);
    if (!tree) return std::unexpected(tree.error());
    VELMAR_TRY(wire::CheckDepth(tree->get()));
    return encodeAdInto(out, tree->get());
  }
  if (!st) return st;
  if (enc.Err()) return std::unexpected(*enc.Err());
  return enc.Bytes(out);
}

struct OldTextEncoder::state {
  explicit state(Collection& c) : store(c), enc(c.newOldEncoder(hold)) { hashes.reserve(64); }
  Collection& store;
  Collection::oldEncoderHold hold;  // before enc, which reads it
  wire::StreamEncoder enc;
  oldNameHashes hashes;
  std::string scratch;
};

OldTextEncoder::OldTextEncoder(Collection& c) : s_(std::make_unique<state>(c)) {}
OldTextEncoder::~OldTextEncoder() = default;

bool OldTextEncoder::Encode(std::string_view text, std::string& out) {
  state& s = *s_;
  Collection& c = s.store;
  // Interned names are encoded by the tree encoders alone (their hot set is
  // chosen per record), and so is every record with a sealed attribute.
  if (!c.Persistent()) return false;
  if (parserJudges(text)) return false;
  s.enc.Reset();
  s.hashes.clear();
  out.clear();
  auto seals = [&c](std::string_view n) { return c.EncryptionEnabled() && c.shouldEncrypt(n); };
  if (!encodeOldText(text, s.enc, s.hashes, s.scratch, seals)) return false;
  if (s.enc.Err()) return false;
  return static_cast<bool>(s.enc.Bytes(out));
}

const Codec* OldTextEncoder::Pack(std::string_view bytes, std::string& out) {
  const Codec* c = s_->store.codec();
  out.clear();
  // A batch's records are the bulk path: the faster level's frames read as
  // the default's do, for a few per cent of room.
  if (const ZstdCodec* z = AsZstd(c)) {
    z->CompressBulk(out, bytes);
  } else {
    c->Compress(out, bytes);
  }
  return c;
}

base::Status Collection::UpdateOld(const std::vector<OldAdUpdate>& items) {
  if (items.empty()) return {};
  if (Closed()) return std::unexpected(ErrClosed);
  const Codec* c = codec();
  oldEncoderHold hold;
  wire::StreamEncoder enc = newOldEncoder(hold);
  oldNameHashes hashes;
  hashes.reserve(128);
  std::string scratch, encoded;
  // Stored bodies stay in place while the shards read them: sized whole.
  std::vector<std::string> bodies(items.size());
  std::vector<std::vector<PendingPut>> perShard(shards_.size());
  for (std::size_t i = 0; i < items.size(); i++) {
    VELMAR_TRY_CTX(encodeOld(items[i].Text, enc, hashes, scratch, encoded),
                   fmt::format("collections: ad {}", i));
    VELMAR_TRY(stagePut(perShard, bodies[i], items[i].Key, encoded, c, i));
  }
  auto st = commitPerShard(perShard);
  for (const auto& it : items) refreshOrdered(it.Key);
  return st;
}

}  // namespace rovel::collections
