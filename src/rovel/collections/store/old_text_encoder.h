// An encoder of old-syntax records for one store, used ahead of the
// transaction that stages them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace rovel::collections {

class Codec;
class Collection;

// Encodes old-syntax records for one store ahead of the transaction that
// takes them, so that a server can encode a batch outside the transaction's
// lock. It answers only for records the store keeps with inline names that
// the fast encoder reads whole (every line a name with a scalar, a plain
// string or an expression the direct path reads, none of them sealed at
// rest); for every other record the
// caller stages the parsed tree as before, so that what is refused and how
// is unchanged. The bytes are those the tree encoder stores for the record
// with the hot set current when the encoder was made. One thread at a time;
// the store must outlive it.
class OldTextEncoder {
 public:
  explicit OldTextEncoder(Collection& c);
  ~OldTextEncoder();
  OldTextEncoder(const OldTextEncoder&) = delete;
  OldTextEncoder& operator=(const OldTextEncoder&) = delete;

  // The record's bytes into out; false (out unspecified) when the caller must
  // parse the text.
  bool Encode(std::string_view text, std::string& out);
  // Encoded bytes compressed by the store's current codec into out, and that
  // codec, for Txn::PutEncoded.
  const Codec* Pack(std::string_view bytes, std::string& out);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace rovel::collections
