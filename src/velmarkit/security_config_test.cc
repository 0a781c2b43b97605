/*
 * Checks how configuration text becomes a SecurityConfig: scoped SEC_ key lookup, method and
 * cipher lists, levels, token locations, server fields, the record a context carries, and the rate
 * limit manager kept for a configuration. Most tests walk a table, parse each text with
 * ConfigFromText and compare fields of the resulting record. The token location tests go a level
 * lower and pass a ProcessFacts, so user id, environment and home come from the case and not from
 * the running process. The bearer token file test is the one whose steps depend on each other:
 * they share two directories and must run in order.
 */
#include "velmarkit/security_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/typed_error.h"
#include "velmarkit/config/config.h"
#include "velmarkit/credentials.h"
#include "velmarkit/ratelimit/ratelimit.h"
#include "velmarkit/test_support.h"

namespace velmarkit {
namespace {

using testing::ConfigFromText;
using testing::WriteFile;
using Strings = std::vector<std::string>;

// Records every key asked for.
class RecordingGetter final : public config::ConfigGetter {
 public:
  // Answering nullopt to each key makes the lookup walk its whole chain, so one call shows the
  // full order of fallbacks. The method is const in the interface, which is why the list it
  // appends to is mutable.
  std::optional<std::string> Get(std::string_view key) const override {
    asked.emplace_back(key);
    return std::nullopt;
  }
  mutable Strings asked;
};

// Keys are compared as an ordered list, so the right keys in the wrong order fail too. An
// ADVERTISE_ context passes through DAEMON before DEFAULT, and a lower case context is raised
// first: advertise_jobqd asks for SEC_ADVERTISE_JOBQD_INTEGRITY. The DEFAULT context asks for its
// key once, not twice.
TEST(SecurityConfig, ScopedLookupChains) {
  struct Case {
    std::string context, setting;
    Strings keys;
  } cases[] = {
      {"CLIENT", "CRYPTO_METHODS", {"SEC_CLIENT_CRYPTO_METHODS", "SEC_DEFAULT_CRYPTO_METHODS"}},
      {"ADVERTISE_MASTER", "ENCRYPTION",
       {"SEC_ADVERTISE_MASTER_ENCRYPTION", "SEC_DAEMON_ENCRYPTION", "SEC_DEFAULT_ENCRYPTION"}},
      {"advertise_jobqd", "INTEGRITY",
       {"SEC_ADVERTISE_JOBQD_INTEGRITY", "SEC_DAEMON_INTEGRITY", "SEC_DEFAULT_INTEGRITY"}},
      {"WRITE", "AUTHENTICATION", {"SEC_WRITE_AUTHENTICATION", "SEC_DEFAULT_AUTHENTICATION"}},
      {"DEFAULT", "AUTHENTICATION", {"SEC_DEFAULT_AUTHENTICATION"}},
      {"SOMETHING", "AUTHENTICATION", {"SEC_SOMETHING_AUTHENTICATION", "SEC_DEFAULT_AUTHENTICATION"}},
  };
  for (const Case& c : cases) {
    // A new getter for each case keeps the keys of one lookup out of the next comparison.
    RecordingGetter g;
    auto [value, where, found] = secSetting(&g, c.context, c.setting);
    EXPECT_FALSE(found);
    EXPECT_EQ(g.asked, c.keys) << c.context;
  }
  // A value made only of blanks counts as not set. The CLIENT key exists here but holds a space
  // and a tab, so the lookup goes on and reports DEFAULT as the scope that answered.
  auto cfg = ConfigFromText("SEC_CLIENT_AUTHENTICATION = \t \nSEC_DEFAULT_AUTHENTICATION =  required \n");
  auto [value, where, found] = secSetting(cfg.get(), "CLIENT", "AUTHENTICATION");
  EXPECT_TRUE(found);
  EXPECT_EQ(where, "DEFAULT");
  EXPECT_EQ(mapSecurityLevel(value), "REQUIRED");
}

// NONE is added for CLIENT when the list comes from the built-in default or a DEFAULT key, not
// when a CLIENT key names the methods: SSL under DEFAULT gives SSL, NONE, while FS under CLIENT
// stays FS. The pair FS, TOKEN under DEFAULT is treated like no setting and yields the full
// built-in list. A lower case "client" still finds the DEFAULT key but gets no NONE.
TEST(SecurityConfig, MethodLists) {
  struct Case {
    std::string config, context;
    // Order and duplicates count. IDTOKENS and TOKEN both map to TOKEN and both stay, fs_remote
    // maps to FS, and ANONYMOUS becomes NONE in its own place. Unsupported names are dropped, and
    // a list with nothing left stays empty instead of going back to the default.
    Strings want;
  } cases[] = {
      {"", "CLIENT", {"FS", "TOKEN", "KERBEROS", "SCITOKENS", "SSL", "NONE"}},
      {"", "DAEMON", {"FS", "TOKEN", "KERBEROS", "SCITOKENS", "SSL"}},
      {"SEC_DEFAULT_AUTHENTICATION_METHODS = fs, token", "CLIENT", {"FS", "TOKEN", "KERBEROS", "SCITOKENS", "SSL", "NONE"}},
      {"SEC_DEFAULT_AUTHENTICATION_METHODS = FS ,TOKEN", "DAEMON", {"FS", "TOKEN", "KERBEROS", "SCITOKENS", "SSL"}},
      {"SEC_DEFAULT_AUTHENTICATION_METHODS = SSL", "CLIENT", {"SSL", "NONE"}},
      {"SEC_DEFAULT_AUTHENTICATION_METHODS = SSL", "DAEMON", {"SSL"}},
      {"SEC_CLIENT_AUTHENTICATION_METHODS = FS", "CLIENT", {"FS"}},
      {"SEC_DEFAULT_AUTHENTICATION_METHODS = ANONYMOUS, SSL", "READ", {"NONE", "SSL"}},
      {"SEC_CLIENT_AUTHENTICATION_METHODS = IDTOKENS, TOKEN, CLAIMTOBE", "CLIENT", {"TOKEN", "TOKEN"}},
      {"SEC_CLIENT_AUTHENTICATION_METHODS = fs_remote scitoken kerberos password munge", "CLIENT",
       {"FS", "SCITOKENS", "KERBEROS", "PASSWORD"}},
      {"SEC_CLIENT_AUTHENTICATION_METHODS = CLAIMTOBE, NTSSPI", "CLIENT", {}},
      {"SEC_DAEMON_AUTHENTICATION_METHODS = TOKEN", "ADVERTISE_MASTER", {"TOKEN"}},
      // The context as given decides about ANONYMOUS.
      {"SEC_DEFAULT_AUTHENTICATION_METHODS = SSL", "client", {"SSL"}},
  };
  for (const Case& c : cases) {
    auto cfg = ConfigFromText(c.config + "\n");
    EXPECT_EQ(GetSecurityConfig(cfg.get(), 1, c.context).AuthMethods, c.want) << c.config << " / " << c.context;
  }
  // A null configuration with an empty context gives the same list as an empty configuration with
  // CLIENT, NONE included.
  EXPECT_EQ(GetSecurityConfig(nullptr, 1, "").AuthMethods, (Strings{"FS", "TOKEN", "KERBEROS", "SCITOKENS", "SSL", "NONE"}));
  // An empty list gets no leading separator.
  EXPECT_EQ(appendMethod("", "ANONYMOUS"), "ANONYMOUS");
  // The search for an existing method ignores case, and a list that already has it comes back
  // unchanged, with its own spelling.
  EXPECT_EQ(appendMethod("SSL, anonymous", "ANONYMOUS"), "SSL, anonymous");
  EXPECT_TRUE(isStaleAuthDefault(" Fs , tOkEn "));
  // Spaces around the names are ignored but a tab is not, so this text counts as a deliberate
  // setting.
  EXPECT_FALSE(isStaleAuthDefault("FS,\tTOKEN"));
}

// Cipher names are raised to upper case and keep their order, and commas or blanks separate them.
// Unknown names are dropped. With no setting the list is AES, but a setting holding only unknown
// names gives an empty list, not AES.
TEST(SecurityConfig, CipherLists) {
  struct Case {
    std::string config;
    Strings want;
  } cases[] = {
      {"", {"AES"}},
      {"SEC_DEFAULT_CRYPTO_METHODS = blowfish, 3des, rot13", {"BLOWFISH", "3DES"}},
      {"SEC_CLIENT_CRYPTO_METHODS = 3DES AES", {"3DES", "AES"}},
      {"SEC_CLIENT_CRYPTO_METHODS = rot13", {}},
  };
  for (const Case& c : cases) {
    auto cfg = ConfigFromText(c.config + "\n");
    EXPECT_EQ(GetSecurityConfig(cfg.get(), 1, "CLIENT").CryptoMethods, c.want) << c.config;
  }
}

// The three levels are looked up independently, so requiring encryption leaves the other two at
// OPTIONAL. A word that is not a level, such as yes, also gives OPTIONAL. A blank CLIENT value
// falls through to DEFAULT, while a real one wins over it: Preferred beats NEVER.
TEST(SecurityConfig, Levels) {
  struct Case {
    std::string config;
    std::string auth, enc, integ;
  } cases[] = {
      {"", "OPTIONAL", "OPTIONAL", "OPTIONAL"},
      {"SEC_DEFAULT_ENCRYPTION = required", "OPTIONAL", "REQUIRED", "OPTIONAL"},
      {"SEC_DEFAULT_ENCRYPTION = yes", "OPTIONAL", "OPTIONAL", "OPTIONAL"},
      {"SEC_CLIENT_AUTHENTICATION =  \t \nSEC_DEFAULT_AUTHENTICATION = never", "NEVER", "OPTIONAL", "OPTIONAL"},
      {"SEC_CLIENT_INTEGRITY = Preferred\nSEC_DEFAULT_INTEGRITY = NEVER", "OPTIONAL", "OPTIONAL", "PREFERRED"},
  };
  for (const Case& c : cases) {
    auto cfg = ConfigFromText(c.config + "\n");
    SecurityConfig r = GetSecurityConfig(cfg.get(), 1, "CLIENT");
    EXPECT_EQ(r.Authentication, c.auth) << c.config;
    EXPECT_EQ(r.Encryption, c.enc) << c.config;
    EXPECT_EQ(r.Integrity, c.integ) << c.config;
  }
}

TEST(SecurityConfig, SmallReaders) {
  struct Case {
    std::string text;
    // Three outcomes are kept apart: true, false, and nullopt for a key that is empty or absent.
    // Text that is not a recognised yes, such as 2, is false and not an error.
    std::optional<bool> want;
  } cases[] = {{"Y", true}, {"on", true}, {" TRUE ", true}, {"2", false}, {"no", false}, {"", std::nullopt}};
  for (const Case& c : cases) {
    auto cfg = ConfigFromText("FS_ROOT_TO_VELMAR = " + c.text + "\n");
    EXPECT_EQ(fsRootToVelmar(cfg.get()), c.want) << c.text;
  }
  EXPECT_EQ(fsRootToVelmar(ConfigFromText("").get()), std::nullopt);
  // Surrounding blanks are trimmed from the values, and a directory that is not configured,
  // FS_REMOTE_DIR here, leaves an empty string.
  auto cfg = ConfigFromText("VELMAR_USER =  svc \nFS_LOCAL_DIR = /var/fs \nUID_DOMAIN = example.org\n");
  SecurityConfig r = GetSecurityConfig(cfg.get(), 7, "");
  EXPECT_EQ(r.VelmarUsername, "svc");
  EXPECT_EQ(r.FSLocalDir, "/var/fs");
  EXPECT_EQ(r.FSRemoteDir, "");
  EXPECT_EQ(r.UIDDomain, "example.org");
  EXPECT_EQ(r.Command, 7);
  // The credential cache and the privilege runner are the process-wide ones, whatever the
  // configuration says.
  EXPECT_EQ(r.Credentials, ProcessCredentialCache());
  EXPECT_EQ(r.VelmarPrivRunner, ProcessPrivRunner());
  EXPECT_EQ(GetSecurityConfig(nullptr, 1, "").VelmarUsername, "velmar");
}

// SEC_TOKEN_DIRECTORY wins over the rest. Without it, euid 0 or a non-empty VELMAR_INHERIT selects
// the system directory, and other processes get .velmar/tokens.d under their home. A system
// directory set to nothing stays empty for root and does not turn into a path under /root. Without
// a home the result is empty.
TEST(SecurityConfig, TokenDirectoryChoice) {
  auto env = [](std::optional<std::string> inherit) {
    // The value is captured by copy because the returned function is called after env has
    // returned. Names other than VELMAR_INHERIT read as not set.
    return [inherit](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "VELMAR_INHERIT" ? inherit : std::nullopt;
    };
  };
  struct Case {
    std::string config;
    std::uint32_t euid;
    // nullopt means the variable is not set and an empty string means it is set to nothing. The
    // case with the empty string expects the home directory, so only a value with content marks an
    // inherited process.
    std::optional<std::string> inherit;
    std::string home;
    std::string want;
  } cases[] = {
      {"SEC_TOKEN_DIRECTORY =  /etc/velmar/mytokens \nSEC_TOKEN_SYSTEM_DIRECTORY = /sys", 1000, std::nullopt, "/home/alice",
       "/etc/velmar/mytokens"},
      {"SEC_TOKEN_SYSTEM_DIRECTORY = /etc/velmar/tokens.d", 0, std::nullopt, "/root", "/etc/velmar/tokens.d"},
      {"SEC_TOKEN_SYSTEM_DIRECTORY =", 0, std::nullopt, "/root", ""},
      {"SEC_TOKEN_SYSTEM_DIRECTORY = /etc/velmar/tokens.d", 1000, "<10.0.0.1:9618>#1", "/home/alice",
       "/etc/velmar/tokens.d"},
      {"SEC_TOKEN_SYSTEM_DIRECTORY = /etc/velmar/tokens.d", 1000, "", "/home/alice", "/home/alice/.velmar/tokens.d"},
      {"", 1000, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    ProcessFacts f;
    f.euid = c.euid;
    f.getenv = env(c.inherit);
    f.home = c.home;
    EXPECT_EQ(chooseTokenDir(ConfigFromText(c.config + "\n").get(), f), c.want) << c.config << " euid " << c.euid;
  }
  // Only methods that use tokens get a directory.
  auto cfg = ConfigFromText("SEC_CLIENT_AUTHENTICATION_METHODS = FS\nSEC_TOKEN_DIRECTORY = /t\n");
  EXPECT_EQ(GetSecurityConfig(cfg.get(), 1, "CLIENT").TokenDir, "");
  // The directory setting is the same as above, so the change of method from FS to TOKEN is what
  // fills the field.
  cfg = ConfigFromText("SEC_CLIENT_AUTHENTICATION_METHODS = TOKEN\nSEC_TOKEN_DIRECTORY = /t\n");
  EXPECT_EQ(GetSecurityConfig(cfg.get(), 1, "CLIENT").TokenDir, "/t");
}

// The search order is the file named by BEARER_TOKEN_FILE, then bt_u with the euid in
// XDG_RUNTIME_DIR, then the same name in the temporary directory. The per-user candidates must be
// regular, non-empty, owned by that euid and not writable by group or others. One that fails a
// test is passed over and the search goes on.
TEST(SecurityConfig, BearerTokenFileChoice) {
  // The steps give files to uids 1000 and 1001, and changing a file's owner needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files owned by another user";
  base::TempDir runtime, tmp;
  // The number matches f.euid below, since the file looked for is named after the effective user
  // and not after the real one running the test.
  const std::string name = "bt_u1000";
  std::string named = runtime.Join("named");
  std::string runtimeDir = runtime.path();
  auto env = [&](bool withNamed, bool withRuntime) {
    // The returned function copies the paths and both flags, as the parameters of env are gone by
    // the time it is called.
    return [=](const char* n) -> std::optional<std::string> {
      std::string_view k = n;
      if (k == "BEARER_TOKEN_FILE" && withNamed) return named;
      if (k == "XDG_RUNTIME_DIR" && withRuntime) return runtimeDir;
      return std::nullopt;
    };
  };
  ProcessFacts f;
  f.euid = 1000;
  // Both directories are private to the test, so files in the real /tmp cannot change the result.
  f.tmpDir = tmp.path();
  // ASSERT_EQ returns only from this lambda: a failed chown marks the test as failed but the steps
  // go on.
  auto own = [](const std::string& p, uid_t uid) { ASSERT_EQ(::chown(p.c_str(), uid, 0), 0); };

  struct Step {
    std::string what;
    // Changes made here stay for the steps after it, so steps cannot be reordered or removed on
    // their own. The private runtime file, for example, exists because two earlier steps wrote it
    // and changed its owner.
    std::function<void()> setup;
    // withNamed is true in every step, yet the named file is first written by the second last one.
    // Until then the steps also show that a named file that does not exist is passed over.
    bool withNamed, withRuntime;
    std::string want;
  } steps[] = {
      {"nothing there", [] {}, true, true, ""},
      {"a private file in /tmp", [&] { WriteFile(tmp.Join(name), "tok"); own(tmp.Join(name), 1000); }, true, true,
       tmp.Join(name)},
      {"a planted file in the runtime directory is passed over",
       [&] { WriteFile(runtime.Join(name), "planted"); own(runtime.Join(name), 1001); }, true, true, tmp.Join(name)},
      {"group-writable is passed over", [&] { own(runtime.Join(name), 1000); ASSERT_EQ(::chmod(runtime.Join(name).c_str(), 0620), 0); },
       true, true, tmp.Join(name)},
      {"world-writable is passed over", [&] { ASSERT_EQ(::chmod(runtime.Join(name).c_str(), 0602), 0); }, true, true,
       tmp.Join(name)},
      {"private runtime file wins", [&] { ASSERT_EQ(::chmod(runtime.Join(name).c_str(), 0600), 0); }, true, true,
       runtime.Join(name)},
      {"without XDG_RUNTIME_DIR", [] {}, true, false, tmp.Join(name)},
      {"empty runtime file is passed over", [&] { WriteFile(runtime.Join(name), ""); }, true, true, tmp.Join(name)},
      {"a symbolic link is passed over",
       [&] {
         ASSERT_EQ(::unlink(runtime.Join(name).c_str()), 0);
         // The link points at a file that would qualify by itself. Following it would return the
         // path in the runtime directory, so the expected path tells the two behaviours apart.
         ASSERT_EQ(::symlink(tmp.Join(name).c_str(), runtime.Join(name).c_str()), 0);
       },
       true, true, tmp.Join(name)},
      {"a directory is passed over",
       [&] {
         ASSERT_EQ(::unlink(tmp.Join(name).c_str()), 0);
         // Mode and owner are right here, so being a directory is the only reason to pass it over.
         // The link in the runtime directory now leads to this directory, and no candidate is
         // left.
         ASSERT_EQ(::mkdir(tmp.Join(name).c_str(), 0700), 0);
         own(tmp.Join(name), 1000);
       },
       true, true, ""},
      {"the named file comes first", [&] { WriteFile(named, "n"); }, true, true, named},
      {"an empty named file is passed over", [&] { WriteFile(named, ""); }, true, true, ""},
  };
  for (const Step& s : steps) {
    // The setup must run before the search, since it creates the state that the expected path
    // describes.
    s.setup();
    f.getenv = env(s.withNamed, s.withRuntime);
    EXPECT_EQ(discoverBearerTokenFile(f), s.want) << s.what;
  }
}

// SCITOKENS_FILE is trimmed and handed on as a path. The test creates no such file, so the setting
// is taken without a look at the disk.
TEST(SecurityConfig, SciTokensFileSetting) {
  auto cfg = ConfigFromText("SEC_CLIENT_AUTHENTICATION_METHODS = SCITOKENS\nSCITOKENS_FILE =  /run/tok \n");
  EXPECT_EQ(GetSecurityConfig(cfg.get(), 1, "CLIENT").TokenFile, "/run/tok");
}

// UseDefaultCAs has three states: the configured value, true when SSL or SCITOKENS is in the list
// and nothing is configured, and nullopt when no method needs it.
TEST(SecurityConfig, ClientTrustSettings) {
  auto cfg = ConfigFromText(
      "SEC_CLIENT_AUTHENTICATION_METHODS = SSL\nAUTH_SSL_CLIENT_CERTFILE = /c.pem\nAUTH_SSL_CLIENT_CAFILE = /ca.pem\n"
      "AUTH_SSL_CLIENT_USE_DEFAULT_CAS = false\n");
  SecurityConfig r = GetSecurityConfig(cfg.get(), 1, "CLIENT");
  EXPECT_EQ(r.CertFile, "/c.pem");
  // A certificate without a key setting is accepted, and the key field stays empty.
  EXPECT_EQ(r.KeyFile, "");
  EXPECT_EQ(r.CAFile, "/ca.pem");
  EXPECT_EQ(r.UseDefaultCAs, false);
  // SCITOKENS still needs to check the server, so the trust settings are filled even though the
  // certificate is left out.
  cfg = ConfigFromText("SEC_CLIENT_AUTHENTICATION_METHODS = SCITOKENS\nAUTH_SSL_CLIENT_CERTFILE = /c.pem\n");
  r = GetSecurityConfig(cfg.get(), 1, "CLIENT");
  EXPECT_EQ(r.CertFile, "");  // only SSL presents a certificate
  EXPECT_EQ(r.UseDefaultCAs, true);
  EXPECT_EQ(GetSecurityConfig(ConfigFromText("SEC_CLIENT_AUTHENTICATION_METHODS = FS\n").get(), 1, "").UseDefaultCAs,
            std::nullopt);
}

// With FS alone, the TLS, signing key and trust domain fields stay empty although the text sets
// several of them. The SciTokens audience, issuers and mapper are filled whatever the method list
// says.
TEST(SecurityConfig, ServerRecordWithFSOnly) {
  base::TempDir dir;
  // Each map line holds a method, a pattern and a replacement. The doubled backslash puts a single
  // one in the file, so the replacement is the first group of the match.
  WriteFile(dir.Join("map"), "SCITOKENS ^.*,(.*)$ \\1\n");
  std::shared_ptr<const config::Config> cfg = ConfigFromText(
      "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\nAUTH_SSL_SERVER_CERTFILE = /s.pem\nSEC_PASSWORD_DIRECTORY = /p\n"
      "TRUST_DOMAIN = example.org\nSCITOKENS_SERVER_AUDIENCE = https://a.example.org, https://b.example.org\n"
      "CERTIFICATE_MAPFILE = " +
      dir.Join("map") + "\n");
  SecurityConfig r = GetServerSecurityConfig(cfg, 74000, "DAEMON");
  EXPECT_EQ(r.AuthMethods, Strings{"FS"});
  EXPECT_EQ(r.CertFile, "");
  EXPECT_EQ(r.CAFile, "");
  EXPECT_EQ(r.UseDefaultCAs, std::nullopt);
  EXPECT_EQ(r.TokenSigningKeyDir, "");
  EXPECT_EQ(r.TrustDomain, "");
  EXPECT_EQ(r.SciTokensServerAudience, (Strings{"https://a.example.org", "https://b.example.org"}));
  // No setting speaks of foreign token types here, so the built-in issuer is the single entry.
  EXPECT_EQ(r.SciTokensForeignTokenIssuers, Strings{std::string(kDefaultForeignTokenIssuer)});
  ASSERT_TRUE(r.SciTokensMapper);
  // The first part of the pattern is greedy and runs to the last comma, so the group holds what
  // follows it: carol. The bool reports that a line matched.
  EXPECT_EQ(r.SciTokensMapper("https://issuer.example.org,carol"), (std::pair<std::string, bool>{"carol", true}));
  // Without CERTIFICATE_MAPFILE the mapper is an empty function, which a caller must test before
  // calling.
  EXPECT_FALSE(GetServerSecurityConfig(ConfigFromText(""), 1, "").SciTokensMapper);
}

TEST(SecurityConfig, ServerRecordWithTLSAndTokens) {
  struct Case {
    std::string extra;
    // A plain number is trimmed and used as it stands. Text with a unit, such as 1h, does not
    // parse and gives 0, the same as no setting.
    int64_t maxAge;
    // TRUST_DOMAIN comes first, an empty one falls back to UID_DOMAIN, and with neither the field
    // is empty.
    std::string trust;
  } cases[] = {
      {"SEC_TOKEN_MAX_AGE =  3600 \nTRUST_DOMAIN = pool.example.org\nUID_DOMAIN = example.org", 3600, "pool.example.org"},
      {"SEC_TOKEN_MAX_AGE = 1h\nTRUST_DOMAIN =\nUID_DOMAIN = example.org", 0, "example.org"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    // Client and server settings are both present with different values, so a server record that
    // read a client key would show /c.pem or /client-ca.pem.
    std::shared_ptr<const config::Config> cfg = ConfigFromText(
        "SEC_DEFAULT_AUTHENTICATION_METHODS = SSL, TOKEN\nAUTH_SSL_CLIENT_CERTFILE = /c.pem\n"
        "AUTH_SSL_SERVER_CERTFILE = /s.pem\nAUTH_SSL_SERVER_KEYFILE = /s.key\nAUTH_SSL_SERVER_CADIR = /cas\n"
        "AUTH_SSL_CLIENT_CAFILE = /client-ca.pem\nSEC_PASSWORD_DIRECTORY = /etc/velmar/passwords.d\n"
        "SEC_TOKEN_POOL_SIGNING_KEY_FILE = /etc/velmar/pool\nSEC_SCITOKENS_ALLOW_FOREIGN_TOKEN_TYPES = false\n" +
        c.extra + "\n");
    SecurityConfig r = GetServerSecurityConfig(cfg, 74000, "DAEMON");
    EXPECT_EQ(r.AuthMethods, (Strings{"SSL", "TOKEN"}));
    EXPECT_EQ(r.CertFile, "/s.pem");
    EXPECT_EQ(r.KeyFile, "/s.key");
    EXPECT_EQ(r.CAFile, "");  // the server side's own trust settings
    EXPECT_EQ(r.CADir, "/cas");
    EXPECT_EQ(r.UseDefaultCAs, true);
    EXPECT_EQ(r.TokenSigningKeyDir, "/etc/velmar/passwords.d");
    EXPECT_EQ(r.TokenPoolSigningKeyFile, "/etc/velmar/pool");
    EXPECT_EQ(r.TokenMaxAge, c.maxAge) << c.extra;
    EXPECT_EQ(r.TrustDomain, c.trust) << c.extra;
    // Turning foreign token types off empties the list, where the default would have put the
    // built-in issuer.
    EXPECT_TRUE(r.SciTokensForeignTokenIssuers.empty());
  }
}

// Three paths are covered: a record in the context is used, user work without a record is refused,
// and daemon work is built from the configuration.
TEST(SecurityConfig, OrDefaultPrefersTheContextsRecord) {
  auto cfg = ConfigFromText("SEC_CLIENT_AUTHENTICATION_METHODS = FS\n");
  auto bg = base::Context::Background();
  auto carried = std::make_shared<SecurityConfig>();
  carried->AuthMethods = {"SSL"};
  auto ctx = WithUserCredential(WithSecurityConfig(bg, carried), "query for alice");
  auto r = GetSecurityConfigOrDefault(ctx, cfg.get(), 5, "CLIENT", "<127.0.0.1:9618>");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->AuthMethods, Strings{"SSL"});
  // The command and peer name come from the call and not from the carried record, which set
  // neither.
  EXPECT_EQ(r->Command, 5);
  EXPECT_EQ(r->PeerName, "<127.0.0.1:9618>");
  EXPECT_TRUE(r->DelegatedCredential);

  // A user's work without a record may not borrow the daemon's credential.
  auto refused = GetSecurityConfigOrDefault(WithUserCredential(bg, "query for alice"), cfg.get(), 5, "CLIENT", "");
  ASSERT_FALSE(refused.has_value());
  // The refusal has its own error type, so a caller can tell it from other failures.
  EXPECT_NE(base::As<ErrDaemonFallbackRefused>(refused.error()), nullptr);

  // This context still holds the SSL record and the user mark underneath. The daemon mark put on
  // top wins over both, so the methods are FS from the configuration.
  auto own = GetSecurityConfigOrDefault(WithDaemonCredential(ctx, "advertising"), cfg.get(), 6, "CLIENT", "<c>");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->AuthMethods, Strings{"FS"});
  EXPECT_EQ(own->PeerName, "<c>");
  EXPECT_FALSE(own->DelegatedCredential);
}

TEST(SecurityConfig, RateLimitManagersPerConfiguration) {
  std::shared_ptr<const config::Config> a = ConfigFromText("COLLECTOR_QUERY_RATE_LIMIT = 2\n");
  std::shared_ptr<const config::Config> b = ConfigFromText("");
  auto ma = rateLimitManagerFor(a);
  ASSERT_NE(ma, nullptr);
  // The same configuration object gives the same manager, so its counters are shared between
  // callers.
  EXPECT_EQ(rateLimitManagerFor(a), ma);
  EXPECT_EQ(ma->GetCollectorStats().GlobalRate, 2);
  // A second configuration gets its own manager even while the first one is alive.
  auto mb = rateLimitManagerFor(b);
  EXPECT_NE(mb, ma);
  // The weak pointer watches the manager without keeping it alive. Once the test drops its own
  // hold on manager and configuration, only an owner elsewhere could keep the manager, and after a
  // call for a third configuration none may be left.
  std::weak_ptr<ratelimit::Manager> weak = ma;
  ma.reset();
  a.reset();
  std::shared_ptr<const config::Config> c = ConfigFromText("");
  (void)rateLimitManagerFor(c);
  EXPECT_TRUE(weak.expired());  // the replaced configuration's manager went with it
}

}  // namespace
}  // namespace velmarkit
