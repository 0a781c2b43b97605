#include "server/federate/discovery.h"

#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "rovel/record.h"
#include "standin_collector.h"
#include "velmarkit/tracehook/tolvan_connector.h"
#include "velmarkit/tracehook/tracehook.h"

namespace federate {
namespace {

using namespace std::chrono_literals;
using Ads = std::vector<std::shared_ptr<rovel::Rovel>>;

// Background context without a deadline; the tests that need cancellation or a timeout derive
// their own from it.
const base::ContextPtr kCtx = base::Context::Background();

// A collector that answers each record type from a table, or fails it.
class fakeCollector : public CollectorQuerier {
 public:
  // An entry may hold an error instead of records. For example "Jobqd|" is the presence query and
  // "Jobqd|TotalRunningJobs > 0" the match query, so one can fail while the other succeeds.
  std::map<std::string, base::Result<Ads>> answers;  // by record type + "|" + constraint
  std::vector<std::string> asked;                    // record type + "|" + constraint, in order
  // Runs parallel to asked: projections[i] belongs to the query in asked[i].
  std::vector<std::vector<std::string>> projections;

  // Records the call before looking up the answer, so a query that fails still shows in asked. The
  // vectors are appended to without a lock, so use one fake from one thread at a time.
  base::Result<Ads> Query(const base::ContextPtr&, std::string_view type, std::string_view constraint,
                          const std::vector<std::string>& projection) override {
    std::string key = std::string(type) + "|" + std::string(constraint);
    asked.push_back(key);
    projections.push_back(projection);
    auto it = answers.find(key);
    // An unlisted query succeeds with no records, as from an empty pool. A failure therefore has
    // to be stored explicitly, and a change in a query's text shows up as missing records rather
    // than as an error.
    if (it == answers.end()) return Ads{};
    return it->second;
  }
};

std::shared_ptr<rovel::Rovel> jobqdAd(const std::string& name, const std::string& addr = "<10.0.0.1:9618>") {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("Name", name);
  r->InsertAttrString("MyAddress", addr);
  return r;
}

// A spoke record; caught-up flags given as nullopt stay undefined.
std::shared_ptr<rovel::Rovel> spokeAd(const std::string& name, const std::string& addr, const std::string& jobqd,
                                      std::optional<bool> syncing = true, std::optional<bool> queueCaughtUp = true,
                                      std::optional<bool> historyCaughtUp = true) {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("Name", name);
  r->InsertAttrString("MyAddress", addr);
  r->InsertAttrString("MirroredJobqdName", jobqd);
  // The flag is left out rather than set to false, because pairing tells the two apart: a false
  // caught-up flag rules a spoke out, while an undefined one may be made up for by the other flag.
  if (syncing) r->InsertAttrBool("Syncing", *syncing);
  if (queueCaughtUp) r->InsertAttrBool("JobQueueCaughtUp", *queueCaughtUp);
  if (historyCaughtUp) r->InsertAttrBool("HistoryCaughtUp", *historyCaughtUp);
  return r;
}

// Must equal, character for character, the record type and constraint that Discover sends, since
// the fake finds its answers by string equality.
constexpr std::string_view kSpokeQuery = "VelmarDB|MirroredJobqdName =!= undefined";

// A resolver from a table; a missing name fails.
ResolveFunc fakeResolve(std::map<std::string, std::vector<std::string>> table, int* calls = nullptr) {
  // The closure owns its table, but calls is only borrowed: the counter must outlive every copy of
  // the returned function.
  return [table = std::move(table), calls](const base::ContextPtr&,
                                           std::string_view host) -> base::Result<std::vector<std::string>> {
    // Counted before the table is searched, so a failed lookup counts too.
    if (calls != nullptr) ++*calls;
    auto it = table.find(std::string(host));
    if (it == table.end()) return std::unexpected(base::Error::New("no such host"));
    return it->second;
  };
}

// A Discovery wired to fakes. The collector is shared with d, so a test can change answers after
// construction and read the recorded queries after the pass.
struct world {
  std::shared_ptr<fakeCollector> collector = std::make_shared<fakeCollector>();
  Discovery d;
  explicit world(std::string constraint = "TotalRunningJobs > 0") {
    d.Collector = collector;
    d.JobqdConstraint = std::move(constraint);
    // An empty table makes every lookup fail. Leaving Resolve unset would instead fall back to
    // systemResolve and make the tests depend on real name service.
    d.Resolve = fakeResolve({});
  }
  // Files the records under the constraint d holds at this moment, so set the constraint first.
  // The presence query keeps its own key and stays empty unless a test fills it; Present then
  // comes from the matched names.
  void jobqds(Ads ads) { collector->answers.insert_or_assign("Jobqd|" + d.JobqdConstraint, std::move(ads)); }
  void spokes(Ads ads) { collector->answers.insert_or_assign(std::string(kSpokeQuery), std::move(ads)); }
};

// ---- primaryHost, hostPart ----

TEST(PrimaryHostTest, Table) {
  // Brackets and surrounding blanks go, as does the port when there is one, and the host is
  // lower-cased. "a:b:c" comes back whole: with several colons and no square brackets, no part of
  // it can be taken for a port.
  struct {
    std::string addr, want;
  } cases[] = {
      {"<10.1.2.3:9618?addrs=10.1.2.3-9618&alias=submit01.example.org>", "10.1.2.3"},
      {"  <Submit01.Example.ORG:9618>  ", "submit01.example.org"},
      {"submit01.example.org:9618", "submit01.example.org"},
      {"<[fd00::1]:9618?sock=x>", "fd00::1"},
      {"[FD00::2]", "fd00::2"},
      {"submit01.example.org", "submit01.example.org"},
      {"<>", ""},
      {"<:9618>", ""},
      {"", ""},
      {"a:b:c", "a:b:c"},
  };
  for (const auto& c : cases) EXPECT_EQ(primaryHost(c.addr), c.want) << c.addr;
}

TEST(HostPartTest, Table) {
  EXPECT_EQ(hostPart("ap1@Submit01.Example.org"), "submit01.example.org");
  // The last '@' splits the name, so "a@b" is the part before it and "c.example.org" the host.
  EXPECT_EQ(hostPart("a@b@c.example.org"), "c.example.org");
  EXPECT_EQ(hostPart("Submit02.example.org"), "submit02.example.org");
  // An empty host is a legal result here; the host check below must then refuse the jobqd rather
  // than match it with something.
  EXPECT_EQ(hostPart("ap1@"), "");
}

// ---- the host check ----

TEST(HostValidTest, Table) {
  // The entry for submit02 holds a text that is no address, which must be passed over without
  // ending the search, and an IPv4-mapped IPv6 form that must equal plain 10.0.0.8. submit03 is
  // left out so that its lookup fails.
  const auto resolve = fakeResolve({{"submit01.example.org", {"10.0.0.7", "fd00::7"}},
                                    {"submit02.example.org", {"not an address", "::ffff:10.0.0.8"}}});
  // A failed lookup gives the same reason as an address that is not among the results: the
  // resolver's own error does not reach the verdict.
  struct {
    std::string name, jobqd, addr;
    bool valid;
    std::string reason;
  } cases[] = {
      {"same host", "ap1@submit01.example.org", "<submit01.example.org:9618>", true, ""},
      {"case folded", "ap1@SUBMIT01.example.org", "<Submit01.example.org:9618?x=y>", true, ""},
      {"other host", "ap1@submit01.example.org", "<submit09.example.org:9618>", false,
       "the spoke's primary address host \"submit09.example.org\" is not \"submit01.example.org\" or an address it "
       "resolves to"},
      {"no host", "ap1@submit01.example.org", "<:9618>", false, "spoke address \"<:9618>\" has no host"},
      {"ip resolves", "ap1@submit01.example.org", "<10.0.0.7:9618?addrs=10.0.0.7-9618>", true, ""},
      {"ipv6 resolves", "ap1@submit01.example.org", "<[fd00::7]:9618>", true, ""},
      {"mapped form equals", "ap1@submit02.example.org", "<10.0.0.8:9618>", true, ""},
      {"ip not among", "ap1@submit01.example.org", "<10.0.0.9:9618>", false,
       "the spoke's primary address host \"10.0.0.9\" is not \"submit01.example.org\" or an address it resolves to"},
      {"lookup fails", "ap1@submit03.example.org", "<10.0.0.7:9618>", false,
       "the spoke's primary address host \"10.0.0.7\" is not \"submit03.example.org\" or an address it resolves to"},
      {"empty jobqd host", "ap1@", "<10.0.0.7:9618>", false,
       "the spoke's primary address host \"10.0.0.7\" is not \"\" or an address it resolves to"},
  };
  for (const auto& c : cases) {
    Verdict v = hostValid(kCtx, c.jobqd, c.addr, resolve);
    EXPECT_EQ(v.valid, c.valid) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST(HostValidTest, LooksUpOnlyForAnIPLiteralThatDiffers) {
  int calls = 0;
  const auto resolve = fakeResolve({{"submit01.example.org", {"10.0.0.7"}}}, &calls);
  EXPECT_TRUE(hostValid(kCtx, "submit01.example.org", "<submit01.example.org:1>", resolve).valid);
  EXPECT_FALSE(hostValid(kCtx, "submit01.example.org", "<submit02.example.org:1>", resolve).valid);
  // Two host names are settled by comparing text alone, whether they agree or differ. A spoke
  // advertising another name for the same machine is therefore refused without asking the
  // resolver.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(hostValid(kCtx, "submit01.example.org", "<10.0.0.7:1>", resolve).valid);
  EXPECT_EQ(calls, 1);
  // Without a lookup an IP literal never matches a name.
  EXPECT_FALSE(hostValid(kCtx, "submit01.example.org", "<10.0.0.7:1>", ResolveFunc()).valid);
}

// ---- a pass ----

TEST(DiscoverTest, PairsByHostAndRejectsAnotherHost) {
  world w;
  w.jobqds({jobqdAd("ap1@submit01.example.org"), jobqdAd("ap2@submit02.example.org")});
  // The second spoke spells its jobqd "AP2@..." while the record says "ap2@...". It must still be
  // counted as claiming that jobqd, or it would be ignored and leave no rejection.
  w.spokes({spokeAd("spoke1", "<submit01.example.org:9700>", "ap1@submit01.example.org"),
            spokeAd("spoke2", "<submit09.example.org:9700>", "AP2@submit02.example.org")});
  auto r = w.d.Discover(kCtx);
  ASSERT_FALSE(r.err.has_value());
  const Snapshot& s = r.snapshot;
  EXPECT_TRUE(s.MatchKnown && s.PresentKnown && s.SpokesKnown);
  EXPECT_EQ(s.Matched, (NameSet{"ap1@submit01.example.org", "ap2@submit02.example.org"}));
  ASSERT_EQ(s.Spokes.size(), 1u);
  EXPECT_EQ(s.Spokes.at("ap1@submit01.example.org"),
            (Spoke{"ap1@submit01.example.org", "<submit01.example.org:9700>", "spoke1", false}));
  ASSERT_EQ(s.Rejected.size(), 1u);
  // The rejection carries the jobqd's advertised spelling, "ap2@...", and not the spelling the
  // spoke used.
  EXPECT_EQ(s.Rejected[0],
            (Rejection{"ap2@submit02.example.org", "spoke2", "<submit09.example.org:9700>", "host_mismatch",
                       "the spoke's primary address host \"submit09.example.org\" is not \"submit02.example.org\" "
                       "or an address it resolves to"}));
  // Untrusted is filled because the one spoke claiming ap2 failed the host check; a single passing
  // spoke would keep the jobqd out of it.
  EXPECT_EQ(s.Untrusted,
            (ReasonMap{{"ap2@submit02.example.org", "1 spoke(s) claim this jobqd from another host"}}));
  EXPECT_TRUE(s.Declined.empty());
  // Three queries, in order, with their projections.
  ASSERT_EQ(w.collector->asked.size(), 3u);
  EXPECT_EQ(w.collector->asked[0], "Jobqd|");
  EXPECT_EQ(w.collector->asked[1], "Jobqd|TotalRunningJobs > 0");
  EXPECT_EQ(w.collector->asked[2], kSpokeQuery);
  EXPECT_EQ(w.collector->projections[0], (std::vector<std::string>{"Name"}));
  EXPECT_EQ(w.collector->projections[1], (std::vector<std::string>{"Name", "MyAddress"}));
  // The vectors compare in order, so reordering the requested attributes fails this check as much
  // as dropping one.
  EXPECT_EQ(w.collector->projections[2],
            (std::vector<std::string>{"Name", "MyAddress", "MirroredJobqdName", "Syncing", "JobQueueCaughtUp",
                                      "HistoryCaughtUp"}));
}

TEST(DiscoverTest, IPLiteralPairsWhenTheHostResolvesToIt) {
  for (bool resolves : {true, false}) {
    world w;
    // The two rounds differ only in the resolver's table, so the lookup alone decides between a
    // pairing and a host_mismatch.
    w.d.Resolve = resolves ? fakeResolve({{"submit01.example.org", {"10.0.0.7"}}}) : fakeResolve({});
    w.jobqds({jobqdAd("ap1@submit01.example.org")});
    w.spokes({spokeAd("spoke1", "<10.0.0.7:9700?addrs=10.0.0.7-9700>", "ap1@submit01.example.org")});
    const Snapshot s = w.d.Discover(kCtx).snapshot;
    EXPECT_EQ(s.Spokes.size(), resolves ? 1u : 0u);
    ASSERT_EQ(s.Rejected.size(), resolves ? 0u : 1u);
    if (!resolves) {
      EXPECT_EQ(s.Rejected[0].Reason, "host_mismatch");
    }
  }
}

// One host failure beside a good spoke: rejected, yet the jobqd is paired
// and trusted.
TEST(DiscoverTest, AGoodSpokeOutweighsAnotherHost) {
  world w;
  w.jobqds({jobqdAd("submit01.example.org")});
  w.spokes({spokeAd("bad", "<submit09.example.org:1>", "submit01.example.org"),
            spokeAd("good", "<submit01.example.org:1>", "submit01.example.org")});
  const Snapshot s = w.d.Discover(kCtx).snapshot;
  EXPECT_EQ(s.Spokes.at("submit01.example.org").SpokeName, "good");
  EXPECT_EQ(s.Rejected.size(), 1u);
  // The jobqd has one claimant that passed the host check, so the failure of the other does not
  // mark it untrusted.
  EXPECT_TRUE(s.Untrusted.empty());
}

TEST(DiscoverTest, SeveralCandidates) {
  const std::string jq = "ap1@submit01.example.org";
  const std::string a1 = "<submit01.example.org:9701>";
  const std::string a2 = "<submit01.example.org:9702>";
  // A spoke is preferred when it is syncing, at least one caught-up flag is true and neither is
  // false. Exactly one preferred spoke wins; zero or two make a tie. In "either false is not
  // caught up" the flags are true/false and false/true, so the count is 0 and both are rejected.
  struct {
    std::string name;
    std::shared_ptr<rovel::Rovel> first, second;
    std::string chosen;  // "" for a tie
    int preferred;
  } cases[] = {
      {"one preferred", spokeAd("s2", a2, jq, true, true, true), spokeAd("s1", a1, jq, false, true, true), "s2", 1},
      {"queue caught up, history undefined wins",
       spokeAd("s1", a1, jq, true, true, std::nullopt), spokeAd("s2", a2, jq, true, std::nullopt, std::nullopt),
       "s1", 1},
      {"either false is not caught up", spokeAd("s1", a1, jq, true, true, false),
       spokeAd("s2", a2, jq, true, false, true), "", 0},
      {"both preferred", spokeAd("s2", a2, jq), spokeAd("s1", a1, jq), "", 2},
      {"syncing undefined is not syncing", spokeAd("s1", a1, jq, std::nullopt), spokeAd("s2", a2, jq, true), "s2",
       1},
  };
  for (const auto& c : cases) {
    world w;
    w.jobqds({jobqdAd(jq)});
    w.spokes({c.first, c.second});
    const Snapshot s = w.d.Discover(kCtx).snapshot;
    if (!c.chosen.empty()) {
      ASSERT_EQ(s.Spokes.size(), 1u) << c.name;
      EXPECT_EQ(s.Spokes.at(jq).SpokeName, c.chosen) << c.name;
      // The spoke that loses to a preferred one leaves no rejection, so a healthy pair of spokes
      // adds nothing to the ha_tie count.
      EXPECT_TRUE(s.Rejected.empty()) << c.name;
      EXPECT_TRUE(s.Declined.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(s.Spokes.empty()) << c.name;
    ASSERT_EQ(s.Rejected.size(), 2u) << c.name;
    const std::string detail = "2 spokes claim this jobqd and " + std::to_string(c.preferred) +
                               " are syncing and caught up";
    for (const auto& rej : s.Rejected) {
      EXPECT_EQ(rej.Reason, "ha_tie") << c.name;
      EXPECT_EQ(rej.Detail, detail) << c.name;
      EXPECT_EQ(rej.Jobqd, jq) << c.name;
    }
    // The sentence lists s1 before s2 even in "both preferred", where the collector returns s2
    // first. The text thus does not change with the order of the answer.
    EXPECT_EQ(s.Declined.at(jq), "several spokes claim this jobqd and none can be preferred: s1 " + a1 + ", s2 " + a2)
        << c.name;
    // Both spokes sit on the jobqd's own host, so a tie makes it declined and not untrusted.
    EXPECT_TRUE(s.Untrusted.empty()) << c.name;
  }
}

TEST(DiscoverTest, SkipsWhatLacksItsAttributes) {
  world w;
  auto noName = rovel::Rovel::New();
  noName->InsertAttrString("MyAddress", "<10.0.0.1:1>");
  w.jobqds({jobqdAd("submit01.example.org"), noName});
  auto noAddr = rovel::Rovel::New();
  noAddr->InsertAttrString("Name", "x");
  noAddr->InsertAttrString("MirroredJobqdName", "submit01.example.org");
  // Three ways to drop out silently: no MyAddress, an empty mirrored name, and a mirrored jobqd
  // outside the matched set. The first would otherwise have paired with submit01.
  w.spokes({noAddr, spokeAd("s", "<submit01.example.org:1>", ""),
            spokeAd("other", "<submit05.example.org:1>", "submit05.example.org")});
  const Snapshot s = w.d.Discover(kCtx).snapshot;
  EXPECT_EQ(s.Matched, (NameSet{"submit01.example.org"}));
  EXPECT_TRUE(s.Spokes.empty());
  // A spoke mirroring a jobqd that did not match is ignored without a rejection.
  EXPECT_TRUE(s.Rejected.empty());
  EXPECT_TRUE(s.Untrusted.empty());
}

TEST(DiscoverTest, PresenceAndCaseVariants) {
  world w;
  // The record with an empty name must not put an empty string into Present.
  w.collector->answers.insert_or_assign("Jobqd|", Ads{jobqdAd("idle@submit03.example.org"), jobqdAd("")});
  w.jobqds({jobqdAd("AP1@submit01.example.org"), jobqdAd("ap1@submit01.example.org")});
  // A third spelling of the same name. Pairing works on lower-cased names, so the two matched
  // variants share one entry and the spoke yields one pairing, while Matched and Present keep both
  // spellings.
  w.spokes({spokeAd("s", "<submit01.example.org:1>", "Ap1@Submit01.example.org")});
  const Snapshot s = w.d.Discover(kCtx).snapshot;
  EXPECT_EQ(s.Present,
            (NameSet{"AP1@submit01.example.org", "ap1@submit01.example.org", "idle@submit03.example.org"}));
  EXPECT_EQ(s.Matched, (NameSet{"AP1@submit01.example.org", "ap1@submit01.example.org"}));
  // The later of two case variants names the pairing.
  ASSERT_EQ(s.Spokes.size(), 1u);
  EXPECT_EQ(s.Spokes.begin()->first, "ap1@submit01.example.org");
}

TEST(DiscoverTest, FailedQueries) {
  const base::Error down = base::Error::New("collector down");
  const Spoke st{"static1", "<submit07.example.org:1>", "", true};
  // Only a failed match query can become the pass's error, and a configured static spoke
  // suppresses even that: "match with static" reports no error and still returns its one spoke.
  // Failed presence or spoke queries just clear their Known flag. After a failed match SpokesKnown
  // is false as well, because the spokes were never asked for.
  struct {
    std::string name;
    bool failPresence, failMatch, failSpokes, withStatic;
    bool presentKnown, matchKnown, spokesKnown;
    std::string err;  // "" for none
    size_t spokes;
  } cases[] = {
      {"presence", true, false, false, false, false, true, true, "", 1},
      {"spokes", false, false, true, false, true, true, false, "", 0},
      {"match", false, true, false, false, true, false, false, "querying jobqd ads: collector down", 0},
      {"match with static", false, true, false, true, true, false, false, "", 1},
      {"spokes and match", false, true, true, false, true, false, false, "querying jobqd ads: collector down", 0},
  };
  for (const auto& c : cases) {
    world w;
    w.jobqds({jobqdAd("submit01.example.org")});
    w.spokes({spokeAd("s", "<submit01.example.org:1>", "submit01.example.org")});
    if (c.failPresence) w.collector->answers.insert_or_assign("Jobqd|", std::unexpected(down));
    if (c.failMatch) w.jobqds({});
    // Replaces the records filed above under the same key; insert_or_assign is needed because a
    // plain insert would keep the old answer.
    if (c.failMatch) w.collector->answers.insert_or_assign("Jobqd|" + w.d.JobqdConstraint, std::unexpected(down));
    if (c.failSpokes) w.collector->answers.insert_or_assign(std::string(kSpokeQuery), std::unexpected(down));
    if (c.withStatic) w.d.Static = {st};
    auto r = w.d.Discover(kCtx);
    EXPECT_EQ(r.snapshot.PresentKnown, c.presentKnown) << c.name;
    EXPECT_EQ(r.snapshot.MatchKnown, c.matchKnown) << c.name;
    EXPECT_EQ(r.snapshot.SpokesKnown, c.spokesKnown) << c.name;
    EXPECT_EQ(r.err ? r.err->message() : "", c.err) << c.name;
    EXPECT_EQ(r.snapshot.Spokes.size(), c.spokes) << c.name;
    // Rows expecting an error go on to the count: two queries, presence and match. In "spokes and
    // match" the stored spoke failure is therefore never reached, and the match failure is the one
    // reported.
    if (c.err.empty() || !c.failMatch) continue;
    // A failed match query skips the spoke query.
    EXPECT_EQ(w.collector->asked.size(), 2u) << c.name;
  }
}

TEST(DiscoverTest, ConstraintWithoutCollector) {
  Discovery d;
  d.JobqdConstraint = " TotalRunningJobs > 0 ";
  d.Static = {{"ap1", "<submit01.example.org:1>", "", true}};
  auto r = d.Discover(kCtx);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message(), "federate: a jobqd constraint needs a collector");
  EXPECT_TRUE(r.snapshot.Matched.empty());
  // The static spoke is withheld too: this configuration error ends the pass with nothing matched
  // or paired, unlike a failed match query, which keeps the static spokes.
  EXPECT_TRUE(r.snapshot.Spokes.empty());
}

TEST(DiscoverTest, StaticOnlyMakesNoQuery) {
  // A constraint of blanks counts as none, so nothing is asked although a collector is set.
  world w("  ");
  w.d.Static = {{"ap1", "<submit01.example.org:1>", "", false}, {"ap2", "<10.9.9.9:2>", "", true}};
  auto r = w.d.Discover(kCtx);
  ASSERT_FALSE(r.err.has_value());
  EXPECT_TRUE(w.collector->asked.empty());
  EXPECT_EQ(r.snapshot.Matched, (NameSet{"ap1", "ap2"}));
  EXPECT_EQ(r.snapshot.Present, (NameSet{"ap1", "ap2"}));
  // The configured entry had Static false, yet the snapshot says true: the pass sets the flag
  // itself. The address is on another host than the name "ap1", so static spokes are not subject
  // to the host check.
  EXPECT_EQ(r.snapshot.Spokes.at("ap1"), (Spoke{"ap1", "<submit01.example.org:1>", "", true}));
  EXPECT_EQ(r.snapshot.Spokes.at("ap2").Address, "<10.9.9.9:2>");
  // No collector at all works the same.
  Discovery bare;
  bare.Static = w.d.Static;
  EXPECT_EQ(bare.Discover(kCtx).snapshot.Spokes.size(), 2u);
}

TEST(DiscoverTest, StaticReplacesCollectorPairingAndVerdicts) {
  world w;
  const std::string jq = "submit01.example.org";
  w.jobqds({jobqdAd(jq), jobqdAd("submit02.example.org")});
  // Without the static spokes, s1 and s2 would tie over submit01 and submit02 would be untrusted
  // because of far. The static entries must clear both verdicts as well as supply the addresses.
  w.spokes({spokeAd("s1", "<submit01.example.org:1>", jq), spokeAd("s2", "<submit01.example.org:2>", jq),
            spokeAd("far", "<submit09.example.org:1>", "submit02.example.org")});
  w.d.Static = {{jq, "<10.5.5.5:7>", "", true}, {"submit02.example.org", "<10.5.5.6:7>", "", true}};
  const Snapshot s = w.d.Discover(kCtx).snapshot;
  EXPECT_EQ(s.Spokes.at(jq), (Spoke{jq, "<10.5.5.5:7>", "", true}));
  EXPECT_EQ(s.Spokes.at("submit02.example.org").Address, "<10.5.5.6:7>");
  EXPECT_TRUE(s.Untrusted.empty());
  EXPECT_TRUE(s.Declined.empty());
  // The rejections of the pass stay: the hub counts them.
  EXPECT_EQ(s.Rejected.size(), 3u);
}

// ---- the summary constraint and restored addresses ----

TEST(ConstraintTest, Table) {
  // The configured constraint is trimmed and put in parentheses, so it stays one operand of the ||
  // chain whatever operators it contains. In names, quotes and backslashes are escaped: q"uote\d
  // becomes q\"uote\\d inside the literal, and an unescaped quote would end the string early.
  struct {
    std::string constraint;
    std::vector<std::string> statics;
    std::string want;
  } cases[] = {
      {"TotalRunningJobs > 0", {"a", "b"}, "(TotalRunningJobs > 0) || Name == \"a\" || Name == \"b\""},
      {"", {}, ""},
      {"  ", {"q\"uote\\d"}, "Name == \"q\\\"uote\\\\d\""},
      {" Region == \"east\" ", {}, "(Region == \"east\")"},
  };
  for (const auto& c : cases) {
    Discovery d;
    d.JobqdConstraint = c.constraint;
    for (const auto& n : c.statics) d.Static.push_back({n, "<h:1>", "", true});
    EXPECT_EQ(d.Constraint(), c.want);
  }
}

TEST(ValidateRestoredTest, Table) {
  // A static entry settles the matter before the constraint or the host check is considered:
  // "static differs" is refused although its constraint is set. Other names need a constraint that
  // is not blank, and then must pass the host check.
  struct {
    std::string name, constraint, jobqd, addr;
    bool valid;
    std::string reason;
  } cases[] = {
      {"static equal", "", "AP1", "<10.0.0.1:1>", true, ""},
      {"static differs", "X > 0", "ap1", "<10.0.0.2:1>", false,
       "the configured static spoke for this jobqd is <10.0.0.1:1>, not <10.0.0.2:1>"},
      {"no constraint", "  ", "submit01.example.org", "<submit01.example.org:1>", false,
       "not a configured static spoke, and there is no constraint to discover it by"},
      {"host check passes", "X > 0", "submit01.example.org", "<submit01.example.org:1>", true, ""},
      {"host check fails", "X > 0", "submit01.example.org", "<submit02.example.org:1>", false,
       "the spoke's primary address host \"submit02.example.org\" is not \"submit01.example.org\" or an address it "
       "resolves to"},
  };
  for (const auto& c : cases) {
    Discovery d;
    d.JobqdConstraint = c.constraint;
    d.Static = {{"ap1", "<10.0.0.1:1>", "", true}, {"Ap1", "<10.0.0.3:1>", "", true}};
    d.Resolve = fakeResolve({});
    Verdict v = d.ValidateRestored(kCtx, c.jobqd, c.addr);
    EXPECT_EQ(v.valid, c.valid) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

// ---- the system resolver ----

TEST(SystemResolveTest, LooksUpAndHonoursItsContext) {
  auto r = systemResolve(kCtx, "localhost");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->empty());
  auto literal = systemResolve(kCtx, "127.0.0.1");
  ASSERT_TRUE(literal.has_value()) << literal.error().message();
  // An address text resolves to itself, exactly once, with no duplicates for different socket
  // types.
  EXPECT_EQ(*literal, (std::vector<std::string>{"127.0.0.1"}));

  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  // The name resolved a moment ago, so the failure can only come from the context, which had ended
  // before the call.
  auto ended = systemResolve(ctx, "localhost");
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "federate: looking up \"localhost\": context canceled");
  // An empty host fails even under a live context.
  EXPECT_FALSE(systemResolve(kCtx, "").has_value());
}

// Lookups given up on at their deadline are cancelled or parked, and their
// slots come back once the C library is done with them.
TEST(SystemResolveTest, AbandonedLookupsAreReclaimed) {
  for (int i = 0; i < 64; ++i) {
    // The timeouts cycle through 0, 300, 600 and 900 microseconds, so lookups are given up at
    // different stages, some before they can start.
    auto [ctx, cancel] = base::Context::WithTimeout(kCtx, std::chrono::microseconds(i % 4 * 300));
    (void)systemResolve(ctx, "submit" + std::to_string(i) + ".example.org");
    cancel();
  }
  // One deadline covers both waiting loops below, so the time spent on the first is taken from the
  // second.
  const auto until = std::chrono::steady_clock::now() + 3min;
  base::Result<std::vector<std::string>> r = std::unexpected(base::Error::New("not tried"));
  while (std::chrono::steady_clock::now() < until) {
    // While the limit on outstanding lookups is reached, a call fails at once. Hence the retries:
    // a success shows that a slot is available again.
    r = systemResolve(kCtx, "127.0.0.1");
    if (r) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"127.0.0.1"}));
  // Every one comes back in the end; a lookup still running at exit would
  // read as a leak of the C library's request.
  while (AbandonedLookupsRunning() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  // The call frees finished lookups before it counts, so polling it in the loop above is what
  // drives the cleanup.
  EXPECT_EQ(AbandonedLookupsRunning(), 0u);
}

// ---- the pool collector over loopback ----

TEST(PoolCollectorTest, AsksForEverythingWithTheProjection) {
  static std::once_flag once;
  // Runs once per process, even when the test is repeated. Nothing here puts the earlier connector
  // back, so it stays in place for whatever runs afterwards.
  std::call_once(once, [] {
    // The stand-in's handshake knows only the claimed-name method.
    auto direct = velmarkit::tracehook::TolvanConnector();
    velmarkit::tracehook::SetConnector(
        [direct](const base::ContextPtr& ctx, const velmarkit::tracehook::ClientConfig& cfg) {
          auto c = cfg;
          // Connections without security settings pass through unchanged.
          if (c.Security) {
            c.Security->AuthMethods = {"CLAIMTOBE"};
            c.Security->User = "alice";
          }
          return direct(ctx, c);
        });
  });
  velmarkit::standins::StandInCollector sc;
  Ads answer;
  // Sixty records, so that the caps of 59 and 60 below fall on either side of the limit.
  for (int i = 0; i < 60; ++i) answer.push_back(jobqdAd("jobqd" + std::to_string(i) + "@submit01.example.org"));
  sc.SetAnswer(answer);
  PoolCollector pc(sc.Addr());
  auto [ctx, cancel] = base::Context::WithTimeout(kCtx, 2min);
  auto got = pc.Query(ctx, "Jobqd", "TotalRunningJobs > 0", {"Name", "MyAddress"});
  cancel();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), 60u);
  auto received = sc.Received();
  ASSERT_EQ(received.size(), 1u);
  // The client asks for one record more than it accepts, here 100001. Without the extra one, an
  // answer cut off at the cap would look the same as one that just fits.
  EXPECT_EQ(received[0].record->EvaluateAttrInt("LimitResults"),
            static_cast<std::int64_t>(PoolCollector::kMaxCollectorRecords) + 1);
  EXPECT_EQ(received[0].record->EvaluateAttrString("Projection"), "Name,MyAddress");

  // A second query opens a fresh client and connection.
  ASSERT_TRUE(pc.Query(kCtx, "Jobqd", "", {"Name"}).has_value());
  EXPECT_EQ(sc.Received().size(), 2u);

  // An answer beyond the cap fails rather than coming back cut short.
  PoolCollector capped(sc.Addr(), nullptr, 59);
  auto over = capped.Query(kCtx, "Jobqd", "", {"Name"});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "federate: the collector answered more than 59 Jobqd records");
  // The cap is inclusive: 60 records under a cap of 60 are returned in full.
  PoolCollector exact(sc.Addr(), nullptr, 60);
  auto fits = exact.Query(kCtx, "Jobqd", "", {"Name"});
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->size(), 60u);
}

}  // namespace
}  // namespace federate
