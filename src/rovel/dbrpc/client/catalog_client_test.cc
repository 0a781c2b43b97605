/*
 * Checks the catalogue calls from three sides: requests and results against scripted replies, the
 * decoders on cut or miscounted bodies, and whole sequences against a running test server. A
 * scripted case names the call, the op and payload expected of it, and the status and body to
 * answer with. Where a definition must be refused locally, a FakeClient shows that no byte was
 * written. The loopback tests are sequences: each step relies on the tables, exporters and views
 * the earlier ones left, so their order matters.
 */
#include "rovel/dbrpc/client/catalog_client.h"

#include <gtest/gtest.h>

#include "rovel/dbrpc/client/catalog_ops.h"
#include "rovel/dbrpc/testing/test_conn.h"
#include "rovel/dbrpc/testing/txn_test_util.h"

namespace rovel::dbrpc {
namespace {

using testing::bg;
using testing::FakeClient;
using testing::idOf;
using testing::scripted;
using testing::texts;

// The count is taken from the names themselves, so this body is consistent; tests that need a
// wrong count write it by hand.
std::string listBody(std::initializer_list<std::string_view> names) {
  std::string b;
  putU32(b, static_cast<uint32_t>(names.size()));
  for (auto n : names) putStr(b, n);
  return b;
}

// One success per call, each pinned to its op and payload. The calls that return only a status are
// answered with an empty body, which they must accept.
TEST(CatalogClient, RequestsAndReplies) {
  auto st = scripted([](auto& c) { return CreateTable(c, bg(), "jobs"); }, op::CreateTable, texts({"jobs"}),
                     kStatusOK, "");
  EXPECT_TRUE(st.has_value());
  st = scripted([](auto& c) { return CreateTableInMemory(c, bg(), "m"); }, op::CreateTableInMemory, texts({"m"}),
                kStatusOK, "");
  EXPECT_TRUE(st.has_value());
  st = scripted([](auto& c) { return ConvertTableToMemory(c, bg(), "m"); }, op::ConvertTableToMemory,
                texts({"m"}), kStatusOK, "");
  EXPECT_TRUE(st.has_value());
  st = scripted([](auto& c) { return DropTable(c, bg(), "jobs"); }, op::DropTable, texts({"jobs"}), kStatusOK, "");
  EXPECT_TRUE(st.has_value());
  st = scripted([](auto& c) { return DropView(c, bg(), "v"); }, op::DropView, texts({"v"}), kStatusOK, "");
  EXPECT_TRUE(st.has_value());
  st = scripted([](auto& c) { return DropExporter(c, bg(), "k"); }, op::DropExporter, texts({"k"}), kStatusOK, "");
  EXPECT_TRUE(st.has_value());
  // The explicit length 2 is needed because the literal begins with a zero byte and would
  // otherwise end there. It shows that a state is not treated as a C string.
  st = scripted([](auto& c) { return PutExporterState(c, bg(), "k", std::string("\0\1", 2)); },
                op::PutExporterState, texts({"k", std::string_view("\0\1", 2)}), kStatusOK, "");
  EXPECT_TRUE(st.has_value());

  // List calls carry no payload, hence the empty expected text.
  auto names = scripted([](auto& c) { return Tables(c, bg()); }, op::ListTables, "", kStatusOK,
                        listBody({"ads", "jobs"}));
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"ads", "jobs"}));
  // A count of zero is a valid answer and gives an empty list, unlike the empty body tried in
  // CutRepliesAtEveryLength.
  names = scripted([](auto& c) { return ListViews(c, bg()); }, op::ListViews, "", kStatusOK, listBody({}));
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());

  // listBody counts texts and would write 2, but the two texts form one exporter. The first four
  // bytes are therefore replaced by a count of 1, low byte first.
  auto exps = scripted([](auto& c) { return ListExporters(c, bg()); }, op::ListExporters, "", kStatusOK,
                       listBody({"k1", "kafka"}).replace(0, 4, std::string("\1\0\0\0", 4)));
  ASSERT_TRUE(exps.has_value()) << exps.error().message();
  EXPECT_EQ(*exps, (std::vector<ExporterInfo>{{"k1", "kafka"}}));

  // The payload is spelled out by hand: table, action, the number of arguments, then the
  // arguments.
  std::string adminPayload = texts({"jobs", "index.add"});
  putU32(adminPayload, 2);
  adminPayload += texts({"owner", "numeric"});
  auto text = scripted([](auto& c) { return AdminTable(c, bg(), "jobs", "index.add", {"owner", "numeric"}); },
                       op::Admin, adminPayload, kStatusOK, texts({"index added"}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "index added");

  // Admin supplies the table "ads" itself, and the zero count must be sent although there are no
  // arguments.
  std::string noArgs = texts({"ads", "compact"});
  putU32(noArgs, 0);
  text = scripted([](auto& c) { return Admin(c, bg(), "compact", {}); }, op::Admin, noArgs, kStatusOK,
                  texts({"compacted"}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "compacted");

  // The caller gives only the table; the action name in the payload comes from the shortcut.
  std::string trunc = texts({"jobs", "truncate"});
  putU32(trunc, 0);
  text = scripted([](auto& c) { return TruncateTable(c, bg(), "jobs"); }, op::Admin, trunc, kStatusOK,
                  texts({"truncated"}));
  ASSERT_TRUE(text.has_value());

  // The attribute list becomes the argument list, so one attribute means a count of 1 and one
  // text.
  std::string enc = texts({"jobs", "encrypt.set"});
  putU32(enc, 1);
  enc += texts({"secret"});
  text = scripted([](auto& c) { return SetEncryptedAttrs(c, bg(), "jobs", {"secret"}); }, op::Admin, enc,
                  kStatusOK, texts({"ok"}));
  ASSERT_TRUE(text.has_value());
}

// With kStatusError the body's text reaches the caller behind the "dbrpc: " prefix. With
// kStatusBadRequest the error matches ErrBadRequest even though the body is empty.
TEST(CatalogClient, RefusalsAreTheServersText) {
  std::string body;
  putStr(body, "no such table: nope");
  auto st = scripted([](auto& c) { return DropTable(c, bg(), "nope"); }, op::DropTable, texts({"nope"}),
                     kStatusError, body);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "dbrpc: no such table: nope");
  auto names = scripted([](auto& c) { return Tables(c, bg()); }, op::ListTables, "", kStatusBadRequest, "");
  ASSERT_FALSE(names.has_value());
  EXPECT_TRUE(base::Is(names.error(), ErrBadRequest));
}

TEST(CatalogClient, BackupKeyIsHex) {
  // The request is the same for each case below; only the reply text changes.
  std::string payload = texts({"jobs", "backup.key"});
  putU32(payload, 0);
  struct Case {
    std::string text;
    std::optional<std::string> key;
  };
  // A nullopt key marks a text that must be refused. The cases cover digits of either case, an
  // empty key, an odd length, a bad high digit and a bad low digit. The first key has its length
  // given because it begins with a zero byte.
  const Case cases[] = {
      {"00ffA0b1", std::string("\x00\xff\xa0\xb1", 4)},
      {"", std::string()},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0g", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto key = scripted([](auto& c) { return BackupKeyTable(c, bg(), "jobs"); }, op::Admin, payload, kStatusOK,
                        texts({tc.text}));
    // Compares success first, so a refusal that should have been a key, or the reverse, is
    // reported with its text; the bytes are compared only when both sides have them.
    EXPECT_EQ(key.has_value(), tc.key.has_value()) << tc.text;
    if (key && tc.key) {
      EXPECT_EQ(*key, *tc.key);
    }
  }
  // The server's refusal must come through as it is, not as a complaint about bad hex.
  std::string refusal;
  putStr(refusal, "encryption at rest is not enabled");
  auto key = scripted([](auto& c) { return BackupKeyTable(c, bg(), "jobs"); }, op::Admin, payload, kStatusError,
                      refusal);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "dbrpc: encryption at rest is not enabled");
}

// Covers both directions: the definition text that CreateExporter sends, and the one that
// GetExporter reads back. An empty config must leave the "config" key out.
TEST(CatalogClient, ExporterDefinitions) {
  auto st = scripted([](auto& c) { return CreateExporter(c, bg(), "k", "kafka", ""); }, op::CreateExporter,
                     texts({R"({"name":"k","kind":"kafka"})"}), kStatusOK, "");
  EXPECT_TRUE(st.has_value());
  // The config must arrive as a nested object, not as a quoted string.
  st = scripted([](auto& c) { return CreateExporter(c, bg(), "k", "kafka", R"({"topic":"t","n":[1,2]})"); },
                op::CreateExporter, texts({R"({"name":"k","kind":"kafka","config":{"topic":"t","n":[1,2]}})"}),
                kStatusOK, "");
  EXPECT_TRUE(st.has_value());

  // The configuration travels as written.
  st = scripted([](auto& c) { return CreateExporter(c, bg(), "k", "kafka", "{ \"topic\": \"t\" }\n"); },
                op::CreateExporter, texts({"{\"name\":\"k\",\"kind\":\"kafka\",\"config\":{ \"topic\": \"t\" }\n}"}),
                kStatusOK, "");
  EXPECT_TRUE(st.has_value());

  // A configuration that is not JSON, or a name that is not UTF-8, sends nothing.
  FakeClient fc;
  auto bad = CreateExporter(fc.c, bg(), "k", "kafka", "{not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "dbrpc: exporter config is not valid JSON");
  EXPECT_FALSE(CreateExporter(fc.c, bg(), "k\xff", "kafka", "").has_value());
  // Two JSON values in a row are not one document. Since the config is copied unchanged into the
  // definition, this would make the whole text invalid.
  EXPECT_FALSE(CreateExporter(fc.c, bg(), "k", "kafka", "{} {}").has_value());
  // Checked after all three refusals on the same client, so it covers each of them.
  EXPECT_EQ(fc.conn->written(), 0u);

  // A found reply is the flag 1 followed by the definition as one text.
  std::string found;
  putU8(found, 1);
  putStr(found, R"({"name":"k","kind":"kafka","config":{"topic":"t"}})");
  auto got = scripted([](auto& c) { return GetExporter(c, bg(), "k"); }, op::GetExporter, texts({"k"}), kStatusOK,
                      found);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Name, "k");
  EXPECT_EQ(got->Kind, "kafka");
  // The config comes back as JSON text, not as a parsed value.
  EXPECT_EQ(got->Config, R"({"topic":"t"})");

  // The body is the flag byte 0 alone; no text has to follow it.
  got = scripted([](auto& c) { return GetExporter(c, bg(), "k"); }, op::GetExporter, texts({"k"}), kStatusOK,
                 std::string(1, '\0'));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Found);

  // The flag says found but the text is not JSON. That must be an error, since reporting "not
  // found" would hide a damaged definition.
  std::string notJSON;
  putU8(notJSON, 1);
  putStr(notJSON, "[");
  got = scripted([](auto& c) { return GetExporter(c, bg(), "k"); }, op::GetExporter, texts({"k"}), kStatusOK,
                 notJSON);
  EXPECT_FALSE(got.has_value());
}

TEST(CatalogClient, ViewSpecJSON) {
  ViewSpec v;
  v.BaseTable = "jobs";
  // The first group has width 0 and must lose its "bucketWidth" key; the second keeps 60.
  v.Groups = {{"owner", "o", 0}, {"t", "bucket", 60}};
  v.Metrics = {{"count", "", "n"}};
  v.Cardinality = 100;
  v.SelectText = "SELECT owner, count(*) FROM jobs GROUP BY owner";
  auto text = encodeViewSpec(v);
  ASSERT_TRUE(text.has_value());
  // Comparing the whole text pins the order of the keys too, and shows that zero grace and
  // retention are left out.
  EXPECT_EQ(*text,
            R"({"baseTable":"jobs","groups":[{"attr":"owner","alias":"o"},{"attr":"t","alias":"bucket","bucketWidth":60}],)"
            R"("metrics":[{"func":"count","arg":"","alias":"n"}],"cardinality":100,)"
            R"("selectText":"SELECT owner, count(*) FROM jobs GROUP BY owner"})");
  v.Grace = 5;
  v.Retention = 7;
  text = encodeViewSpec(v);
  ASSERT_TRUE(text.has_value());
  // The leading comma and the closing brace in the pattern show that the two keys come last.
  EXPECT_NE(text->find(R"(,"grace":5,"retention":7})"), std::string::npos);
  // Reading the text back with decodeViewSpec ties the two directions together: a key renamed on
  // one side alone would show here.
  auto back = decodeViewSpec(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Groups.size(), 2u);
  EXPECT_EQ(back->Groups[1].BucketWidth, 60);
  EXPECT_EQ(back->Retention, 7);

  // Encoding the same spec again gives the same text, so the text from above serves as the
  // expected payload behind the view's name.
  auto st = scripted([&](auto& c) { return CreateView(c, bg(), "v", v); }, op::CreateView, texts({"v", *text}),
                     kStatusOK, "");
  EXPECT_TRUE(st.has_value());

  // A text that is not UTF-8 cannot travel as JSON: nothing is sent.
  v.BaseTable = "\xff";
  FakeClient fc;
  EXPECT_FALSE(CreateView(fc.c, bg(), "v", v).has_value());
  EXPECT_EQ(fc.conn->written(), 0u);
}

// Every cut of a whole reply body fails with the short-frame error, never
// with a shorter answer taken as the whole one.
TEST(CatalogClient, CutRepliesAtEveryLength) {
  std::string lookup;
  putU8(lookup, 1);
  putStr(lookup, R"({"name":"k","kind":"kafka"})");
  std::string state;
  putU8(state, 1);
  putStr(state, "saved position");
  std::string exporters;
  putU32(exporters, 2);
  // Four texts under a count of 2, as an exporter is a name and a kind.
  exporters += texts({"a", "kafka", "b", "dropbox"});
  struct Case {
    const char* name;
    std::string body;
    std::function<base::Status(reader)> decode;
  };
  // The decoders return different types; this keeps only success or the error, so that one loop
  // can drive them all.
  auto ok = [](auto r) -> base::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The names body is 23 bytes long and ends in an empty name. Cut at 10 it leaves 6 bytes for
  // three names, fewer than the 12 they need at least, so the count is refused. Cut at 22 it
  // passes that test and fails on the last length.
  const Case cases[] = {
      {"names", listBody({"ads", "jobs", ""}), [&](reader r) { return ok(decodeNameList(r)); }},
      {"exporters", exporters, [&](reader r) { return ok(decodeExporterList(r)); }},
      {"text", texts({"index added"}), [&](reader r) { return ok(decodeReplyText(r)); }},
      {"lookup", lookup, [&](reader r) { return ok(decodeExporterLookup(r)); }},
      {"state", state, [&](reader r) { return ok(decodeExporterState(r)); }},
  };
  for (const auto& tc : cases) {
    // The whole body must decode first; otherwise the failures below would prove nothing about the
    // cuts.
    EXPECT_TRUE(tc.decode(reader(tc.body)).has_value()) << tc.name;
    for (size_t n = 0; n < tc.body.size(); ++n) {
      auto st = tc.decode(reader(std::string_view(tc.body).substr(0, n)));
      ASSERT_FALSE(st.has_value()) << tc.name << " cut at " << n;
      // A cut inside a list may leave a count the bytes cannot hold.
      EXPECT_TRUE(base::Is(st.error(), ErrShortFrame) || base::Is(st.error(), ErrMalformedReply))
          << tc.name << " cut at " << n << ": " << st.error().message();
      // Text and state have no list count, so each of their cuts must be a short frame. For the
      // lists this is demanded only below four bytes, where the count itself is incomplete.
      if (n < 4 || tc.name == std::string("text") || tc.name == std::string("state")) {
        EXPECT_TRUE(base::Is(st.error(), ErrShortFrame)) << tc.name << " cut at " << n;
      }
    }
  }
  // Through the client: a cut state is an error, not an empty state.
  auto got = scripted([](auto& c) { return GetExporterState(c, bg(), "k"); }, op::GetExporterState, texts({"k"}),
                      kStatusOK, state.substr(0, 3));
  // The three bytes sent are the found flag and half of the four length bytes.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dbrpc: short frame");
  // An empty body lacks even the count, so it must not read as an empty list.
  auto names = scripted([](auto& c) { return Tables(c, bg()); }, op::ListTables, "", kStatusOK, "");
  ASSERT_FALSE(names.has_value());
  EXPECT_TRUE(base::Is(names.error(), ErrShortFrame));
}

// Tries counts on both sides of the limit, which is four bytes per name and eight per exporter.
TEST(CatalogClient, CountsTheBytesCannotHold) {
  struct Case {
    int32_t count;
    std::string rest;
    bool exporters;
    bool ok;
  };
  // The field exporters picks the decoder, and with it the limit. One exporter with only "a" has 5
  // of the 8 bytes it needs; two names in 8 zero bytes fit exactly.
  const Case cases[] = {
      {-1, "", false, false},
      {INT32_MIN, "", true, false},
      {INT32_MAX, texts({"a"}), false, false},
      {2, texts({"a"}), false, false},
      {1, texts({"a"}), true, false},  // an exporter takes two texts
      {1, texts({"a", "b"}), true, true},
      {2, std::string(8, '\0'), false, true},  // two empty names
      {0, "trailing bytes are left alone", false, true},
  };
  for (const auto& tc : cases) {
    std::string b;
    putI32(b, tc.count);
    b += tc.rest;
    // Starts out as success, so only a decoder's error changes it.
    base::Status st;
    if (tc.exporters) {
      if (auto r = decodeExporterList(reader(b)); !r) st = std::unexpected(r.error());
    } else {
      if (auto r = decodeNameList(reader(b)); !r) st = std::unexpected(r.error());
    }
    EXPECT_EQ(st.has_value(), tc.ok) << tc.count;
    if (!tc.ok && !st) {
      // Each refused row must fail on its count and not as a short frame, and the message must
      // start with the sentinel's text.
      EXPECT_TRUE(base::Is(st.error(), ErrMalformedReply)) << st.error().message();
      EXPECT_TRUE(st.error().message().starts_with("dbrpc: malformed reply: ")) << st.error().message();
    }
  }
}

// The same calls against a real server over a socket pair.
TEST(CatalogClientLoopback, TablesExportersViews) {
  testing::TxnServer s;
  auto c = s.connect();
  auto names = Tables(c, bg());
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // A new test server already has the table "ads".
  EXPECT_EQ(*names, (std::vector<std::string>{"ads"}));
  ASSERT_TRUE(CreateTable(c, bg(), "jobs").has_value());
  ASSERT_TRUE(CreateTableInMemory(c, bg(), "mem").has_value());
  names = Tables(c, bg());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"ads", "jobs", "mem"}));
  ASSERT_TRUE(DropTable(c, bg(), "mem").has_value());
  // The second drop must be refused by the server, which also shows that the first one took
  // effect.
  auto gone = DropTable(c, bg(), "mem");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message().starts_with("dbrpc: ")) << gone.error().message();

  // Exporters need DAEMON authorization.
  auto refused = CreateExporter(c, bg(), "k", "kafka", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("requires DAEMON authorization"), std::string::npos)
      << refused.error().message();
  // A second, privileged connection to the same server; c stays unprivileged and is used again for
  // the views below.
  ServeOptions daemon;
  daemon.Privileged = true;
  auto d = s.connect(daemon);
  ASSERT_TRUE(CreateExporter(d, bg(), "k", "kafka", R"({"topic":"jobs"})").has_value());
  ASSERT_TRUE(CreateExporter(d, bg(), "a", "dropbox", "").has_value());
  auto exps = ListExporters(d, bg());
  ASSERT_TRUE(exps.has_value()) << exps.error().message();
  // "k" was created first but "a" is listed first, so the list is not in order of creation.
  EXPECT_EQ(*exps, (std::vector<ExporterInfo>{{"a", "dropbox"}, {"k", "kafka"}}));
  auto got = GetExporter(d, bg(), "k");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Config, R"({"topic":"jobs"})");
  // A name the server does not know is a successful call with Found false, unlike a drop of a
  // missing table.
  got = GetExporter(d, bg(), "nope");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Found);
  auto state = GetExporterState(d, bg(), "k");
  ASSERT_TRUE(state.has_value()) << state.error().message();
  // The exporter exists but has no state saved yet, which is again a success with Found false.
  EXPECT_FALSE(state->Found);
  // Six bytes with a zero and a 0xff inside; the explicit length keeps the bytes behind the zero.
  const std::string bytes("pos\0\xff\n", 6);
  ASSERT_TRUE(PutExporterState(d, bg(), "k", bytes).has_value());
  state = GetExporterState(d, bg(), "k");
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->Found);
  EXPECT_EQ(state->State, bytes);
  ASSERT_TRUE(DropExporter(d, bg(), "k").has_value());
  got = GetExporter(d, bg(), "k");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Found);

  auto views = ListViews(c, bg());
  ASSERT_TRUE(views.has_value());
  EXPECT_TRUE(views->empty());
  // Cardinality and SelectText are not set here, and the server still accepts the view.
  ViewSpec spec;
  spec.BaseTable = "jobs";
  spec.Groups = {{"owner", "owner", 0}};
  spec.Metrics = {{"count", "", "n"}};
  ASSERT_TRUE(CreateView(c, bg(), "per_owner", spec).has_value());
  // Repeating the same definition is refused: creating a view does not replace one of that name.
  auto again = CreateView(c, bg(), "per_owner", spec);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "dbrpc: catalog: view \"per_owner\" already exists");
  views = ListViews(c, bg());
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(*views, (std::vector<std::string>{"per_owner"}));
  ASSERT_TRUE(DropView(c, bg(), "per_owner").has_value());

  // An empty database lists no tables.
  ASSERT_TRUE(DropTable(c, bg(), "jobs").has_value());
  // The table that was there from the start can be dropped like the others, which leaves the list
  // empty.
  ASSERT_TRUE(DropTable(c, bg(), "ads").has_value());
  names = Tables(c, bg());
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_TRUE(names->empty());
}

// Uses a connection without privileges, so each action must be refused by the server and its
// reason must reach the caller.
TEST(CatalogClientLoopback, AdminActionsAreAuthorized) {
  testing::TxnServer s;
  auto c = s.connect();
  auto enc = SetEncryptedAttrs(c, bg(), "ads", {"secret"});
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().message(), "dbrpc: admin action \"encrypt.set\" requires DAEMON authorization");
  auto key = BackupKeyTable(c, bg(), "ads");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "dbrpc: admin action \"backup.key\" requires DAEMON authorization");
  auto trunc = TruncateTable(c, bg(), "ads");
  ASSERT_FALSE(trunc.has_value());
  // Truncating asks for ADMINISTRATOR where the two actions above ask for DAEMON; only that part
  // of the message is pinned.
  EXPECT_NE(trunc.error().message().find("requires ADMINISTRATOR"), std::string::npos) << trunc.error().message();
}

}  // namespace
}  // namespace rovel::dbrpc
