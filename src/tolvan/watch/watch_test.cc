/*
 * Checks the watch records at the level of attribute names and encoded text, so a change to what
 * goes over the wire shows up here. The header cases run from a table in which each row builds its
 * own record and gives either the expected fields or the start of the expected error.
 */
#include "tolvan/watch/watch.h"

#include <gtest/gtest.h>

namespace tolvan::watch {
namespace {

TEST(Kind, Strings) {
  // 7 and -1 lie outside the enum and must print as numbers; HasAd must hold for 0 alone.
  const std::pair<int64_t, const char*> cases[] = {{0, "Upsert"}, {1, "Delete"}, {2, "Reset"}, {3, "Synced"},
                                                   {4, "Resync"}, {5, "GoingAway"}, {7, "Kind(7)"}, {-1, "Kind(-1)"}};
  for (auto [v, text] : cases) {
    EXPECT_EQ(String(static_cast<Kind>(v)), text);
    EXPECT_EQ(HasAd(static_cast<Kind>(v)), v == 0) << v;
  }
}

TEST(EncodeRequest, Attributes) {
  auto r = EncodeRequest("Machine", "", "");
  EXPECT_EQ(r->EvaluateAttrString("WatchAdType"), "Machine");
  EXPECT_FALSE(r->Lookup("WatchConstraint"));
  EXPECT_EQ(r->EvaluateAttrString("WatchCursor"), "");
  // The explicit length 3 keeps the leading zero byte, at which a plain C string would end. The
  // bytes 00 ff 10 split into the six-bit values 0, 15, 60 and 16, which base64 writes as "AP8Q".
  auto c = EncodeRequest("Job", "Owner == \"alice\"", std::string("\x00\xff\x10", 3));
  EXPECT_EQ(c->EvaluateAttrString("WatchConstraint"), "Owner == \"alice\"");
  EXPECT_EQ(c->EvaluateAttrString("WatchCursor"), "AP8Q");
}

TEST(DecodeHeader, Table) {
  using Build = void (*)(rovel::Rovel&);
  struct Case {
    const char* name;
    Build build;
    // Only the beginning of the message is compared, so rows for bad base64 need not spell out the
    // decoder's own text.
    std::string err;  // empty: success
    Kind kind;
    std::optional<std::string> key, cursor;
  };
  const Case cases[] = {
      {"synced only", [](rovel::Rovel& r) { r.InsertAttr("WatchKind", 3); }, "", Kind::Synced, {}, {}},
      {"upsert with key and cursor",
       [](rovel::Rovel& r) {
         r.InsertAttr("WatchKind", 0);
         r.InsertAttrString("WatchKey", "a2V5");
         r.InsertAttrString("WatchCursor", "Y3U=");
       },
       "", Kind::Upsert, "key", "cu"},
      {"empty key", [](rovel::Rovel& r) { r.InsertAttr("WatchKind", 1); r.InsertAttrString("WatchKey", ""); }, "",
       Kind::Delete, {}, {}},
      {"kind as string", [](rovel::Rovel& r) { r.InsertAttrString("WatchKind", "3"); }, "watch: event missing WatchKind", Kind::Upsert, {}, {}},
      {"kind as real", [](rovel::Rovel& r) { r.InsertAttrFloat("WatchKind", 3.0); }, "watch: event missing WatchKind", Kind::Upsert, {}, {}},
      {"no kind", [](rovel::Rovel& r) { r.InsertAttrString("WatchKey", "a2V5"); }, "watch: event missing WatchKind", Kind::Upsert, {}, {}},
      {"key not a string",
       [](rovel::Rovel& r) {
         // Key and cursor both have the wrong type here; the expected error names the key, which
         // fixes the order of the checks.
         r.InsertAttr("WatchKind", 0);
         r.InsertAttr("WatchKey", 42);
         r.InsertAttr("WatchCursor", 1);
       },
       "watch: WatchKey does not evaluate to a string", Kind::Upsert, {}, {}},
      {"cursor not a string", [](rovel::Rovel& r) { r.InsertAttr("WatchKind", 0); r.InsertAttrBool("WatchCursor", true); },
       "watch: WatchCursor does not evaluate to a string", Kind::Upsert, {}, {}},
      {"bad key base64", [](rovel::Rovel& r) { r.InsertAttr("WatchKind", 0); r.InsertAttrString("WatchKey", "a2V"); },
       "watch: bad WatchKey: ", Kind::Upsert, {}, {}},
      {"bad cursor base64",
       [](rovel::Rovel& r) { r.InsertAttr("WatchKind", 0); r.InsertAttrString("WatchCursor", "Y3U*"); },
       "watch: bad WatchCursor: ", Kind::Upsert, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = rovel::Rovel::New();
    c.build(*r);
    auto h = DecodeHeader(*r);
    if (!c.err.empty()) {
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().message().rfind(c.err, 0), 0u) << c.name << ": " << h.error().message();
      // For a failing row the kind, key and cursor columns are never compared.
      continue;
    }
    ASSERT_TRUE(h) << c.name << ": " << h.error().message();
    EXPECT_EQ(h->kind, c.kind) << c.name;
    EXPECT_EQ(h->key, c.key) << c.name;
    EXPECT_EQ(h->cursor, c.cursor) << c.name;
  }
}

TEST(Base64, RoundTripAndStrictness) {
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("\x00\x01\xfe\xff", 4)})
    EXPECT_EQ(decodeBytes(encodeBytes(s)).value(), s);
  // Sixteen bytes make five full groups and one single byte, hence the two padding signs.
  EXPECT_EQ(encodeBytes("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
  // In order: padding inside a group, a group with one character, missing padding, unused low bits
  // that are not zero ('a' is "YQ==", not "YR=="), data after padding, and characters outside the
  // alphabet.
  for (std::string bad : {"YW=5", "Y===", "YW5", "YR==", "YW5=YW55", "****"}) EXPECT_FALSE(decodeBytes(bad)) << bad;
}

}  // namespace
}  // namespace tolvan::watch
