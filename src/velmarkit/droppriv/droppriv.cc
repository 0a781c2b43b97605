/*
 * Switches identity at two scopes: Manager::Start changes the effective IDs of the whole process
 * through glibc, while runAsUser and withRoot change the calling thread alone through raw system
 * calls. The thread path is capture, elevate, apply a target if there is one, run fn, restore; a
 * thread that cannot be put back is marked in tPoisoned. Child programs take another path: startAs
 * judges by the thread's user IDs whether spawn gets IDs to set, and RunChild sets them after the
 * fork and reports a failing stage over a pipe. The free functions forward to one manager built on
 * first use.
 */
#include "velmarkit/droppriv/droppriv.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/ascii.h"
#include "base/format.h"

extern char** environ;

namespace velmarkit::droppriv {
namespace {

// The kernel's per-thread credential calls. glibc's wrappers of the same
// names broadcast the change to every thread of the process.
long sysSetresuid(long r, long e, long s) { return ::syscall(SYS_setresuid, r, e, s); }
long sysSetresgid(long r, long e, long s) { return ::syscall(SYS_setresgid, r, e, s); }
long sysSetgroups(std::size_t n, const gid_t* list) { return ::syscall(SYS_setgroups, n, list); }
long sysSetfsuid(long id) { return ::syscall(SYS_setfsuid, id); }
long sysSetfsgid(long id) { return ::syscall(SYS_setfsgid, id); }

// As an argument of setresuid and setresgid, -1 leaves that one ID alone; the setfsuid and
// setfsgid calls use it to read the value in force.
constexpr long kKeep = -1;
constexpr std::size_t kMaxGroups = 65536;

// Takes the number as a parameter so that a caller such as spawn can save errno before cleanup
// calls overwrite it.
base::Error SysError(int err) { return base::Error::New(std::strerror(err)); }

// The snapshot that restoreThreadCredentials works from. The filesystem IDs are kept beside the
// effective ones because Linux checks file access against them.
struct threadCredentials {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  std::vector<gid_t> groups;
};

// A thread whose credentials could not be put back has the wrong identity;
// it refuses every further switch.
thread_local bool tPoisoned = false;

// Reads the calling thread's credentials, so the snapshot has to be restored on the same thread.
// It changes nothing, which lets a caller return at once on failure with nothing to undo.
base::Result<threadCredentials> captureThreadCredentials() {
  threadCredentials c;
  if (::syscall(SYS_getresuid, &c.ruid, &c.euid, &c.suid) != 0)
    return std::unexpected(base::Error::Wrap("getresuid failed", SysError(errno)));
  if (::syscall(SYS_getresgid, &c.rgid, &c.egid, &c.sgid) != 0)
    return std::unexpected(base::Error::Wrap("getresgid failed", SysError(errno)));
  // Setting an invalid ID changes nothing and returns the current one.
  c.fsuid = static_cast<uid_t>(sysSetfsuid(kKeep));
  c.fsgid = static_cast<gid_t>(sysSetfsgid(kKeep));
  // A size of 0 asks for the count only. With three groups the first call returns 3, the vector
  // grows to 3, the second call fills it, and the last resize trims it to what that call returned.
  long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return std::unexpected(base::Error::Wrap("getgroups failed", SysError(errno)));
  c.groups.resize(static_cast<std::size_t>(n));
  n = ::syscall(SYS_getgroups, n, c.groups.data());
  if (n < 0) return std::unexpected(base::Error::Wrap("getgroups failed", SysError(errno)));
  c.groups.resize(static_cast<std::size_t>(n));
  return c;
}

// Raises the effective IDs and leaves the real and saved ones and the supplementary groups alone.
// A thread with effective ID 65534 can do this while its real or saved ID is 0, because the kernel
// lets an unprivileged thread move its effective ID among those values.
base::Status elevateToRoot(const threadCredentials& c) {
  if (c.euid == 0 && c.egid == 0) return {};
  if (sysSetresgid(kKeep, 0, kKeep) != 0)
    return std::unexpected(base::Error::Wrap(fmt::format("setresgid({},{},{}) failed", -1, 0, -1), SysError(errno)));
  if (sysSetresuid(kKeep, 0, kKeep) != 0)
    return std::unexpected(base::Error::Wrap(fmt::format("setresuid({},{},{}) failed", -1, 0, -1), SysError(errno)));
  return {};
}

// Must be entered with effective root. Groups and group ID come before the user ID, because once
// the effective UID is no longer 0 the thread loses the capabilities that setgroups and a free
// choice of GID need. The real and saved IDs are kept, so root stays within reach for the restore.
base::Status applyTargetCredentials(std::uint32_t uid, std::uint32_t gid) {
  gid_t g = gid;
  if (sysSetgroups(1, &g) != 0) return std::unexpected(base::Error::Wrap(fmt::format("setgroups({}) failed", gid), SysError(errno)));
  if (sysSetresgid(kKeep, gid, kKeep) != 0)
    return std::unexpected(base::Error::Wrap(fmt::format("setresgid({},{},{}) failed", -1, gid, -1), SysError(errno)));
  // setfsgid returns the previous value whether or not it worked, so the second call reads back
  // what is in force. EPERM is supplied by hand because the call sets no errno; setfsuid below is
  // handled the same way.
  sysSetfsgid(gid);
  if (static_cast<gid_t>(sysSetfsgid(kKeep)) != gid)
    return std::unexpected(base::Error::Wrap(fmt::format("setfsgid({}) failed", gid), SysError(EPERM)));
  if (sysSetresuid(kKeep, uid, kKeep) != 0)
    return std::unexpected(base::Error::Wrap(fmt::format("setresuid({},{},{}) failed", -1, uid, -1), SysError(errno)));
  sysSetfsuid(uid);
  if (static_cast<uid_t>(sysSetfsuid(kKeep)) != uid)
    return std::unexpected(base::Error::Wrap(fmt::format("setfsuid({}) failed", uid), SysError(EPERM)));
  return {};
}

// Root is regained first because setting the supplementary groups needs it, and the user IDs come
// last because setting them may give root up again. A failing step does not stop the later ones,
// and only the first error is kept.
base::Status restoreThreadCredentials(const threadCredentials& c) {
  std::optional<base::Error> first;
  auto note = [&](bool ok, const std::string& what) {
    if (!ok && !first) first = base::Error::Wrap(what, SysError(errno));
  };
  note(sysSetresgid(kKeep, 0, kKeep) == 0, "setresgid(-1,0,-1) failed");
  note(sysSetresuid(kKeep, 0, kKeep) == 0, "setresuid(-1,0,-1) failed");
  note(sysSetgroups(c.groups.size(), c.groups.data()) == 0, "restoring supplementary groups");
  sysSetfsgid(c.fsgid);
  note(static_cast<gid_t>(sysSetfsgid(kKeep)) == c.fsgid, fmt::format("setfsgid({}) failed", c.fsgid));
  sysSetfsuid(c.fsuid);
  note(static_cast<uid_t>(sysSetfsuid(kKeep)) == c.fsuid, fmt::format("setfsuid({}) failed", c.fsuid));
  note(sysSetresgid(c.rgid, c.egid, c.sgid) == 0, fmt::format("setresgid({},{},{}) failed", c.rgid, c.egid, c.sgid));
  note(sysSetresuid(c.ruid, c.euid, c.suid) == 0, fmt::format("setresuid({},{},{}) failed", c.ruid, c.euid, c.suid));
  if (!first) return {};
  // Regaining root first fails when there was no root to regain, and then
  // nothing else needed it: what counts is whether the thread is back where
  // it was.
  auto now = captureThreadCredentials();
  // For a thread that is 65534 in every ID, becoming root and setgroups fail with EPERM, but
  // setting its own IDs succeeds and the fresh snapshot equals the old one, so the result is
  // success. A failed capture counts as not restored.
  if (now && now->ruid == c.ruid && now->euid == c.euid && now->suid == c.suid && now->rgid == c.rgid &&
      now->egid == c.egid && now->sgid == c.sgid && now->fsuid == c.fsuid && now->fsgid == c.fsgid &&
      now->groups == c.groups)
    return {};
  // Nothing clears this flag, so the refusal lasts as long as the thread.
  tPoisoned = true;
  return std::unexpected(*first);
}

// Has to run before the credentials are captured; otherwise a wrong identity would be saved as the
// one to return to.
base::Status refuseIfPoisoned() {
  if (tPoisoned)
    return std::unexpected(base::Error::New("this thread's credentials could not be restored; refusing to switch on it"));
  return {};
}

// Compares the filesystem IDs too, because a thread with matching effective IDs could still open
// files under another identity.
bool credentialsMatch(const threadCredentials& c, std::uint32_t uid, std::uint32_t gid) {
  return c.euid == uid && c.fsuid == uid && c.egid == gid && c.fsgid == gid;
}

// The IDs are the effective ones. If the passwd lookup fails or finds no entry, Name stays empty
// and the numbers still hold.
Identity currentIdentity() {
  Identity id{static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid()), ""};
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) id.Name = res->pw_name;
  return id;
}

// What the child does between fork and exec. Only async-signal-safe calls;
// every failure is reported through the pipe and ends the child.
struct ChildPlan {
  // The pointers refer to strings and vectors owned by spawn and are prepared before the fork:
  // allocating memory in the child could hang on a lock that another thread held at that moment.
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int fds[3];
  bool setIds;
  // Read only when setIds is true.
  bool elevate;
  uid_t uid;
  gid_t gid;
  int deathSignal;
  pid_t parent;
  bool onlyStd;
  int maxFd;
};

// Sent as raw bytes from child to parent, both being the same program image. stage is an index
// into kStages and err is the errno of the failed call.
struct ChildFailure {
  int stage;
  int err;
};

// Indexed by the number passed to die in RunChild, so die(3) is reported as "set user IDs". Moving
// or adding an entry means adjusting those numbers and the upper bound of 8 that spawn checks.
constexpr const char* kStages[] = {"regain root",       "clear supplementary groups", "set group IDs",
                                   "set user IDs",      "set up standard streams",    "change directory",
                                   "exec",              "set parent-death signal",    "close descriptors"};

[[noreturn]] void RunChild(const ChildPlan& p, int errFd) {
  // errno is copied before write can change it. _exit skips exit handlers and stdio flushing,
  // which would otherwise repeat output the parent had buffered.
  auto die = [errFd](int stage) {
    ChildFailure f{stage, errno};
    (void)!::write(errFd, &f, sizeof f);
    ::_exit(127);
  };
  if (p.setIds) {
    // The child inherits the calling thread's IDs, so after Start it has to regain effective root
    // before setgroups can succeed.
    if (p.elevate && (::syscall(SYS_setresgid, -1, 0, -1) != 0 || ::syscall(SYS_setresuid, -1, 0, -1) != 0)) die(0);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) die(1);
    // All three IDs are set here, unlike in applyTargetCredentials, so the program finds no root
    // in a real or saved ID to go back to. The user ID is last because the calls before it need
    // root.
    if (::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) die(2);
    if (::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) die(3);
  }
  for (int target = 0; target < 3; ++target) {
    int fd = p.fds[target];
    if (fd < 0) continue;
    // dup2 onto the same number does nothing and would leave a close-on-exec flag in place, so the
    // flag is cleared by hand. A copy made by dup2 starts without the flag, which is why a pipe
    // end opened with O_CLOEXEC still reaches the program.
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) != 0) die(4);
    } else if (::dup2(fd, target) < 0) {
      die(4);
    }
  }
  // After the ID change: changing credentials clears the parent-death signal.
  if (p.deathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, p.deathSignal) != 0) die(7);
    // The parent may have ended before the signal was armed.
    if (::getppid() != p.parent) ::_exit(127);
  }
  // The descriptors are marked and not closed at once, because errFd must still carry a failure of
  // chdir or execve.
  if (p.onlyStd && ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: mark them one by one (errFd is close-on-exec already).
    for (int fd = 3; fd < p.maxFd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Comes after the ID change, so the directory is entered with the rights of the account and not
  // with those of the parent.
  if (p.dir != nullptr && ::chdir(p.dir) != 0) die(5);
  ::execve(p.path, p.argv, p.envp);
  // execve returns only when it fails.
  die(6);
  ::_exit(127);
}

// Bounds the marking loop in RunChild. An unlimited or unreadable limit gives 65536, and others
// are capped at 1048576: a soft limit of 1024 stays 1024, while 2000000 becomes 1048576.
int openFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

// Starts cmd; with ids, the child takes them (regaining root first when
// elevate) before it runs the program.
base::Status spawn(Command& cmd, std::optional<std::pair<uid_t, gid_t>> ids, bool elevate) {
  if (cmd.Path.empty()) return std::unexpected(base::Error::New("no program to start"));
  // Works on a copy because execve wants writable char pointers. With empty Args the program gets
  // its own path as argv[0].
  std::vector<std::string> args = cmd.Args.empty() ? std::vector<std::string>{cmd.Path} : cmd.Args;
  std::vector<char*> argv;
  // args must not change after this loop, since argv points into its strings; the same holds for
  // envCopy and envp.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  // An Env that is present but empty gives the child an empty environment; only an absent one
  // passes on environ.
  if (cmd.Env) {
    envCopy = *cmd.Env;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ChildPlan plan{cmd.Path.c_str(),
                 argv.data(),
                 cmd.Env ? envp.data() : environ,
                 cmd.Dir.empty() ? nullptr : cmd.Dir.c_str(),
                 {cmd.Stdin, cmd.Stdout, cmd.Stderr},
                 ids.has_value(),
                 elevate,
                 ids ? ids->first : 0,
                 ids ? ids->second : 0,
                 cmd.ParentDeathSignal,
                 ::getpid(),
                 cmd.OnlyStandardStreams,
                 openFileLimit()};
  int pipeFds[2];
  // Both ends are close-on-exec, so a successful execve closes the child's write end and the
  // parent reads end of file (n == 0). A failure before that delivers one ChildFailure instead.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(base::Error::Wrap("pipe", SysError(errno)));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return std::unexpected(base::Error::Wrap("fork", SysError(err)));
  }
  // The parent closes its own write end next; while that stayed open, the read below would never
  // see end of file after a successful exec.
  if (pid == 0) RunChild(plan, pipeFds[1]);
  ::close(pipeFds[1]);
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(pipeFds[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (n == 0) {  // the pipe closed on exec
    cmd.Pid = pid;
    return {};
  }
  // The child failed and is exiting. It is reaped here, and cmd.Pid keeps its earlier value, so
  // the caller has nothing to wait for.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A short message or a stage outside the table gets a general error, which keeps the index into
  // kStages within range.
  if (n != static_cast<ssize_t>(sizeof f) || f.stage < 0 || f.stage > 8)
    return std::unexpected(base::Error::New("child failed before exec"));
  return std::unexpected(base::Error::Wrap(kStages[f.stage], SysError(f.err)));
}

}  // namespace

// Any word not listed counts as false, so "enable" leaves a setting off.
bool isTruthy(std::string_view text) {
  std::string w = base::AsciiLower(base::TrimSpace(text));
  return w == "1" || w == "t" || w == "y" || w == "on" || w == "yes" || w == "true";
}

// from_chars accepts no sign or leading space for an unsigned type and stops at the first foreign
// character: "12x" yields 12 but leaves the pointer at x, so it is refused. The largest accepted
// value is 4294967295.
base::Result<std::uint32_t> parseUint32(std::string_view text) {
  std::uint32_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
    return std::unexpected(base::Error::New(r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  return v;
}

// Exactly one dot is required. "1000 . 1001" splits at index 5 into "1000 " and " 1001", and each
// half is trimmed before parsing. Name stays empty for NewManager to fill in.
base::Result<Identity> parseIDPair(std::string_view text) {
  text = base::TrimSpace(text);
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.find('.', dot + 1) != std::string_view::npos)
    return std::unexpected(base::Error::New("expected uid.gid format, got " + base::Quote(text)));
  Identity id;
  std::string_view parts[2] = {base::TrimSpace(text.substr(0, dot)), base::TrimSpace(text.substr(dot + 1))};
  for (int i = 0; i < 2; ++i) {
    auto v = parseUint32(parts[i]);
    if (!v) return std::unexpected(base::Error::Wrap("invalid numeric value " + base::Quote(parts[i]), v.error()));
    (i == 0 ? id.UID : id.GID) = *v;
  }
  return id;
}

// A blank name passes, because callers take it to mean that no account was named. Otherwise the
// name has 1 to 32 characters and starts with a letter, digit or underscore, which keeps out names
// that look like options, such as "-x".
base::Status validateUsername(std::string_view name) {
  name = base::TrimSpace(name);
  if (name.empty()) return {};
  // ErrInvalidUsername is attached as a cause so that callers can test for it with base::Is
  // whatever the message says.
  auto refuse = [](const std::string& why) {
    return std::unexpected(base::Error::WithCauses(ErrInvalidUsername.message() + ": " + why, {ErrInvalidUsername}));
  };
  if (name == "root") return refuse("use separate root-specific functions instead of passing 'root'");
  if (name == "velmar") return refuse("'velmar' user is managed by the droppriv manager");
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  bool ok = name.size() <= 32 && word(name[0]) &&
            std::all_of(name.begin() + 1, name.end(), [&](char c) { return word(c) || c == '@' || c == '.' || c == '$' || c == '-'; });
  if (!ok) return refuse(base::Quote(name) + " does not match valid username pattern");
  return {};
}

// A value that does not parse or is blank leaves the default in place: VELMAR_IDS "1000" has no
// dot, so ids stays unset and NewManager goes by the user name.
Settings ConfigFromVelmar(const config::ConfigGetter* cfg) {
  Settings s;
  if (cfg == nullptr) return s;
  if (auto v = cfg->Get("DROP_PRIVILEGES")) s.enabled = isTruthy(*v);
  if (auto v = cfg->Get("VELMAR_IDS")) {
    if (auto id = parseIDPair(*v)) s.ids = *id;
  }
  if (auto v = cfg->Get("VELMAR_USER"); v && !base::TrimSpace(*v).empty()) s.user = std::string(base::TrimSpace(*v));
  return s;
}

base::Result<std::unique_ptr<Manager>> Manager::NewManager(bool enabled, std::string user, std::optional<Identity> ids,
                                                           std::shared_ptr<LookupStrategy> lookup) {
  std::unique_ptr<Manager> m(new Manager());
  m->enabled_ = enabled;
  m->lookup_ = lookup ? std::move(lookup) : std::shared_ptr<LookupStrategy>(DefaultLookup());
  if (user.empty()) user = "velmar";
  // Fixed IDs win and need no account lookup; next comes the account called user; last, the
  // identity the process already has. In that last case a process started as root gets root as its
  // default identity, which Start refuses.
  if (ids) {
    m->defaultIdentity_ = *ids;
    if (m->defaultIdentity_.Name.empty()) m->defaultIdentity_.Name = user;
  } else if (auto u = m->lookup_->LookupUser(std::nullopt, user)) {
    m->defaultIdentity_ = Identity{u->UID, u->GID, u->Username};
  } else {
    m->defaultIdentity_ = currentIdentity();
  }
  m->originalIdentity_ = currentIdentity();
  int n = ::getgroups(0, nullptr);
  if (n >= 0 && static_cast<std::size_t>(n) <= kMaxGroups) {
    m->originalGroups_.resize(static_cast<std::size_t>(n));
    n = ::getgroups(n, m->originalGroups_.data());
  }
  if (n < 0) return std::unexpected(base::Error::Wrap("failed to get supplementary groups", SysError(errno)));
  m->originalGroups_.resize(static_cast<std::size_t>(n));
  return m;
}

// The glibc functions used here apply to every thread. Groups go first and the user ID last, since
// each earlier step needs the root right that seteuid gives up.
base::Status Manager::Start() {
  if (!enabled_) return {};
  const Identity& id = defaultIdentity_;
  auto fail = [](base::Error e) { return std::unexpected(base::Error::Wrap("failed to drop privileges", std::move(e))); };
  gid_t g = id.GID;
  if (::setgroups(1, &g) != 0)
    return fail(base::Error::Wrap(fmt::format("failed to set supplementary groups to {}", id.GID), SysError(errno)));
  if (::setegid(id.GID) != 0)
    return fail(base::Error::Wrap(fmt::format("failed to drop effective GID to {}", id.GID), SysError(errno)));
  if (::seteuid(id.UID) != 0)
    return fail(base::Error::Wrap(fmt::format("failed to drop effective UID to {}", id.UID), SysError(errno)));
  // Checks the outcome, not the configured values. A GID of 0 alone is enough to refuse, so
  // 65534.0 fails just as 0.0 does.
  if (::geteuid() == 0 || ::getegid() == 0)
    return std::unexpected(base::Errorf(
        "privilege drop left the process running as root (euid={} egid={}): refusing to run privileged; set "
        "VELMAR_IDS=<uid>.<gid> or VELMAR_USER to a non-root account",
        ::geteuid(), ::getegid()));
  return {};
}

// A thread that already has the target identity runs fn directly, which also works for a process
// with no root to regain.
base::Status Manager::runAsUser(std::uint32_t uid, std::uint32_t gid, const std::function<base::Status()>& fn) {
  VELMAR_TRY(refuseIfPoisoned());
  VELMAR_ASSIGN_OR_RETURN(threadCredentials saved, captureThreadCredentials());
  if (credentialsMatch(saved, uid, gid)) return fn();
  VELMAR_TRY(elevateToRoot(saved));
  // The switch may have stopped halfway, for example with the group changed and the user not, so
  // the snapshot is put back before the error is returned.
  if (auto st = applyTargetCredentials(uid, gid); !st) {
    (void)restoreThreadCredentials(saved);
    return st;
  }
  // The restore runs whether or not fn succeeded, and its error is returned only if fn had none.
  base::Status result = fn();
  base::Status restored = restoreThreadCredentials(saved);
  if (!result) return result;
  return restored;
}

base::Status Manager::RunAsVelmar(const std::function<base::Status()>& fn) {
  if (!enabled_) return fn();
  return runAsUser(defaultIdentity_.UID, defaultIdentity_.GID, fn);
}

base::Status Manager::withRoot(const std::function<base::Status()>& fn) {
  VELMAR_TRY(refuseIfPoisoned());
  VELMAR_ASSIGN_OR_RETURN_CTX(threadCredentials saved, captureThreadCredentials(), "cannot elevate to root");
  // Elevation may fail after the effective GID has become 0, so the old identity must be back
  // before fn runs without root. If that restore fails, fn does not run.
  if (!elevateToRoot(saved)) {
    VELMAR_TRY(restoreThreadCredentials(saved));
    return fn();
  }
  base::Status result = fn();
  base::Status restored = restoreThreadCredentials(saved);
  if (!result) return result;
  return restored;
}

// Permission is checked when the file is opened, so the descriptor stays readable after the thread
// has given root back.
base::Result<int> Manager::OpenAsRoot(const std::string& path) {
  int fd = -1;
  VELMAR_TRY(withRoot([&]() -> base::Status {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::Error::Wrap("open " + path, SysError(errno)));
    return {};
  }));
  return fd;
}

// The lock is not held during the lookup, so a slow one does not block other threads; two threads
// may look up the same name and store it twice. Failures are not cached, while a found account is
// kept for the manager's lifetime.
base::Result<Identity> Manager::resolveUser(std::string_view name) {
  name = base::TrimSpace(name);
  if (name.empty()) return defaultIdentity_;
  std::string key(name);
  {
    std::lock_guard lock(cacheMu_);
    if (auto it = cachedIdentities_.find(key); it != cachedIdentities_.end()) return it->second;
  }
  auto u = lookup_->LookupUser(std::nullopt, name);
  if (!u) return std::unexpected(base::Error::New("unable to resolve user " + base::Quote(name)));
  Identity id{u->UID, u->GID, u->Username};
  std::lock_guard lock(cacheMu_);
  cachedIdentities_[key] = id;
  return id;
}

base::Status Manager::StartAsUser(std::string_view name, Command& cmd) {
  name = base::TrimSpace(name);
  if (name.empty()) return spawn(cmd, std::nullopt, false);
  VELMAR_TRY(validateUsername(name));
  VELMAR_ASSIGN_OR_RETURN(Identity id, resolveUser(name));
  return startAs(id, cmd);
}

base::Status Manager::StartAsServiceAccount(Command& cmd) {
  // A process with root to regain whose service account is root itself
  // would hand the child root.
  uid_t r = 0, e = 0, sv = 0;
  // getresuid is called only when the account's UID is 0, and a failure of that call counts as
  // root being within reach.
  if (defaultIdentity_.UID == 0 && (::getresuid(&r, &e, &sv) != 0 || r == 0 || e == 0 || sv == 0))
    return std::unexpected(base::Error::New(fmt::format(
        "cannot start {} as the service account: it is root; name the account to run it as", cmd.Path)));
  return startAs(defaultIdentity_, cmd);
}

// Reads the calling thread's credentials because those are what the forked child inherits.
base::Status Manager::startAs(const Identity& id, Command& cmd) {
  auto context = fmt::format("cannot start {} as uid {}", cmd.Path, id.UID);
  VELMAR_ASSIGN_OR_RETURN_CTX(threadCredentials saved, captureThreadCredentials(), context);
  // Without root in any of the thread's user IDs there is nothing to regain:
  // the child runs as the current identity. With root to regain, the child
  // must take the account's IDs or not run at all.
  const bool rootReachable = saved.ruid == 0 || saved.euid == 0 || saved.suid == 0;
  if (!rootReachable) return spawn(cmd, std::nullopt, false);
  // Elevation is requested unless both effective IDs are already 0; a thread with UID 0 and GID
  // 65534 still asks for it.
  VELMAR_TRY_CTX(spawn(cmd, std::pair<uid_t, gid_t>{id.UID, id.GID}, saved.euid != 0 || saved.egid != 0), context);
  return {};
}

Manager& DefaultManager() {
  // Initialised once even if several threads arrive together, and never destroyed, so it can still
  // be used while other static objects are torn down at exit.
  static Manager* const manager = [] {
    Settings s;
    if (auto cfg = config::New()) s = ConfigFromVelmar(&*cfg);
    auto m = Manager::NewManager(s.enabled, s.user, s.ids);
    // The later attempts are made with switching disabled. An unreadable configuration does not
    // lead here; it just leaves the default Settings, which are off as well.
    if (!m) m = Manager::NewManager(false, s.user, std::nullopt);
    if (!m) m = Manager::NewManager(false, "velmar", std::nullopt);
    return m ? m->release() : nullptr;
  }();
  if (manager == nullptr) {
    // Every attempt failed: a manager that drops nothing and runs as the
    // process's own effective IDs.
    static Manager* const fallback = [] {
      auto m = Manager::NewManager(false, "", Identity{static_cast<std::uint32_t>(::geteuid()),
                                                       static_cast<std::uint32_t>(::getegid()), ""});
      return m ? m->release() : nullptr;
    }();
    return *fallback;
  }
  return *manager;
}

base::Status RunAsVelmar(const std::function<base::Status()>& fn) { return DefaultManager().RunAsVelmar(fn); }
base::Result<int> OpenAsRoot(const std::string& path) { return DefaultManager().OpenAsRoot(path); }
base::Status StartAsUser(std::string_view name, Command& cmd) { return DefaultManager().StartAsUser(name, cmd); }
base::Status StartAsServiceAccount(Command& cmd) { return DefaultManager().StartAsServiceAccount(cmd); }

}  // namespace velmarkit::droppriv
