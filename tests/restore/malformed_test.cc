// The real velmardb-restore-dropbox, run as a child with -verify over drop
// boxes a careless operator or a hostile writer could leave: each case names
// the exit status and a line the report must hold, the child must end (a
// generous wait, then it is killed and the case fails), and its peak memory
// (the child's own maximum resident size) must stay under a bound far below
// the size of the files it was given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/temp_dir.h"
#include "dropboxrestore/testing_dropbox.h"
#include "plugins/dropboxframe/frame.h"

namespace {

namespace fs = std::filesystem;
using namespace dropboxrestore::testing;

// Far below the 1 GiB files the cases hand the tool, far above what a
// sanitized build of it needs.
constexpr long kMaxRssKiB = 384 * 1024;
constexpr auto kChildWait = std::chrono::minutes(3);

struct child {
  pid_t pid = -1;
  ~child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct outcome {
  bool ended = false;
  int status = -1;  // the exit status; -1 when killed by a signal
  long maxRssKiB = 0;
  std::string out, err;
};

// Runs the tool; between start and the wait, during() (when given) runs.
outcome runTool(const std::vector<std::string>& args, const std::string& scratch,
                const std::function<void(pid_t)>& during = nullptr) {
  const std::string outPath = scratch + "/tool.out", errPath = scratch + "/tool.err";
  child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv;
    std::string prog = RESTORE_PATH;
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  outcome r;
  if (during) during(c.pid);
  const auto until = std::chrono::steady_clock::now() + kChildWait;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    rusage ru{};
    const pid_t got = ::wait4(c.pid, &st, WNOHANG, &ru);
    if (got == c.pid) {
      c.pid = -1;
      r.ended = true;
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      r.maxRssKiB = ru.ru_maxrss;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

std::string job(int i) { return "[GlobalJobId = \"submit01.example.org#" + std::to_string(i) + ".0#1\"; Owner = \"u\"]"; }

std::string randomBytes(std::size_t n) {
  std::mt19937 rng(131);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A sparse file of size bytes that begins with head.
void sparse(const std::string& path, std::string_view head, off_t size) {
  spit(path, head);
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// A gzip-compressed stream of n zero bytes (an empty tar to its reader).
void gzipZeros(const std::string& path, std::size_t n) {
  gzFile g = gzopen(path.c_str(), "wb1");
  ASSERT_NE(g, nullptr);
  const std::string block(1 << 20, '\0');
  for (std::size_t done = 0; done < n; done += block.size()) {
    ASSERT_EQ(gzwrite(g, block.data(), static_cast<unsigned>(block.size())), static_cast<int>(block.size()));
  }
  ASSERT_EQ(gzclose(g), Z_OK);
}

// Waits until the child has blocked SIGINT and SIGTERM for its own handling
// (so that a signal tests the tool, not the default action), then sends sig.
void signalOnceHandled(pid_t pid, int sig) {
  const std::uint64_t want = (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigBlk:");
    if (at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) & want) == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, sig);
}

struct tc {
  const char* what;
  std::function<void(const std::string& dir)> make;  // a good batch 1 is there already
  int status;
  std::vector<std::string> reportHas;
};

TEST(RestoreMalformed, EveryCaseIsNamedEndsAndStaysSmall) {
  constexpr off_t kGiB = off_t{1} << 30;
  const std::string frameMagic(dropboxframe::kStreamMagic);
  const std::vector<tc> cases = {
      {"a manifest of random bytes",
       [](const std::string& d) {
         const std::string b = writeBatch(d, 2, "frames", "rovel", rovelBodies({job(2)}));
         spit(dropboxmanifest::Path(b), randomBytes(3000));
       },
       1,
       {"DAMAGED BATCH: batch-00000002-0.zuvf: its manifest cannot be read, so the batch is unchecked: ",
        "2 batches, 2 records read"}},
      {"a manifest with a 200 KB line",
       [](const std::string& d) {
         const std::string b = writeBatch(d, 2, "frames", "rovel", rovelBodies({job(2)}));
         spit(dropboxmanifest::Path(b), "Format = 1\nFile = \"" + std::string(200 * 1024, 'x') + "\"\n");
       },
       1,
       {"DAMAGED BATCH: batch-00000002-0.zuvf: its manifest cannot be read"}},
      {"a manifest linked to /dev/zero",
       [](const std::string& d) {
         const std::string b = writeBatch(d, 2, "frames", "rovel", rovelBodies({job(2)}));
         fs::remove(dropboxmanifest::Path(b));
         fs::create_symlink("/dev/zero", dropboxmanifest::Path(b));
       },
       1,
       {"its manifest cannot be read, so the batch is unchecked: batch-00000002-0.zuvf.manifest: not a regular "
        "file (a character device)"}},
      {"a FIFO named like a batch",
       [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/batch-00000002-0.zuvf").c_str(), 0600), 0); },
       1,
       {"NOT A FILE: batch-00000002-0.zuvf: not a regular file (a FIFO) -- skipped", "1 batches, 1 records read"}},
      {"a FIFO named like a loss report",
       [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/loss-1700.ad").c_str(), 0600), 0); },
       1,
       {"NOT A FILE: loss-1700.ad: not a regular file (a FIFO) -- skipped"}},
      {"a framed batch linked to /dev/zero",
       [](const std::string& d) { fs::create_symlink("/dev/zero", d + "/batch-00000002-0.zuvf"); },
       1,
       {"NOT A FILE: batch-00000002-0.zuvf: not a regular file (a character device) -- skipped"}},
      {"a 1 GiB sparse framed batch with a bad magic",
       [&](const std::string& d) { sparse(d + "/batch-00000002-0.zuvf", "NOTFRAMED", kGiB); },
       1,
       {"DAMAGED BATCH: batch-00000002-0.zuvf: dropboxframe: not a framed stream (bad stream magic)"}},
      {"a 1 GiB sparse framed batch with a good magic and nothing else",
       [&](const std::string& d) { sparse(d + "/batch-00000002-0.zuvf", frameMagic, kGiB); },
       1,
       {"trailing 1073741816 bytes at offset 8 are not a frame"}},
      {"a frame header claiming 3 GiB in a sparse file that has them",
       [&](const std::string& d) {
         std::string head = frameMagic + "FRM\x01";
         const std::uint32_t fields[4] = {1, 0xC0000000u, 0xC0000000u, 0};
         for (std::uint32_t v : fields)
           for (int i = 0; i < 4; i++) head.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
         sparse(d + "/batch-00000002-0.zuvf", head, 4 * kGiB);
       },
       1,
       {"frame at offset 8 claims 3221225472 bytes (3221225472 raw), over the 269484032 this reader holds"}},
      {"a tar.gz of 256 MiB of zeros",
       [](const std::string& d) { gzipZeros(d + "/batch-00000002-0.tar.gz", std::size_t{256} << 20); },
       1,
       {"DAMAGED BATCH: batch-00000002-0.tar.gz: ", " bytes that hold no record"}},
      {"three batches claiming one sequence number",
       [](const std::string& d) {
         writeBatch(d, 2, "frames", "rovel", rovelBodies({job(2)}));
         const std::string b = writeBatch(d, 2, "targz", "rovel", rovelBodies({job(3)}));
         fs::rename(b, d + "/batch-00000002-7.tar.gz");
         fs::rename(dropboxmanifest::Path(b), dropboxmanifest::Path(d + "/batch-00000002-7.tar.gz"));
         writeBatch(d, 2, "targz", "rovel", rovelBodies({job(4)}));
       },
       0,
       {"DUPLICATE SEQUENCE: sequence 2: ", "4 batches, 4 records read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::TempDir dir, scratch;
    writeBatch(dir.path(), 1, "frames", "rovel", rovelBodies({job(1)}));
    c.make(dir.path());
    outcome r = runTool({"-verify", "-quiet", "-dir", dir.path()}, scratch.path());
    ASSERT_TRUE(r.ended) << "the tool did not end";
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& want : c.reportHas) EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    EXPECT_LT(r.maxRssKiB, kMaxRssKiB);
  }
}

// SIGTERM and SIGINT end the tool while it is in the middle of reading, and
// while it waits for a server that accepted the connection and says nothing.
TEST(RestoreMalformed, SignalsEndTheToolPromptly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    base::TempDir dir, scratch;
    ASSERT_EQ(::mkfifo((dir.path() + "/batch-00000001-0.zuvf").c_str(), 0600), 0);
    sparse(dir.path() + "/batch-00000002-0.zuvf", std::string(dropboxframe::kStreamMagic), off_t{4} << 30);
    outcome r = runTool({"-verify", "-quiet", "-dir", dir.path()}, scratch.path(),
                        [&](pid_t pid) { signalOnceHandled(pid, sig); });
    ASSERT_TRUE(r.ended) << "the tool did not end after the signal";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("restore-dropbox: "), std::string::npos) << r.err;
  }
  // A listener that never accepts: the connection is made and the greeting
  // never answered.
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 16), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  base::TempDir dir, scratch;
  writeBatch(dir.path(), 1, "frames", "rovel", rovelBodies({job(1)}));
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  outcome r = runTool({"-quiet", "-table", "t", "-addr", addr, "-dir", dir.path()}, scratch.path(),
                      [](pid_t pid) { signalOnceHandled(pid, SIGTERM); });
  ::close(l);
  ASSERT_TRUE(r.ended) << "the tool did not end after the signal";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
}

}  // namespace
