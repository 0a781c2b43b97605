/*
 * Exercises keyless patches end to end against real directories: a record is stored, patched
 * through a redacted transaction, and read back by a full and a redacted reader. Most cases then
 * close the store, search its raw files for the plain text of the sealed values, and reopen it to
 * check that the result lasted. The final test calls composeKeyless directly with input it must
 * refuse.
 */
#include "rovel/collections/store/keyless_write.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_records.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::TempDir;
constexpr auto Parse = testing::ParseRecord;
constexpr auto Text = testing::RecordText;
constexpr auto AllBytes = testing::AllFileBytes;

// Owner and Secret are sealed under a fixed 32-byte key, while attributes such as Cpus and Memory
// stay plain, so each test can mix both kinds. Reopening with the same options brings the same
// key.
Options SealedOptions(const std::string& dir, std::int64_t deltaMax) {
  Options o;
  o.Dir = dir;
  o.Shards = 2;
  o.SegmentSize = 1 << 16;
  o.DeltaMax = deltaMax;
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  o.EncryptedAttrs = {"Owner", "Secret"};
  return o;
}

// Uses EXPECT because a fatal assertion needs a function returning void; the null result lets the
// caller stop with its own ASSERT_TRUE.
std::unique_ptr<Collection> MustOpen(const Options& o) {
  auto c = Open(o, base::PosixFs());
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// Patches and removals go into one transaction, so they commit as one change. keyless selects the
// redacted transaction, which is the path under test.
CommitResult Patch(Collection& c, bool keyless, std::string_view key, std::string_view patch,
                   std::vector<std::string> removed = {}) {
  auto t = keyless ? c.BeginRedacted() : c.Begin();
  t->PatchAttrs(key, Parse(patch), std::move(removed));
  return t->Commit();
}

constexpr std::string_view kStored =
    "[Owner = \"alice-owner-7f3a\"; Secret = \"s3cr3t-value-91c\"; Cpus = 4; Memory = 512]";

TEST(KeylessWriteTest, PatchesCarrySealedValuesOver) {
  struct Case {
    const char* name;
    const char* patch;
    std::vector<std::string> removed;
    const char* want;  // as a full reader sees it afterwards
  };
  // Removing "owner" in lower case must take away Owner, which checks that removed names match
  // without regard to case. The other cases leave at least one sealed value untouched, and it has
  // to survive.
  const std::vector<Case> cases = {
      {"unsealed attribute", "[Cpus = 8]", {},
       "[Owner = \"alice-owner-7f3a\"; Secret = \"s3cr3t-value-91c\"; Cpus = 8; Memory = 512]"},
      {"sealed attribute replaced", "[Owner = \"bob\"]", {},
       "[Owner = \"bob\"; Secret = \"s3cr3t-value-91c\"; Cpus = 4; Memory = 512]"},
      {"sealed attribute removed", "[Cpus = 2]", {"owner"},
       "[Secret = \"s3cr3t-value-91c\"; Cpus = 2; Memory = 512]"},
      {"unsealed removed, new added", "[Disk = 10]", {"Memory"},
       "[Owner = \"alice-owner-7f3a\"; Secret = \"s3cr3t-value-91c\"; Cpus = 4; Disk = 10]"},
  };
  // Each case runs under both delta settings, eight runs in all, each in a fresh directory so that
  // no bytes from an earlier run can reach the file search.
  for (std::int64_t deltaMax : {0, 4}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + " deltaMax " + std::to_string(deltaMax));
      TempDir dir;
      const Options o = SealedOptions(dir / "s", deltaMax);
      auto c = MustOpen(o);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Put("job", Parse(kStored)));
      // The patch is made without the key, but the check after it reads with the key, so a sealed
      // value lost on the way would show as a missing attribute.
      CommitResult r = Patch(*c, true, "job", tc.patch, tc.removed);
      ASSERT_EQ(r.Committed, 1) << (r.UnappliedReasons.empty() ? "" : r.UnappliedReasons[0]);
      EXPECT_EQ(Text(c->Get("job")), Text(Parse(tc.want)));
      // The keyless reader still sees no sealed value.
      auto redacted = c->GetRedacted("job");
      ASSERT_TRUE(redacted);
      EXPECT_EQ(Text(redacted).find("alice"), std::string::npos);
      ASSERT_TRUE(c->Close());

      // Opened anew, so the record has to come from the files and not from memory.
      auto again = MustOpen(o);
      ASSERT_TRUE(again);
      EXPECT_EQ(Text(again->Get("job")), Text(Parse(tc.want)));
      ASSERT_TRUE(again->Close());
      // Carried values stayed sealed on disk.
      const std::string bytes = AllBytes(dir / "s");
      EXPECT_EQ(bytes.find("alice-owner-7f3a"), std::string::npos);
      EXPECT_EQ(bytes.find("s3cr3t-value-91c"), std::string::npos);
    }
  }
}

// Nothing is stored under the key, so the patch alone makes the record. Removing Gone, which it
// lacks, must not fail the commit, and Owner must be sealed although the writer has no key to read
// it back.
TEST(KeylessWriteTest, PatchOfAMissingKeyCreatesTheRecord) {
  TempDir dir;
  auto c = MustOpen(SealedOptions(dir / "s", 0));
  ASSERT_TRUE(c);
  CommitResult r = Patch(*c, true, "new", "[Owner = \"carol-owner-55\"; Cpus = 1]", {"Gone"});
  ASSERT_EQ(r.Committed, 1);
  EXPECT_EQ(Text(c->Get("new")), Text(Parse("[Owner = \"carol-owner-55\"; Cpus = 1]")));
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(AllBytes(dir / "s").find("carol-owner-55"), std::string::npos);
}

TEST(KeylessWriteTest, ChainsComposeBaseDeltasAndPatchInOrder) {
  TempDir dir;
  const Options o = SealedOptions(dir / "s", 8);
  auto c = MustOpen(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Put("job", Parse(kStored)));
  // Two deltas written by a full writer, one of them sealed.
  ASSERT_EQ(Patch(*c, false, "job", "[Cpus = 6]").Committed, 1);
  ASSERT_EQ(Patch(*c, false, "job", "[Secret = \"second-secret-e4\"]").Committed, 1);
  // A keyless delta, then a keyless patch that removes a name, which the
  // store composes from base, deltas and patch.
  ASSERT_EQ(Patch(*c, true, "job", "[Memory = 1024]").Committed, 1);
  // All three patches so far, two full and one keyless, were stored as deltas. The next patch
  // therefore has a base and three deltas to compose.
  EXPECT_EQ(c->DeltaStats().first, 3);
  CommitResult r = Patch(*c, true, "job", "[Cpus = 7]", {"Memory"});
  ASSERT_EQ(r.Committed, 1) << (r.UnappliedReasons.empty() ? "" : r.UnappliedReasons[0]);
  // Cpus goes from 4 to 6 to 7 and the newest wins; Secret comes from the second delta and Owner
  // from the base. Memory was 512, then 1024, and is gone because the last patch removes it.
  const char* want = "[Owner = \"alice-owner-7f3a\"; Secret = \"second-secret-e4\"; Cpus = 7]";
  EXPECT_EQ(Text(c->Get("job")), Text(Parse(want)));

  // Another keyless delta on the composed record, read by both readers.
  ASSERT_EQ(Patch(*c, true, "job", "[Disk = 3]").Committed, 1);
  const char* want2 =
      "[Owner = \"alice-owner-7f3a\"; Secret = \"second-secret-e4\"; Cpus = 7; Disk = 3]";
  EXPECT_EQ(Text(c->Get("job")), Text(Parse(want2)));
  // A redacted read shows the sealed attributes as undefined instead of leaving them out.
  auto redacted = c->GetRedacted("job");
  EXPECT_EQ(Text(redacted),
            Text(Parse("[Owner = undefined; Secret = undefined; Cpus = 7; Disk = 3]")));
  ASSERT_TRUE(c->Close());

  auto again = MustOpen(o);
  ASSERT_TRUE(again);
  EXPECT_EQ(Text(again->Get("job")), Text(Parse(want2)));
  ASSERT_TRUE(again->Close());
  const std::string bytes = AllBytes(dir / "s");
  // Both the value sealed in the base and the one sealed in a delta are searched for, as they were
  // written by different commits.
  EXPECT_EQ(bytes.find("alice-owner-7f3a"), std::string::npos);
  EXPECT_EQ(bytes.find("second-secret-e4"), std::string::npos);
}

// Calls the composer directly: no parts at all and a part that is no record each give their own
// reason. The output must stay empty, so a refused merge leaves no partial record behind.
TEST(KeylessWriteTest, ComposeRefusesWhatItCannotMerge) {
  TempDir dir;
  auto c = MustOpen(SealedOptions(dir / "s", 0));
  ASSERT_TRUE(c);
  std::vector<keylessPart> none;
  std::string out;
  EXPECT_EQ(c->composeKeyless(out, none, nullptr, {}, nullptr), kReasonDeltaNoVersions);
  std::vector<keylessPart> junk(1);
  junk[0].raw = "not a record";
  EXPECT_EQ(c->composeKeyless(out, junk, Parse("[A = 1]").get(), {}, nullptr), kReasonDecode);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(c->Close());
}

}  // namespace
}  // namespace rovel::collections
