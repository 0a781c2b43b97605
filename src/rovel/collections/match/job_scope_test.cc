/*
 * Builds request scopes from short record texts and checks what each attribute became:
 * precomputed, dependent on the target, or absent. The later tests use those scopes to list the
 * resource names an expression needs and to rewrite references for the resource's side. Expected
 * pairs hold the names read and whether that list is complete.
 */
#include "rovel/collections/match/job_scope.h"

#include <gtest/gtest.h>

#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

// EXPECT_TRUE does not return on failure, so a text that fails to parse goes on to FromAST as a
// null tree.
std::shared_ptr<Rovel> Job(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << r.error().message();
  return Rovel::FromAST(r ? *r : nullptr);
}

ast::ExprPtr E(std::string_view text) {
  auto e = ParseExpr(text);
  EXPECT_TRUE(e) << e.error().message();
  return e ? e->AST() : nullptr;
}

using Names = std::vector<std::string>;

// Both sides have a Memory. TARGET.Memory makes Requirements dependent, while the unscoped Memory
// is the request's own 2048 and adds no resource read. Lookups use other spellings to check that
// case is ignored.
TEST(JobScopeTest, PrecomputedAndTargetDependentAttributes) {
  auto job = Job("[Memory = 2048; Requirements = TARGET.Memory >= Memory]");
  jobScope s = jobValues(*job);
  auto [mem, kind] = s.lookup("memory");
  EXPECT_EQ(kind, jobScope::kPrecomputed);
  EXPECT_EQ(mem.String(), "2048");
  EXPECT_EQ(s.lookup("REQUIREMENTS").second, jobScope::kDependent);
  EXPECT_EQ(s.lookup("nothing").second, jobScope::kAbsent);
  EXPECT_EQ(lookupJob(nullptr, "memory").second, jobScope::kAbsent);
  EXPECT_EQ(s.attrSlotReads("requirements"), (std::pair<Names, bool>{{"Memory"}, true}));
}

// B never mentions the target; it depends on it through A, and X reaches its read list by the same
// path.
TEST(JobScopeTest, DependenceFollowsRequestReferences) {
  auto job = Job("[A = TARGET.X; B = A + 1; C = 3]");
  jobScope s = jobValues(*job);
  EXPECT_EQ(s.dep, (std::unordered_set<std::string>{"a", "b"}));
  EXPECT_EQ(s.lookup("c").first.String(), "3");
  EXPECT_EQ(s.attrSlotReads("b"), (std::pair<Names, bool>{{"X"}, true}));
  auto deps = s.depAttrs();
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].name, "a");
  EXPECT_EQ(deps[1].name, "b");
  EXPECT_EQ(deps[1].reads, Names{"X"});
  EXPECT_FALSE(deps[1].opaque);
}

// U only names W, yet its list is incomplete because eval in W may read anything. Own shows that
// unrelated attributes keep their values.
TEST(JobScopeTest, ClockAndWholeRecordReadsAreTargetDependent) {
  auto job = Job("[T = CurrentTime + 1; W = eval(\"x\"); U = W; Own = 1; CT = MY.CurrentTime]");
  jobScope s = jobValues(*job);
  EXPECT_EQ(s.lookup("t").second, jobScope::kDependent);
  EXPECT_EQ(s.lookup("ct").second, jobScope::kDependent);
  EXPECT_EQ(s.lookup("w").second, jobScope::kDependent);
  EXPECT_EQ(s.lookup("own").second, jobScope::kPrecomputed);
  EXPECT_FALSE(s.attrSlotReads("u").second);
  // A request that defines CurrentTime reads its own attribute.
  auto own = Job("[CurrentTime = 5; T = CurrentTime + 1]");
  // The value 6 is 5 + 1: the request's own attribute wins over the clock, so T can be
  // precomputed.
  EXPECT_EQ(jobValues(*own).lookup("t").first.String(), "6");
}

// Only Cpus is listed: MY.Missing can be nothing but undefined, and PARENT.P is not read from the
// resource.
TEST(JobScopeTest, UnscopedNamesTheRequestLacksReadTheResource) {
  auto job = Job("[R = Cpus > 2 && MY.Missing =?= undefined && PARENT.P == 1]");
  jobScope s = jobValues(*job);
  EXPECT_EQ(s.attrSlotReads("r"), (std::pair<Names, bool>{{"Cpus"}, true}));
  // Repeated names are listed once, first spelling kept.
  EXPECT_EQ(s.slotReads(E("TARGET.Disk + disk + TARGET.DISK")),
            (std::pair<Names, bool>{{"Disk"}, true}));
}

// A depends on the linked slot, but B must still be computed and the link must be back once
// jobValues returns.
TEST(JobScopeTest, TargetLinkIsRestored) {
  auto job = Job("[A = TARGET.X; B = 1]");
  auto slot = Job("[X = 1]");
  job->SetTarget(slot);
  jobScope s = jobValues(*job);
  EXPECT_EQ(job->GetTarget(), slot);
  EXPECT_EQ(s.lookup("b").first.String(), "1");
}

TEST(JobScopeTest, SlotFrameReferences) {
  auto job = Job(
      "[I = 4; S = \"x\"; U = undefined; Er = error; L = {1, 2}; D = TARGET.Y]");
  jobScope s = jobValues(*job);
  struct Case {
    std::string ref;
    std::string want;
    bool readsResource;
  };
  // Grouped by outcome: scalars, undefined and error are folded in, a list and a dependent
  // attribute are read through TARGET, and the clock goes the same way. Only the two spellings of
  // Nope without MY. end up reading the resource.
  const Case cases[] = {
      {"I", "4", false},
      {"MY.S", "\"x\"", false},
      {"U", "undefined", false},
      {"Er", "error", false},
      {"L", "TARGET.L", false},
      {"D", "TARGET.D", false},
      {"CurrentTime", "TARGET.CurrentTime", false},
      {"MY.CurrentTime", "TARGET.CurrentTime", false},
      {"MY.Nope", "undefined", false},
      {"Nope", "Nope", true},
      {".Nope", "Nope", true},
      {"PARENT.I", "undefined", false},
  };
  for (const auto& tc : cases) {
    auto e = E(tc.ref);
    ASSERT_EQ(e->kind(), ast::NodeKind::AttributeReference) << tc.ref;
    auto [out, reads] = slotFrameRef(ast::As<ast::AttributeReference>(*e), &s);
    EXPECT_EQ(out->String(), tc.want) << tc.ref;
    EXPECT_EQ(reads, tc.readsResource) << tc.ref;
  }
  // No scope: every name is absent from the request.
  auto [out, reads] = slotFrameRef(ast::As<ast::AttributeReference>(*E("I")), nullptr);
  EXPECT_EQ(out->String(), "I");
  EXPECT_TRUE(reads);
}

// The second case has no TARGET. reference; the record literal alone is enough. MY.B belongs to
// the evaluating side and does not count.
TEST(JobScopeTest, RefersToJob) {
  EXPECT_TRUE(refersToJob(E("f(1, {2, TARGET.A})").get()));
  EXPECT_TRUE(refersToJob(E("[a = 1].a").get()));
  EXPECT_TRUE(refersToJob(E("(x ? 1 : TARGET.B)").get()));
  EXPECT_FALSE(refersToJob(E("A + MY.B > 2").get()));
}

}  // namespace
}  // namespace rovel::collections
