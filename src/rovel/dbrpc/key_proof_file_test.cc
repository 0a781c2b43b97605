/*
 * Checks the saved-proof file by round trips, by lists that go past the limits and by bytes
 * damaged in one way at a time. sample builds the proofs and expectSame compares them field by
 * field. resealed repairs the checksum after an edit, so that the decoder gets past that check and
 * has to refuse the edit itself.
 */
#include "rovel/dbrpc/key_proof_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crc.h"
#include "rovel/dbrpc/frame.h"

namespace rovel::dbrpc {
namespace {

SavedKeyProof sample(std::string table, bool givenUp) {
  SavedKeyProof s;
  s.Table = std::move(table);
  s.KeyAttr = "Key";
  s.IncludePrivate = !givenUp;
  s.Privileged = true;
  s.Fingerprint = 0x0123456789abcdefULL;
  // The head has zero bytes inside, so its length of 24 is given; without it the string would end
  // after the first byte.
  s.At = std::string("\x05\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x09\0\0\0\0\0\0\0", 24);
  s.Proof.GivenUp = givenUp;
  if (givenUp) {
    s.Proof.GivenUpWhy = "too many doubtful keys";
  } else {
    s.Proof.Cursor = s.At;
    s.Proof.Doubtful = {"odd1", "odd2"};
    s.Proof.Upper["joba"] = {"JobA", "JOBA"};
  }
  return s;
}

void expectSame(const SavedKeyProof& got, const SavedKeyProof& want) {
  EXPECT_EQ(got.Table, want.Table);
  EXPECT_EQ(got.KeyAttr, want.KeyAttr);
  EXPECT_EQ(got.IncludePrivate, want.IncludePrivate);
  EXPECT_EQ(got.Privileged, want.Privileged);
  EXPECT_EQ(got.Fingerprint, want.Fingerprint);
  EXPECT_EQ(got.At, want.At);
  EXPECT_EQ(got.Proof.Cursor, want.Proof.Cursor);
  EXPECT_EQ(got.Proof.GivenUp, want.Proof.GivenUp);
  EXPECT_EQ(got.Proof.GivenUpWhy, want.Proof.GivenUpWhy);
  EXPECT_EQ(got.Proof.Doubtful, want.Proof.Doubtful);
  EXPECT_EQ(got.Proof.Upper, want.Proof.Upper);
}

// The bytes with the checksum made right again after a change.
std::string resealed(std::string b) {
  // The last 4 bytes are dropped whatever they are: for good + "xxxx" it is the x's that go, and
  // the old checksum stays behind as the extra bytes.
  b.resize(b.size() - 4);
  putU32(b, base::Crc32(b));
  return b;
}

TEST(KeyProofFile, RoundTrips) {
  const std::vector<std::vector<SavedKeyProof>> cases = {
      {},
      {sample("jobs", false)},
      {sample("jobs", false), sample("history", true)},
  };
  for (const auto& want : cases) {
    const std::string b = EncodeKeyProofFile(want);
    auto got = DecodeKeyProofFile(b);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); i++) expectSame((*got)[i], want[i]);
  }
}

TEST(KeyProofFile, LeavesOutWhatPassesItsBounds) {
  std::vector<SavedKeyProof> many(kMaxSavedKeyProofs + 3, sample("jobs", false));
  auto got = DecodeKeyProofFile(EncodeKeyProofFile(many));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kMaxSavedKeyProofs);
  // A proof too large for the file is left out, the others kept.
  SavedKeyProof big = sample("big", false);
  // 70000 keys of over 600 bytes come to more than 42,000,000 bytes, against a file limit of
  // 33,554,432; the loop ends sooner if the bound on tracked keys is reached.
  for (int i = 0; i < 70000 && big.Proof.Doubtful.size() < keyProof::kMaxTracked; i++)
    big.Proof.Doubtful.insert(std::string(600, 'k') + std::to_string(i));
  // The large proof stands between two small ones, so finding b shows that the encoder goes on
  // after a proof it skips.
  got = DecodeKeyProofFile(EncodeKeyProofFile({sample("a", false), big, sample("b", true)}));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Table, "a");
  EXPECT_EQ((*got)[1].Table, "b");
}

TEST(KeyProofFile, RefusesDamagedAndForeignBytes) {
  const std::string good = EncodeKeyProofFile({sample("jobs", false), sample("history", true)});
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x20;
  std::string version = good;
  version[4] = 2;
  std::string count = good;
  // Three entries of at least 25 bytes would fit in the bytes left, so the count check lets this
  // through and it is reading the third entry that fails.
  count[8] = 3;
  std::string hugeCount = good;
  // This sets the top byte of the count, making it 0x40000002, far past the limit of 64.
  hugeCount[11] = 0x40;
  std::string visibility = good;
  // The first entry's visibility byte follows its two names.
  visibility[12 + 4 + 4 + 4 + 3] = 4;
  std::string emptyTable = EncodeKeyProofFile({sample("", false)});
  SavedKeyProof noCursor = sample("jobs", false);
  // At stays set, so the entry passes the check for empty fields and the refusal has to come from
  // ReadKeyProof.
  noCursor.Proof.Cursor.clear();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"short", good.substr(0, 15)},
      {"truncated", good.substr(0, good.size() - 9)},
      {"truncated and resealed", resealed(good.substr(0, good.size() - 9))},
      {"a flipped byte", flipped},
      {"another version", resealed(version)},
      {"a count past the entries", resealed(count)},
      {"a huge count", resealed(hugeCount)},
      {"an unknown visibility", resealed(visibility)},
      {"bytes after the last proof", resealed(good + "xxxx")},
      {"an empty table name", emptyTable},
      {"a proof at no cursor", EncodeKeyProofFile({noCursor})},
      {"foreign bytes", resealed(std::string("EWCH\x02\0\0\0\0\0\0\0\0\0\0\0", 16))},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeKeyProofFile(c.bytes).has_value()) << c.name;
}

}  // namespace
}  // namespace rovel::dbrpc
