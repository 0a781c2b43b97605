/*
 * Loads pool signing keys from a configured directory and undoes their scrambling. LoadSigningKeys
 * settles the scramble key first, lists the directory completely, then opens each entry as root
 * and stores its unscrambled bytes under the file name. Entries that cannot be used are passed
 * over, while a bad scramble setting, an unreadable directory or an oversized file fails the whole
 * load.
 */
#include "velmarkit/signing_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/hex.h"
#include "velmarkit/config/config.h"
#include "velmarkit/root_file.h"

namespace velmarkit {

base::Result<ScrambleKey> signingKeyScramble(const config::ConfigGetter* cfg) {
  std::optional<std::string> v = cfg != nullptr ? cfg->Get("SEC_SIGNING_KEY_SCRAMBLE") : std::nullopt;
  std::string_view t = v ? base::TrimSpace(*v) : std::string_view{};
  if (t.empty()) return kDefaultSigningKeyScramble;
  ScrambleKey key{};
  // The length is checked before any indexing, so t[2 * i + 1] stays in range. With "01020304", i
  // = 2 reads '0' and '3' and yields 3.
  bool ok = t.size() == 8;
  for (std::size_t i = 0; ok && i < 4; i++) {
    int hi = base::HexDigit(t[2 * i]), lo = base::HexDigit(t[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (!ok) return std::unexpected(base::Error::New("SEC_SIGNING_KEY_SCRAMBLE must be eight hexadecimal digits"));
  return key;
}

std::string unscrambleSigningKey(std::string_view stored, const ScrambleKey& key) {
  std::string out(stored);
  // The key repeats every four bytes, so byte 5 uses key[1]. Applying the same key twice restores
  // the input.
  for (std::size_t i = 0; i < out.size(); i++) out[i] = static_cast<char>(out[i] ^ static_cast<char>(key[i % 4]));
  return out;
}

base::Result<std::optional<SigningKeys>> LoadSigningKeys(const config::ConfigGetter* cfg, droppriv::Manager* privs) {
  std::optional<std::string> dirValue = cfg != nullptr ? cfg->Get("SEC_PASSWORD_DIRECTORY") : std::nullopt;
  if (!dirValue || dirValue->empty()) return std::nullopt;
  const std::string& dir = *dirValue;
  // Parsed before the directory is opened, so a malformed setting is an error even when the
  // directory does not exist.
  VELMAR_ASSIGN_OR_RETURN(ScrambleKey scramble, signingKeyScramble(cfg));

  int openErr = 0;
  auto fd = openAsRoot(dir, O_RDONLY | O_DIRECTORY, &openErr, privs);
  if (!fd) {
    if (openErr == ENOENT) return std::nullopt;
    return std::unexpected(base::Error::Wrap("opening SEC_PASSWORD_DIRECTORY " + base::Quote(dir), fd.error()));
  }
  // On success the stream owns the descriptor and closedir releases it; on failure it must still
  // be closed here.
  DIR* d = ::fdopendir(*fd);
  if (d == nullptr) {
    int e = errno;
    ::close(*fd);
    return std::unexpected(base::Error::Wrap("reading SEC_PASSWORD_DIRECTORY " + base::Quote(dir),
                                             base::Error::New(std::strerror(e))));
  }
  struct Ent {
    std::string name;
    unsigned char type;
  };
  std::vector<Ent> entries;
  for (;;) {
    // readdir returns null both at the end and on error; only a cleared errno tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return std::unexpected(base::Error::Wrap("reading SEC_PASSWORD_DIRECTORY " + base::Quote(dir),
                                                 base::Error::New(std::strerror(err))));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some filesystems do not report a type. Links are not followed here, so a link to a directory
    // stays listed until the fstat after opening drops it.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    entries.push_back({std::string(name), type});
  }
  ::closedir(d);

  SigningKeys keys;
  for (const Ent& e : entries) {
    if (e.type == DT_DIR) continue;
    std::string path = dir + "/" + e.name;
    int fileErr = 0;
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang the load.
    auto f = openAsRoot(path, O_RDONLY | O_NONBLOCK, &fileErr, privs);
    if (!f) continue;
    struct stat st {};
    if (::fstat(*f, &st) != 0 || S_ISDIR(st.st_mode)) {
      ::close(*f);
      continue;
    }
    auto bytes = readBounded(*f);
    ::close(*f);
    if (!bytes) {
      // Too large is worth telling; other read failures vanish like unreadable files.
      if (base::Is(bytes.error(), ErrFileTooLarge)) {
        return std::unexpected(base::Error::Wrap(
            "reading signing key " + base::Quote(e.name) + " in SEC_PASSWORD_DIRECTORY " + base::Quote(dir),
            bytes.error()));
      }
      continue;
    }
    if (bytes->empty()) continue;
    keys.insert_or_assign(e.name, unscrambleSigningKey(*bytes, scramble));
  }
  // May be an empty map, which differs from nullopt: the directory exists but held no usable key.
  return keys;
}

}  // namespace velmarkit
