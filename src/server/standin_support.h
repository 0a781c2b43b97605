// Test helpers for the stand-in child program (tests/server/standin_child.cc):
// a copy of it where the account the children run as can run it, shared
// temporary directories, and finding a running stand-in by its command line.
// STANDIN_CHILD names the built stand-in.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace server::testing {

// A directory under /tmp that every account may enter (mode), removed at exit.
inline std::string sharedTempDir(mode_t mode) {
  char dir[] = "/tmp/velmar-child-XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chmod(dir, mode) != 0) return {};
  static std::vector<std::string> removeDirs;
  if (removeDirs.empty()) {
    std::atexit([] {
      for (const auto& d : removeDirs) std::filesystem::remove_all(d);
    });
  }
  removeDirs.emplace_back(dir);
  return dir;
}

// The stand-in, copied where the account the children run as can reach it:
// the build tree may sit under a directory only its owner can enter.
inline const char* standin() {
  static const std::string path = [] {
    std::string dir = sharedTempDir(0755);
    if (dir.empty()) return std::string(STANDIN_CHILD);
    std::string to = dir + "/velmardb_standin_child";
    std::ifstream in(STANDIN_CHILD, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (!out || ::chmod(to.c_str(), 0755) != 0) return std::string(STANDIN_CHILD);
    return to;
  }();
  return path.c_str();
}

// The pid of the stand-in running for name against addr, found by its
// command line; -1 when none runs.
inline pid_t standinPid(const std::string& name, const std::string& addr) {
  std::string out;
  // (The bracket keeps the pattern from matching the shell running it.)
  FILE* p = ::popen(("pgrep -f -- '[-]name " + name + " -addr " + addr + "( |$)'").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[64];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out.empty() ? -1 : static_cast<pid_t>(std::stol(out));
}

}  // namespace server::testing
