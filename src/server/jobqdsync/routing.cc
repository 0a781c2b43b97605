/*
 * Classifies queue-log keys by their two numbers and reads the header from the start of a log
 * file. Key parsing is strict and shared: routing and cluster-key building both start from
 * parseJobKey, and the header reader uses the same decimal parser for its numbers. Malformed input
 * yields nullopt or Table::None. Nothing is kept between calls; the read buffer belongs to the
 * caller.
 */
#include "server/jobqdsync/routing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "server/jobqdsync/queue_log.h"

namespace jobqdsync {

namespace {

std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars takes a minus sign but no plus or leading space, and p != e turns down trailing
  // text, so "-1" parses while "12x", "+1" and an overflowing number give nullopt.
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

}  // namespace

std::optional<JobKey> parseJobKey(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto c = decimal(key.substr(0, dot));
  auto p = decimal(key.substr(dot + 1));
  if (!c || !p) return std::nullopt;
  return JobKey{*c, *p};
}

std::optional<std::string> clusterKeyOf(std::string_view key) {
  auto k = parseJobKey(key);
  if (!k || k->cluster <= 0 || k->proc < 0) return std::nullopt;
  return "0" + std::string(key.substr(0, key.find('.'))) + ".-1";
}

Table routeTable(std::string_view key) {
  auto k = parseJobKey(key);
  if (!k) return Table::None;
  if (k->cluster > 0 && k->proc >= 0) return Table::Jobs;
  if (k->cluster > 0 && k->proc == -1) return Table::Clusters;
  if (k->cluster > 0 && k->proc == -100) return Table::Jobsets;
  if (k->cluster == 0 && k->proc > 0) return Table::Users;
  if (k->cluster == 0 && k->proc == 0) return Table::Header;
  if (k->cluster > 0 && k->proc == -2) return Table::ClusterPrivate;
  return Table::None;
}

std::optional<LogHeader> readLogSequence(const std::string& path, std::string& buffer) {
  constexpr size_t kMaxHeaderLine = size_t{1} << 20;
  constexpr size_t kChunk = size_t{64} << 10;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string line;
  std::optional<LogHeader> out;
  buffer.resize(kChunk);
  bool done = false;
  while (!done) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty() && !done) {
      const size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (line.size() + part.size() > kMaxHeaderLine) {
        done = true;
        break;
      }
      // A line may span several reads, so its pieces gather here until a newline turns up; an
      // unterminated line at end of file is dropped unparsed.
      line.append(part);
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      std::string_view t = trimSpace(line);
      if (t.empty() || t.front() == '#') {
        line.clear();
        continue;
      }
      // The first line with content settles the result, whether it matches or not, so no further
      // chunk is read.
      done = true;
      auto f = splitFields(t);
      if (f.size() >= 4 && f[0] == "107") {
        auto seq = decimal(f[1]);
        auto ts = decimal(f[3]);
        if (seq && ts) out = LogHeader{*seq, *ts};
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace jobqdsync
