#include "rovel/db/replicate/replicate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::replicate {
namespace {

using collections::WatchEvent;
using collections::WatchKind;
using collections::WatchResetReason;

ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

std::shared_ptr<db::DB> mem() { return *db::DB::OpenConfig(db::TableConfig{}); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string text(const ast::RovelPtr& r) { return Rovel::FromAST(r)->String(); }

Change change(std::string_view kind, std::string_view key = "", ast::RovelPtr ad = nullptr,
              std::string_view cursor = "") {
  Change c;
  c.Kind = std::string(kind);
  c.Key = std::string(key);
  c.Ad = std::move(ad);
  c.Cursor = std::string(cursor);
  return c;
}

TEST(ChangeFromWatch, MapsEachKind) {
  struct Case {
    WatchKind kind;
    WatchResetReason reason;
    bool ok;
    std::string wantKind;
    std::string wantReason;
  };
  const Case cases[] = {
      {WatchKind::Upsert, WatchResetReason::None, true, "upsert", ""},
      {WatchKind::Delete, WatchResetReason::None, true, "delete", ""},
      {WatchKind::Reset, WatchResetReason::Epoch, true, "reset", "epoch"},
      {WatchKind::Reset, WatchResetReason::CursorInvalid, true, "reset", "cursor-invalid"},
      {WatchKind::Synced, WatchResetReason::None, true, "synced", ""},
      {WatchKind::Lagged, WatchResetReason::None, false, "", ""},
      {static_cast<WatchKind>(9), WatchResetReason::None, false, "", ""},
  };
  for (const auto& tc : cases) {
    WatchEvent e;
    e.Kind = tc.kind;
    e.Reason = tc.reason;
    e.Key = "k1";
    e.Ad = rec("[ v = 1 ]");
    e.Cursor = "cur";
    e.Stamp = 77;
    auto [c, ok] = ChangeFromWatch(e, "pool-a", 5);
    ASSERT_EQ(ok, tc.ok) << tc.wantKind;
    if (!ok) {
      EXPECT_TRUE(c.Kind.empty());
      EXPECT_TRUE(c.Key.empty());
      EXPECT_FALSE(c.Ad);
      continue;
    }
    EXPECT_EQ(c.Kind, tc.wantKind);
    EXPECT_EQ(c.Reason, tc.wantReason);
    EXPECT_EQ(c.Src, "pool-a");
    EXPECT_EQ(c.Ver, 5u);
    EXPECT_EQ(c.Key, "k1");
    EXPECT_EQ(c.Ad, e.Ad);  // shared, not copied
    EXPECT_EQ(c.Cursor, "cur");
    EXPECT_EQ(c.TS, 0);
    EXPECT_EQ(c.FromMillis, 0);
    EXPECT_EQ(c.ToMillis, 0);
  }
}

TEST(FileCursorStore, MissingFileThenSyncedCreatesIt) {
  base::TempDir root;
  const std::string path = root.Join("cursor");
  auto store = std::make_shared<FileCursorStore>(path);
  auto d = mem();
  auto sink = NewTableSink(d, "src1", store);
  ASSERT_TRUE(sink) << sink.error().message();
  EXPECT_EQ((*sink)->Cursor(), "");
  EXPECT_FALSE(std::filesystem::exists(path));

  auto empty = change("synced");
  ASSERT_TRUE((*sink)->Apply(empty));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ((*sink)->Cursor(), "");

  const std::string cur("\x01\x00\xffraw", 6);
  auto synced = change("synced", "", nullptr, cur);
  ASSERT_TRUE((*sink)->Apply(synced));
  EXPECT_EQ(slurp(path), cur);  // the bytes alone
  EXPECT_EQ((*sink)->Cursor(), cur);
  EXPECT_EQ(*store->Load(), cur);

  // A new sink starts from the committed cursor.
  auto again = NewTableSink(d, "src1", std::make_shared<FileCursorStore>(path));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Cursor(), cur);
}

TEST(FileCursorStore, FailedTemporaryWriteKeepsThePreviousCursor) {
  base::TempDir root;
  const std::string path = root.Join("cursor");
  base::FaultFs ffs(base::PosixFs());
  auto store = std::make_shared<FileCursorStore>(path, &ffs);
  ASSERT_TRUE(store->Save("first"));
  ffs.FailCalls(base::FaultFs::Op::kWrite, ENOSPC);
  auto sink = NewTableSink(mem(), "s", store);
  ASSERT_TRUE(sink);
  EXPECT_EQ((*sink)->Cursor(), "first");
  auto s = (*sink)->Commit("second");
  EXPECT_FALSE(s);
  EXPECT_EQ((*sink)->Cursor(), "first");
  ffs.Heal();
  EXPECT_EQ(*store->Load(), "first");
  EXPECT_EQ(slurp(path), "first");
}

TEST(FileCursorStore, UnreadableFileStopsTheSink) {
  base::TempDir root;
  const std::string path = root.Join("cursor");
  std::filesystem::create_directories(path);  // a directory cannot be read as a cursor
  auto sink = NewTableSink(mem(), "s", std::make_shared<FileCursorStore>(path));
  EXPECT_FALSE(sink);
}

TEST(MemCursorStore, ZeroValueIsEmptyAndKeepsCopies) {
  MemCursorStore m;
  EXPECT_EQ(*m.Load(), "");
  std::string c = "abc";
  ASSERT_TRUE(m.Save(c));
  c[0] = 'x';
  EXPECT_EQ(*m.Load(), "abc");
}

TEST(TableSink, UpsertsDeletesAndSrc) {
  auto d = mem();
  auto sink = *NewTableSink(d, "pool-a", std::make_shared<MemCursorStore>());

  auto up = change("upsert", "a", rec("[ v = 1 ]"));
  ASSERT_TRUE(sink->Apply(up));
  // The caller sees the record with Src added.
  EXPECT_EQ(text(up.Ad), "[Src = \"pool-a\"; v = 1]");
  EXPECT_EQ(text(*d->LookupRovel("a")), "[Src = \"pool-a\"; v = 1]");

  auto own = change("upsert", "b", rec("[ v = 2; SRC = \"elsewhere\" ]"));
  const auto before = own.Ad;
  ASSERT_TRUE(sink->Apply(own));
  EXPECT_EQ(own.Ad, before);
  EXPECT_EQ(Rovel::FromAST(*d->LookupRovel("b"))->EvaluateAttrString("src"), "elsewhere");
  EXPECT_EQ(Rovel::FromAST(*d->LookupRovel("b"))->Size(), 2u);

  auto noRecord = change("upsert", "c");
  ASSERT_TRUE(sink->Apply(noRecord));
  EXPECT_FALSE(d->LookupRovel("c"));

  auto del = change("delete", "a");
  ASSERT_TRUE(sink->Apply(del));
  EXPECT_FALSE(d->LookupRovel("a"));
  // A delete arriving again after a restart is applied again, harmlessly.
  ASSERT_TRUE(sink->Apply(del));

  for (std::string_view k : {"reset", "gap", "something-else"}) {
    auto c = change(k, "b", rec("[ v = 9 ]"), "cur");
    ASSERT_TRUE(sink->Apply(c)) << k;
  }
  EXPECT_EQ(d->Keys(), std::vector<std::string>{"b"});
  EXPECT_EQ(sink->Cursor(), "");
}

TEST(TableSink, CommitErrorIsReturnedAndCursorStays) {
  struct FailingStore final : CursorStore {
    base::Result<std::string> Load() override { return std::string("c0"); }
    base::Status Save(std::string_view) override {
      return std::unexpected(base::Error::New("store full"));
    }
  };
  auto sink = *NewTableSink(mem(), "s", std::make_shared<FailingStore>());
  auto c = change("synced", "", nullptr, "c1");
  auto s = sink->Apply(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "store full");
  EXPECT_EQ(sink->Cursor(), "c0");
}

TEST(TableSink, LoadErrorStopsConstruction) {
  struct Broken final : CursorStore {
    base::Result<std::string> Load() override {
      return std::unexpected(base::Error::New("cannot load"));
    }
    base::Status Save(std::string_view) override { return {}; }
  };
  auto sink = NewTableSink(mem(), "s", std::make_shared<Broken>());
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().message(), "cannot load");
  base::TempDir root;
  auto a = *db::openArchiveTable(root.Join("a"), std::nullopt, {});
  auto as = NewArchiveSink(a, "s", std::make_shared<Broken>());
  ASSERT_FALSE(as);
  EXPECT_EQ(as.error().message(), "cannot load");
  ASSERT_TRUE(a->Close());
}

TEST(ArchiveSink, AppendsKeepsAndReportsGaps) {
  base::TempDir root;
  auto a = *db::openArchiveTable(root.Join("a"), std::nullopt, {});
  auto sink = *NewArchiveSink(a, "pool-b", std::make_shared<MemCursorStore>());
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> gaps;

  auto gap = change("gap");
  gap.FromMillis = 10;
  gap.ToMillis = 20;
  ASSERT_TRUE(sink->Apply(gap));  // no listener yet: nothing
  sink->OnGap = [&](std::string_view src, std::int64_t from, std::int64_t to) {
    gaps.emplace_back(std::string(src), from, to);
  };
  ASSERT_TRUE(sink->Apply(gap));
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0], std::make_tuple(std::string("pool-b"), std::int64_t{10}, std::int64_t{20}));

  auto up = change("upsert", "k", rec("[ n = 1 ]"));
  ASSERT_TRUE(sink->Apply(up));
  EXPECT_EQ(text(up.Ad), "[n = 1; Src = \"pool-b\"]");
  auto up2 = change("upsert", "k", rec("[ n = 1; src = \"x\" ]"));
  ASSERT_TRUE(sink->Apply(up2));
  ASSERT_TRUE(sink->Apply(up2));  // an archive keeps duplicates
  for (std::string_view k : {"delete", "reset", "other"}) {
    auto c = change(k, "k", rec("[ n = 5 ]"));
    ASSERT_TRUE(sink->Apply(c)) << k;
  }
  auto none = change("upsert", "k");
  ASSERT_TRUE(sink->Apply(none));
  EXPECT_EQ(a->Count(), 3);
  EXPECT_EQ(a->CountConstraint("Src == \"pool-b\"").first, 1);

  auto synced = change("synced", "", nullptr, "c9");
  ASSERT_TRUE(sink->Apply(synced));
  EXPECT_EQ(sink->Cursor(), "c9");
  ASSERT_TRUE(a->Close());
}

// A sink following a table's watch through a restart from its committed
// cursor ends equal to the source: the changes after the commit arrive again.
TEST(TableSink, FollowsAWatchAcrossARestart) {
  auto src = mem();
  auto dst = mem();
  auto store = std::make_shared<MemCursorStore>();
  for (int i = 0; i < 20; i++)
    ASSERT_TRUE(src->Put("k" + std::to_string(i), rec("[ n = " + std::to_string(i) + " ]")));

  auto follow = [&](int liveChanges, const std::function<void()>& onSynced) {
    auto sink = *NewTableSink(dst, "s", store);
    auto w = src->Watch(nullptr, sink->Cursor());
    ASSERT_TRUE(w);
    int live = -1;
    std::uint64_t ver = 0;
    (*w)([&](const WatchEvent& e) {
      auto [c, ok] = ChangeFromWatch(e, "s", ++ver);
      if (!ok) return false;
      EXPECT_TRUE(sink->Apply(c));
      if (c.Kind == kSynced) {
        live = 0;
        onSynced();
        return liveChanges > 0;
      }
      if (live >= 0 && ++live >= liveChanges) return false;
      return true;
    });
  };
  follow(3, [&] {
    ASSERT_TRUE(src->Put("k1", rec("[ n = 100 ]")));
    ASSERT_TRUE(*src->Delete("k2"));
    ASSERT_TRUE(src->Put("k50", rec("[ n = 50 ]")));
    ASSERT_TRUE(*src->Delete("k3"));  // not applied before the "crash"
  });
  EXPECT_TRUE(dst->LookupRovel("k3"));
  follow(0, [] {});
  auto keys = [](db::DB& d) {
    auto k = d.Keys();
    std::sort(k.begin(), k.end());
    return k;
  };
  EXPECT_EQ(keys(*dst), keys(*src));
  for (const auto& k : src->Keys()) {
    auto want = Rovel::FromAST(*src->LookupRovel(k));
    auto got = Rovel::FromAST(*dst->LookupRovel(k));
    EXPECT_EQ(got->EvaluateAttrInt("n"), want->EvaluateAttrInt("n")) << k;
    EXPECT_EQ(got->EvaluateAttrString("src"), "s") << k;
  }
}

// A source whose restart draws a new epoch resends its whole state after a
// reset. The archive following it appends only what it does not already
// hold from that source: changed and new records, a key made again after a
// delete; records it appended earlier, unchanged since, are not repeated.
TEST(ArchiveSink, AResentStateAppendsOnlyWhatTheArchiveLacks) {
  base::TempDir root;
  auto a = *db::openArchiveTable(root.Join("a"), std::nullopt, {});
  auto store = std::make_shared<MemCursorStore>();
  auto sink = *NewArchiveSink(a, "s", store);
  std::vector<std::string> reasons;
  // One session over src's watch from the committed cursor, until "synced".
  auto follow = [&](db::DB& src) {
    sink->BeginSession();
    auto w = src.Watch(nullptr, sink->Cursor());
    ASSERT_TRUE(w);
    std::uint64_t ver = 0;
    (*w)([&](const WatchEvent& e) {
      auto [c, ok] = ChangeFromWatch(e, "s", ++ver);
      if (!ok) return false;
      if (c.Kind == kReset) reasons.push_back(c.Reason);
      EXPECT_TRUE(sink->Apply(c));
      return c.Kind != kSynced;
    });
    sink->EndSession();
  };
  auto count = [&](std::string_view constraint) { return a->CountConstraint(constraint).first; };

  auto first = mem();
  for (int i = 0; i < 5; i++) ASSERT_TRUE(first->Put("k" + std::to_string(i), rec("[ n = " + std::to_string(i) + " ]")));
  follow(*first);
  ASSERT_EQ(a->Count(), 5);
  ASSERT_FALSE(sink->Cursor().empty());

  // The source after its restart: the same records under a new epoch, one
  // changed, one new, and one deleted and made again alike.
  auto del = change("delete", "k4");
  ASSERT_TRUE(sink->Apply(del));
  auto again = mem();
  for (int i = 0; i < 5; i++) ASSERT_TRUE(again->Put("k" + std::to_string(i), rec("[ n = " + std::to_string(i) + " ]")));
  ASSERT_TRUE(again->Put("k1", rec("[ n = 100 ]")));
  ASSERT_TRUE(again->Put("k9", rec("[ n = 9 ]")));
  follow(*again);
  EXPECT_EQ(reasons, (std::vector<std::string>{"initial", "epoch"}));
  EXPECT_EQ(a->Count(), 8);
  EXPECT_EQ(count("n == 0"), 1);
  EXPECT_EQ(count("n == 1"), 1);
  EXPECT_EQ(count("n == 100"), 1);
  EXPECT_EQ(count("n == 4"), 2);
  EXPECT_EQ(count("n == 9"), 1);

  // Live changes after the replay are history and are always appended.
  follow(*again);
  EXPECT_EQ(a->Count(), 8);
  ASSERT_TRUE(again->Put("k0", rec("[ n = 0 ]")));
  follow(*again);
  EXPECT_EQ(count("n == 0"), 2);
  ASSERT_TRUE(a->Close());
}

// One session of sink over src's watch from its committed cursor, until
// "synced"; the reset reasons seen are added to reasons.
void followOnce(ArchiveSink& sink, db::DB& src, std::vector<std::string>* reasons = nullptr) {
  sink.BeginSession();
  auto w = src.Watch(nullptr, sink.Cursor());
  ASSERT_TRUE(w);
  std::uint64_t ver = 0;
  (*w)([&](const WatchEvent& e) {
    auto [c, ok] = ChangeFromWatch(e, "s", ++ver);
    if (!ok) return false;
    if (c.Kind == kReset && reasons) reasons->push_back(c.Reason);
    EXPECT_TRUE(sink.Apply(c));
    return c.Kind != kSynced;
  });
  sink.EndSession();
}

std::shared_ptr<db::DB> fiveRecords() {
  auto d = mem();
  for (int i = 0; i < 5; i++) EXPECT_TRUE(d->Put("k" + std::to_string(i), rec("[ n = " + std::to_string(i) + " ]")));
  return d;
}

// A restarted puller rebuilds its sink from the cursor and the digests kept
// beside it; the source, restarted too, resends its state under a new epoch,
// and only what changed since is appended.
TEST(ArchiveSink, ARebuiltSinkSkipsWhatItAppendedBeforeItsRestart) {
  base::TempDir root;
  struct Case {
    std::string name;
    std::function<std::shared_ptr<CursorStore>()> store;
  };
  const std::string path = root.Join("c.cursor");
  auto fileStore = [&] { return std::make_shared<FileCursorStore>(path); };
  auto memStore = std::make_shared<MemCursorStore>();
  for (const Case& tc : std::vector<Case>{{"file", fileStore}, {"memory", [&] { return memStore; }}}) {
    SCOPED_TRACE(tc.name);
    auto a = *db::openArchiveTable(root.Join("a-" + tc.name), std::nullopt, {});
    std::vector<std::string> reasons;
    auto first = fiveRecords();
    {
      auto sink = *NewArchiveSink(a, "s", tc.store());
      followOnce(*sink, *first, &reasons);
      ASSERT_TRUE(first->Delete("k4"));
      followOnce(*sink, *first, &reasons);  // a second flush: a batch of one erase
      EXPECT_EQ(sink->DigestRewrites(), 1u);
      EXPECT_EQ(sink->DigestAppends(), 1u);
    }
    ASSERT_EQ(a->Count(), 5);
    if (tc.name == "file") {
      EXPECT_TRUE(std::filesystem::exists(path + ".digests"));
    }

    auto again = fiveRecords();
    ASSERT_TRUE(again->Put("k1", rec("[ n = 100 ]")));
    ASSERT_TRUE(again->Put("k9", rec("[ n = 9 ]")));
    auto sink = *NewArchiveSink(a, "s", tc.store());
    followOnce(*sink, *again, &reasons);
    EXPECT_EQ(reasons, (std::vector<std::string>{"initial", "epoch"}));
    // k1 changed, k4 made again after its delete, k9 new: nothing else.
    EXPECT_EQ(a->Count(), 8);
    EXPECT_EQ(a->CountConstraint("n == 4").first, 2);
    EXPECT_EQ(a->CountConstraint("n == 0").first, 1);
    ASSERT_TRUE(a->Close());
  }
}

// A digest file that is missing, cut short, altered or not one at all is
// read as no digests: the resent state is appended whole (duplicates), never
// skipped on the word of a damaged file.
TEST(ArchiveSink, ADamagedDigestFileMeansNoDigests) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;  // none: remove the file
  };
  const std::vector<Case> cases = {
      {"missing", nullptr},
      {"empty", [](std::string& b) { b.clear(); }},
      {"truncated", [](std::string& b) { b.pop_back(); }},
      {"header only", [](std::string& b) { b.resize(kDigestHeaderBytes); }},
      {"flipped byte", [](std::string& b) { b[b.size() / 2] ^= 0x40; }},
      {"bad magic", [](std::string& b) { b[0] = 'X'; }},
      {"next version", [](std::string& b) { b[4] = 2; }},
      {"garbage tail", [](std::string& b) { b += "not a batch at all"; }},
      {"huge count", [](std::string& b) { b[kDigestHeaderBytes + 4] = '\xff'; b[kDigestHeaderBytes + 7] = '\x7f'; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::TempDir root;
    const std::string path = root.Join("c.cursor");
    auto a = *db::openArchiveTable(root.Join("a"), std::nullopt, {});
    auto first = fiveRecords();
    {
      auto sink = *NewArchiveSink(a, "s", std::make_shared<FileCursorStore>(path));
      followOnce(*sink, *first);
    }
    ASSERT_EQ(a->Count(), 5);
    if (tc.damage) {
      std::string b = slurp(path + ".digests");
      ASSERT_GT(b.size(), kDigestHeaderBytes);
      tc.damage(b);
      std::ofstream(path + ".digests", std::ios::binary | std::ios::trunc) << b;
    } else {
      std::filesystem::remove(path + ".digests");
    }
    auto sink = *NewArchiveSink(a, "s", std::make_shared<FileCursorStore>(path));
    auto again = fiveRecords();
    followOnce(*sink, *again);
    EXPECT_EQ(a->Count(), 10);
    // The next flush replaces the damaged file with a sound one.
    EXPECT_TRUE(DecodeDigests(slurp(path + ".digests")).has_value());
    ASSERT_TRUE(a->Close());
  }
}

// Without a committed cursor the archive may be a new one: kept digests of an
// older archive do not skip anything.
TEST(ArchiveSink, DigestsWithoutACursorAreIgnored) {
  base::TempDir root;
  auto store = std::make_shared<MemCursorStore>();
  auto a = *db::openArchiveTable(root.Join("a"), std::nullopt, {});
  followOnce(**NewArchiveSink(a, "s", store), *fiveRecords());
  ASSERT_TRUE(store->Save("x"));  // kept, yet no cursor of that archive
  auto fresh = *db::openArchiveTable(root.Join("b"), std::nullopt, {});
  auto empty = std::make_shared<MemCursorStore>();
  ASSERT_TRUE(empty->Digests()->Replace(*store->Digests()->Load()));
  followOnce(**NewArchiveSink(fresh, "s", empty), *fiveRecords());
  EXPECT_EQ(fresh->Count(), 5);
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(fresh->Close());
}

// Batches replay in order over the whole set: the last put or erase of a key
// wins, and the bound on memory holds while reading.
TEST(DigestFile, BatchesReplayInOrder) {
  DigestSet s;
  ASSERT_TRUE(s.Put("a", {1, 2, 3}));
  ASSERT_TRUE(s.Put("b", {4, 5, 6}));
  std::string f = EncodeDigests(s);
  std::vector<std::size_t> ends = {kDigestHeaderBytes, f.size()};
  ASSERT_TRUE(s.Put("a", {7, 8, 9}));
  ASSERT_TRUE(s.Erase("b"));
  ASSERT_TRUE(s.Put("", {0, 0, 0}));
  EncodeDigestBatch(f, s, {"a", "b", ""});
  ends.push_back(f.size());
  EncodeDigestBatch(f, s, {});
  auto got = DecodeDigests(f);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->byKey, s.byKey);
  EXPECT_EQ(got->bytes, s.bytes);
  EXPECT_TRUE(DecodeDigests("").has_value());
  // A file cut inside a batch is damaged; one cut between batches is an
  // older state, as after a crash before the batch was written.
  for (std::size_t cut = 1; cut < f.size(); cut++)
    EXPECT_EQ(DecodeDigests(f.substr(0, cut)).has_value(), std::count(ends.begin(), ends.end(), cut) > 0) << cut;
}

// What a sink did, in order: its syncs and the cursors it saved.
struct Journal {
  std::vector<std::string> steps;
  bool failSync = false;
  SyncFunc sync() {
    return [this]() -> base::Status {
      steps.emplace_back("sync");
      if (failSync) return std::unexpected(base::Error::New("disk gone"));
      return {};
    };
  }
};
struct JournalStore final : CursorStore {
  explicit JournalStore(Journal& j) : j(j) {}
  base::Result<std::string> Load() override { return std::string(); }
  base::Status Save(std::string_view cur) override {
    j.steps.push_back("save " + std::string(cur));
    return {};
  }
  Journal& j;
};

// Both sinks: the cursor of the last applied change is committed at each
// flush, "synced" change and session end, always after the sync of the
// writes before it; a failed sync commits nothing for the rest of the session.
TEST(DurableCursor, SinksSyncBeforeTheyCommitTheAppliedCursor) {
  base::TempDir root;
  auto arch = *db::openArchiveTable(root.Join("a"), std::nullopt, {});
  struct Made {
    std::string name;
    std::function<std::unique_ptr<Sink>(Journal&)> make;
  };
  const Made kinds[] = {
      {"table", [](Journal& j) { return *NewTableSink(mem(), "s", std::make_shared<JournalStore>(j), j.sync()); }},
      {"archive",
       [&](Journal& j) -> std::unique_ptr<Sink> {
         return *NewArchiveSink(arch, "s", std::make_shared<JournalStore>(j), j.sync());
       }},
  };
  using Steps = std::vector<std::string>;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    Journal j;
    auto sink = k.make(j);
    auto* flusher = dynamic_cast<Flusher*>(sink.get());
    auto* aware = dynamic_cast<SessionAware*>(sink.get());
    ASSERT_NE(flusher, nullptr);
    ASSERT_NE(aware, nullptr);
    aware->BeginSession();
    auto u1 = change("upsert", "a", rec("[ v = 1 ]"), "c1");
    auto noPoint = change("upsert", "b", rec("[ v = 2 ]"), "");  // no resume point: keeps c1
    auto u2 = change("upsert", "c", rec("[ v = 3 ]"), "c2");
    auto u3 = change("upsert", "d", rec("[ v = 4 ]"), "");
    ASSERT_TRUE(sink->Apply(u1));
    ASSERT_TRUE(sink->Apply(u2));
    ASSERT_TRUE(sink->Apply(noPoint));
    EXPECT_EQ(j.steps, Steps{});  // nothing committed before a flush
    EXPECT_EQ(sink->Cursor(), "");
    ASSERT_TRUE(flusher->Flush());
    EXPECT_EQ(j.steps, (Steps{"sync", "save c2"}));
    EXPECT_EQ(sink->Cursor(), "c2");
    ASSERT_TRUE(flusher->Flush());  // nothing new: nothing done
    EXPECT_EQ(j.steps.size(), 2u);

    auto synced = change("synced", "", nullptr, "c3");
    ASSERT_TRUE(sink->Apply(synced));
    EXPECT_EQ(j.steps, (Steps{"sync", "save c2", "sync", "save c3"}));
    ASSERT_TRUE(sink->Apply(u3));
    aware->EndSession();  // writes without a resume point are synced all the same
    EXPECT_EQ(j.steps.back(), "sync");
    EXPECT_EQ(sink->Cursor(), "c3");

    // A failed sync: no commit, and none later in the session.
    aware->BeginSession();
    j.steps.clear();
    j.failSync = true;
    auto u4 = change("upsert", "e", rec("[ v = 5 ]"), "c4");
    ASSERT_TRUE(sink->Apply(u4));
    EXPECT_FALSE(flusher->Flush());
    j.failSync = false;
    EXPECT_FALSE(flusher->Flush());
    aware->EndSession();
    EXPECT_EQ(j.steps, Steps{"sync"});
    EXPECT_EQ(sink->Cursor(), "c3");
    // The next session starts clean.
    aware->BeginSession();
    ASSERT_TRUE(sink->Apply(u4));
    ASSERT_TRUE(flusher->Flush());
    EXPECT_EQ(sink->Cursor(), "c4");
  }
  ASSERT_TRUE(arch->Close());
}

// A copy that flushes during live changes and then stops without a session
// end (a crash) resumes after its last flush: what it applies again is only
// what followed that flush.
TEST(DurableCursor, ARestartResumesAfterTheLastFlush) {
  base::TempDir root;
  auto src = mem();
  auto dst = mem();
  const std::string path = root.Join("copy.cursor");
  for (int i = 0; i < 5; i++) ASSERT_TRUE(src->Put("k" + std::to_string(i), rec("[ n = " + std::to_string(i) + " ]")));

  std::vector<std::string> applied;  // keys of the upserts applied, in order
  auto follow = [&](const std::function<bool(Sink&, const Change&, int live)>& after) {
    auto sink = *NewTableSink(dst, "s", std::make_shared<FileCursorStore>(path));
    dynamic_cast<SessionAware&>(*sink).BeginSession();
    auto w = src->Watch(nullptr, sink->Cursor());
    ASSERT_TRUE(w);
    int live = -1;
    std::uint64_t ver = 0;
    (*w)([&](const WatchEvent& e) {
      auto [c, ok] = ChangeFromWatch(e, "s", ++ver);
      if (!ok) return false;
      EXPECT_TRUE(sink->Apply(c));
      if (c.Kind == kUpsert) applied.push_back(c.Key);
      if (c.Kind == kSynced) live = 0;
      else if (live >= 0) ++live;
      return after(*sink, c, live);
    });
  };
  follow([&](Sink& sink, const Change& c, int live) {
    if (c.Kind == kSynced) {
      for (int i = 10; i < 14; i++) EXPECT_TRUE(src->Put("k" + std::to_string(i), rec("[ n = 1 ]")));
      return true;
    }
    if (live == 2) {
      EXPECT_TRUE(dynamic_cast<Flusher&>(sink).Flush());
    }
    return live < 3;  // k12 applied after the flush, then the "crash"
  });
  ASSERT_EQ(applied.size(), 8u);
  applied.clear();
  follow([&](Sink&, const Change& c, int) { return c.Kind != kSynced; });
  // Only k12 and k13 come again (in the catch-up's order); no snapshot
  // replays the rest.
  std::sort(applied.begin(), applied.end());
  EXPECT_EQ(applied, (std::vector<std::string>{"k12", "k13"}));
  EXPECT_EQ(dst->Keys().size(), src->Keys().size());
}

}  // namespace
}  // namespace rovel::replicate
