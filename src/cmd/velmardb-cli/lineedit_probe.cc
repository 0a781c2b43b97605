// A tiny program for the line editor's tests: it opens the editor on its
// terminal and echoes each line it reads, so a test driving a
// pseudo-terminal can see what the editor gave back.
//   lineedit_probe <history file or ""> <history limit>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/velmardb-cli/lineedit.h"

int main(int argc, char** argv) {
  std::string history = argc > 1 ? argv[1] : "";
  int limit = argc > 2 ? std::atoi(argv[2]) : 1000;
  auto ed = cli::OpenLineEditor("probe> ", history, limit);
  if (!ed) {
    std::printf("open failed: %s\n", ed.error().message().c_str());
    return 3;
  }
  for (;;) {
    auto line = (*ed)->ReadLine();
    if (!line) {
      bool eof = base::Is(line.error(), repl::ErrEndOfInput);
      std::printf("%s\n", eof ? "<end>" : line.error().message().c_str());
      std::fflush(stdout);
      return eof ? 0 : 1;
    }
    std::printf("line=[%s]\n", line->c_str());
    std::fflush(stdout);
  }
}
