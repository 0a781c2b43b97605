#include "velmarkit/collector/collector.h"

#include <dirent.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/typed_error.h"
#include "rovel/expr.h"
#include "standin_collector.h"
#include "tolvan/message/fake_stream.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/stream/net.h"
#include "velmarkit/config/config.h"
#include "velmarkit/tracehook/tolvan_connector.h"
#include "velmarkit/tracehook/tracehook.h"

namespace velmarkit::collector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using standins::CollectorOptions;
using standins::StandInCollector;

const base::ContextPtr kCtx = base::Context::Background();

// The user the test client claims in its handshake ("" for none). The
// library offers no method the stand-in handshake knows, so the tests'
// connector adds the claimed-name method.
std::mutex userMu;  // guards claimedUser
std::string claimedUser = "alice";

// Takes effect at the next dial, because the connector reads the name for each connection; a
// Collector that already exists is affected too.
void setUser(std::string u) {
  std::lock_guard l(userMu);
  claimedUser = std::move(u);
}

// Wraps the real connector in one that edits the security settings of a dial before passing it on.
// The hook is process-wide while SetUp runs before each test, so it is installed only once.
void installConnector() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto direct = tracehook::TolvanConnector();
    tracehook::SetConnector([direct](const base::ContextPtr& ctx, const tracehook::ClientConfig& cfg) {
      // The configuration arrives as a const reference, so the edit is made on a copy.
      auto c = cfg;
      std::string user;
      {
        // The lock covers only the copy of the name. Holding it through the dial would make
        // setUser wait for a slow handshake.
        std::lock_guard l(userMu);
        user = claimedUser;
      }
      // With an empty name the settings pass through unchanged, which is how the ping test gets an
      // anonymous client.
      if (c.Security && !user.empty()) {
        c.Security->AuthMethods = {"CLAIMTOBE"};
        c.Security->User = user;
      }
      return direct(ctx, c);
    });
  });
}

std::shared_ptr<rovel::Rovel> ad(const std::string& name, int64_t n = 0) {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("Name", name);
  r->InsertAttrString("MyAddress", "<127.0.0.1:" + std::to_string(1000 + n) + ">");
  r->InsertAttr("N", n);
  return r;
}

// Attribute names in insertion order.
std::vector<std::string> order(const rovel::Rovel& r) {
  std::vector<std::string> out;
  for (const auto& a : r.tree()->Attributes) out.push_back(a->Name);
  return out;
}

// Names and N follow the position, so a test can tell records apart and check their order: ads(3)
// gives d0, d1 and d2.
std::vector<std::shared_ptr<rovel::Rovel>> ads(int n) {
  std::vector<std::shared_ptr<rovel::Rovel>> out;
  for (int i = 0; i < n; i++) out.push_back(ad("d" + std::to_string(i), i));
  return out;
}

// A loopback address where nothing listens.
std::string deadAddress() {
  // Port 0 lets the system pick a free port. The address must be read before Close; afterwards a
  // dial is refused as long as nothing else binds that port.
  auto l = tolvan::stream::Listener::Listen("127.0.0.1:0").value();
  std::string a = l->Addr();
  l->Close();
  return a;
}

int openDescriptors() {
  // The count includes the descriptor opendir itself holds, which is the same in each call, so
  // only the difference between two calls has a meaning. The entries "." and ".." are skipped.
  // This relies on Linux's /proc.
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

class CollectorTest : public ::testing::Test {
 protected:
  // Resetting the name matters because one test sets it to "" and the variable outlives that test.
  void SetUp() override {
    installConnector();
    setUser("alice");
  }
};

// ---- Tables ----

TEST(CollectorTables, CommandAndTargetTypeByRecordType) {
  struct Case {
    std::string type;
    int64_t command;
    std::string target;
  };
  // Lookup goes by exact spelling: "Machd" has the target Machine, while "MachD" keeps its own
  // name as target. An unlisted spelling such as lower-case "jobqd" falls back to command 74 with
  // itself as the target, where "Jobqd" gives 6 and Scheduler.
  const Case cases[] = {
      {"Any", 48, "Any"},           {"HADAd", 56, "HAD"},
      {"Grid", 71, "Grid"},         {"Jobqd", 6, "Scheduler"},
      {"JobqdAd", 6, "Scheduler"},  {"MachD", 5, "MachD"},
      {"Machd", 5, "Machine"},      {"Machine", 5, "Machine"},
      {"MasterAd", 7, "DaemonMaster"}, {"License", 43, "License"},
      {"StorageAd", 46, "Storage"}, {"Submitter", 12, "Submitter"},
      {"CollectorAd", 20, "Collector"}, {"Accounting", 78, "Accounting"},
      {"CkptServerAd", 9, "CkptServer"}, {"Negotiator", 50, "Negotiator"},
      {"MachinePrivate", 10, "MachinePrivate"}, {"MachdPrivateAd", 10, "MachinePrivate"},
      {"VelmarDB", 74, "VelmarDB"}, {"jobqd", 74, "jobqd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getCommandForAdType(c.type), c.command) << c.type;
    EXPECT_EQ(getTargetTypeForAdType(c.type), c.target) << c.type;
  }
  struct Update {
    std::optional<std::string> myType;
    int64_t command;
  };
  // Here case does not matter, unlike in the query table: "machd", "JOBQD" and "collector" all
  // find their command. A type without an entry of its own, such as VelmarDB, gets 58.
  const Update updates[] = {{"machd", 0},  {"Machine", 0},   {"JOBQD", 1},     {"scheduler", 1}, {"Master", 2},
                            {"DaemonMaster", 2}, {"Submitter", 11}, {"collector", 19}, {"License", 42},
                            {"Storage", 45}, {"Negotiator", 49}, {"HAD", 55}, {"Generic", 58}, {"Grid", 70},
                            {"Accounting", 77}, {"VelmarDB", 58}, {std::nullopt, 58}};
  for (const auto& u : updates) {
    auto r = rovel::Rovel::New();
    if (u.myType) {
      r->InsertAttrString("MyType", *u.myType);
    } else {
      // A MyType that is an integer cannot be read as a name, so it must end in the same fallback
      // as an unknown type.
      r->InsertAttr("MyType", 7);
    }
    EXPECT_EQ(getCommandForAdvertise(*r), u.command) << u.myType.value_or("(integer)");
  }
  // Master is turned into the record type MasterAd, while the other two names come back as they
  // are.
  EXPECT_EQ(adTypeForDaemon("Master"), "MasterAd");
  EXPECT_EQ(adTypeForDaemon("PlacementD"), "PlacementD");
  EXPECT_EQ(adTypeForDaemon("VelmarDB"), "VelmarDB");
}

TEST(CollectorTables, TheQueryRecord) {
  auto q = createQueryAd("Jobqd", "Name == \"x\"", 5, std::vector<std::string>{"Name", "MyAddress"}, true);
  ASSERT_TRUE(q.has_value());
  // Comparing the names as a list fixes their order as well as their presence.
  EXPECT_EQ(order(**q),
            (std::vector<std::string>{"MyType", "TargetType", "Requirements", "Projection", "LimitResults",
                                      "SendPrivateAttributes"}));
  EXPECT_EQ((*q)->EvaluateAttrString("MyType"), "Query");
  EXPECT_EQ((*q)->EvaluateAttrString("TargetType"), "Scheduler");
  EXPECT_EQ((*q)->EvaluateAttrString("Projection"), "Name,MyAddress");
  EXPECT_EQ((*q)->EvaluateAttrInt("LimitResults"), 5);
  EXPECT_EQ((*q)->EvaluateAttrBool("SendPrivateAttributes"), true);

  // A limit of 0, no projection and no private attributes leave those three attributes out
  // altogether, instead of sending a zero, an empty list or false. An empty constraint still
  // yields Requirements, with the value true.
  auto plain = createQueryAd("VelmarDB", "", 0, std::nullopt, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(order(**plain), (std::vector<std::string>{"MyType", "TargetType", "Requirements"}));
  EXPECT_EQ((*plain)->EvaluateAttrBool("Requirements"), true);

  auto bad = createQueryAd("Any", "Name ==", 0, std::nullopt, false);
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 can match only at the very start, so this is a prefix test. The parser's
  // own wording follows the prefix and is left open.
  EXPECT_EQ(bad.error().message().rfind("failed to parse constraint expression: ", 0), 0u);
}

TEST(CollectorTables, OptionsAndDefaults) {
  QueryOptions o;
  // ApplyDefaults returns a changed copy, so o itself still has Limit 0 and an empty projection
  // for the checks below.
  EXPECT_EQ(o.ApplyDefaults().Limit, 50);
  EXPECT_TRUE(o.ShouldUseDefaultProjection());
  EXPECT_EQ(o.GetEffectiveProjection(DefaultCollectorProjection()), DefaultCollectorProjection());
  o.Projection = {"*"};
  EXPECT_TRUE(o.ShouldUseAllAttributes());
  EXPECT_FALSE(o.GetEffectiveProjection(DefaultCollectorProjection()).has_value());
  // The star means all attributes only when it stands alone; next to another name the list is
  // treated as an ordinary one.
  o.Projection = {"*", "Name"};
  EXPECT_FALSE(o.ShouldUseAllAttributes());
  o.Limit = -1;
  EXPECT_TRUE(o.IsUnlimited());
  // Only a zero limit is replaced by 50. A negative one has to survive the defaults, or an
  // unlimited query would silently become a limited one.
  EXPECT_EQ(o.ApplyDefaults().Limit, -1);
  auto s = ApplyStreamDefaults(nullptr);
  EXPECT_EQ(s.BufferSize, 100);
  EXPECT_EQ(s.WriteTimeout, 5s);
  EXPECT_FALSE(s.PrivateAttributes);
}

TEST(CollectorTables, AddressesAndPreference) {
  auto one = Collector::NewCollector("cm01.example.org");
  EXPECT_EQ(one->Addresses(), (std::vector<std::string>{"cm01.example.org:9618"}));
  auto two = Collector::NewCollector("a, b");
  auto got = two->Addresses();
  // The list is shuffled when the Collector is built, so the test sorts its copy before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a:9618", "b:9618"}));
  auto before = two->Addresses();
  // An address outside the list must neither be added nor change the order.
  two->notePreferred("elsewhere:1");
  EXPECT_EQ(two->Addresses(), before);
  two->notePreferred("b:9618");
  EXPECT_EQ(two->Addresses().front(), "b:9618");
  // Advertising ignores the preference and the shuffle: b is at the front for queries, yet this
  // list is still a, b.
  EXPECT_EQ(two->advertiseAddrs(), (std::vector<std::string>{"a:9618", "b:9618"}));
  EXPECT_TRUE(Collector::NewCollector("")->Addresses().empty());
  EXPECT_EQ(Collector::NewCollector("x")->WithRaceStagger(-1s).raceStagger(), 150ms);
}

TEST(CollectorTables, AddressFilePath) {
  config::Config cfg;
  ASSERT_TRUE(cfg.ParseText("LOG = /var/log/velmar\n", "t").has_value());
  // Without a setting of its own the path is built from LOG, a dot, the lower-cased subsystem and
  // "_address".
  EXPECT_EQ(AddressFilePath(cfg, "VELMARDB"), "/var/log/velmar/.velmardb_address");
  // The second text is added to the same configuration, so LOG is still set and the explicit
  // setting is seen to win. The blanks around its value are trimmed.
  ASSERT_TRUE(cfg.ParseText("VELMARDB_ADDRESS_FILE =  /run/v/addr \n", "t").has_value());
  EXPECT_EQ(AddressFilePath(cfg, "VELMARDB"), "/run/v/addr");
  config::Config empty;
  EXPECT_EQ(AddressFilePath(empty, "VELMARDB"), "");
}

TEST(CollectorTables, AdvertiseErrorTexts) {
  AdvertiseError partial;
  partial.Succeeded = {"a:1"};
  partial.Failed.insert_or_assign("b:2", base::Error::New("refused"));
  EXPECT_EQ(partial.Error(), "advertisement reached 1 of 2 collectors (a:1 ok): b:2: refused");
  EXPECT_FALSE(partial.AllFailed());
  AdvertiseError none;
  // Kept in a variable so that base::Is can look for this very error among the causes further
  // down.
  auto x = base::Error::New("down x");
  // Inserted with b before a, yet the expected text names a first: the failures sit in a map
  // ordered by address, so the text does not depend on which collector failed first.
  none.Failed.insert_or_assign("b:2", base::Error::New("down b"));
  none.Failed.insert_or_assign("a:1", x);
  EXPECT_EQ(none.Error(), "advertisement reached no collector (2 failed): a:1: down x; b:2: down b");
  EXPECT_TRUE(none.AllFailed());
  // The argument is taken by value, so none stays intact and its text can be compared with the
  // error's message.
  auto e = MakeAdvertiseError(none);
  EXPECT_EQ(e.message(), none.Error());
  EXPECT_TRUE(base::Is(e, x));
  ASSERT_NE(base::As<AdvertiseError>(e), nullptr);
  EXPECT_TRUE(base::As<AdvertiseError>(e)->AllFailed());
}

TEST(CollectorTables, PingCommandsAndLevels) {
  EXPECT_EQ(pingCommand({}).value(), 60011);
  // The fields are CheckPermission, then Command. {0, 60026} pings with the given no-op command,
  // while {60021, 0} asks about a level and gives 60040, which is not the level's own number.
  EXPECT_EQ(pingCommand({0, 60026}).value(), 60026);
  EXPECT_EQ(pingCommand({60021, 0}).value(), 60040);
  // 60030 lies just past the last accepted no-op command, 60029. The next line sets both fields,
  // which is refused instead of letting one win.
  EXPECT_EQ(pingCommand({0, 60030}).error().message(), "ping: command 60030 is not a QV_NOP_* command");
  EXPECT_EQ(pingCommand({60021, 60020}).error().message(), "ping: CheckPermission and Command are mutually exclusive");
  const std::pair<int64_t, std::string> names[] = {
      {60020, "READ"},   {60021, "WRITE"}, {60022, "NEGOTIATOR"}, {60023, "ADMINISTRATOR"}, {60024, "OWNER"},
      {60025, "CONFIG"}, {60026, "DAEMON"}, {60027, "ADVERTISE_MACHD"}, {60028, "ADVERTISE_JOBQD"},
      {60029, "ADVERTISE_MASTER"}, {60011, "UNKNOWN(60011)"}};
  for (const auto& [c, n] : names) EXPECT_EQ(permissionName(c), n);
}

TEST(CollectorTables, SecurityQueryReplyWithoutTheAttribute) {
  tolvan::message::testing::FakeStream fs;
  auto w = tolvan::message::Message::NewMessageForStream(&fs);
  auto r = rovel::Rovel::New();
  r->InsertAttr("Other", 1);
  // The reply is written and finished first, then looped back so that the same stream serves it to
  // the reader. A reply without the attribute must be an error; read as false, it would look like
  // a genuine refusal of authorization.
  ASSERT_TRUE(tolvan::message::PutRovel(w, kCtx, *r));
  ASSERT_TRUE(w.FinishMessage(kCtx));
  fs.loopBack();
  auto got = readSecQueryResult(kCtx, fs);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "QV_SEC_QUERY reply has no AuthorizationSucceeded attribute");
}

// ---- Queries over loopback ----

TEST_F(CollectorTest, QueryWithOptionsSendsDefaultsAndProjection) {
  StandInCollector sc;
  sc.SetAnswer(ads(3));
  auto c = Collector::NewCollector(sc.Addr());
  auto r = c->QueryAdsWithOptions(kCtx, "VelmarDB", "N >= 0", nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->first.size(), 3u);
  EXPECT_EQ(r->second.TotalReturned, 3);
  EXPECT_FALSE(r->second.HasMoreResults);
  EXPECT_EQ(r->first[2]->EvaluateAttrString("Name"), "d2");

  QueryOptions all;
  // A negative limit and a lone star are both expressed by leaving the attribute out, so the
  // second request must contain neither.
  all.Limit = -1;
  all.Projection = {"*"};
  ASSERT_TRUE(c->QueryAdsWithOptions(kCtx, "Jobqd", "", &all).has_value());

  auto got = sc.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].command, 74);
  EXPECT_EQ(got[0].user, "alice@example.org");
  EXPECT_EQ(got[0].record->EvaluateAttrInt("LimitResults"), 50);
  EXPECT_EQ(got[0].record->EvaluateAttrString("Projection"), "Name,Machine,MyType,State,Activity,MyAddress");
  EXPECT_EQ(got[0].record->EvaluateAttrString("TargetType"), "VelmarDB");
  EXPECT_EQ(got[1].command, 6);
  EXPECT_FALSE(got[1].record->Lookup("LimitResults").has_value());
  EXPECT_FALSE(got[1].record->Lookup("Projection").has_value());
  EXPECT_EQ(got[1].record->EvaluateAttrString("TargetType"), "Scheduler");
}

TEST_F(CollectorTest, ALimitStopsReadingAndABrokenAnswerKeepsWhatCame) {
  StandInCollector sc;
  sc.SetAnswer(ads(5));
  auto c = Collector::NewCollector(sc.Addr());
  QueryOptions two;
  two.Limit = 2;
  auto r = c->QueryAdsWithOptions(kCtx, "Any", "", &two);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->first.size(), 2u);

  // The second argument breaks the answer off after three of the five records.
  sc.SetAnswer(ads(5), 3);
  auto broken = c->QueryAds(kCtx, "Any", "");
  EXPECT_EQ(broken.Ads.size(), 3u);
  ASSERT_TRUE(broken.Err.has_value());
  const auto& m = broken.Err->message();
  // The break can show up while reading the flag before the next record or within the record
  // itself, so either message is accepted.
  EXPECT_TRUE(m.starts_with("failed to read 'more' flag: ") || m.starts_with("failed to read Rovel: ")) << m;
  // The same broken answer gives no records here: this call returns either a value or an error,
  // while QueryAds hands back the three records beside its error.
  EXPECT_FALSE(c->QueryAdsWithOptions(kCtx, "Any", "", nullptr).has_value());

  auto bad = c->QueryAds(kCtx, "Any", "1 +");
  ASSERT_TRUE(bad.Err.has_value());
  EXPECT_EQ(bad.Err->message().rfind("failed to parse constraint expression: ", 0), 0u);

  auto nowhere = Collector::NewCollector(deadAddress());
  auto down = nowhere->QueryAds(kCtx, "Any", "");
  ASSERT_TRUE(down.Err.has_value());
  EXPECT_EQ(down.Err->message().rfind("failed to connect and authenticate to collector: ", 0), 0u);
}

TEST_F(CollectorTest, AnAnswerLargerThanTheMessageCapIsRead) {
  StandInCollector sc;
  std::vector<std::shared_ptr<rovel::Rovel>> big;
  // 40 records of 512 KiB make 20 MiB in a single answer. The message cap applies to one record at
  // a time, so the sum must not be held against it.
  for (int i = 0; i < 40; i++) {
    auto r = ad("big" + std::to_string(i), i);
    r->InsertAttrString("Blob", std::string(512 << 10, 'x'));
    big.push_back(r);
  }
  sc.SetAnswer(big);
  auto c = Collector::NewCollector(sc.Addr());
  auto r = c->QueryAds(kCtx, "Any", "");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(r.Ads.size(), 40u);
}

TEST_F(CollectorTest, StreamsDeliverAndGiveUpOnAStalledConsumer) {
  StandInCollector sc;
  sc.SetAnswer(ads(4));
  auto c = Collector::NewCollector(sc.Addr());
  auto q = c->QueryAdsStream(kCtx, "Any", "", {"Name"}, 0, nullptr);
  ASSERT_TRUE(q.has_value());
  int n = 0;
  // Receive gives nullopt only once the queue is closed and empty, so the loop ends with the
  // stream and cannot miss a late record.
  while (auto item = (*q)->Receive()) {
    ASSERT_FALSE(item->Err.has_value()) << item->Err->message();
    n++;
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(sc.Received().back().record->EvaluateAttrString("Projection"), "Name");

  // A consumer that never reads: the stream blocks for its budget, then
  // ends without waiting for room for its last result.
  sc.SetAnswer(ads(10));
  StreamOptions so;
  // Two records fill the queue and the third push waits for room until the 300 ms are used up. The
  // final error then finds the queue full as well and is kept as the dropped error.
  so.BufferSize = 2;
  so.WriteTimeout = 300ms;
  auto t0 = Clock::now();
  auto stalled = c->QueryAdsStream(kCtx, "Any", "", {}, 0, &so);
  ASSERT_TRUE(stalled.has_value());
  // Sleeping well past the 300 ms lets the stream end before the first Receive. Reading earlier
  // would free a slot and let it carry on.
  std::this_thread::sleep_for(1s);
  EXPECT_GE(Clock::now() - t0, 300ms);
  auto a = (*stalled)->Receive();
  auto b = (*stalled)->Receive();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Ad && b->Ad);
  // A slot freed now could take the final error only if the stream still ran.
  auto end = (*stalled)->ReceiveFor(2s);
  EXPECT_FALSE(end.has_value());
  // Closed is true only when the queue is also empty, which the two reads above have made it.
  EXPECT_TRUE((*stalled)->Closed());
  ASSERT_TRUE((*stalled)->DroppedError().has_value());
  EXPECT_EQ((*stalled)->DroppedError()->message().rfind("write timeout exceeded: ", 0), 0u);

  // A consumer that reads slowly past the budget gets the time-out error.
  so.BufferSize = 1;
  // The reader takes an item about every 150 ms, less than the 200 ms allowed, so one wait for
  // room would not normally use up the budget. The expected error relies on blocked time adding up
  // over the stream: two waits of about 150 ms are already too much.
  so.WriteTimeout = 200ms;
  auto slow = c->QueryAdsStream(kCtx, "Any", "", {}, 0, &so);
  ASSERT_TRUE(slow.has_value());
  std::optional<base::Error> last;
  while (true) {
    std::this_thread::sleep_for(150ms);
    auto item = (*slow)->Receive();
    if (!item) break;
    if (item->Err) last = item->Err;
  }
  // The queue was full when the budget ran out: the last result was kept
  // beside the queue instead of waiting for room.
  if (!last) last = (*slow)->DroppedError();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->message().rfind("write timeout exceeded: blocked for ", 0), 0u) << last->message();
  EXPECT_NE(last->message().find("(limit: 200ms)"), std::string::npos) << last->message();

  // A constraint that does not parse is reported by the call itself, before there is a queue to
  // read from.
  auto bad = c->QueryAdsStream(kCtx, "Any", "(", {}, 0, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("failed to parse constraint expression: ", 0), 0u);
}

TEST_F(CollectorTest, LocateDaemonQuotesTheName) {
  StandInCollector sc;
  auto c = Collector::NewCollector(sc.Addr());
  // No answer has been loaded yet, so the query succeeds with no records, which LocateDaemon must
  // turn into an error. The request is still recorded and checked below.
  auto loc = c->LocateDaemon(kCtx, "Master", "x");
  ASSERT_FALSE(loc.has_value());
  EXPECT_EQ(loc.error().message(), "daemon x of type Master not found");
  auto q = sc.Received().back();
  EXPECT_EQ(q.command, 7);
  EXPECT_EQ(q.record->EvaluateAttrInt("LimitResults"), 1);
  EXPECT_EQ(q.record->EvaluateAttrString("Projection"), "Name,MyAddress");

  // An empty name asks for any daemon of the type: Requirements is then simply true, and the error
  // text names no daemon.
  auto none = c->LocateDaemon(kCtx, "VelmarDB", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no daemon of type VelmarDB found");
  EXPECT_EQ(sc.Received().back().record->EvaluateAttrBool("Requirements"), true);

  // A name with a double quote stays inside its string literal.
  auto tricky = rovel::Rovel::New();
  // Pasted into the constraint without escaping, this name would give Name == "a" || true || "b",
  // which holds for a record of any name.
  tricky->InsertAttrString("Name", "a\" || true || \"b");
  tricky->InsertAttrString("MyAddress", "<127.0.0.1:4000>");
  sc.SetAnswer({tricky});
  auto found = c->LocateDaemon(kCtx, "VelmarDB", "a\" || true || \"b");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->Address, "<127.0.0.1:4000>");
  EXPECT_EQ(found->Pool, sc.Addr());
  auto req = sc.Received().back().record;
  auto other = rovel::Rovel::New();
  other->InsertAttrString("Name", "zzz");
  auto reqExpr = req->Lookup("Requirements");
  ASSERT_TRUE(reqExpr.has_value());
  // Evaluates the sent Requirements against a record it must not match, then against the one it
  // must. Each value_or default is the opposite of the expected result, so an expression that
  // yields no boolean fails the check.
  EXPECT_EQ(reqExpr->Eval(other.get()).BoolValue().value_or(true), false);
  EXPECT_EQ(reqExpr->Eval(tricky.get()).BoolValue().value_or(false), true);

  auto noAddr = rovel::Rovel::New();
  noAddr->InsertAttrString("Name", "m");
  sc.SetAnswer({noAddr});
  // A record without an address is an error, not a location with an empty Address.
  EXPECT_EQ(c->LocateDaemon(kCtx, "Master", "m").error().message(), "daemon ad missing MyAddress attribute");
}

TEST_F(CollectorTest, WatchDeliversEventsThenCloses) {
  StandInCollector sc;
  // The fields are kind, key, cursor and record. The second event has no record, so its Ad must
  // arrive as null.
  sc.SetWatchEvents({{0, "k1", "c1", ad("w1")}, {1, "k2", "c2", nullptr}});
  auto c = Collector::NewCollector(sc.Addr());
  auto q = c->WatchAds(kCtx, "VelmarDB", "N > 0", "cur");
  ASSERT_TRUE(q.has_value()) << q.error().message();
  auto e1 = (*q)->Receive();
  ASSERT_TRUE(e1.has_value());
  EXPECT_EQ(e1->Kind, 0);
  EXPECT_EQ(e1->Key, "k1");
  EXPECT_EQ(e1->Cursor, "c1");
  ASSERT_NE(e1->Ad, nullptr);
  EXPECT_EQ(e1->Ad->EvaluateAttrString("Name"), "w1");
  auto e2 = (*q)->Receive();
  ASSERT_TRUE(e2.has_value());
  EXPECT_EQ(e2->Kind, 1);
  EXPECT_EQ(e2->Ad, nullptr);
  EXPECT_FALSE((*q)->Receive().has_value());
  auto req = sc.Received().back();
  EXPECT_EQ(req.command, 74000);
  EXPECT_EQ(req.record->EvaluateAttrString("WatchAdType"), "VelmarDB");
  // A cursor is opaque bytes, so it travels in the request as base64 text: "cur" becomes "Y3Vy".
  EXPECT_EQ(req.record->EvaluateAttrString("WatchCursor"), "Y3Vy");
}

// ---- Racing over loopback ----

TEST_F(CollectorTest, RaceThePreferredThenTheNextAndLeaveNoDescriptor) {
  CollectorOptions slow;
  // Longer than the 150 ms stagger, so the second collector is dialled while the first is still in
  // its handshake, and wins.
  slow.handshakeDelay = 600ms;
  StandInCollector first(slow);
  StandInCollector second;
  first.SetAnswer(ads(1));
  second.SetAnswer(ads(2));
  int fds = openDescriptors();
  auto c = Collector::NewCollector(first.Addr() + "," + second.Addr());
  // The list order is shuffled, so the slow collector has to be put first explicitly or the race
  // might start with the other one.
  c->notePreferred(first.Addr());
  auto t0 = Clock::now();
  auto r = c->QueryAds(kCtx, "Any", "");
  // The winner is used after every context of the race was cancelled.
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(r.Ads.size(), 2u);
  EXPECT_GE(second.FirstConnectionAt() - t0, 150ms);
  EXPECT_EQ(c->Addresses().front(), second.Addr());
  // The loser is gone too, on both sides.
  auto until = Clock::now() + 5s;
  // The loser is closed in the background and its handshake alone takes 600 ms, so the test polls
  // for up to 5 s instead of checking at once.
  while ((openDescriptors() != fds || first.OpenConnections() != 0) && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(openDescriptors(), fds);

  // The preferred collector answering within the stagger is the only one dialled.
  StandInCollector a, b;
  a.SetAnswer(ads(1));
  auto fast = Collector::NewCollector(a.Addr() + "," + b.Addr());
  fast->notePreferred(a.Addr());
  ASSERT_FALSE(fast->QueryAds(kCtx, "Any", "").Err.has_value());
  // Waits for twice the stagger, so that a dial started after the answer would still be noticed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.Connections(), 0);

  // All failing: the joined error.
  std::string d1 = deadAddress(), d2 = deadAddress();
  auto dead = Collector::NewCollector(d1 + "," + d2);
  auto down = dead->QueryAds(kCtx, "Any", "");
  ASSERT_TRUE(down.Err.has_value());
  const auto& m = down.Err->message();
  EXPECT_EQ(m.rfind("failed to connect and authenticate to collector: all 2 collector addresses failed: ", 0), 0u)
      << m;
  // The failures are joined by a line break, and each address must appear before its own error
  // whichever was dialled first.
  EXPECT_NE(m.find("\n"), std::string::npos) << m;
  EXPECT_NE(m.find(d1 + ": "), std::string::npos);
  EXPECT_NE(m.find(d2 + ": "), std::string::npos);
}

// ---- Advertising ----

TEST_F(CollectorTest, AdvertiseFillsMyAddressAndChoosesTheCommand) {
  StandInCollector sc;
  auto c = Collector::NewCollector(sc.Addr());
  auto r = rovel::Rovel::New();
  r->InsertAttrString("MyType", "VelmarDB");
  r->InsertAttrString("Name", "db@h");
  auto priv = rovel::Rovel::New();
  priv->InsertAttrString("Secret", "s");
  AdvertiseOptions o;
  o.PrivateAd = priv;
  // The call writes to what the caller passed in: UseTCP is set in o and the missing MyAddress is
  // filled in r. The private record gets the same address, as seen at the receiver.
  ASSERT_TRUE(c->Advertise(kCtx, r, &o)) << "advertise";
  EXPECT_TRUE(o.UseTCP);
  EXPECT_EQ(r->EvaluateAttrString("MyAddress"), "<127.0.0.1:0>");
  auto m = rovel::Rovel::New();
  m->InsertAttrString("MyType", "machd");
  m->InsertAttrString("MyAddress", "<127.0.0.1:5>");
  ASSERT_TRUE(c->Advertise(kCtx, m, nullptr));
  ASSERT_TRUE(sc.WaitFor([](const auto& v) { return v.size() == 2; }, 5s));
  auto got = sc.Received();
  // Each advertisement travels on its own connection, so they may arrive in
  // either order.
  if (got[0].record->EvaluateAttrString("MyType") != "VelmarDB") std::swap(got[0], got[1]);
  EXPECT_EQ(got[0].command, 58);
  EXPECT_EQ(got[0].record->EvaluateAttrString("MyAddress"), "<127.0.0.1:0>");
  ASSERT_NE(got[0].privateRecord, nullptr);
  EXPECT_EQ(got[0].privateRecord->EvaluateAttrString("MyAddress"), "<127.0.0.1:0>");
  EXPECT_EQ(got[1].command, 0);
  EXPECT_EQ(got[1].record->EvaluateAttrString("MyType"), "machd");
  EXPECT_EQ(c->Advertise(kCtx, nullptr, nullptr).error().message(), "ad cannot be nil");

  // An acknowledgement of 0 is a refusal, while 1 accepts.
  sc.SetAcks({0});
  // The options are static inside the lambda, so the returned pointer stays valid during the call.
  auto refused = c->Advertise(kCtx, m, [] {
    static AdvertiseOptions o;
    o.WithAck = true;
    return &o;
  }());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "collector rejected advertisement");
}

TEST_F(CollectorTest, AdvertiseToSeveralReportsEachFailure) {
  StandInCollector live;
  std::string d1 = deadAddress();
  auto c = Collector::NewCollector(live.Addr() + ", " + d1);
  auto r = ad("x");
  auto e = c->Advertise(kCtx, r, nullptr);
  ASSERT_FALSE(e.has_value());
  const auto* detail = base::As<AdvertiseError>(e.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_FALSE(detail->AllFailed());
  // The socket error's wording depends on the system, so the expected text takes it from the
  // detail and fixes only the frame around it.
  std::string want = "advertisement reached 1 of 2 collectors (" + live.Addr() + " ok): " + d1 + ": " +
                     detail->Failed.at(d1).message();
  EXPECT_EQ(e.error().message(), want);
  EXPECT_FALSE(e.error().message().ends_with(";"));

  std::string d2 = deadAddress();
  auto both = Collector::NewCollector(d1 + "," + d2);
  auto all = both->Advertise(kCtx, r, nullptr);
  ASSERT_FALSE(all.has_value());
  const auto* d = base::As<AdvertiseError>(all.error());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->AllFailed());
  EXPECT_EQ(all.error().message().rfind("advertisement reached no collector (2 failed): ", 0), 0u);
  // A semicolon separates failures, so two failures give exactly one.
  EXPECT_EQ(std::count(all.error().message().begin(), all.error().message().end(), ';'), 1);
}

TEST_F(CollectorTest, AdvertiseMultipleOverOneConnection) {
  StandInCollector sc;
  // The second record is refused and the third accepted, which shows that a refusal ends neither
  // the batch nor the connection and that results keep the order of the records.
  sc.SetAcks({1, 0, 1});
  auto c = Collector::NewCollector(sc.Addr());
  AdvertiseOptions o;
  o.WithAck = true;
  auto res = c->AdvertiseMultiple(kCtx, ads(3), &o);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_FALSE(res[0].has_value());
  ASSERT_TRUE(res[1].has_value());
  EXPECT_EQ(res[1]->message(), "collector rejected advertisement");
  EXPECT_FALSE(res[2].has_value());
  auto got = sc.Received();
  ASSERT_EQ(got.size(), 3u);
  // The first record's command is the one the connection was opened for, so no command precedes
  // it; the later records each carry their own.
  EXPECT_FALSE(got[0].leadingCommand);
  EXPECT_TRUE(got[1].leadingCommand);
  EXPECT_TRUE(got[2].leadingCommand);
  EXPECT_EQ(got[2].command, 58);
  EXPECT_EQ(sc.Connections(), 1);

  o.PrivateAd = ad("p");
  auto refused = c->AdvertiseMultiple(kCtx, ads(2), &o);
  for (const auto& r : refused) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message(), "AdvertiseMultiple does not support opts.PrivateAd; use Advertise for public+private ad pairs");
  }
  EXPECT_EQ(sc.Received().size(), 3u);
}

// ---- Pings ----

TEST_F(CollectorTest, PingsAndSecurityQueries) {
  CollectorOptions opts;
  // Only ADMINISTRATOR depends on the user, so the WRITE query below succeeds and the anonymous
  // ADMINISTRATOR query is turned down.
  opts.authorize = [](const std::string& level, const std::string& user) {
    return level != "ADMINISTRATOR" || user == "alice@example.org";
  };
  opts.unregistered = {60025};
  StandInCollector sc(opts);
  auto c = Collector::NewCollector(sc.Addr());

  auto plain = c->Ping(kCtx);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->User, "alice@example.org");
  EXPECT_EQ(plain->AuthMethod, "CLAIMTOBE");
  EXPECT_TRUE(plain->Authentication);
  // A plain ping asks about no level, so false and an empty Permission mean that nothing was
  // asked, not that access was refused.
  EXPECT_FALSE(plain->Authorized);
  EXPECT_EQ(plain->Permission, "");
  EXPECT_FALSE(plain->SessionID.empty());

  PingOptions write{60021, 0};
  auto w = c->PingWithOptions(kCtx, &write);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_TRUE(w->Authorized);
  EXPECT_EQ(w->Permission, "WRITE");
  EXPECT_EQ(w->Reason, "");

  PingOptions config{60025, 0};
  auto nf = c->PingWithOptions(kCtx, &config);
  // A level without a registered command is an answer about the daemon, so it comes back as a
  // result with CommandNotFound set, not as an error.
  ASSERT_TRUE(nf.has_value()) << nf.error().message();
  EXPECT_TRUE(nf->CommandNotFound);
  EXPECT_EQ(nf->Reason, "the daemon registers no command at CONFIG");

  PingOptions badCmd{0, 60030};
  EXPECT_EQ(c->PingWithOptions(kCtx, &badCmd).error().message(), "ping: command 60030 is not a QV_NOP_* command");
  PingOptions daemonNop{0, 60026};
  EXPECT_TRUE(c->PingWithOptions(kCtx, &daemonNop).has_value());

  // An anonymous client that the daemon refuses without authenticating it.
  setUser("");
  PingOptions admin{60023, 0};
  auto anon = c->PingWithOptions(kCtx, &admin);
  // The refusal ends the handshake early, yet it has to arrive as a ping result with a reason, not
  // as a failed call.
  ASSERT_TRUE(anon.has_value()) << anon.error().message();
  EXPECT_FALSE(anon->Authorized);
  EXPECT_FALSE(anon->Authentication);
  EXPECT_EQ(anon->Reason,
            "the daemon does not authorize the unauthenticated connection at ADMINISTRATOR; it did not "
            "authenticate the connection");

  EXPECT_EQ(Collector::NewCollector("")->Ping(kCtx).error().message(), "ping: no collector address configured");
}

}  // namespace
}  // namespace velmarkit::collector
