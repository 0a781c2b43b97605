// Feeds arbitrary bytes to the job queue log reader as a file that grows in two
// steps. Nothing may crash or read out of bounds; the reader must take every
// complete line exactly once, stop after the last line feed, and give the same
// entries whether the file is read in one go or resumed from its offset.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/jobqdsync/queue_log.h"

namespace {

std::vector<std::string> readFrom(jobqdsync::Parser& p) {
  std::vector<std::string> out;
  if (!p.Open()) std::abort();
  for (;;) {
    auto e = p.ReadEntry();
    if (!e) {
      if (base::Is(e.error(), jobqdsync::ErrEOF)) break;
      out.push_back("error");
      continue;
    }
    out.push_back(std::to_string(static_cast<int>(e->OpType)) + "|" + e->Key + "|" + e->MyType + "|" +
                  e->TargetType + "|" + e->Name + "|" + e->Value);
  }
  if (!p.Close()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const int fd = ::memfd_create("queue_log_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto append = [&](std::string_view s) {
    if (!s.empty() && ::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
  };
  const size_t lastLF = text.rfind('\n');
  const std::int64_t complete = lastLF == std::string::npos ? 0 : static_cast<std::int64_t>(lastLF + 1);

  append(std::string_view(text).substr(0, cut));
  jobqdsync::Parser step(path);
  std::vector<std::string> stepped = readFrom(step);
  append(std::string_view(text).substr(cut));
  for (const std::string& e : readFrom(step)) stepped.push_back(e);
  if (step.GetNextOffset() != complete) std::abort();

  jobqdsync::Parser whole(path);
  if (readFrom(whole) != stepped) std::abort();
  if (whole.GetNextOffset() != complete) std::abort();
  ::close(fd);
  return 0;
}
