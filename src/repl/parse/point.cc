// The point SELECT's shape read directly. The parser reads the literal of such
// a text as one string token whose content reaches the statement only as the
// end of its WHERE (translated and raw), quoted the same way for every literal
// the recognizer accepts; so a statement learnt from one literal of a head,
// proven equal to the parser's, holds for every other literal of that head.
#include "repl/parse/point.h"

#include <array>
#include <string>

namespace repl {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }
// Bytes the literal may hold: written as they are in both string forms the
// parser makes of a literal.
bool plainByte(char c) { return c >= 0x20 && c <= 0x7e && c != '\'' && c != '"' && c != '\\'; }

// Heads longer than this go to the parser every time.
constexpr size_t kMaxHead = 256;

struct reader {
  std::string_view s;
  size_t i = 0;
  void blanks() {
    while (i < s.size() && space(s[i])) i++;
  }
  // At least one blank.
  bool gap() {
    const size_t at = i;
    blanks();
    return i > at;
  }
  // A keyword in any case, then a blank.
  bool word(std::string_view upperWord) {
    if (s.size() - i < upperWord.size()) return false;
    for (size_t k = 0; k < upperWord.size(); k++) {
      char c = s[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c != upperWord[k]) return false;
    }
    i += upperWord.size();
    return gap();
  }
  bool name() {
    if (i >= s.size() || !identStart(s[i])) return false;
    i++;
    while (i < s.size() && identChar(s[i])) i++;
    return true;
  }
};

// What a head's statements are, learnt from the parser.
struct learnt {
  std::string head;
  bool ansi = false;
  bool point = false;  // false: the parser builds something else (or fails)
  std::string table, alias, whereHead, rawHead;
};

// Few heads are sent often; a handful per thread is plenty, replaced in turn.
struct headCache {
  std::array<learnt, 8> slots;
  size_t used = 0, next = 0;
  learnt* find(std::string_view head, bool ansi) {
    for (size_t k = 0; k < used; k++)
      if (slots[k].ansi == ansi && slots[k].head == head) return &slots[k];
    return nullptr;
  }
  learnt& fresh() {
    if (used < slots.size()) return slots[used++];
    learnt& l = slots[next];
    next = (next + 1) % slots.size();
    return l;
  }
};

thread_local headCache cache;

std::unique_ptr<Statement> build(const learnt& l, std::string_view lit) {
  auto s = std::make_unique<Statement>();
  s->Kind = StmtSelect;
  s->Items.emplace_back().Star = true;
  s->Table = l.table;
  s->From.push_back(TableRef{l.table, l.alias, nullptr});
  s->Where.reserve(l.whereHead.size() + lit.size() + 2);
  s->Where.append(l.whereHead).append(1, '"').append(lit).append(1, '"');
  s->WhereRaw.reserve(l.rawHead.size() + lit.size() + 2);
  s->WhereRaw.append(l.rawHead).append(1, '\'').append(lit).append(1, '\'');
  return s;
}

// The part of s before its ending `<q>lit<q>`, or false when it does not end so.
bool before(std::string_view s, char q, std::string_view lit, std::string* out) {
  const size_t n = lit.size() + 2;
  if (s.size() < n || s[s.size() - n] != q || s.back() != q || s.substr(s.size() - n + 1, lit.size()) != lit)
    return false;
  *out = std::string(s.substr(0, s.size() - n));
  return true;
}

}  // namespace

bool readPointText(std::string_view text, pointText* out) {
  reader r{text};
  r.blanks();
  if (!r.word("SELECT")) return false;
  if (r.i >= text.size() || text[r.i] != '*') return false;
  r.i++;
  if (!r.gap() || !r.word("FROM") || !r.name() || !r.gap() || !r.word("WHERE") || !r.name()) return false;
  r.blanks();
  if (r.i >= text.size() || text[r.i] != '=') return false;
  r.i++;
  if (r.i < text.size() && text[r.i] == '=') r.i++;
  r.blanks();
  if (r.i >= text.size() || text[r.i] != '\'') return false;
  const size_t headEnd = r.i++;
  const size_t litAt = r.i;
  while (r.i < text.size() && plainByte(text[r.i])) r.i++;
  if (r.i >= text.size() || text[r.i] != '\'') return false;
  const size_t litEnd = r.i++;
  r.blanks();
  if (r.i != text.size() || headEnd > kMaxHead) return false;
  out->head = text.substr(0, headEnd);
  out->lit = text.substr(litAt, litEnd - litAt);
  return true;
}

std::unique_ptr<Statement> knownPointStatement(const pointText& t, bool ansi) {
  const learnt* l = cache.find(t.head, ansi);
  if (l == nullptr || !l->point) return nullptr;
  return build(*l, t.lit);
}

void learnPointStatement(const pointText& t, bool ansi, const Statement* parsed) {
  if (cache.find(t.head, ansi) != nullptr) return;
  learnt l;
  l.head = std::string(t.head);
  l.ansi = ansi;
  if (parsed != nullptr && parsed->From.size() == 1 && before(parsed->Where, '"', t.lit, &l.whereHead) &&
      before(parsed->WhereRaw, '\'', t.lit, &l.rawHead)) {
    l.table = parsed->Table;
    l.alias = parsed->From[0].Alias;
    // Every other field must be as the parser left it.
    l.point = Dump(*build(l, t.lit)) == Dump(*parsed);
  }
  if (!l.point) l.table = l.alias = l.whereHead = l.rawHead = std::string();
  cache.fresh() = std::move(l);
}

}  // namespace repl
