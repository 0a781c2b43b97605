/*
 * Hands the arguments to cli::run and maps its result to an exit status: 0 success, 2 usage error,
 * 1 other errors.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/velmardb-cli/flags.h"
#include "cmd/velmardb-cli/run.h"

int main(int argc, char** argv) {
  // Skips argv[0]; with argc 0 the range is empty instead of reversed.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto st = cli::run(words);
  if (st) return 0;
  if (base::Is(st.error(), cli::ErrUsage)) {
    std::fprintf(stderr, "velmardb-cli: %s\nRun velmardb-cli -h for the flags.\n", st.error().message().c_str());
    return 2;
  }
  // These two kinds print nothing here but still exit with 1.
  if (!base::Is(st.error(), cli::ErrFsckDamage) && !base::Is(st.error(), cli::ErrReported))
    std::fprintf(stderr, "velmardb-cli: %s\n", st.error().message().c_str());
  return 1;
}
