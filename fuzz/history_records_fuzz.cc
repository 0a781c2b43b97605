// Feeds arbitrary bytes to the history record splitter, in two pieces and then
// byte by byte, and to the position reader and the helpers that read a file's
// first and last records. Nothing may crash; the splitter must give the same
// records and the same held byte count however the bytes arrive, and equal to
// a plain line-by-line split; the literal fast path must give the parser's tree
// or decline; a decoded position must encode and decode to the same position.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rovel/parser/old_syntax.h"
#include "server/jobqdsync/history_sync.h"

namespace {

constexpr std::int64_t kMax = 512;  // small, so that skipping is reached

struct Split {
  std::vector<std::string> records;
  std::int64_t held = 0;
  bool operator==(const Split&) const = default;
};

Split byPieces(std::string_view data, const std::vector<size_t>& cuts) {
  jobqdsync::recordSplitter s(kMax);
  Split out;
  size_t at = 0;
  for (size_t c : cuts) {
    s.feed(data.substr(at, c - at), [&](std::string_view r) { out.records.emplace_back(r); });
    at = c;
  }
  s.feed(data.substr(at), [&](std::string_view r) { out.records.emplace_back(r); });
  out.held = s.held();
  return out;
}

// Lines, banners and the held rest, without pieces; a record whose text and
// banner line pass the limit is dropped.
Split plain(std::string_view data) {
  Split out;
  size_t recStart = 0, cur = 0;
  for (;;) {
    const size_t nl = data.find('\n', cur);
    if (nl == std::string_view::npos) break;
    const std::string_view line = data.substr(cur, nl - cur);
    if (line.size() >= 4 && line.substr(0, 4) == "*** ") {
      if (nl - recStart <= static_cast<size_t>(kMax)) out.records.emplace_back(data.substr(recStart, cur - recStart));
      recStart = nl + 1;
    }
    cur = nl + 1;
  }
  out.held = static_cast<std::int64_t>(data.size() - recStart);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const size_t cut = size == 0 ? 0 : bytes[0] % (size + 1);
  const Split one = byPieces(data, {});
  if (byPieces(data, {cut}) != one) std::abort();
  std::vector<size_t> each;
  for (size_t i = 1; i < size; i++) each.push_back(i);
  if (byPieces(data, each) != one) std::abort();
  if (one != plain(data)) std::abort();

  // The literal fast path reads what the parser reads, or declines.
  std::vector<rovel::parser::OldLiteralAttr> scratch;
  auto fast = jobqdsync::parseHistoryRecord(data, scratch);
  auto slow = rovel::parser::ParseOldRovel(data);
  if (fast.has_value() != slow.has_value()) std::abort();
  if (fast && (*fast)->String() != (*slow)->String()) std::abort();

  if (auto p = jobqdsync::decodeHistoryPos(data)) {
    auto again = jobqdsync::decodeHistoryPos(jobqdsync::encode(*p));
    if (!again || again->Offset != p->Offset || again->Head != p->Head || again->HeadLen != p->HeadLen ||
        again->File.Dev != p->File.Dev || again->File.Ino != p->File.Ino || again->File.Size != p->File.Size) {
      std::abort();
    }
  }

  const int fd = ::memfd_create("history_records_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size())) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    (void)jobqdsync::recordBoundaryProblem(path, static_cast<std::int64_t>(cut));
    (void)jobqdsync::lastRecordAd(path);
    (void)jobqdsync::firstCompletionDate(path);
  }
  ::close(fd);
  return 0;
}
