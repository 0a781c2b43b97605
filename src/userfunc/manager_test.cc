/*
 * Exercises the user-function manager against a real catalog in a temporary directory, with
 * in-memory registries in place of the process-wide ones. Most tests build a fixture, drive its
 * Manager through Apply, Register, Replace, Remove or handleControl, and then look at the outcome
 * from several sides: calling what landed in the fake registries, reading List, and reading the
 * stored row back from the table. Calling start() on the fixture again plays a daemon restart: the
 * database stays while manager and registries are new, so whatever still works must have come from
 * configuration or records. Smaller tests check the trampoline, the argument-count text and the
 * record rules without a manager.
 */
#include "userfunc/manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "rovel/collections/wasm/wat_for_tests.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "userfunc/test_modules.h"
#include "velmarkit/config/config.h"

namespace userfunc {
namespace {

using rovel::wasm::testing::Wat;
using userfunc::testmodules::kStartSpins;

// The module computes mul * x + 1, so the added 1 tells it from a plain product: 20 gives 41 with
// the default, and 5 gives 16 with mul 3. Two values of mul also give two modules with different
// bytes, which the replacement test needs.
std::string doubleWat(int mul = 2) { return userfunc::testmodules::Linear(mul); }

std::string b64(const std::vector<uint8_t>& b) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Keeps the rule that a name can be registered once: a second registration is refused and the
// first callable stays. Names are stored lower-cased, so a test that reads fns or uses call() has
// to spell them in lower case.
class fakeFns final : public FunctionRegistry {
 public:
  struct entry {
    int64_t min, max;
    rovel::Func fn;
  };
  base::Status RegisterFunction(std::string_view name, int64_t min, int64_t max, rovel::Func fn) override {
    std::lock_guard l(mu);
    std::string key = base::AsciiLower(name);
    if (key == "strcat") return std::unexpected(base::Error::New("name is a built-in"));
    // emplace leaves an existing entry untouched and reports false, which becomes the refusal.
    if (!fns.emplace(key, entry{min, max, std::move(fn)}).second)
      return std::unexpected(base::Error::New("function already registered"));
    return {};
  }
  // Runs the function with mu held, so a function under test must not register another one. An
  // unknown name makes at() throw, which fails the test instead of inventing a value.
  rovel::Value call(const std::string& name, std::vector<rovel::Value> args) {
    std::lock_guard l(mu);
    return fns.at(name).fn(args);
  }
  std::mutex mu;
  std::map<std::string, entry> fns;
};

// Unlike functions, aggregates can be replaced and withdrawn here. There is no mutex, so tests
// must use it from one thread at a time.
class fakeAggs final : public AggregateRegistry {
 public:
  base::Status RegisterAggregate(std::string_view name, rovel::collections::AggregatePtr agg) override {
    if (!aggs.emplace(base::AsciiLower(name), std::move(agg)).second)
      return std::unexpected(base::Error::New("aggregate already registered"));
    return {};
  }
  base::Status ReplaceAggregate(std::string_view name, rovel::collections::AggregatePtr agg) override {
    // Assigns whether or not the name exists, so a replacement of an unknown name succeeds and
    // adds it.
    aggs[base::AsciiLower(name)] = std::move(agg);
    return {};
  }
  bool UnregisterAggregate(std::string_view name) override { return aggs.erase(base::AsciiLower(name)) > 0; }
  std::map<std::string, rovel::collections::AggregatePtr> aggs;
};

// Takes over the log sink for its lifetime and puts the previous one back on destruction. The sink
// holds a pointer to this object, so it has to stay where it was built, and several of them must
// end in reverse order of creation.
struct captured {
  std::mutex mu;
  std::vector<std::string> lines;
  base::LogSink prev;
  captured() {
    prev = base::SetLogSink([this](const base::LogRecord& r) {
      std::lock_guard l(mu);
      lines.push_back(r.message);
    });
  }
  ~captured() { base::SetLogSink(prev); }
  int count(const std::string& part) {
    std::lock_guard l(mu);
    int n = 0;
    // Adds 1 for each line that contains part, so a line holding it twice still counts once.
    for (const auto& s : lines) n += s.find(part) != std::string::npos;
    return n;
  }
};

// Member order matters for teardown: members die in reverse, so the manager goes before the
// catalog it works on, and the catalog before the directory holding its files.
struct fixture {
  base::TempDir dir;
  std::unique_ptr<rovel::db::Catalog> cat;
  std::shared_ptr<fakeFns> fns = std::make_shared<fakeFns>();
  std::shared_ptr<fakeAggs> aggs = std::make_shared<fakeAggs>();
  std::unique_ptr<Manager> m;

  // A failed ASSERT inside start() returns from start() alone and construction carries on,
  // possibly with m still null; the destructor therefore tests it.
  fixture() { start(); }
  // A fresh manager (and registries) over the same database, as a restart.
  void start(const velmarkit::config::MapGetter& cfg = {}) {
    // The old manager has to be closed and gone before the catalog is reset, because the view
    // CatalogOf gave it must not outlive that catalog. The catalog in turn is released before the
    // same directory is opened again.
    if (m) m->Close();
    m.reset();
    cat.reset();
    // New registries are part of the restart: the old ones would still hold every name and refuse
    // to register it again.
    fns = std::make_shared<fakeFns>();
    aggs = std::make_shared<fakeAggs>();
    rovel::db::CatalogConfig c;
    c.Dir = dir.Join("db");
    auto opened = rovel::db::Catalog::OpenCatalogConfig(std::move(c));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    cat = std::move(*opened);
    m = std::make_unique<Manager>(base::Context::Background());
    m->SetRegistries(fns, aggs);
    // Configuration goes first so that configured functions claim their names; a stored record
    // with the same name then finds it taken and is marked bad.
    ASSERT_TRUE(m->Apply(cfg).has_value());
    m->LoadStored(CatalogOf(*cat));
  }
  ~fixture() {
    if (m) m->Close();
  }
  std::string file(const std::string& name, const std::string& text) {
    std::string p = dir.Join(name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // key is the lower-cased function name, the form put() writes under. Null means that the table
  // or the record is absent, so a test can compare with nullptr to show that nothing was stored.
  std::shared_ptr<rovel::Rovel> row(const std::string& key) {
    auto [t, ok] = cat->Table(kTable);
    if (!ok) return nullptr;
    auto r = t->LookupRovel(key);
    if (!r || !*r) return nullptr;
    return rovel::Rovel::FromAST(*r);
  }
  // Writes a record past the administrative path, as a damaged or hand-made one.
  void put(const Record& rec) {
    // The running manager is not told about the write, so the record takes effect at the next
    // start(). CreateTable returns the existing table when there is one.
    auto t = cat->CreateTable(kTable);
    ASSERT_TRUE(t.has_value());
    auto tx = (*t)->Begin();
    tx->NewRovel(base::AsciiLower(rec.Name), rec.Ad()->AST());
    ASSERT_TRUE(tx->Commit().has_value());
  }
};

rovel::Value Int(int64_t v) { return rovel::NewIntValue(v); }

// Leaves Arity at -1. Register then takes the count from the script, but a record written with
// put() must have it set by the test.
Record scriptFn(const std::string& name, const std::string& src) {
  Record r;
  r.Name = name;
  r.Kind = "script";
  r.Source = src;
  return r;
}

// The source is base64 because a module is binary, while a script is stored as plain text. An
// arity of -1 makes a record that states no count.
Record wasmFn(const std::string& name, const std::vector<uint8_t>& bytes, int64_t arity) {
  Record r;
  r.Name = name;
  r.Kind = "wasm";
  r.Source = b64(bytes);
  r.Arity = arity;
  r.MaxArity = arity;
  return r;
}

TEST(UserFunc, ArityText) {
  EXPECT_EQ(arityText(2, 2), "2 argument(s)");
  EXPECT_EQ(arityText(1, 3), "1 to 3 arguments");
  EXPECT_EQ(arityText(1, -1), "1 or more arguments");
}

TEST(UserFunc, TrampolineSwapsOnlyWithItsCounts) {
  trampoline t("f", 1, 1);
  // Before the first install there is no implementation, and the call has to answer the error
  // value.
  EXPECT_TRUE(t.call(std::vector<rovel::Value>{Int(1)}).IsError());
  auto one = std::make_shared<implementation>();
  one->fn = [](std::span<const rovel::Value>) { return Int(1); };
  ASSERT_TRUE(t.install(one, 1, 1).has_value());
  EXPECT_EQ(t.call(std::vector<rovel::Value>{Int(0)}).IntValue(), 1);
  auto two = std::make_shared<implementation>();
  two->fn = [](std::span<const rovel::Value>) { return Int(2); };
  // The counts differ from the registered 1, so install refuses, and the last call below still
  // gets 1 from the first implementation. The error is recognised by its cause, since its message
  // is built from the name and both counts.
  auto st = t.install(two, 2, 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrArityChange));
  EXPECT_NE(st.error().message().find("f is registered taking 1 argument(s) and the replacement takes 2 argument(s)"),
            std::string::npos);
  EXPECT_EQ(t.call(std::vector<rovel::Value>{Int(0)}).IntValue(), 1);
}

TEST(UserFunc, SettingsErrorsLoadNothing) {
  struct tc {
    std::map<std::string, std::string, std::less<>> cfg;
    std::string want;
  };
  // The settings are checked before any file is opened: /x.wasm need not exist for these errors to
  // appear. Foo and foo collide because names ignore case, and the clash is found across two
  // different lists, wasm functions and script aggregates. A count that is not a number, such as
  // two, is reported as if it were not set.
  const std::vector<tc> cases = {
      {{{"VELMARDB_WASM_FUNCTIONS", "Foo"},
        {"VELMARDB_WASM_FOO_PATH", "/x.wasm"},
        {"VELMARDB_WASM_FOO_MIN_ARGS", "1"},
        {"VELMARDB_SCRIPT_AGGREGATES", "foo"}},
       "\"foo\" is named twice across"},
      {{{"VELMARDB_WASM_FUNCTIONS", "f"}, {"VELMARDB_WASM_F_PATH", "/x.wasm"}}, "VELMARDB_WASM_F_MIN_ARGS is not set"},
      {{{"VELMARDB_WASM_FUNCTIONS", "f"}, {"VELMARDB_WASM_F_PATH", "/x.wasm"}, {"VELMARDB_WASM_F_MIN_ARGS", "two"}},
       "VELMARDB_WASM_F_MIN_ARGS is not set"},
      {{{"VELMARDB_SCRIPT_FUNCTIONS", "g"}}, "VELMARDB_SCRIPT_G_PATH is not set, so there is nothing to load for \"g\""},
  };
  for (const auto& c : cases) {
    fixture f;
    auto st = f.m->Apply(velmarkit::config::MapGetter(c.cfg));
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    EXPECT_TRUE(f.fns->fns.empty());
    EXPECT_TRUE(f.m->List().empty());
  }
}

TEST(UserFunc, ConfiguredFunctionsLoadOnceAndWarnOnChange) {
  fixture f;
  // Built after the fixture, so messages from its first start are not counted, and destroyed
  // before it, so the sink is restored before the manager closes.
  captured log;
  const std::string wasm = f.file("d.wasm", [] {
    auto b = Wat(doubleWat());
    return std::string(b.begin(), b.end());
  }());
  // One file serves three configured names. The aggregate tot has no function of its own name: it
  // is found through tot_init, tot_add, tot_merge and tot_result.
  const std::string script = f.file("s.rvs",
                                    "def twice(x):\n  return x * 2\ndef thrice(x):\n  return x * 3\n"
                                    "def tot_init():\n  return 0\ndef tot_add(s, v):\n  return s + v\n"
                                    "def tot_merge(a, b):\n  return a + b\ndef tot_result(s):\n  return s\n");
  // The blanks around the 1 must be ignored when the count is read, and the script list is split
  // at spaces.
  velmarkit::config::MapGetter cfg({{"VELMARDB_WASM_FUNCTIONS", "dbl"},
                                    {"VELMARDB_WASM_DBL_PATH", wasm},
                                    {"VELMARDB_WASM_DBL_MIN_ARGS", " 1 "},
                                    {"VELMARDB_SCRIPT_FUNCTIONS", "twice thrice"},
                                    {"VELMARDB_SCRIPT_TWICE_PATH", script},
                                    {"VELMARDB_SCRIPT_THRICE_PATH", script},
                                    {"VELMARDB_SCRIPT_AGGREGATES", "tot"},
                                    {"VELMARDB_SCRIPT_TOT_PATH", script},
                                    {"VELMARDB_WASM_STEPS", "5000"}});
  ASSERT_TRUE(f.m->Apply(cfg).has_value());
  ASSERT_EQ(f.fns->fns.count("dbl"), 1u);
  EXPECT_EQ(f.fns->fns["dbl"].max, 1);  // MAX_ARGS absent: equal bounds
  EXPECT_EQ(f.fns->call("dbl", {Int(20)}).IntValue(), 41);
  EXPECT_EQ(f.fns->call("thrice", {Int(2)}).IntValue(), 6);
  EXPECT_EQ(f.aggs->aggs.count("tot"), 1u);

  auto rows = f.m->List();
  // The rows are sorted by name: dbl, thrice, tot, twice. That is why the aggregate is at index 2
  // though it is configured last. thrice shows an arity of 0 although it takes one argument,
  // because no count is configured for a script function.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Name, "dbl");
  EXPECT_EQ(rows[0].Arity, 1);
  EXPECT_EQ(rows[1].Kind, "script");
  EXPECT_EQ(rows[1].Arity, 0);
  EXPECT_EQ(rows[2].Kind, "script aggregate");

  // A changed path and sandbox warn once each; the old module keeps running.
  auto changed = cfg;
  changed = velmarkit::config::MapGetter({{"VELMARDB_WASM_FUNCTIONS", "dbl"},
                                          {"VELMARDB_WASM_DBL_PATH", "/elsewhere.wasm"},
                                          {"VELMARDB_WASM_DBL_MIN_ARGS", "1"},
                                          {"VELMARDB_WASM_STEPS", "6000"}});
  // Apply succeeds although /elsewhere.wasm does not exist, since a name already loaded only
  // warns. The second call with the same settings must add no further line, which the counts of 1
  // below check.
  ASSERT_TRUE(f.m->Apply(changed).has_value());
  ASSERT_TRUE(f.m->Apply(changed).has_value());
  EXPECT_EQ(log.count("the configuration for \"dbl\" changed"), 1);
  EXPECT_EQ(log.count("the wasm sandbox settings changed"), 1);
  // 2 * 1 + 1 = 3, the answer of the module loaded first.
  EXPECT_EQ(f.fns->call("dbl", {Int(1)}).IntValue(), 3);

  ASSERT_TRUE(f.m->Apply(velmarkit::config::MapGetter{}).has_value());
  ASSERT_TRUE(f.m->Apply(velmarkit::config::MapGetter{}).has_value());
  // The count covers all the Applies above: the two with changed settings already lack twice,
  // thrice and tot, and the two empty ones lack dbl as well, yet a single line is logged.
  EXPECT_EQ(log.count("user functions were removed from the configuration"), 1);
}

TEST(UserFunc, ScriptParseErrorFailsEveryFunctionOfTheFile) {
  fixture f;
  const std::string bad = f.file("bad.rvs", "def a(x):\n  return (\n");
  auto st = f.m->Apply(velmarkit::config::MapGetter({{"VELMARDB_SCRIPT_FUNCTIONS", "a b"},
                                                     {"VELMARDB_SCRIPT_A_PATH", bad},
                                                     {"VELMARDB_SCRIPT_B_PATH", bad}}));
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 matches at the start of the text only, so this is a prefix test. Both
  // names share the broken file, and the returned error is the one for a, the first of them.
  EXPECT_EQ(st.error().message().rfind("script user function a (" + bad + "): ", 0), 0u) << st.error().message();
  EXPECT_TRUE(f.fns->fns.empty());
}

// A WebAssembly start function runs while the module is being instantiated, before any call, so
// the time limit has to cover loading too. Without that this test would hang rather than fail.
TEST(UserFunc, StartSectionThatLoopsIsRefusedInTime) {
  fixture f;
  const std::string p = f.file("spin.wasm", [] {
    auto b = Wat(kStartSpins);
    return std::string(b.begin(), b.end());
  }());
  auto st = f.m->Apply(velmarkit::config::MapGetter({{"VELMARDB_WASM_FUNCTIONS", "spin"},
                                                     {"VELMARDB_WASM_SPIN_PATH", p},
                                                     {"VELMARDB_WASM_SPIN_MIN_ARGS", "0"},
                                                     {"VELMARDB_WASM_TIMEOUT", "1"}}));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(f.fns->fns.empty());
}

TEST(UserFunc, RecordRules) {
  struct tc {
    Record rec;
    std::string want;  // empty: valid
  };
  // Starts from a valid record and applies one edit, so that each refusal below comes from that
  // edit and not from some other gap.
  auto with = [](std::function<void(Record&)> edit) {
    Record r = scriptFn("f", "def f(x):\n  return x\n");
    r.Arity = 1;
    edit(r);
    return r;
  };
  // Built-in names are matched without regard to case, and so is the role. A MaxArity of 0 stands
  // for Arity, so 2 with 0 is exactly two arguments and valid; 3 with 2 is an empty range and
  // refused; 1 with -1 has no upper bound and is valid.
  const std::vector<tc> cases = {
      {with([](Record&) {}), ""},
      {with([](Record& r) { r.Name = "9f"; }), "\"9f\" is not a name an expression can call"},
      {with([](Record& r) { r.Name = "StrCat"; }), "\"StrCat\" is a built-in function"},
      {with([](Record& r) { r.Kind = ""; }), "the record does not say what kind of function this is (script or wasm)"},
      {with([](Record& r) { r.Kind = "aggregate"; }), "\"aggregate\" is a role rather than a kind: set Kind to script or wasm"},
      {with([](Record& r) { r.Kind = "lua"; }), "\"lua\" is not a kind of user function"},
      {with([](Record& r) { r.Role = "Aggregate"; r.Name = "Sum"; }), "\"Sum\" is a built-in"},
      {with([](Record& r) { r.Role = "aggregate"; r.Name = "count"; }), "\"count\" is a built-in"},
      {with([](Record& r) { r.Role = "view"; }), "\"view\" is not a role a user function can have"},
      {with([](Record& r) { r.Source = "  \n"; }), "the record carries no source"},
      {with([](Record& r) { r.Arity = -1; }), "the record does not state an argument count"},
      {with([](Record& r) { r.Arity = 3; r.MaxArity = 2; }), "the argument count 3..2 is impossible"},
      {with([](Record& r) { r.Arity = 2; r.MaxArity = 0; }), ""},
      {with([](Record& r) { r.Arity = 1; r.MaxArity = -1; }), ""},
  };
  for (const auto& c : cases) {
    auto st = c.rec.validShape();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    }
  }
  // A record read back is the record written.
  Record r = with([](Record& r) { r.MaxArity = 0; r.RegisteredBy = "op@example.org"; r.RegisteredAt = 7; r.State = "ok"; });
  // The round trip is not field for field: MaxArity was written as 0 and comes back as 1, the
  // effective maximum for an Arity of 1.
  Record back = recordFromAd("f", *r.Ad());
  EXPECT_EQ(back.Name, "f");
  EXPECT_EQ(back.Arity, 1);
  EXPECT_EQ(back.MaxArity, 1);
  EXPECT_EQ(back.RegisteredBy, "op@example.org");
  EXPECT_EQ(back.RegisteredAt, 7);
  // An empty role leaves no attribute behind, and a reader takes its absence as a plain function.
  EXPECT_FALSE(r.Ad()->Lookup("Role").has_value());
  EXPECT_EQ(checksumOf(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UserFunc, RegisterReplaceRemoveAndRestart) {
  fixture f;
  // A script function without Arity takes its count from the script.
  auto reg = f.m->Register(scriptFn("Half", "def Half(x):\n  return x / 2\n"));
  // Later names differ in case on purpose: Half, half and HALF all mean one function, and the
  // spelling of this first registration is the one kept in messages and in the row.
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ(reg->Arity, 1);
  EXPECT_EQ(reg->State, "ok");
  EXPECT_EQ(f.fns->call("half", {Int(8)}).IntValue(), 4);

  // Names already taken.
  auto again = f.m->Register(scriptFn("half", "def half(x):\n  return x\n"));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("\"Half\" is already a stored user function (sha256:"), std::string::npos);

  // A wasm function must state its count.
  Record noArity = wasmFn("dbl", Wat(doubleWat()), -1);
  // A wasm count cannot be worked out from the module, because the exported call function has the
  // same three parameters however many arguments the user function takes.
  auto refused = f.m->Register(noArity);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("a wasm function's argument count has to be declared"), std::string::npos);

  ASSERT_TRUE(f.m->Register(wasmFn("dbl", Wat(doubleWat()), 1)).has_value());
  EXPECT_EQ(f.fns->call("dbl", {Int(5)}).IntValue(), 11);

  // Replacing keeps the name's case and trampoline; a different count or role is refused.
  ASSERT_TRUE(f.m->Replace(scriptFn("HALF", "def half(x):\n  return x / 4\n")).has_value());
  EXPECT_EQ(f.fns->call("half", {Int(8)}).IntValue(), 2);
  // The count of 2 comes from the script itself, as the record states none. It is compared with
  // the registered 1, and the running implementation stays.
  auto wider = f.m->Replace(scriptFn("half", "def half(x, y):\n  return x\n"));
  ASSERT_FALSE(wider.has_value());
  EXPECT_TRUE(base::Is(wider.error(), ErrArityChange));
  // The script lacks three of the four aggregate functions, yet the error is about the role: that
  // is checked before the script is compiled as an aggregate.
  Record asAgg = scriptFn("half", "def half_init():\n  return 0\n");
  asAgg.Role = "aggregate";
  auto role = f.m->Replace(asAgg);
  ASSERT_FALSE(role.has_value());
  EXPECT_NE(role.error().message().find("cannot change what the name IS"), std::string::npos);
  EXPECT_EQ(f.fns->call("half", {Int(8)}).IntValue(), 2);
  EXPECT_EQ(f.row("half")->EvaluateAttrString("Name"), "Half");

  // Byte-identical wasm source: the loader already holds that module name.
  EXPECT_FALSE(f.m->Replace(wasmFn("dbl", Wat(doubleWat()), 1)).has_value());
  // With mul 3 the bytes differ, so the loader takes the module, and 5 now gives 3 * 5 + 1 = 16.
  ASSERT_TRUE(f.m->Replace(wasmFn("dbl", Wat(doubleWat(3)), 1)).has_value());
  EXPECT_EQ(f.fns->call("dbl", {Int(5)}).IntValue(), 16);

  // A stored aggregate, replaced and removed.
  Record agg = scriptFn("total",
                        "def total_init():\n  return 0\ndef total_add(s, v):\n  return s + v\n"
                        "def total_merge(a, b):\n  return a + b\ndef total_result(s):\n  return s\n");
  agg.Role = "aggregate";
  // A count makes no sense for an aggregate. Register drops it: the returned record has -1 and the
  // row has no Arity at all. The control command is stricter and refuses such a request.
  agg.Arity = 3;
  auto ra = f.m->Register(agg);
  ASSERT_TRUE(ra.has_value()) << ra.error().message();
  EXPECT_EQ(ra->Arity, -1);
  EXPECT_FALSE(f.row("total")->Lookup("Arity").has_value());
  ASSERT_EQ(f.aggs->aggs.count("total"), 1u);

  // Removing: the function keeps its name and answers ERROR; the aggregate goes.
  auto note = f.m->Remove("HALF");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->rfind("Half is removed from the table; the name stays registered", 0), 0u) << *note;
  // The name is still in the registry, so the call finds the trampoline, which has lost its
  // implementation and answers the error value.
  EXPECT_TRUE(f.fns->call("half", {Int(8)}).IsError());
  EXPECT_EQ(f.row("half"), nullptr);
  // The removed name is still claimed, so Register is refused. Replace is the way back, because
  // the trampoline is still there and the new script has its one argument.
  EXPECT_FALSE(f.m->Register(scriptFn("half", "def half(x):\n  return x\n")).has_value());
  ASSERT_TRUE(f.m->Replace(scriptFn("half", "def half(x):\n  return x + 100\n")).has_value());
  EXPECT_EQ(f.fns->call("half", {Int(1)}).IntValue(), 101);
  ASSERT_TRUE(f.m->Remove("total").has_value());
  // An aggregate is withdrawn for good, so removing it a second time finds nothing.
  EXPECT_EQ(f.aggs->aggs.count("total"), 0u);
  EXPECT_FALSE(f.m->Remove("total").has_value());

  auto rows = f.m->List();
  ASSERT_EQ(rows.size(), 2u);
  // The order follows the lower-cased key: sorted by the displayed names, Half would come before
  // dbl, as capitals precede small letters in ASCII.
  EXPECT_EQ(rows[0].Name, "dbl");
  EXPECT_EQ(rows[1].Name, "Half");
  EXPECT_EQ(rows[1].State, "ok");

  // A restart brings both back.
  f.start();
  // The registries are new, so these answers come from the table alone. They are those of the
  // replacements, 3 * 5 + 1 and 1 + 100, which shows that Replace rewrote the records.
  EXPECT_EQ(f.fns->call("dbl", {Int(5)}).IntValue(), 16);
  EXPECT_EQ(f.fns->call("half", {Int(1)}).IntValue(), 101);
  EXPECT_EQ(f.m->List().size(), 2u);
}

TEST(UserFunc, StartUpMarksBadAndInvalidRecords) {
  fixture f;
  // Without a count there is nothing to register the name with, so this record becomes invalid.
  // The damaged one below states its count, so its name is registered as bad and answers the error
  // value.
  Record noArity = wasmFn("nocount", Wat(doubleWat()), -1);
  f.put(noArity);
  Record damaged = scriptFn("damaged", "def damaged(x):\n  return x\n");
  damaged.Arity = 1;
  damaged.Checksum = checksumOf("something else");
  f.put(damaged);
  Record trusted = scriptFn("trusted", "def trusted(x):\n  return x + 1\n");
  trusted.Arity = 1;
  trusted.State = "bad";
  trusted.StateReason = "old";
  f.put(trusted);
  {
    // Adds the Trusted attribute by hand and writes the record again under the same key. The
    // function must load all the same, with the request logged and otherwise ignored.
    auto [t, ok] = f.cat->Table(kTable);
    ASSERT_TRUE(ok);
    auto r = trusted.Ad();
    r->InsertAttrBool("Trusted", true);
    auto tx = t->Begin();
    tx->NewRovel("trusted", r->AST());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  Record clash = scriptFn("conf", "def conf(x):\n  return x\n");
  clash.Arity = 1;
  f.put(clash);

  // Set up before the restart, because the warning about trust is logged while the records are
  // loaded.
  captured log;
  const std::string script = f.file("c.rvs", "def conf(x):\n  return x * 10\n");
  f.start(velmarkit::config::MapGetter({{"VELMARDB_SCRIPT_FUNCTIONS", "conf"}, {"VELMARDB_SCRIPT_CONF_PATH", script}}));

  std::map<std::string, Status> by;
  // conf appears twice, once configured and once stored, so the name alone would let one row
  // overwrite the other.
  for (const auto& s : f.m->List()) by[s.Name + "/" + s.Origin] = s;
  EXPECT_EQ(by["nocount/stored"].State, "invalid");
  EXPECT_EQ(f.row("nocount")->EvaluateAttrString("State"), "invalid");
  EXPECT_EQ(by["damaged/stored"].State, "bad");
  EXPECT_NE(by["damaged/stored"].Reason.find("does not match its recorded checksum"), std::string::npos);
  EXPECT_TRUE(f.fns->call("damaged", {Int(1)}).IsError());
  EXPECT_EQ(by["trusted/stored"].State, "ok");
  // An earlier bad state does not stick: a successful load writes ok to the row and empties the
  // reason.
  EXPECT_EQ(f.row("trusted")->EvaluateAttrString("State"), "ok");
  EXPECT_EQ(f.row("trusted")->EvaluateAttrString("StateReason"), "");
  EXPECT_EQ(log.count("stored user function asked to be trusted"), 1);
  EXPECT_EQ(by["conf/stored"].State, "bad");
  EXPECT_NE(by["conf/stored"].Reason.find("the name is already a configured script user function"), std::string::npos);
  // The configured script answers with 2 * 10 = 20; the stored one would have returned 2.
  EXPECT_EQ(f.fns->call("conf", {Int(2)}).IntValue(), 20);

  // Invalid never registered: neither Register nor Replace takes the name.
  EXPECT_FALSE(f.m->Replace(wasmFn("nocount", Wat(doubleWat()), 1)).has_value());
  // Removing the record does not free the name in this process. Register and Replace are both
  // refused afterwards, even though the new record states a count.
  ASSERT_TRUE(f.m->Remove("nocount").has_value());
  EXPECT_FALSE(f.m->Register(wasmFn("nocount", Wat(doubleWat()), 1)).has_value());
  EXPECT_FALSE(f.m->Replace(wasmFn("nocount", Wat(doubleWat()), 1)).has_value());
}

TEST(UserFunc, ControlRequests) {
  fixture f;
  auto ask = [&](std::function<void(rovel::Rovel&)> fill) {
    auto req = rovel::Rovel::New();
    fill(*req);
    return handleControl(*f.m, *req, "unauthenticated@unmapped");
  };
  // A request without an Action is treated as a listing, here of no functions.
  auto empty = ask([](rovel::Rovel&) {});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]->EvaluateAttrBool("Ok"), true);
  EXPECT_EQ(empty[0]->EvaluateAttrString("Note"), "0 user function(s) registered");
  EXPECT_EQ(empty[0]->EvaluateAttrInt("Count"), 0);

  struct tc {
    std::function<void(rovel::Rovel&)> fill;
    std::string error;
  };
  // The action is matched exactly, so LIST is unknown, while the role ignores case. A name of
  // blanks counts as no name. The first two register requests carry neither Kind nor Source, so
  // the errors shown also fix which check comes first.
  const std::vector<tc> refusals = {
      {[](rovel::Rovel& r) { r.InsertAttrString("Action", "LIST"); }, "unknown user-function action \"LIST\""},
      {[](rovel::Rovel& r) {
         r.InsertAttrString("Action", "register");
         r.InsertAttrString("Name", "a");
         r.InsertAttrString("Role", "AGGREGATE");
         r.InsertAttr("Arity", 1);
       },
       "an aggregate takes no argument count"},
      {[](rovel::Rovel& r) {
         r.InsertAttrString("Action", "register");
         r.InsertAttrString("Name", "  ");
       },
       "a user function needs a name"},
      {[](rovel::Rovel& r) {
         r.InsertAttrString("Action", "remove");
         r.InsertAttrString("Name", "nothing");
       },
       "\"nothing\" is not a stored user function here"},
  };
  for (const auto& c : refusals) {
    auto out = ask(c.fill);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->EvaluateAttrBool("Ok"), false);
    EXPECT_NE(out[0]->EvaluateAttrString("Error").value_or("").find(c.error), std::string::npos) << c.error;
  }

  // Asking for trust does not fail the request: the function is registered and the note says that
  // the attribute is ignored. No Arity is sent, so the 1 in the note is read from the script.
  auto made = ask([](rovel::Rovel& r) {
    r.InsertAttrString("Action", "register");
    r.InsertAttrString("Name", "inc");
    r.InsertAttrString("Kind", "script");
    r.InsertAttrString("Source", "def inc(x):\n  return x + 1\n");
    r.InsertAttrBool("Trusted", true);
  });
  ASSERT_EQ(made[0]->EvaluateAttrBool("Ok"), true) << made[0]->String();
  std::string note = made[0]->EvaluateAttrString("Note").value_or("");
  EXPECT_EQ(note.rfind("inc is registered as a script user function taking 1 argument(s), running sha256:", 0), 0u);
  EXPECT_NE(note.find(". The Trusted attribute is ignored"), std::string::npos);

  auto listed = ask([](rovel::Rovel& r) { r.InsertAttrString("Action", "list"); });
  // The reply record comes first, followed by one record for inc. Its RegisteredBy is the peer
  // that ask passes in, not something taken from the request.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]->EvaluateAttrInt("Count"), 1);
  EXPECT_EQ(listed[1]->EvaluateAttrString("RegisteredBy"), "unauthenticated@unmapped");
  EXPECT_EQ(listed[1]->EvaluateAttrString("Origin"), "stored");
  EXPECT_EQ(listed[1]->EvaluateAttrInt("MaxArity"), 1);
}

// An unsigned LEB128 integer.
void leb(std::vector<uint8_t>& out, uint64_t v) {
  // Seven bits go out at a time, lowest first, with the top bit set while more follow. 200000
  // becomes C0 9A 0C. The loop tests at the end so that 0 still gives one byte.
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

// A module of the function ABI built byte by byte, for shapes a text
// assembler would take too long over: memorySection and tableSection replace
// their sections' contents when not empty, and callBody is the call's body.
std::vector<uint8_t> abiModule(const std::vector<uint8_t>& callBody, const std::vector<uint8_t>& memorySection = {},
                               const std::vector<uint8_t>& tableSection = {}) {
  std::vector<uint8_t> m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0, 0, 0};
  // Writes the id, the length of the body and the body. The calls below must stay in rising id
  // order, which the WebAssembly format demands.
  auto section = [&](uint8_t id, const std::vector<uint8_t>& body) {
    m.push_back(id);
    leb(m, body.size());
    m.insert(m.end(), body.begin(), body.end());
  };
  // Types: () -> i32 and (i32 i32 i32) -> i32.
  section(1, {2, 0x60, 0, 1, 0x7F, 0x60, 3, 0x7F, 0x7F, 0x7F, 1, 0x7F});
  section(3, {2, 0, 1});
  if (!tableSection.empty()) section(4, tableSection);
  section(5, memorySection.empty() ? std::vector<uint8_t>{1, 0, 1} : memorySection);
  // The 3 counts the entries appended below, so adding an export means raising it as well.
  std::vector<uint8_t> exports = {3};
  auto name = [&](std::string_view n) {
    leb(exports, n.size());
    exports.insert(exports.end(), n.begin(), n.end());
  };
  name("memory");
  exports.insert(exports.end(), {2, 0});
  name("rovel_udf_abi_version");
  exports.insert(exports.end(), {0, 0});
  name("rovel_udf_call");
  exports.insert(exports.end(), {0, 1});
  section(7, exports);
  std::vector<uint8_t> code = {2};
  const std::vector<uint8_t> version = {0, 0x41, 1, 0x0B};
  leb(code, version.size());
  code.insert(code.end(), version.begin(), version.end());
  // Each function body is preceded by its own length, so callBody can have any size, but it must
  // be complete, with its local declarations and its closing end.
  leb(code, callBody.size());
  code.insert(code.end(), callBody.begin(), callBody.end());
  section(10, code);
  return m;
}

// Hostile modules an administrator might register are refused with an
// error, in bounded time, and leave nothing registered or stored.
TEST(UserFunc, HostileModulesAreRefused) {
  fixture f;
  f.start(velmarkit::config::MapGetter({{"VELMARDB_WASM_TIMEOUT", "1"}}));
  const std::vector<uint8_t> returnsZero = {0, 0x41, 0, 0x0B};
  // The control case: the builder's plain module is accepted, so a refusal below is due to the
  // part that was changed and not to the builder.
  ASSERT_TRUE(f.m->Register(wasmFn("plain", abiModule(returnsZero), 1)).has_value()) << "the builder's own module";

  // Eight bytes in all that declare 200000 locals, so a limit on the size of the source would not
  // catch it.
  std::vector<uint8_t> manyLocals = {1};
  leb(manyLocals, 200000);
  manyLocals.insert(manyLocals.end(), {0x7F, 0x41, 0, 0x0B});
  std::vector<uint8_t> deepBlocks = {0};
  // As many ends as blocks, so the nesting is balanced and its depth is the one unusual thing
  // about it.
  for (int i = 0; i < 200000; ++i) deepBlocks.insert(deepBlocks.end(), {0x02, 0x40});
  for (int i = 0; i < 200000; ++i) deepBlocks.push_back(0x0B);
  deepBlocks.insert(deepBlocks.end(), {0x41, 0, 0x0B});
  std::vector<uint8_t> pages = {1, 0};
  // 65536 pages of 64 KiB make 4 GiB, asked for as the initial size.
  leb(pages, 65536);
  std::vector<uint8_t> table = {1, 0x70, 0};
  leb(table, 100000000);
  std::vector<uint8_t> random(4096);
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. The tail
  // further down draws from the same generator, so its bytes depend on this loop having run first.
  std::mt19937 gen(130);
  for (auto& b : random) b = static_cast<uint8_t>(gen());
  std::vector<uint8_t> truncated = abiModule(returnsZero);
  truncated.resize(truncated.size() / 2);
  // A complete module with 64 bytes of noise behind it: a valid beginning must not be enough to be
  // accepted.
  std::vector<uint8_t> randomTail = abiModule(returnsZero);
  for (int i = 0; i < 64; ++i) randomTail.push_back(static_cast<uint8_t>(gen()));

  // The names double as lookup keys in the fake registry and the table, so they must be lower
  // case. With a capital letter the two absence checks in the loop would pass without proving
  // anything.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"start_loop", Wat(kStartSpins)},
      {"pages_65536", abiModule(returnsZero, pages)},
      {"table_1e8", abiModule(returnsZero, {}, table)},
      {"unknown_import", Wat(R"((module
  (import "env" "zz" (func))
  (memory (export "memory") 1)
  (func (export "rovel_udf_abi_version") (result i32) i32.const 1)
  (func (export "rovel_udf_call") (param i32 i32 i32) (result i32) (i32.const 0))))")},
      {"locals_200000", abiModule(manyLocals)},
      {"blocks_200000", abiModule(deepBlocks)},
      {"random", random},
      {"truncated", truncated},
      {"random_tail", randomTail},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    // Goes through the control command rather than Register, so that the refusal is also seen to
    // reach the caller as a reply with an error text.
    auto req = rovel::Rovel::New();
    req->InsertAttrString("Action", "register");
    req->InsertAttrString("Name", c.name);
    req->InsertAttrString("Kind", "wasm");
    req->InsertAttrString("Source", b64(c.bytes));
    req->InsertAttr("Arity", int64_t{1});
    auto out = handleControl(*f.m, *req, "admin@example.org");
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0]->EvaluateAttrBool("Ok"), false) << c.name << ": " << out[0]->String();
    EXPECT_FALSE(out[0]->EvaluateAttrString("Error").value_or("").empty()) << c.name;
    EXPECT_EQ(f.fns->fns.count(c.name), 0u) << c.name;
    EXPECT_EQ(f.row(c.name), nullptr) << c.name;
  }
  const auto listed = f.m->List();
  // The function registered first is still listed, so the refusals neither added a row nor
  // disturbed the one that was there.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "plain");
}

}  // namespace
}  // namespace userfunc
