/*
 * Checks the keyless rewrite and the withholding of computed fields on in-memory stores. The first
 * test compares object identity and match results for the full and the keyless reader. The second
 * takes one store through noting a computed field, certifying it and changing the sealed set, so
 * its expectations depend on their order.
 */
#include "rovel/collections/query/keyless_query.h"

#include <gtest/gtest.h>

#include "rovel/collections/testing/test_stores.h"

#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::MemStore;

vm::QueryPtr Q(std::string_view text) {
  auto q = vm::Parse(text);
  EXPECT_TRUE(q) << q.error().message();
  return *q;
}

TEST(KeylessQueryTest, SealedReferencesReadAsUndefined) {
  auto c = MemStore(true, true);
  auto rec = parser::ParseRovel("[ Owner = \"alice\"; Cpus = 4 ]");
  ASSERT_TRUE(rec);
  struct Case {
    std::string query;
    bool same;          // comes back as the same object
    bool fullMatches;   // as the full reader judges the record
    bool keylessMatches;
  };
  // OWNER reaches the sealed Owner whatever its case. The record holds alice there, so "=?=
  // undefined" is false for the full reader and true for the keyless one.
  const Case cases[] = {
      {"Cpus == 4", true, true, true},
      {"Owner == \"alice\"", false, true, false},
      {"OWNER =?= undefined", false, false, true},
      {"[ Owner = 1 ].Owner == 1", true, true, true},  // shadowed by the nested record
  };
  for (const Case& k : cases) {
    auto q = Q(k.query);
    auto kq = keylessQuery(*c, q);
    EXPECT_EQ(kq.get() == q.get(), k.same) << k.query;
    auto r = Rovel::FromAST(*rec);
    EXPECT_EQ(q->Matches(r.get()), k.fullMatches) << k.query;
    EXPECT_EQ(kq->Matches(r.get()), k.keylessMatches) << k.query;
  }
  EXPECT_EQ(keylessQuery(*c, nullptr), nullptr);
  // A store that seals nothing runs every query as it is.
  auto mem = MemStore(false, true);
  auto q = Q("Owner == \"alice\"");
  EXPECT_EQ(keylessQuery(*mem, q).get(), q.get());
}

TEST(KeylessQueryTest, ComputedFieldsAreWithheldUntilCertified) {
  auto c = MemStore(true, true);
  const auto cpus = c->intern().Intern("Cpus");
  auto reads = Q("Cpus > 2");
  auto other = Q("Memory > 2");
  EXPECT_FALSE(keylessComputedHides(*c, reads, {}));  // no computed fields
  c->computedIDs.note(std::vector<std::uint32_t>{cpus});
  EXPECT_TRUE(keylessComputedHides(*c, reads, {}));
  EXPECT_FALSE(keylessComputedHides(*c, other, {}));
  // With no query only the listed names count; "cpus" finds the id interned as "Cpus", so the
  // lookup ignores case.
  EXPECT_TRUE(keylessComputedHides(*c, nullptr, {"cpus"}));
  EXPECT_FALSE(keylessComputedHides(*c, nullptr, {"Memory"}));
  c->setSealCleanGen(static_cast<std::int64_t>(c->sealGen()));
  EXPECT_FALSE(keylessComputedHides(*c, reads, {}));
  // Changing the sealed attributes moves the seal generation, so the mark set above no longer
  // matches and the field is withheld again.
  ASSERT_TRUE(c->SetEncryptedAttrs({"Owner", "Group"}));
  EXPECT_TRUE(keylessComputedHides(*c, reads, {}));
  c->setSealCleanGen(static_cast<std::int64_t>(c->sealGen()));
  EXPECT_FALSE(keylessComputedHides(*c, reads, {}));
  EXPECT_FALSE(keylessComputedHides(*MemStore(false, true), reads, {}));
}

}  // namespace
}  // namespace rovel::collections
