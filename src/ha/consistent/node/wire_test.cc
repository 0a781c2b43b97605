/*
 * Passes engine messages through Encode, Decode and ToRaft and compares the fields that come back.
 * Samples supplies one message of each of six types for the round trip, and B presents encoded
 * strings as the bytes Decode takes. The other tests patch single fields of a valid body, push
 * sizes past the limits, and follow the previous index and term across the parts of a split
 * append. Several expected values rest on the exact byte layout, so a layout change means working
 * out the offsets and the split limit again.
 */
#include "ha/consistent/node/wire.h"

#include <gtest/gtest.h>

#include "ha/consistent/node/raft_c.h"

#include <cstring>

namespace consistent::wire {
namespace {

// The view does not own the bytes, so s must outlive it. A temporary passed here lasts to the end
// of the full expression, which is long enough for Decode because Message holds its own strings.
std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The append and snapshot messages borrow the two arrays, so each array needs at least two
// elements and must outlive the returned messages. Clearing m between types keeps one type's
// values out of the next.
std::vector<raft_message> Samples(raft_entry* entries, raft_server* servers) {
  std::vector<raft_message> out;
  raft_message m{};
  m.type = RAFT_IO_REQUEST_VOTE;
  // The numbers within a message differ from one another, so fields swapped in the encoding show
  // up wherever they are compared.
  m.request_vote = {5, 9, 100, 4, true, true};
  out.push_back(m);
  m = {};
  m.type = RAFT_IO_REQUEST_VOTE_RESULT;
  m.request_vote_result = {5, true, raft_tribool_false};
  out.push_back(m);
  m = {};
  m.type = RAFT_IO_APPEND_ENTRIES;
  m.append_entries = {6, 10, 5, 8, entries, 2};
  out.push_back(m);
  m = {};
  m.type = RAFT_IO_APPEND_ENTRIES_RESULT;
  m.append_entries_result = {6, 11, 12};
  out.push_back(m);
  m = {};
  m.type = RAFT_IO_INSTALL_SNAPSHOT;
  m.install_snapshot.term = 7;
  m.install_snapshot.last_index = 300;
  m.install_snapshot.last_term = 6;
  m.install_snapshot.conf = {servers, 2};
  m.install_snapshot.conf_index = 250;
  out.push_back(m);
  m = {};
  m.type = RAFT_IO_TIMEOUT_NOW;
  m.timeout_now = {8, 301, 7};
  out.push_back(m);
  return out;
}

TEST(Wire, EveryMessageTypeRoundTrips) {
  std::string p1 = "payload one", p2;
  // The second entry has an empty payload and a different type, which covers a zero length and the
  // type byte.
  raft_entry entries[2] = {{3, RAFT_COMMAND, {p1.data(), p1.size()}, nullptr},
                           {4, RAFT_CHANGE, {p2.data(), 0}, nullptr}};
  // Both addresses contain a newline; it survives because strings are delimited by their length,
  // not by a separator.
  char a1[] = "node1\nsubmit01.example.org:9618", a2[] = "node2\nsubmit02.example.org:9618";
  raft_server servers[2] = {{11, a1, RAFT_VOTER}, {12, a2, RAFT_SPARE}};
  for (const auto& m : Samples(entries, servers)) {
    // The data size is passed for each type, but only the snapshot case below checks it, as
    // DataSize.
    auto body = Encode(m, 77, "node7\nsubmit07.example.org:9618", 12345);
    ASSERT_TRUE(body) << m.type;
    auto d = Decode(B(*body));
    ASSERT_TRUE(d) << m.type << ": " << d.error().message();
    EXPECT_EQ(d->Type, m.type);
    EXPECT_EQ(d->ServerID, 77u);
    EXPECT_EQ(d->ServerAddress, "node7\nsubmit07.example.org:9618");
    raft_message back;
    // back may start uninitialized because ToRaft zeroes it first. Its sender address points into
    // *d, which lives until the end of the iteration.
    ASSERT_TRUE(ToRaft(*d, "desc", &back));
    switch (m.type) {
      case RAFT_IO_REQUEST_VOTE:
        EXPECT_EQ(back.request_vote.term, 5u);
        EXPECT_EQ(back.request_vote.candidate_id, 9u);
        EXPECT_EQ(back.request_vote.last_log_index, 100u);
        EXPECT_EQ(back.request_vote.last_log_term, 4u);
        EXPECT_TRUE(back.request_vote.disrupt_leader);
        EXPECT_TRUE(back.request_vote.pre_vote);
        break;
      case RAFT_IO_REQUEST_VOTE_RESULT:
        EXPECT_EQ(back.request_vote_result.term, 5u);
        EXPECT_TRUE(back.request_vote_result.vote_granted);
        EXPECT_EQ(back.request_vote_result.pre_vote, raft_tribool_false);
        break;
      case RAFT_IO_APPEND_ENTRIES:
        ASSERT_EQ(back.append_entries.n_entries, 2u);
        EXPECT_EQ(back.append_entries.prev_log_index, 10u);
        EXPECT_EQ(back.append_entries.leader_commit, 8u);
        EXPECT_EQ(std::string(static_cast<char*>(back.append_entries.entries[0].buf.base),
                              back.append_entries.entries[0].buf.len),
                  p1);
        EXPECT_EQ(back.append_entries.entries[1].type, RAFT_CHANGE);
        EXPECT_EQ(back.append_entries.entries[1].buf.len, 0u);
        break;
      case RAFT_IO_APPEND_ENTRIES_RESULT:
        EXPECT_EQ(back.append_entries_result.rejected, 11u);
        EXPECT_EQ(back.append_entries_result.last_log_index, 12u);
        break;
      case RAFT_IO_INSTALL_SNAPSHOT:
        EXPECT_EQ(d->DataSize, 12345u);
        EXPECT_EQ(back.install_snapshot.last_index, 300u);
        EXPECT_EQ(back.install_snapshot.conf_index, 250u);
        ASSERT_EQ(back.install_snapshot.conf.n, 2u);
        EXPECT_STREQ(back.install_snapshot.conf.servers[1].address, a2);
        EXPECT_EQ(back.install_snapshot.conf.servers[1].role, RAFT_SPARE);
        EXPECT_EQ(std::string(static_cast<char*>(back.install_snapshot.data.base), back.install_snapshot.data.len),
                  "desc");
        break;
      case RAFT_IO_TIMEOUT_NOW:
        EXPECT_EQ(back.timeout_now.last_log_index, 301u);
        break;
    }
    // No engine takes the message over here, so the test has to release the allocated entries,
    // configuration and data itself.
    FreeRaft(&back);

    // Every cut of a body, and a body with a byte too many, is refused.
    for (size_t n = 0; n < body->size(); ++n) EXPECT_FALSE(Decode(B(body->substr(0, n)))) << m.type << " at " << n;
    // Snapshot bytes are not part of the body, so even a body that announces 12345 of them ends at
    // its last field.
    EXPECT_FALSE(Decode(B(*body + "x"))) << m.type;
  }
}

TEST(Wire, RefusesLiesAndOversizedInput) {
  std::string p(10, 'p');
  raft_entry e[1] = {{1, RAFT_COMMAND, {p.data(), p.size()}, nullptr}};
  raft_message m{};
  m.type = RAFT_IO_APPEND_ENTRIES;
  m.append_entries = {1, 0, 0, 0, e, 1};
  // With the one-byte sender address, the count fills bytes 45..48, the entry's term 49..56, its
  // type 57, its length 58..61 and its payload 62..71, 72 bytes in all.
  auto body = Encode(m, 1, "a", 0);
  ASSERT_TRUE(body);
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
  };
  // Offsets: version 0, type 1, id 2..9, address length 10..11, address 12,
  // then term, prev index, prev term, commit (8 each), count at 45.
  const std::vector<Case> cases = {
      {"version", 0, "\x02"},
      {"type", 1, "\x09"},
      {"address length", 10, "\xff\xff"},
      {"entry count", 45, "\xff\xff\xff\x0f"},
      {"entry type", 57, "\x07"},
      {"entry length", 58, "\xff\xff\xff\x00"},
  };
  for (const auto& c : cases) {
    std::string bad = *body;
    // The replacement keeps the body's size, so later offsets stay put. A string built from a
    // literal stops at a zero byte, so the entry length case overwrites three bytes; the fourth is
    // already zero because the length was 10. The result is 0x00ffffff, or 16777215, against 10
    // bytes that remain.
    bad.replace(c.offset, c.bytes.size(), c.bytes);
    EXPECT_FALSE(Decode(B(bad))) << c.what;
  }
  // Prefix returns a plain string and has no way to refuse, so the limit must be enforced by
  // DecodePrefix.
  std::string big = Prefix(kMaxMessage + 1);
  EXPECT_FALSE(DecodePrefix(std::span<const std::byte, 4>(reinterpret_cast<const std::byte*>(big.data()), 4)));
  std::string ok = Prefix(100);
  auto n = DecodePrefix(std::span<const std::byte, 4>(reinterpret_cast<const std::byte*>(ok.data()), 4));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  // The payload alone equals the limit, so the 62 bytes in front of it push the body over.
  std::string large(kMaxMessage, 'x');
  raft_entry le[1] = {{1, RAFT_COMMAND, {large.data(), large.size()}, nullptr}};
  m.append_entries = {1, 0, 0, 0, le, 1};
  EXPECT_FALSE(Encode(m, 1, "a", 0)) << "a body beyond the limit is refused by the writer";
}

TEST(Wire, LargeAppendsAreSplitIntoChainedParts) {
  std::vector<std::string> payloads = {std::string(600, 'a'), std::string(300, 'b'), std::string(300, 'c'),
                                       std::string(10, 'd')};
  std::vector<raft_entry> es;
  // Terms run from 10 to 13, one per entry, so a part that names the wrong previous entry is also
  // caught by its term.
  for (size_t i = 0; i < payloads.size(); ++i)
    es.push_back({10 + i, RAFT_COMMAND, {payloads[i].data(), payloads[i].size()}, nullptr});
  raft_message m{};
  m.type = RAFT_IO_APPEND_ENTRIES;
  m.append_entries = {20, 100, 9, 103, es.data(), static_cast<unsigned>(es.size())};
  // An append costs 49 bytes before its entries here, and each entry 13 plus its payload. The
  // first part takes 49 + 613 = 662, and adding b would make 975. The second takes 49 + 313 + 313
  // + 23 = 698, just within 700.
  auto parts = EncodeParts(m, 1, "a", 0, 700);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);  // [a] and [b, c, d]
  // The first part keeps the message's own previous entry. After [a] the next part must name index
  // 101 and term 10, since a follower rejects an append whose previous entry does not match its
  // log.
  uint64_t prev = 100, prevTerm = 9;
  std::string all;
  for (const auto& body : *parts) {
    EXPECT_LE(body.size(), 700u);
    auto d = Decode(B(body));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->PrevLogIndex, prev);
    EXPECT_EQ(d->PrevLogTerm, prevTerm);
    EXPECT_EQ(d->LeaderCommit, 103u);
    for (const auto& e : d->Entries) all += e.Data;
    prev += d->Entries.size();
    prevTerm = d->Entries.back().Term;
  }
  EXPECT_EQ(all, payloads[0] + payloads[1] + payloads[2] + payloads[3]);
  // A heartbeat stays one message; one entry beyond the limit is refused.
  m.append_entries.n_entries = 0;
  m.append_entries.entries = nullptr;
  auto hb = EncodeParts(m, 1, "a", 0, 700);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->size(), 1u);
  m.append_entries = {20, 100, 9, 103, es.data(), 1};
  // The first entry alone needs a body of 662 bytes, and an entry is not divided between parts.
  EXPECT_FALSE(EncodeParts(m, 1, "a", 0, 500));
}

}  // namespace
}  // namespace consistent::wire
