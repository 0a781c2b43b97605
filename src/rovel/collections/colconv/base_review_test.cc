// The base schema's lifecycle in a store: required attribute lists, the
// review that a changed required set makes due, the commit to the store's
// file (and what a failed one leaves), the fit report, the rebuild, what a
// reopen loads, and the crash states of a change.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/collections/colconv/base_review.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/canon_record.h"
#include "rovel/collections/testing/imaging_fs.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;
using testing::TempDir;

// The steps share one store, so each expects the state the previous one left; reordering or
// removing a step changes what the later ones must see. The returned flag speaks of the effective
// set alone: adding Cpus at runtime returns false because the name is already configured, although
// the runtime list grows.
TEST(SchemaRequire, ListsFoldAndReportChangesOfTheEffectiveSet) {
  auto c = testing::MemStore(false, false);
  struct step {
    const char* what;
    std::function<bool(Collection&)> op;
    bool changed;
    // The effective set joins the configured and the runtime names without duplicates, lower-cased
    // and sorted; the runtime list holds just those that came through AddSchemaRequireAttrs. A
    // drop takes a name out of both, which is why cpus does not survive through the configured
    // list.
    NameList effective, runtime;
  };
  const std::vector<step> steps = {
      {"set folds, trims and drops empty names",
       [](Collection& s) { return s.SetSchemaRequireAttrs({" Cpus ", "cpus", ""}); }, true, {"cpus"}, {}},
      {"setting the same names again", [](Collection& s) { return s.SetSchemaRequireAttrs({"CPUS"}); }, false,
       {"cpus"}, {}},
      {"adding a configured name", [](Collection& s) { return s.AddSchemaRequireAttrs({"Cpus"}); }, false, {"cpus"},
       {"cpus"}},
      {"adding a new name", [](Collection& s) { return s.AddSchemaRequireAttrs({"Memory", "memory"}); }, true,
       {"cpus", "memory"}, {"cpus", "memory"}},
      {"dropping a name held in both lists", [](Collection& s) { return s.DropSchemaRequireAttrs({"  CPUS "}); },
       true, {"memory"}, {"memory"}},
      {"dropping an unknown name", [](Collection& s) { return s.DropSchemaRequireAttrs({"Disk"}); }, false,
       {"memory"}, {"memory"}},
  };
  for (const step& s : steps) {
    EXPECT_EQ(s.op(*c), s.changed) << s.what;
    EXPECT_EQ(c->SchemaRequireAttrs(), s.effective) << s.what;
    EXPECT_EQ(c->SchemaRequireRuntimeAttrs(), s.runtime) << s.what;
  }
  EXPECT_TRUE(c->SchemaRequireSkipped().empty()) << "no report before the first derivation";
}

TEST(SchemaRequire, ConfiguredNamesComeFoldedFromTheOptions) {
  Options o;
  o.SchemaRequireAttrs = {"Disk ", "disk", "Arch"};
  auto c = Collection::New(std::move(o));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->SchemaRequireAttrs(), (NameList{"arch", "disk"}));
  EXPECT_TRUE((*c)->SchemaRequireRuntimeAttrs().empty());
}

Options DirOptions(const std::string& dir) {
  Options o;
  // Small segments, so that a few hundred job records fill some and get them sealed; the columnar
  // conversion works on sealed segments.
  o.Shards = 2;
  o.SegmentSize = 16384;
  o.Dir = dir;
  return o;
}

std::unique_ptr<Collection> MustOpen(const Options& o, base::Fs& fs) {
  // ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and
  // comes back as nullptr. Callers must stop on null themselves, before the first use of the
  // store.
  auto c = Open(o, fs);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// Cpus, Memory and Owner in every record; Rare in every other one.
std::string JobText(int i) {
  // For i = 18 this gives Owner "bob" (18 % 3 is 0), Cpus 2, Memory 18000, Seq 18 and Rare 18. Req
  // is an expression and not a scalar literal, so toColumns leaves it with the record.
  std::string t = "[ Owner = \"" + std::string(i % 3 ? "alice" : "bob") + "\"; Cpus = " + std::to_string(i % 16) +
                  "; Memory = " + std::to_string(1000 * (i % 50)) + "; Seq = " + std::to_string(i) +
                  "; Req = Cpus * 2; Pad = \"" + std::string(40, 'p') + "\"";
  if (i % 2 == 0) t += "; Rare = " + std::to_string(i);
  return t + " ]";
}

using View = std::map<std::string, std::string>;
View Read(const Collection& c, int n) {
  // A key that cannot be read gets no entry, so comparing two views catches lost records as well
  // as altered ones. Keys outside k0 to k(n-1) are not looked at.
  View v;
  for (int i = 0; i < n; i++) {
    const std::string k = "k" + std::to_string(i);
    if (auto ad = c.Get(k)) v[k] = testing::CanonRecord(**ad);
  }
  return v;
}

std::vector<std::string> FieldNames(const Collection& c) {
  std::vector<std::string> out;
  // The local pointer keeps this schema state alive during the loop, even if another is installed
  // meanwhile. Names are returned in field order, and an empty list stands for no installed
  // schema.
  auto st = c.schemaScanNow();
  if (st == nullptr) return out;
  for (const adField& f : st->schema->fields) out.emplace_back(c.internTable().Name(f.id).first);
  return out;
}

bool HasField(const Collection& c, std::string_view name) {
  for (const auto& n : FieldNames(c)) {
    if (base::AsciiEqualFold(n, name)) return true;
  }
  return false;
}

constexpr int kRecords = 400;

// One store goes through the stages in order, and the length of the change history tells them
// apart: 1 after the first enable, 2 after the review, still 2 when no review is due, 3 after the
// rebuild and again 3 after the reopen.
TEST(BaseSchemaLifecycle, RequireReviewFitRebuildAndReopen) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = DirOptions(dir.path());
  auto c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->ReschemaScan(100, 2)) << "nothing to sample";
  for (int i = 0; i < kRecords; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(JobText(i))));
  // Taken while the records are still in row form, so the later comparisons cover the conversion
  // to columns too.
  const View before = Read(*c, kRecords);
  const auto none = c->SchemaFit(100);
  EXPECT_TRUE(none.first.empty()) << "no columnar mode, no fit";
  EXPECT_EQ(none.second, 0);

  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  EXPECT_TRUE(c->baseCommitted());
  // A field needs a presence of 0.9 unless it is required; Rare has about 0.5.
  EXPECT_FALSE(HasField(*c, "Rare")) << "in half of the records only";
  ASSERT_EQ(c->BaseSchemaChanges().size(), 1u);
  EXPECT_EQ(c->BaseSchemaChanges()[0].Reason, "first enable");

  // A required attribute with values in the sample, and one without any.
  ASSERT_TRUE(c->AddSchemaRequireAttrs({"Rare", "Absent"}));
  // Adding the names only changes the required set; it is this next call that runs the review and
  // installs the new schema.
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  EXPECT_TRUE(HasField(*c, "Rare"));
  auto changes = c->BaseSchemaChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].Reason, "maintenance: required attribute Rare is not a field");
  // Added carries the spelling of the records, while the skip report below carries the folded name
  // of the required list, hence Rare here and absent there.
  EXPECT_EQ(changes[1].Added, (std::vector<std::string>{"Rare"}));
  EXPECT_EQ(c->SchemaRequireSkipped(),
            (std::vector<SchemaRequireSkip>{{"absent", std::string(kSkipAbsent)}}));
  // Not due again within the hour with the same required set.
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  EXPECT_EQ(c->BaseSchemaChanges().size(), 2u);

  auto [fits, sampled] = c->SchemaFit(1000);
  EXPECT_GT(sampled, 100);
  ASSERT_EQ(fits.size(), FieldNames(*c).size());
  int hot = 0;
  for (const auto& f : fits) {
    // Hot counts as 0 or 1; the sum must match the limit of 2 given when the mode was enabled.
    hot += f.Hot;
    if (f.Name == "Rare") {
      EXPECT_EQ(f.Kind, "int");
      EXPECT_NEAR(f.Missing, 0.5, 0.15);
      // Equal shares mean that the rows without a column value are just those that lack Rare: its
      // values, at most 398, add no misfits.
      EXPECT_DOUBLE_EQ(f.Escaped, f.Missing);
    } else {
      EXPECT_EQ(f.Missing, 0) << f.Name;
    }
  }
  EXPECT_EQ(hot, 2);

  // Unlike the call above that found no review due, a rebuild asked for directly installs and
  // records a change at once.
  ASSERT_TRUE(c->ReschemaScan(1000, 2));
  changes = c->BaseSchemaChanges();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2].Reason, "schema rebuild");
  EXPECT_EQ(Read(*c, kRecords), before);
  // Copied out before the store is closed and destroyed, for comparison with what the reopened one
  // loads.
  const std::vector<std::string> fields = FieldNames(*c);
  const std::vector<int> hotIdx = c->schemaScanNow()->hot;
  ASSERT_TRUE(c->Close());
  c.reset();

  c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  c->adoptPersistedSchemaScan();
  EXPECT_TRUE(c->baseCommitted());
  EXPECT_EQ(FieldNames(*c), fields);
  // Hot entries are positions in the field list, so they compare across stores only because the
  // field order was found equal just before.
  EXPECT_EQ(c->schemaScanNow()->hot, hotIdx);
  EXPECT_EQ(c->BaseSchemaChanges().size(), 3u);
  EXPECT_EQ(Read(*c, kRecords), before);
  ASSERT_TRUE(c->Close());
}

// A schema with a field the intern table cannot name is not written: the
// file keeps the committed schema, the next open loads it, and the
// installed schema counts as not committed.
TEST(BaseSchemaLifecycle, AFieldWithoutANameIsNeverCommitted) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = DirOptions(dir.path());
  auto c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 200; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(JobText(i))));
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  ASSERT_TRUE(c->baseCommitted());
  const std::vector<std::string> committed = FieldNames(*c);
  const std::string file = dir.path() + "/baseschema.json";
  const auto bytes = base::ReadSmallFile(fs, file);
  ASSERT_TRUE(bytes);

  std::vector<adField> f = c->schemaScanNow()->schema->fields;
  // An id far above those interned for the few job attributes, so the table has no name for it.
  f.push_back(adField{0xFFFFFF, kFieldInt, 4});
  // The install succeeds in memory although nothing reaches the file; its result therefore says
  // nothing about the commit, which baseCommitted reports.
  ASSERT_TRUE(c->installSchemaScan(std::make_shared<const adSchema>(layoutSchema(f)), {}));
  EXPECT_FALSE(c->baseCommitted());
  EXPECT_EQ(*base::ReadSmallFile(fs, file), *bytes);
  ASSERT_TRUE(c->Close());
  c.reset();

  c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  c->adoptPersistedSchemaScan();
  EXPECT_EQ(FieldNames(*c), committed);
  EXPECT_TRUE(c->baseCommitted());
  ASSERT_TRUE(c->Close());
}

// A schema taken from the columnar segments (no file) is written once by
// the next refresh, even when no review installs anything.
TEST(BaseSchemaLifecycle, ASchemaFromTheSegmentsIsWrittenByTheNextRefresh) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = DirOptions(dir.path());
  auto c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 300; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(JobText(i))));
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  const std::vector<std::string> fields = FieldNames(*c);
  ASSERT_TRUE(c->Close());
  c.reset();
  // Removed only after the close, which leaves the columnar segments as the one source of the
  // schema for the next open.
  std::filesystem::remove(dir.path() + "/baseschema.json");

  c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  c->adoptPersistedSchemaScan();
  ASSERT_EQ(FieldNames(*c), fields) << "from the columnar segments";
  EXPECT_FALSE(c->baseCommitted());
  c->refreshSchemaState(1000, 2);
  EXPECT_TRUE(c->baseCommitted());
  auto p = readBaseSchemaFile(fs, dir.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->fields.size(), fields.size());
  EXPECT_TRUE(p->changes.empty()) << "a write without a reason adds no change";
  ASSERT_TRUE(c->Close());
}

TEST(BaseSchemaLifecycle, HotFieldsFollowReadDemand) {
  auto c = testing::MemStore(false, false);
  wire::InternTable& t = c->intern();
  const std::uint32_t a = t.Intern("A"), b = t.Intern("B"), s = t.Intern("S"), r = t.Intern("R");
  const adSchema schema = layoutSchema({{a, kFieldInt, 4}, {b, kFieldInt, 4}, {s, kFieldString}, {r, kFieldReal, 8}});
  // Without demand: field order.
  EXPECT_EQ(chooseHotByDemand(*c, schema, 2), (std::vector<int>{0, 1}));
  c->demand().recordReads({"r", "r", "B"});
  // The positions are those after layoutSchema, which puts R ahead of the string S: A 0, B 1, R 2,
  // S 3. R was read twice and B once, so the result is 2, 1, in order of demand and not of
  // position. The lower-case r counts for R.
  EXPECT_EQ(chooseHotByDemand(*c, schema, 2), (std::vector<int>{2, 1}));
  EXPECT_EQ(chooseHotByDemand(*c, schema, 0), (std::vector<int>{}));
}

// Crash states of a base-schema change: a required attribute is added and
// the schema rebuilt (its commit, then the conversion of the sealed
// segments onto it). At every rename, unlink and directory sync the durable
// image of the store is taken, as a crash at that instant would leave it,
// and reopened: the committed schema is the old one or the new one, never a
// torn file, and every record reads back as it was.
// The installed schema by names, so that stores with other ids compare.
std::string Layout(const Collection& c) {
  auto st = c.schemaScanNow();
  if (st == nullptr || st->schema == nullptr) return "none";
  std::string out;
  for (const adField& f : st->schema->fields) {
    out += std::string(c.internTable().Name(f.id).first) + ":" + std::to_string(f.kind) + ":" +
           std::to_string(f.width) + (f.isUnsigned ? "u" : "") + ";";
  }
  return out;
}

TEST(BaseSchemaCrash, EveryCutOfAChangeLoadsTheOldOrTheNewSchema) {
  base::TempDir root;
  const std::string dir = root.Join("live");
  base::FaultFs fault(base::PosixFs());
  testing::imagingFs fs(fault);
  auto opened = Open(DirOptions(dir), fs);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Collection> c = std::move(*opened);
  for (int i = 0; i < kRecords; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(JobText(i))));
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  const std::string oldLayout = Layout(*c);
  const auto want = Read(*c, kRecords);
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kRecords));

  std::mutex mu;
  std::vector<testing::crashFiles> images;  // guarded by mu
  constexpr std::size_t kMaxImages = 400;
  // Set only once the old schema is committed and the expected records are read, so the images
  // cover the change alone. Past 400 images no more are kept, which bounds the memory and the
  // reopens below.
  fs.setHook([&] {
    std::lock_guard l(mu);
    if (images.size() < kMaxImages) images.push_back(testing::takeCrashFiles(fault));
  });
  ASSERT_TRUE(c->AddSchemaRequireAttrs({"Rare"}));
  ASSERT_TRUE(c->ReschemaScan(1000, 2));
  // Cleared before the close, so that closing adds no images, and before the loop below reads
  // images without the lock.
  fs.setHook(nullptr);
  const std::string newLayout = Layout(*c);
  // With equal layouts the old and new counts below would tell nothing apart.
  ASSERT_NE(oldLayout, newLayout);
  ASSERT_NE(newLayout.find("Rare:"), std::string::npos);
  ASSERT_TRUE(c->Close());
  c.reset();
  ASSERT_GT(images.size(), 2u);

  int sawOld = 0, sawNew = 0;
  for (std::size_t i = 0; i < images.size(); i++) {
    const std::string copy = root.Join("crash" + std::to_string(i));
    ASSERT_TRUE(testing::writeCrashImage(dir, copy, images[i]));
    auto r = Open(DirOptions(copy), base::PosixFs());
    ASSERT_TRUE(r) << "image " << i << ": " << r.error().message();
    std::unique_ptr<Collection> got = std::move(*r);
    // The file is checked on its own before adoption, because a missing one could be hidden by a
    // schema taken from the columnar segments.
    ASSERT_TRUE(readBaseSchemaFile(base::PosixFs(), copy)) << "image " << i << ": the file is torn or gone";
    got->adoptPersistedSchemaScan();
    EXPECT_TRUE(got->baseCommitted()) << "image " << i;
    const std::string layout = Layout(*got);
    if (layout == oldLayout) {
      sawOld++;
    } else if (layout == newLayout) {
      sawNew++;
    } else {
      ADD_FAILURE() << "image " << i << " loads " << layout;
    }
    EXPECT_EQ(Read(*got, kRecords), want) << "image " << i;
    ASSERT_TRUE(got->Close());
    got.reset();
    std::filesystem::remove_all(copy);
  }
  // Both counts must be positive: without an old one the images began after the commit, without a
  // new one they ended before it, and either way the switch itself went untested.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

}  // namespace
}  // namespace rovel::collections
