/*
 * Drives LogStore through its public calls against a real file in a temporary directory: state
 * across a reopen, truncation and overwriting, snapshots, injected write failures and callback
 * order. The last test feeds damaged byte strings straight to the record decoders. AppendSync
 * turns the queued Append into a blocking call, and Datas reduces a loaded state to its payloads
 * so that whole logs can be compared.
 */
#include "ha/consistent/node/log_store.h"

#include <gtest/gtest.h>

#include <future>

#include "base/temp_dir.h"

namespace consistent {
namespace {

// Borrows the string's storage. A temporary argument lasts just to the end of the full expression,
// which is enough for the decoder calls below.
std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Blocking until the callback has run keeps both the payloads in es and the captured promise alive
// for as long as the writer needs them.
base::Status AppendSync(LogStore& s, uint64_t first, const std::vector<std::pair<uint64_t, std::string>>& es) {
  std::vector<LogEntryView> v;
  for (const auto& [t, d] : es) v.push_back({t, 1, B(d)});
  std::promise<base::Status> done;
  s.Append(first, std::move(v), [&](base::Status st) { done.set_value(std::move(st)); });
  return done.get_future().get();
}

std::vector<std::string> Datas(const StoredState& st) {
  std::vector<std::string> out;
  for (const auto& e : st.Entries) out.push_back(e.Data);
  return out;
}

TEST(LogStore, TermVoteAndEntriesSurviveReopen) {
  base::TempDir dir;
  const std::string path = dir.path() + "/raft.db";
  {
    auto s = LogStore::Open(path);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(*(*s)->HasState());
    ASSERT_TRUE((*s)->SetTerm(3));
    ASSERT_TRUE((*s)->SetVote(42));
    ASSERT_TRUE(AppendSync(**s, 1, {{1, "a"}, {2, "b"}, {3, ""}}));
    ASSERT_TRUE((*s)->SetApplied(2));
  }
  auto s = LogStore::Open(path);
  ASSERT_TRUE(s);
  EXPECT_TRUE(*(*s)->HasState());
  auto st = (*s)->Load();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Term, 3u);
  EXPECT_EQ(st->Vote, 42u);
  EXPECT_EQ(st->Applied, 2u);
  EXPECT_EQ(st->StartIndex, 1u);
  // The empty third payload shows that a record of just the nine header bytes comes back as an
  // entry.
  EXPECT_EQ(Datas(*st), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(st->Entries[1].Term, 2u);
  // A new term clears the vote.
  ASSERT_TRUE((*s)->SetTerm(4));
  EXPECT_EQ((*s)->Load()->Vote, 0u);
}

TEST(LogStore, TruncateAndOverwrite) {
  base::TempDir dir;
  auto s = LogStore::Open(dir.path() + "/raft.db");
  ASSERT_TRUE(s);
  ASSERT_TRUE(AppendSync(**s, 1, {{1, "a"}, {1, "b"}, {1, "c"}, {1, "d"}}));
  std::promise<base::Status> t;
  (*s)->Truncate(3, [&](base::Status st) { t.set_value(st); });
  ASSERT_TRUE(t.get_future().get());
  EXPECT_EQ(Datas(*(*s)->Load()), (std::vector<std::string>{"a", "b"}));
  // An append at an index replaces what follows it.
  ASSERT_TRUE(AppendSync(**s, 4, {{2, "x"}}));
  // Indexes 1, 2 and 4 are stored at this point, so Load stops where it expects 3.
  auto gap = (*s)->Load();
  EXPECT_FALSE(gap) << "a gap in the log must be refused";
  // Appending at 2 first deletes the old entries 2 and 4, which closes the gap.
  ASSERT_TRUE(AppendSync(**s, 2, {{2, "y"}}));
  EXPECT_EQ(Datas(*(*s)->Load()), (std::vector<std::string>{"a", "y"}));
}

TEST(LogStore, SnapshotMetadataAndCompaction) {
  base::TempDir dir;
  const std::string path = dir.path() + "/raft.db";
  {
    auto s = LogStore::Open(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(AppendSync(**s, 1, {{1, "1"}, {1, "2"}, {1, "3"}, {1, "4"}, {1, "5"}}));
    // The snapshot covers entries up to 4 but keepFrom is 3, so just 1 and 2 are removed. Entries
    // 3 and 4 stay although the snapshot includes them, and the log starts at 3.
    SnapshotMeta m{4, 1, 1, "conf-bytes", "snap-1"};
    std::promise<base::Status> done;
    bool prepared = false;
    (*s)->PutSnapshot(m, 3, [&] { prepared = true; return base::Status{}; },
                      [&](base::Status st) { done.set_value(st); });
    ASSERT_TRUE(done.get_future().get());
    EXPECT_TRUE(prepared);
  }
  auto s = LogStore::Open(path);
  auto st = (*s)->Load();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Snapshot);
  EXPECT_EQ(st->Snapshot->Index, 4u);
  EXPECT_EQ(st->Snapshot->Conf, "conf-bytes");
  EXPECT_EQ(st->Snapshot->File, "snap-1");
  EXPECT_EQ(st->StartIndex, 3u);
  EXPECT_EQ(Datas(*st), (std::vector<std::string>{"3", "4", "5"}));
  // A snapshot that replaces the whole log.
  std::promise<base::Status> done;
  (*s)->PutSnapshot({9, 2, 9, "c", "snap-2"}, UINT64_MAX, nullptr, [&](base::Status x) { done.set_value(x); });
  ASSERT_TRUE(done.get_future().get());
  st = (*s)->Load();
  EXPECT_TRUE(st->Entries.empty());
  // Nothing is left in the log, so the start comes from the snapshot at 9.
  EXPECT_EQ(st->StartIndex, 10u);
}

TEST(LogStore, FailedWritesReportTheirError) {
  base::TempDir dir;
  auto s = LogStore::Open(dir.path() + "/raft.db");
  ASSERT_TRUE(s);
  (*s)->FailWritesForTest(true);
  EXPECT_FALSE(AppendSync(**s, 1, {{1, "a"}}));
  EXPECT_FALSE((*s)->SetTerm(1));
  (*s)->FailWritesForTest(false);
  // The failed batches wrote nothing, and the same store works again once the flag is cleared.
  EXPECT_TRUE(AppendSync(**s, 1, {{1, "a"}}));
}

TEST(LogStore, GroupCommitKeepsQueueOrder) {
  base::TempDir dir;
  auto s = LogStore::Open(dir.path() + "/raft.db");
  ASSERT_TRUE(s);
  std::vector<std::string> data;
  // Filled completely before the first append, because the queued views point into these strings
  // and a growing vector would move them.
  for (int i = 0; i < 200; ++i) data.push_back("e" + std::to_string(i));
  std::mutex m;
  std::vector<int> order;
  std::promise<void> all;
  for (int i = 0; i < 200; ++i)
    (*s)->Append(i + 1, {{1, 1, B(data[i])}}, [&, i](base::Status st) {
      EXPECT_TRUE(st);
      std::lock_guard lock(m);
      order.push_back(i);
      if (order.size() == 200) all.set_value();
    });
  all.get_future().wait();
  // The promise is set after the 200th push, so order is complete here and can be read without the
  // lock.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(Datas(*(*s)->Load()), data);
}

TEST(LogStoreRecords, RefuseDamagedRecords) {
  struct Case {
    const char* what;
    std::string rec;
  };
  // Lengths sit around the nine-byte header: eight zero bytes are a whole term without a type, and
  // a ninth byte supplies a type outside the accepted 1 to 3.
  const std::vector<Case> entries = {
      {"empty", ""}, {"short term", std::string(5, '\0')}, {"no type", std::string(8, '\0')},
      {"type 0", std::string(9, '\0')}, {"type 9", std::string(8, '\0') + "\x09"}};
  for (const auto& c : entries) EXPECT_FALSE(DecodeEntryRecord(B(c.rec))) << c.what;
  auto good = EncodeEntryRecord(7, 1, B(std::string("xyz")));
  auto e = DecodeEntryRecord(B(good));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Term, 7u);
  EXPECT_EQ(e->Data, "xyz");

  std::string meta = EncodeSnapshotMeta({1, 2, 3, "c", "snap-1"});
  ASSERT_TRUE(DecodeSnapshotMeta(B(meta)));
  // Cuts the 39-byte record at each length from 0 to 38, so each field is missing or truncated at
  // least once.
  for (size_t n = 0; n < meta.size(); ++n) EXPECT_FALSE(DecodeSnapshotMeta(B(meta.substr(0, n)))) << n;
  EXPECT_FALSE(DecodeSnapshotMeta(B(meta + "x")));
  EXPECT_FALSE(DecodeSnapshotMeta(B(EncodeSnapshotMeta({1, 2, 3, "c", "../x"}))));
  EXPECT_FALSE(DecodeSnapshotMeta(B(EncodeSnapshotMeta({1, 2, 3, "c", ""}))));
}

}  // namespace
}  // namespace consistent
