#include "velmarkit/certmap.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "velmarkit/config/config.h"
#include "velmarkit/mapfile/mapfile.h"
#include "velmarkit/test_support.h"

namespace velmarkit {
namespace {

using testing::ConfigFromText;
using testing::WriteFile;

// Sets a file's modification time, so that rewrites can keep or change it.
void SetMtime(const std::string& path, time_t sec) {
  timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

std::pair<std::string, bool> MapWith(const std::shared_ptr<config::Config>& cfg, std::string_view principal) {
  return SciTokensMapper([cfg] { return cfg; })(principal);
}

TEST(CertificateMap, Settings) {
  EXPECT_FALSE(certificateMapFileKey(*ConfigFromText("CERTIFICATE_MAPFILE =   \n")).has_value());
  auto s = certificateMapFileKey(*ConfigFromText("CERTIFICATE_MAPFILE = /etc/map \nLOCAL_CONFIG_DIR_EXCLUDE_REGEXP = x\n"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->path, "/etc/map");
  EXPECT_TRUE(s->regexKeys);
  EXPECT_EQ(s->exclude, "x");
  auto h = certificateMapFileKey(*ConfigFromText("CERTIFICATE_MAPFILE = /m\nCERTIFICATE_MAPFILE_ASSUME_HASH_KEYS = true\n"));
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->regexKeys);
}

TEST(CertificateMap, MapsSubjectsThroughTheMapAndRefusesPlugins) {
  base::TempDir dir;
  testing::CapturedLog log;
  std::string path = dir.Join("certmap");
  WriteFile(path,
            "SCITOKENS \"https://issuer.example.org,plug\" PLUGIN:tokenplugin\n"
            "SCITOKENS /^[^,]*,(.*)$/ \\1\n");
  auto cfg = ConfigFromText("CERTIFICATE_MAPFILE = " + path + "\nCERTIFICATE_MAPFILE_ASSUME_HASH_KEYS = true\n");
  EXPECT_EQ(MapWith(cfg, "https://issuer.example.org,alice"), (std::pair<std::string, bool>{"alice", true}));
  EXPECT_EQ(MapWith(cfg, "https://issuer.example.org,plug"), (std::pair<std::string, bool>{"", false}));
  EXPECT_NE(log.Text().find("CERTIFICATE_MAPFILE maps a SciToken to a plugin, which is not supported; refusing it"),
            std::string::npos)
      << log.Text();
  // The security layer's hook qualifies the mapped name with the UID domain.
  tolvan::security::SecurityConfig sc;
  sc.UIDDomain = "example.org";
  sc.SciTokensMapper = SciTokensMapper([cfg] { return cfg; });
  auto user = tolvan::security::MapSciToken(sc, "https://issuer.example.org", "alice");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(*user, "alice@example.org");
  EXPECT_FALSE(tolvan::security::MapSciToken(sc, "https://issuer.example.org", "plug").has_value());
  tolvan::security::SecurityConfig none;
  EXPECT_EQ(tolvan::security::MapSciToken(none, "i", "s").error().message(),
            "no SCITOKENS mapping is configured, so no SciToken is accepted");
}

TEST(CertificateMap, RegexKeysByDefault) {
  base::TempDir dir;
  std::string path = dir.Join("certmap");
  WriteFile(path, "SCITOKENS ^https://issuer\\.example\\.org,(.*)$ \\1\n");
  auto cfg = ConfigFromText("CERTIFICATE_MAPFILE = " + path + "\n");
  EXPECT_EQ(MapWith(cfg, "https://issuer.example.org,bob"), (std::pair<std::string, bool>{"bob", true}));
  EXPECT_EQ(MapWith(cfg, "https://other.example.org,bob"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(MapWith(ConfigFromText(""), "https://issuer.example.org,bob"), (std::pair<std::string, bool>{"", false}));
}

TEST(CertificateMap, ReadAgainAfterSizeTimeOrReconfiguration) {
  base::TempDir dir;
  std::string path = dir.Join("certmap");
  WriteFile(path, "SCITOKENS a,alice aaaa\n");
  SetMtime(path, 1700000000);
  auto first = loadCertificateMapFile(path, false, "");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Map("SCITOKENS", "a,alice"), "aaaa");
  EXPECT_EQ(loadCertificateMapFile(path, false, ""), first);  // cached

  // Same size, same time: not read again until a reconfiguration.
  WriteFile(path, "SCITOKENS a,alice bbbb\n");
  SetMtime(path, 1700000000);
  EXPECT_EQ(loadCertificateMapFile(path, false, ""), first);
  ReloadCertificateMapFile();
  auto second = loadCertificateMapFile(path, false, "");
  ASSERT_NE(second, first);
  EXPECT_EQ(second->Map("SCITOKENS", "a,alice"), "bbbb");

  // A new time alone.
  WriteFile(path, "SCITOKENS a,alice cccc\n");
  SetMtime(path, 1700000100);
  auto third = loadCertificateMapFile(path, false, "");
  EXPECT_EQ(third->Map("SCITOKENS", "a,alice"), "cccc");

  // A new size alone.
  WriteFile(path, "SCITOKENS a,alice ddddd\n");
  SetMtime(path, 1700000100);
  EXPECT_EQ(loadCertificateMapFile(path, false, "")->Map("SCITOKENS", "a,alice"), "ddddd");
}

TEST(CertificateMap, FailuresAreLoggedAndMapNobody) {
  base::TempDir dir;
  testing::CapturedLog log;
  std::string path = dir.Join("certmap");
  WriteFile(path, "SCITOKENS a,alice alice\n");
  auto bad = ConfigFromText("CERTIFICATE_MAPFILE = " + path + "\nLOCAL_CONFIG_DIR_EXCLUDE_REGEXP = (\n");
  EXPECT_EQ(MapWith(bad, "a,alice"), (std::pair<std::string, bool>{"", false}));
  EXPECT_NE(log.Text().find("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP is not a valid regular expression; not reading "
                            "CERTIFICATE_MAPFILE"),
            std::string::npos)
      << log.Text();
  auto missing = ConfigFromText("CERTIFICATE_MAPFILE = " + dir.Join("absent") + "\n");
  EXPECT_EQ(MapWith(missing, "a,alice"), (std::pair<std::string, bool>{"", false}));
  EXPECT_NE(log.Text().find("reading CERTIFICATE_MAPFILE failed; no SciToken will be mapped"), std::string::npos);
}

TEST(CertificateMap, ServerRecordCarriesNoTokenBytesIntoTheLog) {
  base::TempDir dir;
  testing::CapturedLog log;
  const std::string token = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhbGljZSJ9.c2VjcmV0LXNpZw";
  std::string path = dir.Join("certmap");
  WriteFile(path, "SCITOKENS ^[^,]*,(.*)$ PLUGIN:\\1\n");
  auto cfg = ConfigFromText("CERTIFICATE_MAPFILE = " + path + "\n");
  tolvan::security::SecurityConfig sc;
  sc.Token = token;
  sc.SciTokensMapper = SciTokensMapper([cfg] { return cfg; });
  EXPECT_FALSE(tolvan::security::MapSciToken(sc, "https://issuer.example.org", "alice").has_value());
  EXPECT_NE(log.Text().find("refusing it"), std::string::npos);
  EXPECT_EQ(log.Text().find(token), std::string::npos);
}

}  // namespace
}  // namespace velmarkit
