// Privilege management for a daemon started as root. Start drops the whole
// process's effective identity to the service account (by default "velmar")
// for good; afterwards single operations borrow another identity on the
// calling thread only, by per-thread credential system calls (glibc's set*id
// functions change every thread): reading a file with root's rights
// (OpenAsRoot), running a function as the service account (RunAsVelmar).
// Child programs start under a named account (StartAsUser); the child's IDs
// change after fork and before exec, and any failure there ends the child
// before it runs, so the parent's threads never change identity for it.
//
// The real and saved IDs stay root's; through them a thread regains root for
// an operation and gives it back afterwards. A Manager is shared by all
// threads of the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "velmarkit/config/config.h"
#include "velmarkit/droppriv/userlookup.h"

namespace velmarkit::droppriv {

struct Identity {
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
  std::string Name;
};

inline const base::Error ErrInvalidUsername = base::Error::Sentinel("invalid username");

struct Settings {
  bool enabled = false;
  std::string user = "velmar";
  std::optional<Identity> ids;
};

// DROP_PRIVILEGES, VELMAR_IDS ("uid.gid") and VELMAR_USER; null: off, "velmar".
[[nodiscard]] Settings ConfigFromVelmar(const config::ConfigGetter* cfg);

[[nodiscard]] bool isTruthy(std::string_view text);
[[nodiscard]] base::Result<Identity> parseIDPair(std::string_view text);
[[nodiscard]] base::Result<std::uint32_t> parseUint32(std::string_view text);
[[nodiscard]] base::Status validateUsername(std::string_view name);

// A child program to start: Path is executed (no PATH search) with Args as
// its argument vector (Args[0] included), Env (or this process's
// environment), in Dir (or here), with the given descriptors as its standard
// streams (-1: inherited). ParentDeathSignal (0: none) reaches the child when
// the thread that started it ends, so a child never outlives its supervisor;
// with OnlyStandardStreams no other descriptor survives the exec, whatever
// flags it was opened with. Pid is set once it has started.
struct Command {
  std::string Path;
  std::vector<std::string> Args;
  std::optional<std::vector<std::string>> Env;
  std::string Dir;
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
  pid_t Pid = -1;
  int ParentDeathSignal = 0;
  bool OnlyStandardStreams = false;
};

class Manager {
 public:
  // An empty user means "velmar". lookup resolves account names (null: the
  // process-wide DefaultLookup).
  [[nodiscard]] static base::Result<std::unique_ptr<Manager>> NewManager(
      bool enabled, std::string user, std::optional<Identity> ids, std::shared_ptr<LookupStrategy> lookup = nullptr);

  // The process-wide drop to the service account; refuses to leave the
  // process running as root.
  [[nodiscard]] base::Status Start();
  // fn as the service account on the calling thread (unchanged when not
  // enabled): fn's error first, else a switching error.
  [[nodiscard]] base::Status RunAsVelmar(const std::function<base::Status()>& fn);
  // The file opened for reading with root's rights (close-on-exec); the
  // caller owns the descriptor.
  [[nodiscard]] base::Result<int> OpenAsRoot(const std::string& path);
  // Starts cmd as the named account (a blank name: unchanged). Returns once
  // the child runs its program; waiting for it is the caller's.
  [[nodiscard]] base::Status StartAsUser(std::string_view name, Command& cmd);
  // Starts cmd as the service account: with root to regain, the child takes
  // the account's IDs (and no root); without, it runs as the current identity.
  [[nodiscard]] base::Status StartAsServiceAccount(Command& cmd);

  // fn with root's rights on the calling thread; with no root to regain, fn
  // runs with the thread's own identity.
  [[nodiscard]] base::Status withRoot(const std::function<base::Status()>& fn);
  [[nodiscard]] base::Result<Identity> resolveUser(std::string_view name);

  [[nodiscard]] bool enabled() const { return enabled_; }
  [[nodiscard]] const Identity& defaultIdentity() const { return defaultIdentity_; }
  [[nodiscard]] const Identity& originalIdentity() const { return originalIdentity_; }

 private:
  Manager() = default;
  [[nodiscard]] base::Status runAsUser(std::uint32_t uid, std::uint32_t gid, const std::function<base::Status()>& fn);
  [[nodiscard]] base::Status startAs(const Identity& id, Command& cmd);

  bool enabled_ = false;
  Identity defaultIdentity_;
  Identity originalIdentity_;
  std::vector<gid_t> originalGroups_;
  std::shared_ptr<LookupStrategy> lookup_;
  std::mutex cacheMu_;  // guards cachedIdentities_
  std::unordered_map<std::string, Identity> cachedIdentities_;
};

// The process-wide manager, made on first use from the default configuration.
[[nodiscard]] Manager& DefaultManager();
[[nodiscard]] base::Status RunAsVelmar(const std::function<base::Status()>& fn);
[[nodiscard]] base::Result<int> OpenAsRoot(const std::string& path);
[[nodiscard]] base::Status StartAsUser(std::string_view name, Command& cmd);
[[nodiscard]] base::Status StartAsServiceAccount(Command& cmd);

}  // namespace velmarkit::droppriv
