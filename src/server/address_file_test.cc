#include "server/address_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/read_file.h"
#include "base/temp_dir.h"

namespace server {
namespace {

std::string readFile(const std::string& path) { return base::ReadFile(path).value_or("<unreadable>"); }

class AddressFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VELMARDB_ADDRESS_FILE");
    previous_ = base::SetLogSink([this](const base::LogRecord& r) { records_.push_back(r); });
  }
  void TearDown() override {
    ::unsetenv("VELMARDB_ADDRESS_FILE");
    base::SetLogSink(previous_);
  }
  base::LogSink previous_;
  std::vector<base::LogRecord> records_;
};

TEST_F(AddressFileTest, EnvironmentPathWinsAndHoldsOneLine) {
  base::TempDir tmp;
  velmarkit::config::Config cfg;
  cfg.Set("VELMARDB_ADDRESS_FILE", tmp.Join("from-config"));
  ::setenv("VELMARDB_ADDRESS_FILE", tmp.Join("from-env").c_str(), 1);
  mode_t old = ::umask(022);
  std::string path = writeAddressFile(cfg, "127.0.0.1:9618?sock=db_1");
  ::umask(old);
  EXPECT_EQ(path, tmp.Join("from-env"));
  EXPECT_EQ(readFile(path), "<127.0.0.1:9618?sock=db_1>\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::ifstream(tmp.Join("from-config")).good());
}

TEST_F(AddressFileTest, RewriteTruncatesAnOlderLongerFile) {
  base::TempDir tmp;
  velmarkit::config::Config cfg;
  cfg.Set("LOG", tmp.path());
  std::ofstream(tmp.Join(".velmardb_address")) << "<203.0.113.77:65000?sock=an_older_and_longer_name>\n";
  EXPECT_EQ(writeAddressFile(cfg, "127.0.0.1:1"), tmp.Join(".velmardb_address"));
  EXPECT_EQ(readFile(tmp.Join(".velmardb_address")), "<127.0.0.1:1>\n");
}

TEST_F(AddressFileTest, NoPathWritesNothing) {
  velmarkit::config::Config cfg;
  EXPECT_EQ(writeAddressFile(cfg, "127.0.0.1:1"), "");
  EXPECT_TRUE(records_.empty());
}

TEST_F(AddressFileTest, FailedWriteWarnsAndGivesNoPath) {
  base::TempDir tmp;
  velmarkit::config::Config cfg;
  cfg.Set("VELMARDB_ADDRESS_FILE", tmp.Join("missing/dir/addr"));
  EXPECT_EQ(writeAddressFile(cfg, "127.0.0.1:1"), "");
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(records_[0].message, "could not write address file");
  ASSERT_EQ(records_[0].attrs.size(), 2u);
  EXPECT_EQ(records_[0].attrs[0].key, "path");
  EXPECT_EQ(records_[0].attrs[0].value, tmp.Join("missing/dir/addr"));
  EXPECT_EQ(records_[0].attrs[1].key, "err");
}

TEST(AdvertisedAddr, DaemonAddressElseListener) {
  EXPECT_EQ(advertisedAddr("<192.0.2.5:9618?sock=db>", "0.0.0.0:41000"), "<192.0.2.5:9618?sock=db>");
  EXPECT_EQ(advertisedAddr("", "127.0.0.1:41000"), "127.0.0.1:41000");
}

TEST(NodeIdentityFrom, Cases) {
  struct Case {
    std::string_view advertised, endpoint, listener, want;
  } cases[] = {
      {"<node01.example.org:9618?addrs=192.0.2.1-9618&alias=node01>", "velmardb_7", "127.0.0.1:41000",
       "node01.example.org:9618?sock=velmardb_7"},
      {"192.0.2.1:9618", "ep", "127.0.0.1:41000", "192.0.2.1:9618?sock=ep"},
      {"<[2001:db8::1]:9618>", "ep", "l:1", "[2001:db8::1]:9618?sock=ep"},
      {"<node01.example.org:9618>", "", "127.0.0.1:41000", "127.0.0.1:41000"},
      {"<node01.example.org>", "ep", "127.0.0.1:41000", "127.0.0.1:41000"},
      {"<node01.example.org:>", "ep", "127.0.0.1:41000", "127.0.0.1:41000"},
      {"<:9618>", "ep", "127.0.0.1:41000", "127.0.0.1:41000"},
      {"", "ep", "127.0.0.1:41000", "127.0.0.1:41000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodeIdentityFrom(c.advertised, c.endpoint, c.listener), c.want) << c.advertised;
  }
}

}  // namespace
}  // namespace server
