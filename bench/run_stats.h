// Small figures every side-by-side benchmark prints: the machine's load, the
// median of repeated runs, a run's wall time and a process's processor time.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// The one-minute load average, or -1 when it cannot be read.
inline double loadAverage() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

// The median; of an even count, the mean of the two middle values; 0 when
// there is nothing.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Milliseconds that f takes.
template <typename F>
double timeMs(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A process's /proc stat fields from state (field 3) on, in order; empty
// when it is gone.
inline std::vector<std::string> procStatFields(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos || close + 2 > text.size()) return out;
  std::istringstream rest(text.substr(close + 2));
  for (std::string field; out.size() < 15 && rest >> field;) out.push_back(field);
  return out;
}

inline double ticksToMs(double ticks) { return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// The processor time a process has used, in ms (its user and system time).
inline double processCpuMs(int pid) {
  const std::vector<std::string> f = procStatFields(pid);
  // utime and stime are fields 14 and 15.
  if (f.size() < 13) return 0;
  return ticksToMs(std::atof(f[11].c_str()) + std::atof(f[12].c_str()));
}

// The same for a server of many processes: the parent's own time, that of
// its children it has reaped (fields 16 and 17), and that of those still
// running, so that a child which ends between two readings still counts.
inline double processTreeCpuMs(int parent) {
  const std::vector<std::string> f = procStatFields(parent);
  if (f.size() < 15) return 0;
  double ticks = 0;
  for (int i : {11, 12, 13, 14}) ticks += std::atof(f[i].c_str());
  double ms = ticksToMs(ticks);
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0 || pid == parent) continue;
      const std::vector<std::string> c = procStatFields(pid);
      // ppid is field 4.
      if (c.size() >= 13 && std::atoi(c[1].c_str()) == parent)
        ms += ticksToMs(std::atof(c[11].c_str()) + std::atof(c[12].c_str()));
    }
    ::closedir(d);
  }
  return ms;
}

}  // namespace bench
