/*
 * Tests the scramble setting, the exclusive-or transform and the directory load, using real files
 * in temporary directories and configuration built from text. Key files are written through
 * Scrambled, so a load that returns the plain key shows that reading and unscrambling fit
 * together. The last test needs root, because it checks loading after the process has given up its
 * root identity.
 */
#include "velmarkit/signing_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "velmarkit/droppriv/droppriv.h"
#include "velmarkit/root_file.h"
#include "velmarkit/test_support.h"

namespace velmarkit {
namespace {

using testing::ConfigFromText;
using testing::WriteFile;

// An array rather than a pointer, so sizeof gives the text's length plus one for the terminator.
constexpr char kPoolKey[] = "pool-secret-k3y-material";

// The unscrambling function also scrambles, since exclusive or is its own inverse.
std::string Scrambled(std::string_view key) { return unscrambleSigningKey(key, kDefaultSigningKeyScramble); }

// The four zero bytes bring out the key itself; the fifth byte wraps round to key[0], and 0xff xor
// 0x5a is 0xa5.
TEST(SigningKeys, UnscrambleGolden) {
  // Each byte is combined with the fixed key's byte (i mod 4).
  EXPECT_EQ(unscrambleSigningKey(std::string("\x00\x00\x00\x00\xff", 5), kDefaultSigningKeyScramble),
            std::string("\x5a\xc3\x91\x6e\xa5", 5));
  EXPECT_EQ(unscrambleSigningKey("", kDefaultSigningKeyScramble), "");
  EXPECT_EQ(unscrambleSigningKey(Scrambled(kPoolKey), kDefaultSigningKeyScramble), kPoolKey);
}

TEST(SigningKeys, ScrambleSetting) {
  auto custom = signingKeyScramble(ConfigFromText("SEC_SIGNING_KEY_SCRAMBLE = 01020304\n").get());
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(*custom, (ScrambleKey{1, 2, 3, 4}));
  // A blank value counts as unset, and so does a null configuration below.
  EXPECT_EQ(*signingKeyScramble(ConfigFromText("SEC_SIGNING_KEY_SCRAMBLE = \n").get()), kDefaultSigningKeyScramble);
  EXPECT_EQ(*signingKeyScramble(nullptr), kDefaultSigningKeyScramble);
  // Seven and nine digits fail the length check; the third has eight characters but fails on the
  // last one, 'g'.
  for (const char* bad : {"0102030", "010203045", "0102030g"}) {
    auto r = signingKeyScramble(ConfigFromText(std::string("SEC_SIGNING_KEY_SCRAMBLE = ") + bad + "\n").get());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "SEC_SIGNING_KEY_SCRAMBLE must be eight hexadecimal digits");
  }
}

// Two layers are checked: the Result holds a value, meaning no error, while the optional inside it
// is empty, meaning no directory.
TEST(SigningKeys, NoDirectoryMeansNoKeys) {
  auto unset = LoadSigningKeys(ConfigFromText("").get());
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->has_value());
  auto missing = LoadSigningKeys(ConfigFromText("SEC_PASSWORD_DIRECTORY = /nonexistent/velmar-keys\n").get());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(SigningKeys, SkipsDirectoriesEmptyFilesAndReadsKeys) {
  base::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
  WriteFile(dir.Join("EMPTY"), "");
  WriteFile(dir.Join("POOL"), Scrambled(kPoolKey));
  auto keys = LoadSigningKeys(ConfigFromText("SEC_PASSWORD_DIRECTORY = " + dir.path() + "\n").get());
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  ASSERT_TRUE(keys->has_value());
  // Only POOL remains; neither the subdirectory nor the empty file may leave an entry.
  ASSERT_EQ((*keys)->size(), 1u);
  EXPECT_EQ((*keys)->at("POOL"), kPoolKey);
}

TEST(SigningKeys, OversizedKeyFileIsAClearErrorWithoutItsBytes) {
  base::TempDir dir;
  testing::CapturedLog log;
  // One byte over the limit, with recognisable key text at the front so that a leak into the error
  // or the log can be searched for.
  std::string big(kMaxRootFileBytes + 1, 'k');
  big.replace(0, sizeof kPoolKey - 1, kPoolKey);
  WriteFile(dir.Join("HUGE"), big);
  auto keys = LoadSigningKeys(ConfigFromText("SEC_PASSWORD_DIRECTORY = " + dir.path() + "\n").get());
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().message(), "reading signing key \"HUGE\" in SEC_PASSWORD_DIRECTORY \"" + dir.path() +
                                        "\": file is larger than 1048576 bytes");
  EXPECT_EQ(keys.error().message().find(kPoolKey), std::string::npos);
  EXPECT_EQ(log.Text().find(kPoolKey), std::string::npos);
  // Exactly at the limit is still read.
  WriteFile(dir.Join("HUGE"), big.substr(0, kMaxRootFileBytes));
  auto ok = LoadSigningKeys(ConfigFromText("SEC_PASSWORD_DIRECTORY = " + dir.path() + "\n").get());
  ASSERT_TRUE(ok.has_value());
  // Only the size is compared: the file was written unscrambled, so the loaded bytes differ from
  // it, but the transform keeps the length.
  EXPECT_EQ((*ok)->at("HUGE").size(), kMaxRootFileBytes);
}

TEST(SigningKeys, RootOnlyDirectoryLoadsAfterTheDropThroughRootRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::TempDir dir;
  // Both directories are 0700 and the file is 0600, all created as root, so uid 65534 cannot reach
  // the key by itself.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  std::string keyDir = dir.Join("passwords.d");
  ASSERT_EQ(::mkdir(keyDir.c_str(), 0700), 0);
  WriteFile(keyDir + "/POOL", Scrambled(kPoolKey), 0600);
  auto cfg = ConfigFromText("SEC_PASSWORD_DIRECTORY = " + keyDir + "\n");
  testing::InChild([&] {
    auto m = droppriv::Manager::NewManager(true, "", droppriv::Identity{65534, 65534, "nobody"},
                                           std::make_shared<droppriv::FilesLookupStrategy>());
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE((*m)->Start().has_value());
    // Confirms that the drop took effect; otherwise the load below would prove nothing about
    // regained rights.
    ASSERT_EQ(::geteuid(), 65534u);
    // The service account itself may not look inside.
    EXPECT_LT(::open((keyDir + "/POOL").c_str(), O_RDONLY | O_CLOEXEC), 0);
    // The manager is passed explicitly, so the load uses this one instead of the process-wide
    // default.
    auto keys = LoadSigningKeys(cfg.get(), m->get());
    ASSERT_TRUE(keys.has_value()) << keys.error().message();
    ASSERT_TRUE(keys->has_value());
    EXPECT_EQ((*keys)->at("POOL"), kPoolKey);
    EXPECT_EQ(::geteuid(), 65534u);  // root's rights were held only for the opens
  });
}

}  // namespace
}  // namespace velmarkit
