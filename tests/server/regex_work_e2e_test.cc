// A reader's query that compiles one large regular expression after another,
// sent to the real velmardb by a user with READ access only: the evaluation
// ends with the error value once its work is used up, so the constraint
// matches nothing, and another client is served meanwhile and after. Every process started is killed and reaped also when a check fails.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "server_fixture.h"

namespace {

using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

// Terms joined by `op`, each a call (P standing for its pattern) on a distinct
// pattern of `classes` Unicode classes; 300 take the engine a few hundred
// milliseconds to build. None matches "x", so every term is evaluated while
// work is left.
std::string terms(const std::string& op, const std::string& call, int classes) {
  std::string text;
  for (int i = 0; i < classes; i++) text += "\\\\pL";
  std::string out;
  for (int i = 0; i < 60; i++) {
    if (i > 0) out += " " + op + " ";
    std::string term = call;
    term.replace(term.find('P'), 1, "strcat(\"" + text + "\", \"#" + std::to_string(i) + "\")");
    out += term;
  }
  return out;
}

class RegexWork : public velmardb_home::ServerTest {};

TEST_F(RegexWork, ReaderBuildingLargePatternsGetsErrorAndOthersAreServed) {
  // The writer is the local user, proved through the file system; a session
  // that merely claims a name stays unauthenticated and may only read.
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string me = pw->pw_name;
  std::string policy = "ALLOW_READ = " + me + "@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n" +
                       "ALLOW_WRITE = " + me + "@example.org/127.0.0.1\n";
  if (::geteuid() == 0) policy += "FS_ROOT_TO_VELMAR = false\n";
  home_->configure(policy);
  Process p;
  auto reader = startAndConnect(p);
  ASSERT_NE(reader, nullptr);
  std::string as;
  auto writer = velmardb_home::Connect(addr_, "", {"FS"}, &as);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  ASSERT_EQ(as, me + "@example.org");
  ASSERT_TRUE(dbrpc::CreateTable(*writer, kCtx, "jobs").has_value());
  {
    auto tx = dbrpc::BeginTable(*writer, kCtx, "jobs");
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE(tx->NewRovel(kCtx, "j1", "Owner = \"alice\"\nCpus = 4\n").has_value());
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
  }
  // Read access only.
  EXPECT_FALSE(dbrpc::CreateTable(reader, kCtx, "mine").has_value());

  // A constraint whose evaluation ends with error matches nothing; the same
  // shape over small patterns matches the record.
  const struct {
    std::string constraint;
    size_t matches;
  } cases[] = {
      {"!(" + terms("||", "regexp(P, \"x\")", 300) + ")", 0},
      {"!(" + terms("||", "regexps(P, \"x\", \"y\") != \"x\"", 300) + ")", 0},
      {"!(" + terms("||", "regexp(P, \"x\")", 3) + ")", 1},
  };
  for (const auto& c : cases) {
    base::Result<std::vector<std::string>> got;
    std::jthread hostileRead([&] { got = dbrpc::QueryTable(reader, kCtx, "jobs", c.constraint, 0); });
    // Served while the reader's query runs, and after.
    auto other = dbrpc::QueryTable(*writer, kCtx, "jobs", "Cpus == 4", 0);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_EQ(other->size(), 1u);
    hostileRead.join();
    ASSERT_TRUE(got.has_value()) << got.error().message() << "\n" << home_->log();
    EXPECT_EQ(got->size(), c.matches) << c.constraint.substr(0, 60);
  }
  auto after = dbrpc::QueryTable(*writer, kCtx, "jobs", "Owner == \"alice\"", 0);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->size(), 1u);
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

}  // namespace
