// velmardb-plugin-dropbox: manages drop-box exporter definitions and runs one
// exporter, which the server starts as its child.
#include "plugins/archivedropbox/program.h"

int main(int argc, char** argv) { return plugins::Main(archivedropbox::program(), argc, argv); }
