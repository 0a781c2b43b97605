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
#include <iterator>
#include <sstream>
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
// command line; -1 when none runs. Read from /proc rather than through a
// pgrep child, which a loaded machine can fail to start. A killed child
// still being torn down can match beside its replacement, so a zombie is
// skipped and the one started last wins.
inline pid_t standinPid(const std::string& name, const std::string& addr) {
  pid_t best = -1;
  unsigned long long bestStart = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pidText = entry.path().filename().string();
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdFile(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdFile, arg, '\0');) args.push_back(arg);
    bool matches = false;
    for (std::size_t i = 0; i + 3 < args.size() && !matches; ++i) {
      matches = args[i] == "-name" && args[i + 1] == name && args[i + 2] == "-addr" && args[i + 3] == addr;
    }
    if (!matches) continue;
    // stat: "pid (comm) state ... starttime" with starttime the 22nd field;
    // comm may hold spaces, so fields are counted after its closing bracket.
    std::ifstream statFile(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") continue;
    std::string skip;
    for (int f = 4; f < 22 && fields >> skip; ++f) {
    }
    unsigned long long startTime = 0;
    fields >> startTime;
    if (best < 0 || startTime >= bestStart) {
      best = static_cast<pid_t>(std::stol(pidText));
      bestStart = startTime;
    }
  }
  return best;
}

}  // namespace server::testing
