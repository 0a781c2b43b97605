/*
 * Tracks which records of a table could make a read by row key miss a match on the key attribute.
 * Watch events enter through apply, or upserts through the two shortcuts, and end in noteKeyString
 * or noteKeyAttr, which file a key under Doubtful, under Upper, or nowhere when it agrees in lower
 * case or cannot equal a string. Once a cursor is reached, candidates turns a text into the row
 * keys to read. Giving up is final for a proof: later upserts and absorbs return early. The rest
 * writes a proof as a reply body and parses it back.
 */
#include "rovel/dbrpc/key_proof.h"

#include "rovel/ast/ast.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/private_attrs.h"

namespace rovel::dbrpc {

namespace {

// Watch event kinds as the protocol numbers them.
constexpr uint8_t kUpsert = 0, kDelete = 1, kReset = 2, kSynced = 3;

// Looks at ASCII alone, as FoldASCII does; the two must agree, or a key could be filed in Upper
// under a form equal to itself.
bool hasUpper(std::string_view s) {
  for (char ch : s)
    if (ch >= 'A' && ch <= 'Z') return true;
  return false;
}

}  // namespace

// Cursors are compared shard by shard, so two may be unordered: with sequences {3,6} and {4,5} the
// answer is false both ways round. False therefore does not mean that a is later.
bool CursorNotAfter(std::string_view a, std::string_view b) {
  auto da = collections::decodeCursor(a);
  auto db = collections::decodeCursor(b);
  if (!da || !db || da->epoch != db->epoch || da->seqs.size() != db->seqs.size()) return false;
  for (size_t i = 0; i < da->seqs.size(); i++)
    if (da->seqs[i] > db->seqs[i]) return false;
  return true;
}

std::string FoldASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
  return out;
}

// Cursor and the given-up state stay, so a reset event does not revive a proof that was given up.
void keyProof::reset() {
  Doubtful.clear();
  Upper.clear();
}

void keyProof::forget(const std::string& key) {
  // A build forgets once for every record, mostly with nothing tracked.
  if (!Doubtful.empty()) Doubtful.erase(key);
  if (Upper.empty() || !hasUpper(key)) return;
  auto it = Upper.find(FoldASCII(key));
  if (it == Upper.end()) return;
  it->second.erase(key);
  // An emptied set is removed because checkBounds counts the entries of Upper.
  if (it->second.empty()) Upper.erase(it);
}

void keyProof::erase(const std::string& key) {
  if (!GivenUp) forget(key);
}

void keyProof::upsert(const std::string& key, const rovel::Rovel* record, std::string_view keyAttr) {
  if (GivenUp) return;
  if (!record) {
    forget(key);
    Doubtful.insert(key);
    checkBounds();
    return;
  }
  const ast::ExprPtr e = record->lookupInternal(keyAttr);
  noteKeyAttr(key, e.get());
}

void keyProof::noteKeyAttr(const std::string& key, const ast::Expr* e) {
  if (GivenUp) return;
  // The new record replaces what the old one said: a key that was doubtful and now agrees must
  // leave Doubtful, or it would block key reads for good.
  forget(key);
  if (!e) {
    // No key attribute: == of a string gives undefined, never true.
  } else if (e->kind() == ast::NodeKind::StringLiteral) {
    noteKeyString(key, ast::As<ast::StringLiteral>(*e).Value);
    return;
  } else if (e->kind() != ast::NodeKind::IntegerLiteral && e->kind() != ast::NodeKind::RealLiteral &&
             e->kind() != ast::NodeKind::BooleanLiteral && e->kind() != ast::NodeKind::UndefinedLiteral &&
             e->kind() != ast::NodeKind::ErrorLiteral) {
    // An expression may evaluate to any string; a literal of another kind
    // never equals a string.
    Doubtful.insert(key);
  }
  checkBounds();
}

// Only adds, so callers run forget first. For key "Job7", value "Job7" files it under "job7" in
// Upper and value "job7" makes it doubtful; key "job7" with value "job7" leaves no trace.
void keyProof::noteKeyString(const std::string& key, std::string_view value) {
  if (value != key) {
    Doubtful.insert(key);
  } else if (hasUpper(key)) {
    Upper[FoldASCII(key)].insert(key);
  }
  checkBounds();
}

void keyProof::upsertKeyString(std::string_view key, std::string_view value) {
  if (GivenUp) return;
  // Most records of a build agree in lower case, and while nothing is
  // tracked such a record has nothing to forget or note.
  if (value == key && !hasUpper(key) && Doubtful.empty() && Upper.empty()) return;
  const std::string k(key);
  // Needed even for a record that agrees in lower case, since its earlier version may have been
  // doubtful.
  forget(k);
  noteKeyString(k, value);
}

bool keyProof::upsertPlainKey(const std::string& key, const ast::Rovel* ad, bool includePrivate,
                              std::string_view keyAttr) {
  if (!ad) return false;
  const ast::AttributeAssignment* found = nullptr;
  // Runs through all attributes instead of stopping at the first match, because a second one with
  // the same folded name has to be noticed.
  for (const auto& a : ad->Attributes) {
    if (!a || foldCompare(a->Name, keyAttr) != 0) continue;
    if (found) return false;  // which one the record keeps is the decoder's to say
    found = a.get();
  }
  if (!found || !found->Value || found->Value->kind() != ast::NodeKind::StringLiteral) return false;
  if (!includePrivate && IsPrivateAttribute(found->Name)) return false;
  noteKeyAttr(key, found->Value.get());
  return true;
}

// Exactly 65536 doubtful keys are still kept; one more gives up and drops both sets.
void keyProof::checkBounds() {
  if (GivenUp) return;
  if (Doubtful.size() > kMaxTracked || Upper.size() > kMaxTracked) {
    GivenUp = true;
    GivenUpWhy = "too many records disagree with their row keys or hold upper-case keys to track";
    reset();
  }
}

// Moves set nodes over rather than copying keys. "Ab" here and "AB" there end up together under
// "ab". Cursor is left alone, and a proof given up on either side makes the joint one given up.
void keyProof::absorb(keyProof&& other) {
  if (GivenUp) return;
  if (other.GivenUp) {
    GivenUp = true;
    GivenUpWhy = std::move(other.GivenUpWhy);
    reset();
    return;
  }
  Doubtful.merge(other.Doubtful);
  for (auto& [folded, keys] : other.Upper) Upper[folded].merge(keys);
  checkBounds();
}

// A nullopt means the proof cannot narrow the read, while a list means no other key can match. One
// doubtful record is enough to refuse every text, because its value might equal any of them.
std::optional<std::vector<std::string>> keyProof::candidates(std::string_view text) const {
  if (GivenUp || Cursor.empty() || !Doubtful.empty()) return std::nullopt;
  std::vector<std::string> out;
  std::string folded = FoldASCII(text);
  if (auto it = Upper.find(folded); it != Upper.end())
    for (const auto& k : it->second) out.push_back(k);
  // Agreeing lower-case keys are not tracked, so the folded text is added whether or not such a
  // row exists. Text "JOB7" with "Job7" tracked gives "Job7" and "job7"; the two sources cannot
  // overlap, as keys in Upper hold a capital.
  out.push_back(std::move(folded));
  return out;
}

bool keyProof::apply(uint8_t kind, const std::string& key, std::string_view ad, std::string_view cursor,
                     std::string_view keyAttr) {
  switch (kind) {
    case kUpsert: {
      // Decoded as the watch's client decodes an event's record: no bytes or
      // bytes that do not decode leave no record, which is doubtful.
      std::shared_ptr<Rovel> rec;
      if (!ad.empty())
        if (auto tree = wire::Decode(ad, nullptr)) rec = Rovel::FromAST(std::move(*tree));
      upsert(key, rec.get(), keyAttr);
      break;
    }
    case kDelete: erase(key); break;
    case kReset: reset(); break;
    case kSynced: Cursor = std::string(cursor); return true;
    default:
      GivenUp = true;
      GivenUpWhy = "the table's watch sent an event of an unknown kind";
      return true;
  }
  return GivenUp;
}

namespace {

constexpr uint8_t kNoProof = 0, kProof = 1;

}  // namespace

void putKeyProof(std::string& out, const keyProof& p) {
  putU8(out, kProof);
  putStr(out, p.Cursor);
  putU8(out, p.GivenUp ? 1 : 0);
  putStr(out, p.GivenUpWhy);
  putU32(out, static_cast<uint32_t>(p.Doubtful.size()));
  for (const auto& k : p.Doubtful) putStr(out, k);
  // Counts the keys inside the sets, not the folded forms, which are not sent; ReadKeyProof works
  // them out again.
  size_t n = 0;
  for (const auto& [folded, keys] : p.Upper) n += keys.size();
  putU32(out, static_cast<uint32_t>(n));
  for (const auto& [folded, keys] : p.Upper)
    for (const auto& k : keys) putStr(out, k);
}

void putNoKeyProof(std::string& out, std::string_view why) {
  putU8(out, kNoProof);
  putStr(out, why);
}

base::Result<keyProofReply> ReadKeyProof(std::string_view body) {
  reader r(body);
  keyProofReply out;
  const uint8_t kind = r.u8();
  if (r.failed()) return std::unexpected(base::Error::New("dbrpc: short frame"));
  if (kind == kNoProof) {
    out.Why = r.str();
    if (r.failed()) return std::unexpected(base::Error::New("dbrpc: short frame"));
    return out;
  }
  if (kind != kProof) return std::unexpected(base::Error::New("dbrpc: key proof of an unknown form"));
  keyProof p;
  p.Cursor = r.str();
  p.GivenUp = r.u8() != 0;
  p.GivenUpWhy = r.str();
  // Each key takes at least its four length bytes, so no count past a
  // quarter of what is left can be true; nor one past what a proof tracks.
  auto count = [&]() -> std::optional<uint32_t> {
    const uint32_t n = r.u32();
    if (r.failed() || n > r.remaining() / 4 || n > keyProof::kMaxTracked + 1) return std::nullopt;
    return n;
  };
  auto nd = count();
  if (!nd) return std::unexpected(base::Error::New("dbrpc: key proof with a bad count"));
  for (uint32_t i = 0; i < *nd && !r.failed(); i++) p.Doubtful.insert(r.str());
  auto nu = count();
  if (!nu) return std::unexpected(base::Error::New("dbrpc: key proof with a bad count"));
  for (uint32_t i = 0; i < *nu && !r.failed(); i++) {
    std::string k = r.str();
    if (r.failed()) break;
    // The folded form is computed before insert moves the string out of k.
    p.Upper[FoldASCII(k)].insert(std::move(k));
  }
  if (r.failed()) return std::unexpected(base::Error::New("dbrpc: short frame"));
  if (r.remaining() != 0) return std::unexpected(base::Error::New("dbrpc: key proof with bytes after it"));
  // A proof without a cursor could answer nothing in candidates, so it is refused unless it was
  // given up, when the cursor no longer matters.
  if (p.Cursor.empty() && !p.GivenUp)
    return std::unexpected(base::Error::New("dbrpc: key proof at no cursor"));
  out.Proof = std::move(p);
  return out;
}

}  // namespace rovel::dbrpc
