/*
 * Exercises the ownership registry through its public handle: tests set up owners with Set, Claim
 * or ClaimIdentities, then check the result with the queries and with write gates built for
 * made-up sessions. Table names are spelled in varying case throughout, because ownership has to
 * match whatever the case. Tests that go on after a refused change also check that the earlier
 * state survived it.
 */
#include "server/table_owners.h"

#include <gtest/gtest.h>

namespace server {
namespace {

using V = std::vector<std::string>;

// Builds a peer that has passed authentication. The arguments run user, address, session, unlike
// the field order of Peer, so the common case needs just a user. The empty default session id can
// match no grant, which leaves the identity rules to decide.
Peer authenticated(std::string user, std::string addr = "192.0.2.10:40000", std::string session = "") {
  return Peer{std::move(session), std::move(user), std::move(addr), true};
}

// The refused claim mixes a table the owner already has with one held elsewhere, so a partly
// applied change would show up in Held.
TEST(TableOwners, ConflictNamesTheTableAndTheHolderAndChangesNothing) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(owners.Claim("jobqd-sync", {"jobs"}).has_value());
  ASSERT_TRUE(owners.Claim("federation", {"pool_a"}).has_value());
  auto err = owners.Claim("federation", {"pool_a", "Jobs"});
  ASSERT_FALSE(err.has_value());
  // The message quotes the table as the refused caller spelled it, "Jobs", not as the holder
  // registered it, "jobs".
  EXPECT_EQ(err.error().message(),
            "table is already maintained by another writer in this daemon: \"Jobs\" is held by jobqd-sync");
  EXPECT_TRUE(base::Is(err.error(), ErrTableHeld));
  EXPECT_EQ(owners.Held("federation"), V{"pool_a"});
  EXPECT_EQ(owners.Owners("jobs"), V{"jobqd-sync"});
  // An owner's own tables never conflict.
  EXPECT_TRUE(owners.Claim("jobqd-sync", {"JOBS", "history"}).has_value());
  EXPECT_EQ(owners.Held("jobqd-sync"), (V{"JOBS", "history"}));
}

// Removal is checked by both routes, Claim and Set with an empty list, the second on an owner that
// has identity rules.
TEST(TableOwners, EmptyListRemovesTheOwnerAndItsRules) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(owners.Claim("replication", {"a", "b"}).has_value());
  ASSERT_TRUE(owners.Claim("replication", {}).has_value());
  EXPECT_FALSE(owners.Owned("a"));
  EXPECT_TRUE(owners.Held("replication").empty());

  ASSERT_TRUE(owners.ClaimIdentities("identity", {{"notes", {"alice@example.org"}}}).has_value());
  EXPECT_TRUE(owners.Owned("NOTES"));
  owners.Set("identity", {});
  EXPECT_FALSE(owners.Owned("notes"));
  EXPECT_TRUE(owners.Identities("notes").empty());
}

// The table stays owned but loses its rule, so alice, whom the rule would have admitted, is now
// refused like any other ungranted session.
TEST(TableOwners, SetDropsIdentityRules) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(owners.ClaimIdentities("identity", {{"notes", {"alice@example.org"}}}).has_value());
  owners.Set("identity", {"notes"});
  EXPECT_TRUE(owners.Owned("notes"));
  EXPECT_TRUE(owners.Identities("notes").empty());
  EXPECT_FALSE(owners.WriteGate(authenticated("alice@example.org"))("notes"));
}

// A claim is not additive: after {a, b} and then {c}, a and b are unowned and writable again,
// while c is closed, also when asked for as "C".
TEST(TableOwners, ClaimReplacesTheWholeList) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(owners.Claim("history-import", {"a", "b"}).has_value());
  ASSERT_TRUE(owners.Claim("history-import", {"c"}).has_value());
  EXPECT_EQ(owners.Held("history-import"), V{"c"});
  auto gate = owners.WriteGate(authenticated("bob@example.org"));
  EXPECT_TRUE(gate("a"));
  EXPECT_TRUE(gate("b"));
  EXPECT_FALSE(gate("C"));
}

// Set skips the conflict check, so one table can have two owners. Federation names it twice in
// different case yet is listed once, and sorts first although it was set second. A grant to either
// owner is enough to write.
TEST(TableOwners, SetAllowsTwoOwnersListedInOrder) {
  auto owners = TableOwners::NewTableOwners();
  owners.Set("jobqd-sync", {"jobs"});
  owners.Set("federation", {"Jobs", "jobs"});
  EXPECT_EQ(owners.Owners("JOBS"), (V{"federation", "jobqd-sync"}));
  owners.GrantSession("s-fed", "federation");
  EXPECT_TRUE(owners.WriteGate(authenticated("x@example.org", "", "s-fed"))("jobs"));
}

// Both gates are made once and asked again after the grants change. A gate must therefore look
// grants up on each call; caching them like identity decisions would let sess-1 keep writing after
// its revocation.
TEST(TableOwners, GrantedSessionWritesUntilRevoked) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(owners.Claim("history-import", {"job_history"}).has_value());
  owners.GrantSession("sess-1", "history-import");
  auto child = owners.WriteGate(authenticated("velmar@pool.example.org", "127.0.0.1:5000", "sess-1"));
  auto other = owners.WriteGate(authenticated("velmar@pool.example.org", "127.0.0.1:5001", "sess-2"));
  EXPECT_TRUE(child("job_history"));
  EXPECT_FALSE(other("job_history"));
  owners.RevokeSession("sess-1");
  EXPECT_FALSE(child("job_history"));
  EXPECT_FALSE(other("job_history"));
  // A session granted to another owner does not help.
  owners.GrantSession("sess-2", "federation");
  EXPECT_FALSE(other("job_history"));
  // Empty session ids are ignored.
  owners.GrantSession("", "history-import");
  EXPECT_FALSE(owners.WriteGate(authenticated("velmar@pool.example.org"))("job_history"));
}

// A rule without a host part ignores the address, so even unparsable address text is admitted. The
// authenticated flag is still required: the right user name without it is refused.
TEST(TableOwners, DomainIdentityAdmitsFromAnyAddressWhenAuthenticated) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(owners.ClaimIdentities("identity", {{"Notes", {"alice@example.org"}}}).has_value());
  EXPECT_EQ(owners.Identities("notes"), V{"alice@example.org"});
  EXPECT_TRUE(owners.WriteGate(authenticated("alice@example.org", "198.51.100.7:1"))("notes"));
  EXPECT_TRUE(owners.WriteGate(authenticated("alice@example.org", "not an address"))("NOTES"));
  EXPECT_FALSE(owners.WriteGate(authenticated("bob@example.org"))("notes"));
  Peer unauthenticated = authenticated("alice@example.org");
  unauthenticated.Authenticated = false;
  EXPECT_FALSE(owners.WriteGate(unauthenticated)("notes"));
  EXPECT_FALSE(owners.WriteGate(authenticated("unauthenticated@unmapped"))("notes"));
  EXPECT_FALSE(owners.WriteGate(authenticated(""))("notes"));
}

TEST(TableOwners, IdentityWithHostPartConsultsTheAddress) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(owners.ClaimIdentities("identity", {{"notes", {"alice@example.org/192.0.2.0/24"}}}).has_value());
  EXPECT_TRUE(owners.WriteGate(authenticated("alice@example.org", "192.0.2.5:4000"))("notes"));
  EXPECT_FALSE(owners.WriteGate(authenticated("alice@example.org", "198.51.100.5:4000"))("notes"));
}

// Held gives a before b because the rules arrive in a std::map, which iterates by key; c has an
// empty list and is never claimed.
TEST(TableOwners, ClaimIdentitiesSkipsEmptyListsAndChecksConflicts) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(owners.ClaimIdentities("identity", {{"b", {"alice@example.org"}}, {"a", {"bob@example.org"}}, {"c", {}}})
                  .has_value());
  EXPECT_EQ(owners.Held("identity"), (V{"a", "b"}));
  EXPECT_FALSE(owners.Owned("c"));
  ASSERT_TRUE(owners.Claim("schedules", {"schedules"}).has_value());
  auto err = owners.ClaimIdentities("identity", {{"SCHEDULES", {"alice@example.org"}}});
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(base::Is(err.error(), ErrTableHeld));
  EXPECT_EQ(owners.Held("identity"), (V{"a", "b"}));
  // Every list is empty here, so nothing is left to claim and the owner goes away, just as with an
  // empty Claim.
  ASSERT_TRUE(owners.ClaimIdentities("identity", {{"a", {}}, {"b", {}}}).has_value());
  EXPECT_TRUE(owners.Held("identity").empty());
  EXPECT_FALSE(owners.Owned("a"));
}

// Claims report success without recording anything, so the later queries stay empty and even a
// default, unauthenticated peer may write.
TEST(TableOwners, AbsentRegistryAllowsEverything) {
  TableOwners none;
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_TRUE(none.Claim("jobqd-sync", {"jobs"}).has_value());
  EXPECT_TRUE(none.ClaimIdentities("identity", {{"jobs", {"alice@example.org"}}}).has_value());
  none.Set("federation", {"jobs"});
  none.GrantSession("s", "federation");
  none.RevokeSession("s");
  EXPECT_TRUE(none.Held("jobqd-sync").empty());
  EXPECT_TRUE(none.Owners("jobs").empty());
  EXPECT_FALSE(none.Owned("jobs"));
  EXPECT_TRUE(none.Identities("jobs").empty());
  EXPECT_TRUE(none.WriteGate(Peer{})("jobs"));
}

}  // namespace
}  // namespace server
