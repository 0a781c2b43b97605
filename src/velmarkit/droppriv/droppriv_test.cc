/*
 * Checks the parsing helpers directly and the identity switches against the real kernel. The
 * AsRoot cases need a root process and pass their bodies to InChild, because Start and the seccomp
 * filters cannot be undone in the process they are applied to. Threads that step through an atomic
 * phase counter show that a switch touches one thread only. Programs started through Output print
 * their identity, which is compared as text.
 */
#include "velmarkit/droppriv/droppriv.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "velmarkit/test_support.h"

namespace velmarkit::droppriv {
namespace {

// The unprivileged ID used for both user and group; programs started under it print it as "65534".
constexpr std::uint32_t kNobody = 65534;

using config::MapGetter;

// Covers the words accepted as true, the defaults for a null configuration, and the way unusable
// values fall back.
TEST(Droppriv, Settings) {
  EXPECT_TRUE(isTruthy(" ON "));
  EXPECT_TRUE(isTruthy("on"));
  EXPECT_FALSE(isTruthy("enable"));
  EXPECT_FALSE(isTruthy("false"));
  EXPECT_FALSE(isTruthy(""));
  auto s = ConfigFromVelmar(nullptr);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.user, "velmar");
  struct Case {
    std::map<std::string, std::string, std::less<>> kv;
    bool enabled;
    std::string user;
    bool hasIds;
  };
  // The second row has a pair without a dot and the third has one whose halves are not numbers;
  // both leave ids unset without an error. The blank user in the third row keeps "velmar".
  const Case cases[] = {
      {{{"DROP_PRIVILEGES", "ON"}, {"VELMAR_IDS", " 1000 . 1001 "}}, true, "velmar", true},
      {{{"DROP_PRIVILEGES", "enable"}, {"VELMAR_IDS", "1000"}, {"VELMAR_USER", " svc "}}, false, "svc", false},
      {{{"VELMAR_IDS", "a.b"}, {"VELMAR_USER", "  "}}, false, "velmar", false},
  };
  for (const Case& c : cases) {
    MapGetter g(c.kv);
    auto got = ConfigFromVelmar(&g);
    EXPECT_EQ(got.enabled, c.enabled);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.ids.has_value(), c.hasIds);
  }
  auto id = parseIDPair(" 1000 . 1001 ");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->UID, 1000u);
  EXPECT_EQ(id->GID, 1001u);
  EXPECT_EQ(parseIDPair("1000").error().message(), "expected uid.gid format, got \"1000\"");
  EXPECT_EQ(parseIDPair("a.1").error().message(), "invalid numeric value \"a\": invalid syntax");
  // 4294967296 is one more than the largest 32-bit value, which separates the range error from the
  // syntax error above.
  EXPECT_EQ(parseIDPair("1.4294967296").error().message(), "invalid numeric value \"4294967296\": value out of range");
}

TEST(Droppriv, UsernameValidation) {
  EXPECT_TRUE(validateUsername("").has_value());
  EXPECT_TRUE(validateUsername(" daemon ").has_value());
  EXPECT_TRUE(validateUsername("svc.batch-01$").has_value());
  // Each name breaks a different rule: two are reserved, one holds a space, one starts with a
  // dash, and the last has 33 characters, one over the limit.
  for (const char* bad : {"root", "velmar", "a b", "-x", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    auto st = validateUsername(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidUsername));
    EXPECT_TRUE(st.error().message().starts_with("invalid username: ")) << st.error().message();
  }
  EXPECT_EQ(validateUsername("root").error().message(),
            "invalid username: use separate root-specific functions instead of passing 'root'");
  EXPECT_EQ(validateUsername("a b").error().message(), "invalid username: \"a b\" does not match valid username pattern");
}

using velmarkit::testing::InChild;

// Asks the kernel directly for the calling thread's effective UID, so a change made to one thread
// is visible as such.
uid_t ThreadEUID() { return static_cast<uid_t>(::syscall(SYS_geteuid)); }

std::shared_ptr<LookupStrategy> Files() { return std::make_shared<FilesLookupStrategy>(); }

// Fixed IDs make the default identity independent of the account database; the files lookup serves
// only the other names a test asks for.
std::unique_ptr<Manager> NobodyManager() {
  auto m = Manager::NewManager(true, "", Identity{kNobody, kNobody, "nobody"}, Files());
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// Runs a program and returns what it printed on standard output.
std::string Output(Manager& m, std::string_view user, const std::vector<std::string>& args, base::Status* st) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The write end is close-on-exec, yet it reaches the program because the child duplicates it
  // onto standard output.
  Command cmd{args[0], args, std::nullopt, "/", -1, fds[1], -1, -1};
  *st = m.StartAsUser(user, cmd);
  ::close(fds[1]);
  // The parent's write end has to be closed by now, or the loop would wait forever for end of file
  // after the program has ended.
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Pid is still -1 after a failed start, where spawn has already reaped the child.
  if (cmd.Pid > 0) ::waitpid(cmd.Pid, nullptr, 0);
  return out;
}

// Makes one system call fail with EPERM in this process and its children.
void DenySyscall(long nr) {
  // Loads the call number and compares it: on a match the next statement returns EPERM, otherwise
  // the jump skips one statement and the call is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The kernel demands this flag before a thread without CAP_SYS_ADMIN may install a filter, and
  // after Start the effective root that would carry the capability is gone.
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0);
}

// A descriptor opened without close-on-exec stays out of a child that asks
// for its standard streams only; the parent-death signal ends a child whose
// starting thread has gone.
TEST(Droppriv, ChildKeepsOnlyItsStreamsAndDiesWithItsStarter) {
  // O_CLOEXEC is left out on purpose so that the descriptor would survive an exec. It must be 3 or
  // higher, since the lower numbers are standard streams, which the option keeps.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto m = Manager::NewManager(false, "", Identity{static_cast<std::uint32_t>(::geteuid()),
                                                   static_cast<std::uint32_t>(::getegid()), ""});
  ASSERT_TRUE(m.has_value());
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(leaked) + " && echo open || echo closed";
  // The run with false shows that the descriptor does leak by default, so "closed" in the second
  // run is the work of the option and not of the probe.
  for (bool only : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Command cmd{"/bin/sh", {"sh", "-c", probe}, std::nullopt, "", -1, fds[1], -1, -1};
    cmd.OnlyStandardStreams = only;
    ASSERT_TRUE((*m)->StartAsUser("", cmd).has_value());
    ::close(fds[1]);
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(cmd.Pid, nullptr, 0);
    EXPECT_EQ(out, only ? "closed\n" : "open\n");
  }
  ::close(leaked);

  pid_t child = -1;
  // Starting the child from a short-lived thread makes the signal fire, as the kernel ties it to
  // the thread that forked and not to the process.
  std::thread starter([&] {
    Command cmd{"/bin/sleep", {"sleep", "30"}, std::nullopt, "", -1, -1, -1, -1};
    cmd.ParentDeathSignal = SIGKILL;
    ASSERT_TRUE((*m)->StartAsUser("", cmd).has_value());
    child = cmd.Pid;
  });
  // After the join the starter is gone and its write to child is visible here. StartAsUser
  // returned only once the program was running, so the signal was armed by then.
  starter.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the signal been lost, sleep would have ended normally after 30 seconds and this check
  // would fail.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

class AsRoot : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running. The account and program are checked
  // too, because later cases compare the exact output of id.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The child-program cases start /usr/bin/id as the system's "daemon" account (uid 1).
    if (::getpwnam("daemon") == nullptr || ::getpwnam("daemon")->pw_uid != 1 || ::access("/usr/bin/id", X_OK) != 0)
      GTEST_SKIP() << "needs the daemon account (uid 1) and /usr/bin/id";
  }
};

TEST_F(AsRoot, StartDropsToTheServiceAccountAndRefusesRoot) {
  InChild([] {
    auto m = NobodyManager();
    ASSERT_TRUE(m->Start().has_value());
    EXPECT_EQ(::geteuid(), kNobody);
    EXPECT_EQ(::getegid(), kNobody);
    EXPECT_EQ(::getuid(), 0u);  // real and saved IDs stay root's
    std::thread([] { EXPECT_EQ(ThreadEUID(), kNobody); }).join();
  });
  // The second identity has an ordinary UID but GID 0, which shows that root's group alone is
  // enough for a refusal.
  for (Identity bad : {Identity{0, 0, ""}, Identity{kNobody, 0, ""}}) {
    InChild([bad] {
      auto m = Manager::NewManager(true, "", bad, Files());
      ASSERT_TRUE(m.has_value());
      auto st = (*m)->Start();
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().message().starts_with("privilege drop left the process running as root (euid=")) << st.error().message();
    });
  }
  InChild([] {
    // No fixed IDs and no such account: the current identity, which is root.
    auto m = Manager::NewManager(true, "no-such-account-here", std::nullopt, Files());
    ASSERT_TRUE(m.has_value());
    // Creating the manager succeeds even with root as its default identity; it is Start that
    // refuses.
    EXPECT_EQ((*m)->defaultIdentity().UID, 0u);
    EXPECT_FALSE((*m)->Start().has_value());
  });
}

TEST_F(AsRoot, OpenAsRootReadsARootOnlyFile) {
  base::TempDir dir;
  std::string secret = dir.Join("secret");
  std::ofstream(secret) << "key material";
  // Mode 0600 reserves the file for its owner, root, while 0755 on the directory lets the dropped
  // process reach it. The refused open below therefore comes from the file's own mode.
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  InChild([&] {
    auto m = NobodyManager();
    ASSERT_TRUE(m->Start().has_value());
    EXPECT_LT(::open(secret.c_str(), O_RDONLY), 0);
    // Phase 1 means that fn is running as root and phase 2 that the other thread has looked at its
    // own ID. fn waits for 2, so the reading surely falls within the switch.
    std::atomic<int> phase{0};
    // Starts at 0, the opposite of what is expected, so a value that was never written would fail
    // the check.
    uid_t otherDuring = 0;
    std::thread other([&] {
      while (phase.load() != 1) std::this_thread::yield();
      otherDuring = ThreadEUID();
      phase.store(2);
    });
    auto st = m->withRoot([&]() -> base::Status {
      EXPECT_EQ(ThreadEUID(), 0u);
      phase.store(1);
      while (phase.load() != 2) std::this_thread::yield();
      return {};
    });
    other.join();
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(otherDuring, kNobody);
    auto fd = m->OpenAsRoot(secret);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    // Zero-filled and longer than the 12 bytes of "key material", so the text is terminated for
    // the string comparison.
    char buf[32] = {};
    EXPECT_EQ(::read(*fd, buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "key material");
    ::close(*fd);
    EXPECT_EQ(ThreadEUID(), kNobody);
    EXPECT_FALSE(m->OpenAsRoot(dir.Join("absent")).has_value());
  });
}

TEST_F(AsRoot, RunAsVelmarChangesOneThread) {
  InChild([] {
    auto m = NobodyManager();  // not started: the process is root
    std::atomic<int> phase{0};
    // Starts as the service account's ID because the other thread should see 0 here, the reverse
    // of the case above.
    uid_t otherDuring = kNobody;
    std::thread other([&] {
      while (phase.load() != 1) std::this_thread::yield();
      otherDuring = ThreadEUID();
      phase.store(2);
    });
    auto st = m->RunAsVelmar([&]() -> base::Status {
      EXPECT_EQ(ThreadEUID(), kNobody);
      EXPECT_EQ(static_cast<gid_t>(::syscall(SYS_getegid)), kNobody);
      phase.store(1);
      while (phase.load() != 2) std::this_thread::yield();
      // An error from fn must come back unchanged and must not keep the thread from returning to
      // root, which the checks after the join confirm.
      return std::unexpected(base::Error::New("fn failed"));
    });
    other.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "fn failed");
    EXPECT_EQ(otherDuring, 0u);
    EXPECT_EQ(ThreadEUID(), 0u);
    // Already the service account: runs without a switch.
    ASSERT_TRUE(m->Start().has_value());
    EXPECT_TRUE(m->RunAsVelmar([]() -> base::Status {
      EXPECT_EQ(ThreadEUID(), kNobody);
      return {};
    }).has_value());
  });
}

TEST_F(AsRoot, StartAsUserStartsTheChildUnderTheAccount) {
  InChild([] {
    auto m = NobodyManager();
    ASSERT_TRUE(m->Start().has_value());
    uid_t otherDuring = 0;
    std::thread other([&] { otherDuring = ThreadEUID(); });
    base::Status st;
    std::string out = Output(*m, "daemon", {"/usr/bin/id"}, &st);
    other.join();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // A single group shows that the child dropped what it inherited: Start had set 65534 as a
    // supplementary group, and id would list it.
    EXPECT_EQ(out, "uid=1(daemon) gid=1(daemon) groups=1(daemon)\n");
    EXPECT_EQ(ThreadEUID(), kNobody);
    EXPECT_EQ(otherDuring, kNobody);
    // A blank name starts it unchanged.
    out = Output(*m, "  ", {"/usr/bin/id", "-u"}, &st);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(out, "65534\n");
    // These names fail validation before any fork, so nothing is printed and the error is the
    // sentinel.
    for (const char* bad : {"root", "velmar", "a b"}) {
      out = Output(*m, bad, {"/usr/bin/id"}, &st);
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::Is(st.error(), ErrInvalidUsername));
      EXPECT_EQ(out, "");
    }
    // A well-formed name passes validation and fails only at the account lookup, hence the
    // different message.
    out = Output(*m, "no-such-account-here", {"/usr/bin/id"}, &st);
    EXPECT_EQ(st.error().message(), "unable to resolve user \"no-such-account-here\"");
    // The child has already taken uid 1 when execve fails. Stage 6 travels back over the pipe as
    // "exec", and startAs puts its context in front.
    out = Output(*m, "daemon", {"/nonexistent/program"}, &st);
    EXPECT_EQ(st.error().message(), "cannot start /nonexistent/program as uid 1: exec: No such file or directory");
  });
}

TEST_F(AsRoot, StartAsUserFallsBackOnlyWithoutRoot) {
  // Root in the real ID but elevation refused: the child must not start.
  InChild([] {
    auto m = NobodyManager();
    ASSERT_TRUE(m->Start().has_value());
    // Installed after Start, which needs the same system call itself. In the child the group step
    // of the elevation still works and the user step is refused, which is stage 0.
    DenySyscall(SYS_setresuid);
    base::Status st;
    std::string out = Output(*m, "daemon", {"/usr/bin/id", "-u"}, &st);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "cannot start /usr/bin/id as uid 1: regain root: Operation not permitted");
    EXPECT_EQ(out, "");
  });
  // Any failure while taking the account's IDs ends the child.
  InChild([] {
    auto m = NobodyManager();
    ASSERT_TRUE(m->Start().has_value());
    // Elevation succeeds here and the next step fails, giving stage 1.
    DenySyscall(SYS_setgroups);
    base::Status st;
    std::string out = Output(*m, "daemon", {"/usr/bin/id", "-u"}, &st);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "cannot start /usr/bin/id as uid 1: clear supplementary groups: Operation not permitted");
    EXPECT_EQ(out, "");
  });
  // No root anywhere: the child runs as the current identity.
  InChild([] {
    auto m = NobodyManager();
    // The groups go first and the user IDs last, because each call needs root. Setting the real
    // and saved IDs as well leaves no root to regain, unlike after Start.
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
    base::Status st;
    std::string out = Output(*m, "daemon", {"/usr/bin/id", "-u"}, &st);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // The daemon account was asked for, but the child keeps the process's own ID.
    EXPECT_EQ(out, "65534\n");
    // And OpenAsRoot opens what the process may open itself.
    auto fd = m->OpenAsRoot("/etc/passwd");
    ASSERT_TRUE(fd.has_value());
    ::close(*fd);
  });
}

}  // namespace
}  // namespace velmarkit::droppriv
