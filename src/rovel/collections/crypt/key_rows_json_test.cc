/*
 * Pins the exact text of wrapped master-key rows and the exact refusals of the reader. One set of
 * rows and its expected text are compared in both directions, so a change that writer and reader
 * make together still shows. A second path sends a really wrapped key through the text and opens
 * it again. The remaining tests feed malformed text to the reader and an unwritable key id to the
 * writer.
 */
#include "rovel/collections/crypt/key_rows_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovel::crypt {
namespace {

// The first row exercises base64: 16 salt bytes need two padding signs, 12 nonce bytes need none,
// and the wrapped bytes start with two that are not UTF-8. The second exercises string escaping in
// the key id and empty byte members.
std::vector<MasterKeyRow> Golden() {
  std::string salt;
  for (int i = 0; i < 16; i++) salt.push_back(static_cast<char>(i));
  return {
      MasterKeyRow{"k1", salt, std::string(12, 'n'), "\xff\xfewrapped"},
      MasterKeyRow{"p\"ool/\xc3\xa9\n", "", "", ""},
  };
}

// Compared byte for byte: the quote and newline in the key id are escaped, while the slash and the
// two-byte letter stay as they are. A writer that escapes more would still produce valid JSON but
// fail here.
const char* kGolden =
    "[{\"KeyID\":\"k1\",\"Salt\":\"AAECAwQFBgcICQoLDA0ODw==\",\"Nonce\":\"bm5ubm5ubm5ubm5u\","
    "\"Wrapped\":\"//53cmFwcGVk\"},"
    "{\"KeyID\":\"p\\\"ool/\xc3\xa9\\n\",\"Salt\":\"\",\"Nonce\":\"\",\"Wrapped\":\"\"}]";

TEST(KeyRowsJSONTest, GoldenTextBothWays) {
  auto text = MasterKeyRowsJSON(Golden());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kGolden);
  auto rows = ParseMasterKeyRowsJSON(kGolden);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, Golden());
  EXPECT_EQ(*MasterKeyRowsJSON({}), "[]");
  EXPECT_TRUE(ParseMasterKeyRowsJSON(" [ ] ")->empty());
  // Member order and blanks do not matter to the reader.
  auto spaced = ParseMasterKeyRowsJSON(
      "[ { \"Wrapped\" : \"\", \"Nonce\": \"\", \"Salt\": \"\", \"KeyID\": \"x\" } ]");
  ASSERT_TRUE(spaced) << spaced.error().message();
  EXPECT_EQ(spaced->at(0).KeyID, "x");
}

TEST(KeyRowsJSONTest, WrappedRowsOpenAfterARoundTrip) {
  std::vector<KEK> keks;
  keks.push_back(KEK{"pool-a", Secret("material-a")});
  const std::string master(32, 'm');
  auto row = WrapMaster(master, keks[0]);
  ASSERT_TRUE(row);
  auto text = MasterKeyRowsJSON(std::vector<MasterKeyRow>{*row});
  ASSERT_TRUE(text);
  auto back = ParseMasterKeyRowsJSON(*text);
  ASSERT_TRUE(back);
  auto m = OpenMaster(*back, keks);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->view(), master);
}

TEST(KeyRowsJSONTest, RefusesBadInput) {
  const char* row = "\"KeyID\":\"k\",\"Salt\":\"\",\"Nonce\":\"\",\"Wrapped\":\"\"";
  // A wrong type is reported before missing members are looked for: the row with KeyID 7 lacks
  // three others. Base64 offsets need not point at the bad character: the nonce text has 9
  // characters with its blank at index 4, yet offset 8 is expected.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "crypt: master key rows: want a list of rows"},
      {"null", "crypt: master key rows: want a list of rows"},
      {"[1]", "crypt: master key row 0: want an object"},
      {"[[]]", "crypt: master key row 0: want an object"},
      {std::string("[{") + row + "},\"x\"]", "crypt: master key row 1: want an object"},
      {"[{\"KeyID\":\"k\",\"Salt\":\"\",\"Nonce\":\"\"}]",
       "crypt: master key row 0: member \"Wrapped\" missing"},
      {std::string("[{") + row + ",\"Extra\":\"\"}]",
       "crypt: master key row 0: unknown member \"Extra\""},
      {std::string("[{") + row + ",\"Salt\":\"\"}]",
       "crypt: master key row 0: member \"Salt\" given twice"},
      {"[{\"KeyID\":7}]", "crypt: master key row 0: member \"KeyID\": want a string"},
      {"[{\"Salt\":{}}]", "crypt: master key row 0: a member is not a string"},
      {"[{\"Salt\":[]}]", "crypt: master key row 0: a member is not a string"},
      {"[{\"KeyID\":\"k\",\"Salt\":\"AA=\",\"Nonce\":\"\",\"Wrapped\":\"\"}]",
       "crypt: master key row 0: member \"Salt\": illegal base64 data at input byte 0"},
      {"[{\"KeyID\":\"k\",\"Salt\":\"\",\"Nonce\":\"bm5u bm5u\",\"Wrapped\":\"\"}]",
       "crypt: master key row 0: member \"Nonce\": illegal base64 data at input byte 8"},
  };
  for (const auto& [text, msg] : cases) {
    auto r = ParseMasterKeyRowsJSON(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), msg) << text;
  }
  // These fail as JSON text, so no row is named and just the common prefix is compared.
  for (const char* text : {"", "[", "[{\"KeyID\":\"k\"", "[] x", "[{\"KeyID\":\"\xff\"}]"}) {
    auto r = ParseMasterKeyRowsJSON(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message().rfind("crypt: master key rows: ", 0), 0u) << r.error().message();
  }
  // Deep nesting is refused at the first level too deep, without recursion.
  std::string deep = "[{\"Salt\":" + std::string(100000, '[');
  // The brackets are never closed, so a reader that parsed to the end first would report a syntax
  // error instead of this member error.
  auto r = ParseMasterKeyRowsJSON(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "crypt: master key row 0: a member is not a string");
}

// One bad id refuses the whole list, even after a good row. Rows count from 0, and the message
// shows the byte escaped.
TEST(KeyRowsJSONTest, WriterRefusesKeyIdsJsonCannotHold) {
  std::vector<MasterKeyRow> rows{MasterKeyRow{"ok", "", "", ""}, MasterKeyRow{"bad\xff", "", "", ""}};
  auto text = MasterKeyRowsJSON(rows);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "crypt: master key row 1: key id \"bad\\xff\" is not valid UTF-8");
}

}  // namespace
}  // namespace rovel::crypt
