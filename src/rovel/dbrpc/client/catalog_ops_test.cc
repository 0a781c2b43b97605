/*
 * Tests the catalogue operations at two levels. The CatalogOps tests encode a request by hand,
 * pass it straight to handleCatalogOp with a FakeCatalog, and look at both the reply and what the
 * fakes recorded; some call the JSON and merge functions directly. The CatalogOpsServed tests send
 * requests through a client to a TxnServer, so the rights come from the ServeOptions given at
 * connect and many refusal texts come from the server's catalogue. At both levels the fields are
 * encoded in the order the handler reads them.
 */
#include "rovel/dbrpc/client/catalog_ops.h"

#include <gtest/gtest.h>

#include "rovel/dbrpc/testing/txn_test_util.h"

namespace rovel::dbrpc {
namespace {

using testing::bg;

// Accepts any text but "bad", keeps it for the test to inspect, and remembers the time passed to
// Rotate. AppendRecord is not overridden here.
class FakeArchive : public CatalogArchive {
 public:
  void StopMaintenance() override {}
  base::Status AppendOld(std::string_view text) override {
    if (text == "bad") return std::unexpected(base::Error::New("parse error at line 1"));
    appended.emplace_back(text);
    return {};
  }
  base::Result<int64_t> Rotate(int64_t now) override {
    rotatedAt = now;
    return 3;
  }
  std::vector<std::string> appended;
  int64_t rotatedAt = 0;
};

// Tables b and d, archive tables a and c; records what it is handed.
class FakeCatalog : public Catalog {
 public:
  std::shared_ptr<CatalogTable> Table(std::string_view) override { return nullptr; }
  std::vector<std::string> Tables() override { return tables; }
  // The fake lists a and c but resolves a alone, so any other name, a table's included, takes the
  // no-such-archive path.
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view n) override {
    if (n == "a") return a;
    return nullptr;
  }
  std::vector<std::string> ArchiveTables() override { return archives; }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view) override { return nullptr; }
  base::Status CreateArchiveTable(std::string_view name, const ArchiveConfig& c) override {
    created = std::string(name);
    config = c;
    return {};
  }
  base::Status CreateExporter(const ExporterDef& d) override {
    exporterCalls++;
    def = d;
    return {};
  }
  // Each list is in byte order, as mergeTableNames requires, and the names interleave, so the
  // merge has to switch sides.
  std::vector<std::string> tables{"b", "d"}, archives{"a", "c"};
  std::shared_ptr<FakeArchive> a = std::make_shared<FakeArchive>();
  std::string created;
  ArchiveConfig config;
  ExporterDef def;
  int exporterCalls = 0;
};

// A request ready for the handler. The fields are encoded into frame before the reader is made
// over it, and frame sits beside the request, so the bytes last as long as what reads them. Both
// rights are off unless asked for.
struct Call {
  std::string frame;
  Request r;
  Call(op o, std::initializer_list<std::string_view> fields, bool daemon = false, bool admin = false) {
    for (auto f : fields) putStr(frame, f);
    r.ctx = bg();
    r.id = 7;
    r.code = static_cast<uint8_t>(o);
    r.payload = reader(frame);
    r.privileged = daemon;
    r.administrator = admin;
  }
};

struct Answer {
  int32_t status = 0;
  std::string body;
};
// The reply must repeat the id 7 that Call sets. The body is copied into the Answer because the
// reply frame ends with this function.
Answer run(Catalog& cat, Call c) {
  auto rep = handleCatalogOp(cat, c.r);
  EXPECT_TRUE(rep.has_value());
  if (!rep) return {};
  auto head = respHeader(*rep);
  EXPECT_TRUE(head.has_value());
  EXPECT_EQ(head->id, 7u);
  return {head->status, std::string(head->body.rest())};
}
std::string errText(const Answer& a) {
  reader r(a.body);
  return r.str();
}
// Reverses listReply. The loop also stops once a read fails, so a wrong count cannot keep it
// running, and the last check rejects bytes beyond the list.
std::vector<std::string> listOf(const Answer& a) {
  reader r(a.body);
  std::vector<std::string> out;
  for (uint32_t n = r.u32(); n > 0 && !r.failed(); --n) out.push_back(r.str());
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.remaining(), 0u);
  return out;
}

TEST(CatalogOps, ListTablesMergesArchives) {
  FakeCatalog cat;
  // The merge goes: b > a takes a, b against c takes b, d > c takes c, and d is left over.
  EXPECT_EQ(listOf(run(cat, Call(op::ListTables, {}))), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(mergeTableNames({"x", "y"}, {"x"}), (std::vector<std::string>{"x", "x", "y"}));
  cat.tables.clear();
  cat.archives.clear();
  auto empty = run(cat, Call(op::ListTables, {}));
  EXPECT_EQ(empty.status, kStatusOK);
  EXPECT_EQ(empty.body, std::string(4, '\0'));
  EXPECT_EQ(listOf(run(cat, Call(op::ArchiveList, {}))), std::vector<std::string>{});
}

TEST(CatalogOps, ArchiveCreateDecodesItsConfig) {
  FakeCatalog cat;
  EXPECT_EQ(run(cat, Call(op::ArchiveCreate, {"hist", ""})).status, kStatusOK);
  EXPECT_EQ(cat.created, "hist");
  EXPECT_EQ(cat.config.SegmentSize, 0);
  EXPECT_TRUE(cat.config.HotAttrs.empty());

  // The unknown key does not disturb the rest. MaxAge is given in seconds, so 1.5 arrives as 1500
  // milliseconds.
  auto ok = run(cat, Call(op::ArchiveCreate, {"hist2", R"({"SegmentSize": 4096, "HotAttrs": ["Owner"],
      "Unknown": 1, "Retention": {"MaxSegments": 9, "MaxAge": 1.5}, "CompositeAttrs": [["A", "B"]]})"}));
  EXPECT_EQ(ok.status, kStatusOK);
  EXPECT_EQ(cat.config.SegmentSize, 4096);
  EXPECT_EQ(cat.config.HotAttrs, (NameList{"Owner"}));
  EXPECT_EQ(cat.config.Retention.MaxSegments, 9);
  EXPECT_EQ(cat.config.Retention.MaxAge, std::chrono::milliseconds(1500));
  ASSERT_EQ(cat.config.CompositeAttrs.size(), 1u);

  // Cleared so that the check after both failures shows neither request reached
  // CreateArchiveTable.
  cat.created.clear();
  auto bad = run(cat, Call(op::ArchiveCreate, {"hist3", "not json"}));
  EXPECT_EQ(bad.status, kStatusError);
  EXPECT_TRUE(errText(bad).starts_with("archive config: ")) << errText(bad);
  auto wrongKind = run(cat, Call(op::ArchiveCreate, {"hist3", R"({"SegmentSize": "big"})"}));
  EXPECT_TRUE(errText(wrongKind).starts_with("archive config: ")) << errText(wrongKind);
  EXPECT_TRUE(cat.created.empty());
  // One field where two are needed is a short payload, which differs in status from the empty
  // second field above.
  EXPECT_EQ(run(cat, Call(op::ArchiveCreate, {"hist3"})).status, kStatusBadRequest);
}

TEST(CatalogOps, ArchiveAppendAndRotate) {
  FakeCatalog cat;
  EXPECT_EQ(run(cat, Call(op::ArchiveAppend, {"a", "A = 1"})).status, kStatusOK);
  EXPECT_EQ(cat.a->appended, (std::vector<std::string>{"A = 1"}));
  auto refused = run(cat, Call(op::ArchiveAppend, {"a", "bad"}));
  EXPECT_EQ(errText(refused), "parse error at line 1");
  // b exists as a table, but appends look among the archive tables alone.
  EXPECT_EQ(errText(run(cat, Call(op::ArchiveAppend, {"b", "A = 1"}))), "no such archive: b");
  auto wire = run(cat, Call(op::ArchiveAppendWire, {"a", "\xca"}));
  EXPECT_EQ(wire.status, kStatusError);  // this archive takes no wire records

  auto rot = run(cat, Call(op::ArchiveRotate, {"a"}));
  EXPECT_EQ(rot.status, kStatusOK);
  reader r(rot.body);
  EXPECT_EQ(r.u32(), 3u);
  // rotatedAt starts at 0, so passing this bound shows that the handler supplied a clock reading.
  EXPECT_GT(cat.a->rotatedAt, 1'600'000'000);
  EXPECT_EQ(errText(run(cat, Call(op::ArchiveRotate, {"b"}))), "no such archive: b");
  EXPECT_EQ(run(cat, Call(op::ArchiveRotate, {})).status, kStatusBadRequest);
}

TEST(CatalogOps, ExporterRulesComeBeforeDecoding) {
  FakeCatalog cat;
  // The caller is an administrator but not the daemon, and the body is not JSON. Getting the
  // authorization text here, and the decoding error for the same body with daemon rights, pins the
  // order of the two steps.
  auto refused = run(cat, Call(op::CreateExporter, {"not json"}, false, true));
  EXPECT_EQ(errText(refused), "CreateExporter requires DAEMON authorization");
  EXPECT_EQ(cat.exporterCalls, 0);
  auto bad = run(cat, Call(op::CreateExporter, {"not json"}, true));
  EXPECT_TRUE(errText(bad).starts_with("exporter def: ")) << errText(bad);
  auto ok = run(cat, Call(op::CreateExporter, {R"({"name":"k1","kind":"kafka","config":{ "topic" : "t" }})"}, true));
  EXPECT_EQ(ok.status, kStatusOK);
  EXPECT_EQ(cat.def.Name, "k1");
  EXPECT_EQ(cat.def.Kind, "kafka");
  EXPECT_EQ(cat.def.Config, R"({"topic":"t"})");
  EXPECT_EQ(errText(run(cat, Call(op::GetExporterState, {"k1"}))), "GetExporterState requires DAEMON authorization");
  EXPECT_EQ(errText(run(cat, Call(op::ConvertTableToMemory, {"t"}))),
            "ConvertTableToMemory requires ADMINISTRATOR or DAEMON authorization");
}

TEST(CatalogOps, ExporterDefJSON) {
  // Key b stays ahead of a: the order comes from the stored text, not from sorting, while the
  // spaces are dropped.
  auto js = encodeExporterDefReply({"k1", "kafka", R"({ "b": 1, "a": [1, 2] })"});
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js, R"({"name":"k1","kind":"kafka","config":{"b":1,"a":[1,2]}})");
  js = encodeExporterDefReply({"k2", "opensearch", ""});
  EXPECT_EQ(*js, R"({"name":"k2","kind":"opensearch"})");
  // A definition without a kind decodes without error; refusing it is left to the catalogue.
  auto d = decodeExporterDefRequest(R"({"name":"k3","extra":true})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Name, "k3");
  EXPECT_TRUE(d->Kind.empty());
  EXPECT_TRUE(d->Config.empty());
}

TEST(CatalogOps, ViewSpecJSON) {
  auto v = decodeViewSpec(R"({"baseTable":"jobs","groups":[{"attr":"Owner","alias":"o","bucketWidth":60}],
      "metrics":[{"func":"count","arg":"*","alias":"n"}],"cardinality":10,"selectText":"s","grace":5})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->BaseTable, "jobs");
  ASSERT_EQ(v->Groups.size(), 1u);
  EXPECT_EQ(v->Groups[0].BucketWidth, 60);
  ASSERT_EQ(v->Metrics.size(), 1u);
  EXPECT_EQ(v->Metrics[0].Func, "count");
  EXPECT_EQ(v->Cardinality, 10);
  EXPECT_EQ(v->Grace, 5);
  EXPECT_EQ(v->Retention, 0);
  EXPECT_FALSE(decodeViewSpec("").has_value());
  EXPECT_FALSE(decodeViewSpec("[1]").has_value());
}

TEST(CatalogOps, NotACatalogueOperation) {
  FakeCatalog cat;
  // Begin is outside the handler's cases. No reply at all, as opposed to a bad-request reply,
  // tells the caller that the request was not taken.
  Call c(op::Begin, {"ads"});
  EXPECT_FALSE(handleCatalogOp(cat, c.r).has_value());
}

// Over the protocol, against the in-memory catalogue.
Reply call(const std::shared_ptr<Client>& c, op o, std::initializer_list<std::string_view> fields) {
  // The client supplies the id, and the lambda must put it in the frame it builds.
  auto rep = c->callCtx(bg(), [&](uint64_t id) {
    std::string f = req(id, o);
    for (auto s : fields) putStr(f, s);
    return f;
  });
  EXPECT_TRUE(rep.has_value());
  return rep ? *rep : Reply{};
}
std::string refusalOf(const Reply& r) {
  EXPECT_EQ(r.status, kStatusError);
  return r.body().str();
}
std::vector<std::string> names(const Reply& r) {
  reader b = r.body();
  std::vector<std::string> out;
  for (uint32_t n = b.u32(); n > 0 && !b.failed(); --n) out.push_back(b.str());
  return out;
}

TEST(CatalogOpsServed, TablesAndViews) {
  testing::TxnServer s;
  auto c = s.connect();
  EXPECT_EQ(call(c, op::CreateTable, {"jobs"}).status, kStatusOK);
  EXPECT_EQ(call(c, op::CreateTable, {"jobs"}).status, kStatusOK);  // already there: no error
  EXPECT_EQ(call(c, op::CreateTableInMemory, {"scratch"}).status, kStatusOK);
  EXPECT_EQ(refusalOf(call(c, op::CreateTable, {"a/b"})), "catalog: invalid table name \"a/b\"");
  // ads is not created in this test; it is there from the start. The in-memory table is listed
  // with the others.
  EXPECT_EQ(names(call(c, op::ListTables, {})), (std::vector<std::string>{"ads", "jobs", "scratch"}));
  EXPECT_EQ(refusalOf(call(c, op::ArchiveCreate, {"hist", ""})),
            "catalog: archive tables require a persistent catalog");

  // Unlike ArchiveCreate, CreateView gives empty text to the decoder, which rejects it.
  EXPECT_TRUE(refusalOf(call(c, op::CreateView, {"v1", ""})).starts_with("view spec: "));
  EXPECT_EQ(refusalOf(call(c, op::CreateView, {"v1", R"({"baseTable":"nope"})"})),
            "catalog: view base table \"nope\" does not exist");
  EXPECT_EQ(call(c, op::CreateView, {"v1", R"({"baseTable":"jobs"})"}).status, kStatusOK);
  EXPECT_EQ(names(call(c, op::ListViews, {})), (std::vector<std::string>{"v1"}));
  EXPECT_EQ(names(call(c, op::ListTables, {})), (std::vector<std::string>{"ads", "jobs", "scratch"}));
  EXPECT_EQ(call(c, op::DropView, {"v1"}).status, kStatusOK);
  // A second drop of a view or table is refused, in contrast to DropExporter.
  EXPECT_EQ(refusalOf(call(c, op::DropView, {"v1"})), "catalog: no such view \"v1\"");

  EXPECT_EQ(call(c, op::DropTable, {"scratch"}).status, kStatusOK);
  EXPECT_EQ(refusalOf(call(c, op::DropTable, {"scratch"})), "catalog: no such table \"scratch\"");
  EXPECT_EQ(refusalOf(call(c, op::ArchiveRotate, {"ads"})), "no such archive: ads");
  EXPECT_EQ(call(c, op::DropTable, {}).status, kStatusBadRequest);
}

TEST(CatalogOpsServed, ExportersAndTheirState) {
  testing::TxnServer s;
  ServeOptions admin;
  admin.Administrator = true;
  // Both connections reach the same server, so what the daemon connection creates is visible to
  // this one later.
  auto a = s.connect(admin);
  EXPECT_EQ(refusalOf(call(a, op::CreateExporter, {R"({"name":"k1","kind":"kafka"})"})),
            "CreateExporter requires DAEMON authorization");
  ServeOptions daemon;
  daemon.Privileged = true;
  auto c = s.connect(daemon);
  EXPECT_EQ(call(c, op::CreateExporter, {R"({"name":"k1","kind":"kafka","config":{"topic":"t"}})"}).status,
            kStatusOK);
  EXPECT_EQ(call(c, op::CreateExporter, {R"({"name":"d1","kind":"dropbox"})"}).status, kStatusOK);
  EXPECT_EQ(refusalOf(call(c, op::CreateExporter, {R"({"name":"k1","kind":"kafka"})"})),
            "exporter \"k1\" already exists");
  EXPECT_EQ(refusalOf(call(c, op::CreateExporter, {R"({"name":"k2"})"})), "exporter \"k2\": kind must be set");

  // Listing needs no authorization: name and kind of each, by name.
  auto list = call(a, op::ListExporters, {});
  reader b = list.body();
  // k1 was created before d1, so this order comes from the names.
  EXPECT_EQ(b.u32(), 2u);
  EXPECT_EQ(b.str(), "d1");
  EXPECT_EQ(b.str(), "dropbox");
  EXPECT_EQ(b.str(), "k1");
  EXPECT_EQ(b.str(), "kafka");

  auto got = call(c, op::GetExporter, {"k1"});
  reader g = got.body();
  EXPECT_EQ(g.u8(), 1);
  EXPECT_EQ(g.str(), R"({"name":"k1","kind":"kafka","config":{"topic":"t"}})");
  auto none = call(c, op::GetExporter, {"zz"});
  EXPECT_EQ(none.status, kStatusOK);
  EXPECT_EQ(none.frame.substr(kRespHeadLen), std::string(1, '\0'));

  // k1 exists without saved state, which is an OK reply marked absent; the unknown zz below is an
  // error instead.
  auto never = call(c, op::GetExporterState, {"k1"});
  EXPECT_EQ(never.status, kStatusOK);
  EXPECT_EQ(never.frame.substr(kRespHeadLen), std::string(1, '\0'));
  EXPECT_EQ(refusalOf(call(c, op::GetExporterState, {"zz"})), "exporter \"zz\" does not exist");
  // The explicit length is needed because the data begins with a zero byte, where a C string would
  // end: 2 bytes, 6 letters and 1 more byte make 9.
  const std::string state("\x00\x01opaque\xff", 9);
  EXPECT_EQ(call(c, op::PutExporterState, {"k1", state}).status, kStatusOK);
  auto back = call(c, op::GetExporterState, {"k1"});
  reader sb = back.body();
  EXPECT_EQ(sb.u8(), 1);
  EXPECT_EQ(sb.str(), state);
  EXPECT_EQ(refusalOf(call(c, op::PutExporterState, {"zz", "x"})), "exporter \"zz\" does not exist");

  EXPECT_EQ(call(c, op::DropExporter, {"k1"}).status, kStatusOK);
  EXPECT_EQ(call(c, op::DropExporter, {"k1"}).status, kStatusOK);  // unknown: no error
  // Once the exporter is dropped, its state can no longer be read either.
  EXPECT_EQ(refusalOf(call(c, op::GetExporterState, {"k1"})), "exporter \"k1\" does not exist");
}

}  // namespace
}  // namespace rovel::dbrpc
