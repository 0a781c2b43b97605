/*
 * Checks the row frames at two levels: the frame builder alone with a collecting writer, and whole
 * queries from a client to a server over a socket pair. WireServer puts a Spy in front of the real
 * reads, which records each streamed request's code and options, so a test can see which form the
 * client chose. Rows are compared as text made by textOf. The query log is filled from the
 * server's side and may lag behind the client's return, so tests that read it first call waitLogs.
 */
#include "rovel/dbrpc/reads/wire_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/parser/parser.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "rovel/builtins/builtins_regex.h"
#include "rovel/record.h"

namespace rovel::dbrpc {
namespace {

using namespace std::chrono_literals;
using testing::ctxBG;
using testing::rawStream;
using testing::ReadServer;

// Prints private attributes too, so that a test looking for ClaimId sees one that redaction let
// through. An undecodable row fails the test and gives an empty string.
std::string textOf(std::string_view row) {
  auto tree = wire::Decode(row, nullptr);
  EXPECT_TRUE(tree.has_value());
  if (!tree) return "";
  return Rovel::FromAST(*tree)->StringWithPrivate();
}

struct Sent {
  std::vector<std::string> frames;
  // The writer captures this, so a Sent must stay where it was built, and it must outlive the
  // WireRowFrames that holds a reference to w.
  FrameWriter w = [this](std::string f) { frames.push_back(std::move(f)); };
};

uint32_t rowCount(const std::string& f) {
  reader r(std::string_view(f).substr(kRespHeadLen));
  return r.u32();
}

TEST(WireRowFrames, SplitsAtTheBudget) {
  Sent s;
  WireRowFrames fr(7, nullptr, s.w);
  const std::string row(100, 'r');
  for (int i = 0; i < 1000; ++i) fr.add(row);
  fr.flush();
  ASSERT_EQ(s.frames.size(), 2u);
  // Each row takes 104 bytes, a 4-byte length and 100 of data. Under the default budget 630 rows,
  // 65520 bytes, fit and one more does not, which leaves 370 for the final flush.
  EXPECT_EQ(rowCount(s.frames[0]), 630u);
  EXPECT_EQ(rowCount(s.frames[1]), 370u);
  EXPECT_EQ(s.frames[0].size(), kWireRowHead + 630 * 104);
  // Head: request id, status 1, row count.
  EXPECT_EQ(s.frames[0].substr(0, 16), std::string("\x07\0\0\0\0\0\0\0\x01\0\0\0\x76\x02\0\0", 16));
  EXPECT_EQ(s.frames[0].substr(16, 8), std::string("\x64\0\0\0rrrr", 8));
  fr.flush();  // nothing left: no frame
  EXPECT_EQ(s.frames.size(), 2u);
}

TEST(WireRowFrames, OversizedRowGoesAlone) {
  Sent s;
  WireRowFrames fr(1, nullptr, s.w);
  fr.add("small");
  // Pushes out the frame holding the small row, then sits past the budget in a frame of its own;
  // the next add pushes that one out.
  fr.add(std::string(70000, 'b'));
  fr.add("after");
  fr.flush();
  ASSERT_EQ(s.frames.size(), 3u);
  for (const auto& f : s.frames) EXPECT_EQ(rowCount(f), 1u);
  EXPECT_EQ(s.frames[1].size(), kWireRowHead + 4 + 70000);
}

TEST(WireRowFrames, NamesTravelWithTheFrameOfTheirFirstRow) {
  Sent s;
  WireNameEnc enc({});
  // The budget of 200 bytes splits the thirty rows over many frames. The name shared recurs in
  // each row, while own0 to own29 appear once each, so later trailers have names to carry too.
  WireRowFrames fr(3, &enc, s.w, 200);
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    auto rec = parser::ParseRovel("[ shared = " + std::to_string(i) + "; own" + std::to_string(i) + " = \"" +
                                  std::string(static_cast<size_t>(i), 'v') + "\" ]");
    ASSERT_TRUE(rec.has_value());
    std::string row;
    ASSERT_TRUE(wire::EncodeInline(row, rec->get()).has_value());
    want.push_back(textOf(row));
    fr.add(row);
  }
  fr.flush();
  ASSERT_GT(s.frames.size(), 3u);
  // One decoder reads the frames in sending order, because its table grows with the trailers and
  // later rows use names from earlier frames.
  WireNameDec dec({});
  size_t got = 0;
  for (const auto& f : s.frames) {
    // Each frame resolves with what came before it and its own trailer.
    reader body(std::string_view(f).substr(kRespHeadLen));
    const uint32_t n = body.u32();
    auto rows = dec.frameRows(body, n);
    ASSERT_TRUE(rows.has_value());
    // Nothing left over means that frameRows took the trailer as well as the rows.
    EXPECT_EQ(body.remaining(), 0u);
    for (uint32_t i = 0; i < n; ++i) {
      auto back = dec.row(rows->strView());
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(textOf(*back), want[got++]);
    }
  }
  EXPECT_EQ(got, want.size());
  EXPECT_EQ(dec.size(), enc.size());
}

// Serves the reads and records the operation code and options word of every
// request it passes on.
struct Spy final : Operations {
  std::shared_ptr<ReadOps> inner;
  std::mutex mu;  // guards codes and options
  std::vector<uint8_t> codes;
  std::vector<int32_t> options;
  explicit Spy(std::shared_ptr<ReadOps> in) : inner(std::move(in)) {}
  void streamed(Request& r, const FrameWriter& w) override {
    {
      std::lock_guard l(mu);
      codes.push_back(r.code);
      // Reads from a copy, so that the payload passed on is still at its start. The order is
      // table, limit, then options, which only the Opts code has; -1 marks a request without them.
      reader p = r.payload;
      (void)p.str();
      (void)p.i32();
      options.push_back(r.code == static_cast<uint8_t>(op::QueryRawWireOpts) ? p.i32() : -1);
    }
    inner->streamed(r, w);
  }
};

struct WireServer : ReadServer {
  std::shared_ptr<Spy> spy = std::make_shared<Spy>(ops);
  std::shared_ptr<Server> spyServer = Server::New(cat, spy);
  std::mutex lmu;  // guards logs
  std::vector<QueryLog> logs;
  WireServer() { spyServer->CloseGrace = std::chrono::milliseconds(400); }
  ~WireServer() { spyServer->Close(); }
  // attrs: what the client is told of the server (nullopt: nothing).
  std::shared_ptr<Client> client(std::optional<SessionAttrMap> attrs, bool includePrivate = false) {
    auto p = tolvan::stream::SocketPair();
    EXPECT_TRUE(p.has_value());
    std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
    std::vector<Client::Option> copts;
    if (attrs) copts.push_back(Client::WithPeerSessionAttrs(*attrs));
    auto c = Client::NewClient(NewStreamConn(std::move(p->second)), std::move(copts));
    ServeOptions o;
    o.IncludePrivate = includePrivate;
    o.QueryLog = [this](const QueryLog& l) {
      std::lock_guard g(lmu);
      logs.push_back(l);
    };
    serving.emplace_back([srv = spyServer, sside, o] { (void)srv->ServeConnOpts(sside, o); });
    return c;
  }
  std::shared_ptr<Client> withNames(bool includePrivate = false) {
    return client(spyServer->SessionAttrs(), includePrivate);
  }
  // The query log is handed over after the end frame has gone out, so a
  // client can return before its request is logged.
  void waitLogs(size_t n) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard g(lmu);
        if (logs.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// Describes the same server with one feature left out, so that a client talks to a server that can
// use the name table without being told so.
SessionAttrMap withoutWireNames() {
  std::vector<Feature> fs;
  for (const auto& f : ServerFeatures())
    if (f != "wirenames") fs.push_back(f);
  return sessionAttrsFor(fs);
}

std::vector<std::string> collect(const std::shared_ptr<Client>& c, std::string_view constraint, int32_t limit,
                                 const std::vector<std::string>& names, bool refs = false, bool redact = false,
                                 base::Status* st = nullptr) {
  std::vector<std::string> out;
  auto onRow = [&](std::string_view row) {
    out.push_back(textOf(row));
    return true;
  };
  auto got = refs ? QueryRawWireRefsStream(c, ctxBG(), "ads", constraint, limit, redact, names, onRow)
                  : QueryRawWireStream(c, ctxBG(), "ads", constraint, limit, redact, names, onRow);
  if (st) *st = got;
  // A caller that passes st expects a possible failure and checks it itself; without st a failure
  // fails the test here.
  EXPECT_TRUE(st || got.has_value()) << got.error().message();
  return out;
}

TEST(WireRows, EveryPeerPairingDeliversInlineRows) {
  WireServer s;
  for (int i = 0; i < 20; ++i)
    s.put("k" + std::to_string(i), "[ n = " + std::to_string(i) + "; m = n + 1; tag = \"t" + std::to_string(i % 3) +
                                       "\"; extra" + std::to_string(i) + " = 1 ]");
  struct Pairing {
    const char* name;
    std::optional<SessionAttrMap> attrs;
    uint8_t code;
    int32_t opts;
  };
  // All three go to the same server; they differ in what the client is told, which decides the
  // operation it sends.
  const std::vector<Pairing> cases = {
      {"names served", s.spyServer->SessionAttrs(), static_cast<uint8_t>(op::QueryRawWireOpts), kWireOptNames},
      {"names not advertised", withoutWireNames(), static_cast<uint8_t>(op::QueryRawWire), -1},
      {"no feature list", std::nullopt, static_cast<uint8_t>(op::QueryRawWire), -1},
  };
  std::vector<std::string> first;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = s.client(tc.attrs);
    auto rows = collect(c, "n >= 5", 0, {});
    std::sort(rows.begin(), rows.end());
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_NE(rows[0].find("extra"), std::string::npos);
    if (first.empty()) first = rows;
    EXPECT_EQ(rows, first);
    std::lock_guard l(s.spy->mu);
    EXPECT_EQ(s.spy->codes.back(), tc.code);
    EXPECT_EQ(s.spy->options.back(), tc.opts);
  }
}

TEST(WireRows, RefsAndProjectionThroughTheNameTable) {
  WireServer s;
  for (int i = 0; i < 5; ++i) s.put("k" + std::to_string(i), "[ n = " + std::to_string(i) + "; m = n + 1; o = 9 ]");
  auto c = s.withNames();
  // The projection asks for m alone. Since m is n + 1, following references must add n, while o,
  // which m does not use, stays out.
  auto rows = collect(c, "n == 2", 0, {"m"}, true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("n = 2"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[0].find("o = "), std::string::npos) << rows[0];
  {
    std::lock_guard l(s.spy->mu);
    EXPECT_EQ(s.spy->options.back(), kWireOptRefs | kWireOptNames);
  }
  s.waitLogs(1);
  std::lock_guard l(s.lmu);
  ASSERT_FALSE(s.logs.empty());
  EXPECT_EQ(s.logs.back().Op, "QueryRawWireRefs");
  EXPECT_EQ(s.logs.back().Rows, 1);
  EXPECT_EQ(s.logs.back().Projection, 1);
}

// Builds the payload that streamQueryRawWireOpt reads, field by field in the same order, with
// redaction off. The returned function copies names but holds constraint as a view, so the text
// behind it must outlive the call; the tests pass literals.
std::function<void(std::string&)> payload67(int32_t limit, int32_t options, std::string_view constraint,
                                            const std::vector<std::string>& names) {
  return [=](std::string& f) {
    putStr(f, "ads");
    putI32(f, limit);
    putI32(f, options);
    putU8(f, 0);
    putStr(f, constraint);
    putI32(f, static_cast<int32_t>(names.size()));
    for (const auto& n : names) putStr(f, n);
  };
}

TEST(WireRows, ProjectionSeedsTheTableAndFirstTrailerIsEmpty) {
  WireServer s;
  for (int i = 0; i < 3; ++i) s.put("k" + std::to_string(i), "[ a = " + std::to_string(i) + "; b = 1; c = 2 ]");
  auto c = s.withNames();
  auto fr = rawStream(c, op::QueryRawWireOpts, payload67(0, kWireOptNames, "", {"a", "b"}));
  // The end frame is checked against the count by the client, not handed on.
  EXPECT_TRUE(fr.end.has_value());
  ASSERT_EQ(fr.status, (std::vector<int32_t>{kStatusItem}));
  reader body(fr.body[0]);
  const uint32_t n = body.u32();
  EXPECT_EQ(n, 3u);
  // Seeded with the projection in the same order as the request gave it, so a and b need no
  // trailer entry.
  WireNameDec d(std::vector<std::string>{"a", "b"});
  auto rows = d.frameRows(body, n);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(d.size(), 2u);  // count 0: no names beyond the projection
  // A trailer with no names is just its four-byte count of zero.
  EXPECT_EQ(fr.body[0].substr(fr.body[0].size() - 4), std::string(4, '\0'));
  for (uint32_t i = 0; i < n; ++i) {
    auto back = d.row(rows->strView());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(textOf(*back).find("c = "), std::string::npos);
  }
}

TEST(WireRows, LimitNoMatchAndBadOptions) {
  WireServer s;
  for (int i = 0; i < 1000; ++i) s.put("k" + std::to_string(i), "[ n = " + std::to_string(i) + " ]");
  auto c = s.withNames();
  // Options 0 asks for rows without the name table. The scan stops at the fifth row, which is
  // still delivered.
  auto limited = rawStream(c, op::QueryRawWireOpts, payload67(5, 0, "", {}));
  // The end frame's count is checked by the client, which records a mismatch.
  ASSERT_EQ(limited.status, (std::vector<int32_t>{kStatusItem}));
  EXPECT_TRUE(limited.end.has_value());
  EXPECT_EQ(reader(limited.body[0]).u32(), 5u);

  auto none = rawStream(c, op::QueryRawWireOpts, payload67(0, 0, "n > 5000", {}));
  // With no rows flush sends nothing, so the stream has an end but no item frame.
  EXPECT_TRUE(none.status.empty());
  EXPECT_TRUE(none.end.has_value());

  auto all = rawStream(c, op::QueryRawWireOpts, payload67(0, kWireOptNames, "", {}));
  EXPECT_TRUE(all.end.has_value());
  uint32_t total = 0;
  for (const auto& b : all.body) total += reader(b).u32();
  EXPECT_EQ(total, 1000u);

  // The three requests above may be logged late; waiting for them settles the count that the
  // refused request must not change.
  s.waitLogs(3);
  size_t logsBefore;
  {
    std::lock_guard l(s.lmu);
    logsBefore = s.logs.size();
  }
  // 4 is the first value above the two option bits together, so it is refused before the rest of
  // the payload is read.
  auto bad = rawStream(c, op::QueryRawWireOpts, payload67(0, 4, "", {}));
  ASSERT_FALSE(bad.status.empty());
  EXPECT_EQ(bad.status[0], kStatusBadRequest);
  std::lock_guard l(s.lmu);
  EXPECT_EQ(s.logs.size(), logsBefore);
}

TEST(WireRows, RedactionAndRefusals) {
  WireServer s;
  s.put("k1", "[ n = 1; ClaimId = 5 ]");
  auto priv = s.withNames(true);
  auto rows = collect(priv, "", 0, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("ClaimId"), std::string::npos);
  // This connection may see private attributes, so here the redact flag alone removes ClaimId.
  rows = collect(priv, "", 0, {}, false, true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("ClaimId"), std::string::npos);
  rows = collect(s.withNames(false), "", 0, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("ClaimId"), std::string::npos);

  auto c = s.withNames();
  // A constraint that names a private attribute must be refused outright, since which rows it
  // matched would tell something about the value.
  base::Status st;
  (void)collect(c, "ClaimId > 1", 0, {}, false, false, &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(AsServerError(st.error()), nullptr);
  auto err = QueryRawWireStream(c, ctxBG(), "nope", "", 0, false, {}, [](std::string_view) { return true; });
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "dbrpc: no such table: nope");
  (void)collect(c, "n ==", 0, {}, false, false, &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("dbrpc: rovel-db: bad constraint", 0), 0u) << st.error().message();
}

TEST(WireRows, SealedViewIsUnavailableWithTheRefsSuffix) {
  testing::ViewServer s;
  auto p = tolvan::stream::SocketPair();
  ASSERT_TRUE(p.has_value());
  std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
  auto c = Client::NewClient(NewStreamConn(std::move(p->second)),
                             {Client::WithPeerSessionAttrs(s.vserver->SessionAttrs())});
  s.serving.emplace_back([srv = s.vserver, sside] { (void)srv->ServeConnOpts(sside, {}); });
  auto onRow = [](std::string_view) { return true; };
  // The server answers a sealed view with a bad request, which the client reports as
  // ErrNoWireRows; the suffix tells the refs form from the plain one asked for next.
  auto st = QueryRawWireRefsStream(c, ctxBG(), "v", "", 0, false, {}, onRow);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrNoWireRows));
  EXPECT_EQ(st.error().message(), "dbrpc: wire-form rows unavailable for this request: reference-chasing wire rows");
  st = QueryRawWireStream(c, ctxBG(), "v", "", 0, false, {}, onRow);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), ErrNoWireRows.message());
  // The archive table is served.
  size_t n = 0;
  st = QueryRawWireStream(c, ctxBG(), "arch", "", 0, false, {}, [&](std::string_view) { return ++n, true; });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(n, 1u);
}

TEST(WireRows, OlderServerAndStoppingCallback) {
  // A server without the operation answers bad request.
  auto p = tolvan::stream::SocketPair();
  ASSERT_TRUE(p.has_value());
  auto srv = Server::New(std::make_shared<EmptyCatalog>(), std::make_shared<Operations>());
  srv->CloseGrace = std::chrono::milliseconds(400);
  std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
  auto c = Client::NewClient(NewStreamConn(std::move(p->second)), {});
  std::thread t([&] { (void)srv->ServeConnOpts(sside, {}); });
  auto st = QueryRawWireStream(c, ctxBG(), "ads", "", 0, false, {}, [](std::string_view) { return true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrNoWireRows));
  (void)c->Close();
  srv->Close();
  t.join();

  WireServer s;
  for (int i = 0; i < 100; ++i) s.put("k" + std::to_string(i), "[ n = " + std::to_string(i) + " ]");
  int seen = 0;
  // The callback returns false on the third row, which ends the query early. That counts as
  // success, and no fourth row is handed over.
  auto got = QueryRawWireStream(s.withNames(), ctxBG(), "ads", "", 0, false, {}, [&](std::string_view) {
    return ++seen < 3;
  });
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(seen, 3);
}

// A filter that matches nothing but compiles a pattern per record emits no
// row, so no row's send sees the request end: the compile does. Once the
// client cancels, the server's compiles stop well before the table's end.
TEST(WireRows, CancelStopsAPerRecordPatternScanThatEmitsNothing) {
  WireServer s;
  constexpr int kRecords = 20000;
  for (int i = 0; i < kRecords; ++i)
    s.put("k" + std::to_string(i), "[ Name = \"slot" + std::to_string(i) + "@node01.example.org\" ]");
  std::string tail;
  while (tail.size() < 400) tail += "(a|b)*c{2,5}x|";
  // Name is part of the pattern, so each record needs a compile of its own. No Name holds zz or
  // cc, so nothing matches, and the 406 characters of tail make each compile costly.
  const std::string where = "regexp(strcat(Name, \"" + tail + "zz\"), Name)";
  auto c = s.withNames();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  const int64_t before = RegexpCompiles();
  base::Status got;
  int rows = 0;
  // The query blocks until it ends, so it runs beside the test, which has to cancel it midway.
  std::thread q([&] {
    got = QueryRawWireStream(c, ctx, "ads", where, 0, false, {}, [&](std::string_view) { return ++rows > 0; });
  });
  const auto compiled = [&] { return RegexpCompiles() - before; };
  const auto waitUntil = [](const std::function<bool()>& f) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // Twenty compiles show that the scan is under way, so the cancel lands inside it.
  EXPECT_TRUE(waitUntil([&] { return compiled() >= 20; }));
  cancel();
  // The query thread writes got and rows, so they may be read only after the join.
  q.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(rows, 0);
  // Settled: no compile for a second.
  int64_t last = -1;
  // last starts at -1, so the first check fails and records the count. A later check passes only
  // when the count equals last and is still the same a second on.
  EXPECT_TRUE(waitUntil([&] {
    const int64_t now = compiled();
    if (now != last) {
      last = now;
      return false;
    }
    std::this_thread::sleep_for(1s);
    return compiled() == last;
  }));
  // A scan that ignored the cancel would go on towards 20000 compiles; the bound of 10000 leaves
  // room for those done before the server noticed.
  EXPECT_LT(compiled(), kRecords / 2) << "the scan ran on after the cancel";
}

}  // namespace
}  // namespace rovel::dbrpc
