#include "velmarkit/credentials.h"

#include <gtest/gtest.h>

#include "base/typed_error.h"
#include "velmarkit/root_file.h"
#include "velmarkit/test_support.h"

namespace velmarkit {
namespace {

using testing::WriteFile;
using std::chrono::seconds;

constexpr char kSecret[] = "credential-s3cret-bytes";

std::string B64URL(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlpha[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
  return out;
}

std::string JWT(std::string_view payload) { return B64URL(R"({"alg":"none"})") + "." + B64URL(payload) + ".sig"; }

TEST(Credentials, OriginNames) {
  EXPECT_EQ(String(CredentialOrigin::Unset), "unset");
  EXPECT_EQ(String(CredentialOrigin::User), "user");
  EXPECT_EQ(String(CredentialOrigin::Daemon), "daemon");
  EXPECT_EQ(String(static_cast<CredentialOrigin>(7)), "unset");
}

TEST(Credentials, DaemonCredentialHidesACarriedConfiguration) {
  auto cfg = std::make_shared<SecurityConfig>();
  cfg->PeerName = "<127.0.0.1:9618>";
  auto ctx = WithSecurityConfig(base::Context::Background(), cfg);
  EXPECT_TRUE(GetSecurityConfigFromContext(ctx).second);
  EXPECT_EQ(GetSecurityConfigFromContext(ctx).first.PeerName, "<127.0.0.1:9618>");
  auto d = WithDaemonCredential(ctx, "advertising this daemon to the collector");
  EXPECT_FALSE(GetSecurityConfigFromContext(d).second);
  EXPECT_EQ(CredentialOriginFromContext(d),
            (std::pair<CredentialOrigin, std::string>{CredentialOrigin::Daemon, "advertising this daemon to the collector"}));
  EXPECT_TRUE(checkDaemonFallbackAllowed(d, 1, "CLIENT", "").has_value());
  EXPECT_EQ(CredentialOriginFromContext(base::Context::Background()).first, CredentialOrigin::Unset);
}

TEST(Credentials, FallbackRefusals) {
  struct Case {
    std::string peer;
    std::string want;
  } cases[] = {
      {"", "querying jobs for alice had no credential to present to an Velmar daemon, and the server will not use its "
           "own in the caller's place; this is a bug in the server"},
      {"<10.0.0.1:9618>", "querying jobs for alice had no credential to present to <10.0.0.1:9618>, and the server "
                          "will not use its own in the caller's place; this is a bug in the server"},
  };
  auto ctx = WithUserCredential(base::Context::Background(), "querying jobs for alice");
  for (const Case& c : cases) {
    auto st = checkDaemonFallbackAllowed(ctx, 5, "CLIENT", c.peer);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    const auto* d = base::As<ErrDaemonFallbackRefused>(st.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Origin, CredentialOrigin::User);
    EXPECT_EQ(d->Command, 5);
    EXPECT_EQ(d->Context, "CLIENT");
    EXPECT_EQ(d->PeerName, c.peer);
  }
}

TEST(Credentials, TokenExpiry) {
  auto now = std::chrono::system_clock::time_point(seconds(1800000000));
  std::string in100 = JWT(R"({"sub":"alice","exp":1800000100})");
  struct Case {
    std::string token;
    seconds window;
    bool want;
  } cases[] = {
      {in100, seconds(30), false},
      {in100, seconds(120), true},
      {in100, seconds(100), true},  // exactly at the expiry counts
      {JWT(R"({"exp":1700000000})"), seconds(0), true},  // already expired
      {B64URL("{}") + "." + B64URL(R"({"exp":1800000100})"), seconds(120), false},  // two parts
      {JWT(R"({"sub":"alice"})"), seconds(120), false},
      {JWT(R"({"exp":"1800000100"})"), seconds(120), false},
      {JWT(R"({"exp":1.8e9})"), seconds(120), false},
      {JWT(R"([1,2])"), seconds(120), false},
      {"a.!!!.c", seconds(120), false},
      {"a." + B64URL(R"({"exp":1800000100})") + "=.c", seconds(120), false},  // padding is not base64url raw
      {"a.b.c.d", seconds(120), false},
      {"", seconds(120), false},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenExpiresWithin(c.token, c.window, now), c.want) << c.token;
}

TEST(Credentials, RenewalOnlyForTheBoundConfigurationAndAnExpiringToken) {
  auto expiring = std::make_shared<SecurityConfig>();
  long exp = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 10;
  expiring->Token = JWT(R"({"exp":)" + std::to_string(exp) + "}");
  auto fresh = std::make_shared<SecurityConfig>();
  fresh->PeerName = "renewed";
  int calls = 0;
  SecurityConfigRenewer renew = [&](const base::ContextPtr&) -> base::Result<std::shared_ptr<const SecurityConfig>> {
    calls++;
    return fresh;
  };
  auto bg = base::Context::Background();

  // Bound to the carried object: renewed.
  auto ctx = WithSecurityConfigRenewer(WithSecurityConfig(bg, expiring), expiring, renew);
  auto r = renewSecurityConfig(ctx);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->PeerName, "renewed");

  // Bound to another object (even an equal one): not renewed.
  auto copy = std::make_shared<SecurityConfig>(*expiring);
  auto other = WithSecurityConfigRenewer(WithSecurityConfig(bg, expiring), copy, renew);
  EXPECT_FALSE(renewSecurityConfig(other)->has_value());
  EXPECT_EQ(calls, 1);

  // A token far from expiry: not renewed.
  auto later = std::make_shared<SecurityConfig>();
  later->Token = JWT(R"({"exp":)" + std::to_string(exp + 3600) + "}");
  EXPECT_FALSE(renewSecurityConfig(WithSecurityConfigRenewer(WithSecurityConfig(bg, later), later, renew))->has_value());

  // Failures.
  auto failing = WithSecurityConfigRenewer(
      WithSecurityConfig(bg, expiring), expiring,
      [](const base::ContextPtr&) -> base::Result<std::shared_ptr<const SecurityConfig>> {
        return std::unexpected(base::Error::New("issuer unreachable"));
      });
  EXPECT_EQ(renewSecurityConfig(failing).error().message(), "renewing the caller's credential: issuer unreachable");
  auto empty = WithSecurityConfigRenewer(
      WithSecurityConfig(bg, expiring), expiring,
      [](const base::ContextPtr&) -> base::Result<std::shared_ptr<const SecurityConfig>> { return nullptr; });
  EXPECT_EQ(renewSecurityConfig(empty).error().message(), "renewing the caller's credential: no credential");
  EXPECT_EQ(renewSecurityConfig(failing).error().message().find(expiring->Token), std::string::npos);
}

TEST(Credentials, CacheReadsOnceUntilReload) {
  base::TempDir dir;
  std::string path = dir.Join("token");
  WriteFile(path, kSecret);
  auto& cache = ProcessCredentialCache();
  ASSERT_EQ(*cache->ReadCredential(path), kSecret);
  WriteFile(path, "replaced-credential");
  EXPECT_EQ(*cache->ReadCredential(path), kSecret);  // cached
  ReloadCredentials();
  EXPECT_EQ(*cache->ReadCredential(path), "replaced-credential");
  // The security layer reads through the same cache by default.
  EXPECT_EQ(tolvan::security::DefaultCredentialReader(), cache);
}

TEST(Credentials, ReadFailuresAreNotCachedAndHoldNoBytes) {
  base::TempDir dir;
  testing::CapturedLog log;
  CredentialCache cache;
  std::string missing = dir.Join("absent");
  auto r = cache.ReadCredential(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "reading credential " + missing + ": open " + missing + ": No such file or directory");
  WriteFile(missing, kSecret);
  EXPECT_EQ(*cache.ReadCredential(missing), kSecret);  // tried again

  std::string big = dir.Join("big");
  std::string bytes(kMaxRootFileBytes + 1, 'x');
  bytes.replace(0, sizeof kSecret - 1, kSecret);
  WriteFile(big, bytes);
  auto b = cache.ReadCredential(big);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "reading credential " + big + ": file is larger than 1048576 bytes");
  EXPECT_EQ(b.error().message().find(kSecret), std::string::npos);
  EXPECT_EQ(log.Text().find(kSecret), std::string::npos);
}

TEST(Credentials, ListsADirectory) {
  base::TempDir dir;
  WriteFile(dir.Join("a"), "1");
  WriteFile(dir.Join("b"), "2");
  CredentialCache cache;
  auto names = cache.ListCredentialDir(dir.path());
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  auto bad = cache.ListCredentialDir(dir.Join("none"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("listing credential directory " + dir.Join("none") + ": "));
}

}  // namespace
}  // namespace velmarkit
