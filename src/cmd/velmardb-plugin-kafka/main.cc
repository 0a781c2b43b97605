// velmardb-plugin-kafka: manages Kafka exporter definitions and runs one
// exporter, which the server starts as its child.
#include "plugins/kafkasync/program.h"

int main(int argc, char** argv) { return plugins::Main(kafkasync::program(), argc, argv); }
