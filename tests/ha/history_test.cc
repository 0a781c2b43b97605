#include "history.h"

#include <gtest/gtest.h>

namespace hatest {
namespace {

Operation W(const std::string& key, int64_t v, Outcome o, uint64_t inv, uint64_t done) {
  return Operation{true, key, v, o, "n1", inv, done, false, {}};
}
Operation R(const std::string& node, const std::string& key, std::optional<int64_t> v, uint64_t inv,
            bool strict = true) {
  return Operation{false, key, v, Outcome::kOk, node, inv, inv + 1, strict, {}};
}

// Two keys, one write of unknown outcome and one refused; both nodes read
// after all of them.
std::vector<Operation> Clean() {
  return {W("a", 1, Outcome::kOk, 1, 2),       W("a", 2, Outcome::kOk, 3, 4),
          W("a", 3, Outcome::kUnknown, 5, 0),  W("b", 10, Outcome::kOk, 6, 7),
          W("b", 11, Outcome::kFailed, 8, 9),  R("n1", "a", 3, 20),
          R("n2", "a", 3, 21),                 R("n1", "b", 10, 22),
          R("n2", "b", 10, 23),                R("n2", "a", 1, 4, false)};
}

TEST(HistoryCheck, CleanHistoryPasses) {
  EXPECT_EQ(Check(Clean(), {"n1", "n2"}), std::vector<std::string>{});
  // A write of unknown outcome may also be missing, on every node alike.
  auto ops = Clean();
  ops[5].value = 2;
  ops[6].value = 2;
  EXPECT_EQ(Check(ops, {"n1", "n2"}), std::vector<std::string>{});
}

TEST(HistoryCheck, EachFaultIsCaught) {
  struct Case {
    const char* name;
    std::size_t at;  // the read changed
    std::optional<int64_t> value;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"lost acknowledged write", 7, std::nullopt,
       {"lost: b on n1 is absent; 10 was acknowledged", "unequal: b is absent on n1 and 10 on n2"}},
      {"stale read", 6, 1,
       {"older: a on n2 holds 1; 2 was acknowledged", "unequal: a is 3 on n1 and 1 on n2"}},
      {"never written", 8, 99, {"invented: b on n2 holds 99", "unequal: b is 10 on n1 and 99 on n2"}},
      {"refused write applied", 8, 11,
       {"refused write visible: b on n2 holds 11", "unequal: b is 10 on n1 and 11 on n2"}},
      {"unequal nodes", 6, 2, {"unequal: a is 3 on n1 and 2 on n2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = Clean();
    ops[c.at].value = c.value;
    EXPECT_EQ(Check(ops, {"n1", "n2"}), c.want);
  }
}

TEST(HistoryCheck, ReadsThatMayLagAndUnreadNodes) {
  auto ops = Clean();
  // A lagging read before the acknowledgement is no fault; one never taken
  // from a node is.
  ops.push_back(R("n3", "a", std::nullopt, 0, false));
  EXPECT_EQ(Check(ops, {"n1", "n2"}), std::vector<std::string>{});
  EXPECT_EQ(Check(ops, {"n1", "n2", "n3"}),
            (std::vector<std::string>{"unequal: a is 3 on n1 and unread on n3", "unequal: b is 10 on n1 and unread on n3"}));
  // A strict read invoked before the write was acknowledged may miss it.
  ops.push_back(R("n1", "b", std::nullopt, 6));
  ops.push_back(R("n1", "b", 10, 30));
  EXPECT_EQ(Check(ops, {"n1", "n2"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace hatest
