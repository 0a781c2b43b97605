#include "bench/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

base::Error errnoError(int e) { return base::Error::New(std::strerror(e)); }
base::Error codeError(const std::error_code& ec) { return base::Error::New(ec.message()); }

std::string nowRfc3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// mkdir -p with mode 0750 for every directory made here, whatever the umask.
base::Status makeDirs(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0750) == 0) {
      if (::chmod(at.c_str(), 0750) != 0) return std::unexpected(errnoError(errno));
      continue;
    }
    if (errno != EEXIST) return std::unexpected(errnoError(errno));
  }
  return {};
}

base::Status writeMarker(const std::string& dir) {
  const std::string path = (fs::path(dir) / kScratchMarker).string();
  const std::string text = scratchMarkerText(nowRfc3339());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return std::unexpected(errnoError(errno));
  base::Status st;
  if (::fchmod(fd, 0640) != 0) st = std::unexpected(errnoError(errno));
  for (size_t off = 0; st && off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = std::unexpected(errnoError(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && st) st = std::unexpected(errnoError(errno));
  return st;
}

base::Status claim(const std::string& dir) {
  if (auto st = writeMarker(dir); !st) {
    return std::unexpected(base::Error::Wrap(fmt::format("marking {} as scratch", dir), st.error()));
  }
  return {};
}

}  // namespace

std::string scratchMarkerText(std::string_view createdRfc3339) {
  return fmt::format(
      "velmardb benchmark scratch\ncreated: {}\n\nThis directory is served with ANONYMOUS READS while benchmark mode "
      "runs.\nDelete this file to stop benchmark mode from reusing the directory.\n",
      createdRfc3339);
}

base::Status GuardScratchDir(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) {
    return std::unexpected(base::Error::WithCauses(ErrNotScratch.message() + ": no directory given", {ErrNotScratch}));
  }
  std::error_code ec;
  // Not followed: a link could lead anywhere.
  fs::file_status st = fs::symlink_status(dir, ec);
  if (ec && st.type() != fs::file_type::not_found) {
    return std::unexpected(base::Error::Wrap(fmt::format("inspecting {}", dir), codeError(ec)));
  }
  if (st.type() == fs::file_type::not_found) {
    if (auto made = makeDirs(dir); !made) {
      return std::unexpected(base::Error::Wrap(fmt::format("creating scratch directory {}", dir), made.error()));
    }
    return claim(dir);
  }
  if (st.type() != fs::file_type::directory) {
    return std::unexpected(
        base::Error::WithCauses(fmt::format("{}: {} is not a directory", ErrNotScratch.message(), dir), {ErrNotScratch}));
  }

  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return std::unexpected(base::Error::Wrap(fmt::format("reading {}", dir), codeError(ec)));
  std::sort(names.begin(), names.end());
  if (std::find(names.begin(), names.end(), kScratchMarker) != names.end()) return {};
  if (names.empty()) return claim(dir);

  constexpr size_t kShown = 5;
  std::string found;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) found += ", ";
    found += names[i];
  }
  if (names.size() > kShown) found += fmt::format(", ... and {} more", names.size() - kShown);
  return std::unexpected(base::Error::WithCauses(
      fmt::format("{}: {} is not empty and carries no {} marker (found: {}). Benchmark mode serves generated data "
                  "with anonymous reads, so it will not open a directory it did not create. Point it at an empty "
                  "directory, or remove this one if it is scratch",
                  ErrNotScratch.message(), dir, kScratchMarker, found),
      {ErrNotScratch}));
}

}  // namespace bench
