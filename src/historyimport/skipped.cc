/*
 * Stores refused records as numbered batch files and keeps the importer's status file current.
 * Save takes its number from the files already in the directory, writes a temporary file, syncs
 * and renames it, and writes the manifest last, so a manifest never precedes its batch. The beater
 * changes its status under a lock, copies it, and writes the copy after releasing the lock.
 */
#include "historyimport/skipped.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "historyimport/cursors.h"
#include "historyimport/importer.h"
#include "plugins/dropboxframe/frame.h"
#include "plugins/dropboxmanifest/manifest.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace historyimport {
namespace {

constexpr std::int64_t kFrameBytes = 262144;

// The error number is an argument so that a caller can save errno before clean-up calls overwrite
// it, as the rename branch in Save does.
base::Error sysErr(std::string_view what, const std::string& path, int err) {
  return base::Error::New(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Accepts decimal digits alone. A number too large for 64 bits, such as 99999999999999999999999,
// gives nullopt instead of wrapping round.
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}


}  // namespace

std::optional<std::uint64_t> batchSeq(std::string_view name) {
  // ^batch-(\d+)-(-?\d+)\.zuvf$
  if (!name.starts_with("batch-") || !name.ends_with(".zuvf")) return std::nullopt;
  // 6 and 5 are the lengths of the prefix and the suffix. The two cannot overlap, so a name that
  // passed the test above has at least 11 characters and the subtraction cannot underflow.
  std::string_view mid = name.substr(6, name.size() - 6 - 5);
  const std::size_t dash = mid.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view time = mid.substr(dash + 1);
  // The first dash separates the fields and a second one is the sign of the time: "00000007--5"
  // splits into "00000007" and "-5".
  if (!time.empty() && time.front() == '-') time.remove_prefix(1);
  if (time.empty() || time.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return digits(mid.substr(0, dash));
}

// Eight digits is a minimum width: 123456789 is written in full. Names therefore stop sorting in
// number order beyond eight digits, and Save compares parsed numbers instead.
std::string batchName(std::uint64_t seq, std::int64_t unixSeconds) {
  return fmt::format("batch-{:08d}-{}.zuvf", seq, unixSeconds);
}

base::Status SkippedDropbox::Save(const Job& job, std::string_view jobqd,
                                  const std::vector<std::shared_ptr<rovel::Rovel>>& records) {
  if (records.empty()) return {};
  std::lock_guard lock(mu_);
  std::error_code ec;
  // An existing directory is not an error here. The mode is set afterwards in both cases, because
  // a new directory gets its mode from the umask.
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(base::Error::New("history-import: skipped-record directory: " + ec.message()));
  ::chmod(dir_.c_str(), 0700);
  // The number comes from the directory and not from memory, so it carries on after a restart:
  // with batch 41 present the next is 42, and an empty directory gives 1 with a PrevSeq of 0.
  // Names that batchSeq rejects, such as temporary files, do not count.
  std::uint64_t last = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    if (auto n = batchSeq(e.path().filename().string())) last = std::max(last, *n);
  }
  // A directory that cannot be opened yields an empty loop, so without this check it would look
  // empty and numbering would start again at 1.
  if (ec) return std::unexpected(base::Error::New("history-import: listing " + dir_ + ": " + ec.message()));
  const std::uint64_t seq = last + 1;
  const std::int64_t t = now ? now()
                             : std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  const std::string name = batchName(seq, t);
  const std::string path = dir_ + "/" + name;

  // The temporary file sits in the same directory so that the rename stays within one file system.
  // Its leading dot keeps batchSeq from counting it, and the 4 passed to mkstemps is the length of
  // ".tmp".
  std::string tmp = dir_ + "/.batch-XXXXXX.tmp";
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return std::unexpected(sysErr("create temporary file in", dir_, errno));
  // Serves the failures up to and including fsync, while the descriptor is still open; later
  // branches clean up for themselves.
  auto fail = [&](base::Error e) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(base::Error::Wrap("history-import: saving skipped records", std::move(e)));
  };
  // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on until
  // the whole piece is out.
  auto sink = [&fd, &tmp](std::string_view bytes) -> base::Status {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(sysErr("write", tmp, errno));
      off += static_cast<std::size_t>(n);
    }
    return {};
  };
  auto w = dropboxframe::Writer::New(sink, kFrameBytes);
  if (!w) return fail(w.error());
  for (const auto& r : records) {
    // A null record is stored as an empty one, as is a record without a tree below. This keeps one
    // entry in the file for each element of records, which is the count the manifest gives.
    auto kept = withoutPrivate(r ? std::shared_ptr<const rovel::Rovel>(r) : rovel::Rovel::New());
    auto tree = kept->AST();
    std::string bytes;
    if (tree) {
      if (auto st = rovel::wire::EncodeInline(bytes, tree.get()); !st) return fail(st.error());
    } else {
      auto empty = std::make_shared<rovel::ast::Rovel>();
      if (auto st = rovel::wire::EncodeInline(bytes, empty.get()); !st) return fail(st.error());
    }
    if (auto st = w->Write(bytes); !st) return fail(st.error());
  }
  // Flush has to precede fsync, so that what the writer still holds is in the file when it is
  // synced.
  if (auto st = w->Flush(); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(sysErr("sync", tmp, errno));
  if (::close(fd) != 0) {
    // The descriptor must not be closed a second time after a failed close, since its number may
    // already belong to another file.
    fd = -1;
    ::unlink(tmp.c_str());
    return std::unexpected(sysErr("close", tmp, errno));
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysErr("rename onto", path, err));
  }
  // The rename is made durable before the manifest is written. A failure from here on leaves the
  // batch in place, and the next Save still counts its number as used.
  VELMAR_TRY(syncDir(dir_));
  VELMAR_ASSIGN_OR_RETURN(auto hash, dropboxmanifest::HashFile(path));
  dropboxmanifest::Manifest m;
  m.Format = 1;
  m.File = name;
  m.Seq = seq;
  m.PrevSeq = seq - 1;
  m.Records = static_cast<std::int64_t>(records.size());
  m.Bytes = hash.size;
  m.SHA256 = hash.hex;
  m.Container = "frames";
  m.Exporter = "history-import " + job.Name + " from " + std::string(jobqd);
  m.Table = job.Table;
  m.RecordFormat = "wire";
  return dropboxmanifest::Write(path, m, syncDir);
}

// ---- Status ----

std::string encodeStatus(const Status& s) {
  // The ordered variant keeps the keys in the order they are added here; the plain json type would
  // sort them.
  nlohmann::ordered_json j;
  j["beat"] = s.Beat;
  j["lastCycle"] = s.LastCycleUnix;
  j["jobqds"] = s.Jobqds;
  j["failures"] = s.Failures;
  j["importedTotal"] = s.ImportedTotal;
  if (s.SkippedTooDeepTotal != 0) j["skippedTooDeepTotal"] = s.SkippedTooDeepTotal;
  if (s.SkippedNotExactTotal != 0) j["skippedNotExactTotal"] = s.SkippedNotExactTotal;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  // Error texts may hold bytes that are not UTF-8. The replace handler substitutes them, where the
  // default one would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Status WriteStatusFile(const std::string& path, const Status& s) {
  return replaceFile(path, ".history-import-status-", encodeStatus(s), false);
}

std::int64_t StatusBeater::unixNow() const {
  auto t = now_ ? now_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The file is written outside the lock, so a slow disk does not hold up RecordCycle or Current. A
// failed write is dropped, and the next beat writes the file again.
void StatusBeater::beat() {
  Status copy;
  {
    std::lock_guard lock(mu_);
    s_.Beat = unixNow();
    copy = s_;
  }
  (void)WriteStatusFile(path_, copy);
}

// The test comes after the beat, so a context that has already ended still gets one beat.
void StatusBeater::Run(const base::ContextPtr& ctx, std::chrono::nanoseconds interval) {
  do {
    beat();
  } while (!ctx->WaitFor(interval));
}

// Counts without "Total" and the error text describe the latest cycle and are replaced; a cycle
// without an error clears the text. The totals add up over the life of this object: 5 imported and
// then 7 gives 12. The caller must therefore pass the figures of one cycle, not running sums.
void StatusBeater::RecordCycle(const Stats& stats, const std::optional<base::Error>& err) {
  Status copy;
  {
    std::lock_guard lock(mu_);
    const std::int64_t t = unixNow();
    s_.Beat = t;
    s_.LastCycleUnix = t;
    s_.Jobqds = stats.Jobqds;
    s_.Failures = stats.Failures;
    s_.ImportedTotal += static_cast<std::uint64_t>(stats.Imported);
    s_.SkippedTooDeepTotal += static_cast<std::uint64_t>(stats.SkippedTooDeep);
    s_.SkippedNotExactTotal += static_cast<std::uint64_t>(stats.SkippedNotExact);
    s_.LastError = err ? err->message() : "";
    copy = s_;
  }
  (void)WriteStatusFile(path_, copy);
}

Status StatusBeater::Current() {
  std::lock_guard lock(mu_);
  return s_;
}

}  // namespace historyimport
