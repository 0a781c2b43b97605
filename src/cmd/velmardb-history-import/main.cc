// velmardb-history-import: imports the job history of a pool's jobqds into
// an archive table; the server starts one per import job as its child.
#include "historyimport/program.h"

int main(int argc, char** argv) {
  return historyimport::Main(std::vector<std::string>(argv + 1, argv + argc), historyimport::ProgramIO{});
}
