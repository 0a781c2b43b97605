/*
 * Checks snapshots from both sides: the bytes a table writes are taken apart by hand with a small
 * cursor, and streams, whole or damaged, are fed back through a restore. Most tests fill a table,
 * capture its stream as a string, restore that into a second table and compare the two as maps
 * from key to canonical text. Errors are compared as exact message text, so rewording a message in
 * the reader breaks these tests. Tables live in shared pointers local to a test, and no state
 * passes from one test to the next.
 */
#include "rovel/db/snapshot.h"

#include <zstd.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/crypt/key_rows_json.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::db {
namespace {

// Dereferences the parse result unchecked, so pass it literals known to parse; tests that build
// text in loops call the parser themselves and assert on the result.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// The key material depends on the id alone: two calls with "pool-a" give keys that open each
// other's snapshots, while "pool-b" cannot open what "pool-a" sealed.
std::shared_ptr<const std::vector<crypt::KEK>> pool(std::string_view id) {
  auto v = std::make_shared<std::vector<crypt::KEK>>();
  v->push_back({std::string(id), crypt::Secret("material-of-" + std::string(id))});
  return v;
}

// Without keys the table is a plain one, whose snapshots carry flag byte 0 and no encryption
// header.
std::shared_ptr<DB> open(std::shared_ptr<const std::vector<crypt::KEK>> keys = nullptr) {
  TableConfig c;
  c.PoolKeys = std::move(keys);
  auto db = DB::OpenConfig(std::move(c));
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return *db;
}

// The keys are prefix0 to prefix(n-1), so filling twice with one prefix overwrites, and a
// different prefix adds keys. A failed ASSERT here leaves this function but not the calling test.
void fill(DB& db, int n, std::string_view prefix = "k") {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(db.Put(std::string(prefix) + std::to_string(i),
                       rec("[ n = " + std::to_string(i) + "; s = \"v" + std::to_string(i) + "\" ]")));
  }
}

// Turns a table into something that compares with ==: the map removes the store's iteration order,
// and the version-1 text puts attributes in canonical order and keeps private ones, so a lost
// private attribute shows up as a difference.
std::map<std::string, std::string> content(DB& db) {
  std::map<std::string, std::string> m;
  db.store().ForEachAd([&](std::string k, ast::RovelPtr ad) {
    m[k] = v1Text(ad);
    return true;
  });
  return m;
}

std::string snap(DB& db) {
  std::ostringstream out;
  auto st = db.Snapshot(out);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out.str();
}

// With the default empty keys, the restore has nothing but the target table's own pool keys to
// open an encrypted stream.
base::Status restore(DB& db, std::string bytes, const SnapshotKeys& keys = {}) {
  std::istringstream in(std::move(bytes));
  return db.RestoreWith(in, keys);
}

// Folds success and failure into one string, so that a single EXPECT_EQ checks the outcome and
// prints the real message on a mismatch. It also takes a base::Status.
template <typename T>
std::string errText(const base::Result<T>& st) {
  return st ? std::string("ok") : st.error().message();
}

// A stream cursor for the checks below.
struct Cur {
  // A view, as are the chunks cut from it: the string behind it must outlive the cursor and stay
  // unmodified.
  std::string_view b;
  std::size_t p = 0;
  // Seven bits a byte, lowest first, with the top bit set while more follow. A count of 256 is the
  // bytes 80 02: the first adds 0 and goes on, the second adds 2 << 7. Running off the end throws,
  // through at().
  std::uint64_t uvarint() {
    std::uint64_t v = 0;
    for (int s = 0;; s += 7) {
      auto c = static_cast<unsigned char>(b.at(p++));
      v |= std::uint64_t(c & 0x7f) << s;
      if (c < 0x80) return v;
    }
  }
  std::string_view chunk() {
    // Must come before the substr, because reading the length moves p to the first byte of the
    // content.
    auto n = uvarint();
    auto r = b.substr(p, n);
    // substr clamps a length that runs past the end but p does not, so comparing p with the size
    // afterwards also catches an overlong chunk.
    p += n;
    return r;
  }
};

// Sizes the output from the content size in the zstd header, which one-shot compression records; a
// frame without it would yield a huge sentinel instead of a size.
std::string unzstd(std::string_view z) {
  std::string out(ZSTD_getFrameContentSize(z.data(), z.size()), '\0');
  EXPECT_FALSE(ZSTD_isError(ZSTD_decompress(out.data(), out.size(), z.data(), z.size())));
  return out;
}

TEST(Snapshot, EmptyTableIsTenBytesAndRestoreEmpties) {
  auto db = open();
  // Eight bytes of magic, flag 0 and the end mark 0. The explicit length is needed because the
  // literal contains zero bytes.
  EXPECT_EQ(snap(*db), std::string("ZUVASNP2\0\0", 10));
  auto full = open();
  fill(*full, 5);
  EXPECT_EQ(errText(restore(*full, snap(*db))), "ok");
  EXPECT_TRUE(content(*full).empty());
}

// 257 records is the smallest table that needs a second frame: one full frame of 256 and one of a
// single record.
TEST(Snapshot, FramesOf256AndRemainderRoundTrip) {
  auto db = open();
  fill(*db, 257);
  std::string s = snap(*db);
  Cur c{s};
  c.p = 8;
  EXPECT_EQ(s[c.p++], 0);
  EXPECT_EQ(c.uvarint(), 256u);
  std::string first = unzstd(c.chunk());
  EXPECT_EQ(c.uvarint(), 1u);
  std::string second = unzstd(c.chunk());
  // A zero where a frame count would stand is the end mark, and nothing may follow it.
  EXPECT_EQ(c.uvarint(), 0u);
  EXPECT_EQ(c.p, s.size());
  // Entries: key chunk, binary body chunk.
  Cur e{second};
  std::string key(e.chunk());
  auto ad = wire::DecodeInline(e.chunk());
  ASSERT_TRUE(ad.has_value());
  EXPECT_EQ(e.p, second.size());
  EXPECT_EQ(v1Text(*ad), content(*db)[key]);

  auto dst = open();
  // These keys are absent from the snapshot, so equal content afterwards shows that a restore
  // replaces the table and does not merge into it.
  fill(*dst, 3, "other");
  ASSERT_EQ(errText(restore(*dst, s)), "ok");
  EXPECT_EQ(content(*dst), content(*db));
}

TEST(Snapshot, VersionOneBodiesAreOldText) {
  auto db = open();
  ASSERT_TRUE(db->Put("a", rec("[ x = 1; Name = \"bob\" ]")));
  EXPECT_EQ(errText(db->SetSnapshotWriteVersion(1)), "ok");
  std::string s = snap(*db);
  EXPECT_EQ(s.substr(0, 8), "ZUVASNP1");
  Cur c{s};
  // Skips the eight bytes of magic and the flag byte.
  c.p = 9;
  EXPECT_EQ(c.uvarint(), 1u);
  std::string frame = unzstd(c.chunk());
  Cur e{frame};
  EXPECT_EQ(e.chunk(), "a");
  // Name comes before x although the record was written the other way round: the body is in
  // canonical order, with no newline at the end.
  EXPECT_EQ(e.chunk(), "Name = \"bob\"\nx = 1");
  auto dst = open();
  ASSERT_EQ(errText(restore(*dst, s)), "ok");
  EXPECT_EQ(content(*dst), content(*db));
}

TEST(Snapshot, WriteVersionChecks) {
  auto db = open();
  EXPECT_EQ(errText(db->SetSnapshotWriteVersion(3)),
            "db: snapshot format 3 is not one this build writes (1 or 2)");
  // Zero is accepted and leaves the table writing version 2.
  EXPECT_EQ(errText(db->SetSnapshotWriteVersion(0)), "ok");
  EXPECT_EQ(snap(*db).substr(0, 8), "ZUVASNP2");
}

TEST(Snapshot, EncryptedHeaderHoldsRowsNonceAndSealedKey) {
  auto keys = pool("pool-a");
  auto db = open(keys);
  fill(*db, 2);
  std::ostringstream out;
  auto key = db->SnapshotWithKey(out);
  ASSERT_TRUE(key.has_value());
  // The result wraps an optional key, so success of the call and presence of a key are checked
  // separately, and the key itself is **key.
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->size(), 32u);
  std::string s = out.str();
  Cur c{s};
  c.p = 8;
  EXPECT_EQ(s[c.p++], 1);
  auto rows = crypt::ParseMasterKeyRowsJSON(c.chunk());
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, db->crypto().rows);
  std::string nonce(c.chunk());
  std::string sealed(c.chunk());
  EXPECT_EQ(nonce.size(), 12u);
  // The 32-byte snapshot key plus the 16-byte GCM tag.
  EXPECT_EQ(sealed.size(), 48u);
  auto opened = crypt::Open(*db->BackupKey(), nonce, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, **key);
  EXPECT_EQ(c.uvarint(), 2u);
  std::string_view frame = c.chunk();
  // The nonce length byte; the nonce then fills bytes 1 to 12, and ciphertext with its tag starts
  // at 13.
  EXPECT_EQ(frame[0], 12);
  auto z = crypt::Open(**key, frame.substr(1, 12), frame.substr(13));
  ASSERT_TRUE(z.has_value());
  EXPECT_FALSE(unzstd(*z).empty());
  EXPECT_EQ(c.uvarint(), 0u);

  // A second snapshot draws its own key and nonces.
  std::ostringstream out2;
  auto key2 = db->SnapshotWithKey(out2);
  ASSERT_TRUE(key2.has_value());
  EXPECT_NE(**key2, **key);
  std::string s2 = out2.str();
  // The last 40 bytes are the end mark, the 16-byte tag and 23 bytes of ciphertext. The records
  // are the same both times, so a difference here comes from the new key and nonce.
  EXPECT_NE(s2.substr(s2.size() - 40), s.substr(s.size() - 40));
}

TEST(Snapshot, EncryptedRestoresFromEveryKind) {
  auto keys = pool("pool-a");
  auto src = open(keys);
  fill(*src, 3);
  std::ostringstream out;
  auto key = src->SnapshotWithKey(out);
  ASSERT_TRUE(key.has_value());
  const std::string s = out.str();
  auto want = content(*src);

  struct Case {
    const char* name;
    SnapshotKeys keys;
    std::shared_ptr<const std::vector<crypt::KEK>> tablePool;
  };
  SnapshotKeys bySnap, byBackup, byMaster, byPool;
  bySnap.SnapshotKey = **key;
  byBackup.BackupKey = *src->BackupKey();
  // The master key of the source: opened from its rows with the pool key.
  auto master = crypt::OpenMaster(src->crypto().rows, *keys);
  ASSERT_TRUE(master.has_value());
  byMaster.MasterKey = std::string(master->view());
  byPool.PoolKeys = std::vector<crypt::KEK>();
  byPool.PoolKeys->push_back({"pool-a", crypt::Secret("material-of-pool-a")});
  std::vector<Case> cases;
  cases.push_back({"snapshot key", std::move(bySnap), nullptr});
  cases.push_back({"backup key", std::move(byBackup), nullptr});
  cases.push_back({"master key", std::move(byMaster), nullptr});
  cases.push_back({"given pool keys", std::move(byPool), nullptr});
  // No key is passed in, so the restore has to fall back on the pool of the target table. The
  // targets of the other cases have no pool, so those succeed through the given key alone.
  cases.push_back({"table's own pool keys", SnapshotKeys{}, keys});
  for (const Case& c : cases) {
    auto dst = open(c.tablePool);
    EXPECT_EQ(errText(restore(*dst, s, c.keys)), "ok") << c.name;
    EXPECT_EQ(content(*dst), want) << c.name;
  }
  auto plain = open();
  fill(*plain, 2);
  auto before = content(*plain);
  EXPECT_EQ(errText(restore(*plain, s)),
            "db: snapshot is encrypted but no key was provided and this database has none");
  EXPECT_EQ(content(*plain), before);
  auto other = open(pool("pool-b"));
  EXPECT_EQ(errText(restore(*other, s)),
            "db: cannot open snapshot: crypt: no available pool key can decrypt the database");
  SnapshotKeys wrong;
  // The right length for AES-256, so the failure comes from authentication and not from a length
  // check.
  wrong.BackupKey = std::string(32, 'x');
  EXPECT_EQ(errText(restore(*plain, s, wrong)),
            "db: unwrapping snapshot key: cipher: message authentication failed");
}

TEST(Snapshot, MalformedEncryptedFrame) {
  auto keys = pool("pool-a");
  auto src = open(keys);
  fill(*src, 1);
  std::ostringstream out;
  auto key = src->SnapshotWithKey(out);
  ASSERT_TRUE(key.has_value());
  std::string s = out.str();
  Cur c{s};
  c.p = 9;
  c.chunk();
  c.chunk();
  c.chunk();
  // Everything up to the first frame: after the flag, the three skipped chunks are the master-key
  // rows, the nonce and the sealed key.
  std::string head = s.substr(0, c.p);
  SnapshotKeys k;
  k.SnapshotKey = **key;
  auto dst = open();
  // Count 1, a chunk of 3 bytes whose first byte claims a 12-byte nonce.
  EXPECT_EQ(errText(restore(*dst, head + std::string("\x01\x03\x0c\x00\x00\x00", 6), k)),
            "db: malformed encrypted frame");
  // A frame that does not authenticate.
  std::string bad = s;
  // The last byte is the end mark and the 16 before it are the tag, so this flips one bit inside
  // the tag and leaves the framing intact.
  bad[bad.size() - 3] ^= 1;
  EXPECT_EQ(errText(restore(*dst, bad, k)),
            "db: decrypting snapshot frame: cipher: message authentication failed");
}

// Count and compressed size are each written as one byte, which is a valid uvarint only below 128.
std::string frameOf(std::uint64_t count, std::string_view payload) {
  std::string z(ZSTD_compressBound(payload.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), payload.data(), payload.size(), 3));
  std::string out;
  out.push_back(static_cast<char>(count));
  out.push_back(static_cast<char>(z.size()));  // small frames only
  return out + z;
}

TEST(Snapshot, BadStreamsFailAndLeaveTheTableUnchanged) {
  auto src = open();
  fill(*src, 300);
  const std::string good = snap(*src);
  // The entries of a one-record frame: a key chunk of 2 bytes (length 1, "a") and a body chunk of
  // 10, the 12 bytes that reappear in an expected message below.
  std::string body;
  {
    auto one = open();
    ASSERT_TRUE(one->Put("a", rec("[ x = 1 ]")));
    std::string s = snap(*one);
    Cur c{s};
    c.p = 9;
    c.uvarint();
    body = unzstd(c.chunk());
  }
  const std::string head("ZUVASNP2\0", 9);
  struct Case {
    const char* name;
    std::string stream;
    const char* want;
  };
  // With two entries and a count of 3, the third, index 2, is missing. In the huge chunk, four ff
  // bytes give 28 one bits and 0f the next four, 4294967295, above the limit of 1 << 30. "abc" is
  // a separate literal because its letters would otherwise extend the hex escape \x03.
  std::vector<Case> cases = {
      {"empty", "", "db: reading snapshot header: EOF"},
      {"short header", "ZUVA", "db: reading snapshot header: unexpected EOF"},
      {"bad magic", "NOTASNAPSHOT", "db: not a snapshot (bad magic)"},
      {"newer", "ZUVASNP9\0\0", "db: snapshot format \"9\" is newer than this build supports (it reads formats 1 to 2)"},
      {"no flag", "ZUVASNP2", "EOF"},
      {"no end", head, "db: reading snapshot frame: EOF"},
      {"cut inside a frame", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"cut before the end mark", good.substr(0, good.size() - 1), "db: reading snapshot frame: EOF"},
      {"count above the records", head + frameOf(3, body + body) + '\0',
       "db: truncated snapshot frame (key 2/3)"},
      {"count below the records", head + frameOf(1, body + body) + '\0',
       "db: snapshot frame holds 12 bytes after its 1 records"},
      {"not zstd", head + "\x01\x03" "abc" + '\0',
       "db: decompressing snapshot frame: Unknown frame descriptor"},
      {"huge chunk", head + "\x01\xff\xff\xff\xff\x0f", "db: snapshot chunk too large (4294967295 bytes)"},
  };
  for (const Case& c : cases) {
    auto dst = open();
    fill(*dst, 10, "keep");
    // The stream without its end mark has both frames intact and still must change nothing, so
    // records may not be stored until the whole stream has been read.
    auto before = content(*dst);
    EXPECT_EQ(errText(restore(*dst, c.stream)), c.want) << c.name;
    EXPECT_EQ(content(*dst), before) << c.name;
  }
}

TEST(Snapshot, DecompressionIsBounded) {
  // 1 MiB of zeros in a few bytes; the reader stops at its limit.
  std::string zeros(1 << 20, '\0');
  std::string z(ZSTD_compressBound(zeros.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), zeros.data(), zeros.size(), 3));
  EXPECT_EQ(errText(decompressSnapshotFrame(z, 1000)),
            "frame holds more than 1000 bytes");
  // The limit is inclusive: output of exactly that many bytes is accepted.
  auto all = decompressSnapshotFrame(z, 1 << 20);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, zeros);
  EXPECT_EQ(errText(decompressSnapshotFrame(z.substr(0, z.size() - 1), 1 << 20)),
            "unexpected end of zstd data");
}

TEST(Snapshot, SealedValuesTravelOpenedAndAreSealedAgain) {
  TableConfig c;
  c.PoolKeys = pool("pool-a");
  c.EncAttrs = {"secret"};
  auto src = *DB::OpenConfig(std::move(c));
  ASSERT_TRUE(src->Put("a", rec("[ secret = \"s3\"; open = 1 ]")));
  std::ostringstream out;
  auto key = src->SnapshotWithKey(out);
  ASSERT_TRUE(key.has_value());
  TableConfig d;
  // The two tables share no pool key, so equal content means the secret value was readable through
  // the source's backup key and did not depend on the source's pool.
  d.PoolKeys = pool("pool-b");
  d.EncAttrs = {"secret"};
  auto dst = *DB::OpenConfig(std::move(d));
  SnapshotKeys k;
  k.BackupKey = *src->BackupKey();
  ASSERT_EQ(errText(restore(*dst, out.str(), k)), "ok");
  EXPECT_EQ(content(*dst), content(*src));
}

TEST(Snapshot, TruncateRemovesEverything) {
  auto db = open();
  fill(*db, 20);
  db->Truncate();
  EXPECT_TRUE(content(*db).empty());
}


// Every kind of value, private attributes and nested records, in numbers
// that take the restore through several frames and its parallel writers.
TEST(Snapshot, RestoredRecordsReadBackEqual) {
  const std::vector<std::string> shapes = {
      "[ i = {N}; neg = -{N}; big = 9223372036854775807; r = {N}.25; e = 1.5e-300; inf = real(\"INF\") ]",
      "[ s = \"line\\n\\ttab \\\"q\\\" \\\\ {N}\"; empty = \"\"; t = true; f = false; u = undefined; x = error ]",
      "[ l = { 1, \"two\", 3.5, { {N} }, [ a = {N} ] }; nil = {} ]",
      "[ nest = [ a = {N}; inner = [ b = \"deep\"; c = { [ d = {N} ] } ] ]; ref = nest.a + 1 ]",
      "[ ClaimId = \"claim-{N}\"; TransferKey = \"tk\"; _velmar_privSecret = {N}; Owner = \"alice\" ]",
      "[ expr = ifThenElse(i > 3, \"big\", \"small\"); i = {N}; cmp = (i =?= undefined) || i % 7 == 0 ]",
  };
  auto src = open();
  for (int n = 0; n < 900; ++n) {
    std::string text = shapes[static_cast<std::size_t>(n) % shapes.size()];
    // Replaces one placeholder a round until none is left; the loop ends because the digits put in
    // never form a new one.
    for (std::size_t at; (at = text.find("{N}")) != std::string::npos;) text.replace(at, 3, std::to_string(n));
    auto r = parser::ParseRovel(text);
    ASSERT_TRUE(r.has_value()) << text;
    ASSERT_TRUE(src->Put("job" + std::to_string(n), *r));
  }
  auto want = content(*src);
  ASSERT_EQ(want.size(), 900u);
  // Shapes are picked by n % 6, so job4 has the private attributes and job3 the nested records.
  // These two checks keep the comparison below from passing on values already lost in the source.
  ASSERT_NE(want["job4"].find("_velmar_privSecret = 4"), std::string::npos) << want["job4"];
  ASSERT_NE(want["job3"].find("\"deep\""), std::string::npos) << want["job3"];
  const std::string s = snap(*src);

  auto dst = open();
  fill(*dst, 40, "job");  // overlapping keys are replaced, the rest removed
  fill(*dst, 40, "other");
  ASSERT_EQ(errText(restore(*dst, s)), "ok");
  EXPECT_EQ(content(*dst), want);
  // 9 % 6 is 3, so this is again a nested record, compared through a second printer that does not
  // go through v1Text.
  auto one = dst->store().Get("job9");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(Rovel::FromAST(*one)->StringWithPrivate(),
            Rovel::FromAST(*src->store().Get("job9"))->StringWithPrivate());
}

// A restore stages the records in their encoded form: about the bytes the
// frames decompress to, not their decoded trees.
TEST(Snapshot, StagedBytesStayNearTheEncodedSize) {
  auto src = open();
  std::size_t encoded = 0;
  // A fixed nonzero seed: runs are repeatable, and the xorshift step below would stay at zero if
  // started there.
  std::uint64_t x = 88172645463325252ull;
  for (int n = 0; n < 3000; ++n) {
    std::string text = "[ ClusterId = " + std::to_string(n) + "; ProcId = 0; Owner = \"alice\"; Cmd = \"/bin/run\"";
    for (int a = 0; a < 24; ++a) {
      // Gives long, varied digit strings, so the attribute values do not compress away and the
      // bound against the snapshot size stays meaningful.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      text += "; Attr" + std::to_string(a) + " = \"" + std::to_string(x) + "\"";
      text += "; N" + std::to_string(a) + " = " + std::to_string(x % 100000);
    }
    text += "; Sub = [ Hold = false; Env = { \"A=1\", \"B=2\" } ] ]";
    auto r = parser::ParseRovel(text);
    ASSERT_TRUE(r.has_value()) << text;
    const std::string key = "submit01.example.org#" + std::to_string(n);
    std::string body;
    // Encodes with inline names, the format staged bodies use, so the sum is comparable with what
    // staging holds.
    ASSERT_TRUE(wire::EncodeInline(body, Rovel::FromAST(*r)->canonical().get()));
    encoded += key.size() + body.size();
    ASSERT_TRUE(src->Put(key, *r));
  }
  const std::string s = snap(*src);
  std::istringstream in(s);
  // Runs just the reading half of a restore, so the staged bytes can be measured before anything
  // is stored.
  auto staged = src->readSnapshot(in, SnapshotKeys{});
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_EQ(staged->records(), 3000u);
  // Each entry adds two length prefixes to its key and body.
  EXPECT_LE(staged->bytes(), encoded + encoded / 4) << "encoded " << encoded;
  // Staged frames contain the keys and bodies themselves, so less than their sum would mean
  // records are missing or the count leaves something out.
  EXPECT_GE(staged->bytes(), encoded);
  EXPECT_LE(staged->bytes(), 4 * s.size()) << "snapshot " << s.size();

  auto dst = open();
  // Stores what was staged above, which shows that the two halves run separately still reproduce
  // the table.
  ASSERT_EQ(errText(dst->restoreStaged(*staged)), "ok");
  EXPECT_EQ(content(*dst), content(*src));
}

}  // namespace
}  // namespace rovel::db
