/*
 * Checks levels, name resolution and write gates, first by direct calls and then through a
 * connected client and server. The direct tests use a fake catalogue with one table, one view and
 * one archive. The gate test sends one payload under nearly every operation code for eight kinds
 * of peer, and compares each answer with expectedRefusal, which states the rules a second time.
 * The ops object of Loopback tells which codes ran, so a refusal can be shown to come before the
 * operation.
 */
#include "rovel/dbrpc/authz.h"

#include <gtest/gtest.h>

#include "rovel/dbrpc/testing/test_server.h"

namespace rovel::dbrpc {
namespace {

using testing::Loopback;
using testing::Transport;

TEST(Authz, Levels) {
  // The braces fill Privileged first and Administrator second, so reordering the fields of authz
  // would swap these peers without a compile error.
  const authz admin{false, true}, daemon{true, false}, none{};
  EXPECT_TRUE(admin.authorize("snapshot").has_value());
  EXPECT_EQ(admin.authorize("CreateExporter").error().message(), "CreateExporter requires DAEMON authorization");
  EXPECT_EQ(admin.authorizeAdmin("encrypt.set").error().message(),
            "admin action \"encrypt.set\" requires DAEMON authorization");
  EXPECT_TRUE(admin.authorizeAdmin("compact").has_value());
  EXPECT_TRUE(admin.authorizeAdmin("no.such.action").has_value());
  EXPECT_TRUE(daemon.authorizeAdmin("backup.key").has_value());
  EXPECT_EQ(none.authorize("restore").error().message(), "restore requires ADMINISTRATOR or DAEMON authorization");
  EXPECT_EQ(none.authorize("frobnicate").error().message(), "frobnicate has no authorization rule");
  EXPECT_EQ(String(static_cast<authLevel>(7)), "authLevel(7)");
}

class FakeTable : public CatalogTable {
 public:
  void StopMaintenance() override { stopped = true; }
  bool stopped = false;
};
class FakeArchive : public CatalogArchive {
 public:
  void StopMaintenance() override { stopped = true; }
  bool stopped = false;
};
class FakeCatalog : public Catalog {
 public:
  // Two separate objects, so comparing db with viewBack proves that a view resolves to its own
  // backing table and not to jobs.
  std::shared_ptr<FakeTable> jobs = std::make_shared<FakeTable>(), viewBack = std::make_shared<FakeTable>();
  std::shared_ptr<FakeArchive> history = std::make_shared<FakeArchive>();
  // Open to change, so a test can switch joins on while a server already holds the catalogue.
  CatalogJoins joins;
  std::shared_ptr<CatalogTable> Table(std::string_view n) override { return n == "jobs" ? jobs : nullptr; }
  std::vector<std::string> Tables() override { return {"jobs"}; }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view n) override {
    return n == "history" ? history : nullptr;
  }
  std::vector<std::string> ArchiveTables() override { return {"history"}; }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view n) override { return n == "busy" ? viewBack : nullptr; }
  CatalogJoins Joins() const override { return joins; }
};

TEST(Authz, ResolveAndRefuse) {
  FakeCatalog cat;
  EXPECT_EQ(resolveTable(cat, "jobs").kind, TableKind::Table);
  EXPECT_EQ(resolveTable(cat, "busy").kind, TableKind::View);
  EXPECT_EQ(resolveTable(cat, "busy").db, cat.viewBack);
  EXPECT_EQ(resolveTable(cat, "history").kind, TableKind::Archive);
  EXPECT_EQ(resolveTable(cat, "nope").kind, TableKind::None);
  std::string written;
  FrameWriter w = [&](std::string f) { written = std::move(f); };
  EXPECT_FALSE(tableRefOr(cat, 3, 10, "history", w));
  // The message starts after the first 16 bytes of the frame. Had nothing been written, substr
  // would throw and the test would still fail.
  EXPECT_EQ(written.substr(16),
            "archive table \"history\": Query is not served from an archive; use ArchiveQuery, which answers "
            "newest-first with the limit pushed down");
  EXPECT_FALSE(tableRefOr(cat, 3, 62, "nope", w));
  EXPECT_EQ(written.substr(16), "no such table: nope");
  EXPECT_TRUE(tableRefOr(cat, 3, 62, "busy", w));
  EXPECT_EQ(archiveRefusal(62), "TopK is not served from an archive");
}

TEST(Authz, JoinFeatures) {
  auto cat = std::make_shared<FakeCatalog>();
  auto s = Server::New(cat);
  // Reads the attributes afresh at each call, so the count follows the joins set just before it.
  auto count = [&] {
    auto attrs = s->SessionAttrs();
    return PeerInfo::FromAttrs(attrs).features->size();
  };
  EXPECT_EQ(count(), 27u);
  cat->joins = {true, true, true, true, true, true};
  // Six flags add eight features, 35 - 27, so flags and features do not pair one to one.
  EXPECT_EQ(count(), 35u);
  // Filled by position: only Join and JoinsBands are true.
  cat->joins = {true, false, false, true, false, false};
  auto p = PeerInfo::FromAttrs(s->SessionAttrs());
  EXPECT_EQ(p.Supports("joinband"), Support::Yes);
  EXPECT_EQ(p.Supports("joinstats"), Support::Yes);
  EXPECT_EQ(p.Supports("joinchain"), Support::No);
  // A server without a catalogue must announce the same as one whose catalogue offers no joins.
  EXPECT_EQ(Server::New(std::make_shared<EmptyCatalog>())->SessionAttrs(), Server::New(nullptr)->SessionAttrs());
}

// Every operation code under each kind of peer: refusals carry their texts and
// come before the operation runs; everything else reaches its operation.
struct Peer {
  const char* name;
  ServeOptions opts;
};

// The order of the tests is the rule: connection gate, table gate, then authorization, and the
// first that applies words the refusal. For code 18 a read-only peer gets the connection text, an
// unwritable administrator the read-only table text, and an unwritable peer without rights the
// authorization text. An empty result means that no refusal is expected.
std::string expectedRefusal(uint8_t c, const ServeOptions& o) {
  const std::string name(OpName(c));
  if (o.ReadOnly && isMutating(c)) return "read-only connection: " + name + " not permitted";
  const authz a{o.Privileged, o.Administrator};
  // Spelled out apart from kNamedWrites, so a code lost from that list shows up as a mismatch. A
  // new named write has to be added in both places.
  const bool named = c == 19 || c == 20 || c == 29 || c == 30 || c == 33 || c == 34 || c == 38 || c == 40 ||
                     c == 41 || c == 85 || c == 86 || c == 87 || c == 94 || c == 95;
  // Codes that lead with a transaction id, 4 or 44 say, have no case here: with this test's
  // payload they are expected to pass the table gate.
  if (o.TableWritable) {
    if (named || (c == 39 && a.authorize("ConvertTableToMemory")))
      return "read-only table \"jobs\": " + name + " not permitted";
    if (c == 18 && (o.Privileged || o.Administrator))
      return "read-only table \"jobs\": admin action \"truncate\" not permitted";
  }
  // The operation name serves as the rule here and for the exporter codes below. If OpName and the
  // key in the rule table differed, even a privileged peer would be expected to be refused.
  if (c == 39) return a.authorize(name) ? "" : name + " requires ADMINISTRATOR or DAEMON authorization";
  if (c == 46 || c == 47 || c == 49 || c == 50 || c == 51)
    return a.authorize(name) ? "" : name + " requires DAEMON authorization";
  if (c == 18 && !o.Privileged && !o.Administrator)
    return "admin action \"truncate\" requires ADMINISTRATOR or DAEMON authorization";
  return "";
}

ServeOptions peerOpts(bool readOnly, bool privileged, bool administrator, bool unwritable) {
  ServeOptions o;
  o.ReadOnly = readOnly;
  o.Privileged = privileged;
  o.Administrator = administrator;
  // expectedRefusal takes any function set here as refusing every table, so a rule that allowed
  // some tables would not fit it.
  if (unwritable) o.TableWritable = [](std::string_view) { return false; };
  return o;
}

TEST(Authz, GateTableOverEveryOperation) {
  std::vector<Peer> peers = {
      {"plain", peerOpts(false, false, false, false)},
      {"read-only", peerOpts(true, false, false, false)},
      {"administrator", peerOpts(false, false, true, false)},
      {"privileged", peerOpts(false, true, false, false)},
      {"unwritable", peerOpts(false, false, false, true)},
      {"unwritable administrator", peerOpts(false, false, true, true)},
      {"unwritable privileged", peerOpts(false, true, false, true)},
      {"read-only privileged unwritable", peerOpts(true, true, false, true)},
  };
  for (const auto& peer : peers) {
    // One Loopback serves all codes of a peer, so a refusal must leave the connection usable for
    // the next request.
    Loopback lb(Transport::Stream, peer.opts);
    // The counter is a uint8_t, so the loop ends only while kMaxOp is below 255.
    for (uint8_t c = 1; c <= kMaxOp; ++c) {
      if (c == 26 || c == 27 || c == 28 || c == 89) continue;  // served in the read loop
      if (joinOpLeadsWithLayout(c)) continue;                 // layout byte first; below
      if (c == 10 || c == 14 || c == 16 || c == 17 || c == 21 || c == 84) continue;  // the test's own behaviours
      if (c == 25) continue;  // table snapshots are not served yet
      const std::string want = expectedRefusal(c, peer.opts);
      // Two strings suit both layouts the gates read: a table name first and, for code 18, an
      // action after it. The action has to be one that removes data, or the table gate would let
      // code 18 through.
      FrameFn fn = [c](uint64_t id) {
        std::string f = req(id, static_cast<op>(c));
        putStr(f, "jobs");
        putStr(f, "truncate");
        return f;
      };
      std::string got;
      // A refusal arrives as the status and body of a single reply, or as the error of streamCtx.
      // Otherwise got stays empty, which matches an empty want.
      if (replyKind(c) == ReplyKind::Single) {
        auto r = lb.client->callCtx(base::Context::Background(), fn);
        ASSERT_TRUE(r.has_value()) << peer.name << " " << OpName(c);
        if (r->status == kStatusError) got = r->body().str();
        else EXPECT_EQ(r->status, 0) << peer.name << " " << OpName(c);
      } else {
        auto r = lb.client->streamCtx(base::Context::Background(), fn);
        if (!r) {
          const auto* se = AsServerError(r.error());
          ASSERT_NE(se, nullptr) << peer.name << " " << OpName(c) << ": " << r.error().message();
          got = se->Msg;
        }
      }
      EXPECT_EQ(got, want) << peer.name << " " << OpName(c);
      // Codes 13 and 66 are expected to draw no refusal and yet not to be marked as run.
      EXPECT_EQ(lb.ops->didRun(c), want.empty() && c != 13 && c != 66) << peer.name << " " << OpName(c);
    }
  }
}

// The counterpart of truncate in the gate test: the same peer and table, but an action that
// adminRemovesData does not list.
TEST(Authz, AdminCompactPassesUnwritableTable) {
  Loopback lb(Transport::Stream, peerOpts(false, false, true, true));
  auto r = lb.client->callCtx(base::Context::Background(), [](uint64_t id) {
    std::string f = req(id, op::Admin);
    putStr(f, "jobs");
    putStr(f, "compact");
    return f;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0);
  EXPECT_TRUE(lb.ops->didRun(18));
}

// Commit must pass the connection gate, while writes that lead with a transaction id, such as 4 to
// 7, are refused there.
TEST(Authz, ReadOnlyCommitPasses) {
  Loopback lb(Transport::Stream, peerOpts(true, false, false, false));
  auto r = lb.client->callCtx(base::Context::Background(), [](uint64_t id) {
    std::string f = req(id, op::Commit);
    putU64(f, 7);
    return f;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0);
}

// Covers join operations whose payload leads with a layout byte, a kind the gate test skips.
TEST(Authz, BandJoinLayout) {
  Loopback lb(Transport::Stream);
  for (uint8_t layout : {0, 1, 2, 3, 4}) {
    auto r = lb.client->callCtx(base::Context::Background(), [layout](uint64_t id) {
      std::string f = req(id, op::JoinBandExplain);
      putU8(f, layout);
      return f;
    });
    ASSERT_TRUE(r.has_value());
    // Only 2 and 3 are accepted, with 1 and 4 testing both edges. The int cast makes a failure
    // print a number, since a uint8_t would print as a character.
    EXPECT_EQ(r->status, layout == 2 || layout == 3 ? 0 : kStatusBadRequest) << int(layout);
  }
  // The payload is empty, so the layout byte is missing and the call must fail before code 81
  // runs.
  auto r = lb.client->streamCtx(base::Context::Background(), [](uint64_t id) { return req(id, op::JoinBand); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrBadRequest));
  EXPECT_FALSE(lb.ops->didRun(81));
}

}  // namespace
}  // namespace rovel::dbrpc
