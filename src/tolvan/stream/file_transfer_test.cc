/*
 * Runs file transfers and state exports over a connected pair of streams and checks the exact
 * bytes, counts and error texts. The fixture gives each transfer test its own temporary directory
 * and removes it afterwards. Malformed transfers are built by hand from single frames, since
 * PutFile would not produce them. The export test depends on its order of steps: cleartext
 * traffic, keying, then one sealed frame each way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tolvan/stream/stream.h"
#include "tolvan/stream/test_pair.h"

namespace tolvan::stream {
namespace {

using testing::hexOf;
using testing::StreamPair;

class FileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tolvan_ft_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& n) { return (dir_ / n).string(); }
  void write(const std::string& n, const std::string& data) { std::ofstream(path(n), std::ios::binary) << data; }
  std::string read(const std::string& n) {
    std::ifstream in(path(n), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(FileTransfer, EmptyFileGoldenBytes) {
  StreamPair p;
  write("empty", "");
  auto n = p.a->PutFile(p.ctx, path("empty"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
  // Each frame has a flag byte and a 4-byte length in front: 5 + 8 = 13 bytes for the size and 5 +
  // 4 = 9 for the marker, where 0x29a is 666. No content frame lies between them.
  EXPECT_EQ(hexOf(p.rawAtB(13 + 9)), "01000000080000000000000000" "01000000040000029a");
}

TEST_F(FileTransfer, RoundTripSealed) {
  StreamPair p;
  p.key();
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  write("src", data);
  // The sender needs its own thread: it could block on a full socket buffer until the other end
  // reads.
  std::thread t([&] { EXPECT_EQ(*p.a->PutFile(p.ctx, path("src")), 200000); });
  auto got = p.b->GetFile(p.ctx, path("dst"));
  t.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 200000);
  EXPECT_EQ(read("dst"), data);
}

TEST_F(FileTransfer, BadSizeAndMarkers) {
  {
    StreamPair p;
    ASSERT_TRUE(p.a->SendMessage(p.ctx, "1234567").has_value());
    auto r = p.b->GetFile(p.ctx, path("x"));
    EXPECT_EQ(r.error().message(), "invalid file size data: got 7 bytes, expected 8");
    // The length check comes before the open, so no file may appear.
    EXPECT_FALSE(std::filesystem::exists(path("x")));
  }
  {
    StreamPair p;
    // The bytes ff 00 00 00 00 00 00 00 have the top bit set, which makes the size negative once
    // signed.
    ASSERT_TRUE(p.a->SendMessage(p.ctx, std::string("\xff\0\0\0\0\0\0\0", 8)).has_value());
    auto r = p.b->GetFile(p.ctx, path("x"));
    EXPECT_EQ(r.error().message(), "invalid file size: peer declared 18374686479671623680 bytes");
  }
  {
    // More content than declared: the next chunk is taken as the marker.
    StreamPair p;
    ASSERT_TRUE(p.a->SendMessage(p.ctx, std::string("\0\0\0\0\0\0\0\2", 8)).has_value());
    ASSERT_TRUE(p.a->SendPartialMessage(p.ctx, "abc").has_value());
    ASSERT_TRUE(p.a->SendMessage(p.ctx, "defg").has_value());
    auto r = p.b->GetFile(p.ctx, path("y"));
    // The four bytes of defg read as one big-endian number: 0x64656667 is 1684366951.
    EXPECT_EQ(r.error().message(), "invalid EOF marker: got 1684366951, expected 666");
    EXPECT_EQ(read("y"), "ab");
  }
}

TEST(CryptoState, ExportAfterOneSealedExchange) {
  StreamPair p;
  auto e = p.a->ExportCryptoState();
  EXPECT_EQ(e.error().message(), "ExportCryptoState: stream is not encrypted (encrypted=false)");
  // This cleartext frame goes from a to b only, so a ends up with a send digest over real bytes
  // and no receive digest written.
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "hello").has_value());
  ASSERT_TRUE(p.b->ReceiveFrame(p.ctx).has_value());
  p.key();
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "x").has_value());
  EXPECT_EQ(p.a->ExportCryptoState().error().message(),
            "ExportCryptoState: session not past handshake (finishedSendAAD=true finishedRecvAAD=false); both "
            "directions must have exchanged at least one encrypted frame");
  ASSERT_TRUE(p.b->ReceiveFrame(p.ctx).has_value());
  ASSERT_TRUE(p.b->SendMessage(p.ctx, "y").has_value());
  ASSERT_TRUE(p.a->ReceiveFrame(p.ctx).has_value());
  p.a->SetPeerAddr("<127.0.0.1:9>");
  p.a->SetAuthenticated(true);
  auto s = p.a->ExportCryptoState();
  ASSERT_TRUE(s.has_value());
  // The fixed part takes 149 bytes with both digests at 32; the peer address adds 13.
  ASSERT_EQ(s->size(), 149u + 13);
  EXPECT_EQ(s->substr(0, 6), std::string("KWEV\0\1", 6));
  // 0x0D is always present, 0x02 comes from SetAuthenticated and 0x10 from the cleartext send.
  // 0x20 stays clear, as a received nothing before keying.
  EXPECT_EQ(static_cast<uint8_t>((*s)[6]), 0x0D | 0x02 | 0x10);
  EXPECT_EQ(s->substr(7, 32), std::string(32, 'k'));
  // Both counters stand at 1 after one sealed frame each way, followed by the send digest's
  // length, 0x20 or 32.
  EXPECT_EQ(hexOf(s->substr(71, 10)), "00000001000000010020");
  EXPECT_EQ(s->substr(81, 32), p.a->finalSendDigest());
  EXPECT_EQ(s->substr(149), "<127.0.0.1:9>");
}

}  // namespace
}  // namespace tolvan::stream
