// The function subcommand against the stand-in of the user-function control
// command on loopback: the request records it sends, the listing and notes it
// prints, and how it reports refusals and wrong words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "cmd/velmardb-cli/function.h"
#include "rovel/record.h"
#include "standins.h"
#include "velmarkit/config/config.h"

namespace {

using namespace control_standins;
using Words = std::vector<std::string>;

// What one run of the subcommand leaves behind. The usage text goes to err while the returned
// message goes to error, so a case can expect both, or a message with err empty.
struct Outcome {
  std::string out, err, error;  // error: "(no error)" on success
};

class FunctionSubcommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host's constructor cannot report a failed listen; it leaves the address empty, and the
    // test stops here instead of failing later on a connect.
    ASSERT_FALSE(host_.addr().empty());
    // The method and the domain match what CommandHost sets up on its side, so the two can agree
    // without any credentials.
    ASSERT_TRUE(cfg_.ParseText("SEC_CLIENT_AUTHENTICATION_METHODS = CLAIMTOBE\nUID_DOMAIN = example.org\n", "test"));
  }

  // Fresh streams for each call, so a case sees its own output alone. The braces fill Outcome by
  // position and depend on the order of its fields.
  Outcome run(const Words& words) {
    std::ostringstream out, err;
    auto st = cli::runFunction(base::Context::Background(), cfg_, host_.addr(), words, out, err);
    return {out.str(), err.str(), st ? "(no error)" : st.error().message()};
  }

  // Binary mode keeps the bytes as given. The stream is a temporary, closed at the end of its
  // statement, so the file is complete before its path is returned.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string p = tmp_.path() + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  base::TempDir tmp_;
  CommandHost host_;
  velmarkit::config::Config cfg_;
};

// The rows share one registry and depend on their order: the listing shows what the two
// registrations before it left, and the last replace is refused because dbl was removed just
// before.
TEST_F(FunctionSubcommand, RequestsAndReplies) {
  auto fns = UserFunctions::New(host_);
  // The length is given because the bytes include zeros: taken as a C string it would be empty.
  // Nine bytes make twelve base64 characters without padding, and the final 0xff shows up as the
  // closing "/" of Source.
  const std::string wasm = write("dbl.wasm", std::string("\0asm\1\0\0\0\xff", 9));
  const std::string script = write("sum.cas", "sum_init() = 0;\n");
  // Script text under a .wasm name: the replace row passes -kind script, and the request then
  // carries that kind and the plain text, not base64.
  const std::string text = write("text.wasm", "dbl(x) = x + x;");
  struct Case {
    Words words;
    std::string request;  // the request's text
    std::string out;
    std::string error = "(no error)";
  };
  // The rows also pin how words become a request: no words means list, "Register" and "AGGREGATE"
  // are sent in lower case, one or two dashes both work, an empty -add is left out, and remove
  // sends no Source for its -file. In the listing, Arity 1 with MaxArity -1 reads "1+", and no
  // declared arity reads "-".
  const Case cases[] = {
      {{}, R"([Action = "list"])", "no user functions are registered\n"},
      {{"Register", "dbl", "-file", wasm, "-arity", "1", "-max-arity", "-1"},
       R"([Action = "register"; Arity = 1; Kind = "wasm"; MaxArity = -1; Name = "dbl"; Source = "AGFzbQEAAAD/"])",
       "registered user function \"dbl\"\n"},
      {{"register", "total", "--file", script, "-role", "AGGREGATE", "-init", "sum_init", "-add", ""},
       R"([Action = "register"; InitDef = "sum_init"; Kind = "script"; Name = "total"; Role = "aggregate"; Source = "sum_init() = 0;\n"])",
       "registered user function \"total\"\n"},
      {{"list"},
       R"([Action = "list"])",
       "NAME   KIND    ORIGIN    ARGS  STATE  IDENTITY\n"
       "dbl    wasm    database  1+    ready  \n"
       "total  script  database  -     ready  \n"},
      // The server's refusal is the whole message.
      {{"register", "avg", "-file", script, "-role", "aggregate", "-arity", "1"},
       R"([Action = "register"; Arity = 1; Kind = "script"; Name = "avg"; Role = "aggregate"; Source = "sum_init() = 0;\n"])",
       "",
       "an aggregate takes no argument count: it is named against one argument attribute whatever it is, so there "
       "is nothing to declare"},
      {{"remove", "dbl", "-file", wasm},
       R"([Action = "remove"; Name = "dbl"])",
       "removed user function \"dbl\"\n"},
      {{"replace", "dbl", "-file", text, "-kind", "script"},
       R"([Action = "replace"; Kind = "script"; Name = "dbl"; Source = "dbl(x) = x + x;"])",
       "",
       "no user function named \"dbl\""},
  };
  for (const auto& c : cases) {
    // Counted before the run so that the check below proves exactly one new request, also for the
    // refused rows: their errors come from the server's reply.
    const auto before = fns->requests.all().size();
    auto o = run(c.words);
    EXPECT_EQ(o.error, c.error) << c.request;
    EXPECT_EQ(o.out, c.out) << c.request;
    EXPECT_EQ(o.err, "") << c.request;
    ASSERT_EQ(fns->requests.all().size(), before + 1) << c.request;
    auto req = fns->requests.last();
    EXPECT_EQ(req->String(), c.request);
  }
}

TEST_F(FunctionSubcommand, ListingWithStates) {
  auto fns = UserFunctions::New(host_);
  // An empty reason gives a ready function and no StateReason; any other text gives a failed one.
  auto status = [](const std::string& name, const std::string& checksum, const std::string& reason) {
    auto r = rovel::Rovel::New();
    r->InsertAttrString("Name", name);
    r->InsertAttrString("Kind", "wasm");
    r->InsertAttrString("Origin", "config");
    r->InsertAttrString("Role", "function");
    r->InsertAttr("Arity", 2);
    r->InsertAttr("MaxArity", 4);
    r->InsertAttrString("Checksum", checksum);
    r->InsertAttrString("Path", "/etc/velmar/fns/" + name + ".wasm");
    r->InsertAttrString("State", reason.empty() ? "ready" : "failed");
    if (!reason.empty()) r->InsertAttrString("StateReason", reason);
    return r;
  };
  // The 64 digits of the checksum are cut to the first 12 in the IDENTITY column.
  fns->add(status("clamp", "sha256:" + std::string(64, 'c'), ""));
  // Without a checksum, IDENTITY falls back to the path.
  fns->add(status("scale", "", "fuel exhausted while loading"));
  auto o = run({"list", "-kind", "wasm"});
  EXPECT_EQ(o.error, "(no error)");
  // Arity 2 and MaxArity 4 read "2..4". The reason for a failure does not fit the table and
  // follows it after a blank line.
  EXPECT_EQ(o.out,
            "NAME   KIND  ORIGIN  ARGS  STATE   IDENTITY\n"
            "clamp  wasm  config  2..4  ready   sha256:cccccccccccc\n"
            "scale  wasm  config  2..4  failed  /etc/velmar/fns/scale.wasm\n"
            "\n"
            "scale: fuel exhausted while loading\n");
}

// Wrong actions and incomplete requests show the usage text and send nothing;
// malformed flags give their message alone.
TEST_F(FunctionSubcommand, BadWords) {
  auto fns = UserFunctions::New(host_);
  const std::string usage = cli::functionUsageText();
  struct Case {
    Words words;
    std::string err;
    std::string error;
  };
  // The last two rows show that flags are parsed before the action is looked at: "frob" is unknown
  // and the register lacks its -file, yet the flag's message is the one reported.
  const Case cases[] = {
      {{"frob", "f"}, usage, "unknown function action \"frob\""},
      {{"remove"}, usage, "remove needs the function's name"},
      {{"REPLACE", "f"}, usage, "replace needs -file <path>"},
      {{"register", "f", "-file", tmp_.path() + "/none.wasm"}, usage,
       "read " + tmp_.path() + "/none.wasm: No such file or directory"},
      {{"register", "f", "-arity", "one"}, "", "-arity: parsing \"one\": invalid syntax"},
      {{"frob", "--merge"}, "", "-merge needs the name of a def"},
  };
  for (const auto& c : cases) {
    auto o = run(c.words);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.err, c.err) << c.error;
    EXPECT_EQ(o.out, "") << c.error;
  }
  // Requests pile up over the whole loop, so one check at the end covers all the rows.
  EXPECT_TRUE(fns->requests.all().empty());
}

// A refusal without an Error names the action.
TEST_F(FunctionSubcommand, RefusalWithoutReason) {
  auto s = Scripted::New(host_, kUserFunctionCommand);
  auto r = rovel::Rovel::New();
  r->InsertAttrBool("Ok", false);
  s->reply(r);
  EXPECT_EQ(run({"remove", "f"}).error, "remove failed");
  r = rovel::Rovel::New();
  r->InsertAttrBool("Ok", true);
  r->InsertAttr("Count", 0);
  s->reply(r);
  // A note-less success prints an empty line; a listing of none says so.
  EXPECT_EQ(run({"remove", "f"}).out, "\n");
  EXPECT_EQ(run({"list"}).out, "no user functions are registered\n");
  // A count the server does not keep ends in a transport failure, whatever it claims.
  r->InsertAttr("Count", int64_t{1} << 62);
  s->reply(r);
  auto o = run({"list"});
  // The wording of the failure is left open; what matters is that the false count is reported as
  // an error and no partial listing is printed.
  EXPECT_NE(o.error, "(no error)");
  EXPECT_EQ(o.out, "");
}

TEST_F(FunctionSubcommand, NothingListening) {
  std::string dead;
  {
    // Binding to port 0 and letting the listener go at the end of the block yields a well-formed
    // address on which nothing listens any more.
    auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    dead = (*l)->Addr();
  }
  std::ostringstream out, err;
  auto st = cli::runFunction(base::Context::Background(), cfg_, dead, {"list"}, out, err);
  ASSERT_FALSE(st.has_value());
  // Only the prefix is compared, as the rest is the reason the connection failed.
  EXPECT_TRUE(st.error().message().starts_with("connecting to " + dead + ": ")) << st.error().message();
}

}  // namespace
