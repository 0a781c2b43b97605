#include "server/tracing/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace tracing {
namespace {

struct stat statOf(mode_t mode, uid_t owner) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = owner;
  return st;
}

TEST(CheckTokenFileInfo, ModesAndOwners) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    uid_t want;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"root's 0600", S_IFREG | 0600, 0, 0, ""},
      {"service account's 0400 read by it", S_IFREG | 0400, 1000, 1000, ""},
      {"no bits at all", S_IFREG | 0000, 0, 0, ""},
      {"set-user-id bit is not group or other access", S_IFREG | 04600, 0, 0, ""},
      {"group readable", S_IFREG | 0640, 0, 0, "mode 0640 grants group or other access; it must be 0600 or stricter"},
      {"other readable", S_IFREG | 0604, 0, 0, "mode 0604 grants group or other access; it must be 0600 or stricter"},
      {"group writable only", S_IFREG | 0620, 0, 0,
       "mode 0620 grants group or other access; it must be 0600 or stricter"},
      {"world everything", S_IFREG | 0777, 0, 0, "mode 0777 grants group or other access; it must be 0600 or stricter"},
      {"service account's file read by root", S_IFREG | 0400, 1000, 0,
       "owned by uid 1000; it must be owned by root, which reads it"},
      {"root's file read by the service account", S_IFREG | 0600, 0, 1000,
       "owned by uid 0; it must be owned by uid 1000, which reads it"},
      {"another account's file", S_IFREG | 0600, 1001, 1000,
       "owned by uid 1001; it must be owned by uid 1000, which reads it"},
      {"directory", S_IFDIR | 0700, 0, 0, "not a regular file"},
      {"fifo", S_IFIFO | 0600, 0, 0, "not a regular file"},
      {"device before its mode", S_IFCHR | 0666, 0, 0, "not a regular file"},
      {"socket", S_IFSOCK | 0600, 0, 0, "not a regular file"},
  };
  for (const auto& c : cases) {
    auto st = checkTokenFileInfo(statOf(c.mode, c.owner), c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
}

class ReadTokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string write(const std::string& name, const std::string& contents, mode_t mode) {
    const std::string path = dir_.Join(name);
    {
      std::ofstream out(path, std::ios::binary);
      out << contents;
    }
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  base::TempDir dir_;
};

TEST_F(ReadTokenFileTest, ContentsAndSizes) {
  struct Case {
    const char* name;
    std::string contents;
    mode_t mode;
    std::string token;  // expected token, or empty when refused
    std::string err;    // expected text after "token file <path>: "
  };
  const std::string full(kMaxTokenFileBytes, 'x');
  const Case cases[] = {
      {"token and line end", "s3cr3t-token\n", 0600, "s3cr3t-token", ""},
      {"surrounding white space", " \t s3cr3t\r\n\n", 0600, "s3cr3t", ""},
      {"read only", "ro-token", 0400, "ro-token", ""},
      {"UTF-8 passes", "caf\xc3\xa9-token", 0600, "caf\xc3\xa9-token", ""},
      {"exactly the limit", full, 0600, full, ""},
      {"one byte past the limit", full + "x", 0600, "", "larger than 65536 bytes"},
      {"two words", "first second\n", 0600, "", "token contains whitespace or control characters"},
      {"inner tab", "first\tsecond", 0600, "", "token contains whitespace or control characters"},
      {"control byte", "tok\x01" "en", 0600, "", "token contains whitespace or control characters"},
      {"delete byte", "tok\x7f", 0600, "", "token contains whitespace or control characters"},
      {"only white space", " \n\t\r\n", 0600, "", "empty"},
      {"empty file", "", 0600, "", "empty"},
      {"group readable", "s3cr3t\n", 0640, "", "mode 0640 grants group or other access; it must be 0600 or stricter"},
      {"other writable", "s3cr3t\n", 0602, "", "mode 0602 grants group or other access; it must be 0600 or stricter"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = write("token" + std::to_string(i++), c.contents, c.mode);
    auto got = ReadTokenFile(path);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.token) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), "token file " + path + ": " + c.err) << c.name;
      EXPECT_EQ(got.error().message().find("second"), std::string::npos) << c.name << ": the token leaked";
      EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos) << c.name << ": the token leaked";
    }
  }
}

TEST_F(ReadTokenFileTest, MissingFile) {
  const std::string path = dir_.Join("absent");
  auto got = ReadTokenFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "token file " + path + ": open " + path + ": No such file or directory");
}

TEST_F(ReadTokenFileTest, DirectoryIsNotARegularFile) {
  const std::string path = dir_.Join("sub");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto got = ReadTokenFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "token file " + path + ": not a regular file");
}

// A FIFO without a writer: a blocking open would wait for one for good.
TEST_F(ReadTokenFileTest, FifoIsRefusedWithoutBlocking) {
  const std::string path = dir_.Join("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto got = ReadTokenFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "token file " + path + ": not a regular file");
}

TEST_F(ReadTokenFileTest, SymbolicLinkIsFollowedAndTheTargetChecked) {
  const std::string good = write("good", "linked-token\n", 0600);
  const std::string loose = write("loose", "linked-token\n", 0644);
  const std::string toGood = dir_.Join("to-good");
  const std::string toLoose = dir_.Join("to-loose");
  ASSERT_EQ(::symlink(good.c_str(), toGood.c_str()), 0);
  ASSERT_EQ(::symlink(loose.c_str(), toLoose.c_str()), 0);

  auto got = ReadTokenFile(toGood);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "linked-token");

  auto refused = ReadTokenFile(toLoose);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "token file " + toLoose + ": mode 0644 grants group or other access; it must be 0600 or stricter");
}

TEST_F(ReadTokenFileTest, FileOfAnotherAccountIsRefusedWhenRootReads) {
  if (::getuid() != 0 && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string path = write("theirs", "their-token\n", 0600);
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  auto got = ReadTokenFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "token file " + path + ": owned by uid 4242; it must be owned by root, which reads it");
}

}  // namespace
}  // namespace tracing
