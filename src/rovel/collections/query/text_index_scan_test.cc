// Text indexes never change an answer: over random documents (several string
// attributes, expressions, integers, private and sealed attributes) and
// random text queries (exact tokens, prefixes, several attributes,
// textmatchall, mixed with other conditions), the text candidates of every
// segment hold every record the query matches, from in-memory postings and
// from the mapped sections of sealed segments, and a planned read returns
// exactly the records of a full scan.
#include <algorithm>
#include <random>
#include <shared_mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

// The words overlap on purpose: alpha, alphabet and al share a start, node7 begins node71, eta
// ends beta and Zeta, and some differ only in case. A lookup that confuses exact tokens, prefixes
// or case therefore returns a different set of records.
const char* const kWords[] = {"alpha", "Alpha", "beta", "gamma", "delta", "alphabet", "al", "node7",
                              "node71", "Zeta", "eta", "betamax", "omega", "ALPHANUMERIC"};
constexpr std::size_t kNWords = sizeof(kWords) / sizeof(kWords[0]);

// Joins n random words with a space or, about one time in four, a comma and a space, so that
// tokens are split at both.
std::string words(std::mt19937_64& rng, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out += rng() % 4 == 0 ? ", " : " ";
    out += kWords[rng() % kNWords];
  }
  return out;
}

// Builds one random record as source text. K repeats the store key so that keyOf can identify the
// record later. Title, Tags, ClaimId and Owner may be absent, while Body is present in each record
// but is an expression or an integer one time in six each.
std::string record(std::mt19937_64& rng, const std::string& key) {
  std::string r = "[ K = \"" + key + "\"";
  if (rng() % 6 != 0) r += "; Title = \"" + words(rng, 1 + rng() % 3) + "\"";
  switch (rng() % 6) {
    case 0:
      r += "; Body = Title";  // an expression: the named index cannot read it
      break;
    case 1:
      r += "; Body = " + std::to_string(rng() % 100);
      break;
    default:
      r += "; Body = \"" + words(rng, 2 + rng() % 8) + "\"";
  }
  if (rng() % 3 == 0) r += "; Tags = \"" + words(rng, 1 + rng() % 2) + "\"";
  if (rng() % 4 == 0) r += "; ClaimId = \"" + words(rng, 1) + "\"";  // private
  if (rng() % 4 == 0) r += "; Owner = \"" + words(rng, 1) + "\"";    // sealed with a data key
  r += "; Cpus = " + std::to_string(rng() % 8) + " ]";
  return r;
}

std::string tokenOrPrefix(std::mt19937_64& rng) {
  std::string w = kWords[rng() % kNWords];
  // The cut keeps at least one character and at most the whole word, so node71 gives anything from
  // n* to node71*.
  if (rng() % 3 == 0) return w.substr(0, 1 + rng() % w.size()) + "*";
  return w;
}

// Builds one or two terms, sometimes with a further term behind a minus sign, and puts them in a
// text call. Some calls spell attribute names in lower case although the records write Title,
// Owner and ClaimId, so name lookup across case is exercised too.
std::string query(std::mt19937_64& rng) {
  std::string q = tokenOrPrefix(rng);
  if (rng() % 2 == 0) q += " " + tokenOrPrefix(rng);
  if (rng() % 8 == 0) q += " -" + std::string(kWords[rng() % kNWords]);
  std::string text;
  switch (rng() % 6) {
    case 0:
      text = "textmatchall(\"" + q + "\")";
      break;
    case 1:
      text = "textmatch({Title, Body}, \"" + q + "\")";
      break;
    case 2:
      text = "textmatch(Tags, \"" + q + "\")";
      break;
    case 3:
      text = "textmatch({owner, claimid}, \"" + q + "\")";
      break;
    default:
      text = "textmatch(title, \"" + q + "\")";
  }
  switch (rng() % 4) {
    case 0:
      return text + " && Cpus > " + std::to_string(rng() % 6);
    case 1:
      // A record can match here through Cpus without holding a token, so the text candidates alone
      // cannot bound the answer.
      return text + " || Cpus == 3";
    default:
      return text;
  }
}

// Names a record by its K attribute. A record that cannot be decoded fails the test and yields a
// question mark, since ASSERT cannot be used in a function that returns a value.
std::string keyOf(const Collection& c, std::string_view rec) {
  auto ad = c.decodeWireDictAs(nullptr, rec, false);
  EXPECT_TRUE(ad);
  if (!ad) return "?";
  auto r = Rovel::FromAST(*ad);
  auto v = r->EvaluateAttr("K");
  auto s = v.StringValue();
  return s ? std::string(*s) : "?";
}

TEST(TextIndexScanTest, CandidatesHoldEveryMatch) {
  struct kind {
    const char* name;
    bool inlineNames;
    bool dataKey;
  };
  // These count how often the interesting paths were taken. Without the checks at the end, a
  // planner that never chose a text index would pass unnoticed. Four kinds, two seeds, six rounds
  // and 15 queries make 720 queries.
  std::int64_t textPlanned = 0, narrowed = 0, mapped = 0;
  for (const kind& k : {kind{"interned", false, false}, kind{"names inline", true, false},
                        kind{"interned, sealed Owner", false, true}, kind{"inline, sealed Owner", true, true}}) {
    for (std::uint64_t seed = 1; seed <= 2; seed++) {
      SCOPED_TRACE(::testing::Message() << k.name << " seed " << seed);
      std::mt19937_64 rng(seed * 7919);
      Options o;
      o.Shards = 2;
      // Segments of 8192 bytes fill quickly, so the run also covers sealed segments and not just
      // the active one.
      o.SegmentSize = 4096 * 2;
      o.CategoricalAttrs = {"Cpus"};
      o.TextIndexes = {{"Title"}, {"title", "Body"}, {"Tags"}, {"*"}, {"Owner", "ClaimId"}};
      if (k.dataKey) testing::SealOwner(o);
      auto made = Collection::New(std::move(o));
      ASSERT_TRUE(made.has_value()) << made.error().message();
      std::unique_ptr<Collection> c = std::move(*made);
      if (k.inlineNames) c->setInlineForOpen(true);
      ASSERT_TRUE(c->TextIndexRefusals().empty());
      ASSERT_EQ(c->spec()->texts.size(), 5u);
      installIndexPlanner(*c);
      int written = 0;
      for (int round = 0; round < 6; round++) {
        for (int j = 0; j < 40; j++, written++) {
          // Drawing from the keys numbered up to written makes later puts overwrite earlier ones:
          // at written 9 the key is one of k0 to k9. Replaced versions must not turn up in an
          // answer.
          const std::string key = "k" + std::to_string(rng() % (written + 1));
          const std::string text = record(rng, key);
          auto ad = parser::ParseRovel(text);
          ASSERT_TRUE(ad.has_value()) << text;
          ASSERT_TRUE(c->Put(key, *ad).has_value());
        }
        // Odd rounds rebuild the indexes and even rounds only catch them up, so the queries meet
        // both states.
        if (round % 2 == 1) {
          (void)c->Reindex();
        } else {
          c->catchUpIndexes();
        }
        for (int qi = 0; qi < 15; qi++) {
          const std::string text = query(rng);
          SCOPED_TRACE(text);
          auto q = vm::Parse(text);
          ASSERT_TRUE(q.has_value()) << text;
          // A multiset keeps repeats, so a record reported twice is a difference as well as one
          // that is missing.
          auto collect = [&](std::multiset<std::string>& into) {
            return [&](std::string_view, std::string_view rec) {
              into.insert(keyOf(*c, rec));
              return true;
            };
          };
          // The reference answer is a full scan that uses no index.
          std::multiset<std::string> want;
          for (std::size_t s = 0; s < c->shardCount(); s++)
            ASSERT_TRUE(scanShard(*c, s, collect(want), ScanPlan{*q, false, nullptr}));
          {
            ScanStats stats;
            queryPlan plan = newQueryPlan(*c, *q, &stats, false);
            readPlan rp = planReadQuery(*c, plan);
            std::multiset<std::string> got;
            ASSERT_TRUE(runQuery(*c, collect(got), plan, rp));
            EXPECT_EQ(got, want) << "planned";
          }
          // The walk over the text candidates, whatever they hand over: a
          // match that is no candidate would be missing.
          const probeList usable = planIndex(*c, (*q)->Probes());
          const bool hasText = std::any_of(usable.begin(), usable.end(), [](const usableProbe& u) { return u.text; });
          if (hasText) {
            textPlanned++;
            ScanStats stats;
            std::multiset<std::string> got;
            for (std::size_t s = 0; s < c->shardCount(); s++)
              ASSERT_TRUE(scanShardIndexed(*c, s, usable, collect(got), ScanPlan{*q, false, &stats}));
            EXPECT_EQ(got, want) << "text candidates";
            // Counts the queries for which at least one segment was answered through its index.
            if (stats.SegmentsIndexed > 0) narrowed++;
            for (std::size_t s = 0; s < c->shardCount(); s++) {
              std::shared_lock l(c->shard(s).mu());
              for (const auto& seg : c->shard(s).segs()) {
                if (!seg) continue;
                // idx has to stay in scope while mm is used, because mm is a plain pointer to the
                // same object.
                auto idx = seg->idx.load();
                const auto* mm = dynamic_cast<const mmapSegIndex*>(idx.get());
                if (mm == nullptr) continue;
                for (const auto& u : usable)
                  if (u.text && mm->coversProbe(u)) mapped++;
              }
            }
          }
          const auto& pp = (*q)->ProbePlan();
          // More than one group means a disjunction. A record that satisfies both sides, such as a
          // text match with Cpus equal to 3, must still come out once.
          if (pp.size() > 1) {
            if (auto groups = planIndexGroups(*c, pp)) {
              std::multiset<std::string> got;
              for (std::size_t s = 0; s < c->shardCount(); s++)
                ASSERT_TRUE(scanShardIndexedGroups(*c, s, *groups, collect(got), ScanPlan{*q, false, nullptr}));
              EXPECT_EQ(got, want) << "groups";
            }
          }
        }
      }
    }
  }
  EXPECT_GT(textPlanned, 100);
  EXPECT_GT(narrowed, 50);
  EXPECT_GT(mapped, 20);
}

// A name sealed after its records were written (they still hold plain values
// until a migration rewrites them): its tokens stay out of the postings, which
// a sidecar would write to disk, and its records are handed to every probe.
TEST(TextIndexScanTest, PlainValuesOfASealedNamePostNoTokens) {
  for (const bool every : {false, true}) {
    SCOPED_TRACE(every ? "every attribute" : "named");
    Options o;
    o.Shards = 1;
    // With 1 MiB segments the 20 small records stay in the active segment, whose in-memory index
    // is inspected below.
    o.SegmentSize = 1 << 20;
    o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
    // Only Secret is sealed at first, so the Owner values below are stored in plain form.
    o.EncryptedAttrs = {"Secret"};
    o.TextIndexes = {every ? std::vector<std::string>{"*"} : std::vector<std::string>{"Owner", "Title"}};
    auto made = Collection::New(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    std::unique_ptr<Collection> c = std::move(*made);
    c->setInlineForOpen(true);
    installIndexPlanner(*c);
    for (int i = 0; i < 20; i++) {
      std::string text = "[ K = \"k" + std::to_string(i) + "\"; Title = \"amber dune\"";
      if (i % 2 == 0) text += "; Owner = \"ownerzz basalt\"";
      ASSERT_TRUE(c->Put("k" + std::to_string(i), testing::ParseAd(text + " ]")).has_value());
    }
    // Must come before the reindex, so that the postings are built with Owner already counted as
    // sealed.
    ASSERT_TRUE(c->SetEncryptedAttrs({"Owner"}).has_value());
    (void)c->Reindex();
    std::shared_ptr<const segIndex> idx;
    {
      std::shared_lock l(c->shard(0).mu());
      // The shared pointer is taken under the lock and keeps the index alive once the lock is
      // gone.
      idx = memSegIndex(*c->shard(0).act());
    }
    ASSERT_NE(idx, nullptr);
    ASSERT_EQ(idx->text.size(), 1u);
    const textPostings& p = *idx->text.begin()->second;
    // Both words occur only in Owner, while amber comes from Title and must still be posted.
    EXPECT_FALSE(p.post.contains("ownerzz"));
    EXPECT_FALSE(p.post.contains("basalt"));
    EXPECT_TRUE(p.post.contains("amber"));
    ASSERT_NE(p.exc, nullptr);
    // Owner is written for even i only, so 10 of the 20 records are exceptions.
    EXPECT_EQ(p.exc->cardinality(), 10u);
    // The first query looks for a word held only by Owner, the second mixes a word from Owner with
    // one from Title, and the third needs Title alone. The first two find their records only if
    // the exceptions reach the probes.
    for (const char* q : {"textmatch({Owner, Title}, \"ownerzz\")", "textmatchall(\"basalt dune\")",
                          "textmatch(Title, \"amber\")"}) {
      SCOPED_TRACE(q);
      auto query = vm::Parse(q);
      ASSERT_TRUE(query.has_value());
      std::multiset<std::string> want, got;
      auto into = [&](std::multiset<std::string>& m) {
        return [&](std::string_view, std::string_view rec) {
          m.insert(keyOf(*c, rec));
          return true;
        };
      };
      ASSERT_TRUE(scanShard(*c, 0, into(want), ScanPlan{*query, false, nullptr}));
      queryPlan plan = newQueryPlan(*c, *query, nullptr, false);
      readPlan rp = planReadQuery(*c, plan);
      ASSERT_TRUE(runQuery(*c, into(got), plan, rp));
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace rovel::collections
