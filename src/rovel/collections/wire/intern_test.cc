/*
 * Exercises the intern table through its public calls: dense ids, names shared across letter
 * cases, the privacy flag, snapshots, lasting views and use from several threads. Each test builds
 * its own table, so the ids it expects follow from the order of its own Intern calls alone. The
 * threaded test gathers the ids its threads received and compares them once all threads have
 * joined.
 */
#include "rovel/collections/wire/intern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace rovel::wire {
namespace {

TEST(WireIntern, FirstSpellingIsCanonicalAndCaseSharesID) {
  InternTable t;
  EXPECT_EQ(t.Intern("Foo"), 0u);
  EXPECT_EQ(t.Intern("FOO"), 0u);
  EXPECT_EQ(t.Intern("bar"), 1u);
  EXPECT_EQ(t.Name(0), std::make_pair(std::string_view("Foo"), true));
  EXPECT_EQ(t.Len(), 2u);
  EXPECT_EQ(t.LookupID("fOO"), std::make_pair(0u, true));
  EXPECT_EQ(t.LookupID("never"), std::make_pair(0u, false));
  EXPECT_EQ(t.Len(), 2u);
  EXPECT_EQ(t.Name(t.Len()), std::make_pair(std::string_view(), false));
  EXPECT_FALSE(t.IsPrivate(99));
  EXPECT_EQ(t.InternName("BAR"), std::make_pair(1u, true));
}

TEST(WireIntern, NonASCIICaseSharesID) {
  InternTable t;
  EXPECT_EQ(t.Intern("\xC3\x84pfel"), 0u);  // Ä
  EXPECT_EQ(t.Intern("\xC3\xA4pfel"), 0u);  // ä
  EXPECT_EQ(t.Len(), 1u);
}

TEST(WireIntern, PrivacyFollowsFirstSpelling) {
  int calls = 0;
  InternTable t([&](std::string_view name) {
    ++calls;
    return name == "Secret";
  });
  const uint32_t id = t.Intern("Secret");
  EXPECT_TRUE(t.IsPrivate(id));
  EXPECT_EQ(t.Intern("SECRET"), id);
  EXPECT_TRUE(t.IsPrivate(id));
  EXPECT_FALSE(t.IsPrivate(t.Intern("public")));
  // Asked about SECRET, the predicate would answer false; two calls for three spellings show that
  // it ran for Secret and public only.
  EXPECT_EQ(calls, 2);
}

TEST(WireIntern, NamesIsASnapshot) {
  InternTable t;
  EXPECT_TRUE(t.Names().empty());
  t.Intern("a");
  auto before = t.Names();
  t.Intern("b");
  EXPECT_EQ(before, std::vector<std::string>{"a"});
  EXPECT_EQ(t.Names(), (std::vector<std::string>{"a", "b"}));
}

TEST(WireIntern, ViewsStayValidAcrossManyAdditions) {
  InternTable t;
  t.Intern("first");
  const std::string_view first = t.Name(0).first;
  for (int i = 0; i < 20000; ++i) t.Intern("n" + std::to_string(i));
  EXPECT_EQ(first, "first");
  EXPECT_EQ(t.Name(0).first.data(), first.data());
  // The name "first" holds id 0, which puts each later name one id above its own number.
  EXPECT_EQ(t.Name(12345).first, "n12344");
  EXPECT_EQ(t.Len(), 20001u);
}

TEST(WireIntern, ConcurrentInternAndRead) {
  InternTable t;
  constexpr int kThreads = 8;
  constexpr int kNames = 2000;
  std::vector<std::vector<uint32_t>> ids(kThreads, std::vector<uint32_t>(kNames));
  std::atomic<bool> bad{false};
  {
    std::vector<std::jthread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&, th] {
        // 7 and 2000 share no factor, so each thread meets every k exactly once and fills its
        // whole row of ids.
        for (int i = 0; i < kNames; ++i) {
          // Every thread interns the same names in a different case and order.
          const int k = (i * 7 + th * 131) % kNames;
          std::string name = "Name" + std::to_string(k);
          if (th % 2) name[0] = 'n';
          const uint32_t id = t.Intern(name);
          ids[th][k] = id;
          auto [got, found] = t.Name(id);
          // The canonical spelling may be Name5 or name5, whichever thread came first, so only the
          // length can be compared.
          if (!found || got.size() != name.size()) bad = true;
          const uint32_t n = t.Len();
          if (n > 0 && !t.Name(n - 1).second) bad = true;
        }
      });
    }
  }
  EXPECT_FALSE(bad);
  EXPECT_EQ(t.Len(), static_cast<uint32_t>(kNames));
  for (int th = 1; th < kThreads; ++th) EXPECT_EQ(ids[th], ids[0]);
}

}  // namespace
}  // namespace rovel::wire
