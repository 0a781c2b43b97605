// Log generations: reading back, before a rebuild, what the replaced log got
// after the tailer's last pass, so that those commits are sampled too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "server/jobqdsync/job_sync.h"

namespace jobqdsync {

namespace {

constexpr std::int64_t kPrint = 64;
constexpr std::int64_t kMaxReadBack = 16;

bool readAt(int fd, std::int64_t off, std::int64_t n, std::string& out) {
  out.resize(static_cast<size_t>(n));
  std::int64_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out.data() + done, static_cast<size_t>(n - done), off + done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += r;
  }
  return true;
}

std::optional<fileIdentity> fdIdentity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return fileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

void JobSync::releaseGeneration() {
  if (gen_.fd >= 0) ::close(gen_.fd);
  gen_ = heldGen{};
}

void JobSync::holdGeneration() {
  if (!haveID_) return;
  if (gen_.fd < 0 || !sameFileIdentity(gen_.id, curID_)) {
    releaseGeneration();
    const int fd = ::open(parser_->GetFilename().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    auto id = fdIdentity(fd);
    if (!id || !sameFileIdentity(*id, curID_)) {
      ::close(fd);
      return;
    }
    gen_.fd = fd;
    gen_.id = curID_;
  }
  gen_.printed = false;
  const std::int64_t e = parser_->GetNextOffset();
  const std::int64_t n = std::min(e, kPrint);
  if (!readAt(gen_.fd, 0, n, gen_.head) || !readAt(gen_.fd, e - n, n, gen_.tail)) return;
  gen_.end = e;
  gen_.printed = true;
}

bool JobSync::readBytesIntact(std::int64_t e) {
  if (gen_.fd < 0 || !gen_.printed || e != gen_.end) return false;
  auto id = statIdentity(parser_->GetFilename());
  if (!id || !sameFileIdentity(*id, gen_.id) || id->Size < e) return false;
  std::string a, b;
  const auto n = static_cast<std::int64_t>(gen_.head.size());
  return readAt(gen_.fd, 0, n, a) && a == gen_.head && readAt(gen_.fd, gen_.end - n, n, b) && b == gen_.tail;
}

std::int64_t JobSync::heldSize() {
  if (!haveID_ || gen_.fd < 0 || !sameFileIdentity(gen_.id, curID_)) return -1;
  auto id = fdIdentity(gen_.fd);
  return id ? id->Size : -1;
}

bool JobSync::copyHoldsPrint(const std::string& path, std::int64_t from) {
  if (!gen_.printed || from != gen_.end || gen_.fd < 0 || !sameFileIdentity(gen_.id, curID_)) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string a, b;
  const auto n = static_cast<std::int64_t>(gen_.head.size());
  const bool ok = readAt(fd, 0, n, a) && a == gen_.head && readAt(fd, gen_.end - n, n, b) && b == gen_.tail;
  ::close(fd);
  return ok;
}

std::pair<std::int64_t, bool> JobSync::drainSaved(std::int64_t q, std::int64_t from, std::int64_t leastEnd,
                                                  std::int64_t wantTS, bool checkTS, bool quiet) {
  const std::string path = parser_->GetFilename() + "." + std::to_string(q);
  auto id = statIdentity(path);
  if (!id) return {from, false};
  if (quiet || !sameFileIdentity(*id, curID_)) {
    auto h = readLogSequence(path, seqBuf_);
    if (!h || h->seq != q || (checkTS && h->ts != wantTS)) return {from, false};
    if (id->Size < std::max(from, leastEnd)) return {from, false};
    if (!quiet && !copyHoldsPrint(path, from)) return {from, false};
  }
  auto copy = std::make_unique<Parser>(path);
  copy->SetNextOffset(from);
  std::swap(parser_, copy);
  quiet_ = quiet;
  base::Status st = readAndApply(base::Context::Background());
  quiet_ = false;
  const std::int64_t reached = parser_->GetNextOffset();
  std::swap(parser_, copy);
  if (!st) {
    base::LogWarn("jobqdsync: reading the saved copy of the compacted log failed",
                  {{"file", path}, {"err", st.error().message()}});
    return {reached, false};
  }
  return {reached, true};
}

void JobSync::drainCurrent(const std::optional<LogHeader>& next) {
  std::int64_t f = parser_->GetNextOffset();
  const std::int64_t z = heldSize();
  if (z >= 0 && f >= z) return;
  const std::int64_t ts = next ? next->ts : 0;
  if (haveSeq_) {
    auto [reached, ok] = drainSaved(curSeq_, f, z, ts, next.has_value(), false);
    if (ok) {
      base::LogInfo("jobqdsync: read the rest of the compacted log before rebuilding",
                    {{"seq", std::to_string(curSeq_)}, {"from", std::to_string(f)}, {"to", std::to_string(reached)}});
      return;
    }
    if (reached >= f) f = reached;
  }
  if (z < 0) {
    metrics_->addUnsampledUnknown(1);
    base::LogWarn("jobqdsync: the log was compacted and the rest of the old log could not be read; commits after the "
                  "tailer's position, if any, are applied without job_metrics samples",
                  {{"offset", std::to_string(f)}});
  } else if (f < z) {
    metrics_->addUnsampledBytes(z - f);
    base::LogWarn("jobqdsync: the log was compacted before the tailer read all of it; those commits are applied "
                  "without job_metrics samples",
                  {{"offset", std::to_string(f)}, {"unread_bytes", std::to_string(z - f)}});
  }
}

void JobSync::drainReplaced(const std::optional<LogHeader>& next) {
  if (!metrics_ || !haveID_) return;
  const bool accounted = accounted_.ok && (haveSeq_ ? accounted_.seq >= curSeq_
                                                    : (accounted_.id && sameFileIdentity(*accounted_.id, curID_)));
  if (!accounted) {
    drainCurrent(next);
    accounted_ = {true, curSeq_, curID_};
  }
  if (!haveSeq_) return;
  if (!next) {
    metrics_->addUnsampledUnknown(1);
    base::LogWarn("jobqdsync: the new log has no sequence header; any generations between it and the replaced one "
                  "are applied without job_metrics samples");
    return;
  }
  const std::int64_t startSeq = curSeq_;
  for (std::int64_t i = startSeq + 1; i < next->seq; i++) {
    if (i > startSeq + kMaxReadBack) {
      metrics_->addUnsampledUnknown(next->seq - i);
      base::LogWarn("jobqdsync: too many compactions to read back; their commits are applied without job_metrics samples",
                    {{"from_seq", std::to_string(i)}, {"to_seq", std::to_string(next->seq - 1)}});
      return;
    }
    curSeq_ = i;
    curTS_ = next->ts;
    auto [reached, ok] = drainSaved(i, 0, -1, next->ts, true, true);
    if (ok) {
      base::LogInfo("jobqdsync: read a compacted log generation before rebuilding",
                    {{"seq", std::to_string(i)}, {"to", std::to_string(reached)}});
    } else {
      metrics_->addUnsampledUnknown(1);
      base::LogWarn("jobqdsync: a log generation was compacted away unread and has no saved copy; its commits are "
                    "applied without job_metrics samples",
                    {{"seq", std::to_string(i)}});
    }
    accounted_ = {true, i, std::nullopt};
  }
}

}  // namespace jobqdsync
