// The key proof of a table: what a point read by key needs to know of every
// record, that its key attribute, where it could equal a string, holds
// exactly its own row key as a string literal.
//
// A keyProof follows the table's watch from one cursor to the next, sorting
// each upserted record into agreeing or doubtful and keeping the agreeing
// keys with upper-case letters. The executor keeps one per table and session;
// the server keeps one per table, key attribute and caller's visibility and
// hands it out with KeyProof, so that a session adopts it at the server's
// cursor instead of replaying the whole watch. Both feed it the same events
// (the wire-form watch's) through the same code, so that they agree.
//
// KeyProof (one reply): the request is the table and the key attribute; the
// reply body is a u8, 0 when the server keeps no proof for the table (the
// caller follows the watch itself), then a reason; 1 followed by the cursor,
// the given-up flag (u8) and its reason, the doubtful keys (u32 count, then
// each) and the agreeing keys with upper-case letters (u32 count, then each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/record.h"

namespace rovel::ast {
class Expr;
class Rovel;
}

namespace rovel::dbrpc {

// What is known of one table's records, as of Cursor.
struct keyProof {
  // Past this many doubtful or upper-case keys the table is given up on: its
  // point SELECTs scan for the rest of the session.
  static constexpr size_t kMaxTracked = 65536;

  std::string Cursor;  // empty: not brought to any cursor yet
  bool GivenUp = false;
  std::string GivenUpWhy;
  // Keys whose record's key attribute is present but not a string literal
  // equal to the key.
  std::set<std::string, std::less<>> Doubtful;
  // Agreeing keys that hold an upper-case ASCII letter, under their lower-cased form.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> Upper;

  void reset();
  // One upserted record (null: decoding it failed, so it is doubtful).
  void upsert(const std::string& key, const rovel::Rovel* record, std::string_view keyAttr);
  void erase(const std::string& key);
  // The keys that may hold a record matching `keyAttr == "text"`, when the
  // proof allows a key read at all (no doubtful record, not given up).
  std::optional<std::vector<std::string>> candidates(std::string_view text) const;

  // One event of the wire-form watch (kind as the protocol numbers it, the
  // record in the inline-names form, decoded here as the watch's client
  // decodes it). True when the proof is done following: synced (Cursor is
  // then the event's) or given up.
  bool apply(uint8_t kind, const std::string& key, std::string_view ad, std::string_view cursor,
             std::string_view keyAttr);
  // One upserted record as the server's replay holds it, before the watch
  // puts it on the wire: when the key attribute appears in it once, visible to
  // the caller, as a plain string, what apply would learn from the record's
  // wire form, without encoding and decoding it. False, with nothing done, for
  // any other record: the caller then goes through apply.
  bool upsertPlainKey(const std::string& key, const ast::Rovel* ad, bool includePrivate, std::string_view keyAttr);
  // One upserted record whose key attribute is the plain string value, read
  // from its stored bytes: what upsertPlainKey learns of such a record.
  void upsertKeyString(std::string_view key, std::string_view value);
  // Takes in what another proof learned of other keys (their records in
  // another part of the table, fed from the same reset): the two as one
  // proof fed both parts' events would be, short of a cursor.
  void absorb(keyProof&& other);

 private:
  void forget(const std::string& key);
  // One upserted record whose key attribute is e (null: it has none).
  void noteKeyAttr(const std::string& key, const ast::Expr* e);
  void noteKeyString(const std::string& key, std::string_view value);
  void checkBounds();
};

// Whether the watch cursor a stands at or before b: the same epoch and
// shards, and no shard's sequence past b's. False for anything that does
// not decode.
bool CursorNotAfter(std::string_view a, std::string_view b);

// The text with ASCII letters lower-cased, as the language folds strings.
std::string FoldASCII(std::string_view s);

// The reply body of KeyProof.
void putKeyProof(std::string& out, const keyProof& p);
void putNoKeyProof(std::string& out, std::string_view why);
// The proof of a reply body; none with the reason when the server keeps no
// proof; an error when the body does not parse.
struct keyProofReply {
  std::optional<keyProof> Proof;
  std::string Why;
};
base::Result<keyProofReply> ReadKeyProof(std::string_view body);

}  // namespace rovel::dbrpc
