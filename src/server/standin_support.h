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

// Copies a file to dir, readable by every account; false on failure.
inline bool copyReadable(const std::string& from, const std::string& dir, mode_t mode) {
  std::string to = dir + "/" + std::filesystem::path(from).filename().string();
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return in && out && ::chmod(to.c_str(), mode) == 0;
}

// The libraries of a program that are not the system's: the project's own
// when its libraries are shared objects, as the dynamic loader resolves them.
inline std::vector<std::string> ownLibraries(const std::string& program) {
  std::vector<std::string> libs;
  FILE* p = ::popen(("ldd '" + program + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return libs;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    auto arrow = l.find(" => /");
    if (arrow == std::string::npos) continue;
    auto start = arrow + 4;
    auto end = l.find(" (", start);
    std::string lib = l.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!lib.starts_with("/lib") && !lib.starts_with("/usr/")) libs.push_back(lib);
  }
  ::pclose(p);
  return libs;
}

// A program copied where the account the children run as can reach it: the
// build tree may sit under a directory only its owner can enter. Its
// libraries, when shared, go beside it, where its run path looks first. The
// program itself where the copy fails.
inline std::string readableCopy(const std::string& program) {
  std::string dir = sharedTempDir(0755);
  if (dir.empty()) return program;
  for (const auto& lib : ownLibraries(program)) {
    if (!copyReadable(lib, dir, 0644)) return program;
  }
  if (!copyReadable(program, dir, 0755)) return program;
  return dir + "/" + std::filesystem::path(program).filename().string();
}

#ifdef STANDIN_CHILD
// The stand-in, copied where the children's account can run it.
inline const char* standin() {
  static const std::string path = readableCopy(STANDIN_CHILD);
  return path.c_str();
}
#endif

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
