// The stand-in collector answering queries from the records it holds, as the
// federation hub's discovery asks them: by type, constraint and projection,
// with the ads daemons send it and their withdrawal.
#include <gtest/gtest.h>

#include <set>

#include "standin_collector.h"
#include "velmarkit/collector/collector.h"

namespace {

using velmarkit::collector::Collector;
using velmarkit::collector::QueryOptions;
using velmarkit::standins::StandInCollector;

const base::ContextPtr kCtx = base::Context::Background();

// Sets MyType and Name, the pair a record is held under, and Federate as something for a
// constraint to test.
std::shared_ptr<rovel::Rovel> ad(const std::string& type, const std::string& name,
                                 std::vector<std::pair<std::string, std::string>> strings, bool federate) {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("MyType", type);
  r->InsertAttrString("Name", name);
  for (auto& [k, v] : strings) r->InsertAttrString(k, v);
  r->InsertAttrBool("Federate", federate);
  return r;
}

// A record without a Name appears as "?", so its loss shows in a comparison. Being a set, the
// result ignores order and repeats.
std::set<std::string> names(const std::vector<std::shared_ptr<rovel::Rovel>>& ads) {
  std::set<std::string> out;
  for (const auto& a : ads) out.insert(a->EvaluateAttrString("Name").value_or("?"));
  return out;
}

std::vector<std::shared_ptr<rovel::Rovel>> query(Collector& c, const std::string& type, const std::string& constraint,
                                                 std::vector<std::string> projection) {
  QueryOptions o;
  o.Limit = -1;
  o.Projection = std::move(projection);
  auto r = c.QueryAdsWithOptions(kCtx, type, constraint, &o);
  // A failed query is reported but does not end the test; the caller goes on with an empty list.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? r->first : std::vector<std::shared_ptr<rovel::Rovel>>{};
}

TEST(StandInCollectorHeld, AnswersByTypeConstraintAndProjection) {
  StandInCollector sc;
  sc.ServeHeld(true);
  // The records of each type differ in what the queries below select on: Federate for the two
  // jobqds, MirroredJobqdName for the other two.
  sc.Hold(ad("Jobqd", "ap1@127.0.0.1", {{"MyAddress", "<127.0.0.1:1>"}}, true));
  sc.Hold(ad("Jobqd", "ap2@127.0.0.1", {{"MyAddress", "<127.0.0.1:2>"}}, false));
  sc.Hold(ad("VelmarDB", "spoke1", {{"MyAddress", "<127.0.0.1:3>"}, {"MirroredJobqdName", "ap1@127.0.0.1"}}, true));
  sc.Hold(ad("VelmarDB", "plain", {{"MyAddress", "<127.0.0.1:4>"}}, true));
  auto c = Collector::NewCollector(sc.Addr());

  auto present = query(*c, "Jobqd", "", {"Name"});
  EXPECT_EQ(names(present), (std::set<std::string>{"ap1@127.0.0.1", "ap2@127.0.0.1"}));
  // An empty list must stop the test here, since the next line reads its first element.
  ASSERT_FALSE(present.empty());
  EXPECT_EQ(present[0]->GetAttributes(), std::vector<std::string>{"Name"});

  // Federate is tested though the projection omits it, which works because matching looks at the
  // held record and projection comes after.
  auto matched = query(*c, "Jobqd", "Federate == true", {"Name", "MyAddress"});
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0]->EvaluateAttrString("MyAddress"), "<127.0.0.1:1>");
  EXPECT_FALSE(matched[0]->Lookup("Federate").has_value());

  auto spokes = query(*c, "VelmarDB", "MirroredJobqdName =!= undefined", {"Name", "MyAddress", "MirroredJobqdName"});
  EXPECT_EQ(names(spokes), std::set<std::string>{"spoke1"});

  // A daemon's ad replaces the one held under its name; its withdrawal
  // removes it; a record of another type is untouched.
  auto plain = ad("VelmarDB", "Plain", {{"MyAddress", "<127.0.0.1:5>"}, {"MirroredJobqdName", "ap2@127.0.0.1"}}, true);
  ASSERT_TRUE(c->Advertise(kCtx, plain, nullptr).has_value());
  // No acks are configured, so the return of Advertise does not tell that the record has been
  // handled. The wait ends when the newest entry is no longer the query, which came with command
  // 74.
  ASSERT_TRUE(sc.WaitFor([](const auto& v) { return !v.empty() && v.back().command != 74; }, std::chrono::seconds(60)));
  spokes = query(*c, "VelmarDB", "MirroredJobqdName =!= undefined", {"Name"});
  // "Plain" took the place of "plain", as names are compared without regard to case. The count
  // therefore stays at 4, and the new spelling is what comes back.
  EXPECT_EQ(names(spokes), (std::set<std::string>{"spoke1", "Plain"}));
  EXPECT_EQ(sc.Held().size(), 4u);

  auto withdraw = rovel::Rovel::New();
  // This MyType makes the record a withdrawal; TargetType and Name then say what is to go.
  withdraw->InsertAttrString("MyType", "Query");
  withdraw->InsertAttrString("TargetType", "VelmarDB");
  withdraw->InsertAttrString("Name", "spoke1");
  velmarkit::collector::AdvertiseOptions inv;
  inv.Command = velmarkit::collector::kCommandInvalidate;
  ASSERT_TRUE(c->Advertise(kCtx, withdraw, &inv).has_value());
  ASSERT_TRUE(sc.WaitFor([](const auto& v) { return !v.empty() && v.back().command == 59; }, std::chrono::seconds(60)));
  EXPECT_EQ(names(query(*c, "VelmarDB", "", {"Name"})), std::set<std::string>{"Plain"});
  // The record is held as "ap2", so the first call shows that case is ignored. The second finds
  // nothing left to drop.
  EXPECT_TRUE(sc.Drop("jobqd", "AP2@127.0.0.1"));
  EXPECT_FALSE(sc.Drop("jobqd", "ap2@127.0.0.1"));
  EXPECT_EQ(names(query(*c, "Jobqd", "", {"Name"})), std::set<std::string>{"ap1@127.0.0.1"});
}

TEST(StandInCollectorHeld, ConfiguredAnswerUnlessServingHeld) {
  StandInCollector sc;
  sc.SetAnswer({ad("Machine", "m1", {}, true)});
  sc.Hold(ad("Jobqd", "ap1@127.0.0.1", {}, true));
  auto c = Collector::NewCollector(sc.Addr());
  // A configured answer is sent whatever was asked: the query is for Jobqd and gets the Machine
  // record. The held one appears only after ServeHeld(true).
  EXPECT_EQ(names(query(*c, "Jobqd", "", {"Name"})), std::set<std::string>{"m1"});
  sc.ServeHeld(true);
  EXPECT_EQ(names(query(*c, "Jobqd", "", {"Name"})), std::set<std::string>{"ap1@127.0.0.1"});
}

}  // namespace
