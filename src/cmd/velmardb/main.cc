// velmardb: the database server. Normally started by the pool's master daemon
// with -local-name; see server/run.h for what it does.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  server::ParsedCommandLine cl = server::parseCommandLine(args);
  if (cl.exitStatus) {
    std::fputs(cl.out.c_str(), stdout);
    std::fputs(cl.err.c_str(), stderr);
    std::fflush(nullptr);
    return *cl.exitStatus;
  }
  int rc = 0;
  if (auto st = server::run(cl.flags); !st) {
    std::fprintf(stderr, "velmardb: %s\n", st.error().message().c_str());
    rc = 1;
  }
  // A serving task abandoned after the shutdown grace may still run: end
  // without unwinding static state under it.
  std::fflush(nullptr);
  std::_Exit(rc);
}
