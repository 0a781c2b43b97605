// The process and runtime collectors: figures of this process read from
// /proc and the allocator at every scrape.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>

#include "server/metrics/metrics.h"

namespace metrics {

namespace {

// /proc files are small; the cap only guards against a runaway one.
constexpr std::size_t kMaxProcFile = 4 << 20;

// Reads until end of file or the cap; a file past the cap comes back cut short, not as an error.
// Nullopt means the file could not be opened, so callers leave out its figures.
std::optional<std::string> readSmall(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < kMaxProcFile) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Splits on runs of blanks and tabs, so no empty field comes out: "  12  7 " gives "12" and "7".
// The views point into s, whose text must outlive them. A line feed is not a separator and would
// stay on the last field.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole of s has to be digits: "12kB", "-1", an empty string or a value past 64 bits gives
// nullopt. "unlimited" becomes 2^64, and values above 2^53 may be rounded by the double.
std::optional<double> number(std::string_view s) {
  if (s == "unlimited") return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return static_cast<double>(v);
}

// Each line of text, without its line feed.
template <class F>
void eachLine(std::string_view text, F f) {
  // A final line feed adds no empty line, a last line without one is still passed, and an empty
  // line in the middle reaches f as an empty view.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

DescPtr gauge(const char* name, const char* help) { return NewDesc(name, help, MetricType::kGauge, {}); }
DescPtr counter(const char* name, const char* help) { return NewDesc(name, help, MetricType::kCounter, {}); }

// Each figure stands alone: a file that cannot be read or a number that does not parse leaves out
// just the samples built on it, and the rest are still pushed.
class processCollector final : public Collector {
 public:
  processCollector(std::string dir, std::string statFile) : dir_(std::move(dir)), statFile_(std::move(statFile)) {}

  void Describe(std::vector<DescPtr>& out) const override {
    out.insert(out.end(), {cpu_, openFds_, maxFds_, vsize_, maxVsize_, rss_, start_, rx_, tx_});
  }

  void Collect(std::vector<Sample>& out) const override {
    // sysconf returns -1 on failure, which the checks on tick and page below turn into a missing
    // sample instead of a wrong figure.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (auto st = readSmall(dir_ + "/stat")) {
      // The command name is in parentheses and may hold anything; fields
      // follow the last closing one, starting with the state (field 3).
      std::size_t close = st->rfind(')');
      if (close != std::string::npos) {
        auto f = fields(std::string_view(*st).substr(close + 1));
        // field counts from 1, and f starts at field 3, so field 14 is f[11]. The subtraction is
        // unsigned: field must be at least 3.
        auto at = [&](std::size_t field) -> std::optional<double> {
          return field - 3 < f.size() ? number(f[field - 3]) : std::nullopt;
        };
        // CPU and start times come in clock ticks, the resident size in pages: at 100 ticks a
        // second, 250 user and 50 system ticks make 3 seconds.
        auto ut = at(14), stt = at(15), startTicks = at(22), vs = at(23), rs = at(24);
        if (ut && stt && tick > 0) out.push_back({cpu_, {}, (*ut + *stt) / tick});
        if (vs) out.push_back({vsize_, {}, *vs});
        if (rs && page > 0) out.push_back({rss_, {}, *rs * page});
        // Start ticks count from boot, so the boot time is added: boot at 1000 and 500 ticks at
        // 100 a second give 1005.
        if (startTicks && tick > 0)
          if (auto bt = bootTime()) out.push_back({start_, {}, *bt + *startTicks / tick});
      }
    }
    if (auto n = openFds()) out.push_back({openFds_, {}, *n});
    if (auto lim = readSmall(dir_ + "/limits")) {
      eachLine(*lim, [&](std::string_view line) {
        auto take = [&](std::string_view prefix, const DescPtr& d) {
          if (!line.starts_with(prefix)) return;
          // After the limit's name the soft limit comes first, then the hard limit and the unit,
          // so f[0] is the soft one.
          auto f = fields(line.substr(prefix.size()));
          if (!f.empty())
            if (auto v = number(f[0])) out.push_back({d, {}, *v});
        };
        take("Max open files", maxFds_);
        take("Max address space", maxVsize_);
      });
    }
    if (auto dev = readSmall(dir_ + "/net/dev")) {
      double rx = 0, tx = 0;
      bool any = false;
      eachLine(*dev, [&](std::string_view line) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;  // the two heading lines
        // Cutting at the colon works even when the first count follows it without a blank. Eight
        // receive columns precede the transmit ones, so f[0] is bytes received and f[8] bytes
        // sent.
        auto f = fields(line.substr(colon + 1));
        if (f.size() < 9) return;
        auto r = number(f[0]), t = number(f[8]);
        // Both or neither, so that the two totals cover the same interfaces.
        if (!r || !t) return;
        rx += *r;
        tx += *t;
        any = true;
      });
      // Tells interfaces without traffic, exported as 0, from no readable interface, which exports
      // nothing.
      if (any) {
        out.push_back({rx_, {}, rx});
        out.push_back({tx_, {}, tx});
      }
    }
  }

 private:
  std::optional<double> bootTime() const {
    auto st = readSmall(statFile_);
    if (!st) return std::nullopt;
    std::optional<double> bt;
    eachLine(*st, [&](std::string_view line) {
      if (line.starts_with("btime ")) bt = number(line.substr(6));
    });
    return bt;
  }

  std::optional<double> openFds() const {
    DIR* d = opendir((dir_ + "/fd").c_str());
    if (!d) return std::nullopt;
    // The directory has one entry per descriptor; the one opendir holds is listed too when the
    // directory is this process's own.
    double n = 0;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") ++n;
    }
    closedir(d);
    return n;
  }

  std::string dir_, statFile_;
  DescPtr cpu_ = counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.");
  DescPtr openFds_ = gauge("process_open_fds", "Number of open file descriptors.");
  DescPtr maxFds_ = gauge("process_max_fds", "Maximum number of open file descriptors.");
  DescPtr vsize_ = gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.");
  DescPtr maxVsize_ = gauge("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.");
  DescPtr rss_ = gauge("process_resident_memory_bytes", "Resident memory size in bytes.");
  DescPtr start_ = gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.");
  DescPtr rx_ = counter("process_network_receive_bytes_total", "Number of bytes received by the process over the network.");
  DescPtr tx_ = counter("process_network_transmit_bytes_total", "Number of bytes sent by the process over the network.");
};

class runtimeCollector final : public Collector {
 public:
  void Describe(std::vector<DescPtr>& out) const override {
    out.insert(out.end(), {threads_, arena_, mmap_, inUse_, free_});
  }

  void Collect(std::vector<Sample>& out) const override {
    if (auto st = readSmall("/proc/self/status")) {
      eachLine(*st, [&](std::string_view line) {
        if (!line.starts_with("Threads:")) return;
        auto f = fields(line.substr(8));
        if (!f.empty())
          if (auto v = number(f[0])) out.push_back({threads_, {}, *v});
      });
    }
    // mallinfo2 reports size_t fields, so large heaps do not wrap as they do with the int fields
    // of mallinfo.
    struct mallinfo2 mi = mallinfo2();
    out.push_back({arena_, {}, static_cast<double>(mi.arena)});
    out.push_back({mmap_, {}, static_cast<double>(mi.hblkhd)});
    // In-use and free bytes add up to the arena figure; blocks mapped on their own count in
    // neither.
    out.push_back({inUse_, {}, static_cast<double>(mi.uordblks)});
    out.push_back({free_, {}, static_cast<double>(mi.fordblks)});
  }

 private:
  DescPtr threads_ = gauge("velmardb_runtime_threads", "Number of operating-system threads of the process.");
  DescPtr arena_ = gauge("velmardb_runtime_heap_arena_bytes", "Bytes the allocator holds from the system in its heap arenas.");
  DescPtr mmap_ = gauge("velmardb_runtime_heap_mmap_bytes", "Bytes the allocator holds in blocks mapped on their own.");
  DescPtr inUse_ = gauge("velmardb_runtime_heap_in_use_bytes", "Bytes of the heap arenas in allocated blocks.");
  DescPtr free_ = gauge("velmardb_runtime_heap_free_bytes", "Bytes of the heap arenas in free blocks.");
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return NewProcessCollector("/proc/self", "/proc/stat"); }

// File names are appended as "/stat", "/fd" and so on, so any directory laid out like /proc/self
// can take its place.
std::shared_ptr<Collector> NewProcessCollector(std::string procDir, std::string statFile) {
  return std::make_shared<processCollector>(std::move(procDir), std::move(statFile));
}

std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<runtimeCollector>(); }

}  // namespace metrics
