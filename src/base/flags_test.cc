/*
 * Drives FlagSet through its public calls, with accepted command lines, refused ones and the
 * printed summary. Every test works on a Fixture, whose constructor registers four flags, so the
 * defaults are in place before Parse runs. The tables then compare targets, remaining arguments or
 * error text.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// fs keeps pointers to the fields beside it, so a Fixture must stay where it was built: a copy
// would still write into the original's fields.
struct Fixture {
  FlagSet fs{"prog"};
  std::string listen;
  bool version = false;
  std::int64_t rows = 0;
  int clients = 0;
  Fixture() {
    fs.String(&listen, "listen", ":0", "listen address");
    fs.Bool(&version, "version", false, "print version");
    fs.Int64(&rows, "rows", 100, "rows");
    fs.Int(&clients, "clients", 1, "clients");
  }
};

TEST(FlagSet, ParsesForms) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    bool version;
    std::int64_t rows;
    int clients;
    std::vector<std::string> rest;
  };
  // A value may itself start with a dash, as -7 does after -rows. A lone "-" ends the flags and
  // stays in the rest, whereas "--" ends them and is dropped.
  std::vector<Case> cases = {
      {{}, ":0", false, 100, 1, {}},
      {{"-listen", "127.0.0.1:5"}, "127.0.0.1:5", false, 100, 1, {}},
      {{"--listen=a:1", "-version"}, "a:1", true, 100, 1, {}},
      {{"-version=false", "-rows", "-7", "-clients=+3"}, ":0", false, -7, 3, {}},
      {{"-rows", "5", "extra", "-version"}, ":0", false, 5, 1, {"extra", "-version"}},
      {{"--", "-version"}, ":0", false, 100, 1, {"-version"}},
      {{"-", "-version"}, ":0", false, 100, 1, {"-", "-version"}},
      {{"-listen="}, "", false, 100, 1, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse(c.args).has_value());
    EXPECT_EQ(f.listen, c.listen);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.rows, c.rows);
    EXPECT_EQ(f.clients, c.clients);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 4294967296 is 2^32: it would fit the int64 of -rows, but not the 32-bit int behind -clients.
  std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-rows", "x"}, "invalid value \"x\" for flag -rows"},
      {{"-rows=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -rows"},
      {{"-clients=4294967296"}, "invalid value \"4294967296\" for flag -clients"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
  for (const char* h : {"-h", "-help", "--help"}) {
    Fixture f;
    auto st = f.fs.Parse({h});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrHelp));
  }
}

// The fixture registers listen first, yet clients is expected on top. version shows no default
// because false is its zero value.
TEST(FlagSet, UsageListsFlagsByName) {
  Fixture f;
  EXPECT_EQ(f.fs.Usage(),
            "Usage of prog:\n"
            "  -clients int\n    \tclients (default 1)\n"
            "  -listen string\n    \tlisten address (default \":0\")\n"
            "  -rows int\n    \trows (default 100)\n"
            "  -version\n    \tprint version\n");
}

}  // namespace
}  // namespace base
